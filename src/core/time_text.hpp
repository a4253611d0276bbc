// Calendar times as text, written once: the C library's conversions are not
// thread-safe in their plain forms, and each caller would otherwise redo the
// buffer and the failure case.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace quillot {

enum class Zone { kLocal, kUTC };

// The calendar fields of second t in zone; nullopt when the C library cannot
// place it (a year beyond what struct tm holds).
std::optional<std::tm> Calendar(std::time_t t, Zone zone);

// strftime of second t in zone; "" when it cannot be placed. "%04Y" keeps a
// year four digits wide.
std::string FormatTime(std::time_t t, Zone zone, const char* format);

// The same for a moment, with its milliseconds appended as ".mmm".
std::string FormatTimeMillis(std::chrono::system_clock::time_point t, Zone zone,
                             const char* format);

}  // namespace quillot
