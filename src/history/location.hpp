// Where the history file lives, and the folder made ready for it.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace quillot::history {

// $XDG_DATA_HOME/quillot/history.db, with ~/.local/share when the variable
// is unset, empty or not absolute. Empty when neither it nor HOME is usable.
std::filesystem::path DefaultFile();

// Makes the file's folder (mode 0700) and checks that it can be written.
Status PrepareFolder(const std::filesystem::path& file);

// "history.db.broken-YYYYMMDD-HHMMSS" beside file, in local time.
std::filesystem::path BrokenName(const std::filesystem::path& file);

}  // namespace quillot::history
