// The monitor side of App: start checks, the task that waits for the start
// time and drives the grab runner, and the single running flag.
#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/task_group.hpp"
#include "gui/activity_json.hpp"
#include "gui/app.hpp"
#include "gui/durations.hpp"
#include "gui/text.hpp"
#include "gui/timing_client.hpp"

namespace quillot::gui {

namespace asio = boost::asio;

namespace {

// Connections are opened this long before the start time, so the first real
// call pays no handshake.
constexpr std::int64_t kWarmUpLeadSeconds = 3;

// Separates a run ended by cancelling its context from a real failure, so that only a real failure
// is logged as an error when the run ends.
bool isCancellation(const Error& err) {
  return err.Is(ErrorCode::kCanceled);
}

}  // namespace

// Settings and the start time are checked before runMu is taken, so a bad input is rejected
// without touching the running flag. The flag is then claimed under the lock before the client is
// built, so of two concurrent calls only one gets past.
Status App::StartMonitor(const Config& raw) {
  auto prep = prepare(raw);
  if (!prep) return std::unexpected(prep.error());
  const Config& cfg = prep->cfg;
  if (cfg.SID <= 0) return Fail(ErrorCode::kInvalidInput, "SID 不能为空");
  if (cfg.PID <= 0 && trimSpace(cfg.Name).empty())
    return Fail(ErrorCode::kInvalidInput, "PID 和名称至少填写一个");
  auto start = parseStartTime(cfg.StartAt);
  if (!start) return std::unexpected(start.error());

  ContextPtr ctx;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(runMu);
    if (monitorRunning) return Fail("监控已在运行");
    // The context descends from the background context alone, so StopMonitor cancels this run
    // without touching any other operation's request context.
    ctx = Context::WithCancel(Context::Background());
    monitorCancel = ctx;
    monitorRunning = true;
    seq = ++stateSeq;
  }

  // The client is built outside runMu, so IsRunning and StopMonitor are not held up while a
  // connection is made.
  auto lease = newClient(cfg);
  if (!lease) {
    // No task exists yet to run the exit guard, so the flag is cleared here and the page is told
    // the start failed.
    ctx->Cancel();
    finishMonitor("启动失败");
    return std::unexpected(lease.error());
  }

  emitState(true, seq, "运行中");
  addLog(kLevelInfo, cat("启动监控: sid=", cfg.SID, " pid=", cfg.PID, " name=", cfg.Name,
                         " accounts=", prep->accounts.size()));
  attempts_.Reset();
  notifier_.RunStarted(cfg.NotifyURL);
  // The detached task now owns the context, the lease and the accounts; its exit guard is what
  // clears the flag and closes the client.
  asio::co_spawn(runtime_.executor(),
                 monitorTask(std::move(ctx), std::move(*lease), std::move(*prep), *start),
                 asio::detached);
  return Ok();
}

// The context is copied under the lock and cancelled outside it. Cancelling only signals, so
// IsRunning stays true until the task's exit guard calls finishMonitor.
bool App::StopMonitor() {
  ContextPtr cancel;
  {
    std::lock_guard lock(runMu);
    cancel = monitorCancel;
  }
  if (!cancel) return false;
  cancel->Cancel();
  return true;
}

bool App::IsRunning() const {
  std::lock_guard lock(runMu);
  return monitorRunning;
}

// Clears the state under runMu, then wakes the waiters on monitorEnded_ and emits the stopped
// state after the lock is released.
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

asio::awaitable<void> App::warmUp(ContextPtr ctx, std::shared_ptr<transport::ActivityClient> client,
                                  std::vector<std::pair<std::int64_t, std::string>> accounts,
                                  std::size_t connections, StartTime start) {
  // Only a client that implements Warmable gets a warm-up; any other returns at once.
  auto* warmable = dynamic_cast<transport::Warmable*>(client.get());
  if (!warmable) co_return;
  // The lead is subtracted only when doing so cannot underflow int64. For example, a start at 1000
  // s gives a warm-up at 997 s.
  StartTime lead = start;
  if (lead.unixSeconds > std::numeric_limits<std::int64_t>::min() + kWarmUpLeadSeconds)
    lead.unixSeconds -= kWarmUpLeadSeconds;
  // waitUntil returns false when ctx ends first, so a stopped monitor never opens connections.
  if (!(co_await waitUntil(ctx, lead))) co_return;
  // Warming up is only a head start: whatever happens, the loops still run.
  try {
    co_await warmable->WarmUp(ctx, accounts, connections);
  } catch (...) {
  }
}

