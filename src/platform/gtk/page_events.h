// What waits to go to one page while it is still running the deliveries before (or while its
// event stream takes no more): the events in the order they were emitted, with a pane's terminal
// output gathered into fewer, larger deliveries. Every delivery costs the page's main thread a
// script call or a frame to hand on however little it carries; a page that is behind gets the
// same text in fewer of them. And the frames of a page's event stream.
//
// No GTK here: the rule is tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tandrel::gtk {

// Any event, its payload as JSON text.
struct NamedEvent {
  std::string name;
  std::string payload_json;
};

// A `terminal-output` event, its fields as they are: the text goes to the page without JSON.
// `data` is valid UTF-8 (the stream's decoding makes it so); a NUL in it goes to a page without an
// event stream as JSON (bridge.h, fits_string_argument).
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

// Output of the panes a page does not show (another screen, another pane maximized) waits here
// and goes in one delivery per pane every kQuietOutputMs: a spinner redraws 20 times a second,
// and every delivery costs both sides a handing-over and the page's widget a parse however
// little it carries. The page still gets all of it, in order, and its widget parses it while
// hidden, so the pane is current within that spell and exactly what the program drew.
//
// Held output never passes another event: any other event lets all of it go first. A pane
// shown again has its output let go at once. What one pane holds stays far below the pane's
// flow control (terminal/output_flow.h: the pane stops at 256 Ki unacknowledged), so a flood in
// a hidden pane is never held back.
inline constexpr unsigned kQuietOutputMs = 250;
// Output a hidden pane has gathered beyond this goes at once: a quarter of the pause mark, so the
// page's acknowledgements come back long before its program would stop.
inline constexpr std::size_t kQuietOutputMaxBytes = 64 * 1024;

class QuietPanes {
 public:
  // The page's panes that are not visible now; what a pane leaving the set held goes to `waiting`.
  void set_quiet(std::set<std::string, std::less<>> panes, std::deque<PageEvent>& waiting);
  // Takes `event` when it is a hidden pane's output (true); otherwise lets go what must go before
  // it (false: the caller queues it). Output held past kQuietOutputMaxBytes goes at once.
  bool hold(PageEvent& event, std::deque<PageEvent>& waiting);
  // Everything held goes to `waiting` (the spell is over, or the page went).
  void release_all(std::deque<PageEvent>& waiting);
  // Forgets the panes and what they held (a new page says its own).
  void clear();
  bool holding() const { return !held_.empty(); }
  bool is_quiet(std::string_view pane_id) const { return quiet_.contains(pane_id); }

 private:
  void release(std::string_view pane_id, std::deque<PageEvent>& waiting);

  std::set<std::string, std::less<>> quiet_;
  std::map<std::string, OutputEvent, std::less<>> held_;
};

// A page's event stream (a response body the page reads as it comes) carries events as frames:
// a header of kFrameHeaderBytes, little-endian — the kind (one byte), a byte of nothing, the
// name's length (16 bits), the body's length (32 bits), the process id (64 bits) — then the
// name, then the body. Terminal output goes as its bytes, the pane id as the name; any other
// event has its name and its payload's JSON text. The page's widget takes the bytes as they
// are, so no string is built for them on the way.
enum class FrameKind : std::uint8_t {
  Hello = 0,   // the first frame: the page's fetch resolves once a response body has begun
  Output = 1,  // name: the pane id; body: the text
  Event = 2,   // name: the event's name; body: the payload's JSON text
};
inline constexpr std::size_t kFrameHeaderBytes = 16;

// Appends `event` as one frame to `out`; a name longer than 16 bits can count is cut to that
// (pane ids and event names are short).
void append_frame(std::string& out, const PageEvent& event);
void append_hello_frame(std::string& out);

}  // namespace tandrel::gtk
