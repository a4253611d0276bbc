/*
 * Holds the hub's subscriber list and each subscriber's queue, each under its own mutex, always
 * taken hub first and then subscriber. emit serialises an event once and appends the same shared
 * text to every queue, waking a subscriber only on the first message since its last Take. A
 * subscriber whose queue is full is dropped and removed from the list. Close drops every
 * subscriber and makes later emit calls and subscriptions do nothing.
 */
#include "shell/event_hub.hpp"

#include <algorithm>
#include <utility>

namespace quillot::shell {

std::optional<std::vector<EventMessage>> Subscription::Take() {
  std::lock_guard lock(mu_);
  if (dropped_) return std::nullopt;
  // Clearing wakePending_ lets the next emit wake the subscriber again; without it, a reader that
  // drained its queue would never hear of new messages.
  bytes_ = 0;
  wakePending_ = false;
  return std::exchange(queue_, {});
}

bool Subscription::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// wake_ is set before any lock because the subscription is not yet shared. On a closed hub the
// subscription comes back already dropped and is never listed, so its wake is never called.
std::shared_ptr<Subscription> EventHub::Subscribe(std::function<void(bool dropped)> wake) {
  auto sub = std::make_shared<Subscription>();
  sub->wake_ = std::move(wake);
  std::lock_guard lock(mu_);
  if (closed_) {
    sub->dropped_ = true;
  } else {
    subs_.push_back(sub);
  }
  return sub;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(mu_);
  // Removing a subscription that was already dropped, and so already erased, changes nothing.
  std::erase(subs_, sub);
}

// Called with the hub's mutex held. The subscriber's own lock is released before wake runs.
void EventHub::dropLocked(Subscription& sub) {
  {
    std::lock_guard lock(sub.mu_);
    sub.dropped_ = true;
    sub.queue_.clear();
    sub.bytes_ = 0;
  }
  if (sub.wake_) sub.wake_(true);
}

void EventHub::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  // Serialised once for all subscribers; texts from the service may hold
  // invalid UTF-8, which must not turn an event into an exception.
  nlohmann::ordered_json message;
  message["event"] = std::string(name);
  message["data"] = payload;
  auto text = std::make_shared<const std::string>(
      message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));

  std::lock_guard lock(mu_);
  if (closed_) return;
  for (auto it = subs_.begin(); it != subs_.end();) {
    Subscription& sub = **it;
    bool overflow = false;
    bool wake = false;
    {
      std::lock_guard subLock(sub.mu_);
      // One oversized event still passes to an empty queue.
      if (sub.queue_.size() >= limits_.maxMessages ||
          (!sub.queue_.empty() && sub.bytes_ + text->size() > limits_.maxBytes)) {
        overflow = true;
      } else {
        sub.queue_.push_back(text);
        sub.bytes_ += text->size();
        wake = !std::exchange(sub.wakePending_, true);
      }
    }
    if (overflow) {
      dropLocked(sub);
      it = subs_.erase(it);
      continue;
    }
    if (wake && sub.wake_) sub.wake_(false);
    ++it;
  }
}

void EventHub::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& sub : subs_) dropLocked(*sub);
  subs_.clear();
}

std::size_t EventHub::SubscriberCount() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace quillot::shell
