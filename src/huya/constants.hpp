// Fixed names and client texts of the activity service, shared by both
// transports and the simulated service.
#pragma once

#include <string_view>

namespace quillot::huya {

// Servant and functions of the four activity calls.
inline constexpr std::string_view kActivityServant = "webActUI";
inline constexpr std::string_view kFuncGetUserScore = "getUserScore";
inline constexpr std::string_view kFuncGetActPrizeList = "getActPrizeList";
inline constexpr std::string_view kFuncGetUserPrizeRecords = "getUserPrizeRecords";
inline constexpr std::string_view kFuncScoreExchangePrize = "scoreExchangePrize";

// Calls made only by the WebSocket session while it opens.
inline constexpr std::string_view kLaunchServant = "launch";
inline constexpr std::string_view kFuncWSLaunch = "wsLaunch";
inline constexpr std::string_view kConfigServant = "mobileui";
inline constexpr std::string_view kFuncGetConfig = "getConfig";

// Keys of the request and response records inside a packet's data map.
inline constexpr std::string_view kRequestKey = "tReq";
inline constexpr std::string_view kResponseKey = "tRsp";

// Client kind texts carried as HuyaUA in the identity record.
inline constexpr std::string_view kHTTPHuyaUA = "web&1.0&huya";
inline constexpr std::string_view kHTTPRecordsHuyaUA = "webh5&1.0.0&huya";
// The WebSocket client identifier: the UA of the base info and of every
// identity the WebSocket transport sends.
inline constexpr std::string_view kWSSClientUA = "webh5&0.0.1&websocket&&diypc_52775";

inline constexpr std::string_view kAppSrc = "HUYA&ZH&2052";

}  // namespace quillot::huya
