/*
 * Writes a queue of history items to SQLite in one immediate transaction: run starts, call rows
 * and run ends, then lost-call counts and an optional prune. Batch walks the items in order. It
 * resolves each run handle first from ids inserted earlier in the same batch, then from the shared
 * state under its mutex, and it numbers calls in its own map. What it learns is returned as
 * Written only after COMMIT, so a rolled-back batch leaves the state's ids and seqs untouched.
 */
#include "history/batch.hpp"

#include <unistd.h>

#include <chrono>

#include "history/owner.hpp"
#include "history/store_open.hpp"

namespace quillot::history::detail {

namespace {

// Wall-clock milliseconds since the epoch; used when a run end carries no time of its own.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A run's first send and first answer are its calls' whenever it has kept
// any, so the run and its calls never disagree; exact as stored.
constexpr const char* kEndRun =
    "UPDATE runs SET outcome = ?2, ended_at = ?3, clock_offset_ms = ?4,"
    " clock_uncertainty_ms = ?5,"
    " first_sent_ms = coalesce((SELECT min(sent_at_ms) FROM attempts WHERE run_id = ?1), ?6),"
    " first_answered_ms = coalesce((SELECT min(sent_at_ms + rtt_ms) FROM attempts"
    " WHERE run_id = ?1 AND error = ''), ?7),"
    " calls = (SELECT count(*) FROM attempts WHERE run_id = ?1),"
    " grants = (SELECT count(*) FROM attempts WHERE run_id = ?1 AND granted = 1)"
    " WHERE id = ?1";

// The statement is reset whether or not the step succeeded, so it can be rebound for the next
// item.
DbResult<void> step(Statement& s) {
  auto r = s.Step();
  s.Reset();
  if (!r) return std::unexpected(r.error());
  return {};
}

void bindBegin(Statement& s, const item::Begin& b) {
  s.Bind(1, std::string_view(b.start.kind));
  s.Bind(2, b.start.startedAt);
  s.Bind(3, b.start.startAt);
  s.Bind(4, std::string_view(b.start.transport));
  s.Bind(5, b.start.sid);
  s.Bind(6, b.start.pid);
  s.Bind(7, std::string_view(b.start.name));
  s.Bind(8, b.start.accounts);
  // An empty settings string is stored as an empty JSON object.
  s.Bind(9, std::string_view(b.start.settings.empty() ? "{}" : b.start.settings));
  s.Bind(10, static_cast<std::int64_t>(::getpid()));
  s.Bind(11, OwnStart());
}

void bindCall(Statement& s, std::int64_t id, std::int64_t seq, const Call& c) {
  s.Bind(1, id);
  s.Bind(2, seq);
  s.Bind(3, c.loop);
  s.Bind(4, c.uid);
  s.Bind(5, std::string_view(c.action));
  s.Bind(6, c.pid);
  s.Bind(7, c.status);
  s.Bind(8, std::string_view(c.msg));
  s.Bind(9, c.sentAtMs);
  s.Bind(10, c.rttMs);
  s.Bind(11, std::string_view(c.error));
  // Stored as 1 or 0, matching the `granted = 1` count in kEndRun.
  s.Bind(12, static_cast<std::int64_t>(c.granted ? 1 : 0));
  s.Bind(13, std::string_view(c.errorCode));
}

void bindEnd(Statement& s, std::int64_t id, const RunEnd& e) {
  s.Bind(1, id);
  s.Bind(2, std::string_view(e.outcome));
  // An endedAt of 0 means the run ends now.
  s.Bind(3, e.endedAt != 0 ? e.endedAt : nowMillis());
  s.Bind(4, e.clockOffsetMs);
  s.Bind(5, e.clockUncertaintyMs);
  // ?6 and ?7 are fallbacks, used by kEndRun only when the run has no matching attempts rows.
  s.Bind(6, e.firstSentMs);
  s.Bind(7, e.firstAnsweredMs);
}

// One transaction's worth of items, with what it has written so far.
class Batch {
 public:
  Batch(History::State& st, Statements& sql) : st_(st), sql_(sql) {}

  DbResult<void> Item(const detail::Item& it) {
    if (auto* p = std::get_if<item::Prune>(&it)) {
      bound(p->keep);
    } else if (auto* b = std::get_if<item::Begin>(&it)) {
      // Older runs go before this one is added, so the bound holds.
      bound(b->keep);
      // The run's bound is remembered, so that its End item, possibly in a later batch, tightens
      // the prune again.
      st_.keeps[b->run] = b->keep;
      bindBegin(sql_.insertRun, *b);
      if (auto r = step(sql_.insertRun); !r) return r;
      // Recorded in the batch's own output, so Row and End items later in this same uncommitted
      // batch find the new id.
      out_.newIds[b->run] = st_.db.LastInsertId();
    } else if (auto* c = std::get_if<item::Row>(&it)) {
      const auto id = idOf(c->run);
      if (id == 0) return {};  // its run was never written
      bindCall(sql_.insertCall, id, nextSeq(c->run), c->call);
      return step(sql_.insertCall);
    } else if (auto* e = std::get_if<item::End>(&it)) {
      const auto id = idOf(e->run);
      if (id == 0) return {};
      bindEnd(sql_.endRun, id, e->end);
      if (auto r = step(sql_.endRun); !r) return r;
      // Also re-applies the run's keep bound, so ending a run can prune even when no Prune item
      // came.
      out_.ended.push_back(e->run);
      if (auto k = st_.keeps.find(e->run); k != st_.keeps.end()) bound(k->second);
    }
    return {};
  }

