// The monitor side of App: start checks, the single running flag, and the
// wiring of a monitor run to the log, the page, the attempt record and the
// notifications.
#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/activity_json.hpp"
#include "app/app.hpp"
#include "app/app_clients.hpp"
#include "app/durations.hpp"
#include "core/text.hpp"
#include "monitor/monitor_run.hpp"
#include "rehearsal/rehearsal.hpp"

namespace quillot::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A one-shot measurement's own limit is a few seconds; this only bounds a
// stuck source.
constexpr auto kClockLimit = 10s;

double millisBetween(std::chrono::steady_clock::duration d) {
  return RoundMillis(std::chrono::duration<double, std::milli>(d).count());
}

// The kept row of one call; times count from loopsBegin.
history::Call rowOf(const sniper::Call& c, std::chrono::steady_clock::time_point loopsBegin) {
  history::Call row;
  row.loop = c.Loop;
  row.uid = c.UID;
  row.action = sniper::CallName(c.Kind);
  row.pid = c.PID;
  row.status = c.Status;
  row.msg = BoundMessage(c.Msg);
  row.sentAtMs = millisBetween(c.SentAt - loopsBegin);
  row.rttMs = millisBetween(c.RoundTrip);
  if (c.Err) {
    row.error = c.Err->message;
    row.errorCode = ErrorCodeName(c.Err->code);
  }
  row.granted = c.Granted;
  return row;
}

// The row of a result that sent no call (the run ended before it went out),
// saying why.
history::Call rowWithoutCall(const sniper::Result& r) {
  history::Call row;
  row.loop = r.Loop;
  row.uid = r.UID;
  row.action = r.Action;
  row.pid =
      r.PID != 0
          ? r.PID
          : (r.Prize ? static_cast<std::int32_t>(static_cast<std::uint32_t>(r.Prize->ID)) : 0);
  if (r.Err) {
    row.error = r.Err->message;
    row.errorCode = ErrorCodeName(r.Err->code);
  }
  return row;
}

}  // namespace

// Forwards a run's events to the page, the log, the attempt record and the
// notifier. A rehearsal's run ends with its report, before its end is told.
class App::MonitorEvents final : public monitor::Events {
 public:
  MonitorEvents(App& app, std::shared_ptr<rehearsal::Rehearsal> rehearsal)
      : app_(app), rehearsal_(std::move(rehearsal)) {}

  void Log(monitor::LogLevel level, std::string message) override {
    app_.addLog(level == monitor::LogLevel::kError ? kLevelError : kLevelInfo, std::move(message));
  }
  void Progress(const monitor::RunProgress& p) override {
    app_.emit(kEventMonitorProgress, ProgressJSON(p));
  }
  void Call(const sniper::Call& c, std::chrono::steady_clock::time_point loopsBegin) override {
    if (!c.Err) app_.noteMonitorAnswer();
    app_.recordAttempt(rowOf(c, loopsBegin));
  }
  void Result(const sniper::Result& r, const monitor::ResultTimes& times) override {
    {
      std::lock_guard lock(mu_);
      if (!firstAnswer_) firstAnswer_ = std::chrono::system_clock::now();
    }
    toEmitter([&](Emitter& e) { e.monitorResult(r, times); });
    app_.emit(kEventMonitorResult, ResultJSON(r, times));
    if (r.Calls.empty()) app_.recordAttempt(rowWithoutCall(r));
  }
  void Granted(std::int64_t loop, std::int64_t uid, std::string prize,
               std::chrono::system_clock::time_point at) override {
    app_.notifier_.Granted({loop, uid, std::move(prize), at});
  }
  void LoopsEnded() override { app_.notifier_.RunEnded(); }
  void Summary(const monitor::RunSummary& summary, std::string line) override {
    {
      std::lock_guard lock(mu_);
      grantsSeen_ = summary.granted;
    }
    app_.endMonitorHistory(summary);
    toEmitter([&](Emitter& e) { e.monitorSummary(summary); });
    app_.emit(kEventMonitorSummary, SummaryJSON(summary));
    app_.addLog(kLevelInfo, std::move(line));
  }
  void Stopped() override {
    if (rehearsal_) {
      std::optional<std::chrono::system_clock::time_point> firstAnswer;
      std::optional<std::int64_t> grantsSeen;
      {
        std::lock_guard lock(mu_);
        firstAnswer = firstAnswer_;
        grantsSeen = grantsSeen_;
      }
      app_.endRehearsal(*rehearsal_, firstAnswer, grantsSeen);
    }
    app_.finishMonitor("已停止");
  }

