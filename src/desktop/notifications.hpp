// Desktop notifications through the session's freedesktop notification
// service (org.freedesktop.Notifications over D-Bus).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillot::desktop {

class Notifications {
 public:
  // busAddress: a D-Bus address to use instead of the session bus (tests run
  // a private bus); empty means the session bus of the environment.
  explicit Notifications(std::string busAddress = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Shows one notification; blocks for at most the timeout. Safe from any
  // thread. A lost bus connection is opened again on the next call.
  Status Notify(std::string_view title, std::string_view body);

 private:
  struct Bus;
  std::string address_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;  // guards bus_
  std::unique_ptr<Bus> bus_;
};

}  // namespace quillot::desktop
