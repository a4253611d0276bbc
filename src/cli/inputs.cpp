/*
 * Reads the settings file and the cookie text of a headless run, from a file or from standard
 * input, with a size cap on each. openFile opens the path read-only and refuses folders, handing
 * back an Fd that closes the descriptor when it goes out of scope; readAll then drains that
 * descriptor to end of file. LoadSettings parses the text as JSON without exceptions and lays it
 * over the defaults through ConfigFromJSON; ReadCookies may warn about the file's permissions
 * before reading. Every failure comes back as a kInvalidInput error whose text names the file.
 */
#include "cli/inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quillot::cli {

namespace {

// Every failure in this file goes through here, so all of them carry kInvalidInput whatever the
// cause.
std::unexpected<Error> invalid(std::string text) {
  return Fail(ErrorCode::kInvalidInput, std::move(text));
}

// Reads fd to its end, refusing more than limit bytes.
Result<std::string> readAll(int fd, const std::string& what, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return invalid("cannot read " + what + ": " + std::strerror(errno));
    // End of file; an empty file gives an empty string, not an error.
    if (n == 0) return out;
    // Checked before appending, so no more than limit bytes are ever held; with limit 1 << 20 the
    // text reads "larger than 1024 KiB".
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return invalid(what + " is larger than " + std::to_string(limit >> 10) + " KiB");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Move-only owner of a descriptor: declaring the move constructor removes copying, so at most one
// Fd closes a given descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd(fd) {}
  // The source is left holding -1, so returning an Fd by value from openFile does not close the
  // descriptor twice.
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

Result<Fd> openFile(const std::string& path, const std::string& what, struct stat& st) {
  // O_CLOEXEC keeps the descriptor out of child processes; O_NOCTTY stops a terminal path from
  // becoming the controlling terminal.
  Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return invalid("cannot open " + what + " " + path + ": " + std::strerror(errno));
  // fstat on the open descriptor, not stat on the path, so the checks apply to the very file that
  // is then read.
  if (fstat(f.fd, &st) != 0)
    return invalid("cannot read " + what + " " + path + ": " + std::strerror(errno));
  // A folder opens read-only without error but cannot be read as text, so it is refused here with
  // a plain message.
  if (S_ISDIR(st.st_mode)) return invalid(what + " " + path + " is a folder");
  return f;
}

}  // namespace

Result<app::Config> LoadSettings(const std::string& path, app::Config defaults) {
  struct stat st {};
  auto f = openFile(path, "settings file", st);
  if (!f) return std::unexpected(f.error());
  auto text = readAll(f->fd, "settings file " + path, kMaxSettingsBytes);
  if (!text) return std::unexpected(text.error());
  // With exceptions off, bad syntax yields a discarded value instead of throwing.
  auto file = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (file.is_discarded()) return invalid("settings file " + path + " is not valid JSON");
  if (!file.is_object()) return invalid("settings file " + path + " must hold a JSON object");
  // contains() matches the key even when its value is null, so any cookieText key is refused.
  if (file.contains("cookieText"))
    return invalid("settings file " + path +
                   " must not hold cookieText: give the cookies with --cookies FILE or - "
                   "(standard input)");

  // Cleared whatever the caller passed, so the returned settings never carry cookie text.
  defaults.CookieText.clear();
  auto cfg = app::ConfigFromJSON(file, std::move(defaults));
  if (!cfg) return invalid(cfg.error().message);
  return cfg;
}

Result<std::string> ReadCookies(const std::string& path,
                                const std::function<void(std::string_view)>& warn) {
  // Standard input gets neither the folder check nor the permission warning.
  if (path == "-") return readAll(STDIN_FILENO, "standard input", kMaxCookieBytes);
  struct stat st {};
  auto f = openFile(path, "cookie file", st);
  if (!f) return std::unexpected(f.error());
  // Only regular files are checked: mode 0644 warns, 0600 does not, and a pipe or device never
  // warns.
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    warn("warning: other users can read the cookie file " + path + " (chmod 600 " + path + ")");
  return readAll(f->fd, "cookie file " + path, kMaxCookieBytes);
}

}  // namespace quillot::cli
