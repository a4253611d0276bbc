// Reading the record back, on a connection of its own beside the writer's.
#include "history/history.hpp"
#include "history/state.hpp"

namespace quillot::history {

using detail::DbError;
using detail::Statement;

namespace {

// For a run still going (outcome NULL), grants and calls are counted live from attempts; once it
// has ended, the stored totals are used. Column order must match runOf's indexes.
constexpr const char* kRunColumns =
    "id, kind, started_at, start_at, transport, sid, pid, name, accounts, clock_offset_ms,"
    " clock_uncertainty_ms, first_sent_ms, first_answered_ms,"
    " CASE WHEN outcome IS NULL THEN (SELECT count(*) FROM attempts WHERE run_id = id AND"
    " granted = 1) ELSE grants END,"
    " CASE WHEN outcome IS NULL THEN (SELECT count(*) FROM attempts WHERE run_id = id)"
    " ELSE calls END,"
    " outcome, ended_at, lost_calls";

// Indexes follow kRunColumns; settings is not selected, so r.start.settings stays empty.
Run runOf(const Statement& s) {
  Run r;
  r.id = s.Int(0);
  r.start.kind = s.Text(1);
  r.start.startedAt = s.Int(2);
  r.start.startAt = s.OptInt(3);
  r.start.transport = s.Text(4);
  r.start.sid = s.Int(5);
  r.start.pid = s.Int(6);
  r.start.name = s.Text(7);
  r.start.accounts = s.Int(8);
  r.clockOffsetMs = s.OptReal(9);
  r.clockUncertaintyMs = s.OptReal(10);
  r.firstSentMs = s.OptReal(11);
  r.firstAnsweredMs = s.OptReal(12);
  r.grants = s.Int(13);
  r.calls = s.Int(14);
  r.outcome = s.OptText(15);
  r.endedAt = s.OptInt(16);
  r.lostCalls = s.Int(17);
  return r;
}

// Indexes follow the SELECT in RunAttempts; any nonzero granted reads as true.
Call callOf(const Statement& s) {
  Call c;
  c.runId = s.Int(0);
  c.seq = s.Int(1);
  c.loop = s.Int(2);
  c.uid = s.Int(3);
  c.action = s.Text(4);
  c.pid = s.Int(5);
  c.status = s.Int(6);
  c.msg = s.Text(7);
  c.sentAtMs = s.Real(8);
  c.rttMs = s.Real(9);
  c.error = s.Text(10);
  c.granted = s.Int(11) != 0;
  c.errorCode = s.Text(12);
  return c;
}

// Every read failure becomes kUnknown, with SQLite's message appended.
Error readError(const DbError& e) {
  return Error(ErrorCode::kUnknown, "读取历史记录失败: " + e.message);
}

}  // namespace

Result<std::vector<Run>> History::ListRuns(std::int64_t limit) const {
  if (!enabled_) return std::unexpected(offError());
  if (limit <= 0) limit = kDefaultListLimit;
  // readMu serializes use of the single reader connection, which was opened with
  // SQLITE_OPEN_NOMUTEX.
  std::lock_guard lock(state_->readMu);
  auto s = state_->reader.Prepare(std::string("SELECT ") + kRunColumns +
                                  " FROM runs ORDER BY id DESC LIMIT ?1");
  if (!s) return std::unexpected(readError(s.error()));
  s->Bind(1, limit);
  std::vector<Run> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return std::unexpected(readError(row.error()));
    // Step returns false at SQLITE_DONE, which ends the list.
    if (!*row) break;
    out.push_back(runOf(*s));
  }
  return out;
}

Result<std::vector<Call>> History::RunAttempts(std::int64_t runId) const {
  if (!enabled_) return std::unexpected(offError());
  std::lock_guard lock(state_->readMu);
  auto& db = state_->reader;
  // Checked first, so an unknown id is an error rather than an empty list.
  auto known = db.Prepare("SELECT 1 FROM runs WHERE id = ?1");
  if (!known) return std::unexpected(readError(known.error()));
  known->Bind(1, runId);
  auto found = known->Step();
  if (!found) return std::unexpected(readError(found.error()));
  if (!*found) return Fail(ErrorCode::kInvalidInput, "没有这条运行记录: " + std::to_string(runId));
  auto s = db.Prepare(
      "SELECT run_id, seq, loop, uid, action, pid, status, msg, sent_at_ms, rtt_ms, error, granted,"
      " error_code"
      " FROM attempts WHERE run_id = ?1 ORDER BY seq");
  if (!s) return std::unexpected(readError(s.error()));
  s->Bind(1, runId);
  std::vector<Call> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return std::unexpected(readError(row.error()));
    if (!*row) break;
    out.push_back(callOf(*s));
  }
  return out;
}

}  // namespace quillot::history
