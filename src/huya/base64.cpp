#include "huya/base64.hpp"

#include <array>
#include <cstdint>

namespace quillot::huya {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = makeDecodeTable();

// Calls emit with every 6-bit value of the Base64 text of bytes, in order,
// padding excluded (a final group of one byte gives two, of two bytes three).
template <class Emit>
void forEachSextet(std::string_view bytes, Emit&& emit) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    emit(v >> 18 & 63);
    emit(v >> 12 & 63);
    emit(v >> 6 & 63);
    emit(v & 63);
  }
  const std::size_t rest = n - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{in[i]} << 16;
  if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
  emit(v >> 18 & 63);
  emit(v >> 12 & 63);
  if (rest == 2) emit(v >> 6 & 63);
}

// How many sextets of the Base64 text of bytes are 62 or 63, i.e. have their
// upper five bits set. Works on whole 24-bit groups without branches: a bit
// of `ones` is set where five set bits start, and bit 1 of each sextet is
// where its upper five begin; the multiply adds those four bits up.
std::size_t countWideSextets(std::string_view bytes) {
  auto wideIn = [](std::uint32_t v) -> std::size_t {
    const std::uint32_t ones = v & v >> 1 & v >> 2 & v >> 3 & v >> 4;
    return ((ones >> 1 & 0x41041u) * 0x41041u) >> 18 & 7;
  };
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t wide = 0;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    wide += wideIn(std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2]);
  }
  // A short final group is padded with zero bits, which never complete a run.
  if (i < n)
    wide += wideIn(std::uint32_t{in[i]} << 16 | (i + 1 < n ? std::uint32_t{in[i + 1]} << 8 : 0u));
  return wide;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Sized once and filled through a pointer, padding already in place.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  forEachSextet(bytes, [&](unsigned s) { *o++ = kAlphabet[s]; });
  return out;
}

std::string Base64EncodeQueryEscaped(std::string_view bytes) {
  // "+" and "/" (sextets 62 and 63) and each "=" become three characters;
  // counting them first sizes the text exactly.
  const std::size_t chars = (bytes.size() + 2) / 3 * 4;
  const std::size_t pad = chars - (bytes.size() * 4 + 2) / 3;
  std::string out(chars + 2 * (countWideSextets(bytes) + pad), '\0');
  char* o = out.data();
  forEachSextet(bytes, [&](unsigned s) {
    if (s < 62) {
      *o++ = kAlphabet[s];
      return;
    }
    o[0] = '%';
    o[1] = '2';
    o[2] = s == 62 ? 'B' : 'F';
    o += 3;
  });
  for (std::size_t i = 0; i < pad; ++i, o += 3) {
    o[0] = '%';
    o[1] = '3';
    o[2] = 'D';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      const int d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>(v >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace quillot::huya
