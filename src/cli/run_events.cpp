/*
 * Collects a monitor's results into a tally shared across threads under mu_ and forwards events to
 * the Printer. monitorResult counts results, canceled results, exchange attempts and grants, and
 * prints a progress line each time a later loop begins; monitorSummary adds the timing figures.
 * emit records a stop event and wakes WaitStopped, and Tally hands back a copy taken under the
 * lock.
 */
#include "cli/run_events.hpp"

#include "app/results.hpp"

namespace quillot::cli {

// A grant is an exchange action whose Exchange answer reports success; any other action never
// counts.
bool IsGrant(const sniper::Result& result) {
  return result.Action == sniper::kActionExchange && result.Exchange && result.Exchange->Success();
}

// Canceled results are counted apart from results, so they are not shown as failures.
bool IsCanceled(const sniper::Result& result) {
  return result.Err && result.Err->Is(ErrorCode::kCanceled);
}

std::string RunEvents::ProgressLine(const MonitorTally& t, std::int64_t loop) {
  return "progress: loop " + std::to_string(loop) + ", " + std::to_string(t.results) +
         " results, " + std::to_string(t.attempts) + " exchange attempts, " +
         std::to_string(t.grants.size()) + " granted";
}

void RunEvents::monitorResult(const sniper::Result& r, const monitor::ResultTimes& times) {
  std::string progress;
  {
    std::lock_guard lock(mu_);
    // A new loop: show where the last one left the tally.
    if (r.Loop > loop_) {
      // With results from loop 1 then loop 2, the first loop-2 result prints "progress: loop 1,
      // …", the tally not yet holding that result; no line is printed before any earlier loop has
      // been seen.
      if (loop_ > 0) progress = ProgressLine(tally_, loop_);
      loop_ = r.Loop;
    }
    if (IsCanceled(r)) {
      ++tally_.canceled;
    } else {
      ++tally_.results;
    }
    // Set by the first result of any kind, canceled ones included.
    if (!tally_.firstAnswer) tally_.firstAnswer = std::chrono::system_clock::now();
    if (r.Action == sniper::kActionExchange) ++tally_.attempts;
    if (IsGrant(r)) tally_.grants.push_back(app::ResultJSON(r, times));
  }
  // Printed after mu_ is released, so the Printer's own lock is never taken while mu_ is held.
  if (!progress.empty()) printer_.Progress(progress);
}

void RunEvents::monitorSummary(const monitor::RunSummary& summary) {
  std::lock_guard lock(mu_);
  tally_.rttMs = app::MillisJSON(summary.aimRTT);
  tally_.aimLeadMs = app::MillisJSON(summary.aimLead);
}

void RunEvents::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  bool stopped = false;
  // Only a state event with running false counts as a stop; a missing running key reads as still
  // running.
  if (name == app::kEventMonitorState && !payload.value("running", true)) {
    std::lock_guard lock(mu_);
    tally_.stopMessage = payload.value("message", "");
    stoppedSeen_ = stopped = true;
  }
  printer_.Event(name, payload);
  // In a rehearsal notices are not sent; each is shown on standard error instead, line by line.
  if (rehearsal_ && name == app::kEventNotify) {
    printer_.NoteLines("演练: 通知未发送: " + payload.value("title", "") + ": " +
                       payload.value("body", ""));
  }
  if (stopped) stopped_.notify_all();
}

void RunEvents::WaitStopped() {
  std::unique_lock lock(mu_);
  // The predicate returns at once if the stop was already seen and absorbs spurious wakeups.
  stopped_.wait(lock, [this] { return stoppedSeen_; });
}

MonitorTally RunEvents::Tally() const {
  std::lock_guard lock(mu_);
  // Copied under the lock so the caller gets one consistent snapshot while results keep arriving.
  return tally_;
}

}  // namespace quillot::cli
