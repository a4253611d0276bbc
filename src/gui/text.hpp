// Building the catalogue's message texts without a formatting library.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace quillot::gui {

inline void appendPiece(std::string& out, std::string_view s) {
  out.append(s);
}
inline void appendPiece(std::string& out, const char* s) {
  out.append(s);
}
inline void appendPiece(std::string& out, const std::string& s) {
  out.append(s);
}
template <class Int>
requires std::is_integral_v<Int>
void appendPiece(std::string& out, Int v) {
  out.append(std::to_string(v));
}

// Concatenates texts and decimal integers; texts are taken as they are.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (appendPiece(out, parts), ...);
  return out;
}

}  // namespace quillot::gui
