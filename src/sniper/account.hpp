// One account of the cookie text: the unit the runner and the facade work on.
#pragma once

#include <cstdint>
#include <string>

namespace quillot::sniper {

// Cookie is the account's secret: it has no JSON form and must never reach a
// log line, an event or an error text.
struct Account {
  std::int64_t UID = 0;
  std::string Cookie;
};

}  // namespace quillot::sniper
