#include "history/owner.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace quillot::history::detail {

std::optional<std::int64_t> ProcessStart(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  const std::string stat{std::istreambuf_iterator<char>(in), {}};
  // The name, in parentheses, may hold spaces and parentheses itself: the
  // fields are counted from the last ')'. starttime is field 22, the 20th
  // after it (field 3, the state, is the first).
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20; ++i)
    if (!(fields >> field)) return std::nullopt;
  try {
    return std::stoll(field);
  } catch (...) {
    return std::nullopt;
  }
}

std::int64_t OwnStart() {
  static const std::int64_t start = ProcessStart(::getpid()).value_or(0);
  return start;
}

bool OwnerGone(pid_t owner, std::int64_t ownerStart, bool ownMayRun) {
  if (owner <= 0) return true;
  if (ownerStart != 0) {
    const auto now = ProcessStart(owner);
    // No /proc to ask: only the id is left to go by.
    if (now || OwnStart() != 0) return now != ownerStart;
  }
  if (owner == ::getpid()) return !ownMayRun;
  return ::kill(owner, 0) != 0 && errno == ESRCH;
}

}  // namespace quillot::history::detail
