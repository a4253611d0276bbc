#include "history/history.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "history/location.hpp"
#include "history/schema.hpp"
#include "history/sqlite.hpp"

namespace quillot::history {

namespace fs = std::filesystem;
using detail::Database;
using detail::DbError;
using detail::DbResult;
using detail::Statement;

namespace {

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file that is not a database, is damaged or cannot be opened at all is
// set aside; a busy or locked one is another instance at work, and a failing
// disk is no fault of the file: those are left alone.
bool isBroken(const DbError& e) {
  return e.code == SQLITE_NOTADB || e.code == SQLITE_CORRUPT || e.code == SQLITE_CANTOPEN ||
         e.code == SQLITE_READONLY;
}

// The file is made here, not by SQLite, so that it is never readable by
// others, not even for a moment.
void makeOwnFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
}

// Set once this process has opened a history: from then on, an open run
// with this process's id may be one of its own.
std::atomic<bool> openedHere{false};

// Runs left open by a process that is gone (killed, crashed, or an earlier
// holder of this process's id) never reached their end.
DbResult<void> markInterrupted(Database& db) {
  const bool ownMayRun = openedHere.load();
  auto open = db.Prepare("SELECT id, owner_pid FROM runs WHERE outcome IS NULL");
  if (!open) return std::unexpected(open.error());
  std::vector<std::int64_t> ended;
  for (;;) {
    auto row = open->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto owner = static_cast<pid_t>(open->Int(1));
    const bool gone =
        owner == ::getpid() ? !ownMayRun : owner <= 0 || (::kill(owner, 0) != 0 && errno == ESRCH);
    if (gone) ended.push_back(open->Int(0));
  }
  if (ended.empty()) return {};
  auto mark = db.Prepare(
      "UPDATE runs SET outcome = ?2,"
      " calls = (SELECT count(*) FROM attempts WHERE run_id = ?1),"
      " grants = (SELECT count(*) FROM attempts WHERE run_id = ?1 AND granted = 1)"
      " WHERE id = ?1 AND outcome IS NULL");
  if (!mark) return std::unexpected(mark.error());
  for (auto id : ended) {
    mark->Reset();
    mark->Bind(1, id);
    mark->Bind(2, std::string_view(kOutcomeInterrupted));
    if (auto r = mark->Step(); !r) return std::unexpected(r.error());
  }
  return {};
}

// Keeps the newest `keep` runs; runs still going on are never removed.
DbResult<void> prune(Database& db, std::int64_t keep) {
  auto del = db.Prepare(
      "DELETE FROM runs WHERE outcome IS NOT NULL AND id NOT IN"
      " (SELECT id FROM runs ORDER BY id DESC LIMIT ?1)");
  if (!del) return std::unexpected(del.error());
  del->Bind(1, std::max<std::int64_t>(keep, 0));
  if (auto r = del->Step(); !r) return std::unexpected(r.error());
  return {};
}

DbResult<Database> openFile(const fs::path& file, std::optional<std::int64_t> keep) {
  makeOwnFile(file);
  auto db = Database::Open(file);
  if (!db) return db;
  // The journal mode is the first read of the file: a file that is not a
  // database says so here.
  auto wal = db->Prepare("PRAGMA journal_mode = WAL");
  if (!wal) return std::unexpected(wal.error());
  auto row = wal->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row || wal->Text(0) != "wal")
    return std::unexpected(DbError{SQLITE_CANTOPEN, "cannot use write-ahead logging"});
  wal = Statement();
  // NORMAL with WAL: a commit survives the process being killed; only a
  // power cut may lose the last ones.
  if (auto r = db->Exec("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON"); !r)
    return std::unexpected(r.error());
  if (auto r = detail::Migrate(*db); !r) return std::unexpected(r.error());
  if (auto r = db->Exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto tidy = markInterrupted(*db);
  if (tidy && keep) tidy = prune(*db, *keep);
  if (!tidy) {
    (void)db->Exec("ROLLBACK");
    return std::unexpected(tidy.error());
  }
  if (auto r = db->Exec("COMMIT"); !r) return std::unexpected(r.error());
  return db;
}

bool moveAside(const fs::path& file, const fs::path& to) {
  std::error_code ec;
  fs::rename(file, to, ec);
  if (ec) return false;
  // Its journal goes with it: replayed into a fresh file it would do harm.
  fs::rename(fs::path(file.string() + "-wal"), fs::path(to.string() + "-wal"), ec);
  fs::remove(fs::path(file.string() + "-shm"), ec);
  return true;
}

constexpr const char* kRunColumns =
    "id, kind, started_at, start_at, transport, sid, pid, name, accounts, clock_offset_ms,"
    " clock_uncertainty_ms, first_sent_ms, first_answered_ms,"
    " CASE WHEN outcome IS NULL THEN (SELECT count(*) FROM attempts WHERE run_id = id AND"
    " granted = 1) ELSE grants END,"
    " CASE WHEN outcome IS NULL THEN (SELECT count(*) FROM attempts WHERE run_id = id)"
    " ELSE calls END,"
    " outcome, ended_at";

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
  return r;
}

