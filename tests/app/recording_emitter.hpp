// An Emitter that keeps every event, for tests of what reaches the page.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/emitter.hpp"

namespace quillot::testing {

class RecordingEmitter : public app::Emitter {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload);
  }

  std::vector<std::pair<std::string, nlohmann::ordered_json>> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<nlohmann::ordered_json> Of(std::string_view name) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& [n, p] : All())
      if (n == name) out.push_back(p);
    return out;
  }
  // The "message" of each "gui:monitor-state" event, in order.
  std::vector<std::string> States() const {
    std::vector<std::string> out;
    for (auto& p : Of(app::kEventMonitorState)) out.push_back(p["message"].get<std::string>());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

}  // namespace quillot::testing
