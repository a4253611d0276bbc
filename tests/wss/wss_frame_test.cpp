// The session's framing, with no socket: the frames a client sends, and how
// the bytes a server sends become messages and control frames, or a clear
// error when they break the protocol.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../huya/hex.hpp"
#include "transport/wss_frame.hpp"

namespace quillot::transport {
namespace {

using huya::testing::FromHex;

// A fixed mask makes encoded frames deterministic, so whole frames can be compared byte for byte.
constexpr WSSMaskKey kMask{0x37, 0xFA, 0x21, 0x3D};

taf::ByteBuffer Text(std::string_view s) {
  return taf::ByteBuffer(s.begin(), s.end());
}

// Everything the reader hands out for bytes fed in pieces of `step` bytes,
// or the first error's text.
struct Outcome {
  std::vector<WSSIncoming> got;
  std::string error;
};
// Feeds the bytes in slices of step and drains Next after each slice. Next yields an error, a
// success that holds nothing (more bytes needed), or one item. The first error ends the run, and
// any bytes after it are never fed. The default limit is 1 << 20 = 1048576 bytes.
Outcome ReadAll(const taf::ByteBuffer& bytes, std::size_t step, std::size_t limit = 1 << 20,
                bool compressed = true) {
  WSSFrameReader reader(limit, compressed);
  Outcome out;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    // The last slice may be short: 10 bytes at step 3 are fed as 3, 3, 3 and 1.
    const auto n = std::min(step, bytes.size() - at);
    reader.Append(taf::ByteView(bytes).subspan(at, n));
    for (;;) {
      auto next = reader.Next();
      if (!next) {
        out.error = next.error().message;
        return out;
      }
      if (!*next) break;
      out.got.push_back(std::move(**next));
    }
  }
  return out;
}

TEST(WSSFrame, ClientFramesAreMaskedWithTheShortestLength) {
  // The masked "Hello" of the protocol's own example.
  EXPECT_EQ(EncodeWSSFrame(WSSOpcode::kText, false, Text("Hello"), kMask),
            FromHex("81 85 37 FA 21 3D 7F 9F 4D 51 58"));
  // An empty payload still carries the four mask bytes after the two-byte header.
  EXPECT_EQ(EncodeWSSFrame(WSSOpcode::kBinary, true, {}, kMask), FromHex("C2 80 37 FA 21 3D"));
  struct Case {
    std::size_t size;
    std::string head;  // up to the mask
  };
  // Sizes on each side of the length-width boundaries: 125 is the last one-byte length, 126 the
  // first 16-bit one, 65535 the last 16-bit one, and 65536 the first 64-bit one.
  const Case cases[] = {
      {125, "82 FD"},
      {126, "82 FE 00 7E"},
      {65535, "82 FE FF FF"},
      {65536, "82 FF 00 00 00 00 00 01 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const taf::ByteBuffer payload(c.size, 0xAB);
    const auto frame = EncodeWSSFrame(WSSOpcode::kBinary, false, payload, kMask);
    const auto head = FromHex(c.head);
    // A frame is its header, 4 mask bytes and the payload; for 126 that is 4 + 4 + 126 = 134
    // bytes.
    ASSERT_EQ(frame.size(), head.size() + 4 + c.size);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), frame.begin()));
    // Unmasking gives the payload back.
    for (std::size_t i = 0; i < c.size; ++i)
      ASSERT_EQ(frame[head.size() + 4 + i] ^ kMask[i % 4], 0xAB) << i;
  }
}

