// The monitor side of App: start checks, the task that follows the service's
// clock to the start time and drives the grab runner, progress and summary,
// and the single running flag.
#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/sleep.hpp"
#include "async/task_group.hpp"
#include "core/text.hpp"
#include "desktop/inhibitor.hpp"
#include "app/activity_json.hpp"
#include "app/app.hpp"
#include "clock/clock_sync.hpp"
#include "app/durations.hpp"
#include "app/timing_client.hpp"

namespace quillot::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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
// What a measurement leaves free before the start (or the local clock is used).
constexpr auto kClockMargin = 300ms;

bool isCancellation(const Error& err) {
  return err.Is(ErrorCode::kCanceled);
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void App::SetClockSource(clock::ClockSource source) {
  std::lock_guard lock(runMu);
  clock_ = std::move(source);
}

clock::ClockSource App::clockSource() const {
  std::lock_guard lock(runMu);
  return clock_;
}

Result<clock::ClockReading> App::ServiceClock(const Config& raw) {
  const Config cfg = normalizeConfig(raw);
  auto source = clockSource();
  if (!source) return Fail(ErrorCode::kInvalidInput, "无法对时: 没有可用的时间来源");
  auto ctx = Context::WithTimeout(
      Context::Background(),
      std::min<Context::Clock::duration>(secondsToMillis(cfg.TimeoutSec), kClockLimit));
  auto reading = BlockOn(runtime_.executor(), source(ctx));
  ctx->Cancel();
  if (!reading) {
    addLog(kLevelError, "服务器时间测量失败: " + reading.error().message);
    return reading;
  }
  addLog(kLevelInfo, clock::clockLogLine(*reading));
  return reading;
}

Status App::StartMonitor(const Config& raw) {
  auto prep = prepare(raw);
  if (!prep) return std::unexpected(prep.error());
  const Config& cfg = prep->cfg;
  if (cfg.SID <= 0) return Fail(ErrorCode::kInvalidInput, "SID 不能为空");
  if (cfg.PID <= 0 && trimSpace(cfg.Name).empty())
    return Fail(ErrorCode::kInvalidInput, "PID 和名称至少填写一个");
  if (auto st = checkLeadMS(cfg.LeadMS); !st) return st;
  auto start = clock::parseStartTime(cfg.StartAt);
  if (!start) return std::unexpected(start.error());

  ContextPtr ctx;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(runMu);
    if (monitorRunning) return Fail("监控已在运行");
    ctx = Context::WithCancel(Context::Background());
    monitorCancel = ctx;
    monitorRunning = true;
    seq = ++stateSeq;
  }

  auto lease = newClient(cfg);
  if (!lease) {
    ctx->Cancel();
    finishMonitor("启动失败");
    return std::unexpected(lease.error());
  }

  emitState(true, seq, "运行中");
  addLog(kLevelInfo, Cat("启动监控: sid=", cfg.SID, " pid=", cfg.PID, " name=", cfg.Name,
                         " accounts=", prep->accounts.size()));
  attempts_.Reset();
  startMonitorHistory(*prep,
                      *start ? std::optional(clock::startTimeMillis(**start)) : std::nullopt);
  notifier_.RunStarted(cfg.NotifyURL);
  {
    std::lock_guard lock(runMu);
    ++monitorTasks_;
  }
  asio::co_spawn(runtime_.executor(),
                 monitorTask(std::move(ctx), std::move(*lease), std::move(*prep), *start),
                 asio::detached);
  return Ok();
}

bool App::StopMonitor() {
  ContextPtr cancel;
  {
    std::lock_guard lock(runMu);
    cancel = monitorCancel;
  }
  if (!cancel) return false;
  {
    std::lock_guard lock(historyMu_);
    stopAsked_ = true;
  }
  cancel->Cancel();
  return true;
}

bool App::IsRunning() const {
  std::lock_guard lock(runMu);
  return monitorRunning;
}

void App::finishMonitor(std::string message) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(runMu);
    monitorCancel.reset();
    monitorRunning = false;
    seq = ++stateSeq;
  }
  monitorEnded_.notify_all();
  emitState(false, seq, std::move(message));
}

void App::emitProgress(const RunTally& tally) {
  emit(kEventMonitorProgress, tally.Progress());
}