Error readError(const DbError& e) {
  return Error(ErrorCode::kUnknown, "读取历史记录失败: " + e.message);
}

}  // namespace

// The writer thread's own: its connection and the ids of the runs it wrote.
struct History::Writer {
  Database db;
  std::mutex readMu;  // the reading connection is used by one caller at a time
  Database reader;
  std::unordered_map<RunHandle, std::int64_t> ids;  // with History::mu_
  std::unordered_map<RunHandle, std::int64_t> seqs;
  std::unordered_map<RunHandle, std::int64_t> keeps;
  bool faultSaid = false;
};

History::History(Options options) : options_(std::move(options)) {}

std::unique_ptr<History> History::Open(Options options) {
  std::unique_ptr<History> h(new History(std::move(options)));
  const auto& file = h->options_.file;
  if (file.empty()) {
    h->fault("历史记录已关闭: 找不到数据目录");
    return h;
  }
  if (auto st = PrepareFolder(file); !st) {
    h->fault("历史记录已关闭: " + st.error().message);
    return h;
  }
  auto db = openFile(file, h->options_.keepRuns);
  if (!db && isBroken(db.error())) {
    const auto aside = BrokenName(file);
    if (moveAside(file, aside)) {
      h->fault("历史记录文件无法使用 (" + db.error().message + "), 已移到 " + aside.string() +
               " 并新建");
      db = openFile(file, h->options_.keepRuns);
    }
  }
  if (!db) {
    h->fault("历史记录已关闭: " + file.string() + ": " + db.error().message);
    return h;
  }
  auto reader = Database::Open(file);
  if (!reader) {
    h->fault("历史记录已关闭: " + reader.error().message);
    return h;
  }
  (void)reader->Exec("PRAGMA foreign_keys = ON");
  h->writer_ = std::make_unique<Writer>();
  h->writer_->db = std::move(*db);
  h->writer_->reader = std::move(*reader);
  h->enabled_ = true;
  openedHere = true;
  h->thread_ = std::thread([p = h.get()] { p->writerLoop(); });
  return h;
}

History::~History() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void History::fault(const std::string& line) {
  if (options_.log) options_.log(line);
}

void History::push(Item item) {
  if (!enabled_) return;
  bool sayDropping = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kMaxQueued) {
      sayDropping = !std::exchange(dropping_, true);
    } else {
      queue_.push_back(std::move(item));
      ++pushed_;
      if (queue_.size() == 1 || queue_.size() == kBatchRows) wake_.notify_one();
    }
  }
  if (sayDropping) fault("历史记录写入跟不上, 部分记录未保存");
}

RunHandle History::BeginRun(RunStart start, std::int64_t keepRuns) {
  if (!enabled_) return 0;
  if (keepRuns <= 0) {
    push(Prune{0});
    return 0;
  }
  RunHandle run = 0;
  {
    std::lock_guard lock(mu_);
    run = ++nextRun_;
  }
  push(Begin{run, std::move(start), keepRuns});
  return run;
}

void History::AddCall(RunHandle run, Call call) {
  if (run == 0) return;
  push(Row{run, std::move(call)});
}

void History::EndRun(RunHandle run, RunEnd end) {
  if (run == 0) return;
  push(End{run, std::move(end)});
}

void History::Flush() {
  if (!enabled_) return;
  std::unique_lock lock(mu_);
  const auto target = pushed_;
  flushWanted_ = true;
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= target; });
}

void History::OnChanged(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  changed_ = std::move(changed);
}

