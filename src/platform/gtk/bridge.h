// The page <-> native channel: the script that defines `window.__TANDREL__` in the top frame of
// the app's own pages, and the checks every message from a page passes before anything runs.
//
// Only the top frame of a page on the app's own scheme may reach the command table: the script
// is injected there alone, it carries a per-run secret in its closure that every message must
// repeat, and the sending view's current address must still be on the app's scheme. Frames,
// child web views and pages from elsewhere are refused without running anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"
#include "platform/gtk/page_events.h"

namespace tandrel::gtk {

// The name of the WebKit script message handler the bridge posts to.
inline constexpr const char* kMessageHandler = "tandrel";

// What a refused message is answered with. It names no reason a probing page could use.
inline constexpr const char* kRequestRefused = "Request refused";

// A fresh random secret for this run (hex of 32 bytes from the kernel's generator).
std::string make_run_secret();

// The bridge script for one window. `event_key` names the hidden function through which the
// native side hands events to the page.
std::string bridge_script(std::string_view window_label, std::string_view secret, std::string_view event_key);

// The function body the native side calls (with arguments k, e, p) to deliver one event: the
// payload travels as an argument, so no script grows with it.
inline constexpr const char* kDeliverEventBody = "const f = window[k]; if (typeof f === 'function') f(e, p);";

// The same for one `terminal-output` event, its fields as arguments (i: the pane, n: the
// process, d: the text): the text reaches the page as a string, with no JSON text to build
// natively and none to parse in the page.
inline constexpr const char* kDeliverOutputBody =
    "const f = window[k]; if (typeof f === 'function') f('terminal-output', null, {paneId: i, data: d, processId: n});";

// Where a page opens its event stream (event_stream.h): this path, then the ticket its
// `openEventStream` window operation gave it. The page asks for a ticket through the guarded
// channel, so nothing else (a frame, a child web view) can open a stream, and an address seen
// by anyone (the page's resource timings) opens nothing once used.
inline constexpr const char* kEventStreamPath = "/.events/";

// Compares without an early exit, so timing tells a page nothing about how much it guessed.
bool same_secret(std::string_view a, std::string_view b);

// Whether `output` can go to a page as string arguments (none can carry a NUL); other output
// goes as the JSON text `output_payload_json` gives, in its place.
bool fits_string_argument(const OutputEvent& output);
std::string output_payload_json(const OutputEvent& output);

enum class MessageKind { Invoke, Window };

struct BridgeMessage {
  MessageKind kind;
  std::string name;  // the command or the window operation
  Json args;         // an object (absent arguments: an empty object)
};

// Reads one message posted by a page: JSON text of {secret, kind, cmd | op, args}. Lone surrogate
// escapes become U+FFFD. Refused when the secret differs or `sender_uri` (the view's current
// address) is not on the app's scheme; text nested deeper than the JSON depth limit is refused
// with that limit's text before anything else reads it.
Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view secret,
                                          std::string_view sender_uri);

// The reply text the bridge resolves or rejects with: {"ok": value} or {"error": message}.
std::string reply_text(const std::expected<OrderedJson, std::string>& result);

// The same text in a buffer of its own for a command's reply: a spliced value's buffer (a
// megabyte of settings) is taken over with the reply's head moved in front of it, instead of
// being copied into a second buffer on its way to the page.
std::vector<std::uint8_t> reply_bytes(std::expected<OrderedJson, std::string> result);

// The window operations the pages may call; nothing else is accepted.
enum class WindowOp {
  Close,
  Hide,
  Show,
  Minimize,
  ToggleMaximize,
  IsMaximized,
  StartDragging,
  SetFocus,
  SetPosition,
  SetAlwaysOnTop,
  OpenEventStream,
  SetQuietPanes,
  WebviewCreate,
  WebviewNavigate,
  WebviewSetBounds,
  WebviewShow,
  WebviewHide,
  WebviewClose,
  WebviewBack,
  WebviewForward,
  WebviewReload,
};

std::optional<WindowOp> window_op_named(std::string_view name);

// "Window operation {} is not allowed"
std::string window_op_refused(std::string_view name);

}  // namespace tandrel::gtk
