/*
 * Turns a received WUP packet into a Call with servant, function, request ID and timeout, plus the
 * uid, sid, pid and logged details of the calls it recognizes. It builds reply packets by asking
 * the Service and writing the answer under the key the caller picks. DecodeBaseinfo unpacks the
 * escaped, Base64-encoded TAF identity blob into JSON with its cookie digested. TargetPath and
 * QueryParam split a request target.
 */
#include "rpc.hpp"

#include "answers.hpp"
#include "huya/activity.hpp"
#include "huya/base64.hpp"
#include "huya/constants.hpp"
#include "huya/query_escape.hpp"
#include "huya/wss_records.hpp"
#include "redact.hpp"
#include "taf/reader.hpp"
#include "wup/wup.hpp"

namespace quillot::sim {
namespace {

using nlohmann::ordered_json;

// Only the cookie is digested; uid, guid, token and the other fields go into the log as sent.
ordered_json identityJSON(const huya::ActivityUserID& u) {
  return {{"uid", u.UID},
          {"guid", u.GUID},
          {"token", u.Token},
          {"huya_ua", u.HuyaUA},
          {"cookie", SecretDigest(u.Cookie)},
          {"token_type", u.TokenType},
          {"device_info", u.DeviceInfo}};
}

// Reads the record under "tReq"; its absence is an error for a known call.
Status readRequest(const wup::Response& packet, taf::Unmarshaler& rec) {
  // ReadStruct reports a read failure and an absent record separately. The first is passed up
  // unchanged, and the second becomes kInvalidInput.
  auto found = packet.ReadStruct(huya::kRequestKey, rec);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Fail(ErrorCode::kInvalidInput, "packet has no tReq record");
  return Ok();
}

}  // namespace

// The exchange call is included here, so DecodeCall tests for it before its generic activity
// branch.
bool IsActivityCall(const Call& call) {
  return call.servant == huya::kActivityServant &&
         (call.function == huya::kFuncGetUserScore || call.function == huya::kFuncGetActPrizeList ||
          call.function == huya::kFuncGetUserPrizeRecords ||
          call.function == huya::kFuncScoreExchangePrize);
}

// Any packet that decodes yields a Call. An unknown servant or function gets only the header
// fields, with no uid and no details. A known call whose tReq record is missing or unreadable
// fails instead.
Result<Call> DecodeCall(taf::ByteView bytes) {
  wup::Response packet;
  if (auto s = packet.Decode(bytes); !s) return std::unexpected(s.error());
  Call call;
  call.servant = packet.Servant;
  call.function = packet.Func;
  call.requestID = packet.RequestID;
  call.packetTimeout = packet.Timeout;

  // Tested before IsActivityCall, which also matches this function, because the exchange request
  // has its own record with pid and client details.
  if (call.servant == huya::kActivityServant && call.function == huya::kFuncScoreExchangePrize) {
    huya::ScoreExchangePrizeReq req;
    if (auto s = readRequest(packet, req); !s) return std::unexpected(s.error());
    call.uid = req.User.UID;
    call.sid = req.SID;
    call.pid = req.PID;
    call.details["identity"] = identityJSON(req.User);
    ordered_json env = ordered_json::object();
    for (const auto& [k, v] : req.ClientEnv) env[k] = v;
    call.details["request"] = {
        {"ip", req.IP}, {"client_env", env}, {"source", req.Source}, {"is_role", req.IsRole}};
  } else if (IsActivityCall(call)) {
    huya::ActivityRequest req;
    if (auto s = readRequest(packet, req); !s) return std::unexpected(s.error());
    call.uid = req.User.UID;
    call.sid = req.SID;
    call.details["identity"] = identityJSON(req.User);
  } else if (call.servant == huya::kLaunchServant && call.function == huya::kFuncWSLaunch) {
    // The launch request carries uid, guid and UA directly, not inside a nested identity.
    huya::wsLaunchReq req;
    if (auto s = readRequest(packet, req); !s) return std::unexpected(s.error());
    call.uid = req.UID;
    call.details["launch"] = {{"uid", req.UID}, {"guid", req.GUID}, {"ua", req.UA}};
  } else if (call.servant == huya::kConfigServant && call.function == huya::kFuncGetConfig) {
    // Read the identity itself: it carries more than getConfigReq keeps.
    struct ConfigIn : taf::Unmarshaler {
      huya::ActivityUserID user;
      Status ReadFrom(taf::Reader& r) override {
        return r.ReadInto(0, taf::Field::kOptional, user);
      }
    } req;
    if (auto s = readRequest(packet, req); !s) return std::unexpected(s.error());
    call.uid = req.user.UID;
    call.details["identity"] = identityJSON(req.user);
  }
  return call;
}

// The reply keeps the call's servant and function but takes requestID from the caller.
// AnswerKey::None writes no record and skips the Service; Resp names the record "tResp", and any
// other key uses the library's response key.
Result<taf::ByteBuffer> Answer(Service& svc, const Call& call, AnswerKey key,
                               std::int32_t requestID, std::int64_t nowMs,
                               const LaunchInfo* launch) {
  auto packet = wup::NewRequest(call.servant, call.function, requestID);
  const std::string_view name = key == AnswerKey::Resp ? "tResp" : huya::kResponseKey;
  auto put = [&](const taf::Marshaler& rec) -> Status {
    if (key == AnswerKey::None) return Ok();
    return packet.WriteStruct(name, rec);
  };
  // A call without a uid is answered for uid 0.
  const std::int64_t uid = call.uid.value_or(0);
  Status s;
  if (key == AnswerKey::None) {
    // Not served: the request must leave no trace in the state.
  } else if (call.servant == huya::kActivityServant) {
    if (call.function == huya::kFuncGetUserScore) {
      auto a = svc.QueryUserScore(uid);
      s = put(ScoreAnswerRecord(a));
    } else if (call.function == huya::kFuncGetActPrizeList) {
      auto a = svc.GetActPrizeList(uid, call.sid, nowMs);
      s = put(PrizeListAnswerRecord(a));
    } else if (call.function == huya::kFuncGetUserPrizeRecords) {
      auto a = svc.GetUserPrizeRecords(uid, call.sid);
      s = put(RecordsAnswerRecord(a));
    } else if (call.function == huya::kFuncScoreExchangePrize) {
      auto a = svc.ScoreExchangePrize(uid, call.sid, call.pid, nowMs);
      s = put(ExchangeAnswerRecord(a));
    }
  } else if (launch != nullptr && call.servant == huya::kLaunchServant &&
             call.function == huya::kFuncWSLaunch) {
    // Launch and config calls are answered only when launch is given. The launch reply returns the
    // guid and client IP taken from it.
    LaunchAnswerRecord rec;
    rec.guid = launch->guid;
    rec.clientIP = launch->clientIP;
    s = put(rec);
  } else if (launch != nullptr && call.servant == huya::kConfigServant &&
             call.function == huya::kFuncGetConfig) {
    s = put(EmptyRecord{});
  }
  if (!s) return std::unexpected(s.error());
  return packet.Encode();
}

// Undoes the query escaping, then the Base64, then reads TAF tags 0 to 9 in order, each optional
// with 0 or "" as the default. The first failure stops the chain and is returned.
Result<ordered_json> DecodeBaseinfo(std::string_view escaped) {
  auto b64 = huya::QueryUnescape(escaped);
  if (!b64) return Fail(ErrorCode::kInvalidInput, "baseinfo is not query-escaped");
  auto raw = huya::Base64Decode(*b64);
  if (!raw) return Fail(ErrorCode::kInvalidInput, "baseinfo is not Base64");
  taf::Reader r{std::string_view(*raw)};
  ordered_json out;
  auto num = [&](const char* key, int tag) -> Status {
    auto v = r.ReadInt64(tag, taf::Field::kOptional, 0);
    if (!v) return std::unexpected(v.error());
    out[key] = *v;
    return Ok();
  };
  auto str = [&](const char* key, int tag) -> Status {
    auto v = r.ReadString(tag, taf::Field::kOptional, "");
    if (!v) return std::unexpected(v.error());
    out[key] = std::move(*v);
    return Ok();
  };
  Status s = num("uid", 0);
  if (s) s = str("guid", 1);
  if (s) s = str("ua", 2);
  if (s) s = str("app_src", 3);
  if (s) s = str("mid", 4);
  if (s) s = str("exp", 5);
  if (s) s = num("token_type", 6);
  if (s) s = str("token", 7);
  if (s) s = str("cookie", 8);
  // The cookie is digested as soon as it is read, so its plain value never reaches the returned
  // JSON.
  if (s) out["cookie"] = SecretDigest(out["cookie"].get<std::string>());
  if (s) s = str("trace_id", 9);
  if (!s) return std::unexpected(s.error());
  // Tag 10 is absent in the WebSocket form; null then tells the two apart.
  auto head = r.PeekHead();
  // If the next head cannot be peeked, custom_headers is null as well.
  if (head && head->tag == 10) {
    auto m = r.ReadMapStringString(10, taf::Field::kOptional);
    if (!m) return std::unexpected(m.error());
    ordered_json headers = ordered_json::object();
    for (const auto& [k, v] : *m) headers[k] = v;
    out["custom_headers"] = std::move(headers);
  } else {
    out["custom_headers"] = nullptr;
  }
  return out;
}

// With no '?', find returns npos and the whole target is kept: "/login" stays "/login", and
// "/login?uid=1" gives "/login".
std::string_view TargetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Returns the raw, unescaped value of the first parameter whose name matches exactly. For
// "/login?uid=42&token=ab", name "token" gives "ab". "?uid" and "?uid=" both give an empty value,
// while no match or no '?' gives nullopt.
std::optional<std::string_view> QueryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace quillot::sim