std::int64_t History::RunId(RunHandle run) const {
  if (!enabled_) return 0;
  std::lock_guard lock(mu_);
  auto it = writer_->ids.find(run);
  return it == writer_->ids.end() ? 0 : it->second;
}

void History::writerLoop() {
  auto& w = *writer_;
  auto insertRun = w.db.Prepare(
      "INSERT INTO runs (kind, started_at, start_at, transport, sid, pid, name, accounts,"
      " settings, owner_pid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  auto insertCall = w.db.Prepare(
      "INSERT INTO attempts (run_id, seq, loop, uid, action, pid, status, msg, sent_at_ms,"
      " rtt_ms, error, granted, error_code)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  auto endRun = w.db.Prepare(
      "UPDATE runs SET outcome = ?2, ended_at = ?3, clock_offset_ms = ?4,"
      " clock_uncertainty_ms = ?5, first_sent_ms = ?6, first_answered_ms = ?7,"
      " calls = (SELECT count(*) FROM attempts WHERE run_id = ?1),"
      " grants = (SELECT count(*) FROM attempts WHERE run_id = ?1 AND granted = 1)"
      " WHERE id = ?1");
  const bool ready = insertRun && insertCall && endRun;
  if (!ready) fault("历史记录已关闭: 无法准备写入");

  auto step = [&](Statement& s) {
    auto r = s.Step();
    s.Reset();
    return r.has_value() ? DbResult<void>{} : DbResult<void>(std::unexpected(r.error()));
  };

  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and nothing left
    // Rows gather for a short while, so a commit carries many of them.
    const auto deadline = std::chrono::steady_clock::now() + kBatchEvery;
    wake_.wait_until(lock, deadline,
                     [&] { return stop_ || flushWanted_ || queue_.size() >= kBatchRows; });
    flushWanted_ = false;
    std::deque<Item> batch;
    batch.swap(queue_);
    const auto upto = pushed_;
    lock.unlock();

    std::vector<RunHandle> ended;
    std::unordered_map<RunHandle, std::int64_t> newIds;
    bool pruned = false;
    std::optional<std::int64_t> keep;  // the tightest bound this batch brought
    auto bound = [&keep](std::int64_t k) { keep = keep ? std::min(*keep, k) : k; };
    DbResult<void> result = ready ? w.db.Exec("BEGIN IMMEDIATE")
                                  : DbResult<void>(std::unexpected(DbError{0, "not ready"}));
    auto idOf = [&](RunHandle run) -> std::int64_t {
      if (auto it = newIds.find(run); it != newIds.end()) return it->second;
      std::lock_guard idLock(mu_);
      auto it = w.ids.find(run);
      return it == w.ids.end() ? 0 : it->second;
    };
    for (auto& item : batch) {
      if (!result) break;
      if (auto* p = std::get_if<Prune>(&item)) {
        bound(p->keep);
      } else if (auto* b = std::get_if<Begin>(&item)) {
        // Older runs go before this one is added, so the bound holds.
        bound(b->keep);
        w.keeps[b->run] = b->keep;
        auto& s = *insertRun;
        s.Bind(1, std::string_view(b->start.kind));
        s.Bind(2, b->start.startedAt);
        s.Bind(3, b->start.startAt);
        s.Bind(4, std::string_view(b->start.transport));
        s.Bind(5, b->start.sid);
        s.Bind(6, b->start.pid);
        s.Bind(7, std::string_view(b->start.name));
        s.Bind(8, b->start.accounts);
        s.Bind(9, std::string_view(b->start.settings.empty() ? "{}" : b->start.settings));
        s.Bind(10, static_cast<std::int64_t>(::getpid()));
        result = step(s);
        if (result) newIds[b->run] = w.db.LastInsertId();
      } else if (auto* r = std::get_if<Row>(&item)) {
        const auto id = idOf(r->run);
        if (id == 0) continue;  // its run was never written
        auto& s = *insertCall;
        const auto& c = r->call;
        s.Bind(1, id);
        s.Bind(2, ++w.seqs[r->run]);
        s.Bind(3, c.loop);
        s.Bind(4, c.uid);
        s.Bind(5, std::string_view(c.action));
        s.Bind(6, c.pid);
        s.Bind(7, c.status);
        s.Bind(8, std::string_view(c.msg));
        s.Bind(9, c.sentAtMs);
        s.Bind(10, c.rttMs);
        s.Bind(11, std::string_view(c.error));
        s.Bind(12, static_cast<std::int64_t>(c.granted ? 1 : 0));
        s.Bind(13, std::string_view(c.errorCode));
        result = step(s);
      } else if (auto* e = std::get_if<End>(&item)) {
        const auto id = idOf(e->run);
        if (id == 0) continue;
        auto& s = *endRun;
        s.Bind(1, id);
        s.Bind(2, std::string_view(e->end.outcome));
        s.Bind(3, e->end.endedAt != 0 ? e->end.endedAt : nowMillis());
        s.Bind(4, e->end.clockOffsetMs);
        s.Bind(5, e->end.clockUncertaintyMs);
        s.Bind(6, e->end.firstSentMs);
        s.Bind(7, e->end.firstAnsweredMs);
        result = step(s);
        ended.push_back(e->run);
        if (auto k = w.keeps.find(e->run); k != w.keeps.end()) bound(k->second);
      }
    }
    if (result && keep) {
      result = prune(w.db, *keep);
      pruned = result && w.db.Changes() > 0;
    }
    if (result) result = w.db.Exec("COMMIT");
    if (!result) {
      (void)w.db.Exec("ROLLBACK");
      // Said once: a full disk would otherwise fill the log too.
      if (!std::exchange(w.faultSaid, true))
        fault("历史记录写入失败, 本批记录未保存: " + result.error().message);
    }

    // Told before the batch counts as done, so whoever flushed has been told.
    if (result && (!newIds.empty() || !ended.empty() || pruned)) {
      std::function<void()> tell;
      {
        std::lock_guard tellLock(mu_);
        tell = changed_;
      }
      if (tell) tell();
    }

    lock.lock();
    if (result) {
      for (auto& [run, id] : newIds) w.ids[run] = id;
    }

    for (auto run : ended) {
      w.ids.erase(run);
      w.seqs.erase(run);
      w.keeps.erase(run);
    }
    done_ = upto;
    written_.notify_all();
  }
  done_ = pushed_;
  written_.notify_all();
}

