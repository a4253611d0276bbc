#include "app/oplog.hpp"

#include <cstdio>
#include <ctime>

namespace quillot::app {

void to_json(nlohmann::ordered_json& j, const LogEntry& e) {
  j = nlohmann::ordered_json{{"time", e.Time}, {"level", e.Level}, {"message", e.Message}};
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const std::time_t secs = system_clock::to_time_t(floor<seconds>(ms));
  std::tm tm{};
  localtime_r(&secs, &tm);
  const auto millis = (ms - floor<seconds>(ms)).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

}  // namespace quillot::app