  // Lost calls of a run not (or no longer) known were never its to mark.
  DbResult<void> MarkLost(const LostCalls& lost) {
    for (const auto& [run, n] : lost) {
      const auto id = idOf(run);
      // Runs that are unknown, and counts of zero or less, are skipped rather than failing the
      // batch.
      if (id == 0 || n <= 0) continue;
      sql_.markLost.Bind(1, id);
      sql_.markLost.Bind(2, n);
      if (auto r = step(sql_.markLost); !r) return r;
    }
    return {};
  }

  // Prunes only when some item brought a bound. pruned is true only when the prune succeeded and
  // the database reports changed rows.
  DbResult<void> Prune() {
    if (!keep_) return {};
    auto r = detail::Prune(st_.db, *keep_);
    out_.pruned = r && st_.db.Changes() > 0;
    return r;
  }

  Written Take() { return std::move(out_); }

 private:
  // Keeps the smallest bound seen. For example, keeps of 50 and then 20 leave 20.
  void bound(std::int64_t k) { keep_ = keep_ ? std::min(*keep_, k) : k; }

  // Returns 0 when the run has no row. The lock is taken only for the shared map, never for this
  // batch's own ids.
  std::int64_t idOf(RunHandle run) {
    if (auto it = out_.newIds.find(run); it != out_.newIds.end()) return it->second;
    std::lock_guard lock(st_.mu);
    auto it = st_.ids.find(run);
    return it == st_.ids.end() ? 0 : it->second;
  }

  // Counted here and taken over only once committed, so a batch tried again
  // numbers its calls the same way.
  std::int64_t nextSeq(RunHandle run) {
    // Seeded from the last committed seq. For example, a run committed up to 7 gives this batch's
    // first call seq 8, and a run never seen starts at 1.
    auto [it, added] = out_.seqs.try_emplace(run, 0);
    if (added) {
      if (auto s = st_.seqs.find(run); s != st_.seqs.end()) it->second = s->second;
    }
    return ++it->second;
  }

  History::State& st_;
  Statements& sql_;
  Written out_;
  std::optional<std::int64_t> keep_;  // the tightest bound this batch brought
};

}  // namespace

// All four statements are prepared first, and the first that failed has its error returned.
DbResult<Statements> PrepareStatements(Database& db) {
  Statements s;
  auto insertRun = db.Prepare(
      "INSERT INTO runs (kind, started_at, start_at, transport, sid, pid, name, accounts,"
      " settings, owner_pid, owner_start)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  auto insertCall = db.Prepare(
      "INSERT INTO attempts (run_id, seq, loop, uid, action, pid, status, msg, sent_at_ms,"
      " rtt_ms, error, granted, error_code)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  auto endRun = db.Prepare(kEndRun);
  auto markLost = db.Prepare("UPDATE runs SET lost_calls = lost_calls + ?2 WHERE id = ?1");
  for (auto* r : {&insertRun, &insertCall, &endRun, &markLost})
    if (!*r) return std::unexpected(r->error());
  return Statements{std::move(*insertRun), std::move(*insertCall), std::move(*endRun),
                    std::move(*markLost)};
}

DbResult<Written> WriteBatch(History::State& st, Statements& sql, const std::deque<Item>& batch,
                             const LostCalls& lost) {
  // IMMEDIATE takes SQLite's write lock at the start, so a busy database fails here, before any
  // item is written.
  if (auto r = st.db.Exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  Batch b(st, sql);
  DbResult<void> result;
  for (const auto& it : batch) {
    result = b.Item(it);
    // The first failing item stops the batch; the items after it are not tried.
    if (!result) break;
  }
  if (result) result = b.MarkLost(lost);
  if (result) result = b.Prune();
  if (result) result = st.db.Exec("COMMIT");
  // Any failure, including a failed COMMIT, rolls back. The rollback's own result is ignored and
  // the original error is returned.
  if (!result) {
    (void)st.db.Exec("ROLLBACK");
    return std::unexpected(result.error());
  }
  // The state's ids and seqs are still unchanged; taking over these results is left to the caller.
  return b.Take();
}

}  // namespace quillot::history::detail
