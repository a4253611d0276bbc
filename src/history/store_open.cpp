#include "history/store_open.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <vector>

#include "history/owner.hpp"
#include "history/records.hpp"
#include "history/schema.hpp"

namespace quillot::history::detail {

namespace fs = std::filesystem;

namespace {

// A missing file is made here, not by SQLite, so that it is never readable
// by others, not even for a moment. One that exists is not touched: its mode
// is its owner's choice.
void makeOwnFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);  // whatever the umask took away
  ::close(fd);
}

// Set once this process has opened a history: from then on, an open run
// with this process's id may be one of its own.
std::atomic<bool> openedHere{false};

// The figures a run that never reached its end gets from its kept calls.
constexpr const char* kMarkInterrupted =
    "UPDATE runs SET outcome = ?2,"
    " calls = (SELECT count(*) FROM attempts WHERE run_id = ?1),"
    " grants = (SELECT count(*) FROM attempts WHERE run_id = ?1 AND granted = 1),"
    " first_sent_ms = coalesce((SELECT min(sent_at_ms) FROM attempts WHERE run_id = ?1),"
    " first_sent_ms),"
    " first_answered_ms = coalesce((SELECT min(sent_at_ms + rtt_ms) FROM attempts"
    " WHERE run_id = ?1 AND error = ''), first_answered_ms),"
    " accounts = max(accounts, (SELECT count(DISTINCT uid) FROM attempts WHERE run_id = ?1))"
    " WHERE id = ?1 AND outcome IS NULL";

// Runs left open by a process that is gone (killed, crashed, or an earlier
// holder of an id now reused) never reached their end.
DbResult<void> markInterrupted(Database& db) {
  const bool ownMayRun = openedHere.load();
  auto open = db.Prepare("SELECT id, owner_pid, owner_start FROM runs WHERE outcome IS NULL");
  if (!open) return std::unexpected(open.error());
  std::vector<std::int64_t> ended;
  for (;;) {
    auto row = open->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (OwnerGone(static_cast<pid_t>(open->Int(1)), open->Int(2), ownMayRun))
      ended.push_back(open->Int(0));
  }
  if (ended.empty()) return {};
  auto mark = db.Prepare(kMarkInterrupted);
  if (!mark) return std::unexpected(mark.error());
  for (auto id : ended) {
    mark->Reset();
    mark->Bind(1, id);
    mark->Bind(2, std::string_view(kOutcomeInterrupted));
    if (auto r = mark->Step(); !r) return std::unexpected(r.error());
  }
  return {};
}

DbResult<void> useWal(Database& db) {
  // The journal mode is the first read of the file: a file that is not a
  // database says so here.
  auto wal = db.Prepare("PRAGMA journal_mode = WAL");
  if (!wal) return std::unexpected(wal.error());
  auto row = wal->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row || wal->Text(0) != "wal")
    return std::unexpected(DbError{SQLITE_CANTOPEN, "cannot use write-ahead logging"});
  // NORMAL with WAL: a commit survives the process being killed; only a
  // power cut may lose the last ones.
  return db.Exec("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON");
}

}  // namespace

bool IsDamaged(const DbError& e) {
  return e.code == SQLITE_NOTADB || e.code == SQLITE_CORRUPT;
}

DbResult<Database> OpenStore(const fs::path& file, std::optional<std::int64_t> keep,
                             std::chrono::milliseconds busyTimeout) {
  makeOwnFile(file);
  auto db = Database::Open(file);
  if (!db) return db;
  if (db->ReadOnly()) return std::unexpected(DbError{SQLITE_READONLY, "the file is read-only"});
  db->SetBusyWait(busyTimeout, nullptr);
  if (auto r = useWal(*db); !r) return std::unexpected(r.error());
  if (auto r = Migrate(*db); !r) return std::unexpected(r.error());
  if (auto r = db->Exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto tidy = markInterrupted(*db);
  if (tidy && keep) tidy = Prune(*db, *keep);
  if (!tidy) {
    (void)db->Exec("ROLLBACK");
    return std::unexpected(tidy.error());
  }
  if (auto r = db->Exec("COMMIT"); !r) return std::unexpected(r.error());
  openedHere = true;
  return db;
}

DbResult<void> Prune(Database& db, std::int64_t keep) {
  auto del = db.Prepare(
      "DELETE FROM runs WHERE outcome IS NOT NULL AND id NOT IN"
      " (SELECT id FROM runs ORDER BY id DESC LIMIT ?1)");
  if (!del) return std::unexpected(del.error());
  del->Bind(1, std::max<std::int64_t>(keep, 0));
  if (auto r = del->Step(); !r) return std::unexpected(r.error());
  return {};
}

bool MoveAside(const fs::path& file, const fs::path& to) {
  std::error_code ec;
  fs::rename(file, to, ec);
  if (ec) return false;
  // Its journal goes with it: replayed into a fresh file it would do harm.
  fs::rename(fs::path(file.string() + "-wal"), fs::path(to.string() + "-wal"), ec);
  fs::remove(fs::path(file.string() + "-shm"), ec);
  return true;
}

}  // namespace quillot::history::detail
