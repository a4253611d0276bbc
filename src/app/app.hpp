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
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/account_check.hpp"
#include "app/account_store.hpp"
#include "app/accounts.hpp"
#include "app/attempts.hpp"
#include "app/config.hpp"
#include "app/emitter.hpp"
#include "app/notice_sender.hpp"
#include "app/notifier.hpp"
#include "app/oplog.hpp"
#include "app/results.hpp"
#include "app/service_options.hpp"
#include "async/context.hpp"
#include "async/runtime.hpp"
#include "async/task_group.hpp"
#include "clock/clock_sync.hpp"
#include "clock/reading_cache.hpp"
#include "clock/start_time.hpp"
#include "core/error.hpp"
#include "desktop/keyring.hpp"
#include "desktop/login_window.hpp"
#include "history/history.hpp"
#include "sniper/account.hpp"
#include "transport/endpoints.hpp"

namespace quillot::monitor {
class KeepAwake;
class LocalClock;
}  // namespace quillot::monitor

namespace quillot::rehearsal {
class Rehearsal;
}  // namespace quillot::rehearsal

namespace quillot::app {

// Makes the client for one operation or monitor run (app/client_factory.hpp).
struct ClientFactory;

class App {
 public:
  // Clients and clock readings go to service's endpoint and trust its file.
  explicit App(ServiceOptions service = {});
  // Runs wait for their start on `clock` (null: the machine's own).
  explicit App(ClientFactory factory, std::size_t threads = 0,
               std::shared_ptr<monitor::LocalClock> clock = nullptr);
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

  // Stored accounts: an operation whose cookie text is empty uses these.
  // Nothing of them but uid, source and time ever leaves the program.
  std::vector<StoredAccountInfo> StoredAccounts() const;
  // Replaces the stored accounts with the text's lines (every line must name
  // a uid) and answers its preview. With remembering on, the keyring follows;
  // if it cannot, remembering goes off and the error names the cause.
  Result<std::vector<AccountPreview>> StoreAccounts(std::string_view cookieText);
  // Empties the stored accounts, and the keyring's copy with them.
  Status ForgetAccounts();

  // Remembering the stored accounts in the keyring, a setting of the program
  // that the keyring itself keeps. On writes the stored accounts there; off
  // deletes every item. A failure leaves it off and names the cause.
  Result<bool> SetRememberAccounts(bool on);
  bool RememberAccounts() const { return remember_; }
  // The keyring to remember accounts in: App() takes the desktop's; one made
  // with its own client factory has none until one is set here.
  void SetKeyring(std::shared_ptr<desktop::Keyring> keyring);
  // When the keyring says remembering is on, loads its accounts as stored
  // ones (source keyring). Blocks for at most the keyring's time limit.
  Status LoadRememberedAccounts();
  // The same on a thread of its own, once: for the window's start, which
  // must not wait. The page hears the outcome as an event.
  void StartLoadingRememberedAccounts();

  // Adding an account by logging in: the window opens on cfg's login page,
  // and once the cookies sent to the RPC endpoint name a uid the account is
  // stored (source login; the same uid replaces its older line) and its uid
  // answered. Blocks until then or until the window is closed. Without a
  // login window (a served page) it fails at once.
  Result<std::int64_t> LoginAccount(const Config& cfg);
  // The window LoginAccount opens; the program sets one when it shows its own.
  void SetLoginWindow(std::shared_ptr<desktop::LoginWindow> window);

  Result<PrizeListResult> ListPrizes(const Config& cfg);
  Result<std::vector<ScoreResult>> QueryScores(const Config& cfg);
  Result<std::vector<RecordResult>> GetRecords(const Config& cfg);
  Result<std::vector<ExchangeResult>> Exchange(const Config& cfg);
  // One points query per account, in account order; also logged and sent as
  // an event, like the check before a timed start.
  Result<std::vector<AccountCheck>> CheckAccounts(const Config& cfg);

  // The attempts of the latest monitor run so far (a run may be going on).
  AttemptsExport ExportAttempts() const;
  // The same CSV for any kept run.
  Result<AttemptsExport> ExportAttempts(std::int64_t runId) const;