TEST(WSSFrame, ReaderJoinsFragmentsAndPassesControlFramesBetweenThem) {
  // "Hel" + a ping + "lo", then a compressed binary message and a close
  // with code 1000; the same whether bytes come all at once or one by one.
  const auto bytes = FromHex(
      "01 03 48 65 6C"
      "89 02 70 31"
      "80 02 6C 6F"
      "C2 03 AA BB CC"
      "88 02 03 E8");
  // Feeding everything at once, byte by byte and in threes splits headers and payloads across
  // Append calls.
  for (std::size_t step : {bytes.size(), std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(step);
    auto out = ReadAll(bytes, step);
    ASSERT_EQ(out.error, "");
    // Four items from five frames: the two fragments join into one message, and the ping comes out
    // first because it is complete before the message is.
    ASSERT_EQ(out.got.size(), 4u);
    EXPECT_EQ(out.got[0].opcode, WSSOpcode::kPing);
    EXPECT_EQ(out.got[0].payload, Text("p1"));
    EXPECT_EQ(out.got[1].opcode, WSSOpcode::kText);
    // The text message reports uncompressed, while the binary message after it reports compressed.
    EXPECT_FALSE(out.got[1].compressed);
    EXPECT_EQ(out.got[1].payload, Text("Hello"));
    EXPECT_EQ(out.got[2].opcode, WSSOpcode::kBinary);
    EXPECT_TRUE(out.got[2].compressed);
    EXPECT_EQ(out.got[2].payload, FromHex("AA BB CC"));
    EXPECT_EQ(out.got[3].opcode, WSSOpcode::kClose);
    EXPECT_EQ(out.got[3].payload, FromHex("03 E8"));
  }
}

TEST(WSSFrame, ReaderLengthsOfEveryWidth) {
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(size);
    taf::ByteBuffer bytes = FromHex("82");
    // Builds the header the same way the encoder chooses widths. Under 126 the length is a single
    // byte. Up to 0xFFFF it is 126 followed by two big-endian bytes. Above that it is 127 followed
    // by eight bytes, of which only the low three are needed for 65536.
    if (size < 126) {
      bytes.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
      bytes.insert(bytes.end(),
                   {126, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    } else {
      bytes.insert(bytes.end(),
                   {127, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(size >> 16),
                    static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    }
    bytes.resize(bytes.size() + size, 0x5A);
    // With slices of 4096 bytes, the 65536-byte payload arrives over many Append calls.
    auto out = ReadAll(bytes, 4096);
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.got.size(), 1u);
    EXPECT_EQ(out.got[0].payload, taf::ByteBuffer(size, 0x5A));
  }
}

TEST(WSSFrame, ReaderRefusesFramesThatBreakTheProtocol) {
  struct Case {
    const char* name;
    std::string hex;
    std::string error;
    // Defaults to true; only the "without agreement" case turns it off, so that the same header is
    // refused for that reason alone.
    bool compressionAgreed = true;
  };
  const Case cases[] = {
      {"masked", "82 81 00 00 00 00 41", "bad frame: masked frame from the server"},
      {"reserved bit", "A2 00", "bad frame: reserved bits set"},
      {"unknown opcode", "83 00", "bad frame: unknown opcode 3"},
      {"fragmented ping", "09 00", "bad frame: fragmented control frame"},
      {"long ping", "89 7E 00 7E", "bad frame: control frame above 125 bytes"},
      {"compressed ping", "C9 00", "bad frame: compressed control frame"},
      {"lone continuation", "80 00", "bad frame: continuation without a message"},
      {"message inside a message", "02 00 82 00", "bad frame: new message inside a fragmented one"},
      {"compressed continuation", "42 00 C0 00", "bad frame: compression bit on a continuation"},
      {"compressed without agreement", "C2 00", "bad frame: compressed message without agreement",
       false},
      {"16-bit length below 126", "82 7E 00 7D", "bad frame: length not in its shortest form"},
      {"64-bit length below 65536", "82 7F 00 00 00 00 00 00 FF FF",
       "bad frame: length not in its shortest form"},
      {"64-bit length with the top bit", "82 7F 80 00 00 00 00 00 00 00",
       "bad frame: length above 2^63"},
      {"close with one byte", "88 01 03", "bad frame: close frame with a one-byte body"},
      // Refused from the header alone: the payload never has to arrive.
      {"one frame above the limit", "82 7E 04 01", "message above the limit of 1024 bytes"},
      {"fragments above the limit", "02 7E 02 00" + std::string(1024, '0') + "00 7E 02 01",
       "message above the limit of 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 1024-byte limit and one-byte slices show that the limit cases fail from the header alone,
    // before any payload bytes are fed.
    auto out = ReadAll(FromHex(c.hex), 1, 1024, c.compressionAgreed);
    EXPECT_EQ(out.error, c.error);
    EXPECT_TRUE(out.got.empty());
  }
}

TEST(WSSFrame, ReaderKeepsNoBufferBetweenMessages) {
  WSSFrameReader reader(1024, false);
  EXPECT_TRUE(reader.Empty());
  reader.Append(FromHex("02 02 41 42 80"));  // a fragment, and half a header
  auto first = reader.Next();
  // With half a header pending, Next succeeds but holds nothing: the outer result is true and the
  // inner one is empty.
  ASSERT_TRUE(first && !*first);
  EXPECT_FALSE(reader.Empty());
  reader.Append(FromHex("01 43"));
  auto whole = reader.Next();
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->payload, Text("ABC"));
  // Once the joined message is handed out, the reader holds nothing again.
  EXPECT_TRUE(reader.Empty());
}

}  // namespace
}  // namespace quillot::transport