asio::awaitable<void> App::warmUp(ContextPtr ctx, std::shared_ptr<transport::ActivityClient> client,
                                  std::vector<std::pair<std::int64_t, std::string>> accounts,
                                  std::size_t connections, clock::StartTime start) {
  auto* warmable = dynamic_cast<transport::Warmable*>(client.get());
  if (!warmable) co_return;
  if (!(co_await clock::waitUntil(ctx, clock::shiftStartTime(start, -kWarmUpLead)))) co_return;
  // Warming up is only a head start: whatever happens, the loops still run.
  try {
    co_await warmable->WarmUp(ctx, accounts, connections);
  } catch (...) {
  }
}

asio::awaitable<bool> App::readClock(ContextPtr ctx, const clock::ClockSource& source, RunTally& tally,
                                     clock::ClockReading& reading, bool& have,
                                     std::chrono::nanoseconds left) {
  // Measuring must never make the start late: it ends a little before it.
  const auto limit = std::min<std::chrono::nanoseconds>(kClockLimit, left - kClockMargin);
  if (limit <= std::chrono::nanoseconds::zero()) {
    if (!have) addLog(kLevelInfo, "服务器时间不可用, 使用本机时间: 距开始时间太近");
    co_return true;
  }
  auto limited =
      Context::WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(limit));
  Result<clock::ClockReading> r = Fail("无法对时");
  try {
    r = co_await source(limited);
  } catch (...) {
    r = Fail("无法对时: 内部错误");
  }
  limited->Cancel();
  if (ctx->Done()) co_return false;
  if (!r) {
    addLog(kLevelInfo,
           (have ? "服务器时间复测失败, 沿用上次结果: " : "服务器时间不可用, 使用本机时间: ") +
               r.error().message);
    co_return true;
  }
  reading = *r;
  have = true;
  addLog(kLevelInfo, clock::clockLogLine(reading));
  tally.SetClock(reading.Offset, reading.Uncertainty);
  emitProgress(tally);
  co_return true;
}

asio::awaitable<void> App::monitorTask(ContextPtr ctx, transport::ClientHandle lease, Prepared prep,
                                       std::optional<clock::StartTime> start) {
  const auto accounts = prep.accounts.size();
  RunTally tally(start ? clock::startTimeMillis(*start) : nowMillis(), prep.cfg.Loops, accounts);
  auto warmCtx = Context::WithCancel(ctx);
  TaskGroup warmers(co_await asio::this_coro::executor);
  // The machine stays awake while the run waits and runs; without a login
  // manager the run goes on as it is.
  auto awake = desktop::Inhibitor::Acquire("定时监控进行中");
  if (!awake) addLog(kLevelInfo, "无法阻止系统休眠: " + awake.error().message);
  try {
    co_await monitorRun(ctx, warmCtx, lease, std::move(prep), start, warmers, tally);
  } catch (...) {
    addLog(kLevelError, "监控结束异常: 内部错误");
  }

  // The end never waits for a warm-up: it is cancelled, the page is told, and
  // only then is it awaited, because the client must outlive it.
  warmCtx->Cancel();
  tally.SetPhase(RunPhase::Done);
  emitProgress(tally);
  emit(kEventMonitorSummary, tally.Summary());
  addLog(kLevelInfo, tally.SummaryLine());
  if (awake) awake->Release();
  finishMonitor("已停止");
  co_await warmers.Wait();
  if (lease.close) lease.close();
  {
    std::lock_guard lock(runMu);
    --monitorTasks_;
  }
  monitorEnded_.notify_all();
}

