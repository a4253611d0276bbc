// Records of the WebSocket session's opening and control commands. Each
// writes a bare run of fields; as a command payload it gets no frame. The
// read side serves the simulated service and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "huya/activity.hpp"

namespace quillot::huya {

// Payload of WSSCmdRegisterGroupReq.
struct wsRegisterGroupReq : Record {
  std::vector<std::string> GroupIDs;
  std::string Token;

  Status WriteTo(taf::Writer& w) const override;
  Status ReadFrom(taf::Reader& r) override;
};

// Request of "launch"/"wsLaunch", under "tReq".
struct wsLaunchReq : Record {
  std::int64_t UID = 0;
  std::string GUID;
  // Empty means the WebSocket client identifier.
  std::string UA;

  Status WriteTo(taf::Writer& w) const override;
  // Reads UID, GUID and UA; the constant fields are passed over.
  Status ReadFrom(taf::Reader& r) override;
};

// Response of "launch"/"wsLaunch", under "tRsp".
struct wsLaunchResp : Record {
  std::string GUID;
  std::string ClientIP;

  Status WriteTo(taf::Writer& w) const override;
  Status ReadFrom(taf::Reader& r) override;
};

// Payload of WSSCmdVerifyCookieReq.
struct wsVerifyCookieReq : Record {
  std::int64_t UID = 0;
  std::string UA;
  std::string Cookie;
  std::string GUID;
  std::int32_t AutoRegisterUID = 0;
  std::string AppSrc;

  Status WriteTo(taf::Writer& w) const override;
  Status ReadFrom(taf::Reader& r) override;
};

// Payload of WSSCmdUpdateUserExpsReq: one empty map at tag 0.
struct wsUpdateUserExpsReq : Record {
  Status WriteTo(taf::Writer& w) const override;
  Status ReadFrom(taf::Reader&) override { return {}; }
};

// Request of "mobileui"/"getConfig", under "tReq".
struct getConfigReq : Record {
  std::int64_t UID = 0;
  std::string GUID;
  // As the user gave it; the identity written carries NormalizeWSSCookie of it.
  std::string Cookie;

  Status WriteTo(taf::Writer& w) const override;
  // Reads the identity back into UID, GUID and Cookie (the sent cookie form).
  Status ReadFrom(taf::Reader& r) override;
};

}  // namespace quillot::huya
