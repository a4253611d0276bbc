// The monitor's keep-awake hook on the desktop: a sleep lock of the login
// manager, asked for on a thread of its own. A system bus that hangs holds
// only that thread; the run goes on, and a lock that arrives after the run
// has ended is let go at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "monitor/hooks.hpp"

namespace quillot::app {

class DesktopKeepAwake final : public monitor::KeepAwake {
 public:
  // onFailure gets the reason when no lock could be had; it is called on the
  // asking thread, and never once this object is gone.
  explicit DesktopKeepAwake(std::function<void(std::string)> onFailure,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~DesktopKeepAwake() override;
  DesktopKeepAwake(const DesktopKeepAwake&) = delete;
  DesktopKeepAwake& operator=(const DesktopKeepAwake&) = delete;

  void Request(std::string why) override;
  void Release() override;

  // Asks still waiting for the login manager's answer.
  int Pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quillot::app