// Exit is declared before warmers and the runner, so it is destroyed after them. The flag and the
// page are therefore updated before close, on every return path.
asio::awaitable<void> App::monitorTask(ContextPtr ctx, ClientLease lease, Prepared prep,
                                       std::optional<StartTime> start) {
  // On every way out: clear the flag (and tell the page) first, then close.
  struct Exit {
    App* app;
    ClientLease& lease;
    ~Exit() {
      app->finishMonitor("已停止");
      if (lease.close) lease.close();
    }
  } exit{this, lease};

  const Config& cfg = prep.cfg;
  auto ex = co_await asio::this_coro::executor;
  // The warm-up must be over before the client closes.
  TaskGroup warmers(ex);
  // With no start time, the runner starts at once and nothing is warmed.
  if (start) {
    addLog(kLevelInfo, "等待定时开始: " + start->Format());
    // A start time already past leaves nothing to win: the loops begin at once.
    if (start->Remaining(std::chrono::system_clock::now()) > std::chrono::nanoseconds::zero() &&
        dynamic_cast<transport::Warmable*>(lease.client.get()) != nullptr) {
      std::vector<std::pair<std::int64_t, std::string>> ids;
      ids.reserve(prep.accounts.size());
      for (const auto& a : prep.accounts) ids.emplace_back(a.UID, a.Cookie);
      // One connection per account, capped by Concurrency, and never fewer than 1. For example, 5
      // accounts with Concurrency 3 gives 3 connections, and Concurrency 0 gives 1.
      const auto connections = std::min<std::size_t>(
          ids.size(), static_cast<std::size_t>(std::max<std::int64_t>(cfg.Concurrency, 1)));
      warmers.Spawn(warmUp(ctx, lease.client, std::move(ids), connections, *start));
    }
    if (start->Remaining(std::chrono::system_clock::now()) >= kPreStartCheckMin)
      warmers.Spawn(preStartCheck(ctx, lease.client, prep, *start));
    // When the wait is cancelled, the warm-up and pre-start tasks are awaited before returning, so
    // the client is still open while they run.
    if (!(co_await waitUntil(ctx, *start))) {
      addLog(kLevelInfo, "定时等待已取消");
      co_await warmers.Wait();
      co_return;
    }
  }

  sniper::Runner runner;
  // The wrapper sits between the runner and the client, so that each report can read the timing of
  // that account's last call through Last(uid).
  auto timing = std::make_shared<TimingClient>(lease.client);
  runner.Client = timing;
  sniper::Target target{cfg.PID, trimSpace(cfg.Name)};
  sniper::Config runCfg{cfg.SID, cfg.Loops, clampMillis(cfg.DelayMS), cfg.Concurrency,
                        cfg.StopAfterSuccess};
  // A steady-clock origin for the attempts of this run, taken once the loops are about to begin.
  const auto loopsBegin = std::chrono::steady_clock::now();
  auto report = [this, timing, loopsBegin](const sniper::Result& r) {
    emit(kEventMonitorResult, nlohmann::ordered_json(r));
    addLog(kLevelInfo, cat("监控结果: loop=", r.Loop, " uid=", r.UID, " action=", r.Action,
                           " error=", r.Error));
    attempts_.Add(AttemptOf(r, timing->Last(r.UID), loopsBegin));
    if (r.Exchange && r.Exchange->Success())
      notifier_.Granted({r.Loop, r.UID, r.Prize ? r.Prize->Name : std::string(),
                         std::chrono::system_clock::now()});
  };
  // The accounts are moved into the runner. cfg still refers to prep.cfg, which is not moved, so
  // it stays valid afterwards.
  auto st = co_await runner.Run(ctx, std::move(prep.accounts), std::move(target), runCfg, report);
  notifier_.RunEnded();
  if (!st && !isCancellation(st.error()))
    addLog(kLevelError, "监控结束异常: " + st.error().message);
  // Waits for any warmer still running, so that none outlives the close done by Exit.
  co_await warmers.Wait();
}

}  // namespace quillot::gui
