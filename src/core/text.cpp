/*
 * Trims white space in three ways (the six ASCII bytes, blanks only, or Unicode spaces read as
 * UTF-8), lower-cases and compares ASCII without regard to case, and escapes markup. The Unicode
 * trim walks forward with decodeAt and backward with spaceBefore, both built on DecodeUTF8, so an
 * invalid sequence ends the trimming rather than being skipped. Case folding touches only 'A' to
 * 'Z' and keeps every other byte.
 */
#include "core/text.hpp"

#include <cstddef>

#include "core/utf8.hpp"

namespace quillot {
namespace {

bool isASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

template <class Pred>
std::string_view trimBytes(std::string_view s, Pred space) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Decodes one UTF-8 code point at s[i]; 0 length when the bytes are not valid.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto cp = DecodeUTF8(s, i);
  len = cp ? cp->length : 0;
  return cp ? cp->value : 0;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white space character ending at s[end-1], or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // Steps back over continuation bytes to the lead byte: for "a" E3 80 80 with end 4, n reaches 3,
  // decodes U+3000 of length 3 and returns 3.
  for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
    const auto b = static_cast<unsigned char>(s[end - n]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t len = 0;
    const char32_t c = decodeAt(s, end - n, len);
    // The decoded length must equal the bytes stepped over, so a lead byte whose sequence is
    // shorter or longer than n does not count as space.
    return len == n && isUnicodeSpace(c) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimASCIISpace(std::string_view s) {
  return trimBytes(s, isASCIISpace);
}

std::string_view TrimBlanks(std::string_view s) {
  return trimBytes(s, isBlank);
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    const char32_t c = decodeAt(s, begin, len);
    if (len == 0 || !isUnicodeSpace(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  // end never passes begin, so a string of nothing but spaces gives an empty view.
  while (end > begin) {
    const std::size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

namespace {

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

void AppendMarkupEscaped(std::string& out, std::string_view text, MarkupQuotes quotes) {
  const bool attr = quotes == MarkupQuotes::kEscape;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (attr && c == '"')
      out += "&quot;";
    else if (attr && c == '\'')
      out += "&#39;";
    else
      out += c;
  }
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool EqualsNoCaseASCII(std::string_view a, std::string_view b) {
  // Different lengths never match, which also keeps every index in range for b.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

bool StartsWithNoCaseASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCaseASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace quillot
