// The facade's event sink for a headless run: prints every event and keeps
// the monitor's tally (attempts, grants, when it stopped) from its typed
// results, never from the events' JSON.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/emitter.hpp"
#include "cli/printer.hpp"

namespace quillot::cli {

struct MonitorTally {
  std::int64_t results = 0;  // monitor results seen (one per account and loop)
  // Calls that stop-after-success cut short: no failures, and not among results.
  std::int64_t canceled = 0;
  std::int64_t attempts = 0;  // exchange calls that came back
  // Granted results, as their events show them.
  nlohmann::ordered_json grants = nlohmann::ordered_json::array();
  std::optional<std::chrono::system_clock::time_point> firstAnswer;
  std::string stopMessage;  // the state message that ended the run
  // The aim of the first call, from the summary: the probes' round trip and
  // the lead applied; null when it was not aimed.
  nlohmann::ordered_json rttMs, aimLeadMs;
};

// True when a monitor result is a granted exchange.
bool IsGrant(const sniper::Result& result);
// True when its call was cut short by the run itself (stop-after-success),
// by its error's code.
bool IsCanceled(const sniper::Result& result);

class RunEvents final : public app::Emitter {
 public:
  // rehearsal: notices are held back, and each is shown marked 演练.
  RunEvents(Printer& printer, bool rehearsal) : printer_(printer), rehearsal_(rehearsal) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  void monitorResult(const sniper::Result& r, const monitor::ResultTimes& times) override;
  void monitorSummary(const monitor::RunSummary& summary) override;

  // Blocks until the monitor reports that it is no longer running.
  void WaitStopped();
  MonitorTally Tally() const;
  // The progress line for the tally so far.
  static std::string ProgressLine(const MonitorTally& t, std::int64_t loop);

 private:
  Printer& printer_;
  const bool rehearsal_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stoppedSeen_ = false;
  std::int64_t loop_ = 0;  // highest loop a result came from
  MonitorTally tally_;
};

}  // namespace quillot::cli
