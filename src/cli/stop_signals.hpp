// Ctrl-C (SIGINT) and SIGTERM for a headless run. The program blocks both in
// every thread before any starts; this watches for them on a thread of its
// own and hands each one to a callback with its count (1 for the first).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace quillot::cli {

class StopSignals {
 public:
  // Starts watching at once. onSignal runs on the watcher thread.
  explicit StopSignals(std::function<void(int count)> onSignal);
  ~StopSignals();  // stops watching within a fraction of a second
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::function<void(int)> onSignal_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace quillot::cli
