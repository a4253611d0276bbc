// `quillot run`: a headless front end on the facade. Like the page, it only
// calls the facade's named operations and shows their events and results.
#pragma once

#include <span>

#include "app/service_options.hpp"

namespace quillot::cli {

// Exit statuses of a run.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;    // bad usage or settings
inline constexpr int kExitNoGrant = 3;  // a monitor ended without a grant
inline constexpr int kExitInterrupted = 130;

// args are those after "run". Call from main, with the stop signals blocked
// and no other thread started yet. The returned status is the process's;
// an interrupted run may end the process itself with kExitInterrupted.
// service: where the run's clients go, unless it is a rehearsal.
int Run(std::span<const char* const> args, const app::ServiceOptions& service);

}  // namespace quillot::cli