  // Opens the kept record of runs; call once, before the first operation.
  // Until then (and in tests that never call it) no run is kept.
  void OpenHistory(history::History::Options options);
  // Kept runs, newest first (limit <= 0: 50), and one run's calls in order.
  Result<std::vector<history::Run>> ListRuns(std::int64_t limit) const;
  Result<std::vector<history::Call>> RunAttempts(std::int64_t runId) const;
  // Runs from now on go against a simulated service, and are kept as such.
  void MarkRehearsal();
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
  // The monitor with the same settings against the bundled simulated service,
  // started on loopback with a throwaway CA and stocked for the settings: the
  // accounts go as made-up cookies carrying only their uids, and no notice is
  // sent. Its state events say 演练中, it is kept as a rehearsal, and when it
  // ends kEventRehearsalReport carries the timing report. Returns once the run
  // has started (the simulator's start is bounded); refused while a monitor
  // or rehearsal runs. The simulator is bound to the calling thread's life:
  // call it from a thread that outlives the run (the bridge's workers do).
  Status StartRehearsal(const Config& cfg);
  // Ends a running rehearsal's simulator at once and removes its folder (its
  // certificate and key): for an exit that runs no destructors, after
  // Shutdown. Safe from any thread.
  void AbortRehearsal();
  // True if a running monitor or rehearsal (also one whose simulator is still
  // starting) was told to cancel; does not wait for its end.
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

  class MonitorEvents;
  struct Clients;

  void addLog(const char* level, std::string message);
  void emit(std::string_view event, const nlohmann::ordered_json& data);
  // The front end's emitter, for its typed hooks; null before Startup.
  std::shared_ptr<Emitter> currentEmitter() const;
  // Seq orders the state events: the page keeps the highest it has seen, so an
  // event overtaken on its way out cannot undo a newer one.
  void emitState(MonitorState state);

  Result<Prepared> prepare(const Config& cfg) const;
  // The checks a timed run's settings pass before anything starts.
  static Status checkMonitorSettings(const Config& cfg);
  // Takes the single run slot: fails if a run holds it. A stop cancels ctx.
  Result<std::uint64_t> reserveRun(ContextPtr ctx);
  // Starts the monitor in the reserved slot. With a rehearsal, the run goes
  // to its simulator and ends with its report.
  Status launchMonitor(Prepared prep, std::optional<clock::StartTime> start, ContextPtr ctx,
                       std::uint64_t seq, std::shared_ptr<rehearsal::Rehearsal> rehearsal);
  // The end of a rehearsal: its report to the page, then the simulator goes.
  void endRehearsal(rehearsal::Rehearsal& r,
                    std::optional<std::chrono::system_clock::time_point> firstAnswer,
                    std::optional<std::int64_t> grantsSeen);

  // Runs fn(i, account) for every account, at most `concurrency` at once.
  boost::asio::awaitable<void> runConcurrent(
      const std::vector<sniper::Account>& accounts, std::int64_t concurrency,
      std::function<boost::asio::awaitable<void>(std::size_t, const sniper::Account&)> fn);
  // Makes a client and calls one operation for every account; each reply
  // fills the account's own slot, in account order. opened() runs once the
  // client is made, before any call leaves; done(slot) as each account's
  // slot is complete, failures included.
  template <typename Slot>
  struct SlotHooks {
    std::function<void()> opened;
    std::function<void(const Slot&)> done;
  };
  template <typename Slot, typename Call, typename Fill>
  Result<std::vector<Slot>> perAccount(const Prepared& prep, const Call& call, const Fill& fill,
                                       const SlotHooks<Slot>& hooks = {});

  clock::ClockSource clockSource() const;
  // The same, also measuring the arrival bracket (aimArrival).
  clock::ClockSource aimingClockSource() const;
  void finishMonitor(std::string message);
  // Tells the page the stored accounts and the remembering setting changed.
  void emitAccounts();
  // Writes the stored accounts to the keyring, with accountsMu_ held, when
  // remembering is on. A failure deletes nothing: the keyring keeps what it
  // held, and the log says so.
  Status syncKeyring();
  // With accountsMu_ held: learns the keyring's setting and accounts unless
  // that is already done (the load at start may have met a locked keyring).
  // Accounts held in memory stay, on top of those loaded.
  Status loadKeyringLocked(std::size_t& loaded);
  // LoadRememberedAccounts; a retry logs no second failure line.
  enum class LoadLog { kFailure, kQuiet };
  Status loadRemembered(LoadLog log);
  // With accountsMu_ held: loads the keyring first, then saves to it.
  Status turnRememberingOn();

