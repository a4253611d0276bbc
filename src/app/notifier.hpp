// Turns a run's grants into notifications: grants within one second of the
// first of a group go out as one, and the end of a run with grants adds a
// summary. Delivery runs on a thread of its own, so a slow desktop or push
// service never holds up the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/notices.hpp"

namespace quillot::app {

class Notifier {
 public:
  // Called on the notifier's thread, one notice at a time, with the push
  // address of the run that raised it.
  using Deliver = std::function<void(const Notice& notice, const std::string& url)>;

  static constexpr std::chrono::milliseconds kGroupWindow{1000};
  // Beyond this many notices waiting, new ones are dropped (and counted).
  static constexpr std::size_t kMaxQueued = 64;

  explicit Notifier(Deliver deliver, std::chrono::milliseconds window = kGroupWindow);
  ~Notifier();  // waits for a delivery in progress; what still waits is dropped
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void RunStarted(std::string url);
  void Granted(Grant grant);
  // The group in progress goes out at once, then the summary if there were grants.
  void RunEnded();

  std::size_t Dropped() const;

  // Blocks until nothing waits to go out and no delivery is under way: for a
  // program that exits after a run, whose last notices would otherwise be
  // cut off. A group still in its window goes out at once. Each delivery is
  // bounded by its own limits, so this is too.
  void Drain();

 private:
  struct Job {
    Notice notice;
    std::string url;
  };
  void enqueue(Notice n);  // with mu_ held
  void work();

  Deliver deliver_;
  const std::chrono::milliseconds window_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // outbox empty and nothing being delivered
  bool stop_ = false;
  bool delivering_ = false;
  bool flushGroup_ = false;  // Drain asked for the group in its window
  std::string url_;
  std::vector<Grant> runGrants_;
  std::vector<Grant> group_;
  std::chrono::steady_clock::time_point groupDue_;
  std::deque<Job> outbox_;
  std::size_t dropped_ = 0;
  std::thread worker_;  // last: started once everything above exists
};

}  // namespace quillot::app
