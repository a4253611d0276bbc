// The JSON form of the response records as the page receives them: keys in
// the records' field order, integers as numbers, some texts and maps left out
// when empty. The identity's cookie has no JSON form at all.
#pragma once

#include <nlohmann/json.hpp>

#include "huya/activity.hpp"

namespace quillot::huya {

void to_json(nlohmann::ordered_json& j, const ActivityUserID& v);
void to_json(nlohmann::ordered_json& j, const GetUserScoreResp& v);
void to_json(nlohmann::ordered_json& j, const GetActPrizeListResp& v);
void to_json(nlohmann::ordered_json& j, const PrizeInfo& v);
void to_json(nlohmann::ordered_json& j, const PrizeTag& v);
void to_json(nlohmann::ordered_json& j, const GetUserPrizeRecordsResp& v);
void to_json(nlohmann::ordered_json& j, const UserPrizeInfo& v);
void to_json(nlohmann::ordered_json& j, const ScoreExchangePrizeResp& v);
void to_json(nlohmann::ordered_json& j, const ExchangeInfo& v);
void to_json(nlohmann::ordered_json& j, const ActPreCondition& v);

}  // namespace quillot::huya
