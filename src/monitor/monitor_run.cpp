// The monitor's timeline, from the wait for the start to the summary.
#include "monitor/monitor_run.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/sleep.hpp"
#include "clock/clock_sync.hpp"
#include "core/text.hpp"
#include "monitor/arrival_aim.hpp"
#include "monitor/result_text.hpp"

namespace quillot::monitor {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// Connections are opened this long before the start time, so the first real
// call pays no handshake.
constexpr auto kWarmUpLead = 3s;
// The clock is read well ahead of the start, and again shortly before it to
// catch a drift or a step of either clock meanwhile.
constexpr auto kFirstClockLead = 30s;
constexpr auto kLastClockLead = 5s;
// The page's progress line moves at most this often while running.
constexpr auto kProgressEvery = 250ms;
// A measurement's own limit is a few seconds; this only bounds a stuck source.
constexpr auto kClockLimit = 10s;
// What a measurement leaves free before the start.
constexpr auto kClockMargin = 300ms;
// Less time than this for a reading is none: not even its first answer fits.
constexpr auto kShortestReading = 100ms;
using WallClockDuration = std::chrono::system_clock::duration;
// With the first call aimed, the warm-up's own round trips are compared with
// the probes' this long before it leaves; the warm-up starts kWarmUpLead ahead.
constexpr auto kPathCheckLead = 1s;

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Two readings agree when each lies within the other's doubt of it.
bool agree(const clock::ClockReading& a, const clock::ClockReading& b) {
  return std::abs((a.Offset - b.Offset).count()) <= (a.Uncertainty + b.Uncertainty).count();
}

}  // namespace

std::chrono::system_clock::time_point SystemClock::Now() const {
  return std::chrono::system_clock::now();
}

asio::awaitable<Status> SystemClock::WaitUntil(ContextPtr ctx, clock::StartTime when) {
  co_return co_await clock::waitUntil(std::move(ctx), when);
}

Result<std::unique_ptr<MonitorRun>> MonitorRun::Open(ContextPtr ctx, Options options,
                                                     std::vector<sniper::Account> accounts,
                                                     Parts parts) {
  auto lease = parts.client();
  if (!lease) return std::unexpected(lease.error());
  if (!lease->close) lease->close = [] {};
  if (!parts.localClock) parts.localClock = std::make_shared<SystemClock>();
  return std::unique_ptr<MonitorRun>(new MonitorRun(std::move(ctx), std::move(options),
                                                    std::move(accounts), std::move(parts),
                                                    std::move(*lease)));
}

MonitorRun::MonitorRun(ContextPtr ctx, Options options, std::vector<sniper::Account> accounts,
                       Parts parts, transport::ClientHandle lease)
    : ctx_(std::move(ctx)),
      warmCtx_(Context::WithCancel(ctx_)),
      options_(std::move(options)),
      accounts_(std::move(accounts)),
      parts_(std::move(parts)),
      lease_(std::move(lease)),
      tally_(options_.start ? clock::startTimeMillis(*options_.start)
                            : unixMillis(parts_.localClock->Now()),
             options_.loops.Loops, accounts_.size()) {}

MonitorRun::~MonitorRun() = default;

asio::awaitable<void> MonitorRun::Run() {
  const auto ex = co_await asio::this_coro::executor;
  helpers_.emplace(ex);
  // The machine stays awake while the run waits and runs; the request is
  // answered on the side, never by holding up the run.
  if (parts_.keepAwake) parts_.keepAwake->Request("定时监控进行中");
  try {
    if (!options_.start) {
      tally_.SetStart(unixMillis(parts_.localClock->Now()));
      co_await runLoops();
    } else if (co_await waitForStart(*options_.start)) {
      co_await runLoops();
    } else {
      log("定时等待已取消");
    }
  } catch (...) {
    parts_.events->Log(LogLevel::kError, "监控结束异常: 内部错误");
  }

  // The end never waits for a warm-up: it is cancelled, the page is told, and
  // only then is it awaited, because the client must outlive it.
  warmCtx_->Cancel();
  tally_.SetPhase(RunPhase::Done);
  progress();
  const RunSummary summary = tally_.Summary();
  parts_.events->Summary(summary, RunTally::SummaryLine(summary));
  if (parts_.keepAwake) parts_.keepAwake->Release();
  parts_.events->Stopped();
  co_await helpers_->Wait();
  lease_.close();
}

