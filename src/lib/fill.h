// Fills "{}" placeholders in order, the way every user-facing message template is written.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace tandrel {

namespace detail {
template <typename T>
void append_value(std::string& out, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(value));
  } else {
    std::ostringstream s;
    s << value;
    out.append(s.str());
  }
}
}  // namespace detail

// fill("Command {} not found", name): each "{}" takes the next value; spare values are dropped,
// spare placeholders stay as written.
template <typename... Args>
std::string fill(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto rest = tmpl;
  auto one = [&](const auto& value) {
    auto at = rest.find("{}");
    if (at == std::string_view::npos) return;
    out.append(rest.substr(0, at));
    detail::append_value(out, value);
    rest.remove_prefix(at + 2);
  };
  (one(args), ...);
  out.append(rest);
  return out;
}

}  // namespace tandrel