asio::awaitable<void> App::monitorRun(ContextPtr ctx, ContextPtr warmCtx,
                                      transport::ClientHandle& lease, Prepared prep,
                                      std::optional<clock::StartTime> start, TaskGroup& warmers,
                                      RunTally& tally) {
  const Config& cfg = prep.cfg;
  const auto lead = std::chrono::milliseconds(cfg.LeadMS);
  if (start) {
    addLog(kLevelInfo, "等待定时开始: " + start->Format());
    emitProgress(tally);
    // Spawned before the clock is read: the check runs a minute ahead, the
    // clock half a minute ahead.
    if (start->Remaining(std::chrono::system_clock::now()) >= kPreStartCheckMin)
      warmers.Spawn(preStartCheck(warmCtx, lease.client, prep, *start));
    clock::ClockReading reading;
    bool have = false;
    const auto now = [] { return std::chrono::system_clock::now(); };
    // A start time already past leaves nothing to win: the loops begin at once.
    if (cfg.SyncClock && start->Remaining(now()) > std::chrono::nanoseconds::zero()) {
      if (auto source = clockSource()) {
        if (!(co_await clock::waitUntil(ctx, clock::shiftStartTime(*start, -kFirstClockLead))) ||
            !(co_await readClock(ctx, source, tally, reading, have, start->Remaining(now())))) {
          addLog(kLevelInfo, "定时等待已取消");
          co_return;
        }
        const auto again = clock::shiftStartTime(*start, -reading.Offset - kLastClockLead);
        if (again.Remaining(now()) > std::chrono::nanoseconds::zero() &&
            (!(co_await clock::waitUntil(ctx, again)) ||
             !(co_await readClock(ctx, source, tally, reading, have,
                                  clock::shiftStartTime(*start, -reading.Offset).Remaining(now()))))) {
          addLog(kLevelInfo, "定时等待已取消");
          co_return;
        }
      } else {
        addLog(kLevelInfo, "服务器时间不可用, 使用本机时间: 没有可用的时间来源");
      }
    }
    // The local moment of the service's start; the remaining doubt is added,
    // so that the first call never arrives early.
    const auto local = clock::shiftStartTime(*start, -reading.Offset + reading.Uncertainty - lead);
    if (local.Remaining(now()) > std::chrono::nanoseconds::zero() &&
        dynamic_cast<transport::Warmable*>(lease.client.get()) != nullptr) {
      std::vector<std::pair<std::int64_t, std::string>> ids;
      ids.reserve(prep.accounts.size());
      for (const auto& a : prep.accounts) ids.emplace_back(a.UID, a.Cookie);
      const auto connections = std::min<std::size_t>(
          ids.size(), static_cast<std::size_t>(std::max<std::int64_t>(cfg.Concurrency, 1)));
      warmers.Spawn(warmUp(warmCtx, lease.client, std::move(ids), connections, local));
    }
    if (!(co_await clock::waitUntil(ctx, local))) {
      addLog(kLevelInfo, "定时等待已取消");
      co_return;
    }
  } else {
    tally.SetStart(nowMillis());
  }

  sniper::Runner runner;
  auto timing = std::make_shared<TimingClient>(lease.client);
  runner.Client = timing;
  sniper::Target target{cfg.PID, trimSpace(cfg.Name)};
  sniper::Config runCfg{
      cfg.SID,           cfg.Loops, clampMillis(cfg.DelayMS), cfg.Concurrency, cfg.StopAfterSuccess,
      cfg.DirectExchange};
  const auto loopsBegin = std::chrono::steady_clock::now();
  auto report = [this, &tally, timing, loopsBegin](const sniper::Result& r) {
    tally.Add(r);
    nlohmann::ordered_json j(r);
    // A direct first exchange knows its prize only by id.
    if (!r.Prize && r.PID != 0) j["pid"] = r.PID;
    if (r.Calls > 0) {
      j["atMs"] = tally.SinceStartMs(r.SentAt);
      j["rttMs"] = clock::roundedMillis(r.RTT);
    } else {
      j["atMs"] = nullptr;
      j["rttMs"] = nullptr;
    }
    emit(kEventMonitorResult, j);
    addLog(kLevelInfo, Cat("监控结果: loop=", r.Loop, " uid=", r.UID, " action=", r.Action,
                           " error=", r.Error));
    for (auto& row : AttemptsOf(r, timing->Take(r.UID), loopsBegin)) recordAttempt(std::move(row));
    if (r.Exchange && r.Exchange->Success())
      notifier_.Granted({r.Loop, r.UID, r.Prize ? r.Prize->Name : std::string(),
                         std::chrono::system_clock::now()});
  };

  tally.SetPhase(RunPhase::Running);
  emitProgress(tally);
  // Progress while running: at most a few times a second, only when it moved.
  auto tickCtx = Context::WithCancel(ctx);
  TaskGroup ticker(co_await asio::this_coro::executor);
  ticker.Spawn([](App* app, ContextPtr tc, RunTally& t) -> asio::awaitable<void> {
    auto sent = t.Version();
    while (!tc->Done()) {
      co_await SleepFor(tc, kProgressEvery);
      if (tc->Done()) break;
      if (const auto v = t.Version(); v != sent) {
        sent = v;
        app->emitProgress(t);
      }
    }
  }(this, tickCtx, tally));
  auto st = co_await runner.Run(ctx, std::move(prep.accounts), std::move(target), runCfg, report);
  notifier_.RunEnded();
  tickCtx->Cancel();
  co_await ticker.Wait();
  if (!st && !isCancellation(st.error()))
    addLog(kLevelError, "监控结束异常: " + st.error().message);
}

}  // namespace quillot::app