asio::awaitable<Status> MonitorRun::waitForStart(clock::StartTime start) {
  log("等待定时开始: " + start.Format());
  progress();
  // Spawned before the clock is read: the check runs a minute ahead, the
  // clock half a minute ahead.
  if (parts_.preStartCheck && start.Remaining(parts_.localClock->Now()) >= kPreStartCheckMin)
    helpers_->Spawn(checkBeforeStart(start));
  // A start time already past leaves nothing to win: the loops begin at once.
  if (options_.followServiceClock &&
      start.Remaining(parts_.localClock->Now()) > nanoseconds::zero())
    if (auto st = co_await followServiceClock(start); !st) co_return st;
  const bool aimed = options_.aimArrival && aims();
  auto local = clock::shiftStartTime(localMoment(start), -options_.lead);
  const bool warms = local.Remaining(parts_.localClock->Now()) > nanoseconds::zero() &&
                     dynamic_cast<transport::Warmable*>(lease_.client.get()) != nullptr;
  if (warms) helpers_->Spawn(warmUp(clock::shiftStartTime(local, -kWarmUpLead)));
  if (aimed) {
    const auto lead = LeadOf(start, inUse_->Offset, local);
    log(PathLogLine(*inUse_->Arrival, lead));
    tally_.SetAim(inUse_->Arrival->RTTMedian, lead);
    progress();
    if (warms)
      if (auto st = co_await checkPath(start, local); !st) co_return st;
  }
  co_return co_await parts_.localClock->WaitUntil(ctx_, local);
}

bool MonitorRun::aims() {
  if (!inUse_) {
    log("对准到达未生效: 未使用服务器时间");
    return false;
  }
  if (!inUse_->Arrival) {
    log("对准到达未生效: 没有可用的往返时间");
    return false;
  }
  return true;
}

clock::StartTime MonitorRun::localMoment(clock::StartTime start) const {
  if (!inUse_) return start;
  if (options_.aimArrival && inUse_->Arrival)
    return AimedMoment(start, *inUse_->Arrival, pathCorrection_);
  // The remaining doubt is added, so that the first call never arrives early.
  return clock::shiftStartTime(start, -inUse_->Offset + inUse_->Uncertainty);
}

asio::awaitable<Status> MonitorRun::checkPath(clock::StartTime start, clock::StartTime& local) {
  const auto at = clock::shiftStartTime(local, -nanoseconds(kPathCheckLead));
  if (at.Remaining(parts_.localClock->Now()) > nanoseconds::zero())
    if (auto st = co_await parts_.localClock->WaitUntil(ctx_, at); !st) co_return st;
  if (!warmedUp_.load()) co_return Ok();
  const auto* warmable = dynamic_cast<transport::Warmable*>(lease_.client.get());
  const auto check = CheckPath(*inUse_->Arrival, warmable->PathRoundTrips());
  if (!check) co_return Ok();
  char buf[160];
  if (check->correction == nanoseconds::zero()) {
    std::snprintf(buf, sizeof buf, "连接往返 p50 %.1f ms, 与对时探测一致",
                  clock::roundedMillis(check->median));
    log(buf);
    co_return Ok();
  }
  pathCorrection_ = check->correction;
  local = clock::shiftStartTime(localMoment(start), -options_.lead);
  const auto lead = LeadOf(start, inUse_->Offset, local);
  std::snprintf(
      buf, sizeof buf,
      "连接往返 p50 %.1f ms, 与对时探测的 %.1f ms 不符, 按差值一半修正 %+.1f ms, 提前 %.1f ms",
      clock::roundedMillis(check->median), clock::roundedMillis(inUse_->Arrival->RTTMedian),
      clock::roundedMillis(check->correction), clock::roundedMillis(lead));
  log(buf);
  tally_.SetAim(inUse_->Arrival->RTTMedian, lead);
  progress();
  co_return Ok();
}

