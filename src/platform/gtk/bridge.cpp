/*
 * Builds the script that gives an app page its channel to native code, and checks and answers what
 * that channel carries. make_run_secret makes the hex secret that bridge_script writes into each
 * window's script. read_bridge_message later demands the same secret, a sender URI on the app's
 * origin, and a known kind with its name before it yields a BridgeMessage. reply_text and
 * reply_bytes produce the {"ok"} or {"error"} text that the script's post resolves or rejects
 * with. fits_string_argument chooses between string arguments and output_payload_json for terminal
 * output, and window_op_named maps operation names to WindowOp.
 */
#include "platform/gtk/bridge.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "lib/fill.h"
#include "app/command_table.h"
#include "lib/json_text.h"
#include "lib/request_reader.h"
#include "lib/utf8.h"
#include "platform/gtk/assets.h"

namespace tandrel::gtk {

// getrandom may return fewer bytes than asked, so the loop keeps filling from where it stopped. An
// interrupted call is retried; any other failure throws. The 32 bytes become 64 hex characters.
std::string make_run_secret() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a secret the channel cannot be guarded; building the context fails.
      throw std::runtime_error("no random bytes for the channel secret");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first: a byte 0xA7 yields "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {
// Only the first occurrence is replaced; each marker appears once in the script.
void replace_marker(std::string& text, std::string_view marker, std::string_view value) {
  const auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), value);
}
}  // namespace

std::string bridge_script(std::string_view window_label, std::string_view secret, std::string_view event_key) {
  // The values enter the script as JSON string literals. The secret lives only in this closure:
  // the functions the page can see refer to it by name, so their source text does not show it.
  const std::string label = to_json_text(Json(std::string(window_label)));
  const std::string key = to_json_text(Json(std::string(event_key)));
  const std::string sec = to_json_text(Json(std::string(secret)));
  // In the script, post adds the secret to each message and settles with the reply's ok member, or
  // throws its error member. The stream reader keeps chunks in parts, with held as their total
  // length. The header gives the name length at offset 2 and the body length at offset 4, so a
  // 3-byte name and a 10-byte body need 29 bytes. The process id is rebuilt from two 32-bit halves
  // at offsets 8 and 12. Chunks are merged only when the first one is shorter than a header or a
  // frame.
  std::string script = R"JS((() => {
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tandrel;
  if (!channel) return;
  const secret = @SECRET@;
  const windowLabel = @LABEL@;
  const eventKey = @EVENT_KEY@;
  const post = (message) => {
    message.secret = secret;
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(text).then((replyText) => {
      const reply = JSON.parse(replyText);
      if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
      return reply.ok;
    });
  };
  const listeners = new Map();
  const decoder = new TextDecoder();
  const encoder = new TextEncoder();
  // Terminal output as its bytes (what the widget parses, and the unit the page acknowledges
  // in); its text only for a listener that asks.
  const outputPayload = (paneId, processId, bytes, text) => ({
    paneId,
    processId,
    bytes,
    get data() {
      if (text === undefined) text = decoder.decode(bytes);
      return text;
    },
  });
  const deliver = (event, payloadText, fields) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    let payload = fields === undefined ? JSON.parse(payloadText) : fields;
    if (event === "terminal-output" && payload && !payload.bytes && typeof payload.data === "string") {
      payload = outputPayload(payload.paneId, payload.processId, encoder.encode(payload.data), payload.data);
    }
    for (const handler of Array.from(set)) {
      try {
        handler(payload);
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  };
  Object.defineProperty(window, eventKey, { value: deliver });

  // The event stream: frames of a 16-byte header (kind, a byte of nothing, the name's length,
  // the body's length, the process id, little-endian), the name, the body. A frame the read
  // ends inside of waits for the next read; a frame within one read is handed on as a view of
  // it, with no copy.
  const FRAME_HEADER = 16;
  const FRAME_OUTPUT = 1;
  const FRAME_EVENT = 2;
  let parts = [];
  let held = 0;
  const joined = () => {
    if (parts.length === 1) return parts[0];
    const all = new Uint8Array(held);
    let at = 0;
    for (const part of parts) {
      all.set(part, at);
      at += part.length;
    }
    parts = [all];
    return all;
  };
  const frameLength = (bytes) => {
    const view = new DataView(bytes.buffer, bytes.byteOffset, FRAME_HEADER);
    return FRAME_HEADER + view.getUint16(2, true) + view.getUint32(4, true);
  };
  const readFrames = (chunk) => {
    parts.push(chunk);
    held += chunk.length;
    while (held >= FRAME_HEADER) {
      if (parts[0].length < FRAME_HEADER) joined();
      const needed = frameLength(parts[0]);
      if (held < needed) return;
      if (parts[0].length < needed) joined();
      const bytes = parts[0];
      const view = new DataView(bytes.buffer, bytes.byteOffset, FRAME_HEADER);
      const nameLength = view.getUint16(2, true);
      const processId = view.getUint32(8, true) + view.getUint32(12, true) * 4294967296;
      const name = decoder.decode(bytes.subarray(FRAME_HEADER, FRAME_HEADER + nameLength));
      const body = bytes.subarray(FRAME_HEADER + nameLength, needed);
      if (needed === bytes.length) parts.shift();
      else parts[0] = bytes.subarray(needed);
      held -= needed;
      if (bytes[0] === FRAME_OUTPUT) deliver("terminal-output", undefined, outputPayload(name, processId, body));
      else if (bytes[0] === FRAME_EVENT) deliver(name, decoder.decode(body));
    }
  };
  (async () => {
    const ticket = await post({ kind: "window", op: "openEventStream", args: {} });
    const response = await fetch("@STREAM_PATH@" + ticket, { cache: "no-store" });
    if (!response.ok || !response.body) return;
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      readFrames(value);
    }
  })().catch(() => {});
  const bridge = Object.freeze({
    windowLabel,
    invoke(cmd, args) {
      return post({ kind: "invoke", cmd: String(cmd), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    window(op, args) {
      return post({ kind: "window", op: String(op), args: args === undefined ? {} : args });
    },
  });
  Object.defineProperty(window, "__TANDREL__", { value: bridge, enumerable: true });
})();
)JS";
  replace_marker(script, "@SECRET@", sec);
  replace_marker(script, "@LABEL@", label);
  replace_marker(script, "@EVENT_KEY@", key);
  replace_marker(script, "@STREAM_PATH@", std::string(kAppOrigin) + kEventStreamPath);
  return script;
}

