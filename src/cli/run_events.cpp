#include "cli/run_events.hpp"

#include "async/context.hpp"
#include "huya/activity.hpp"

namespace quillot::cli {

bool IsGrant(const nlohmann::ordered_json& result) {
  if (result.value("action", "") != "exchange") return false;
  auto ex = result.find("exchange");
  if (ex == result.end() || !ex->is_object()) return false;
  return huya::ExchangeSucceeded(ex->value("status", std::int32_t{0}), ex->value("msg", ""));
}

bool IsCanceled(const nlohmann::ordered_json& result) {
  // The call's error names the request it cut short, then the cause.
  const std::string error = result.value("error", "");
  return error.ends_with(kContextCanceled);
}

std::string RunEvents::ProgressLine(const MonitorTally& t, std::int64_t loop) {
  return "progress: loop " + std::to_string(loop) + ", " + std::to_string(t.results) +
         " results, " + std::to_string(t.attempts) + " exchange attempts, " +
         std::to_string(t.grants.size()) + " granted";
}

void RunEvents::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  std::string progress;
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    if (name == app::kEventMonitorResult) {
      // A new loop: show where the last one left the tally.
      const std::int64_t loop = payload.value("loop", std::int64_t{0});
      if (loop > loop_) {
        if (loop_ > 0) progress = ProgressLine(tally_, loop_);
        loop_ = loop;
      }
      if (IsCanceled(payload)) {
        ++tally_.canceled;
      } else {
        ++tally_.results;
      }
      if (!tally_.firstAnswer) tally_.firstAnswer = std::chrono::system_clock::now();
      if (payload.value("action", "") == "exchange") ++tally_.attempts;
      if (IsGrant(payload)) tally_.grants.push_back(payload);
    } else if (name == app::kEventMonitorSummary) {
      tally_.rttMs = payload.value("rttMs", nlohmann::ordered_json());
      tally_.aimLeadMs = payload.value("aimLeadMs", nlohmann::ordered_json());
    } else if (name == app::kEventMonitorState && !payload.value("running", true)) {
      tally_.stopMessage = payload.value("message", "");
      stoppedSeen_ = stopped = true;
    }
  }
  if (!progress.empty()) printer_.Progress(progress);
  printer_.Event(name, payload);
  if (rehearsal_ && name == app::kEventNotify) {
    printer_.NoteLines("演练: 通知未发送: " + payload.value("title", "") + ": " +
                       payload.value("body", ""));
  }
  if (stopped) stopped_.notify_all();
}

void RunEvents::WaitStopped() {
  std::unique_lock lock(mu_);
  stopped_.wait(lock, [this] { return stoppedSeen_; });
}

MonitorTally RunEvents::Tally() const {
  std::lock_guard lock(mu_);
  return tally_;
}

}  // namespace quillot::cli
