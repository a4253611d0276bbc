// Opening the history file and putting it right: the file made private, the
// schema brought up to date, runs whose process is gone marked interrupted
// (their figures rebuilt from their calls), old runs pruned, and a file that
// SQLite finds damaged set aside.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "history/sqlite.hpp"

namespace quillot::history::detail {

// Damaged as SQLite itself sees it. Only such a file is ever set aside: one
// that is read-only, locked or cannot be opened is healthy and left alone.
bool IsDamaged(const DbError& e);

// The writing connection, ready: a read-only file is an error (SQLITE_READONLY).
DbResult<Database> OpenStore(const std::filesystem::path& file, std::optional<std::int64_t> keep,
                             std::chrono::milliseconds busyTimeout);

// Renames file (and its journal) to `to`; false when it could not.
bool MoveAside(const std::filesystem::path& file, const std::filesystem::path& to);

// Keeps the newest `keep` runs; runs still going on are never removed.
DbResult<void> Prune(Database& db, std::int64_t keep);

}  // namespace quillot::history::detail
