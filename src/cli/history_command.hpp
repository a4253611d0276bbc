// `quillot history`: the kept runs, and one run's calls, on a terminal.
#pragma once

#include <span>

namespace quillot::cli {

// args are those after "history":
//   [--json] [--limit N]        the runs, newest first
//   RUN [--json | --csv]        one run's calls
// Returns the process's exit status (see cli.hpp).
int History(std::span<const char* const> args);

}  // namespace quillot::cli
