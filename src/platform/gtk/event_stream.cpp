#include "platform/gtk/event_stream.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "lib/fill.h"

namespace tandrel::gtk {

namespace {
// What the page reads: bytes for its own parser, never sniffed or cached.
constexpr const char* kStreamContentType = "application/octet-stream";
}  // namespace

Result<std::unique_ptr<EventStream>> EventStream::open(WebKitURISchemeRequest* request,
                                                       std::function<void()> on_room) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const std::string text = fill("No event stream: {}", std::strerror(errno));
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return fail(text);
  }
  UniqueFd ours(pair[0]);
  ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
  GInputStream* body = g_unix_input_stream_new(pair[1], TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, -1);
  webkit_uri_scheme_response_set_content_type(response, kStreamContentType);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);

  std::unique_ptr<EventStream> stream(new EventStream(std::move(ours), std::move(on_room)));
  // The page's fetch resolves only once the body has begun, and the page reads nothing before.
  append_hello_frame(stream->waiting_);
  stream->write_waiting();
  return stream;
}

EventStream::EventStream(UniqueFd socket, std::function<void()> on_room)
    : socket_(std::move(socket)), on_room_(std::move(on_room)) {}

EventStream::~EventStream() {
  if (watch_ != 0) g_source_remove(watch_);
}

void EventStream::send(const PageEvent& event) {
  if (broken_) return;
  append_frame(waiting_, event);
  write_waiting();
}

void EventStream::write_waiting() {
  while (sent_ < waiting_.size()) {
    // MSG_NOSIGNAL: a page that went is a broken stream here, not a signal to the app.
    const ssize_t n = ::send(socket_.get(), waiting_.data() + sent_, waiting_.size() - sent_, MSG_NOSIGNAL);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (watch_ == 0) watch_ = g_unix_fd_add(socket_.get(), G_IO_OUT, on_writable, this);
      return;
    }
    broken_ = true;
    waiting_.clear();
    sent_ = 0;
    return;
  }
  waiting_.clear();  // keeps the capacity for the next frame
  sent_ = 0;
}

gboolean EventStream::on_writable(gint, GIOCondition condition, gpointer self) {
  auto* stream = static_cast<EventStream*>(self);
  if ((condition & (G_IO_ERR | G_IO_HUP)) != 0) {
    stream->broken_ = true;
  } else {
    stream->write_waiting();
    if (!stream->has_room() && !stream->broken_) return G_SOURCE_CONTINUE;
  }
  stream->watch_ = 0;
  // Last: the caller may send more, or drop this stream, from here.
  if (stream->on_room_) stream->on_room_();
  return G_SOURCE_REMOVE;
}

}  // namespace tandrel::gtk
