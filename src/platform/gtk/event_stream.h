// One page's event stream: the body of a response on the app's own scheme that stays open while
// the page lives, read by the page as it comes. Events go into it as frames (page_events.h), so
// terminal output reaches the page as bytes for its widget with no script call per batch and no
// string built for it on the way.
//
// The body is the read end of a socket pair that WebKit reads on the main loop; the write end
// stays here, non-blocking. What the socket does not take at once waits here and goes once it
// has room; meanwhile the caller keeps later events in its own queue, where a pane's output is
// gathered (page_events.h), so the stream's own backlog stays within about one event.
//
// Everything here runs on the GTK main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/result.h"
#include "lib/unique_fd.h"
#include "platform/gtk/page_events.h"

namespace tandrel::gtk {

class EventStream {
 public:
  // Answers `request` with the stream; `on_room` runs each time the stream can take more after
  // it could not. Fails when no socket pair can be made (the request is then answered with
  // that error).
  static Result<std::unique_ptr<EventStream>> open(WebKitURISchemeRequest* request, std::function<void()> on_room);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Whether the stream takes another event now (nothing of an earlier one waits here).
  bool has_room() const { return !broken_ && sent_ == waiting_.size(); }
  // The page stopped reading for good (its request was cancelled, the page went).
  bool broken() const { return broken_; }
  // Writes `event`'s frame, or as much of it as the socket takes; the rest goes when it can.
  void send(const PageEvent& event);

 private:
  EventStream(UniqueFd socket, std::function<void()> on_room);
  void write_waiting();
  static gboolean on_writable(gint fd, GIOCondition condition, gpointer self);

  UniqueFd socket_;
  std::function<void()> on_room_;
  std::string waiting_;  // frames not yet all taken by the socket
  std::size_t sent_ = 0;  // how much of `waiting_` the socket took
  guint watch_ = 0;
  bool broken_ = false;
};

}  // namespace tandrel::gtk
