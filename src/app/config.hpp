// The settings record the page sends with every account-based call.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quillot::app {

inline constexpr std::int64_t kMaxLeadMS = 1000;

struct Config {
  std::string Transport;
  std::string WSSHost;
  std::int32_t SID = 0;
  std::int32_t PID = 0;
  std::string Name;
  std::string CookieText;
  std::int64_t Loops = 0;
  std::int64_t DelayMS = 0;
  std::int64_t Concurrency = 0;
  bool StopAfterSuccess = false;
  std::int64_t TimeoutSec = 0;
  std::string StartAt;
  std::string NotifyURL;  // push address template; empty for none
  // The start time is the service's: its clock is measured and followed.
  bool SyncClock = true;
  // The first loop begins this many ms before the start (0 to kMaxLeadMS).
  std::int64_t LeadMS = 0;
  // With a PID, the first loop exchanges without listing the prizes first.
  bool DirectExchange = false;
  // Stored accounts are remembered in the keyring. The program's setting, not
  // one call's: DefaultConfig answers its state, SetRememberAccounts changes it.
  bool RememberAccounts = false;
  // Runs kept in the history; 0 keeps none.
  std::int64_t HistoryRuns = 200;

  bool operator==(const Config&) const = default;
};

// leadMs outside 0..kMaxLeadMS is an error naming the key.
Status checkLeadMS(std::int64_t ms);

// The values the page starts from.
Config DefaultConfigValue();

// Blank texts and numbers of 0 or less take their fallbacks; texts are trimmed.
// No upper bounds: the page's inputs hold those.
Config normalizeConfig(Config cfg);

// Page JSON to Config. A missing key (or null) is the zero value, unknown keys
// are ignored, and a key of the wrong type fails the call with a text naming it.
Result<Config> ConfigFromJSON(const nlohmann::json& j);

// Carries the cookie text: only ever sent back to the page that owns it.
void to_json(nlohmann::ordered_json& j, const Config& cfg);

// Surrounding Unicode white space removed (ASCII blanks plus the common
// multi-byte spaces), as the page's text fields may carry either.
std::string trimSpace(std::string_view text);

}  // namespace quillot::app
