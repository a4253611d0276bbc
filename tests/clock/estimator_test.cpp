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

// A path with a one-way delay each way plus a jitter in [0, jitter] drawn
// from a fixed sequence; the service stamps a request when it arrives.
struct FakePath {
  std::int64_t offsetNs, upNs, downNs, jitterNs;
  // Every holdEvery-th request is held this much longer on its way up, as
  // on a busy machine; 0: none.
  std::int64_t holdNs = 0;
  int holdEvery = 0;
  std::uint64_t seed = 12345;
  int probes = 0;
  std::int64_t draw() {
    if (jitterNs == 0) return 0;
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(jitterNs + 1));
  }
  // Feeds one probe sent at `sent`; returns when its answer came back.
  std::int64_t Probe(ClockEstimator& est, std::int64_t sent) {
    const bool held = holdEvery > 0 && ++probes % holdEvery == 0;
    const std::int64_t arrived = sent + upNs + draw() + (held ? holdNs : 0);
    const std::int64_t stamp = arrived + offsetNs;
    const std::int64_t date = stamp / 1'000'000'000 - (stamp % 1'000'000'000 < 0 ? 1 : 0);
    const std::int64_t received = arrived + downNs + draw();
    est.Add(At(sent), At(received), date);
    return received;
  }
};

std::int64_t Ns(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TEST(ClockEstimator, TheArrivalBracketAimsAtTheTickInSendTime) {
  struct Case {
    const char* name;
    double offsetMs, upMs, downMs, jitterMs;
    double maxLateMs;  // how late a request sent at the aim may reach the service
    double holdMs = 0;
    int holdEvery = 0;
  } cases[] = {
      {"symmetric, no jitter", 2345, 15, 15, 0, 1.0},
      {"behind, no jitter", -987, 15, 15, 0, 1.0},
      {"symmetric with jitter", 2345, 15, 15, 2, 5.0},
      {"one way much longer", 2345, 5, 25, 0, 1.0},
      {"one way much longer, jitter", -987.6, 25, 5, 1, 3.5},
      // A held-up probe shows the new second early in send time; trusted, it
      // would make the aim 6 ms late.
      {"every fifth probe held up 6 ms", 2345, 15, 15, 0.5, 2.5, 6, 5},
  };
  for (auto k : cases) {
    SCOPED_TRACE(k.name);
    FakePath path{std::llround(k.offsetMs * 1e6), std::llround(k.upMs * 1e6),
                  std::llround(k.downMs * 1e6),   std::llround(k.jitterMs * 1e6),
                  std::llround(k.holdMs * 1e6),   k.holdEvery};
    ClockEstimator est;
    std::int64_t now = 1'765'870'000'123'456'789;
    now = path.Probe(est, now);
    for (int round = 0; round < 2; ++round)
      for (auto p : est.NextProbes(At(now), 19)) now = path.Probe(est, Ns(p));
    // Two dense rounds, as the measurement makes them.
    for (int round = 0; round < 2; ++round) {
      const auto probes = est.NextArrivalProbes(At(now), 24);
      ASSERT_EQ(probes.size(), 24u);
      EXPECT_GE(probes.front(), At(now));
      EXPECT_LT(probes.back() - At(now), 1100ms);
      for (auto p : probes) now = std::max(now, path.Probe(est, Ns(p)));
    }
    const auto aim = est.Arrival();
    ASSERT_TRUE(aim);
    const double late = static_cast<double>(aim->Offset.count()) / 1000.0;
    const double jitter = static_cast<double>(aim->Jitter.count()) / 1000.0;
    // Sent at the aim (the late end plus the jitter) for a moment T of the
    // service, a request reaches it at T + this, whatever its own jitter:
    const double earliest = k.offsetMs + k.upMs - (late - jitter);
    const double latest = earliest + k.jitterMs;
    EXPECT_GE(earliest, 0.0) << "early";
    EXPECT_LE(latest, k.maxLateMs);
    EXPECT_LE(aim->Bracket, 1ms);
    EXPECT_NEAR(aim->RTTMedian.count() / 1000.0, k.upMs + k.downMs + k.jitterMs, k.jitterMs + 0.01);
    // The offset's own middle is off by half the difference of the two ways;
    // the aim is not.
    EXPECT_NEAR(est.Reading(At(now)).Offset.count() / 1000.0, k.offsetMs + (k.upMs - k.downMs) / 2,
                20.0 + k.jitterMs);
  }
}

TEST(ClockEstimator, NoArrivalBeforeAnyAnswer) {
  ClockEstimator est;
  EXPECT_FALSE(est.Arrival());
  EXPECT_TRUE(est.NextArrivalProbes(At(0), 5).empty());
}

}  // namespace
}  // namespace quillot::testing

