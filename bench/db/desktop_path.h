// The settings round trips through the desktop bridge: the real shell and embedded page on a
// private X display, the page's own invoke timing each call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop/harness.h"

namespace tandrel::bench {

// The numbers a benchmark page script answered with (a JSON array); empty, with `error` set to
// what went wrong, when it failed or answered something else. `page` names the page in the error.
std::vector<double> script_numbers(const test::ScriptResult& result, std::string& error, const std::string& page);

struct DesktopTimes {
  std::vector<double> update_ms;
  std::vector<double> get_ms;
  // The page's JSON work of a call, timed on its own after it: the save's message made text,
  // the read's reply text parsed.
  std::vector<double> update_json_ms;
  std::vector<double> get_json_ms;
  std::string error;  // set when the desktop could not be driven
};

// `states` are two JSON texts written alternately, `calls` times each command. `after_update`
// and `after_get` run after each call of their command (with the call's number), so a
// reference can be measured in turn with the page's calls. `ready` runs once before the first
// call, with the reply text the page's `get_settings` then resolves from ({"ok": value}, the
// value as the page has it with states[0] stored), so a reference can answer with the same.
DesktopTimes desktop_settings_round_trips(const std::string& key, const std::string states[2], int calls,
                                          const std::function<void(const std::string&)>& ready,
                                          const std::function<void(int)>& after_update,
                                          const std::function<void(int)>& after_get);

}  // namespace tandrel::bench
