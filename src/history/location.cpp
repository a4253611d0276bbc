/*
 * Finds the default history path from the environment, readies its folder and names the place a
 * damaged file is moved to.
 */
#include "history/location.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "core/time_text.hpp"

namespace quillot::history {

namespace fs = std::filesystem;

fs::path DefaultFile() {
  fs::path base;
  // A relative XDG_DATA_HOME falls through to HOME rather than being used.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".local" / "share";
  } else {
    return {};
  }
  return base / "quillot" / "history.db";
}

Status PrepareFolder(const fs::path& file) {
  const auto dir = file.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return Fail(ErrorCode::kInvalidInput, "cannot make " + dir.string() + ": " + ec.message());
  // Only this program's own folder is narrowed; the ones above it are the user's.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return Fail(ErrorCode::kInvalidInput,
                "cannot write " + dir.string() + ": " + std::strerror(errno));
  return Ok();
}

fs::path BrokenName(const fs::path& file) {
  const std::string stamp = FormatTime(std::time(nullptr), Zone::kLocal, "%Y%m%d-%H%M%S");
  // The stamp is appended to the full name, extension included.
  return fs::path(file.string() + ".broken-" + stamp);
}

}  // namespace quillot::history
