// Small text helpers written once: trimming, concatenation, joining.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillot {

// Trims the six ASCII white space bytes: space, \t, \n, \v, \f, \r (what
// isspace means in the "C" locale). For text typed by a person in one line.
std::string_view TrimASCIISpace(std::string_view s);

// Trims spaces and horizontal tabs only: the optional white space around
// HTTP header values and list items.
std::string_view TrimBlanks(std::string_view s);

// Trims Unicode white space read as UTF-8: the ASCII six plus U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Bytes
// that are not valid UTF-8 stop the trimming, they are never dropped. For
// names pasted from a page, where a full-width space is common.
std::string_view TrimUnicodeSpace(std::string_view s);

// ASCII letters lower-cased; every other byte (UTF-8 included) kept. Not
// the locale's tolower: a window's locale must not change what matches.
std::string ToLowerASCII(std::string_view s);
// Equal when ASCII letters are compared without case.
bool EqualsNoCaseASCII(std::string_view a, std::string_view b);
bool StartsWithNoCaseASCII(std::string_view s, std::string_view prefix);

// Appends text with &, < and > as entities, and with quotes too when it may
// stand in an attribute: for markup read by a page or a notification server.
enum class MarkupQuotes { kKeep, kEscape };
void AppendMarkupEscaped(std::string& out, std::string_view text, MarkupQuotes quotes);

namespace detail {

inline void AppendPiece(std::string& out, std::string_view s) {
  out.append(s);
}
inline void AppendPiece(std::string& out, const char* s) {
  out.append(s);
}
inline void AppendPiece(std::string& out, const std::string& s) {
  out.append(s);
}
template <std::integral I>
void AppendPiece(std::string& out, I v) {
  out.append(std::to_string(v));
}
// A code enum is shown as its number.
template <class E>
requires std::is_enum_v<E>
void AppendPiece(std::string& out, E v) {
  out.append(std::to_string(std::to_underlying(v)));
}

}  // namespace detail

// Concatenates texts (taken as they are), integers and code enums (in
// decimal): the compiler's library has no std::format.
template <class... Parts>
std::string Cat(const Parts&... parts) {
  std::string out;
  (detail::AppendPiece(out, parts), ...);
  return out;
}

// The pieces with sep between them; "" for none.
template <class Range>
std::string Join(const Range& pieces, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) out.append(sep);
    first = false;
    detail::AppendPiece(out, piece);
  }
  return out;
}

}  // namespace quillot