 private:
  // The typed form of an event, to a front end that reads values; like an
  // event, one it cannot take must not end the run.
  template <class F>
  void toEmitter(F tell) {
    auto emitter = app_.currentEmitter();
    if (!emitter) return;
    try {
      tell(*emitter);
    } catch (...) {
    }
  }

  App& app_;
  const std::shared_ptr<rehearsal::Rehearsal> rehearsal_;  // null for a real run
  std::mutex mu_;
  // When the first result came back, and how many grants the client was told of.
  std::optional<std::chrono::system_clock::time_point> firstAnswer_;  // with mu_
  std::optional<std::int64_t> grantsSeen_;                            // with mu_
};

void App::SetClockSource(clock::ClockSource source) {
  std::lock_guard lock(runMu_);
  aimingClock_ = source;
  clock_ = std::move(source);
}

clock::ClockSource App::clockSource() const {
  std::lock_guard lock(runMu_);
  return clock_;
}

clock::ClockSource App::aimingClockSource() const {
  std::lock_guard lock(runMu_);
  return aimingClock_;
}

Result<clock::ClockReading> App::ServiceClock(const Config& raw) {
  const Config cfg = normalizeConfig(raw);
  auto source = clockSource();
  if (!source) return Fail(ErrorCode::kInvalidInput, "无法对时: 没有可用的时间来源");
  auto ctx = Context::WithTimeout(
      Context::Background(),
      std::min<Context::Clock::duration>(secondsToMillis(cfg.TimeoutSec), kClockLimit));
  auto reading = BlockOn(runtime_.executor(), source(ctx, {}));
  ctx->Cancel();
  if (!reading) {
    addLog(kLevelError, "服务器时间测量失败: " + reading.error().message);
    return reading;
  }
  addLog(kLevelInfo, clock::clockLogLine(*reading));
  // A run started soon after goes by it rather than measuring again.
  if (reading->Offset <= monitor::kMaxClockOffset && reading->Offset >= -monitor::kMaxClockOffset)
    readings_->Put(readingHost_, *reading, localClock_->Now());
  return reading;
}

Status App::checkMonitorSettings(const Config& cfg) {
  if (cfg.SID <= 0) return Fail(ErrorCode::kInvalidInput, "SID 不能为空");
  if (cfg.PID <= 0 && TrimUnicodeSpace(cfg.Name).empty())
    return Fail(ErrorCode::kInvalidInput, "PID 和名称至少填写一个");
  // leadMs is checked where the settings enter (ConfigFromJSON).
  return Ok();
}

Result<std::uint64_t> App::reserveRun(ContextPtr ctx) {
  std::lock_guard lock(runMu_);
  if (monitorRunning_) return Fail(ErrorCode::kBusy, "监控已在运行");
  monitorCancel_ = std::move(ctx);
  monitorRunning_ = true;
  return ++stateSeq_;
}

Status App::StartMonitor(const Config& raw) {
  auto prep = prepare(raw);
  if (!prep) return std::unexpected(prep.error());
  if (auto st = checkMonitorSettings(prep->cfg); !st) return st;
  auto start = clock::parseStartTime(prep->cfg.StartAt);
  if (!start) return std::unexpected(start.error());

  auto ctx = Context::WithCancel(Context::Background());
  auto seq = reserveRun(ctx);
  if (!seq) return std::unexpected(seq.error());
  return launchMonitor(std::move(*prep), *start, std::move(ctx), *seq, nullptr);
}

namespace {

// The monitor's settings, taken once from the checked settings.
monitor::Options monitorOptions(const Config& cfg, std::optional<clock::StartTime> start) {
  return monitor::Options{.target = {cfg.PID, std::string(TrimUnicodeSpace(cfg.Name))},
                          .loops = {.SID = cfg.SID,
                                    .Loops = cfg.Loops,
                                    .Delay = clampMillis(cfg.DelayMS),
                                    .Concurrency = cfg.Concurrency,
                                    .StopAfterSuccess = cfg.StopAfterSuccess,
                                    .DirectFirst = cfg.DirectExchange},
                          .start = start,
                          .followServiceClock = cfg.SyncClock,
                          .lead = std::chrono::milliseconds(cfg.LeadMS),
                          .aimArrival = cfg.AimArrival};
}

}  // namespace