namespace quillot::testing {
namespace {

// The reading's end on the local clock: the window's end (service time)
// less the highest offset the answers still allow, never past the budget.
TEST(ReadingWindow, TheEndMovesWithWhatTheAnswersAllow) {
  const auto e = At(2'000'000'000'000'000'000);  // the window's end, service time
  const auto far = e + 1h;
  ClockEstimator none;
  EXPECT_EQ(clock::ReadingDeadline(none, far, e), e);  // taken as local time
  EXPECT_EQ(clock::LatestReadingDeadline(none, far, e), e);
  EXPECT_EQ(clock::ReadingDeadline(none, far, std::nullopt), far);
  ClockEstimator one;
  // Sent at e - 10 s, answered 30 ms later, stamped 2 s later in whole seconds:
  // the offset lies in [2 s - 30 ms, 3 s).
  const auto sent = e - 10s;
  ASSERT_TRUE(one.Add(sent, sent + 30ms, 1'999'999'992));
  EXPECT_EQ(clock::ReadingDeadline(one, far, e), e - (At(one.HighNs()) - At(0)));
  EXPECT_EQ(clock::LatestReadingDeadline(one, far, e), e - (At(one.LowNs()) - At(0)));
  EXPECT_LT(clock::ReadingDeadline(one, far, e), clock::LatestReadingDeadline(one, far, e));
  EXPECT_EQ(clock::ReadingDeadline(one, e - 5s, e), e - 5s);
}

// Probes every 25 ms, each sent only when it fits the end as the answers so
// far place it: those still showing the old second move the end on as they
// go, so the service's next tick is seen, and nothing is sent that would end
// within 300 ms of the opening, wherever in its second the service is.
TEST(ReadingWindow, ProbesUpToTheEndSeeTheTickBeforeAnOpeningSecondsAway) {
  const FakeService svc{2'345'000'000, 30'000'000};
  for (const auto ahead : {1500ms, 2500ms}) {
    for (const std::int64_t phaseMs : {0, 130, 480, 770, 999}) {
      SCOPED_TRACE(::testing::Message() << ahead.count() << " ms ahead, phase " << phaseMs);
      std::int64_t t = 1'765'870'000'000'000'000 + phaseMs * 1'000'000;
      const auto opening = At(t) + ahead;         // local
      const auto end = opening + 2345ms - 300ms;  // service time
      ClockEstimator est;
      ASSERT_TRUE(est.Add(At(t), At(t + svc.rttNs), svc.DateFor(t)));
      auto last = At(t + svc.rttNs);
      for (int i = 0; i < 200; ++i) {
        const auto next = last + 25ms;
        if (next + 2 * est.MinRTT() + clock::kRoundSlack >
            clock::ReadingDeadline(est, At(t) + 1h, end))
          break;
        const std::int64_t sent =
            std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
        est.Add(next, At(sent + svc.rttNs), svc.DateFor(sent));
        last = At(sent + svc.rttNs);
      }
      EXPECT_LE(last, opening - 300ms);
      // The tick was seen: what is left is the step between two sends (25 ms
      // after an answer) and a round trip, not a second.
      EXPECT_LE(est.HighNs() - est.LowNs(), 25'000'000 + 2 * svc.rttNs);
      EXPECT_LE(est.LowNs(), svc.offsetNs);
      EXPECT_GE(est.HighNs(), svc.offsetNs);
    }
  }
}

}  // namespace
}  // namespace quillot::testing
