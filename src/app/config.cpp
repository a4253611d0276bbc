/*
 * Turns the page's settings JSON into a Config and back, all driven by one table, kSettings, with
 * one row per key. ConfigFromJSON walks the rows in order. For each row, readKey enforces the JSON
 * type and checkRule applies the row's refusals. normalizeConfig runs afterwards to trim text and
 * fill in fallbacks. DefaultConfigValue, SettingsSchema and to_json walk the same rows, so a key
 * added to the table reaches all of them at once. A static_assert rejects, at compile time, any
 * number row whose limits are inconsistent.
 */
#include "app/config.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/oplog.hpp"
#include "core/text.hpp"
#include "transport/endpoints.hpp"

namespace quillot::app {

namespace {

using R = SettingRule;

// The form's upper limit for sid and pid, whose members are int32_t; readInt refuses larger JSON
// values for them anyway.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Each key once: its default, its rule, its fallback and, for every number,
// its limits. Validation, defaults, the schema the page and the command line
// read, and the JSON form all come from here. A kBounded row refuses a value
// outside its limits; on the other rows the limits are the form's (its inputs
// allow no more), and the program itself takes any value, as the command
// line always did (loops 20000 from a settings file runs 20000 loops).
constexpr std::array<Setting, 20> kSettings{{
    // A blank transport means WebSocket, wherever it is read.
    {"transport", &Config::Transport, "http", R::kBlankFallback, "wss"},
    {"wssHost", &Config::WSSHost, transport::kDefaultWSSHost, R::kBlankFallback,
     transport::kDefaultWSSHost},
    {"sid", &Config::SID, std::int64_t{2203}, R::kKept, {}, 1, kInt32Max},
    {"pid", &Config::PID, std::int64_t{12889}, R::kKept, {}, 0, kInt32Max},
    {"name", &Config::Name, "小黄鸭", R::kTrimmed},
    {"cookieText", &Config::CookieText, "", R::kTrimmed},
    {"loops", &Config::Loops, std::int64_t{20}, R::kPositive, settings::kLoopsFallback, 1, 9999},
    {"delayMs", &Config::DelayMS, std::int64_t{120}, R::kPositive, settings::kDelayMSFallback, 10,
     60000},
    {"concurrency", &Config::Concurrency, std::int64_t{5}, R::kPositive,
     settings::kConcurrencyFallback, 1, 100},
    {"stopAfterSuccess", &Config::StopAfterSuccess, true},
    {"timeoutSec", &Config::TimeoutSec, std::int64_t{15}, R::kPositive,
     settings::kTimeoutSecFallback, 1, 120},
    {"startAt", &Config::StartAt, "", R::kTrimmed},
    {"notifyUrl", &Config::NotifyURL, "", R::kTrimmed},
    {"syncClock", &Config::SyncClock, true},
    // Only with syncClock: the probes' send times say when a call reaches the service.
    {"aimArrival", &Config::AimArrival, true},
    {"leadMs", &Config::LeadMS, std::int64_t{0}, R::kBounded, {}, 0, 1000},
    {"directExchange", &Config::DirectExchange, false},
    // The program's setting, not one call's: DefaultConfig answers its state.
    {"rememberAccounts", &Config::RememberAccounts, false},
    // Runs kept in the history; 0 keeps none.
    {"historyRuns", &Config::HistoryRuns, std::int64_t{200}, R::kBounded, {}, 0, 100000},
    // Where 登录添加 opens; the window keeps the cookies sent to the RPC endpoint.
    {"loginUrl", &Config::LoginURL, transport::kLoginPage, R::kWebAddress, transport::kLoginPage},
}};

// Any row that is neither a text member nor a switch points at an int32_t or int64_t member.
constexpr bool isNumber(const Setting& s) {
  return !std::holds_alternative<std::string Config::*>(s.field) &&
         !std::holds_alternative<bool Config::*>(s.field);
}

// Every number row states its limits, and its default and fallback lie within them.
constexpr bool limitsComplete() {
  // A row left without limits gets min = max = 0, so a nonzero default fails this. For example,
  // loops needs default 20 and its fallback both within 1..9999.
  for (const auto& s : kSettings) {
    if (!isNumber(s)) continue;
    const auto d = std::get<std::int64_t>(s.defaultValue);
    if (s.min > s.max || d < s.min || d > s.max) return false;
    if (s.rule != R::kPositive) continue;
    const auto f = std::get<std::int64_t>(s.fallback);
    if (f < s.min || f > s.max) return false;
  }
  return true;
}
// Breaks the build if someone edits a row into inconsistent limits.
static_assert(limitsComplete());

// Merges several lambdas into one visitor, so std::visit can pick one branch per member type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::string typeError(std::string_view key, std::string_view want) {
  return "参数错误: " + std::string(key) + " 应为" + std::string(want);
}

Status addressError(const Setting& s) {
  return Fail(ErrorCode::kInvalidInput,
              "参数错误: " + std::string(s.key) + " 应为 http:// 或 https:// 开头的网址");
}

// The row's rule on a value whose type is already right.
Status checkRule(const Setting& s, const Config& c);

Status boundsError(const Setting& s) {
  return Fail(ErrorCode::kInvalidInput, "参数错误: " + std::string(s.key) + " 应为 " +
                                            std::to_string(s.min) + " 到 " + std::to_string(s.max) +
                                            " 之间的整数");
}

// JSON stores non-negative integers as unsigned, so only the upper limit applies to those. A float
// such as 20.0 fails is_number_integer and is refused. For example, sid 3000000000 is above the
// int32_t max and becomes "范围内的整数".
template <class Int>
Status readInt(const nlohmann::json& v, std::string_view key, Int& out) {
  if (!v.is_number_integer()) return Fail(ErrorCode::kInvalidInput, typeError(key, "整数"));
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return Fail(ErrorCode::kInvalidInput, typeError(key, "范围内的整数"));
    out = static_cast<Int>(n);
    return Ok();
  }
  const auto n = v.get<std::int64_t>();
  if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max())
    return Fail(ErrorCode::kInvalidInput, typeError(key, "范围内的整数"));
  out = static_cast<Int>(n);
  return Ok();
}

