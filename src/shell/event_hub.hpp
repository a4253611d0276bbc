// Fans the facade's events out to every page subscriber. emit never blocks:
// each subscriber has a bounded queue, and one that falls that far behind (a
// frozen or vanished page) is dropped instead of holding the sender up.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/emitter.hpp"

namespace quillot::shell {

using EventMessage = std::shared_ptr<const std::string>;

// One subscriber's queue of serialised {"event", "data"} messages.
class Subscription {
 public:
  // Everything queued so far, in order; nullopt once the subscriber was
  // dropped or the hub closed, after which nothing more arrives.
  std::optional<std::vector<EventMessage>> Take();
  bool Dropped() const;

 private:
  friend class EventHub;
  mutable std::mutex mu_;
  std::vector<EventMessage> queue_;
  std::size_t bytes_ = 0;
  bool dropped_ = false;
  bool wakePending_ = false;  // a wake is on its way and has not been answered by Take
  std::function<void(bool dropped)> wake_;
};

class EventHub final : public app::Emitter {
 public:
  struct Limits {
    std::size_t maxMessages = 8192;
    std::size_t maxBytes = 16u << 20;
  };

  EventHub() = default;
  explicit EventHub(Limits limits) : limits_(limits) {}

  // wake is called, from the emitting thread and with the hub's lock held,
  // when the subscription gains messages after a Take (dropped == false) or
  // is dropped (dropped == true). It must only schedule work (post to the
  // subscriber's own executor), never block.
  std::shared_ptr<Subscription> Subscribe(std::function<void(bool dropped)> wake);
  void Unsubscribe(const std::shared_ptr<Subscription>& sub);

  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;

  // Drops every subscriber and ignores later events; once it returns no wake
  // callback runs again.
  void Close();

  std::size_t SubscriberCount() const;

 private:
  void dropLocked(Subscription& sub);

  Limits limits_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

}  // namespace quillot::shell
