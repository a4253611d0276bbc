// The JSON form of the response records and runner results as the page
// receives them: keys in the records' field order, integers as numbers, some
// texts and maps left out when empty. The identity's cookie has no JSON form
// at all. The records know nothing of the page; the serializer below lets
// nlohmann::ordered_json take them anyway.
#pragma once

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "huya/activity.hpp"
#include "sniper/sniper.hpp"

namespace quillot::app {

void ToJSON(nlohmann::ordered_json& j, const huya::ActivityUserID& v);
void ToJSON(nlohmann::ordered_json& j, const huya::GetUserScoreResp& v);
void ToJSON(nlohmann::ordered_json& j, const huya::GetActPrizeListResp& v);
void ToJSON(nlohmann::ordered_json& j, const huya::PrizeInfo& v);
void ToJSON(nlohmann::ordered_json& j, const huya::PrizeTag& v);
void ToJSON(nlohmann::ordered_json& j, const huya::GetUserPrizeRecordsResp& v);
void ToJSON(nlohmann::ordered_json& j, const huya::UserPrizeInfo& v);
void ToJSON(nlohmann::ordered_json& j, const huya::ScoreExchangePrizeResp& v);
void ToJSON(nlohmann::ordered_json& j, const huya::ExchangeInfo& v);
void ToJSON(nlohmann::ordered_json& j, const huya::ActPreCondition& v);
// A result's failure is its "error" text, unchanged, and its "errorCode",
// the name of its code, which the page tells a cut call by.
void ToJSON(nlohmann::ordered_json& j, const sniper::Result& r);

// "canceled", "timeout", "transport", …: an error code as the page names it.
const char* ErrorCodeName(ErrorCode code);

template <class T>
concept HasPageJSON = requires(nlohmann::ordered_json& j, const T& v) {
  ToJSON(j, v);
};

}  // namespace quillot::app

namespace nlohmann {
template <quillot::app::HasPageJSON T>
struct adl_serializer<T, void> {
  static void to_json(ordered_json& j, const T& v) { quillot::app::ToJSON(j, v); }
};
}  // namespace nlohmann