asio::awaitable<Status> MonitorRun::followServiceClock(clock::StartTime start) {
  if (!parts_.serviceClock) {
    log("服务器时间不可用, 使用本机时间: 没有可用的时间来源");
    co_return Ok();
  }
  auto& now = *parts_.localClock;
  reuseReading();
  if (wantsReading()) {
    if (auto st = co_await now.WaitUntil(ctx_, clock::shiftStartTime(start, -kFirstClockLead)); !st)
      co_return st;
    if (auto st = co_await readServiceClock(start, true); !st) co_return st;
  }
  const auto offset = inUse_ ? nanoseconds(inUse_->Offset) : nanoseconds::zero();
  const auto again = clock::shiftStartTime(start, -offset - kLastClockLead);
  if (again.Remaining(now.Now()) <= nanoseconds::zero()) co_return Ok();
  if (auto st = co_await now.WaitUntil(ctx_, again); !st) co_return st;
  co_return co_await readServiceClock(start, false);
}

void MonitorRun::reuseReading() {
  if (!parts_.readings) return;
  const auto kept = parts_.readings->Get(parts_.readingHost, parts_.localClock->Now());
  if (!kept) return;
  char buf[64];
  std::snprintf(buf, sizeof buf,
                "沿用 %lld 秒前的对时: ", static_cast<long long>(kept->age.count() / 1000));
  log(buf + clock::clockLogLine(kept->reading));
  adopt(kept->reading);
}

bool MonitorRun::wantsReading() const {
  return !inUse_ || (options_.aimArrival && !inUse_->Arrival);
}

void MonitorRun::unfinished(std::string_view why) {
  log(Cat("对时未完成: ", why, inUse_ ? ", 按上次对时开始" : ", 按本机时间开始"));
}

asio::awaitable<Status> MonitorRun::readServiceClock(clock::StartTime start, bool needed) {
  auto& now = *parts_.localClock;
  // Measuring must never make the start late: the reading plans its rounds to
  // end kClockMargin before the start on the service's clock, and skips what
  // does not fit. The earliest the opening can be here bounds it as well: by
  // the reading in use, or, without one, the start read as local time, the
  // moment the run would begin by.
  const auto opening =
      inUse_ ? clock::shiftStartTime(start, -nanoseconds(inUse_->Offset + inUse_->Uncertainty))
             : start;
  const auto left = opening.Remaining(now.Now());
  if (left - kClockMargin < kShortestReading) {
    if (needed) unfinished("距开始时间太近");
    co_return Ok();
  }
  const auto limit = std::min<nanoseconds>(kClockLimit, inUse_ ? left - kClockMargin : left);
  auto limited =
      Context::WithTimeout(ctx_, std::chrono::duration_cast<Context::Clock::duration>(limit));
  const auto endBefore = clock::shiftStartTime(start, -nanoseconds(kClockMargin));
  const auto t = now.Now();
  const clock::ReadingWindow window{
      t + std::chrono::duration_cast<WallClockDuration>(endBefore.Remaining(t))};
  Result<clock::ClockReading> r = Fail(ErrorCode::kUnknown, "无法对时");
  try {
    r = co_await parts_.serviceClock(limited, window);
  } catch (...) {
    r = Fail(ErrorCode::kUnknown, "无法对时: 内部错误");
  }
  limited->Cancel();
  if (auto err = ctx_->Err()) co_return std::unexpected(*err);
  if (!r) {
    if (needed && r.error().Is(ErrorCode::kDeadline))
      unfinished("开始前未收到服务器时间");
    else
      log((inUse_ ? "服务器时间复测失败, 沿用上次结果: " : "服务器时间不可用, 使用本机时间: ") +
          r.error().message);
    co_return Ok();
  }
  log(clock::clockLogLine(*r));
  adopt(*r);
  // What the run goes by is what the next run may reuse.
  if (parts_.readings && inUse_) parts_.readings->Put(parts_.readingHost, *inUse_, now.Now());
  co_return Ok();
}

