// The floor under any desktop bridge call of a given size: a bare WebKitGTK 4.1 page, in a web
// view of its own (the default web context, so a web process of its own), that sends JSON text
// through a script message handler with reply to a native handler answering at once. No app, no
// scheme, no command table: only what WebKit itself does with the bytes.
#pragma once

#include <string>
#include <vector>

namespace tandrel::bench {

class BridgeFloor {
 public:
  // Times of one call, the page's clock; the parts are measured inside the same call.
  struct Call {
    double total_ms = 0;     // stringify (update) or nothing (get), post, await the reply, parse
    double page_json_ms = 0; // the page's JSON.stringify of the message (update) or JSON.parse
                             // of the reply (get)
    double native_ms = 0;    // in the native handler: the text taken out of the engine, the
                             // reply made a JS value and handed back
  };

  // `states` are two JSON texts the page saves alternately; `get_reply` the reply text the
  // handler answers a read with (the app's own reply to `get_settings`). Opens its window on
  // the display the process already uses.
  BridgeFloor(const std::string states[2], std::string get_reply);
  ~BridgeFloor();
  BridgeFloor(const BridgeFloor&) = delete;
  BridgeFloor& operator=(const BridgeFloor&) = delete;

  // Empty when the page is ready, else what went wrong.
  const std::string& error() const { return error_; }

  // A save of states[i % 2] as the app's page sends it, answered with a short reply.
  Call update(int i);
  // A short message answered with the whole reply, which the page parses.
  Call get();

 private:
  struct Native;
  Native* native_;
  std::string error_;
};

}  // namespace tandrel::bench
