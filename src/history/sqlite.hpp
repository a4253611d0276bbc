// A thin owner of a SQLite connection and its statements. Values always go in
// as bound parameters, never into the SQL text. Not thread-safe: one thread
// uses a connection at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillot::history::detail {

// A failure keeps SQLite's primary result code, so a caller can tell a file
// that is not a database from one that is busy.
struct DbError {
  int code = 0;
  std::string message;
};
template <class T>
using DbResult = std::expected<T, DbError>;

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Parameters count from 1.
  void Bind(int index, std::int64_t v);
  void Bind(int index, double v);
  void Bind(int index, std::string_view v);
  void Bind(int index, std::nullopt_t);
  template <class T>
  void Bind(int index, const std::optional<T>& v) {
    if (v) {
      Bind(index, *v);
    } else {
      Bind(index, std::nullopt);
    }
  }

  // True when a row is ready, false when done.
  DbResult<bool> Step();
  void Reset();  // ready to run again, bindings cleared

  bool IsNull(int column) const;
  std::int64_t Int(int column) const;
  double Real(int column) const;
  std::string Text(int column) const;
  std::optional<std::int64_t> OptInt(int column) const;
  std::optional<double> OptReal(int column) const;
  std::optional<std::string> OptText(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  ~Database();

  // Read and write, made when missing (read only when the file allows no
  // more: see ReadOnly).
  static DbResult<Database> Open(const std::filesystem::path& file);

  // True when SQLite could open the file for reading only.
  bool ReadOnly() const;
  // How long a statement waits for another connection's lock before it
  // fails busy; it fails at once when giveUp (if given) becomes true.
  void SetBusyWait(std::chrono::milliseconds timeout, const std::atomic<bool>* giveUp);
  // Makes the statement running on another thread fail soon; safe to call
  // from any thread while the connection is open.
  void Interrupt();

  DbResult<void> Exec(std::string_view sql);  // statements without parameters
  DbResult<Statement> Prepare(std::string_view sql);
  // The single integer a statement such as a pragma answers.
  DbResult<std::int64_t> QueryInt(std::string_view sql);
  std::int64_t LastInsertId() const;
  // Rows the latest insert, update or delete touched.
  std::int64_t Changes() const;
  DbError LastError() const;

  struct BusyWait;  // the busy handler's settings

 private:
  explicit Database(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<BusyWait> busy_;  // what the busy handler reads
};

}  // namespace quillot::history::detail
