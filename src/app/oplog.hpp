// The facade's in-memory operation log.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace quillot::app {

inline constexpr std::size_t maxLogEntries = 500;

inline constexpr const char* kLevelDebug = "debug";
inline constexpr const char* kLevelInfo = "info";
inline constexpr const char* kLevelError = "error";

struct LogEntry {
  std::string Time;  // local HH:MM:SS.mmm
  std::string Level;
  std::string Message;

  bool operator==(const LogEntry&) const = default;
};

void to_json(nlohmann::ordered_json& j, const LogEntry& e);

// Local wall-clock time as HH:MM:SS.mmm (milliseconds truncated).
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace quillot::app
