// Reading HTTP dates, and narrowing the clock offset down from whole-second
// answers, against a simulated service clock: no sockets.
#include <gtest/gtest.h>

#include <cmath>

#include "clock/service_clock.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;
using clock::ClockEstimator;
using clock::ParseHTTPDate;
using clock::WallClock;

TEST(HTTPDate, OnlyTheFixedFormIsRead) {
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate(" Thu, 01 Jan 1970 00:00:00 GMT "), 0);
  EXPECT_EQ(ParseHTTPDate("Wed, 16 Dec 2026 23:59:60 GMT"), 1797465600);  // leap second
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 gmt",
                          "Sun, 30 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 06 Nov 1994 08:60:00 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMTx", "Sun, 0x Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov -994 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

WallClock::time_point At(std::int64_t ns) {
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(ns)));
}

// A service whose clock runs `offset` ahead; it stamps each request half a
// round trip after it was sent and truncates the stamp to the second.
struct FakeService {
  std::int64_t offsetNs;
  std::int64_t rttNs;
  std::int64_t DateFor(std::int64_t sentNs) const {
    const std::int64_t stamp = sentNs + rttNs / 2 + offsetNs;
    return stamp / 1'000'000'000 - (stamp % 1'000'000'000 < 0 ? 1 : 0);
  }
};

TEST(ClockEstimator, NarrowsDownWithinTheRequestLimit) {
  struct Case {
    double offsetMs;
    double rttMs;
    double maxErrorMs;  // after 1 + 19 + 19 answers
  } cases[] = {{2345, 0.2, 2}, {-987, 0.2, 2}, {0, 0.2, 2},          {999.9, 0.2, 2},
               {-0.3, 0.2, 2}, {2345, 30, 20}, {-86'400'123.4, 5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offsetMs);
    FakeService svc{std::llround(c.offsetMs * 1e6), std::llround(c.rttMs * 1e6)};
    ClockEstimator est;
    std::int64_t now = 1'765'870'000'123'456'789;  // an arbitrary local moment
    ASSERT_TRUE(est.Add(At(now), At(now + svc.rttNs), svc.DateFor(now)));
    for (int round = 0; round < 2; ++round) {
      auto probes = est.NextProbes(At(now), 19);
      ASSERT_EQ(probes.size(), 19u);
      // Each round is at most about a second after the last.
      EXPECT_LT(probes.back() - At(now), 1100ms);
      for (auto p : probes) {
        const std::int64_t sent =
            std::chrono::duration_cast<std::chrono::nanoseconds>(p.time_since_epoch()).count();
        ASSERT_TRUE(est.Add(p, At(sent + svc.rttNs), svc.DateFor(sent)));
        now = sent + svc.rttNs;
      }
    }
    // The truth is always inside the bounds; the middle is close to it.
    EXPECT_LE(est.LowNs(), svc.offsetNs);
    EXPECT_GE(est.HighNs(), svc.offsetNs);
    const auto reading = est.Reading(At(now));
    EXPECT_NEAR(reading.Offset.count() / 1000.0, c.offsetMs, c.maxErrorMs);
    EXPECT_LE(reading.Uncertainty.count() / 1000.0, c.maxErrorMs);
    EXPECT_EQ(reading.Samples, 39);
  }
}

TEST(ClockEstimator, TheAgreeingAnswersOutvoteAWrongOne) {
  // One wrong Date (a day and 400 ms off, as from a caching box on the way)
  // arrives first, last, or in between; the service's own answers decide.
  const FakeService svc{2'345'000'000, 200'000};
  const FakeService wrong{svc.offsetNs + 86'400'400'000'000, 200'000};
  for (int wrongAt : {0, 10, 38}) {
    SCOPED_TRACE(wrongAt);
    ClockEstimator est;
    std::int64_t now = 1'765'870'000'123'456'789;
    int answers = 0;
    auto answer = [&](std::int64_t sent) {
      const auto& from = answers++ == wrongAt ? wrong : svc;
      est.Add(At(sent), At(sent + from.rttNs), from.DateFor(sent));
      now = sent + from.rttNs;
    };
    answer(now);
    for (int round = 0; round < 2; ++round)
      for (auto p : est.NextProbes(At(now), 19))
        answer(std::chrono::duration_cast<std::chrono::nanoseconds>(p.time_since_epoch()).count());
    ASSERT_EQ(answers, 39);
    EXPECT_LE(est.LowNs(), svc.offsetNs);
    EXPECT_GE(est.HighNs(), svc.offsetNs);
    EXPECT_LE(est.HighNs() - est.LowNs(), 10'000'000);
    EXPECT_EQ(est.Samples(), 38);
  }
}

TEST(ClockEstimator, AContradictingAnswerIsSetAside) {
  ClockEstimator est;
  const std::int64_t t = 1'000'000'000'000'000'000;
  ASSERT_TRUE(est.Add(At(t), At(t + 1'000'000), 1'000'000'000));  // offset in (-1 ms, 1 s)
  const auto lo = est.LowNs(), hi = est.HighNs();
  EXPECT_FALSE(est.Add(At(t), At(t + 1'000'000), 1'000'000'005));  // five seconds later
  EXPECT_FALSE(est.Add(At(t), At(t), std::int64_t{1} << 62));      // absurd date
  EXPECT_EQ(est.LowNs(), lo);
  EXPECT_EQ(est.HighNs(), hi);
  EXPECT_EQ(est.Samples(), 1);
}

}  // namespace
}  // namespace quillot::testing
