/*
 * Collects grants from the caller's thread under one mutex and hands notices to a worker thread
 * that calls deliver_ outside the lock. Grants build up in group_ until its window ends or Drain
 * asks for a flush, then become one notice in the bounded outbox. RunEnded flushes the group and
 * adds a summary. RunStarted resets the per-run state and sets the address stamped on each later
 * job.
 */
#include "app/notifier.hpp"

namespace quillot::app {

Notifier::Notifier(Deliver deliver, std::chrono::milliseconds window)
    : deliver_(std::move(deliver)), window_(window), worker_([this] { work(); }) {}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  idle_.notify_all();
  worker_.join();
}

void Notifier::RunStarted(std::string url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
  runGrants_.clear();
  group_.clear();
}

void Notifier::Granted(Grant grant) {
  {
    std::lock_guard lock(mu_);
    // The window starts at the group's first grant, so later grants never push the deadline back.
    if (group_.empty()) groupDue_ = std::chrono::steady_clock::now() + window_;
    runGrants_.push_back(grant);
    group_.push_back(std::move(grant));
  }
  wake_.notify_all();
}

void Notifier::RunEnded() {
  {
    std::lock_guard lock(mu_);
    if (!group_.empty()) enqueue(GrantNotice(group_));
    group_.clear();
    if (!runGrants_.empty()) enqueue(SummaryNotice(runGrants_));
    runGrants_.clear();
  }
  wake_.notify_all();
}

std::size_t Notifier::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Notifier::Drain() {
  std::unique_lock lock(mu_);
  flushGroup_ = true;
  wake_.notify_all();
  // stop_ also ends the wait, so Drain cannot hang once the destructor has run.
  idle_.wait(lock, [this] { return stop_ || (outbox_.empty() && group_.empty() && !delivering_); });
  flushGroup_ = false;
}

void Notifier::enqueue(Notice n) {
  if (outbox_.size() >= kMaxQueued) {
    ++dropped_;
    return;
  }
  outbox_.push_back({std::move(n), url_});
}

void Notifier::work() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!group_.empty() && (flushGroup_ || std::chrono::steady_clock::now() >= groupDue_)) {
      enqueue(GrantNotice(group_));
      group_.clear();
    }
    if (!outbox_.empty()) {
      Job job = std::move(outbox_.front());
      outbox_.pop_front();
      delivering_ = true;
      // Unlocked so grants keep arriving during a slow delivery.
      lock.unlock();
      // Delivery reports its own failures; nothing it does may end this thread.
      try {
        deliver_(job.notice, job.url);
      } catch (...) {
      }
      lock.lock();
      delivering_ = false;
      continue;
    }
    idle_.notify_all();
    if (group_.empty())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, groupDue_);
  }
}

}  // namespace quillot::app
