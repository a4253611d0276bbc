/*
 * Tests the WebSocket command envelope and the records sent inside it. Golden encodings cover
 * commands with and without a record payload. Decoding is checked on empty, short, extended and
 * truncated messages, and a full command makes a round trip. Further tests cover the cookie form
 * used on this channel and the launch, verify, group and config records. kHeartbeat and
 * kGroupPayload are spliced into longer expected strings, so one golden sequence serves several
 * cases.
 */
#include "huya/wss_command.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hex.hpp"
#include "huya/activity.hpp"
#include "huya/cookie.hpp"
#include "huya/wss_records.hpp"

namespace quillot::huya {
namespace {

using testing::FromHex;
using testing::Normalized;
using testing::TextHex;
using testing::ToHex;

constexpr std::string_view kUA = "webh5&0.0.1&websocket&&diypc_52775";
const std::string kHeartbeat = "00 14 1D 00 0C 2C 36 00 4C 5C 66 00";
const std::string kGroupPayload = "09 00 01 06 06 6C 69 76 65 3A 30 16 00";

// On error, the function flags a failure and returns an empty text, so the comparison that follows
// reports the mismatch.
std::string hexOf(const Result<taf::ByteBuffer>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? ToHex(*r) : "";
}

std::string encode(const taf::Marshaler& m) {
  taf::Writer w;
  EXPECT_TRUE(m.WriteTo(w).has_value());
  return ToHex(w.Bytes());
}

TEST(WSSCommand, GoldenMessages) {
  wsRegisterGroupReq group;
  group.GroupIDs = {"live:0"};
  wsUpdateUserExpsReq exps;

  struct Case {
    const char* name;
    std::string got, want;
  };
  // A heartbeat built from an empty buffer and one built with no record give the same bytes, and a
  // record's encoding appears unchanged inside the message that carries it. A trace argument
  // changes only the trace field.
  const std::vector<Case> cases = {
      {"heartbeat", hexOf(EncodeWSSCommand(WSSCmdHeartBeatReq, {}, "")), kHeartbeat},
      {"heartbeat, no record", hexOf(encodeWSSStructCommand(WSSCmdHeartBeatReq, nullptr)),
       kHeartbeat},
      {"group payload", encode(group), kGroupPayload},
      {"group message", hexOf(encodeWSSStructCommand(WSSCmdRegisterGroupReq, &group)),
       "00 10 1D 00 00 0D " + kGroupPayload + " 2C 36 00 4C 5C 66 00"},
      {"exps payload", encode(exps), "08 0C"},
      {"exps message", hexOf(encodeWSSStructCommand(WSSCmdUpdateUserExpsReq, &exps)),
       "00 17 1D 00 00 02 08 0C 2C 36 00 4C 5C 66 00"},
      {"activity request with trace",
       hexOf(EncodeWSSCommand(WSSCmdWupReq, std::vector<std::uint8_t>{1, 2}, "t")),
       "00 03 1D 00 00 02 01 02 2C 36 01 74 4C 5C 66 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, Normalized(c.want)) << c.name;
}

TEST(WSSCommand, EncodeCopiesTheCallersBuffer) {
  std::vector<std::uint8_t> buf = {7, 8, 9};
  // The message is built before buf is overwritten; decoding still gives 7, 8, 9, so the encoder
  // copied the bytes rather than keeping a view of them.
  const auto msg = EncodeWSSCommand(WSSCmdWupReq, buf, "");
  ASSERT_TRUE(msg.has_value());
  buf.assign({0, 0, 0});
  const auto cmd = DecodeWSSCommand(*msg);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->Data, (taf::ByteBuffer{7, 8, 9}));
}

TEST(WSSCommand, DecodeAndRoundTrip) {
  auto empty = DecodeWSSCommand(taf::ByteView{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "wss: 空消息");

  // An empty input is an error, but a message holding only its first field decodes, with every
  // other field at its default.
  const auto only0 = DecodeWSSCommand(FromHex("00 04"));
  ASSERT_TRUE(only0.has_value());
  EXPECT_EQ(only0->CmdType, WSSCmdWupRsp);
  EXPECT_TRUE(only0->Data.empty());
  EXPECT_EQ(only0->RequestID, 0);
  EXPECT_EQ(only0->TraceID, "");

  // Fields above tag 6 (a record, a long tag, a double) are ignored.
  const auto extra = DecodeWSSCommand(
      FromHex(kHeartbeat + " 7A 0C 16 00 0B F6 14 01 61 85 " + "3F F8 00 00 00 00 00 00"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->CmdType, WSSCmdHeartBeatReq);

  WSSCommand full;
  full.CmdType = WSSCmdSignalUpgradeRsp;
  // Every field is set, including a 300-byte payload and a negative request id, so the round trip
  // covers each one.
  full.Data.assign(300, 0xAB);
  full.RequestID = -1234567890123;
  full.TraceID = NewWSSCommandTrace();
  full.EncryptType = 2;
  full.Time = 1'700'000'000'000;
  full.MD5 = "d41d8cd98f00b204e9800998ecf8427e";
  const auto bytes = full.Encode();
  ASSERT_TRUE(bytes.has_value());
  const auto back = DecodeWSSCommand(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->CmdType, full.CmdType);
  EXPECT_EQ(back->Data, full.Data);
  EXPECT_EQ(back->RequestID, full.RequestID);
  EXPECT_EQ(back->TraceID, full.TraceID);
  EXPECT_EQ(back->EncryptType, 2);
  EXPECT_EQ(back->Time, full.Time);
  EXPECT_EQ(back->MD5, full.MD5);

  // Cut short inside the payload, or a payload claiming more than is there.
  for (const char* bad : {"00 03 1D 00 00 05 01 02", "00 03 1D 00 02 7F FF FF FF 01", "0E"}) {
    EXPECT_FALSE(DecodeWSSCommand(FromHex(bad)).has_value()) << bad;
  }
}

TEST(NormalizeWSSCookie, ForcedClientFirstUserOneDropped) {
  struct Case {
    std::string cookie, want;
  };
  const std::string forced = "huya_ua=" + std::string(kUA);
  // The result always starts with huya_ua set to kUA. Any caller pair named huya_ua, in any letter
  // case, is dropped, while a longer name such as huya_uax is kept. The rest is normalised as
  // NormalizeCookie does.
  const std::vector<Case> cases = {
      {"", forced},
      {"HUYA_UA=x; a=1; b=2; a=3", forced + "; a=3; b=2"},
      {"huya_ua=y;Huya_Ua=z; c= 4 ", forced + "; c=4"},
      {"huya_uax=1", forced + "; huya_uax=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeWSSCookie(c.cookie), c.want) << c.cookie;
}

TEST(WSSRecords, LaunchRequest) {
  wsLaunchReq req;
  req.UID = 1;
  req.GUID = "g";
  // Only UID and GUID are set, yet UA and AppSrc are written with the same defaults the connection
  // template holds.
  const std::string want = "00 01 16 01 67 26 22 " + TextHex(kUA) + "36 0C " +
                           TextHex("HUYA&ZH&2052") + "4A 06 00 16 00 26 00 36 00 46 00 0B";
  EXPECT_EQ(encode(req), Normalized(want));

  // A UA other than the default is written and read back, so the field is not fixed to kUA.
  req.UA = "other";
  const auto bytes = FromHex(encode(req));
  wsLaunchReq back;
  taf::Reader r(bytes);
  ASSERT_TRUE(back.ReadFrom(r).has_value());
  EXPECT_EQ(back.UID, 1);
  EXPECT_EQ(back.GUID, "g");
  EXPECT_EQ(back.UA, "other");
}

TEST(WSSRecords, RoundTrips) {
  wsLaunchResp launch;
  launch.GUID = "guid-1";
  launch.ClientIP = "127.0.0.1";
  {
    const auto bytes = FromHex(encode(launch));
    wsLaunchResp back;
    taf::Reader r(bytes);
    ASSERT_TRUE(back.ReadFrom(r).has_value());
    EXPECT_EQ(back.GUID, "guid-1");
    EXPECT_EQ(back.ClientIP, "127.0.0.1");
  }
  wsVerifyCookieReq verify;
  verify.UID = 77;
  verify.UA = kUA;
  // The cookie is stored already in this channel's normalised form before the round trip.
  verify.Cookie = NormalizeWSSCookie("a=1");
  verify.GUID = "g";
  verify.AutoRegisterUID = 1;
  verify.AppSrc = "HUYA&ZH&2052";
  {
    const auto bytes = FromHex(encode(verify));
    wsVerifyCookieReq back;
    taf::Reader r(bytes);
    ASSERT_TRUE(back.ReadFrom(r).has_value());
    EXPECT_EQ(encode(back), encode(verify));
    EXPECT_EQ(back.Cookie, verify.Cookie);
    EXPECT_EQ(back.AutoRegisterUID, 1);
  }
  wsRegisterGroupReq group;
  group.GroupIDs = {"live:0", "x"};
  group.Token = "t";
  {
    const auto bytes = FromHex(encode(group));
    wsRegisterGroupReq back;
    taf::Reader r(bytes);
    ASSERT_TRUE(back.ReadFrom(r).has_value());
    EXPECT_EQ(back.GroupIDs, group.GroupIDs);
    EXPECT_EQ(back.Token, "t");
  }
}

TEST(WSSRecords, ConfigRequest) {
  getConfigReq req;
  req.UID = 300;
  req.GUID = "g";
  req.Cookie = "huya_ua=mine; b=1; b=2";
  const std::string hex = encode(req);
  // After the identity: empty map, "huya", empty list.
  EXPECT_TRUE(hex.ends_with(Normalized("0B 18 0C 26 04 68 75 79 61 39 0C"))) << hex;

  // The config request's first field is an ActivityUserID built from its own UID, GUID and cookie.
  // Its UA is kUA, and its cookie is normalised as NormalizeWSSCookie does, so the caller's
  // huya_ua is replaced and b keeps its last value.
  const auto bytes = FromHex(hex);
  taf::Reader r(bytes);
  ActivityUserID user;
  ASSERT_TRUE(r.ReadStruct(0, taf::Field::kRequired, user).value_or(false));
  EXPECT_EQ(user.UID, 300);
  EXPECT_EQ(user.GUID, "g");
  EXPECT_EQ(user.HuyaUA, kUA);
  EXPECT_EQ(user.Cookie, "huya_ua=" + std::string(kUA) + "; b=2");
  EXPECT_EQ(user.Token, "");
  EXPECT_EQ(user.TokenType, 0);

  // Reading the whole request back gives the normalised cookie, not the text that was set.
  getConfigReq back;
  taf::Reader r2(bytes);
  ASSERT_TRUE(back.ReadFrom(r2).has_value());
  EXPECT_EQ(back.UID, 300);
  EXPECT_EQ(back.Cookie, user.Cookie);
}

}  // namespace
}  // namespace quillot::huya
