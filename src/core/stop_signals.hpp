// The signals that end the program the way a close would: Ctrl-C and
// SIGTERM. The window, the server and the command line all block, wait for
// or take this one set.
#pragma once

#include <signal.h>

#include <algorithm>
#include <array>

namespace quillot {

inline constexpr std::array<int, 2> kStopSignals{SIGINT, SIGTERM};

inline sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

inline bool IsStopSignal(int sig) {
  return std::ranges::find(kStopSignals, sig) != kStopSignals.end();
}

}  // namespace quillot
