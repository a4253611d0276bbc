/*
 * Implements the App facade's lifetime, its log and event output, the preparation of settings into
 * accounts, and the one-shot account operations. Each operation first runs prepare, which
 * normalises the settings and resolves the accounts, then opens a client lease whose close runs
 * through CloseOnExit on every way out. perAccount fans one call per account across runConcurrent
 * and blocks on the runtime's executor until all are answered, each reply filling its own slot.
 * Logs share logs_ under logMu_, and events read emitter_ under emitMu_.
 */
#include "app/app.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/activity_json.hpp"
#include "app/app_clients.hpp"
#include "app/durations.hpp"
#include "app/keep_awake.hpp"
#include "app/notify_url.hpp"
#include "async/for_each_bounded.hpp"
#include "core/text.hpp"
#include "monitor/hooks.hpp"
#include "transport/client.hpp"
#include "transport/endpoints.hpp"

namespace quillot::app {

namespace asio = boost::asio;

namespace {

// Runs the close callback of a client on every way out of an operation.
struct CloseOnExit {
  // A reference into the lease, so the lease must outlive the closer; declaring the closer after
  // the lease makes it destroyed first.
  std::function<void()>& close;
  ~CloseOnExit() {
    if (close) close();
  }
};

}  // namespace

// A timeout of 0 or below, say -3, becomes settings::kTimeoutSecFallback before the deadline is
// set on the background context.
ContextPtr requestContext(std::int64_t timeoutSec) {
  if (timeoutSec <= 0) timeoutSec = settings::kTimeoutSecFallback;
  return Context::WithTimeout(Context::Background(), secondsToMillis(timeoutSec));
}

// Slots store this text as their Error, so an empty string is what marks a call as successful.
std::string errorString(const std::optional<Error>& err) {
  return err ? err->message : "";
}

// Delegates to the factory constructor with a factory that captures service by value, so every
// client it makes targets that endpoint and trust file.
App::App(ServiceOptions service)
    : App([service](const Config& cfg, transport::Logger logger) {
        return transport::NewActivityClient({.transport = cfg.Transport,
                                             .wssHost = cfg.WSSHost,
                                             .callTimeout = secondsToMillis(cfg.TimeoutSec),
                                             .logger = std::move(logger),
                                             .endpoint = service.endpoint,
                                             .trustFile = service.trustFile});
      }) {
  const clock::ClockOptions clockAt{.Endpoint = service.endpoint, .TrustFile = service.trustFile};
  // An empty endpoint falls back to the transport's default for clock readings, while rpcEndpoint_
  // keeps kBuiltinEndpoint unless an endpoint was given.
  readingHost_ = clock::ReadingHost(service.endpoint.empty() ? transport::DefaultEndpoint()
                                                             : service.endpoint);
  clock_ = clock::defaultClockSource(clockAt);
  aimingClock_ = clock::aimingClockSource(clockAt);
  keyring_ = desktop::NewSecretKeyring();
  if (!service.endpoint.empty()) rpcEndpoint_ = service.endpoint;
}

// With no clock given, runs wait on the machine's SystemClock; the keep-awake callback captures
// this, so it must not be called after the App is gone.
App::App(ClientFactory factory, std::size_t threads, std::shared_ptr<monitor::LocalClock> clock)
    : factory_(std::make_unique<const ClientFactory>(std::move(factory))),
      localClock_(clock ? std::move(clock) : std::make_shared<monitor::SystemClock>()),
      readings_(std::make_shared<clock::ReadingCache>()),
      keepAwake_(std::make_shared<DesktopKeepAwake>([this](std::string why) {
        // Without a login manager the run goes on as it is.
        addLog(kLevelInfo, "无法阻止系统休眠: " + why);
      })),
      runtime_(threads) {}

// Teardown order matters: the monitor is stopped and awaited first, then the loader thread, then
// the sender, each before the state they touch is destroyed.
App::~App() {
  StopMonitor();
  // The monitor task touches this App until it has finished; it ends promptly
  // once cancelled, because every call it makes is bound to its context.
  {
    std::unique_lock lock(runMu_);
    // Waits until both no run holds the slot and no monitor task is still unfinished; either alone
    // could let a task outlive this App.
    monitorEnded_.wait(lock, [this] { return !monitorRunning_ && monitorTasks_ == 0; });
  }
  // Bounded by the keyring's time limit.
  {
    std::lock_guard lock(loaderMu_);
    // The flag is set under loaderMu_ before the notify, so the loader cannot check it, miss the
    // wake and sleep on.
    loaderStop_ = true;
  }
  loaderWake_.notify_all();
  if (loader_.joinable()) loader_.join();
  // A push request still waiting must not hold up the exit.
  sender_.Stop();
}

// --- log and events ---------------------------------------------------------

void App::Startup(std::shared_ptr<Emitter> emitter, FrontEnd front) {
  {
    // Replacing the emitter takes only emitMu_; emits already running keep the copy they took.
    std::lock_guard lock(emitMu_);
    emitter_ = std::move(emitter);
  }
  // A headless front end starts silently.
  if (front == FrontEnd::kWindow) addLog(kLevelInfo, "GUI 已启动");
}

void App::Shutdown() {
  StopMonitor();
  std::shared_ptr<desktop::LoginWindow> login;
  {
    std::lock_guard lock(loginMu_);
    // The window is copied out under loginMu_ and shut down outside it, so its shutdown never runs
    // with the lock held.
    login = loginWindow_;
  }
  if (login) login->Shutdown();
  // The program ends without running destructors after this, and must not
  // wait for the monitor: the rows queued so far are written (a run still
  // going on is listed as interrupted at the next start), for a bounded time
  // (a stalled disk or another instance's lock must not hold the exit).
  if (auto h = historyStore()) h->Flush(history::kExitFlush);
}

std::shared_ptr<Emitter> App::currentEmitter() const {
  std::lock_guard lock(emitMu_);
  return emitter_;
}

void App::emit(std::string_view event, const nlohmann::ordered_json& data) {
  // The shared_ptr copy keeps the emitter alive for this emit even if Startup swaps it meanwhile,
  // and lets emitMu_ be released before emitting.
  const std::shared_ptr<Emitter> emitter = currentEmitter();
  if (!emitter) return;
  // An event the shell cannot deliver must not take the operation down with it.
  try {
    emitter->emit(event, data);
  } catch (...) {
  }
}

void App::emitState(MonitorState state) {
  emit(kEventMonitorState, state);
}

void App::addLog(const char* level, std::string message) {
  // The payload is built before the entry is moved into the deque, because the move leaves the
  // entry empty.
  LogEntry entry{FormatLogTime(std::chrono::system_clock::now()), level, std::move(message)};
  nlohmann::ordered_json payload = entry;
  {
    std::lock_guard lock(logMu_);
    logs_.push_back(std::move(entry));
    while (logs_.size() > maxLogEntries) logs_.pop_front();
  }
  // Emitted outside logMu_, so a slow emitter never blocks GetLogs or other loggers.
  emit(kEventLog, payload);
}

std::vector<LogEntry> App::GetLogs() const {
  std::lock_guard lock(logMu_);
  // A copy taken under the lock, so the caller can read it while logging goes on.
  return {logs_.begin(), logs_.end()};
}

// --- settings and accounts --------------------------------------------------

Config App::DefaultConfig() const {
  Config c = DefaultConfigValue();
  // Reflects the current remembering setting, read from the atomic.
  c.RememberAccounts = remember_;
  return c;
}

std::vector<AccountPreview> App::PreviewAccounts(std::string_view cookieText) const {
  return previewAccounts(cookieText);
}

Result<App::Prepared> App::prepare(const Config& raw) const {
  Prepared p{normalizeConfig(raw), {}, {}};
  // An empty cookie text means the stored accounts.
  const bool stored = p.cfg.CookieText.empty();
  // An empty text is swapped for the stored accounts before parsing; a parse failure ends the
  // preparation with its error.
  if (stored) p.cfg.CookieText = accounts_.CookieText();
  auto accounts = parseAccounts(p.cfg.CookieText);
  if (!accounts) return std::unexpected(accounts.error());
  p.accounts = std::move(*accounts);
  // Counted on the text as typed, as the account preview counts it.
  for (const auto& line : splitCookieLines(stored ? std::string_view(p.cfg.CookieText)
                                                  : std::string_view(raw.CookieText)))
    p.lines.push_back(line.lineNo);
  // The notify URL is checked after the accounts, so a cookie error is reported ahead of a URL
  // error.
  if (auto st = CheckNotifyURL(p.cfg.NotifyURL); !st) return std::unexpected(st.error());
  return p;
}

Result<transport::ClientHandle> App::Clients::Open(App& app, const Config& cfg) {
  // The line is the message itself, never a format.
  auto lease =
      (*app.factory_)(cfg, [&app](const std::string& line) { app.addLog(kLevelDebug, line); });
  // A missing close becomes a no-op, so CloseOnExit and callers always have something to call.
  if (lease && !lease->close) lease->close = [] {};
  return lease;
}

Result<transport::ClientHandle> App::Clients::OpenAt(App& app, const Config& cfg,
                                                     const ServiceOptions& at) {
  // Builds the client directly for the given service and skips factory_, whatever factory the App
  // was made with.
  auto lease = transport::NewActivityClient(
      {.transport = cfg.Transport,
       .wssHost = cfg.WSSHost,
       .callTimeout = secondsToMillis(cfg.TimeoutSec),
       .logger = [&app](const std::string& line) { app.addLog(kLevelDebug, line); },
       .endpoint = at.endpoint,
       .trustFile = at.trustFile});
  if (lease && !lease->close) lease->close = [] {};
  return lease;
}

asio::awaitable<void> App::runConcurrent(
    const std::vector<sniper::Account>& accounts, std::int64_t concurrency,
    std::function<asio::awaitable<void>(std::size_t, const sniper::Account&)> fn) {
  // The background never ends: every account gets its turn.
  co_await ForEachBounded(Context::Background(), accounts.size(),
                          concurrency <= 0 ? 1 : static_cast<std::size_t>(concurrency),
                          [&](std::size_t i) { return fn(i, accounts[i]); });
}

// --- one-shot operations ----------------------------------------------------

Result<PrizeListResult> App::ListPrizes(const Config& raw) {
  auto prep = prepare(raw);
  if (!prep) return std::unexpected(prep.error());
  const Config& cfg = prep->cfg;
  if (cfg.SID <= 0) return Fail(ErrorCode::kInvalidInput, "SID 不能为空");
  auto lease = Clients::Open(*this, cfg);
  if (!lease) return std::unexpected(lease.error());
  CloseOnExit closer{lease->close};

  // Only the first parsed account is queried; the list is the same for any account.
  const auto& account = prep->accounts.front();
  auto ctx = requestContext(cfg.TimeoutSec);
  auto reply = BlockOn(runtime_.executor(),
                       lease->client->GetActPrizeList(ctx, account.UID, account.Cookie, cfg.SID));
  // The request context is ended as soon as the reply is in.
  ctx->Cancel();
  if (reply.err) {
    addLog(kLevelError, "查询奖品失败: " + reply.err->message);
    return std::unexpected(*reply.err);
  }
  PrizeListResult out;
  out.UID = account.UID;
  // A reply with neither error nor response leaves status, message and prizes at their defaults.
  if (reply.resp) {
    out.Status = reply.resp->Status;
    out.Msg = reply.resp->Msg;
    out.Prizes = reply.resp->Prizes;
    // Moved only after its fields were copied out, since the move empties reply.resp.
    out.Raw = std::move(reply.resp);
  }
  addLog(kLevelInfo,
         Cat("查询奖品完成: uid=", account.UID, " sid=", cfg.SID, " count=", out.Prizes.size()));
  return out;
}

// Only a failure to open the client fails the whole call; each account's failure stays in its own
// slot.
template <typename Slot, typename Call, typename Fill>
Result<std::vector<Slot>> App::perAccount(const Prepared& prep, const Call& call, const Fill& fill,
                                          const SlotHooks<Slot>& hooks) {
  const Config& cfg = prep.cfg;
  auto lease = Clients::Open(*this, cfg);
  if (!lease) return std::unexpected(lease.error());
  CloseOnExit closer{lease->close};
  if (hooks.opened) hooks.opened();

  // Sized up front so each coroutine writes only results[i], and concurrent calls never share a
  // slot.
  std::vector<Slot> results(prep.accounts.size());
  auto& client = *lease->client;
  using Clock = std::chrono::steady_clock;
  auto millis = [](Clock::duration d) {
    return RoundMillis(std::chrono::duration<double, std::milli>(d).count());
  };
  // SentAtMs is measured from this instant, so it shows each call's send order and spread across
  // the batch.
  const auto begin = Clock::now();
  BlockOn(runtime_.executor(),
          runConcurrent(prep.accounts, cfg.Concurrency,
                        [&](std::size_t i, const sniper::Account& a) -> asio::awaitable<void> {
                          auto ctx = requestContext(cfg.TimeoutSec);
                          auto& slot = results[i];
                          slot.UID = a.UID;
                          // A client that throws has failed this account's
                          // call; its slot must say so, not read as an
                          // empty success.
                          std::string thrown;
                          const auto sent = Clock::now();
                          try {
                            auto reply = co_await call(client, ctx, a);
                            const auto back = Clock::now();
                            slot.Error = errorString(reply.err);
                            // Compiled only for slot types with timing fields; for them, a call
                            // sent 12 ms after begin and answered at 40 ms gets SentAtMs 12 and
                            // RttMs 28.
                            if constexpr (requires { slot.SentAtMs; }) {
                              slot.SentAtMs = millis(sent - begin);
                              slot.RttMs = millis(back - sent);
                              if (reply.err) slot.Code = ErrorCodeName(reply.err->code);
                            }
                            fill(slot, reply);
                          } catch (const std::exception& e) {
                            thrown = std::string("内部错误: ") + e.what();
                          } catch (...) {
                            thrown = "内部错误";
                          }
                          // Cancelled on both paths, after a reply or a throw.
                          ctx->Cancel();
                          if (!thrown.empty()) {
                            // A thrown failure overwrites whatever Error the reply had set, and
                            // its code reads as unknown.
                            slot.Error = thrown;
                            if constexpr (requires { slot.Code; })
                              slot.Code = ErrorCodeName(ErrorCode::kUnknown);
                            addLog(kLevelError, Cat("uid=", a.UID, " 调用失败: ", thrown));
                          }
                          // Runs for every account, failed ones included, after the slot is final.
                          if (hooks.done) hooks.done(slot);
                        }));
  return results;
}

Result<std::vector<ScoreResult>> App::QueryScores(const Config& raw) {
  auto prep = prepare(raw);
  if (!prep) return std::unexpected(prep.error());
  const auto sid = prep->cfg.SID;
  if (sid <= 0) return Fail(ErrorCode::kInvalidInput, "SID 不能为空");
  auto results = perAccount<ScoreResult>(
      *prep,
      [sid](transport::ActivityClient& c, const ContextPtr& ctx, const sniper::Account& a) {
        return c.QueryUserScore(ctx, a.UID, a.Cookie, sid);
      },
      [](ScoreResult& slot, auto& reply) {
        // A missing response counts as a score of 0, with Resp left null.
        slot.Score = reply.resp ? reply.resp->AvailableScore() : 0;
        slot.Resp = std::move(reply.resp);
      });
  if (results) addLog(kLevelInfo, Cat("查询积分完成: accounts=", results->size()));
  return results;
}

Result<std::vector<RecordResult>> App::GetRecords(const Config& raw) {
  auto prep = prepare(raw);
  if (!prep) return std::unexpected(prep.error());
  const auto sid = prep->cfg.SID;
  if (sid <= 0) return Fail(ErrorCode::kInvalidInput, "SID 不能为空");
  auto results = perAccount<RecordResult>(
      *prep,
      [sid](transport::ActivityClient& c, const ContextPtr& ctx, const sniper::Account& a) {
        return c.GetUserPrizeRecords(ctx, a.UID, a.Cookie, sid);
      },
      [](RecordResult& slot, auto& reply) {
        // Records stay empty when there is no response.
        if (reply.resp) slot.Records = reply.resp->Records;
        slot.Resp = std::move(reply.resp);
      });
  if (results) addLog(kLevelInfo, Cat("查询兑换记录完成: accounts=", results->size()));
  return results;
}

Result<std::vector<ExchangeResult>> App::Exchange(const Config& raw) {
  auto prep = prepare(raw);
  if (!prep) return std::unexpected(prep.error());
  const auto sid = prep->cfg.SID;
  const auto pid = prep->cfg.PID;
  if (sid <= 0 || pid <= 0) return Fail(ErrorCode::kInvalidInput, "SID 和 PID 都不能为空");
  // Kept as it goes: the run before its first call leaves, each call the
  // moment it is answered, so a crash loses no exchange the service answered.
  history::RunHandle run = 0;
  auto results = perAccount<ExchangeResult>(
      *prep,
      [sid, pid](transport::ActivityClient& c, const ContextPtr& ctx, const sniper::Account& a) {
        return c.ScoreExchangePrize(ctx, a.UID, a.Cookie, sid, pid);
      },
      [](ExchangeResult& slot, auto& reply) { slot.Resp = std::move(reply.resp); },
      {.opened = [&] { run = beginExchangeHistory(*prep); },
       .done = [&](const ExchangeResult& slot) { keepExchangeCall(run, *prep, slot); }});
  if (results) {
    addLog(kLevelInfo, Cat("直接兑换完成: sid=", sid, " pid=", pid, " accounts=", results->size()));
    // The run is ended only when perAccount returned results; every call was already kept by done.
    endExchangeHistory(run, *results);
  }
  return results;
}

}  // namespace quillot::app
