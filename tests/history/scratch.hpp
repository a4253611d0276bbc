// A scratch folder per test, and a look at the file with SQLite itself.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/history.hpp"

namespace quillot::testing {

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillot-history-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path File() const { return dir_ / "quillot" / "history.db"; }

 private:
  std::filesystem::path dir_;
};

// The first column of every row a query gives, as text.
inline std::vector<std::string> Query(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << file;
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline history::History::Options Opts(const std::filesystem::path& file,
                                      std::vector<std::string>* log = nullptr,
                                      std::optional<std::int64_t> keep = std::nullopt) {
  return {file, keep, [log](const std::string& line) {
            if (log) log->push_back(line);
          }};
}

inline history::Call CallRow(std::int64_t loop, std::int64_t uid, std::string action = "list") {
  history::Call c;
  c.loop = loop;
  c.uid = uid;
  c.action = std::move(action);
  c.status = 200;
  c.msg = "ok";
  c.sentAtMs = 0.125 * static_cast<double>(loop);
  c.rttMs = 1.5;
  return c;
}

}  // namespace quillot::testing
