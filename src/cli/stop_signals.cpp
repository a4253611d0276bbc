#include "cli/stop_signals.hpp"

#include <signal.h>

#include <cerrno>
#include <ctime>

#include "core/stop_signals.hpp"

namespace quillot::cli {

StopSignals::StopSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  thread_ = std::thread([this] {
    const sigset_t set = StopSignalSet();
    // Blocked here too, or the default action could end the process first.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int count = 0;
    // A short wait, so that the destructor is never held up for long.
    const timespec tick{0, 200'000'000};
    while (!done_.load()) {
      const int sig = sigtimedwait(&set, nullptr, &tick);
      if (IsStopSignal(sig)) onSignal_(++count);
    }
  });
}

StopSignals::~StopSignals() {
  done_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillot::cli
