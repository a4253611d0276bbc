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

// The attempt rows of one runner result, one per call; times count from
// loopsBegin. A result that sent no call still gets one row, saying why.
std::vector<Attempt> attemptsOf(const sniper::Result& r, std::vector<monitor::CallTiming> calls,
                                std::chrono::steady_clock::time_point loopsBegin) {
  const std::int32_t matched =
      r.Prize ? static_cast<std::int32_t>(static_cast<std::uint32_t>(r.Prize->ID)) : 0;
  std::vector<Attempt> out;
  if (calls.empty()) {
    Attempt a;
    a.Loop = r.Loop;
    a.UID = r.UID;
    a.Action = r.Action;
    a.PID = r.PID != 0 ? r.PID : matched;
    a.Error = r.Error;
    out.push_back(std::move(a));
    return out;
  }
  out.reserve(calls.size());
  for (auto& c : calls) {
    Attempt a;
    a.Loop = r.Loop;
    a.UID = r.UID;
    a.Action = c.action;
    a.PID = c.action == std::string_view(kCallExchange) ? c.pid : matched;
    a.Status = c.status;
    a.Msg = BoundMessage(std::move(c.msg));
    a.SentAtMs = millisBetween(c.sentAt - loopsBegin);
    a.RttMs = millisBetween(c.roundTrip);
    a.Error = std::move(c.error);
    a.Granted = c.granted;
    out.push_back(std::move(a));
  }
  return out;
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
  void Progress(const nlohmann::ordered_json& payload) override {
    app_.emit(kEventMonitorProgress, payload);
  }
  void Result(const sniper::Result& r, const monitor::ResultTimes& times) override {
    {
      std::lock_guard lock(mu_);
      if (!firstAnswer_) firstAnswer_ = std::chrono::system_clock::now();
    }
    nlohmann::ordered_json j(r);
    // A direct first exchange knows its prize only by id.
    if (!r.Prize && r.PID != 0) j["pid"] = r.PID;
    j["atMs"] = times.atMs ? nlohmann::ordered_json(*times.atMs) : nullptr;
    j["rttMs"] = times.rttMs ? nlohmann::ordered_json(*times.rttMs) : nullptr;
    app_.emit(kEventMonitorResult, j);
    if (std::any_of(times.calls.begin(), times.calls.end(),
                    [](const monitor::CallTiming& c) { return c.error.empty(); }))
      app_.noteMonitorAnswer();
    for (auto& row : attemptsOf(r, times.calls, times.loopsBegin))
      app_.recordAttempt(std::move(row));
  }
  void Granted(std::int64_t loop, std::int64_t uid, std::string prize,
               std::chrono::system_clock::time_point at) override {
    app_.notifier_.Granted({loop, uid, std::move(prize), at});
  }
  void LoopsEnded() override { app_.notifier_.RunEnded(); }
  void Summary(const nlohmann::ordered_json& payload, std::string line) override {
    {
      std::lock_guard lock(mu_);
      if (auto g = payload.find("granted"); g != payload.end() && g->is_number_integer())
        grantsSeen_ = g->get<std::int64_t>();
    }
    app_.emit(kEventMonitorSummary, payload);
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
  auto reading = BlockOn(runtime_.executor(), source(ctx));
  ctx->Cancel();
  if (!reading) {
    addLog(kLevelError, "服务器时间测量失败: " + reading.error().message);
    return reading;
  }
  addLog(kLevelInfo, clock::clockLogLine(*reading));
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

Status App::launchMonitor(Prepared preparedRun, std::optional<clock::StartTime> start,
                          ContextPtr ctx, std::uint64_t seq,
                          std::shared_ptr<rehearsal::Rehearsal> rehearsal) {
  auto prep = std::make_optional(std::move(preparedRun));
  const Config cfg = prep->cfg;  // prep itself goes to the check before the start

  monitor::Options options{.target = {cfg.PID, std::string(TrimUnicodeSpace(cfg.Name))},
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
  monitor::Parts parts{.client = std::move(client),
                       .serviceClock = std::move(serviceClock),
                       .localClock = nullptr,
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
