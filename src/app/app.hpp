// The facade the control page talks to: settings in, results and events out.
// Every operation blocks its caller and may be called from several threads at
// once; account-based ones build and close their own activity client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/account_check.hpp"
#include "app/accounts.hpp"
#include "app/attempts.hpp"
#include "app/config.hpp"
#include "app/emitter.hpp"
#include "app/notice_sender.hpp"
#include "app/notifier.hpp"
#include "app/oplog.hpp"
#include "app/results.hpp"
#include "app/run_tally.hpp"
#include "async/context.hpp"
#include "async/runtime.hpp"
#include "async/task_group.hpp"
#include "clock/clock_sync.hpp"
#include "clock/start_time.hpp"
#include "core/error.hpp"
#include "sniper/sniper.hpp"
#include "transport/activity_client.hpp"
#include "transport/client.hpp"

namespace quillot::app {

// Makes the client for one operation or monitor run. The default one picks
// the transport from the settings; tests hand in a scripted one.
using ClientFactory =
    std::function<Result<transport::ClientHandle>(const Config& cfg, transport::Logger logger)>;

class App {
 public:
  App();
  explicit App(ClientFactory factory, std::size_t threads = 0);
  ~App();  // cancels a running monitor and waits for its task to end
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hooks of the shell. Events are dropped until Startup has run.
  // The window's start is logged; a headless run has no GUI to announce.
  enum class FrontEnd { kWindow, kHeadless };
  void Startup(std::shared_ptr<Emitter> emitter, FrontEnd front = FrontEnd::kWindow);
  void Shutdown();

  Config DefaultConfig() const;
  std::vector<AccountPreview> PreviewAccounts(std::string_view cookieText) const;
  std::vector<LogEntry> GetLogs() const;

  Result<PrizeListResult> ListPrizes(const Config& cfg);
  Result<std::vector<ScoreResult>> QueryScores(const Config& cfg);
  Result<std::vector<RecordResult>> GetRecords(const Config& cfg);
  Result<std::vector<ExchangeResult>> Exchange(const Config& cfg);
  // One points query per account, in account order; also logged and sent as
  // an event, like the check before a timed start.
  Result<std::vector<AccountCheck>> CheckAccounts(const Config& cfg);

  // The attempts of the latest monitor run so far (a run may be going on).
  AttemptsExport ExportAttempts() const;
  // Sends a test notice both ways and says how each went.
  Result<NoticeOutcome> TestNotify(const Config& cfg);
  // Blocks until every notice raised so far was delivered or failed (each
  // bounded by kNoticeTimeout per way); its failures are logged by then.
  void WaitNotices() { notifier_.Drain(); }
  // Held notices are shown (the notify event) but sent neither way: a
  // rehearsal stays offline and must not tell the user of a made-up grant.
  void HoldNotices(bool held) { noticesHeld_ = held; }

  // Returns once the monitor task has started; never waits for the start time.
  Status StartMonitor(const Config& cfg);
  // True if a running monitor was told to cancel; does not wait for its end.
  bool StopMonitor();
  bool IsRunning() const;

  // Measures the service's clock now, and logs the reading.
  Result<clock::ClockReading> ServiceClock(const Config& cfg);
  // Where clock readings come from: App() samples the RPC endpoint; an App
  // made with its own client factory has none (and runs on the local clock)
  // until one is set here.
  void SetClockSource(clock::ClockSource source);

 private:
  struct Prepared {
    Config cfg;
    std::vector<sniper::Account> accounts;
    std::vector<std::int64_t> lines;  // each account's line in the cookie text
  };

  void addLog(const char* level, std::string message);
  void emit(std::string_view event, const nlohmann::ordered_json& data);
  // seq orders the state events: the page keeps the highest it has seen, so an
  // event overtaken on its way out cannot undo a newer one.
  void emitState(bool running, std::uint64_t seq, std::string message);

  Result<Prepared> prepare(const Config& cfg) const;
  Result<transport::ClientHandle> newClient(const Config& cfg);
  transport::Logger transportLogger();

  // Runs fn(i, account) for every account, at most `concurrency` at once.
  boost::asio::awaitable<void> runConcurrent(
      const std::vector<sniper::Account>& accounts, std::int64_t concurrency,
      std::function<boost::asio::awaitable<void>(std::size_t, const sniper::Account&)> fn);
  // Makes a client and calls one operation for every account; each reply
  // fills the account's own slot, in account order.
  template <typename Slot, typename Call, typename Fill>
  Result<std::vector<Slot>> perAccount(const Prepared& prep, const Call& call, const Fill& fill);

  boost::asio::awaitable<void> monitorTask(ContextPtr ctx, transport::ClientHandle lease,
                                           Prepared prep, std::optional<clock::StartTime> start);
  boost::asio::awaitable<void> monitorRun(ContextPtr ctx, ContextPtr warmCtx,
                                          transport::ClientHandle& lease, Prepared prep,
                                          std::optional<clock::StartTime> start, TaskGroup& warmers,
                                          RunTally& tally);
  // False when ctx ended meanwhile; a failed reading keeps the last one.
  boost::asio::awaitable<bool> readClock(ContextPtr ctx, const clock::ClockSource& source,
                                         RunTally& tally, clock::ClockReading& reading, bool& have,
                                         std::chrono::nanoseconds left);
  void emitProgress(const RunTally& tally);
  clock::ClockSource clockSource() const;
  boost::asio::awaitable<void> warmUp(ContextPtr ctx,
                                      std::shared_ptr<transport::ActivityClient> client,
                                      std::vector<std::pair<std::int64_t, std::string>> accounts,
                                      std::size_t connections, clock::StartTime start);
  void finishMonitor(std::string message);

  boost::asio::awaitable<std::vector<AccountCheck>> checkAccounts(ContextPtr parent,
                                                                  transport::ActivityClient& client,
                                                                  const Prepared& prep);
  void reportChecks(const std::vector<AccountCheck>& checks);
  boost::asio::awaitable<void> preStartCheck(ContextPtr ctx,
                                             std::shared_ptr<transport::ActivityClient> client,
                                             Prepared prep, clock::StartTime start);
  // Shows notice on the page and sends it both ways; failures are logged.
  NoticeOutcome sendNotice(const Notice& notice, const std::string& url);

  ClientFactory factory_;

  mutable std::mutex emitMu_;  // guards emitter_ only; never held while emitting
  std::shared_ptr<Emitter> emitter_;

  mutable std::mutex logMu;
  std::deque<LogEntry> logs;

  mutable std::mutex runMu;
  ContextPtr monitorCancel;  // the running monitor's context; null when none runs
  bool monitorRunning = false;
  std::uint64_t stateSeq = 0;             // counts changes of monitorRunning
  std::condition_variable monitorEnded_;  // with runMu; for the destructor
  int monitorTasks_ = 0;                  // monitor tasks not yet finished (with runMu)
  clock::ClockSource clock_;              // with runMu

  AttemptLog attempts_;
  std::atomic<bool> noticesHeld_{false};

  // Destroyed before the state above, so no task outlives what it touches.
  Runtime runtime_;
  // Destroyed first: their thread blocks on the runtime and uses the log.
  NoticeSender sender_{runtime_.executor()};
  Notifier notifier_{[this](const Notice& n, const std::string& url) { sendNotice(n, url); }};
};

// Request context for one call: a deadline of timeoutSec seconds (15 when 0 or
// less) from now, descending from the background context only.
ContextPtr requestContext(std::int64_t timeoutSec);

// "" for no error, else the error's text.
std::string errorString(const std::optional<Error>& err);

}  // namespace quillot::app