// Sizes that differ end the check at once, which reveals only the length. Otherwise every byte
// pair is XORed into diff, so "ab" against "ac" leaves 0x01 and fails only after the whole loop.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// An event whose strings hold a NUL, or whose pane id is not valid UTF-8, is sent the JSON way
// instead.
bool fits_string_argument(const OutputEvent& output) {
  return output.data.find('\0') == std::string::npos && output.pane_id.find('\0') == std::string::npos &&
         is_valid_utf8(output.pane_id);
}

std::string output_payload_json(const OutputEvent& output) {
  OrderedJson payload = OrderedJson::object();
  payload["paneId"] = output.pane_id;
  payload["data"] = output.data;
  payload["processId"] = output.process_id;
  return to_json_text(payload);
}

namespace {

// The checks every message passes, on its members read either way: the arguments apart.
Result<BridgeMessage> message_from(const Json& envelope, std::optional<Json> args, std::string_view secret) {
  // An empty expected secret refuses everything, so an empty secret in a message never matches an
  // unset one. Every refusal here gives the same text, whichever check failed.
  auto sec = envelope.find("secret");
  if (sec == envelope.end() || !sec->is_string() || secret.empty() ||
      !same_secret(sec->get_ref<const std::string&>(), secret)) {
    return fail(kRequestRefused);
  }
  auto kind = envelope.find("kind");
  if (kind == envelope.end() || !kind->is_string()) return fail(kRequestRefused);

  BridgeMessage message;
  const char* name_key = nullptr;
  // The kind decides which member holds the name: "cmd" for invoke, "op" for window. Any other
  // kind is refused.
  if (*kind == "invoke") {
    message.kind = MessageKind::Invoke;
    name_key = "cmd";
  } else if (*kind == "window") {
    message.kind = MessageKind::Window;
    name_key = "op";
  } else {
    return fail(kRequestRefused);
  }
  auto name = envelope.find(name_key);
  if (name == envelope.end() || !name->is_string()) return fail(kRequestRefused);
  message.name = name->get<std::string>();
  // Absent or null arguments become an empty object; any other value is kept as it came.
  message.args = !args || args->is_null() ? Json::object() : std::move(*args);
  return message;
}

// A command's arguments that it stores as text are written into their stored form as the
// message is read (a save of the workspace is a megabyte).
bool takes_stored_text(const Json& envelope, std::string_view member) {
  // Answers the one-pass reader for a member: true only for an invoke message whose string cmd
  // takes_stored_json reports as storing that member as text.
  auto kind = envelope.find("kind");
  auto cmd = envelope.find("cmd");
  return kind != envelope.end() && *kind == "invoke" && cmd != envelope.end() && cmd->is_string() &&
         takes_stored_json(cmd->get_ref<const std::string&>(), member);
}

}  // namespace

Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view secret,
                                          std::string_view sender_uri) {
  // The sender's address is checked before the text is read at all, so a page off the app's origin
  // costs no parsing.
  if (!is_app_uri(sender_uri)) return fail(kRequestRefused);
  // The one-pass reader hands back the envelope and args separately; when it yields nothing, the
  // slower parse below takes over.
  if (auto fast = read_request_text(text, "args", takes_stored_text)) {
    return message_from(fast->envelope, std::move(fast->args), secret);
  }
  // What the one-pass reader leaves (lone surrogates, too deep, not JSON) is read the usual way.
  auto parsed = parse_json_text(text);
  // Only the app's own pages get this far; a value nested too deep is their mistake to be told.
  if (!parsed && parsed.error() == json_too_deep_text()) return fail(parsed.error());
  if (!parsed || !parsed->is_object()) return fail(kRequestRefused);
  std::optional<Json> args;
  // Args are taken out of the envelope so that message_from gets the same shape as from the
  // one-pass reader.
  if (auto it = parsed->find("args"); it != parsed->end()) {
    args = std::move(*it);
    parsed->erase(it);
  }
  return message_from(*parsed, std::move(args), secret);
}

