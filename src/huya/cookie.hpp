// Reading the browser cookie that stands for an account. Pure functions that
// never fail: a missing or unusable value comes back as empty text or 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillot::huya {

// One name=value piece of a cookie string. Key is never empty; Value may be
// empty and may contain "=".
struct CookiePair {
  std::string Key;
  std::string Value;

  bool operator==(const CookiePair&) const = default;
};

// The usable pairs in string order, duplicates included.
std::vector<CookiePair> CookiePairs(std::string_view cookie);

// Each name once, at its first place, with its last value, joined by "; ".
std::string NormalizeCookie(std::string_view cookie);

// The value of the last pair named exactly `key` (case-sensitive), or "".
std::string CookieValue(std::string_view cookie, std::string_view key);

// The first positive decimal id among "yyuid", "udb_uid", "uid"; 0 if none.
std::int64_t ResolveUID(std::string_view cookie);

}  // namespace quillot::huya