Result<std::vector<Run>> History::ListRuns(std::int64_t limit) const {
  if (!enabled_) return std::unexpected(OffError());
  if (limit <= 0) limit = kDefaultListLimit;
  std::lock_guard lock(writer_->readMu);
  auto& db = writer_->reader;
  auto s =
      db.Prepare(std::string("SELECT ") + kRunColumns + " FROM runs ORDER BY id DESC LIMIT ?1");
  if (!s) return std::unexpected(readError(s.error()));
  s->Bind(1, limit);
  std::vector<Run> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return std::unexpected(readError(row.error()));
    if (!*row) break;
    out.push_back(runOf(*s));
  }
  return out;
}

Result<std::vector<Call>> History::RunAttempts(std::int64_t runId) const {
  if (!enabled_) return std::unexpected(OffError());
  std::lock_guard lock(writer_->readMu);
  auto& db = writer_->reader;
  auto known = db.Prepare("SELECT 1 FROM runs WHERE id = ?1");
  if (!known) return std::unexpected(readError(known.error()));
  known->Bind(1, runId);
  auto found = known->Step();
  if (!found) return std::unexpected(readError(found.error()));
  if (!*found) return Fail(ErrorCode::kInvalidInput, "没有这条运行记录: " + std::to_string(runId));
  auto s = db.Prepare(
      "SELECT run_id, seq, loop, uid, action, pid, status, msg, sent_at_ms, rtt_ms, error, granted,"
      " error_code FROM attempts WHERE run_id = ?1 ORDER BY seq");
  if (!s) return std::unexpected(readError(s.error()));
  s->Bind(1, runId);
  std::vector<Call> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return std::unexpected(readError(row.error()));
    if (!*row) break;
    Call c;
    c.runId = s->Int(0);
    c.seq = s->Int(1);
    c.loop = s->Int(2);
    c.uid = s->Int(3);
    c.action = s->Text(4);
    c.pid = s->Int(5);
    c.status = s->Int(6);
    c.msg = s->Text(7);
    c.sentAtMs = s->Real(8);
    c.rttMs = s->Real(9);
    c.error = s->Text(10);
    c.granted = s->Int(11) != 0;
    c.errorCode = s->Text(12);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quillot::history
