// The values a run's numbers take when they are 0 or less. They are rows of
// the settings table (app/config.cpp); they live here, below every module,
// so that the runner and the request context apply the very same numbers to
// a record that did not come through the table.
#pragma once

#include <cstdint>

namespace quillot::settings {

inline constexpr std::int64_t kLoopsFallback = 1;
inline constexpr std::int64_t kDelayMSFallback = 150;
inline constexpr std::int64_t kConcurrencyFallback = 1;
inline constexpr std::int64_t kTimeoutSecFallback = 15;

}  // namespace quillot::settings
