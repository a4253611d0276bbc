// One call as the simulator sees it, whatever the transport: the request
// packet decoded into servant, function, request id and request record, and
// the answer packet built from the service's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "service.hpp"
#include "taf/type.hpp"

namespace quillot::sim {

struct Call {
  std::string servant;
  std::string function;
  std::int32_t requestID = 0;
  std::int32_t packetTimeout = 0;
  std::optional<std::int64_t> uid;  // from the request's identity
  std::int64_t sid = 0;
  std::int64_t pid = 0;
  // Decoded request details for the log ("identity", "request", "launch").
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
};

// Decodes a request packet and, for the calls the simulator knows, its record
// under "tReq". A packet or record that does not decode is an error.
Result<Call> DecodeCall(taf::ByteView packet);

// Under which key the answer record travels; None leaves the data map empty.
enum class AnswerKey { Rsp, Resp, None };

// What the launch call answers on one WebSocket connection.
struct LaunchInfo {
  std::string guid;
  std::string clientIP;
};

// Serves the call (an exchange changes state unless key is None) and encodes
// the answer packet with the given request id. launch is null over HTTPS,
// where only the four activity functions exist. Unknown calls get a packet
// without data.
Result<taf::ByteBuffer> Answer(Service& svc, const Call& call, AnswerKey key,
                               std::int32_t requestID, std::int64_t nowMs,
                               const LaunchInfo* launch);

// True for the four activity functions of the activity servant.
bool IsActivityCall(const Call& call);

// The identity of a base info text (query-escaped Base64 of tagged fields),
// as JSON; an error when any layer does not decode.
Result<nlohmann::ordered_json> DecodeBaseinfo(std::string_view escaped);

// The raw value of the first query parameter `name` in a request target, if any.
std::optional<std::string_view> QueryParam(std::string_view target, std::string_view name);
// The target's path, without the query.
std::string_view TargetPath(std::string_view target);

}  // namespace quillot::sim
