// The facade the control page talks to: settings in, results and events out.
// Every operation blocks its caller and may be called from several threads at
// once; account-based ones build and close their own activity client.
#pragma once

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

#include "async/context.hpp"
#include "async/runtime.hpp"
#include "async/task_group.hpp"
#include "core/error.hpp"
#include "gui/accounts.hpp"
#include "gui/clock_sync.hpp"
#include "gui/config.hpp"
#include "gui/emitter.hpp"
#include "gui/oplog.hpp"
#include "gui/results.hpp"
#include "gui/run_tally.hpp"
#include "gui/start_time.hpp"
#include "sniper/sniper.hpp"
#include "transport/activity_client.hpp"

namespace quillot::gui {

// An activity client and the callback that ends it (never empty).
struct ClientLease {
  std::shared_ptr<transport::ActivityClient> client;
  std::function<void()> close;
};

// Makes the client for one operation or monitor run. The default one picks
// the transport from the settings; tests hand in a scripted one.
using ClientFactory =
    std::function<Result<ClientLease>(const Config& cfg, transport::Logger logger)>;

class App {
 public:
  App();
  explicit App(ClientFactory factory, std::size_t threads = 0);
  ~App();  // cancels a running monitor and waits for its task to end
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hooks of the shell. Events are dropped until Startup has run.
  void Startup(std::shared_ptr<Emitter> emitter);
  void Shutdown();

  Config DefaultConfig() const;
  std::vector<AccountPreview> PreviewAccounts(std::string_view cookieText) const;
  std::vector<LogEntry> GetLogs() const;

  Result<PrizeListResult> ListPrizes(const Config& cfg);
  Result<std::vector<ScoreResult>> QueryScores(const Config& cfg);
  Result<std::vector<RecordResult>> GetRecords(const Config& cfg);
  Result<std::vector<ExchangeResult>> Exchange(const Config& cfg);

  // Returns once the monitor task has started; never waits for the start time.
  Status StartMonitor(const Config& cfg);
  // True if a running monitor was told to cancel; does not wait for its end.
  bool StopMonitor();
  bool IsRunning() const;

  // Measures the service's clock now, and logs the reading.
  Result<transport::ClockReading> ServiceClock(const Config& cfg);
  // Where clock readings come from: App() samples the RPC endpoint; an App
  // made with its own client factory has none (and runs on the local clock)
  // until one is set here.
  void SetClockSource(ClockSource source);

 private:
  struct Prepared {
    Config cfg;
    std::vector<sniper::Account> accounts;
  };

  void addLog(const char* level, std::string message);
  void emit(std::string_view event, const nlohmann::ordered_json& data);
  void emitState(bool running, std::string message);

  Result<Prepared> prepare(const Config& cfg) const;
  Result<ClientLease> newClient(const Config& cfg);
  transport::Logger transportLogger();

  // Runs fn(i, account) for every account, at most `concurrency` at once.
  boost::asio::awaitable<void> runConcurrent(
      const std::vector<sniper::Account>& accounts, std::int64_t concurrency,
      std::function<boost::asio::awaitable<void>(std::size_t, const sniper::Account&)> fn);
  // Makes a client and calls one operation for every account; each reply
  // fills the account's own slot, in account order.
  template <typename Slot, typename Call, typename Fill>
  Result<std::vector<Slot>> perAccount(const Prepared& prep, const Call& call, const Fill& fill);

  boost::asio::awaitable<void> monitorTask(ContextPtr ctx, ClientLease lease, Prepared prep,
                                           std::optional<StartTime> start);
  boost::asio::awaitable<void> monitorRun(ContextPtr ctx, ContextPtr warmCtx, ClientLease& lease,
                                          Prepared prep, std::optional<StartTime> start,
                                          TaskGroup& warmers, RunTally& tally);
  // False when ctx ended meanwhile; a failed reading keeps the last one.
  boost::asio::awaitable<bool> readClock(ContextPtr ctx, const ClockSource& source, RunTally& tally,
                                         transport::ClockReading& reading, bool& have,
                                         std::chrono::nanoseconds left);
  void emitProgress(const RunTally& tally);
  ClockSource clockSource() const;
  boost::asio::awaitable<void> warmUp(ContextPtr ctx,
                                      std::shared_ptr<transport::ActivityClient> client,
                                      std::vector<std::pair<std::int64_t, std::string>> accounts,
                                      std::size_t connections, StartTime start);
  void finishMonitor(std::string message);

  ClientFactory factory_;

  mutable std::mutex emitMu_;  // guards emitter_ only; never held while emitting
  std::shared_ptr<Emitter> emitter_;

  mutable std::mutex logMu;
  std::deque<LogEntry> logs;

  mutable std::mutex runMu;
  ContextPtr monitorCancel;  // the running monitor's context; null when none runs
  bool monitorRunning = false;
  std::condition_variable monitorEnded_;  // with runMu; for the destructor
  int monitorTasks_ = 0;                  // monitor tasks not yet finished (with runMu)
  ClockSource clock_;                     // with runMu

  // Last: destroyed first, so no task outlives the state it touches.
  Runtime runtime_;
};

// Request context for one call: a deadline of timeoutSec seconds (15 when 0 or
// less) from now, descending from the background context only.
ContextPtr requestContext(std::int64_t timeoutSec);

// "" for no error, else the error's text.
std::string errorString(const std::optional<Error>& err);

}  // namespace quillot::gui
