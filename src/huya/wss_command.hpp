// The envelope of every WebSocket message: a command type and a payload,
// written as a bare run of tagged fields 0 to 6 (no record frame).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "taf/reader.hpp"
#include "taf/type.hpp"
#include "taf/writer.hpp"

namespace quillot::huya {

// Command types the service's WebSocket protocol knows. The numbers have
// gaps, and a peer may send one not listed here: the type holds any 32-bit
// value. The enumerators are also visible as huya::WSSCmdWupReq and so on.
enum class WSSCmdType : std::int32_t {
  WSSCmdNull = 0,
  WSSCmdRegisterReq = 1,
  WSSCmdRegisterRsp = 2,
  WSSCmdWupReq = 3,
  WSSCmdWupRsp = 4,
  WSSCmdHeartBeat = 5,
  WSSCmdHeartBeatAck = 6,
  WSSCmdMsgPushReq = 7,
  WSSCmdDeregisterReq = 8,
  WSSCmdDeregisterRsp = 9,
  WSSCmdVerifyCookieReq = 10,
  WSSCmdVerifyCookieRsp = 11,
  WSSCmdVerifyHuyaTokenReq = 12,
  WSSCmdVerifyHuyaTokenRsp = 13,
  WSSCmdUnverifyReq = 14,
  WSSCmdUnverifyRsp = 15,
  WSSCmdRegisterGroupReq = 16,
  WSSCmdRegisterGroupRsp = 17,
  WSSCmdUnregisterGroupReq = 18,
  WSSCmdUnregisterGroupRsp = 19,
  WSSCmdHeartBeatReq = 20,
  WSSCmdHeartBeatRsp = 21,
  WSSCmdMsgPushReqV2 = 22,
  WSSCmdUpdateUserExpsReq = 23,
  WSSCmdUpdateUserExpsRsp = 24,
  WSSCmdUpdateUserInfoReq = 33,
  WSSCmdUpdateUserInfoRsp = 34,
  WSSCmdMsgAckReq = 35,
  WSSCmdMsgAckRsp = 36,
  WSSCmdS2CRpcReq = 40,
  WSSCmdC2SRpcRsp = 41,
  WSSCmdS2CRpcRspRsp = 42,
  WSSCmdSignalUpgradeReq = 105,
  WSSCmdSignalUpgradeRsp = 106,
};
using enum WSSCmdType;

// The last number of every activity request's trace id.
inline constexpr int defaultWSSTraceEnableValue = 0;

struct WSSCommand : taf::Marshaler, taf::Unmarshaler {
  WSSCmdType CmdType = WSSCmdNull;
  taf::ByteBuffer Data;
  std::int64_t RequestID = 0;
  std::string TraceID;
  std::int32_t EncryptType = 0;
  std::int64_t Time = 0;
  std::string MD5;

  // All seven fields, always, in tag order.
  Status WriteTo(taf::Writer& w) const override;
  // Every tag optional; higher tags are skipped.
  Status ReadFrom(taf::Reader& r) override;
  // The message body; owns its bytes.
  Result<taf::ByteBuffer> Encode() const;
};

// One message body. An empty body is refused with "wss: 空消息".
Result<WSSCommand> DecodeWSSCommand(taf::ByteView data);
Result<WSSCommand> DecodeWSSCommand(std::string_view data);

// A command of the given type around a copy of data (the caller may reuse its
// buffer); every other field zero or empty.
Result<taf::ByteBuffer> EncodeWSSCommand(WSSCmdType cmdType, taf::ByteView data,
                                         std::string_view traceID);

// A control command: value's bare fields (no frame) as the payload, or an
// empty payload when value is null. Never carries a trace id.
Result<taf::ByteBuffer> encodeWSSStructCommand(WSSCmdType cmdType, const taf::Marshaler* value);

// The trace id of one activity request: "h:h:0:0", 37 characters.
std::string NewWSSCommandTrace();

// The cookie form the WebSocket transport sends: the forced client huya_ua
// first, the user's own huya_ua (any letter case) dropped, the rest normalised.
std::string NormalizeWSSCookie(std::string_view cookie);

}  // namespace quillot::huya
