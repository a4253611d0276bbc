// The browser both transports present themselves as, HTTPS calls and the
// WebSocket opening alike.
#pragma once

#include <string_view>

namespace quillot::transport {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/149.0.0.0 Safari/537.36";

}  // namespace quillot::transport