// One key of the page's JSON into its member; a missing key or null keeps it.
Status readKey(const nlohmann::json& j, const Setting& s, Config& c) {
  // A missing or null key leaves whatever base held, so partial updates keep earlier values.
  auto it = j.find(s.key);
  if (it == j.end() || it->is_null()) return Ok();
  const nlohmann::json& v = *it;
  return std::visit(Overload{
                        [&](std::string Config::*m) -> Status {
                          if (!v.is_string())
                            return Fail(ErrorCode::kInvalidInput, typeError(s.key, "文本"));
                          c.*m = v.get_ref<const std::string&>();
                          return Ok();
                        },
                        [&](bool Config::*m) -> Status {
                          if (!v.is_boolean())
                            return Fail(ErrorCode::kInvalidInput, typeError(s.key, "布尔值"));
                          c.*m = v.get<bool>();
                          return Ok();
                        },
                        [&](auto m) -> Status { return readInt(v, s.key, c.*m); },
                    },
                    s.field);
}

// Only number rows may reach this; any other row makes std::get throw.
std::int64_t numberOf(const Setting& s, const Config& c) {
  if (auto m = std::get_if<std::int32_t Config::*>(&s.field)) return c.**m;
  return c.*std::get<std::int64_t Config::*>(s.field);
}

// Only kBounded and kWebAddress refuse a value here. A blank address passes because
// normalizeConfig later replaces it with the fallback.
Status checkRule(const Setting& s, const Config& c) {
  if (s.rule == R::kBounded) {
    const std::int64_t v = numberOf(s, c);
    if (v < s.min || v > s.max) return boundsError(s);
  }
  if (s.rule == R::kWebAddress) {
    const auto text = TrimUnicodeSpace(c.*std::get<std::string Config::*>(s.field));
    if (!text.empty() && !IsWebAddress(text)) return addressError(s);
  }
  return Ok();
}

// Turns a table value into JSON, so defaults and fallbacks show in the schema as their own type.
nlohmann::ordered_json valueJSON(const Setting::Value& v) {
  return std::visit(Overload{[](std::string_view t) { return nlohmann::ordered_json(t); },
                             [](std::int64_t n) { return nlohmann::ordered_json(n); },
                             [](bool b) { return nlohmann::ordered_json(b); }},
                    v);
}

// int32_t and int64_t members both report "integer", so the page sees one number type.
std::string_view typeName(const Setting& s) {
  return std::visit(
      Overload{[](std::string Config::*) { return "text"; },
               [](bool Config::*) { return "boolean"; }, [](auto) { return "integer"; }},
      s.field);
}

}  // namespace

std::span<const Setting> SettingsTable() {
  return kSettings;
}

// "fallback" is written only for the rules that use one. "min" and "max" are written for every
// number row, including kKept rows, whose limits only bound the form.
nlohmann::ordered_json SettingsSchema() {
  auto rows = nlohmann::ordered_json::array();
  for (const auto& s : kSettings) {
    nlohmann::ordered_json r = {
        {"key", s.key}, {"type", typeName(s)}, {"default", valueJSON(s.defaultValue)}};
    if (s.rule == R::kBlankFallback || s.rule == R::kPositive || s.rule == R::kWebAddress)
      r["fallback"] = valueJSON(s.fallback);
    if (isNumber(s)) {
      r["min"] = s.min;
      r["max"] = s.max;
    }
    rows.push_back(std::move(r));
  }
  return {{"settings", std::move(rows)}, {"maxLogEntries", maxLogEntries}};
}

