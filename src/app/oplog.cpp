/*
 * Serializes log entries to JSON and formats log times through the shared local-time formatter
 * with milliseconds.
 */
#include "app/oplog.hpp"

#include <cstdio>
#include <ctime>

#include "core/time_text.hpp"

namespace quillot::app {

void to_json(nlohmann::ordered_json& j, const LogEntry& e) {
  j = nlohmann::ordered_json{{"time", e.Time}, {"level", e.Level}, {"message", e.Message}};
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  return FormatTimeMillis(t, Zone::kLocal, "%H:%M:%S");
}

}  // namespace quillot::app
