#include "platform/gtk/bridge.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "lib/fill.h"
#include "app/command_table.h"
#include "lib/json_text.h"
#include "lib/request_reader.h"
#include "platform/gtk/assets.h"

namespace tandrel::gtk {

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
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {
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
  const deliver = (event, payloadText, fields) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    const payload = fields === undefined ? JSON.parse(payloadText) : fields;
    for (const handler of Array.from(set)) {
      try {
        handler(payload);
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  };
  Object.defineProperty(window, eventKey, { value: deliver });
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
  return script;
}

namespace {

// Compares without an early exit, so timing tells a page nothing about how much it guessed.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

namespace {

// The checks every message passes, on its members read either way: the arguments apart.
Result<BridgeMessage> message_from(const Json& envelope, std::optional<Json> args, std::string_view secret) {
  auto sec = envelope.find("secret");
  if (sec == envelope.end() || !sec->is_string() || secret.empty() ||
      !same_secret(sec->get_ref<const std::string&>(), secret)) {
    return fail(kRequestRefused);
  }
  auto kind = envelope.find("kind");
  if (kind == envelope.end() || !kind->is_string()) return fail(kRequestRefused);

  BridgeMessage message;
  const char* name_key = nullptr;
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
  message.args = !args || args->is_null() ? Json::object() : std::move(*args);
  return message;
}

// A command's arguments that it stores as text are written into their stored form as the
// message is read (a save of the workspace is a megabyte).
bool takes_stored_text(const Json& envelope, std::string_view member) {
  auto kind = envelope.find("kind");
  auto cmd = envelope.find("cmd");
  return kind != envelope.end() && *kind == "invoke" && cmd != envelope.end() && cmd->is_string() &&
         takes_stored_json(cmd->get_ref<const std::string&>(), member);
}

}  // namespace

Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view secret,
                                          std::string_view sender_uri) {
  if (!is_app_uri(sender_uri)) return fail(kRequestRefused);
  if (auto fast = read_request_text(text, "args", takes_stored_text)) {
    return message_from(fast->envelope, std::move(fast->args), secret);
  }
  // What the one-pass reader leaves (lone surrogates, too deep, not JSON) is read the usual way.
  auto parsed = parse_json_text(text);
  // Only the app's own pages get this far; a value nested too deep is their mistake to be told.
  if (!parsed && parsed.error() == json_too_deep_text()) return fail(parsed.error());
  if (!parsed || !parsed->is_object()) return fail(kRequestRefused);
  std::optional<Json> args;
  if (auto it = parsed->find("args"); it != parsed->end()) {
    args = std::move(*it);
    parsed->erase(it);
  }
  return message_from(*parsed, std::move(args), secret);
}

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
  if (!result || !is_spliced_json(*result)) {
    const std::string text = reply_text(result);
    return {text.begin(), text.end()};
  }
  static constexpr std::string_view kHead = "{\"ok\":";
  std::vector<std::uint8_t> text = std::move(static_cast<std::vector<std::uint8_t>&>(result->get_binary()));
  // The value's buffer was made with room to spare, so this moves bytes within it.
  text.insert(text.begin(), kHead.begin(), kHead.end());
  text.push_back('}');
  return text;
}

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

std::string window_op_refused(std::string_view name) { return fill("Window operation {} is not allowed", name); }

}  // namespace tandrel::gtk
