// The account check: one points query per account, to find expired cookies
// before they cost an opening.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quillot::app {

// A timed run whose start is at least kPreStartCheckMin away checks its
// accounts on its own kPreStartCheckLead before the start: late enough to
// catch a cookie that expired meanwhile, early enough to replace it.
inline constexpr std::chrono::seconds kPreStartCheckMin{90};
inline constexpr std::chrono::seconds kPreStartCheckLead{60};

struct AccountCheck {
  std::int64_t UID = 0;
  std::int64_t Line = 0;  // of the cookie text, as the account preview counts it
  bool Ok = false;        // status 200 and no error
  std::int32_t Status = 0;
  std::string Msg;
  std::int64_t Points = 0;  // AvailableScore
  std::int64_t RttMs = 0;
  std::string Error;
};

void to_json(nlohmann::ordered_json& j, const AccountCheck& c);

}  // namespace quillot::app
