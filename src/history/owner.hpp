// Which process a run belongs to: its id together with its start time, so an
// id the system has since given to another process does not keep a dead
// run going.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace quillot::history::detail {

// When process pid started, in clock ticks since boot (/proc/<pid>/stat);
// none when there is no such process or no /proc to ask.
std::optional<std::int64_t> ProcessStart(pid_t pid);

// ProcessStart of this process, 0 when unknown.
std::int64_t OwnStart();

// Whether the run's owner (as written: id and start time, 0 when unknown)
// is gone. ownMayRun: this process may have runs of its own going on.
bool OwnerGone(pid_t owner, std::int64_t ownerStart, bool ownMayRun);

}  // namespace quillot::history::detail
