// The history side of App: each monitor and exchange run, and every call it
// made, handed to the kept record; and that record read back.
#include <algorithm>
#include <chrono>

#include "app/activity_json.hpp"
#include "app/app.hpp"
#include "clock/clock_sync.hpp"

namespace quillot::app {

namespace {

// Wall-clock milliseconds since the Unix epoch, the unit of a run's startedAt and endedAt; the
// same clock read twice can go backwards if the system time is set back.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The settings worth keeping beside a run. Listed one by one, so that the
// cookie text, the push address (it may carry a key) and any secret added to
// Config later never reach the file.
std::string keptSettings(const Config& c) {
  // ordered_json keeps insertion order, so the stored text lists the fields in exactly this order,
  // as one compact line with no indentation.
  return nlohmann::ordered_json{{"transport", c.Transport},
                                {"wssHost", c.WSSHost},
                                {"sid", c.SID},
                                {"pid", c.PID},
                                {"name", c.Name},
                                {"loops", c.Loops},
                                {"delayMs", c.DelayMS},
                                {"concurrency", c.Concurrency},
                                {"stopAfterSuccess", c.StopAfterSuccess},
                                {"timeoutSec", c.TimeoutSec},
                                {"startAt", c.StartAt},
                                {"syncClock", c.SyncClock},
                                {"aimArrival", c.AimArrival},
                                {"leadMs", c.LeadMS},
                                {"directExchange", c.DirectExchange},
                                {"historyRuns", c.HistoryRuns}}
      .dump();
}

}  // namespace

void App::OpenHistory(history::History::Options options) {
  // With no sink given, the store's own error lines land in the app log at error level.
  if (!options.log) options.log = [this](const std::string& line) { addLog(kLevelError, line); };
  std::shared_ptr<history::History> opened = history::History::Open(std::move(options));
  // The writer outlives no part of App it reaches: history_ goes before the
  // emitter does.
  opened->OnChanged([this] { emit(kEventHistoryChanged, nlohmann::ordered_json::object()); });
  // The store is swapped under historyMu_; a task that already took a copy through historyStore
  // keeps writing to the one it holds until it lets go of it.
  std::lock_guard lock(historyMu_);
  history_ = std::move(opened);
}

// Once set, beginHistoryRun labels every later run a rehearsal, whatever kind its caller passed.
void App::MarkRehearsal() {
  std::lock_guard lock(historyMu_);
  rehearsal_ = true;
}

std::shared_ptr<history::History> App::historyStore() const {
  std::lock_guard lock(historyMu_);
  // A shared copy, so callers use the store after the lock is gone without holding historyMu_
  // across slow writes.
  return history_;
}

Result<std::vector<history::Run>> App::ListRuns(std::int64_t limit) const {
  auto h = historyStore();
  if (!h) return std::unexpected(history::OffError());
  return h->ListRuns(limit);
}

Result<std::vector<history::Call>> App::RunAttempts(std::int64_t runId) const {
  auto h = historyStore();
  if (!h) return std::unexpected(history::OffError());
  return h->RunAttempts(runId);
}

// Built from the kept record; Dropped stays at its default of 0, unlike the in-memory log's
// export.
Result<AttemptsExport> App::ExportAttempts(std::int64_t runId) const {
  auto calls = RunAttempts(runId);
  if (!calls) return std::unexpected(calls.error());
  AttemptsExport out;
  out.Rows = calls->size();
  out.CSV = AttemptsCSV(*calls);
  return out;
}

// Returns 0 when no store is open; endMonitorHistory, keepExchangeCall and endExchangeHistory
// treat 0 as no run and return early.
history::RunHandle App::beginHistoryRun(const char* kind, const Prepared& prep,
                                        std::optional<std::int64_t> startAtMs) {
  auto h = historyStore();
  if (!h) return 0;
  history::RunStart s;
  s.kind = kind;
  {
    // Read under the lock because MarkRehearsal may set the flag from another thread.
    std::lock_guard lock(historyMu_);
    if (rehearsal_) s.kind = history::kKindRehearsal;
  }
  s.startedAt = nowMillis();
  s.startAt = startAtMs;
  s.transport = prep.cfg.Transport;
  s.sid = prep.cfg.SID;
  s.pid = prep.cfg.PID;
  s.name = prep.cfg.Name;
  s.accounts = static_cast<std::int64_t>(prep.accounts.size());
  s.settings = keptSettings(prep.cfg);
  return h->BeginRun(std::move(s), prep.cfg.HistoryRuns);
}

void App::startMonitorHistory(const Prepared& prep, std::optional<std::int64_t> startAtMs,
                              bool rehearsal) {
  const auto run =
      beginHistoryRun(rehearsal ? history::kKindRehearsal : history::kKindMonitor, prep, startAtMs);
  // The per-run flags are reset under the same lock that endMonitorHistory reads them with, so a
  // stop or an answer from the previous run never decides this one's outcome.
  std::lock_guard lock(historyMu_);
  monitorHistory_ = run;
  stopAsked_ = false;
  monitorAnswered_ = false;
}

void App::noteMonitorAnswer() {
  std::lock_guard lock(historyMu_);
  monitorAnswered_ = true;
}

void App::recordAttempt(history::Call row) {
  if (auto h = historyStore()) {
    history::RunHandle run = 0;
    {
      std::lock_guard lock(historyMu_);
      run = monitorHistory_;
    }
    // The handle is read under the lock but the write happens outside it. The row still reaches
    // the in-memory log when history is off.
    h->AddCall(run, row);
  }
  attempts_.Add(std::move(row));
}

void App::endMonitorHistory(const monitor::RunSummary& summary) {
  history::RunHandle run = 0;
  history::RunEnd end;
  {
    std::lock_guard lock(historyMu_);
    // The exchange leaves 0 behind, so a second end call finds no run and returns before ending it
    // twice.
    run = std::exchange(monitorHistory_, 0);
    // Not one answer and no stop asked for: the run could do nothing at all
    // (every call failed, or it never got to make one).
    if (stopAsked_)
      end.outcome = history::kOutcomeStopped;
    else if (!monitorAnswered_)
      end.outcome = history::kOutcomeFailed;
  }
  auto h = historyStore();
  if (!h || run == 0) return;
  end.endedAt = nowMillis();
  end.clockOffsetMs = clock::roundedMillis(summary.offset);
  end.clockUncertaintyMs = clock::roundedMillis(summary.uncertainty);
  end.firstSentMs = summary.firstSentMs;
  end.firstAnsweredMs = summary.firstAnsweredMs;
  // A grant outranks everything: a run that was stopped after one account was granted is kept as
  // granted, not stopped.
  if (summary.granted > 0) end.outcome = history::kOutcomeGranted;
  h->EndRun(run, std::move(end));
}

history::RunHandle App::beginExchangeHistory(const Prepared& prep) {
  return beginHistoryRun(history::kKindExchange, prep, std::nullopt);
}

void App::keepExchangeCall(history::RunHandle run, const Prepared& prep, const ExchangeResult& r) {
  auto h = historyStore();
  if (!h || run == 0) return;
  history::Call c;
  // An exchange makes one call per account, so every row is loop 1.
  c.loop = 1;
  c.uid = r.UID;
  c.action = sniper::CallName(sniper::CallKind::kExchange);
  c.pid = prep.cfg.PID;
  // Status, message and granted are filled only when an answer came; the message is cut to
  // kMaxMsgBytes.
  if (r.Resp) {
    c.status = r.Resp->Status;
    c.msg = BoundMessage(r.Resp->Msg);
    c.granted = r.Resp->Success();
  }
  c.sentAtMs = r.SentAtMs;
  c.rttMs = r.RttMs;
  c.error = r.Error;
  c.errorCode = r.Code;
  h->AddCall(run, std::move(c));
}

void App::endExchangeHistory(history::RunHandle run, const std::vector<ExchangeResult>& results) {
  auto h = historyStore();
  if (!h || run == 0) return;
  history::RunEnd end;
  std::size_t failed = 0;
  for (const auto& r : results) {
    if (!r.Error.empty()) ++failed;
    if (r.Resp && r.Resp->Success()) end.outcome = history::kOutcomeGranted;
    // The run's first send and first answer, as a monitor run keeps them.
    end.firstSentMs = std::min(end.firstSentMs.value_or(r.SentAtMs), r.SentAtMs);
    if (r.Error.empty())
      end.firstAnsweredMs =
          std::min(end.firstAnsweredMs.value_or(r.SentAtMs + r.RttMs), r.SentAtMs + r.RttMs);
  }
  // Failed only if every result carried an error. Two errors and one answer without a grant leave
  // the outcome at its default, and so does an empty list.
  if (end.outcome != history::kOutcomeGranted && !results.empty() && failed == results.size())
    end.outcome = history::kOutcomeFailed;
  end.endedAt = nowMillis();
  h->EndRun(run, std::move(end));
}

}  // namespace quillot::app
