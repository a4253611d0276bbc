// The texts of the notifications a run raises: one per group of grants, and
// a summary at its end. They name account, prize, time and loop only: never
// anything from the cookie.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace quillot::app {

struct Notice {
  std::string Title;
  std::string Body;

  bool operator==(const Notice&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Notice& n);

struct Grant {
  std::int64_t Loop = 0;
  std::int64_t UID = 0;
  std::string Prize;
  std::chrono::system_clock::time_point At;
};

// One line per grant, in order; at most a screenful, then a count of the rest.
Notice GrantNotice(std::span<const Grant> grants);
Notice SummaryNotice(std::span<const Grant> grants);
Notice TestNotice();

}  // namespace quillot::app
