#include "app/config.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/text.hpp"
#include "transport/endpoints.hpp"

namespace quillot::app {

namespace {

std::string typeError(std::string_view key, std::string_view want) {
  return "参数错误: " + std::string(key) + " 应为" + std::string(want);
}

Status readString(const nlohmann::json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(ErrorCode::kInvalidInput, typeError(key, "文本"));
  out = it->get_ref<const std::string&>();
  return Ok();
}

Status readBool(const nlohmann::json& j, std::string_view key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail(ErrorCode::kInvalidInput, typeError(key, "布尔值"));
  out = it->get<bool>();
  return Ok();
}

template <class Int>
Status readInt(const nlohmann::json& j, std::string_view key, Int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) return Fail(ErrorCode::kInvalidInput, typeError(key, "整数"));
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return Fail(ErrorCode::kInvalidInput, typeError(key, "范围内的整数"));
    out = static_cast<Int>(v);
    return Ok();
  }
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max())
    return Fail(ErrorCode::kInvalidInput, typeError(key, "范围内的整数"));
  out = static_cast<Int>(v);
  return Ok();
}

}  // namespace

std::string trimSpace(std::string_view text) {
  return std::string(TrimUnicodeSpace(text));
}

Status checkLeadMS(std::int64_t ms) {
  if (ms >= 0 && ms <= kMaxLeadMS) return Ok();
  return Fail(ErrorCode::kInvalidInput,
              "参数错误: leadMs 应为 0 到 " + std::to_string(kMaxLeadMS) + " 之间的整数");
}

Config DefaultConfigValue() {
  Config c;
  c.Transport = "http";
  c.WSSHost = std::string(transport::kDefaultWSSHost);
  c.SID = 2203;
  c.PID = 12889;
  c.Name = "小黄鸭";
  c.Loops = 20;
  c.DelayMS = 120;
  c.Concurrency = 5;
  c.StopAfterSuccess = true;
  c.TimeoutSec = 15;
  return c;
}

Config normalizeConfig(Config cfg) {
  // A blank transport falls back to "wss"; anything else is left for the
  // transport choice to trim and lower-case.
  if (trimSpace(cfg.Transport).empty()) cfg.Transport = "wss";
  if (trimSpace(cfg.WSSHost).empty()) cfg.WSSHost = std::string(transport::kDefaultWSSHost);
  cfg.Name = trimSpace(cfg.Name);
  cfg.CookieText = trimSpace(cfg.CookieText);
  cfg.StartAt = trimSpace(cfg.StartAt);
  cfg.NotifyURL = trimSpace(cfg.NotifyURL);
  if (cfg.Loops <= 0) cfg.Loops = 1;
  if (cfg.DelayMS <= 0) cfg.DelayMS = 150;
  if (cfg.Concurrency <= 0) cfg.Concurrency = 1;
  if (cfg.TimeoutSec <= 0) cfg.TimeoutSec = 15;
  if (cfg.HistoryRuns < 0) cfg.HistoryRuns = Config{}.HistoryRuns;
  return cfg;
}

Result<Config> ConfigFromJSON(const nlohmann::json& j) {
  if (j.is_null()) return Config{};
  if (!j.is_object()) return Fail(ErrorCode::kInvalidInput, "参数错误: 配置应为对象");
  Config c;
  Status st;
  if (!(st = readString(j, "transport", c.Transport))) return std::unexpected(st.error());
  if (!(st = readString(j, "wssHost", c.WSSHost))) return std::unexpected(st.error());
  if (!(st = readInt(j, "sid", c.SID))) return std::unexpected(st.error());
  if (!(st = readInt(j, "pid", c.PID))) return std::unexpected(st.error());
  if (!(st = readString(j, "name", c.Name))) return std::unexpected(st.error());
  if (!(st = readString(j, "cookieText", c.CookieText))) return std::unexpected(st.error());
  if (!(st = readInt(j, "loops", c.Loops))) return std::unexpected(st.error());
  if (!(st = readInt(j, "delayMs", c.DelayMS))) return std::unexpected(st.error());
  if (!(st = readInt(j, "concurrency", c.Concurrency))) return std::unexpected(st.error());
  if (!(st = readBool(j, "stopAfterSuccess", c.StopAfterSuccess)))
    return std::unexpected(st.error());
  if (!(st = readInt(j, "timeoutSec", c.TimeoutSec))) return std::unexpected(st.error());
  if (!(st = readString(j, "startAt", c.StartAt))) return std::unexpected(st.error());
  if (!(st = readString(j, "notifyUrl", c.NotifyURL))) return std::unexpected(st.error());
  if (!(st = readBool(j, "syncClock", c.SyncClock))) return std::unexpected(st.error());
  if (!(st = readInt(j, "leadMs", c.LeadMS))) return std::unexpected(st.error());
  if (!(st = checkLeadMS(c.LeadMS))) return std::unexpected(st.error());
  if (!(st = readBool(j, "directExchange", c.DirectExchange))) return std::unexpected(st.error());
  if (!(st = readBool(j, "rememberAccounts", c.RememberAccounts)))
    return std::unexpected(st.error());
  if (!(st = readInt(j, "historyRuns", c.HistoryRuns))) return std::unexpected(st.error());
  return c;
}

void to_json(nlohmann::ordered_json& j, const Config& c) {
  j = nlohmann::ordered_json{
      {"transport", c.Transport},
      {"wssHost", c.WSSHost},
      {"sid", c.SID},
      {"pid", c.PID},
      {"name", c.Name},
      {"cookieText", c.CookieText},
      {"loops", c.Loops},
      {"delayMs", c.DelayMS},
      {"concurrency", c.Concurrency},
      {"stopAfterSuccess", c.StopAfterSuccess},
      {"timeoutSec", c.TimeoutSec},
      {"startAt", c.StartAt},
      {"notifyUrl", c.NotifyURL},
      {"syncClock", c.SyncClock},
      {"leadMs", c.LeadMS},
      {"directExchange", c.DirectExchange},
      {"rememberAccounts", c.RememberAccounts},
      {"historyRuns", c.HistoryRuns},
  };
}

}  // namespace quillot::app
