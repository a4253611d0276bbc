/*
 * Wraps the SQLite C API: Database owns a connection and its busy-wait settings, and Statement
 * owns a prepared statement; each closes or finalizes what it holds when destroyed or assigned
 * over. Failures come back as DbError with the primary result code and SQLite's message. A busy
 * handler of its own replaces SQLite's timeout, so a wait for another connection's lock can be cut
 * short by an outside atomic flag.
 */
#include "history/sqlite.hpp"

#include <sqlite3.h>

#include <thread>

namespace quillot::history::detail {

namespace {

// How long a writer waits for another instance's transaction to end.
constexpr int kBusyTimeoutMs = 5000;

DbError errorOf(sqlite3* db, int rc) {
  // Masking to the low byte keeps only the primary result code; with no connection, the message
  // comes from the code alone.
  return DbError{rc & 0xFF, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

}  // namespace

// Finalizes the statement held now before taking other's, which is left empty.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::Bind(int index, std::int64_t v) {
  sqlite3_bind_int64(stmt_, index, v);
}

void Statement::Bind(int index, double v) {
  sqlite3_bind_double(stmt_, index, v);
}

void Statement::Bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so v need not outlive the call.
  sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::Bind(int index, std::nullopt_t) {
  sqlite3_bind_null(stmt_, index);
}

DbResult<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(errorOf(sqlite3_db_handle(stmt_), rc));
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // Bindings are cleared as well, so a reused statement starts with every parameter NULL.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::Real(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::Text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  // A NULL column gives an empty string, the same as empty text.
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::int64_t> Statement::OptInt(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int(column);
}

std::optional<double> Statement::OptReal(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Real(column);
}

std::optional<std::string> Statement::OptText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

struct Database::BusyWait {
  std::chrono::milliseconds timeout{kBusyTimeoutMs};
  const std::atomic<bool>* giveUp = nullptr;
  std::chrono::steady_clock::time_point since;
};

namespace {

// SQLite's own wait, but one that can be told to give up: a writer stalled
// on another instance's lock must not hold the program's exit.
int busyHandler(void* arg, int count) {
  auto& wait = *static_cast<Database::BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  // count is 0 on the first call of each wait, which restarts the clock.
  if (count == 0) wait.since = now;
  if (wait.giveUp && wait.giveUp->load()) return 0;
  if (now - wait.since >= wait.timeout) return 0;
  // Sleeps 1 ms for the first ten tries, then 10 ms, never past the timeout: with a 5000 ms
  // timeout, 4995 ms gone and count 12, the step is 5 ms.
  const auto step = std::min<std::chrono::steady_clock::duration>(
      std::chrono::milliseconds(count < 10 ? 1 : 10), wait.timeout - (now - wait.since));
  std::this_thread::sleep_for(step);
  return 1;
}

}  // namespace

Database::Database() = default;

// busy_ is on the heap, so the pointer handed to SQLite stays valid when the Database is moved.
Database::Database(sqlite3* db) : db_(db), busy_(std::make_unique<BusyWait>()) {
  if (db_) sqlite3_busy_handler(db_, busyHandler, busy_.get());
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busy_(std::move(other.busy_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    busy_ = std::move(other.busy_);
  }
  return *this;
}

bool Database::ReadOnly() const {
  return sqlite3_db_readonly(db_, "main") == 1;
}

void Database::SetBusyWait(std::chrono::milliseconds timeout, const std::atomic<bool>* giveUp) {
  busy_->timeout = timeout;
  busy_->giveUp = giveUp;
}

void Database::Interrupt() {
  if (db_) sqlite3_interrupt(db_);
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

DbResult<Database> Database::Open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // Wrapped before rc is checked, so a handle SQLite gives back even on failure is closed, after
  // errorOf has read its message.
  Database db(raw);
  if (rc != SQLITE_OK) return std::unexpected(errorOf(raw, rc));
  sqlite3_extended_result_codes(raw, 0);
  return db;
}

DbResult<void> Database::Exec(std::string_view sql) {
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(errorOf(db_, rc));
  return {};
}

DbResult<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(errorOf(db_, rc));
  return Statement(stmt);
}

DbResult<std::int64_t> Database::QueryInt(std::string_view sql) {
  auto st = Prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  // A query that yields no row is an error, not zero.
  if (!*row) return std::unexpected(DbError{SQLITE_ERROR, "no row"});
  return st->Int(0);
}

std::int64_t Database::LastInsertId() const {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Database::Changes() const {
  // Rows changed by the most recent statement on this connection.
  return sqlite3_changes64(db_);
}

DbError Database::LastError() const {
  return errorOf(db_, sqlite3_errcode(db_));
}

}  // namespace quillot::history::detail
