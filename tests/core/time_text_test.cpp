#include "core/time_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quillot {
namespace {

using namespace std::chrono;

// Milliseconds are floored with the second, so a moment just before 1970
// keeps its own second.
TEST(TimeTextTest, UTCMomentsAsText) {
  struct Case {
    system_clock::time_point at;
    std::string text;
  };
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000"},
      {system_clock::time_point{1'700'000'000'123ms}, "2023-11-14T22:13:20.123"},
      {system_clock::time_point{-1ms}, "1969-12-31T23:59:59.999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTimeMillis(c.at, Zone::kUTC, "%04Y-%m-%dT%H:%M:%S"), c.text);
  }
}

TEST(TimeTextTest, ASecondTheCalendarCannotPlaceIsNoText) {
  const std::time_t far = std::numeric_limits<std::time_t>::max();
  EXPECT_FALSE(Calendar(far, Zone::kUTC));
  EXPECT_EQ(FormatTime(far, Zone::kLocal, "%Y"), "");
  EXPECT_EQ(FormatTime(0, Zone::kUTC, "%Y%m%d-%H%M%S"), "19700101-000000");
  // A year stays four digits wide where asked.
  EXPECT_EQ(FormatTime(-30'610'310'400, Zone::kUTC, "%04Y-%m-%d"), "0999-12-31");
}

}  // namespace
}  // namespace quillot