void MonitorRun::adopt(const clock::ClockReading& reading) {
  if (reading.Offset > kMaxClockOffset || reading.Offset < -kMaxClockOffset) {
    // One wrong answer must not move the start by hours.
    log("服务器时间偏差过大: " + clock::offsetText(reading) + ", 改用本机时间");
    inUse_.reset();
    tally_.UseLocalClock();
  } else if (!inUse_) {
    inUse_ = reading;
  } else if (!agree(*inUse_, reading)) {
    // One of them is wrong and nothing says which: the newer one has seen
    // whatever changed meanwhile.
    log("两次服务器时间测量不一致: " + clock::offsetText(*inUse_) + " 与 " +
        clock::offsetText(reading) + ", 采用较新的一次");
    inUse_ = reading;
  } else if (reading.Uncertainty < inUse_->Uncertainty) {
    inUse_ = reading;
  } else if (reading.Arrival) {
    // The offsets agree and the older one is tighter; the newer bracket has
    // seen the path as it is now.
    inUse_->Arrival = reading.Arrival;
  }
  if (inUse_) tally_.SetClock(inUse_->Offset, inUse_->Uncertainty);
  progress();
}

asio::awaitable<void> MonitorRun::checkBeforeStart(clock::StartTime start) {
  const auto at = clock::shiftStartTime(start, -nanoseconds(kPreStartCheckLead));
  if (!(co_await parts_.localClock->WaitUntil(warmCtx_, at))) co_return;
  co_await parts_.preStartCheck(warmCtx_, lease_.client);
}

asio::awaitable<void> MonitorRun::warmUp(clock::StartTime at) {
  if (!(co_await parts_.localClock->WaitUntil(warmCtx_, at))) co_return;
  auto* warmable = dynamic_cast<transport::Warmable*>(lease_.client.get());
  std::vector<std::pair<std::int64_t, std::string>> ids;
  ids.reserve(accounts_.size());
  for (const auto& a : accounts_) ids.emplace_back(a.UID, a.Cookie);
  const auto connections = std::min<std::size_t>(
      ids.size(), static_cast<std::size_t>(std::max<std::int64_t>(options_.loops.Concurrency, 1)));
  // Warming up is only a head start: whatever happens, the loops still run.
  try {
    co_await warmable->WarmUp(warmCtx_, ids, connections);
    warmedUp_ = true;
  } catch (...) {
  }
}

asio::awaitable<void> MonitorRun::runLoops() {
  sniper::Runner runner;
  runner.Client = lease_.client;
  const auto loopsBegin = std::chrono::steady_clock::now();
  tally_.SetLoopsBegin(loopsBegin, parts_.localClock->Now());
  // Each call goes to its readers as it is answered, not with its account's
  // result: an exchange that hangs must not hold back the list call before it.
  runner.OnCall = [this, loopsBegin](const sniper::Call& c) { parts_.events->Call(c, loopsBegin); };
  tally_.SetPhase(RunPhase::Running);
  progress();
  auto tickCtx = Context::WithCancel(ctx_);
  TaskGroup ticker(co_await asio::this_coro::executor);
  ticker.Spawn(tickProgress(tickCtx));
  // Accounts are kept: a warm-up may still be reading them.
  auto st = co_await runner.Run(ctx_, accounts_, options_.target, options_.loops,
                                [this](const sniper::Result& r) { report(r); });
  parts_.events->LoopsEnded();
  tickCtx->Cancel();
  co_await ticker.Wait();
  if (!st && !st.error().Is(ErrorCode::kCanceled))
    parts_.events->Log(LogLevel::kError, "监控结束异常: " + st.error().message);
}

void MonitorRun::report(const sniper::Result& r) {
  tally_.Add(r);
  ResultTimes times;
  if (!r.Calls.empty()) {
    const auto& last = r.Calls.back();
    times.atMs = tally_.SinceStartMs(last.SentAt);
    times.rttMs = clock::roundedMillis(last.RoundTrip);
  }
  parts_.events->Result(r, times);
  log(ResultLine(r));
  if (r.Exchange && r.Exchange->Success())
    parts_.events->Granted(r.Loop, r.UID, r.Prize ? r.Prize->Name : std::string(),
                           std::chrono::system_clock::now());
}

// Progress while running: at most a few times a second, only when it moved.
asio::awaitable<void> MonitorRun::tickProgress(ContextPtr ctx) {
  auto sent = tally_.Version();
  while (!ctx->Done()) {
    co_await SleepFor(ctx, kProgressEvery);
    if (ctx->Done()) break;
    if (const auto v = tally_.Version(); v != sent) {
      sent = v;
      progress();
    }
  }
}

}  // namespace quillot::monitor
