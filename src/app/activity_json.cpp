/*
 * Converts the activity service's records into ordered JSON for the page. Every service string
 * goes through text(), which replaces bytes that are not well-formed UTF-8 so serialising cannot
 * fail. putIfSet leaves optional strings and maps out when they are empty, and array() always
 * writes a list, even an empty one. ErrorCodeName supplies the code names that the sniper result
 * serializer writes.
 */
#include "app/activity_json.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace quillot::app {
namespace {

using nlohmann::ordered_json;

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto cp = DecodeUTF8(s, i);
  return cp ? cp->length : 0;
}

// Service texts are raw bytes; JSON needs UTF-8, and a serialiser meeting a
// bad byte would fail the whole answer. Bad bytes become U+FFFD.
std::string text(std::string_view s) {
  // The first pass only finds how far the text is valid UTF-8.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8Length(s, i);
    if (n == 0) break;
    i += n;
  }
  // Valid text is returned unchanged.
  if (i == s.size()) return std::string(s);
  // The valid prefix is copied once, and the rest is repaired byte by byte.
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    const std::size_t n = utf8Length(s, i);
    // Each bad byte becomes its own U+FFFD: "a\xFF\xFEb" becomes "a", two replacement characters
    // and "b".
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void putIfSet(ordered_json& j, const char* key, const std::string& value) {
  // An empty value leaves the key out instead of writing "".
  if (!value.empty()) j[key] = text(value);
}

void putIfSet(ordered_json& j, const char* key, const taf::StringMap& value) {
  if (value.empty()) return;
  ordered_json obj = ordered_json::object();
  // Keys are repaired too; if two keys repair to the same text, the later value wins.
  for (const auto& [k, v] : value) obj[text(k)] = text(v);
  j[key] = std::move(obj);
}

// Always an array, also when the service sent no list.
template <class T>
ordered_json array(const std::vector<T>& values) {
  ordered_json out = ordered_json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

}  // namespace

void ToJSON(ordered_json& j, const huya::ActivityUserID& v) {
  j = ordered_json::object();
  j["uid"] = v.UID;
  putIfSet(j, "guid", v.GUID);
  putIfSet(j, "token", v.Token);
  // Written even when empty, unlike guid and token.
  j["huya_ua"] = text(v.HuyaUA);
  // Cookie: deliberately absent; it must never reach any JSON output.
  j["token_type"] = v.TokenType;
  putIfSet(j, "device_info", v.DeviceInfo);
}

void ToJSON(ordered_json& j, const huya::GetUserScoreResp& v) {
  j = ordered_json::object();
  j["status"] = v.Status;
  j["msg"] = text(v.Msg);
  j["gain_score"] = v.GainScore;
  j["used_score"] = v.UsedScore;
  j["new_gain_score"] = v.NewGainScore;
  j["new_used_score"] = v.NewUsedScore;
  j["score"] = v.Score;
  j["is_open_exchange_tip"] = v.IsOpenExchangeTip;
}

void ToJSON(ordered_json& j, const huya::GetActPrizeListResp& v) {
  j = ordered_json::object();
  j["status"] = v.Status;
  j["msg"] = text(v.Msg);
  // Always present as an array, even when the service sent no prizes.
  j["prizes"] = array(v.Prizes);
  j["module_id"] = v.ModuleID;
  j["tags"] = array(v.Tags);
}

void ToJSON(ordered_json& j, const huya::PrizeInfo& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["sid"] = v.SID;
  j["name"] = text(v.Name);
  j["score"] = v.Score;
  j["type"] = v.Type;
  putIfSet(j, "img", v.Image);
  j["sort"] = v.Sort;
  j["frequency"] = v.Frequency;
  j["frequency_limit"] = v.FrequencyLimit;
  j["create_time"] = v.CreateTime;
  j["num"] = v.Num;
  j["status"] = v.Status;
  j["percent"] = text(v.Percent);
  j["new_score"] = v.NewScore;
  putIfSet(j, "tags", v.Tags);
  j["left_num"] = v.LeftNum;
  j["is_show_num"] = v.IsShowNum;
}

void ToJSON(ordered_json& j, const huya::PrizeTag& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["name"] = text(v.Name);
  j["weight"] = v.Weight;
}

void ToJSON(ordered_json& j, const huya::GetUserPrizeRecordsResp& v) {
  j = ordered_json::object();
  j["status"] = v.Status;
  j["msg"] = text(v.Msg);
  j["records"] = array(v.Records);
}

void ToJSON(ordered_json& j, const huya::UserPrizeInfo& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["name"] = text(v.Name);
  j["score"] = v.Score;
  j["create_time"] = v.CreateTime;
  j["status"] = v.Status;
  j["type"] = v.Type;
  j["is_real"] = v.IsReal;
  j["new_score"] = v.NewScore;
  putIfSet(j, "account", v.Account);
  putIfSet(j, "code", v.Code);
  j["common_prize_type"] = v.CommonPrizeType;
}

void ToJSON(ordered_json& j, const huya::ScoreExchangePrizeResp& v) {
  j = ordered_json::object();
  j["status"] = v.Status;
  j["msg"] = text(v.Msg);
  putIfSet(j, "order_id", v.OrderID);
  j["exchange_info"] = v.ExchangeInfo;
  j["act_pre_condition"] = v.ActPreCondition;
}

void ToJSON(ordered_json& j, const huya::ExchangeInfo& v) {
  j = ordered_json::object();
  j["pid"] = v.PID;
  j["exchange_score"] = v.ExchangeScore;
  j["desc"] = text(v.Desc);
}

void ToJSON(ordered_json& j, const huya::ActPreCondition& v) {
  j = ordered_json::object();
  j["condition_type"] = v.ConditionType;
  putIfSet(j, "condition_params", v.ConditionParams);
  putIfSet(j, "tip", v.Tip);
  putIfSet(j, "jump_url", v.JumpURL);
  putIfSet(j, "button_desc", v.ButtonDesc);
}

void ToJSON(ordered_json& j, const sniper::Result& r) {
  j = ordered_json{{"loop", r.Loop}, {"uid", r.UID}, {"action", r.Action}};
  // Prize and exchange appear only when the result has them.
  if (r.Prize) j["prize"] = *r.Prize;
  if (r.Exchange) j["exchange"] = *r.Exchange;
  if (r.Err) {
    // The message is left out when empty, but errorCode is always written once there is an error.
    if (!r.Err->message.empty()) j["error"] = r.Err->message;
    j["errorCode"] = ErrorCodeName(r.Err->code);
  }
}

const char* ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kUnknown:
      return "unknown";
    case ErrorCode::kCanceled:
      return "canceled";
    case ErrorCode::kDeadline:
      // The deadline code is shown as "timeout".
      return "timeout";
    case ErrorCode::kEndOfData:
      return "end_of_data";
    case ErrorCode::kProtocol:
      return "protocol";
    case ErrorCode::kTransport:
      return "transport";
    case ErrorCode::kStatus:
      return "status";
    case ErrorCode::kInvalidInput:
      return "invalid_input";
    case ErrorCode::kSystem:
      return "system";
    case ErrorCode::kUnavailable:
      return "unavailable";
    case ErrorCode::kBusy:
      return "busy";
  }
  // A value outside the enum falls through to "unknown".
  return "unknown";
}

}  // namespace quillot::app
