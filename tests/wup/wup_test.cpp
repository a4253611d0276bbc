/*
 * Tests the WUP packet codec, which is built on the taf tagged writer and reader. NewRequest
 * builds a request, WriteStruct puts records into its NewData map, and Encode turns it into
 * length-prefixed bytes. Response::Decode reads such bytes back, and ReadStruct pulls records out
 * of NewData. A shared worked body pins the exact bytes. Table-driven cases pin where decoding
 * stops and how keys are looked up. A hand-built reference encoding checks Encode across size
 * boundaries.
 */
#include "wup/wup.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "taf/hex.hpp"
#include "taf/reader.hpp"
#include "taf/writer.hpp"

namespace quillot::wup {
namespace {

using taf::ByteView;
using taf::testing::Hex;
using taf::testing::Unhex;

// A record with the single field 32-bit integer at tag 0.
struct One : taf::Marshaler, taf::Unmarshaler {
  // Stays 0 unless written or read, so tests can compare it after a failed read to see how far
  // decoding got.
  std::int32_t V = 0;
  ::quillot::Status WriteTo(taf::Writer& w) const override { return w.WriteInt32(0, V); }
  ::quillot::Status ReadFrom(taf::Reader& r) override {
    // Optional, so a record without tag 0 leaves V as it was instead of failing.
    return r.ReadInto(0, taf::Field::kOptional, V);
  }
};

// Its WriteTo always fails with the message refused, which shows that WriteStruct passes the
// failure on.
struct Refusing : taf::Marshaler {
  ::quillot::Status WriteTo(taf::Writer&) const override {
    return Fail(ErrorCode::kInvalidInput, "refused");
  }
};

// The encoding of WorkedRequest without its four-byte length prefix, shared by the encode and
// decode tests; its field values are the ones asserted in WorkedExampleDecodesWithAnyPrefix.
constexpr const char* kWorkedBody =
    "10 03 2C 3C 40 02"
    " 56 08 77 65 62 41 63 74 55 49"
    " 66 0C 67 65 74 55 73 65 72 53 63 6F 72 65"
    " 7D 00 00 11 08 00 01 06 04 74 52 65 71 1D 00 00 04 0A 00 05 0B"
    " 81 0B B8 98 0C A8 0C";

Request WorkedRequest() {
  // Nothing here sets Timeout or Version, yet decoding these bytes gives 3000 and 3, so NewRequest
  // supplies them.
  Request req = NewRequest("webActUI", "getUserScore", 2);
  One rec;
  rec.V = 5;
  // Stores the record with V = 5 under key tReq; EXPECT_TRUE fails the calling test if WriteStruct
  // refuses.
  EXPECT_TRUE(req.WriteStruct("tReq", rec));
  return req;
}

// Folds a Status into one string, ok on success or else the error message, so a table column can
// hold success and failure alike.
std::string ErrorOf(const ::quillot::Status& s) {
  return s ? "ok" : s.error().message;
}

TEST(Request, WorkedExampleEncodes) {
  const auto bytes = WorkedRequest().Encode().value();
  EXPECT_EQ(Hex(bytes), Hex(Unhex(std::string("00 00 00 3E ") + kWorkedBody)));
}

TEST(Request, EmptyDataMapAndPrefix) {
  Request req = NewRequest("s", "f", 0);
  const auto bytes = req.Encode().value();
  EXPECT_NE(Hex(bytes).find("7D 00 00 02 08 0C"), std::string::npos);
  // Reads the first four bytes as a big-endian length, which must equal the whole encoded size, so
  // the prefix counts itself.
  const std::uint32_t prefix =
      (std::uint32_t{bytes[0]} << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
  EXPECT_EQ(prefix, bytes.size());
}

TEST(Request, FailuresStoreAndProduceNothing) {
  Request req = NewRequest("s", "f", 1);
  // The failed record leaves NewData with no half-written entry.
  EXPECT_EQ(ErrorOf(req.WriteStruct("tReq", Refusing{})), "refused");
  EXPECT_TRUE(req.NewData.empty());

  // A long service name takes the 4-byte text length and still round-trips.
  req.Servant = std::string(70000, 's');
  // Encode still succeeds after the refused WriteStruct, so that failure is not kept in the
  // request.
  const auto bytes = req.Encode().value();
  Response resp;
  ASSERT_TRUE(resp.Decode(ByteView(bytes)));
  EXPECT_EQ(resp.Servant, req.Servant);
}

// Same bytes with a self-counting prefix, a prefix without itself, or none.
TEST(Response, WorkedExampleDecodesWithAnyPrefix) {
  // Every form must decode to the same fields, so the prefix is dealt with before any field is
  // read.
  const char* prefixes[] = {"00 00 00 3E ", "00 00 00 3A ", ""};
  for (const char* prefix : prefixes) {
    const auto bytes = Unhex(std::string(prefix) + kWorkedBody);
    Response resp;
    ASSERT_TRUE(resp.Decode(ByteView(bytes))) << prefix;
    EXPECT_EQ(resp.Version, 3);
    EXPECT_EQ(resp.PacketType, 0);
    EXPECT_EQ(resp.Message, 0);
    EXPECT_EQ(resp.RequestID, 2);
    EXPECT_EQ(resp.Servant, "webActUI");
    EXPECT_EQ(resp.Func, "getUserScore");
    EXPECT_EQ(resp.Buffer.size(), 17u);
    EXPECT_EQ(resp.Timeout, 3000);
    EXPECT_TRUE(resp.Context.empty());
    EXPECT_TRUE(resp.Status.empty());
    ASSERT_EQ(resp.NewData.size(), 1u);
    EXPECT_EQ(Hex(resp.NewData.at("tReq")), "0A 00 05 0B");
  }
}

// Four leading bytes are stripped only when, read big-endian, they equal the whole input (6 for
// six bytes) or what follows them (2). A prefix of 3, or any other head, passes through unchanged,
// as do inputs shorter than four bytes; a prefix alone leaves an empty view.
TEST(NormalizePayload, StripsOnlyARecognisedPrefix) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"00 00 00 06 0C 0C", "0C 0C"},
      {"00 00 00 02 0C 0C", "0C 0C"},
      {"00 00 00 04", ""},
      {"00 00 00 03 0C 0C", "00 00 00 03 0C 0C"},
      {"FF FF FF FF 0C", "FF FF FF FF 0C"},
      {"00 00 05", "00 00 05"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto in = Unhex(c.in);
    const auto out = NormalizePayload(ByteView(in));
    EXPECT_EQ(Hex(out), Hex(Unhex(c.out))) << c.in;
    // Only non-empty results are checked to end where the input ends, since an empty view may
    // point anywhere.
    if (!out.empty()) {
      EXPECT_EQ(out.data() + out.size(), in.data() + in.size());  // a view, not a copy
    }
  }
}

// Where decoding stops, and what it leaves.
TEST(Response, DecodeBoundaries) {
  // Each row gives unprefixed bytes, the error text Decode must return, and the request id,
  // context size and data-map size left in the Response afterwards.
  struct Case {
    const char* name;
    const char* hex;
    const char* error;
    std::int32_t requestID;
    std::size_t context;
    std::size_t data;
  };
  // Failing rows still expect the fields read before the fault, such as request id 6 in field 7
  // not bytes, so Decode fills fields as it goes without rolling back.
  const Case cases[] = {
      {"empty", "", "ok", 0, 0, 0},
      {"tag above 10 ends it", "40 02 B0 09 40 05 0E", "ok", 2, 0, 0},
      {"after field 10 nothing is read", "A8 0C 40 05 0E", "ok", 0, 0, 0},
      {"field 9 not a map", "96 01 78 40 04", "ok", 4, 0, 0},
      {"field 10 not a map", "AC 40 04", "ok", 0, 0, 0},
      {"field 7 empty", "7D 00 0C 40 03", "ok", 3, 0, 0},
      {"field 0 skipped", "0A 16 01 78 0B 40 03", "ok", 3, 0, 0},
      {"context read", "40 01 98 00 01 06 01 6B 16 01 76", "ok", 1, 1, 0},
      {"long head for context", "F8 09 00 01 06 01 6B 16 01 76", "ok", 0, 1, 0},
      {"version other than 3", "10 07 7D 00 00 09 08 00 01 06 01 6B 1D 00 0C", "ok", 0, 0, 1},
      {"request id wraps to 32 bits", "43 00 00 00 01 00 00 00 09", "ok", 9, 0, 0},
      {"field 7 not bytes", "40 06 76 00", "taf: 期望 bytes，实际 0x06", 6, 0, 0},
      {"data value is a map", "7D 00 00 08 08 00 01 06 01 6B 18 0C", "taf: 期望 bytes，实际 0x08",
       0, 0, 0},
      {"ends inside a value", "40 06 42 00 00", "unexpected EOF", 6, 0, 0},
      {"ends inside a text", "56 05 61", "unexpected EOF", 0, 0, 0},
      {"bad type before field 10", "0E", "taf: 未知字段类型 0x0e", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto bytes = Unhex(c.hex);
    Response resp;
    EXPECT_EQ(ErrorOf(resp.Decode(ByteView(bytes))), c.error) << c.name;
    EXPECT_EQ(resp.RequestID, c.requestID) << c.name;
    EXPECT_EQ(resp.Context.size(), c.context) << c.name;
    EXPECT_EQ(resp.NewData.size(), c.data) << c.name;
  }
}

TEST(Response, ReadStructKeysAndAlternatives) {
  // Each row seeds NewData directly and asks for one key; found is checked only when no error
  // occurs, and value is V afterwards, which exposes partial reads.
  struct Case {
    const char* name;
    taf::BytesMap data;
    const char* key;
    bool found;
    const char* error;
    std::int32_t value;
  };
  const auto rec = Unhex("0A 00 07 0B");
  // tRsp and tResp stand in for each other both ways, and an empty entry falls through to the
  // other key. Other keys get no alternative, and an error names the asked key. A record missing
  // its end marker fails with EOF yet has already set V to 7.
  const Case cases[] = {
      {"asked key", {{"tRsp", rec}}, "tRsp", true, "ok", 7},
      {"tRsp finds tResp", {{"tResp", rec}}, "tRsp", true, "ok", 7},
      {"tResp finds tRsp", {{"tRsp", rec}}, "tResp", true, "ok", 7},
      {"empty entry counts as absent", {{"tRsp", {}}, {"tResp", rec}}, "tRsp", true, "ok", 7},
      {"no alternative for others", {{"tRsp", rec}}, "tReq", false, "ok", 0},
      {"missing", {}, "tRsp", false, "ok", 0},
      {"not a record names the asked key",
       {{"tResp", Unhex("00 07")}},
       "tRsp",
       false,
       "wup: tRsp 不是结构体响应: 0x00",
       0},
      {"record without marker", {{"tRsp", Unhex("0A 00 07")}}, "tRsp", false, "EOF", 7},
      {"unasked fields are passed over",
       {{"tRsp", Unhex("0A 00 07 16 01 78 0B")}},
       "tRsp",
       true,
       "ok",
       7},
  };
  for (const auto& c : cases) {
    Response resp;
    resp.NewData = c.data;
    One out;
    // An expected bool: false without error when no key holds data, an error when the stored bytes
    // fail to decode.
    auto found = resp.ReadStruct(c.key, out);
    if (found) {
      EXPECT_EQ(std::string("ok"), c.error) << c.name;
      EXPECT_EQ(*found, c.found) << c.name;
    } else {
      EXPECT_EQ(found.error().message, c.error) << c.name;
    }
    EXPECT_EQ(out.V, c.value) << c.name;
  }
}

TEST(Response, RoundTripThroughEncode) {
  // A negative request id, a zero timeout and an empty Status value check that Decode restores
  // exactly what Encode wrote.
  Request req = NewRequest("webActUI", "getActPrizeList", -5);
  req.Timeout = 0;
  req.Context = {{"a", "b"}};
  req.Status = {{"c", "d"}, {"e", ""}};
  One rec;
  rec.V = 123456;
  ASSERT_TRUE(req.WriteStruct("tRsp", rec));
  const auto bytes = req.Encode().value();

  Response resp;
  ASSERT_TRUE(resp.Decode(ByteView(bytes)));
  EXPECT_EQ(resp.RequestID, -5);
  EXPECT_EQ(resp.Func, "getActPrizeList");
  EXPECT_EQ(resp.Timeout, 0);
  EXPECT_EQ(resp.Context, req.Context);
  EXPECT_EQ(resp.Status, req.Status);
  One out;
  // Written under tRsp and read back under tResp through the key alternative.
  EXPECT_TRUE(resp.ReadStruct("tResp", out).value());
  EXPECT_EQ(out.V, 123456);

  // The string_view form reads the same bytes.
  Response again;
  ASSERT_TRUE(
      again.Decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  EXPECT_EQ(again.NewData, resp.NewData);
}

// The packet as the format describes it, built the plain way: the data map in
// a writer of its own, then the fields, then the prefix.
taf::ByteBuffer plainEncoding(const Request& req) {
  // The data map is written alone first so that its bytes can go in whole as field 7.
  taf::Writer data;
  EXPECT_TRUE(data.WriteMapStringBytes(0, req.NewData));
  taf::Writer body;
  EXPECT_TRUE(body.WriteInt16(1, req.Version));
  EXPECT_TRUE(body.WriteInt8(2, req.PacketType));
  EXPECT_TRUE(body.WriteInt32(3, req.Message));
  EXPECT_TRUE(body.WriteInt32(4, req.RequestID));
  EXPECT_TRUE(body.WriteString(5, req.Servant));
  EXPECT_TRUE(body.WriteString(6, req.Func));
  EXPECT_TRUE(body.WriteBytes(7, data.Bytes()));
  EXPECT_TRUE(body.WriteInt32(8, req.Timeout));
  EXPECT_TRUE(body.WriteMapStringString(9, req.Context));
  EXPECT_TRUE(body.WriteMapStringString(10, req.Status));
  // The prefix counts itself: body length plus its own four bytes, emitted most significant byte
  // first by the shift loop.
  const std::size_t total = body.Len() + 4;
  taf::ByteBuffer out;
  out.reserve(total);
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(total >> shift));
  out.insert(out.end(), body.Bytes().begin(), body.Bytes().end());
  return out;
}

// Encode sizes the packet before writing it; sizes around every boundary of
// the narrowest forms (lengths, counts, text widths) must still give exactly
// the plain encoding.
TEST(Request, EncodeMatchesThePlainEncodingAcrossSizeBoundaries) {
  // A record with one text field at tag 0, whose length each run sets to push sizes across the
  // boundaries.
  struct Text : taf::Marshaler {
    std::string T;
    ::quillot::Status WriteTo(taf::Writer& w) const override { return w.WriteString(0, T); }
  };
  // Record, data map and packet lengths each cross 127/128, 255/256 and
  // 32767/32768 somewhere in these runs.
  std::vector<std::size_t> sizes = {0, 70000};
  // Adds runs of 60 sizes from 90, 230 and 32720 to 0 and 70000, giving 182 requests in all.
  for (std::size_t from : {90, 230, 32720}) {
    for (std::size_t n = from; n < from + 60; ++n) sizes.push_back(n);
  }
  for (std::size_t n : sizes) {
    Request req = NewRequest("webActUI", "scoreExchangePrize", static_cast<std::int32_t>(n));
    Text rec;
    rec.T = std::string(n, 'r');
    ASSERT_TRUE(req.WriteStruct("tReq", rec));
    // Odd sizes also add a second data entry keyed by n k's, long Context keys and values, a
    // Status map and Timeout n*40000; the largest odd n, 32779, gives 1,311,160,000, which is
    // still within int32.
    if (n % 2 == 1) {
      ASSERT_TRUE(req.WriteStruct(std::string(n, 'k'), rec));
      req.Context = {{"a", std::string(n, 'c')}, {std::string(n, 'd'), ""}};
      req.Status = {{"s", "t"}};
      req.Timeout = static_cast<std::int32_t>(n) * 40000;
    }
    const auto bytes = req.Encode();
    ASSERT_TRUE(bytes.has_value()) << n;
    // Must match byte for byte, so any misjudged length form in Encode's sizing shows up here.
    EXPECT_EQ(*bytes, plainEncoding(req)) << "record text of " << n << " bytes";
  }
}

}  // namespace
}  // namespace quillot::wup
