/*
 * Splits a cookie string into trimmed name=value pairs, and builds everything else on that split:
 * NormalizeCookie merges duplicate names, CookieValue picks the last match, and ResolveUID tries
 * three names in turn through a strict integer parser. Every function reads the cookie through
 * CookiePairs, so its trimming and skipping rules apply to all of them.
 */
#include "huya/cookie.hpp"

#include <limits>
#include <optional>

#include "core/text.hpp"

namespace quillot::huya {
namespace {

// Optional sign, then decimal digits only; nullopt on anything else or on
// overflow. Accumulates negatively so that the minimum value fits.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign or empty text is refused here, before the loop could accept it as 0.
  if (s.empty()) return std::nullopt;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // acc is never positive. Appending digit d stays in range only while acc >= (kMin + d) / 10,
    // and the division's truncation toward zero makes this check exact.
    if (acc < (kMin + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (negative) return acc;
  // "9223372036854775808" accumulates exactly to kMin. That is valid only with a minus sign, since
  // there is no positive counterpart.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

}  // namespace

std::vector<CookiePair> CookiePairs(std::string_view cookie) {
  std::vector<CookiePair> pairs;
  while (true) {
    const auto semi = cookie.find(';');
    const std::string_view piece = TrimASCIISpace(cookie.substr(0, semi));
    const auto eq = piece.find('=');
    // Pieces without "=", and pieces whose key trims to empty, are dropped. The value keeps any
    // later "=": "a=b=c; ;d" yields one pair, a with "b=c".
    if (eq != std::string_view::npos) {
      const std::string_view key = TrimASCIISpace(piece.substr(0, eq));
      if (!key.empty())
        pairs.push_back({std::string(key), std::string(TrimASCIISpace(piece.substr(eq + 1)))});
    }
    if (semi == std::string_view::npos) break;
    cookie.remove_prefix(semi + 1);
  }
  return pairs;
}

std::string NormalizeCookie(std::string_view cookie) {
  std::vector<CookiePair> merged;
  for (auto& pair : CookiePairs(cookie)) {
    bool seen = false;
    // This is a linear scan per pair, so the cost is quadratic in the pair count. "a=1; b=2; a=3"
    // becomes "a=3; b=2".
    for (auto& earlier : merged) {
      if (earlier.Key == pair.Key) {
        earlier.Value = std::move(pair.Value);
        seen = true;
        break;
      }
    }
    if (!seen) merged.push_back(std::move(pair));
  }
  std::string out;
  for (const auto& pair : merged) {
    if (!out.empty()) out += "; ";
    out += pair.Key;
    out += '=';
    out += pair.Value;
  }
  return out;
}

std::string CookieValue(std::string_view cookie, std::string_view key) {
  std::string value;
  for (auto& pair : CookiePairs(cookie)) {
    if (pair.Key == key) value = std::move(pair.Value);
  }
  return value;
}

std::int64_t ResolveUID(std::string_view cookie) {
  // The list order is the priority. A name whose value is non-numeric or not positive falls
  // through to the next name, so "yyuid=0; uid=42" gives 42.
  for (std::string_view name : {"yyuid", "udb_uid", "uid"}) {
    const std::string value = CookieValue(cookie, name);
    if (value.empty()) continue;
    if (const auto uid = parseInt64(value); uid && *uid > 0) return *uid;
  }
  return 0;
}

}  // namespace quillot::huya
