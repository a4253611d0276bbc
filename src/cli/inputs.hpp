// Reading the settings file and the cookie lines of a headless run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "core/error.hpp"

namespace quillot::cli {

// Files larger than this are refused rather than read into memory.
inline constexpr std::size_t kMaxSettingsBytes = 1u << 20;
inline constexpr std::size_t kMaxCookieBytes = 4u << 20;

// The settings file's JSON object laid over defaults: a missing or null key
// keeps its default. It is checked the way the page's settings are (same
// error texts, naming the key). A cookieText key is refused: cookies come only
// from --cookies, never from a file that is easy to share; the result holds
// none either.
Result<app::Config> LoadSettings(const std::string& path, app::Config defaults);

// The cookie text: the whole file, or standard input for "-". A regular file
// that group or others may read makes warn() run once; the read goes on.
Result<std::string> ReadCookies(const std::string& path,
                                const std::function<void(std::string_view)>& warn);

}  // namespace quillot::cli
