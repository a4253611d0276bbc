// Joins pieces of a log line or error text (the compiler's library has no
// std::format): text as is, integers in decimal.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace quillot::transport::wsstext {

inline void append(std::string& out, std::string_view s) {
  out.append(s);
}
inline void append(std::string& out, const char* s) {
  out.append(s);
}
inline void append(std::string& out, const std::string& s) {
  out.append(s);
}
template <std::integral I>
void append(std::string& out, I v) {
  out.append(std::to_string(v));
}

template <class... Parts>
std::string Cat(const Parts&... parts) {
  std::string out;
  (append(out, parts), ...);
  return out;
}

}  // namespace quillot::transport::wsstext
