// The history's tables, and the steps that bring an older file up to date.
#pragma once

#include "history/sqlite.hpp"

namespace quillot::history::detail {

// The newest schema version this program writes (PRAGMA user_version).
inline constexpr std::int64_t kSchemaVersion = 2;

// Applies the missing steps in one transaction; safe when another instance
// migrates at the same time. A file from a newer program is left as it is
// and reported as an error with code 0.
DbResult<void> Migrate(Database& db);

}  // namespace quillot::history::detail
