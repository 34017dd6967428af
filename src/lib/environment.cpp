/*
 * Reads `environ` and hands back every entry except the web processes' heap variable.
 */
#include "lib/environment.h"

extern char** environ;

namespace tandrel::environment {

bool is_web_process_only(std::string_view entry) {
  // Only the exact name followed by '=' matches: "JSC_forceRAMSizeX=1" is kept.
  return entry.size() > kWebHeapVariable.size() && entry.starts_with(kWebHeapVariable) &&
         entry[kWebHeapVariable.size()] == '=';
}

std::vector<std::string> inherited() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!is_web_process_only(*e)) out.emplace_back(*e);
  }
  return out;
}

}  // namespace tandrel::environment