  // The history's side of a run; all of them return at once.
  std::shared_ptr<history::History> historyStore() const;
  history::RunHandle beginHistoryRun(const char* kind, const Prepared& prep,
                                     std::optional<std::int64_t> startAtMs);
  void startMonitorHistory(const Prepared& prep, std::optional<std::int64_t> startAtMs,
                           bool rehearsal);
  // A row of the monitor's record: kept in memory and in the history.
  void recordAttempt(history::Call row);
  // The running monitor got an answer from the service (not a failed call).
  void noteMonitorAnswer();
  // The monitor's end, from its closing figures.
  void endMonitorHistory(const monitor::RunSummary& summary);
  // A one-shot exchange: begun before its first call leaves, each call kept
  // as it is answered, ended from all of them.
  history::RunHandle beginExchangeHistory(const Prepared& prep);
  void keepExchangeCall(history::RunHandle run, const Prepared& prep, const ExchangeResult& r);
  void endExchangeHistory(history::RunHandle run, const std::vector<ExchangeResult>& results);

  void reportChecks(const std::vector<AccountCheck>& checks);
  // Shows notice on the page and sends it both ways; failures are logged.
  NoticeOutcome sendNotice(const Notice& notice, const std::string& url);

  std::unique_ptr<const ClientFactory> factory_;

  mutable std::mutex emitMu_;  // guards emitter_ only; never held while emitting
  std::shared_ptr<Emitter> emitter_;

  mutable std::mutex logMu_;
  std::deque<LogEntry> logs_;

  mutable std::mutex runMu_;
  ContextPtr monitorCancel_;  // the running monitor's context; null when none runs
  bool monitorRunning_ = false;
  std::uint64_t stateSeq_ = 0;            // counts changes of monitorRunning_
  std::condition_variable monitorEnded_;  // with runMu_; for the destructor
  int monitorTasks_ = 0;                  // monitor tasks not yet finished (with runMu_)
  clock::ClockSource clock_;              // with runMu_
  clock::ClockSource aimingClock_;        // with runMu_
  // The clock runs wait on, and the readings they may reuse (under the host
  // the clock source reads), kept across runs.
  const std::shared_ptr<monitor::LocalClock> localClock_;
  const std::shared_ptr<clock::ReadingCache> readings_;
  std::string readingHost_;  // set once by the constructor

  AttemptLog attempts_;
  // Asks the login manager on a thread of its own; the run never waits.
  std::shared_ptr<monitor::KeepAwake> keepAwake_;

  AccountStore accounts_;
  // Serialises changes of the stored accounts with their keyring copy; held
  // across keyring calls, which are bounded in time.
  std::mutex accountsMu_;
  std::shared_ptr<desktop::Keyring> keyring_;  // with accountsMu_
  // The RPC endpoint, whose cookies a login captures; set once, at construction.
  std::string rpcEndpoint_{transport::kBuiltinEndpoint};
  std::atomic<bool> remember_{false};
  mutable std::mutex loginMu_;                         // guards loginWindow_ only
  std::shared_ptr<desktop::LoginWindow> loginWindow_;  // null: no window to log in with
  bool keyringLoaded_ = false;  // with accountsMu_: the keyring's setting is known
  // The start's keyring load, tried again while the keyring stays locked;
  // woken to end by the destructor, which joins it.
  std::thread loader_;
  std::mutex loaderMu_;
  std::condition_variable loaderWake_;  // with loaderMu_
  bool loaderStop_ = false;             // with loaderMu_

  mutable std::mutex historyMu_;
  std::shared_ptr<history::History> history_;  // with historyMu_; null when none
  history::RunHandle monitorHistory_ = 0;      // with historyMu_
  bool stopAsked_ = false;                     // with historyMu_
  bool monitorAnswered_ = false;               // with historyMu_
  bool rehearsal_ = false;                     // with historyMu_

  std::atomic<bool> noticesHeld_{false};
  bool rehearsing_ = false;           // with runMu_: the run in the slot is a rehearsal
  bool heldBeforeRehearsal_ = false;  // with runMu_: noticesHeld_ to restore after it
  std::weak_ptr<rehearsal::Rehearsal> liveRehearsal_;  // with runMu_: for AbortRehearsal
  // with runMu_: its folder, removed by AbortRehearsal even while the
  // rehearsal is being destroyed (its child may take a while to stop)
  std::string liveRehearsalDir_;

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