Status App::launchMonitor(Prepared preparedRun, std::optional<clock::StartTime> start,
                          ContextPtr ctx, std::uint64_t seq,
                          std::shared_ptr<rehearsal::Rehearsal> rehearsal) {
  auto prep = std::make_optional(std::move(preparedRun));
  const Config cfg = prep->cfg;  // prep itself goes to the check before the start

  monitor::Options options = monitorOptions(cfg, start);
  const auto accounts = prep->accounts.size();
  auto accountList = prep->accounts;
  // A rehearsal's clients and clock go to its simulator, whatever this App
  // was made with; its cookies are made up already.
  const ServiceOptions rehearsalService =
      rehearsal ? ServiceOptions{rehearsal->Endpoint(), rehearsal->TrustFile()} : ServiceOptions{};
  auto client = [this, cfg, rehearsal = rehearsal != nullptr,
                 rehearsalService]() -> Result<transport::ClientHandle> {
    if (!rehearsal) return Clients::Open(*this, cfg);
    return Clients::OpenAt(*this, cfg, rehearsalService);
  };
  // The aim needs the arrival bracket measured too.
  clock::ClockSource serviceClock;
  if (rehearsal) {
    const clock::ClockOptions at{.Endpoint = rehearsalService.endpoint,
                                 .TrustFile = rehearsalService.trustFile};
    serviceClock = cfg.AimArrival ? clock::aimingClockSource(at) : clock::defaultClockSource(at);
  } else {
    serviceClock = cfg.AimArrival ? aimingClockSource() : clockSource();
  }
  // A rehearsal's simulator is new each time: nothing of it is kept.
  monitor::Parts parts{.client = std::move(client),
                       .serviceClock = std::move(serviceClock),
                       .readings = rehearsal ? nullptr : readings_,
                       .readingHost = readingHost_,
                       .localClock = localClock_,
                       .keepAwake = keepAwake_,
                       .preStartCheck =
                           [this, prep = *prep](ContextPtr checkCtx,
                                                std::shared_ptr<transport::ActivityClient> client) {
                             return Clients::CheckBeforeStart(*this, std::move(checkCtx),
                                                              std::move(client), prep);
                           },
                       .events = std::make_shared<MonitorEvents>(*this, rehearsal)};
  auto run =
      monitor::MonitorRun::Open(ctx, std::move(options), std::move(accountList), std::move(parts));
  if (!run) {
    ctx->Cancel();
    finishMonitor("启动失败");
    return std::unexpected(run.error());
  }

  emitState({.Running = true, .Message = rehearsal ? "演练中" : "运行中", .Seq = seq});
  addLog(kLevelInfo, Cat(rehearsal ? "启动演练: sid=" : "启动监控: sid=", cfg.SID, " pid=", cfg.PID,
                         " name=", cfg.Name, " accounts=", accounts));
  attempts_.Reset();
  startMonitorHistory(*prep, start ? std::optional(clock::startTimeMillis(*start)) : std::nullopt,
                      rehearsal != nullptr);
  notifier_.RunStarted(cfg.NotifyURL);
  {
    std::lock_guard lock(runMu_);
    ++monitorTasks_;
  }
  asio::co_spawn(
      runtime_.executor(),
      [](App* app, std::unique_ptr<monitor::MonitorRun> r) -> asio::awaitable<void> {
        co_await r->Run();
        r.reset();
        {
          std::lock_guard lock(app->runMu_);
          --app->monitorTasks_;
        }
        app->monitorEnded_.notify_all();
      }(this, std::move(*run)),
      asio::detached);
  return Ok();
}

bool App::StopMonitor() {
  ContextPtr cancel;
  {
    std::lock_guard lock(runMu_);
    cancel = monitorCancel_;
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
  std::lock_guard lock(runMu_);
  return monitorRunning_;
}

void App::finishMonitor(std::string message) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(runMu_);
    monitorCancel_.reset();
    monitorRunning_ = false;
    if (std::exchange(rehearsing_, false)) noticesHeld_ = heldBeforeRehearsal_;
    seq = ++stateSeq_;
  }
  monitorEnded_.notify_all();
  emitState({.Running = false, .Message = std::move(message), .Seq = seq});
}

}  // namespace quillot::app