// Defaults are stored as int64_t and narrowed to the member's type. limitsComplete keeps sid's and
// pid's defaults within their int32 limits.
Config DefaultConfigValue() {
  Config c;
  for (const auto& s : kSettings) {
    std::visit(Overload{
                   [&](std::string Config::*m) {
                     c.*m = std::string(std::get<std::string_view>(s.defaultValue));
                   },
                   [&](bool Config::*m) { c.*m = std::get<bool>(s.defaultValue); },
                   [&](auto m) {
                     c.*m = static_cast<std::remove_reference_t<decltype(c.*m)>>(
                         std::get<std::int64_t>(s.defaultValue));
                   },
               },
               s.field);
  }
  return c;
}

// Stops at the first failing row in table order, so the error names that row's key.
Status CheckLimits(const Config& c) {
  for (const auto& s : kSettings)
    if (auto st = checkRule(s, c); !st) return st;
  return Ok();
}

// The scheme is matched case-insensitively. After that, any space, control character, DEL or
// backslash anywhere in the text refuses it.
bool IsWebAddress(std::string_view text) {
  const auto lower = [](std::string_view t) {
    std::string out(t);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  };
  std::size_t start = 0;
  if (lower(text.substr(0, 7)) == "http://") {
    start = 7;
  } else if (lower(text.substr(0, 8)) == "https://") {
    start = 8;
  } else {
    return false;
  }
  for (unsigned char ch : text)
    if (ch <= 0x20 || ch == 0x7f || ch == '\\') return false;
  const std::string_view rest = text.substr(start);
  // The authority ends at the first '/', '?' or '#', or at the end of the text.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user name in front of the host would let the text show one site and
  // open another.
  if (authority.find('@') != std::string_view::npos) return false;
  const auto colon = authority.rfind(':');
  const bool bracketed = authority.starts_with('[');
  std::string_view host = authority, port;
  if (colon != std::string_view::npos && (!bracketed || authority[colon - 1] == ']')) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    unsigned number = 0;
    const char* end = port.data() + port.size();
    if (port.empty() || std::from_chars(port.data(), end, number).ptr != end || number > 65535)
      return false;
  }
  return !host.empty() && host != "[]";
}

// Every row uses this switch, and each case reads the member type its rule implies. A kPositive
// row must point at an int64_t member, or std::get throws.
Config normalizeConfig(Config c) {
  for (const auto& s : kSettings) {
    switch (s.rule) {
      case R::kTrimmed: {
        auto& text = c.*std::get<std::string Config::*>(s.field);
        text = std::string(TrimUnicodeSpace(text));
        break;
      }
      case R::kWebAddress: {
        auto& text = c.*std::get<std::string Config::*>(s.field);
        text = std::string(TrimUnicodeSpace(text));
        if (text.empty()) text = std::string(std::get<std::string_view>(s.fallback));
        break;
      }
      case R::kBlankFallback: {
        // Anything not blank is left for its reader to trim and compare.
        auto& text = c.*std::get<std::string Config::*>(s.field);
        if (TrimUnicodeSpace(text).empty())
          text = std::string(std::get<std::string_view>(s.fallback));
        break;
      }
      case R::kPositive: {
        auto& n = c.*std::get<std::int64_t Config::*>(s.field);
        // For example, loops 0 or -5 becomes kLoopsFallback. A positive value above the form's
        // 9999 is kept as given.
        if (n <= 0) n = std::get<std::int64_t>(s.fallback);
        break;
      }
      case R::kKept:
      case R::kBounded:
        break;
    }
  }
  return c;
}

Result<Config> ConfigFromJSON(const nlohmann::json& j, Config base) {
  // A null document returns base as it stands, without reading keys or checking any rule.
  if (j.is_null()) return base;
  if (!j.is_object()) return Fail(ErrorCode::kInvalidInput, "参数错误: 配置应为对象");
  Config c = std::move(base);
  for (const auto& s : kSettings) {
    // Each key is read and then checked immediately. The error therefore names the first bad key
    // in table order, and keys after it are not looked at.
    if (auto st = readKey(j, s, c); !st) return std::unexpected(st.error());
    if (auto st = checkRule(s, c); !st) return std::unexpected(st.error());
  }
  return c;
}

// Writes every key, including cookieText, replacing whatever j held. int32_t members come out as
// plain JSON integers.
void to_json(nlohmann::ordered_json& j, const Config& c) {
  j = nlohmann::ordered_json::object();
  for (const auto& s : kSettings)
    std::visit([&](auto m) { j[std::string(s.key)] = c.*m; }, s.field);
}

}  // namespace quillot::app
