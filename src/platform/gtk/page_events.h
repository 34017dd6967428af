// What waits to go to one page while it is still running the deliveries before: the events in
// the order they were emitted, with a pane's terminal output gathered into fewer, larger
// deliveries. Every delivery costs the page's main thread a script call however little it
// carries; a page that is behind gets the same text in fewer of them.
//
// No GTK here: the rule is tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <variant>

namespace tandrel::gtk {

// Any event, its payload as JSON text.
struct NamedEvent {
  std::string name;
  std::string payload_json;
};

// A `terminal-output` event, its fields as they are: the text goes to the page without JSON.
// `data` is valid UTF-8 without NUL (the shell sends any other text as a `NamedEvent`).
struct OutputEvent {
  std::string pane_id;
  std::uint64_t process_id = 0;
  std::string data;
};

using PageEvent = std::variant<NamedEvent, OutputEvent>;

// The most text one gathered delivery carries: what the page's widget takes in at a time
// (`WRITE_CHARS_IN_FLIGHT`, 256 Ki characters); more in one delivery would only wait in the page,
// and the pane's flow control lets out little more than that anyway. It also bounds what one
// script call hands a page that is already behind.
inline constexpr std::size_t kMaxGatheredOutputBytes = 256 * 1024;

// Queues `event` at the end of `waiting`; terminal output instead joins the same process's
// output already waiting when only other panes' output lies after that and the joined text stays
// within kMaxGatheredOutputBytes. So each pane's events keep their order, and output never
// passes any other event (a pane's `terminal-status` among them).
void queue_page_event(std::deque<PageEvent>& waiting, PageEvent event);

}  // namespace tandrel::gtk
