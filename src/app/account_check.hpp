// The account check: one points query per account, to find expired cookies
// before they cost an opening.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quillot::app {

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
