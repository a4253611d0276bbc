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

// Command types the service's WebSocket protocol knows. The numbers have gaps.
inline constexpr std::int32_t WSSCmdNull = 0;
inline constexpr std::int32_t WSSCmdRegisterReq = 1;
inline constexpr std::int32_t WSSCmdRegisterRsp = 2;
inline constexpr std::int32_t WSSCmdWupReq = 3;
inline constexpr std::int32_t WSSCmdWupRsp = 4;
inline constexpr std::int32_t WSSCmdHeartBeat = 5;
inline constexpr std::int32_t WSSCmdHeartBeatAck = 6;
inline constexpr std::int32_t WSSCmdMsgPushReq = 7;
inline constexpr std::int32_t WSSCmdDeregisterReq = 8;
inline constexpr std::int32_t WSSCmdDeregisterRsp = 9;
inline constexpr std::int32_t WSSCmdVerifyCookieReq = 10;
inline constexpr std::int32_t WSSCmdVerifyCookieRsp = 11;
inline constexpr std::int32_t WSSCmdVerifyHuyaTokenReq = 12;
inline constexpr std::int32_t WSSCmdVerifyHuyaTokenRsp = 13;
inline constexpr std::int32_t WSSCmdUnverifyReq = 14;
inline constexpr std::int32_t WSSCmdUnverifyRsp = 15;
inline constexpr std::int32_t WSSCmdRegisterGroupReq = 16;
inline constexpr std::int32_t WSSCmdRegisterGroupRsp = 17;
inline constexpr std::int32_t WSSCmdUnregisterGroupReq = 18;
inline constexpr std::int32_t WSSCmdUnregisterGroupRsp = 19;
inline constexpr std::int32_t WSSCmdHeartBeatReq = 20;
inline constexpr std::int32_t WSSCmdHeartBeatRsp = 21;
inline constexpr std::int32_t WSSCmdMsgPushReqV2 = 22;
inline constexpr std::int32_t WSSCmdUpdateUserExpsReq = 23;
inline constexpr std::int32_t WSSCmdUpdateUserExpsRsp = 24;
inline constexpr std::int32_t WSSCmdUpdateUserInfoReq = 33;
inline constexpr std::int32_t WSSCmdUpdateUserInfoRsp = 34;
inline constexpr std::int32_t WSSCmdMsgAckReq = 35;
inline constexpr std::int32_t WSSCmdMsgAckRsp = 36;
inline constexpr std::int32_t WSSCmdS2CRpcReq = 40;
inline constexpr std::int32_t WSSCmdC2SRpcRsp = 41;
inline constexpr std::int32_t WSSCmdS2CRpcRspRsp = 42;
inline constexpr std::int32_t WSSCmdSignalUpgradeReq = 105;
inline constexpr std::int32_t WSSCmdSignalUpgradeRsp = 106;

// The last number of every activity request's trace id.
inline constexpr int defaultWSSTraceEnableValue = 0;

struct WSSCommand : taf::Marshaler, taf::Unmarshaler {
  std::int32_t CmdType = 0;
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
Result<taf::ByteBuffer> EncodeWSSCommand(std::int32_t cmdType, taf::ByteView data,
                                         std::string_view traceID);

// A control command: value's bare fields (no frame) as the payload, or an
// empty payload when value is null. Never carries a trace id.
Result<taf::ByteBuffer> encodeWSSStructCommand(std::int32_t cmdType, const taf::Marshaler* value);

// The trace id of one activity request: "h:h:0:0", 37 characters.
std::string NewWSSCommandTrace();

// The cookie form the WebSocket transport sends: the forced client huya_ua
// first, the user's own huya_ua (any letter case) dropped, the rest normalised.
std::string NormalizeWSSCookie(std::string_view cookie);

}  // namespace quillot::huya