// A value of 5 gives {"ok":5}; an error "bad" gives {"error":"bad"}, with its text escaped as a
// JSON string.
std::string reply_text(const std::expected<OrderedJson, std::string>& result) {
  std::string text;
  if (result) {
    text = "{\"ok\":";
    append_reply_value(text, *result);
  } else {
    text = "{\"error\":";
    text += to_json_text(OrderedJson(result.error()));
  }
  text += '}';
  return text;
}

std::vector<std::uint8_t> reply_bytes(std::expected<OrderedJson, std::string> result) {
  // Errors and ordinary values take the text route and are copied into the vector.
  if (!result || !is_spliced_json(*result)) {
    const std::string text = reply_text(result);
    return {text.begin(), text.end()};
  }
  static constexpr std::string_view kHead = "{\"ok\":";
  // result is taken by value, so the buffer taken here is this call's own.
  std::vector<std::uint8_t> text = std::move(static_cast<std::vector<std::uint8_t>&>(result->get_binary()));
  // The value's buffer was made with room to spare, so this moves bytes within it.
  text.insert(text.begin(), kHead.begin(), kHead.end());
  // Closes the object opened by the head.
  text.push_back('}');
  return text;
}

// A linear, case-sensitive search over 21 names; a name not in the table, such as "Close", gives
// nullopt.
std::optional<WindowOp> window_op_named(std::string_view name) {
  static constexpr std::pair<std::string_view, WindowOp> kOps[] = {
      {"close", WindowOp::Close},
      {"hide", WindowOp::Hide},
      {"show", WindowOp::Show},
      {"minimize", WindowOp::Minimize},
      {"toggleMaximize", WindowOp::ToggleMaximize},
      {"isMaximized", WindowOp::IsMaximized},
      {"startDragging", WindowOp::StartDragging},
      {"setFocus", WindowOp::SetFocus},
      {"setPosition", WindowOp::SetPosition},
      {"setAlwaysOnTop", WindowOp::SetAlwaysOnTop},
      {"openEventStream", WindowOp::OpenEventStream},
      {"setQuietPanes", WindowOp::SetQuietPanes},
      {"webviewCreate", WindowOp::WebviewCreate},
      {"webviewNavigate", WindowOp::WebviewNavigate},
      {"webviewSetBounds", WindowOp::WebviewSetBounds},
      {"webviewShow", WindowOp::WebviewShow},
      {"webviewHide", WindowOp::WebviewHide},
      {"webviewClose", WindowOp::WebviewClose},
      {"webviewBack", WindowOp::WebviewBack},
      {"webviewForward", WindowOp::WebviewForward},
      {"webviewReload", WindowOp::WebviewReload},
  };
  for (const auto& [op_name, op] : kOps) {
    if (op_name == name) return op;
  }
  return std::nullopt;
}

// The name is placed in the message as given.
std::string window_op_refused(std::string_view name) { return fill("Window operation {} is not allowed", name); }

}  // namespace tandrel::gtk
