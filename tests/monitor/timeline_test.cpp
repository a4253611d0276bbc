// A whole monitor run on a fake clock and a scripted client: the waits it
// makes, the readings it follows, and what it reports. Every wait is a jump
// of the fake clock, so a run that spans minutes takes milliseconds.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../sniper/scripted_client.hpp"
#include "clock/reading_cache.hpp"
#include "fake_clock.hpp"
#include "monitor/arrival_aim.hpp"
#include "monitor/monitor_run.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;

class RecordingEvents : public monitor::Events {
 public:
  void Log(monitor::LogLevel, std::string message) override {
    std::lock_guard lock(mu);
    logs.push_back(std::move(message));
  }
  void Progress(const monitor::RunProgress& p) override {
    std::lock_guard lock(mu);
    progress.push_back(p);
  }
  void Call(const sniper::Call& c, std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mu);
    calls.push_back(c);
    callsBeforeResult.push_back(results.size());
  }
  void Result(const sniper::Result& r, const monitor::ResultTimes&) override {
    std::lock_guard lock(mu);
    results.push_back(r);
  }
  void Granted(std::int64_t, std::int64_t uid, std::string, Time) override {
    std::lock_guard lock(mu);
    granted.push_back(uid);
  }
  void LoopsEnded() override { order.push_back("loops ended"); }
  void Summary(const monitor::RunSummary& s, std::string) override {
    std::lock_guard lock(mu);
    summary = s;
    order.push_back("summary");
  }
  void Stopped() override { order.push_back("stopped"); }

  bool Logged(std::string_view line) {
    std::lock_guard lock(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  std::mutex mu;
  std::vector<std::string> logs, order;
  std::vector<monitor::RunProgress> progress;
  std::vector<sniper::Call> calls;
  std::vector<std::size_t> callsBeforeResult;  // results told when each call was
  std::vector<sniper::Result> results;
  std::vector<std::int64_t> granted;
  monitor::RunSummary summary;
};

class CountingKeepAwake : public monitor::KeepAwake {
 public:
  void Request(std::string why) override { calls.push_back("request " + why); }
  void Release() override { calls.push_back("release"); }
  std::vector<std::string> calls;
};

clock::ClockReading Reading(std::chrono::milliseconds offset, std::chrono::milliseconds doubt) {
  clock::ClockReading r;
  r.Offset = offset;
  r.Uncertainty = doubt;
  r.RTT = 1ms;
  r.Samples = 20;
  return r;
}

// A start two minutes ahead of the fake clock, two accounts, one loop.
struct Timeline : ::testing::Test {
  const Time start = Time(std::chrono::seconds(1'800'000'000));
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(start - 2min);
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<CountingKeepAwake> awake = std::make_shared<CountingKeepAwake>();
  std::vector<Result<clock::ClockReading>> readings;
  // Replaces the list of readings when set.
  std::function<Result<clock::ClockReading>(ContextPtr, clock::ReadingWindow)> measure;
  std::vector<clock::ReadingWindow> windows;  // one per reading asked for
  std::shared_ptr<clock::ReadingCache> kept;  // null: none
  int asked = 0, checks = 0, closed = 0;
  std::vector<Time> listedAt;  // fake time of each list call
  ContextPtr ctx = Context::WithCancel(Context::Background());

  monitor::Options Opts() {
    monitor::Options o;
    o.target = {5, ""};
    o.loops.SID = 100;
    o.loops.Loops = 1;
    o.loops.Delay = 1ms;
    o.loops.Concurrency = 2;
    o.start = startOf(start);
    o.lead = 100ms;
    return o;
  }

  void Run(monitor::Options opts) {
    client->list = [this](std::int64_t) {
      listedAt.push_back(clock->Now());
      return Ok(PrizeList({Prize(9, "别的")}));
    };
    monitor::Parts parts{
        .client = [this]() -> Result<transport::ClientHandle> {
          return transport::ClientHandle{client, [this] { ++closed; }};
        },
        .serviceClock = [this](ContextPtr c, clock::ReadingWindow w)
            -> boost::asio::awaitable<Result<clock::ClockReading>> {
          windows.push_back(w);
          if (measure) {
            ++asked;
            co_return measure(std::move(c), w);
          }
          co_return readings.at(static_cast<std::size_t>(asked++));
        },
        .readings = kept,
        .readingHost = "service.test:443",
        .localClock = clock,
        .keepAwake = awake,
        .preStartCheck = [this](ContextPtr, std::shared_ptr<transport::ActivityClient>)
            -> boost::asio::awaitable<void> {
          ++checks;
          co_return;
        },
        .events = events};
    std::vector<sniper::Account> accounts{{1001, "yyuid=1001"}, {1002, "yyuid=1002"}};
    // Declared before the run: the run's task group holds a channel on it.
    boost::asio::io_context io;
    auto run = monitor::MonitorRun::Open(ctx, std::move(opts), std::move(accounts), parts);
    ASSERT_TRUE(run);
    boost::asio::co_spawn(io, (*run)->Run(), boost::asio::detached);
    io.run();
  }

  monitor::RunProgress LastProgress() { return events->progress.back(); }
};

TEST_F(Timeline, WaitsReadsTwiceChecksWarmsAndRunsOnTheServiceClock) {
  readings = {Reading(2345ms, 5ms), Reading(2346ms, 2ms)};
  Run(Opts());
  // Check a minute ahead, read half a minute ahead and again 5 s before the
  // start on the service's clock; the loops begin at the start moved by the
  // tighter reading, its doubt waited out, the lead taken off.
  const Time local = start - 2346ms + 2ms - 100ms;
  EXPECT_EQ(clock->Waits(),
            (std::vector<Time>{start - 60s, start - 30s, start - 2345ms - 5s, local}));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(listedAt, (std::vector<Time>{local, local}));
  EXPECT_TRUE(events->Logged("服务器时间偏差: +2345 ms ± 5 ms (rtt 1 ms)"));
  EXPECT_TRUE(events->Logged("服务器时间偏差: +2346 ms ± 2 ms (rtt 1 ms)"));

  ASSERT_FALSE(events->progress.empty());
  EXPECT_EQ(events->progress.front().phase, monitor::RunPhase::Waiting);
  EXPECT_FALSE(events->progress.front().serviceClock);
  EXPECT_EQ(LastProgress().phase, monitor::RunPhase::Done);
  EXPECT_TRUE(LastProgress().serviceClock);
  EXPECT_EQ(clock::roundedMillis(LastProgress().offset), 2346.0);
  EXPECT_EQ(clock::roundedMillis(LastProgress().uncertainty), 2.0);
  EXPECT_EQ(events->results.size(), 2u);
  EXPECT_EQ(events->summary.attempts, 2);
  EXPECT_EQ(clock::roundedMillis(events->summary.uncertainty), 2.0);
  EXPECT_EQ(events->order, (std::vector<std::string>{"loops ended", "summary", "stopped"}));
  EXPECT_EQ(awake->calls, (std::vector<std::string>{"request 定时监控进行中", "release"}));
  EXPECT_EQ(closed, 1);
}

TEST_F(Timeline, ReadingsAreCheckedForSense) {
  struct Case {
    const char* name;
    std::vector<Result<clock::ClockReading>> readings;
    std::chrono::milliseconds offset, doubt;  // in use at the start
    const char* clock;
    const char* log;  // nullptr: no line beyond the readings'
  } cases[] = {
      {"the tighter first one stays",
       {Reading(2000ms, 2ms), Reading(2003ms, 50ms)},
       2000ms,
       2ms,
       "service",
       nullptr},
      {"a tighter newer one replaces it",
       {Reading(2000ms, 50ms), Reading(2010ms, 2ms)},
       2010ms,
       2ms,
       "service",
       nullptr},
      {"disagreeing: the newer one",
       {Reading(2000ms, 5ms), Reading(2345ms, 2ms)},
       2345ms,
       2ms,
       "service",
       "两次服务器时间测量不一致: +2000 ms ± 5 ms 与 +2345 ms ± 2 ms, 采用较新的一次"},
      {"a day off",
       {Reading(86'400'000ms, 3ms), Reading(86'400'000ms, 3ms)},
       0ms,
       0ms,
       "local",
       "服务器时间偏差过大: +86400000 ms ± 3 ms, 改用本机时间"},
      {"eleven minutes behind, after a sane one",
       {Reading(2000ms, 2ms), Reading(-660'000ms, 2ms)},
       0ms,
       0ms,
       "local",
       "服务器时间偏差过大: -660000 ms ± 2 ms, 改用本机时间"},
      {"a failed second reading keeps the first",
       {Reading(2000ms, 2ms), Fail(ErrorCode::kProtocol, "服务器未返回可用的时间")},
       2000ms,
       2ms,
       "service",
       "服务器时间复测失败, 沿用上次结果: 服务器未返回可用的时间"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clock = std::make_shared<FakeClock>(start - 2min);
    events = std::make_shared<RecordingEvents>();
    listedAt.clear();
    asked = 0;
    readings = k.readings;
    Run(Opts());
    EXPECT_EQ(asked, 2);
    const Time local = start - k.offset + k.doubt - 100ms;
    EXPECT_EQ(listedAt, (std::vector<Time>{local, local}));
    EXPECT_EQ(std::string(LastProgress().serviceClock ? "service" : "local"), k.clock);
    EXPECT_EQ(clock::roundedMillis(LastProgress().offset), static_cast<double>(k.offset.count()));
    if (k.log) {
      EXPECT_TRUE(events->Logged(k.log));
    }
    for (const auto& line : events->logs)
      EXPECT_TRUE(line.starts_with("服务器时间偏差: ") || line.starts_with("等待定时开始: ") ||
                  line.starts_with("监控结果: ") || (k.log && line == k.log))
          << line;
  }
}

// A reading that also carries the arrival bracket of a 15 ms path each way:
// service time at arrival = local send time + offset + 15 ms.
clock::ClockReading Aimed(std::chrono::milliseconds offset, std::chrono::milliseconds doubt,
                          std::chrono::microseconds jitter) {
  auto r = Reading(offset, doubt);
  r.Arrival = clock::ArrivalAim{
      .Offset = offset + 15ms, .Bracket = 400us, .RTTMedian = 30ms, .Jitter = jitter};
  return r;
}

TEST_F(Timeline, TheFirstCallIsAimedToArriveAtTheStart) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    bool aim;
    std::vector<Result<clock::ClockReading>> readings;
    microseconds leaves;  // before the start, on the local clock, lead included
    const char* log;      // nullptr: none about the aim
    std::optional<double> rttMs, leadMs;
  } cases[] = {
      // The late end of the bracket (2361 ms ahead) plus the jitter (2 ms),
      // plus the 100 ms lead: not the offset plus its doubt.
      {"aimed by the newer, tighter reading",
       true,
       {Aimed(2345ms, 5ms, 2ms), Aimed(2346ms, 2ms, 2ms)},
       2361ms - 2ms + 100ms,
       "路径延迟: 往返 p50 30.0 ms, 抖动 2.0 ms, 提前 113.0 ms",
       30.0,
       113.0},
      {"the tighter first offset, the newer bracket",
       true,
       {Aimed(2345ms, 2ms, 2ms), Aimed(2346ms, 5ms, 1500us)},
       2361ms - 1500us + 100ms,
       "路径延迟: 往返 p50 30.0 ms, 抖动 1.5 ms, 提前 114.5 ms",
       30.0,
       114.5},
      {"off: the offset and its doubt, as without an aim",
       false,
       {Aimed(2345ms, 5ms, 2ms), Aimed(2346ms, 2ms, 2ms)},
       2346ms - 2ms + 100ms,
       nullptr,
       std::nullopt,
       std::nullopt},
      {"no round trip to go by",
       true,
       {Reading(2345ms, 5ms), Reading(2346ms, 2ms)},
       2346ms - 2ms + 100ms,
       "对准到达未生效: 没有可用的往返时间",
       std::nullopt,
       std::nullopt},
      {"no service clock",
       true,
       {Fail(ErrorCode::kProtocol, "服务器未返回可用的时间"),
        Fail(ErrorCode::kProtocol, "服务器未返回可用的时间")},
       100ms,
       "对准到达未生效: 未使用服务器时间",
       std::nullopt,
       std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clock = std::make_shared<FakeClock>(start - 2min);
    events = std::make_shared<RecordingEvents>();
    listedAt.clear();
    asked = 0;
    readings = k.readings;
    auto o = Opts();
    o.aimArrival = k.aim;
    Run(o);
    const Time local = start - k.leaves;
    EXPECT_EQ(listedAt, (std::vector<Time>{local, local}));
    if (k.log) {
      EXPECT_TRUE(events->Logged(k.log));
    }
    for (const auto& line : events->logs)
      EXPECT_TRUE((!line.starts_with("路径延迟") && !line.starts_with("对准到达")) ||
                  (k.log && line == k.log))
          << line;
    const auto ms = [](std::optional<std::chrono::nanoseconds> v) -> std::optional<double> {
      if (!v) return std::nullopt;
      return clock::roundedMillis(*v);
    };
    EXPECT_EQ(ms(LastProgress().aimRTT), k.rttMs);
    EXPECT_EQ(ms(LastProgress().aimLead), k.leadMs);
    EXPECT_EQ(ms(events->summary.aimLead), k.leadMs);
  }
}

TEST(PathCheck, HalfTheDifferenceOfTheFastestRoundTrips) {
  // The probes: median 30 ms, jitter 2 ms, so the fastest took 28 ms.
  const clock::ArrivalAim aim{.Offset = 2360ms, .Bracket = 400us, .RTTMedian = 30ms, .Jitter = 2ms};
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    std::vector<nanoseconds> roundTrips;
    nanoseconds median, correction;
  } cases[] = {
      {"the same path", {29ms, 31ms, 28500us}, 29ms, 0ms},
      {"busy: only the median is longer", {28ms, 45ms, 50ms}, 45ms, 0ms},
      {"a longer path leaves earlier", {40ms, 41ms, 42ms}, 41ms, 6ms},
      {"a shorter path leaves later", {20ms, 21ms}, 20ms, -4ms},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto check = monitor::CheckPath(aim, k.roundTrips);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->median, k.median);
    EXPECT_EQ(check->correction, k.correction);
  }
  EXPECT_FALSE(monitor::CheckPath(aim, {}));
}

// A measurement modelled on the real one, against a service 2,345 ms ahead
// over a 15 ms path each way: 4.7 s in full (the offset, then the aim's
// dense rounds), cut short by its window's end on the service's clock (less
// the highest offset still possible, here the true one) or by its context.
// Less than 2.2 s leaves the offset coarser.
struct ModelledMeasurement {
  std::shared_ptr<FakeClock> clock;
  std::vector<std::pair<Time, Time>> spans;  // each reading's begin and end

  static constexpr auto kOffset = 2345ms;

  Result<clock::ClockReading> operator()(const ContextPtr& ctx, clock::ReadingWindow w) {
    const Time began = clock->Now();
    Time end = began + 4700ms;
    if (w.endBefore) end = std::min(end, *w.endBefore - kOffset);
    if (auto d = ctx->Deadline())
      end = std::min(
          end, began + std::chrono::duration_cast<Time::duration>(*d - Context::Clock::now()));
    end = std::max(end, began);
    clock->Set(end);
    spans.emplace_back(began, end);
    if (end - began < 100ms) return Fail(ErrorCode::kDeadline, "服务器时间未能在限定时间内返回");
    return Aimed(kOffset, end - began >= 2200ms ? 2ms : 20ms, 1ms);
  }
};

TEST_F(Timeline, TheReadingEndsBeforeTheStartHoweverCloseItIs) {
  using Ahead = std::chrono::milliseconds;
  struct Case {
    Ahead ahead;  // of the opening on the local clock when the run starts
    int readings;
  } cases[] = {{1000ms, 1}, {2000ms, 1}, {3000ms, 1}, {5000ms, 1}, {60'000ms, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ahead.count());
    const Time opening = start - ModelledMeasurement::kOffset;  // local
    clock = std::make_shared<FakeClock>(opening - k.ahead);
    events = std::make_shared<RecordingEvents>();
    listedAt.clear();
    windows.clear();
    asked = 0;
    ModelledMeasurement model{clock, {}};
    measure = [&model](ContextPtr c, clock::ReadingWindow w) { return model(c, w); };
    auto o = Opts();
    o.lead = 0ms;
    o.aimArrival = true;
    Run(o);
    EXPECT_EQ(asked, k.readings);
    for (const auto& w : windows) EXPECT_EQ(w.endBefore, start - 300ms);
    for (const auto& [began, ended] : model.spans) EXPECT_LE(ended, opening - 300ms);
    // Aimed by the bracket: it reaches the service (15 ms on) at the start
    // plus the jitter, within the doubt of the reading it went by.
    const Time leaves = start - (ModelledMeasurement::kOffset + 15ms) + 1ms;
    EXPECT_EQ(listedAt, (std::vector<Time>{leaves, leaves}));
    const Time arrives = leaves + ModelledMeasurement::kOffset + 15ms;
    EXPECT_GE(arrives, start);
    const auto doubt = LastProgress().uncertainty;
    EXPECT_LE(arrives, start + std::chrono::duration_cast<Time::duration>(doubt));
    for (const auto& line : events->logs) EXPECT_FALSE(line.starts_with("对时未完成")) << line;
  }
}

TEST_F(Timeline, WithoutTimeForAReadingItStartsByTheBestClockItHas) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ahead;                    // of the start, read as local time
    std::optional<clock::ClockReading> kept;            // 4 minutes old
    std::optional<Result<clock::ClockReading>> answer;  // none: not asked
    std::chrono::milliseconds leaves;                   // after the start read as local time
    const char* log;
  } cases[] = {
      {"too close", 350ms, std::nullopt, std::nullopt, 0ms,
       "对时未完成: 距开始时间太近, 按本机时间开始"},
      {"no answer in its window", 2s, std::nullopt,
       Fail(ErrorCode::kDeadline, "服务器时间未能在限定时间内返回"), 0ms,
       "对时未完成: 开始前未收到服务器时间, 按本机时间开始"},
      // Kept without the bracket the aim needs: a reading is wanted, none fits.
      {"too close, by the kept reading", 2350ms, Reading(2000ms, 2ms), std::nullopt, -1998ms,
       "对时未完成: 距开始时间太近, 按上次对时开始"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clock = std::make_shared<FakeClock>(start - k.ahead);
    events = std::make_shared<RecordingEvents>();
    listedAt.clear();
    asked = 0;
    kept = std::make_shared<clock::ReadingCache>();
    if (k.kept) kept->Put("service.test:443", *k.kept, clock->Now() - 4min);
    readings.clear();
    if (k.answer) readings.push_back(*k.answer);
    measure = nullptr;
    auto o = Opts();
    o.lead = 0ms;
    o.aimArrival = true;
    Run(o);
    EXPECT_EQ(asked, k.answer ? 1 : 0);
    EXPECT_EQ(listedAt, (std::vector<Time>{start + k.leaves, start + k.leaves}));
    EXPECT_TRUE(events->Logged(k.log));
  }
}

TEST_F(Timeline, AYoungReadingOfTheSameHostIsReused) {
  struct Case {
    const char* name;
    std::string host;
    std::chrono::minutes age;
    int asked;
  } cases[] = {
      {"five minutes old", "service.test:443", 5min, 0},
      {"ten minutes old", "service.test:443", 10min, 1},
      {"another host", "other.test:443", 1min, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clock = std::make_shared<FakeClock>(start - 3s);
    events = std::make_shared<RecordingEvents>();
    listedAt.clear();
    asked = 0;
    kept = std::make_shared<clock::ReadingCache>();
    kept->Put(k.host, Aimed(2345ms, 2ms, 1ms), clock->Now() - k.age);
    readings = {Aimed(2345ms, 3ms, 1ms)};
    measure = nullptr;
    auto o = Opts();
    o.lead = 0ms;
    o.aimArrival = true;
    Run(o);
    EXPECT_EQ(asked, k.asked);
    const Time leaves = start - 2360ms + 1ms;
    EXPECT_EQ(listedAt, (std::vector<Time>{leaves, leaves}));
    EXPECT_EQ(events->Logged("沿用 300 秒前的对时: 服务器时间偏差: +2345 ms ± 2 ms (rtt 1 ms)"),
              k.asked == 0);
    // What the run went by is kept for the next one.
    const auto now = kept->Get("service.test:443", clock->Now());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->reading.Offset, 2345ms);
  }
}

TEST_F(Timeline, ACancelledWaitEndsWithoutACall) {
  readings = {Reading(2000ms, 2ms)};
  ctx->Cancel();
  Run(Opts());
  EXPECT_TRUE(events->Logged("定时等待已取消"));
  EXPECT_TRUE(client->Calls().empty());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(events->order, (std::vector<std::string>{"summary", "stopped"}));
  EXPECT_EQ(closed, 1);
}

TEST_F(Timeline, WithoutAStartTheLoopsBeginAtOnceOnTheLocalClock) {
  auto o = Opts();
  o.start.reset();
  Run(o);
  EXPECT_TRUE(clock->Waits().empty());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(listedAt.size(), 2u);
  EXPECT_FALSE(LastProgress().serviceClock);
  EXPECT_EQ(LastProgress().startAt,
            std::chrono::duration_cast<std::chrono::milliseconds>((start - 2min).time_since_epoch())
                .count());
}

// Every call is told as it is answered, before its account's result, and
// the result's log line says in words what became of it.
TEST_F(Timeline, CallsAreToldBeforeTheirResultAndResultsReadInWords) {
  auto o = Opts();
  o.start.reset();
  o.target = {9, ""};
  client->exchange = [](std::int64_t uid,
                        std::int32_t) -> transport::Reply<huya::ScoreExchangePrizeResp> {
    if (uid == 1001) return Ok(ExchangeResp(410, "库存不足"));
    return {std::nullopt,
            Error(ErrorCode::kDeadline, "POST https://x/: context deadline exceeded")};
  };
  Run(o);
  ASSERT_EQ(events->calls.size(), 4u);
  for (const auto& c : events->calls) EXPECT_EQ(c.PID, 9);
  // Each account's list call came before any result of that account.
  ASSERT_EQ(events->results.size(), 2u);
  EXPECT_EQ(events->callsBeforeResult[0], 0u);
  EXPECT_EQ(events->summary.attempts, 4);
  EXPECT_TRUE(events->Logged("监控结果: loop=1 uid=1001 兑换: 库存不足 (status 410)"));
  EXPECT_TRUE(events->Logged("监控结果: loop=1 uid=1002 兑换: 超时"));
}

}  // namespace
}  // namespace quillot::testing
