#include "huya/query_escape.hpp"

#include <array>

namespace quillot::huya {
namespace {

constexpr std::array<bool, 256> makeUnreserved() {
  std::array<bool, 256> keep{};
  for (int c = 0; c < 256; ++c) {
    keep[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~';
  }
  return keep;
}

constexpr auto kUnreserved = makeUnreserved();

bool unreserved(unsigned char c) {
  return kUnreserved[c];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Two passes (size, then fill) keep the hot path free of reallocation and
  // per-character bounds checks.
  std::size_t size = value.size();
  for (char ch : value) {
    if (!unreserved(static_cast<unsigned char>(ch))) size += 2;
  }
  if (size == value.size()) return std::string(value);
  std::string out(size, '\0');
  char* o = out.data();
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      *o++ = ch;
    } else {
      *o++ = '%';
      *o++ = kHex[c >> 4];
      *o++ = kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const int hi = hexValue(value[i + 1]);
    const int lo = hexValue(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace quillot::huya
