// The settings record the page sends with every account-based call, and the
// one table that says what each of its keys may hold.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/setting_fallbacks.hpp"

namespace quillot::app {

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
  // The first loop begins this many ms before the start (within its row's limits).
  std::int64_t LeadMS = 0;
  // With a PID, the first loop exchanges without listing the prizes first.
  bool DirectExchange = false;
  // With SyncClock: each account's first call leaves when it reaches the
  // service at the start, measured in send time by the clock probes.
  bool AimArrival = true;
  // Stored accounts are remembered in the keyring. The program's setting, not
  // one call's: DefaultConfig answers its state, SetRememberAccounts changes it.
  bool RememberAccounts = false;
  // Runs kept in the history; 0 keeps none.
  std::int64_t HistoryRuns = 200;
  // The web page the login window opens; an http(s) address.
  std::string LoginURL;

  bool operator==(const Config&) const = default;
};

// What happens to a key's value once its type is right.
enum class SettingRule {
  kKept,           // taken as given
  kTrimmed,        // surrounding white space removed
  kBlankFallback,  // blank after trimming takes the fallback; otherwise kept as given
  kPositive,       // 0 or less takes the fallback; min..max are the form's limits only
  kBounded,        // outside min..max refuses the call, naming the key
  kWebAddress,     // trimmed; blank takes the fallback; not an http(s) address refuses the call
};

// One row of the settings table. The value fields hold the member's type:
// text as string_view, numbers as int64_t, switches as bool.
struct Setting {
  using Field = std::variant<std::string Config::*, std::int32_t Config::*, std::int64_t Config::*,
                             bool Config::*>;
  using Value = std::variant<std::string_view, std::int64_t, bool>;

  std::string_view key;  // the page's name for it
  Field field;
  Value defaultValue;  // what the page starts from
  SettingRule rule = SettingRule::kKept;
  Value fallback{};               // for kBlankFallback, kPositive and kWebAddress
  std::int64_t min = 0, max = 0;  // every number: the form's limits, refused beyond for kBounded
};

// Every key, in the order the page's record declares them.
std::span<const Setting> SettingsTable();

// The table as the page and the command line read it:
// {"settings": [{"key", "type", "default", "fallback"?, "min"?, "max"?}…],
//  "maxLogEntries": n}; every integer row has "min" and "max".
nlohmann::ordered_json SettingsSchema();

// The values the page starts from.
Config DefaultConfigValue();

// The limits of the table: a bounded key outside its range is an error naming it.
Status CheckLimits(const Config& cfg);

// Blank texts and numbers of 0 or less take their fallbacks; texts are trimmed.
// No limits are checked here: CheckLimits (through ConfigFromJSON) did that.
Config normalizeConfig(Config cfg);

// An absolute http or https address with a host, free of white space and
// control characters: what a page may be opened on.
bool IsWebAddress(std::string_view text);

// Page JSON to Config, checked once here against the table. A missing key (or
// null) keeps base's value (the zero value unless given), unknown keys are
// ignored, and a key of the wrong type or outside its limits fails the call
// with a text naming it.
Result<Config> ConfigFromJSON(const nlohmann::json& j, Config base = {});

// Carries the cookie text: only ever sent back to the page that owns it.
void to_json(nlohmann::ordered_json& j, const Config& cfg);

}  // namespace quillot::app
