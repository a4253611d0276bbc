// Keeps the machine from sleeping or going idle while held: a "block"
// inhibitor of the system's login manager (org.freedesktop.login1 over
// D-Bus). The lock lives as long as the file descriptor it hands back.
#pragma once

#include <chrono>
#include <string>

#include "core/error.hpp"

namespace quillot::desktop {

class Inhibitor {
 public:
  // Asks the login manager on the system bus (DBUS_SYSTEM_BUS_ADDRESS when
  // set) for a lock against sleep and idle; blocks for at most the timeout.
  static Result<Inhibitor> Acquire(std::string why,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(2));

  Inhibitor(Inhibitor&& other) noexcept;
  Inhibitor& operator=(Inhibitor&& other) noexcept;
  Inhibitor(const Inhibitor&) = delete;
  Inhibitor& operator=(const Inhibitor&) = delete;
  ~Inhibitor();

  // Lets go of the lock at once; the destructor does the same.
  void Release() noexcept;
  bool Held() const noexcept { return fd_ >= 0; }

 private:
  explicit Inhibitor(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quillot::desktop
