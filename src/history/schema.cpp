#include "history/schema.hpp"

#include <array>
#include <string>

namespace quillot::history::detail {

namespace {

// Step n brings version n to n + 1. Steps are only ever added.
constexpr std::array<const char*, kSchemaVersion> kSteps = {
    R"(
CREATE TABLE runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  start_at INTEGER,
  transport TEXT NOT NULL DEFAULT '',
  sid INTEGER NOT NULL DEFAULT 0,
  pid INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL DEFAULT '',
  accounts INTEGER NOT NULL DEFAULT 0,
  settings TEXT NOT NULL DEFAULT '{}',
  clock_offset_ms REAL,
  clock_uncertainty_ms REAL,
  first_sent_ms REAL,
  first_answered_ms REAL,
  grants INTEGER NOT NULL DEFAULT 0,
  calls INTEGER NOT NULL DEFAULT 0,
  outcome TEXT,
  ended_at INTEGER,
  owner_pid INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX runs_by_start ON runs (started_at DESC);
CREATE INDEX runs_open ON runs (owner_pid) WHERE outcome IS NULL;
CREATE TABLE attempts (
  run_id INTEGER NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  loop INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  action TEXT NOT NULL,
  pid INTEGER NOT NULL,
  status INTEGER NOT NULL,
  msg TEXT NOT NULL,
  sent_at_ms REAL NOT NULL,
  rtt_ms REAL NOT NULL,
  error TEXT NOT NULL,
  granted INTEGER NOT NULL,
  PRIMARY KEY (run_id, seq)
) WITHOUT ROWID;
)",
    // A call's error code beside its text, so that no reader goes by wording;
    // the owner's start time beside its id, so a reused id is told apart;
    // and the calls of a run that could not be written.
    R"(
ALTER TABLE attempts ADD COLUMN error_code TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN owner_start INTEGER NOT NULL DEFAULT 0;
ALTER TABLE runs ADD COLUMN lost_calls INTEGER NOT NULL DEFAULT 0;
)",
};

}  // namespace

DbResult<void> Migrate(Database& db) {
  // IMMEDIATE takes the write lock first, so two instances never both step.
  if (auto r = db.Exec("BEGIN IMMEDIATE"); !r) return r;
  auto fail = [&db](DbError e) -> DbResult<void> {
    (void)db.Exec("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  auto version = db.QueryInt("PRAGMA user_version");
  if (!version) return fail(version.error());
  if (*version > kSchemaVersion)
    return fail(
        DbError{0, "history file is from a newer version (" + std::to_string(*version) + ")"});
  for (auto v = *version; v < kSchemaVersion; ++v) {
    if (auto r = db.Exec(kSteps[static_cast<std::size_t>(v)]); !r) return fail(r.error());
  }
  if (*version != kSchemaVersion) {
    // A pragma takes no parameter; the value is our own constant.
    if (auto r = db.Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion)); !r)
      return fail(r.error());
  }
  return db.Exec("COMMIT");
}

}  // namespace quillot::history::detail
