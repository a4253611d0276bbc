// Per-message compression with no socket: the offer, the terms read from a
// server's answer, our compressor against a plain zlib decompressor, and our
// decompressor against a compressor that refers back across messages the way
// a server's does.
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/wss_deflate.hpp"

namespace quillot::transport {
namespace {

taf::ByteBuffer Text(std::string_view s) {
  return taf::ByteBuffer(s.begin(), s.end());
}

taf::ByteBuffer Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  taf::ByteBuffer out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A server's compressor: one raw deflate stream over every message (context
// takeover), each flushed and its 00 00 FF FF left off.
class PeerDeflater {
 public:
  explicit PeerDeflater(int bits = 15) {
    EXPECT_EQ(deflateInit2(&s_, 6, Z_DEFLATED, -bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  }
  ~PeerDeflater() { deflateEnd(&s_); }
  taf::ByteBuffer Message(const taf::ByteBuffer& in, int flush = Z_SYNC_FLUSH) {
    taf::ByteBuffer out(deflateBound(&s_, in.size()) + 64);
    s_.next_in = const_cast<Bytef*>(in.data());
    s_.avail_in = static_cast<uInt>(in.size());
    s_.next_out = out.data();
    s_.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&s_, flush);
    EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END);
    out.resize(out.size() - s_.avail_out);
    if (flush == Z_SYNC_FLUSH) out.resize(out.size() - 4);
    return out;
  }

 private:
  z_stream s_{};
};

// What a plain raw inflater with a 2^15 window makes of one message body.
taf::ByteBuffer PlainInflate(const taf::ByteBuffer& body) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  taf::ByteBuffer in = body;
  in.insert(in.end(), {0x00, 0x00, 0xFF, 0xFF});
  taf::ByteBuffer out(1 << 20);
  s.next_in = in.data();
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&s, Z_SYNC_FLUSH);
  EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END) << r;
  out.resize(out.size() - s.avail_out);
  inflateEnd(&s);
  return out;
}

TEST(WSSDeflate, OfferNamesOurWindow) {
  EXPECT_EQ(WSSDeflateOffer(),
            "permessage-deflate; server_max_window_bits=15; client_max_window_bits=10");
}

TEST(WSSDeflate, ServerAnswerSetsTheTerms) {
  struct Case {
    const char* answer;
    bool enabled;
    int serverBits = 15;
    bool serverNoTakeover = false;
    int clientBits = 15;
  };
  const Case cases[] = {
      {"", false},
      {"x-webkit-deflate-frame", false},
      {"permessage-deflate", true},
      {"Permessage-Deflate ; client_max_window_bits=10", true, 15, false, 10},
      {"x-foo, permessage-deflate; server_max_window_bits=\"12\"; server_no_context_takeover", true,
       12, true},
      {"permessage-deflate; client_no_context_takeover; client_max_window_bits", true},
      // Terms that make no sense leave compression off.
      {"permessage-deflate; server_max_window_bits=15; server_max_window_bits=15", false},
      {"permessage-deflate; server_max_window_bits", false},
      {"permessage-deflate; server_max_window_bits=7", false},
      {"permessage-deflate; client_max_window_bits=16", false},
      {"permessage-deflate; server_no_context_takeover=1", false},
      {"permessage-deflate; colour=blue", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto t = ParseWSSDeflateAnswer(c.answer);
    EXPECT_EQ(t.enabled, c.enabled);
    if (!c.enabled) continue;
    EXPECT_EQ(t.serverWindowBits, c.serverBits);
    EXPECT_EQ(t.serverNoContextTakeover, c.serverNoTakeover);
    EXPECT_EQ(t.clientWindowBits, c.clientBits);
  }
}

TEST(WSSDeflate, OurMessagesStandAloneForAnyInflater) {
  const taf::ByteBuffer messages[] = {
      {}, Text("heartbeat"), Text(std::string(3000, 'a') + "tail"), Noise(5000, 1), Noise(70000, 2),
  };
  for (int bits : {8, 10, 15}) {
    for (const auto& m : messages) {
      SCOPED_TRACE(testing::Message() << "bits " << bits << ", size " << m.size());
      auto packed = WSSCompress(m, bits);
      ASSERT_TRUE(packed) << packed.error().message;
      // Each decodes on its own: none refers to an earlier message.
      EXPECT_EQ(PlainInflate(*packed), m);
    }
  }
}

TEST(WSSDeflate, InflaterFollowsAServerThatRefersBack) {
  // The second and later messages repeat the first, so a server's
  // compressor sends them as references into earlier messages; the messages
  // together outgrow the window, so what is kept must slide.
  const auto base = Text("{\"cmd\":4,\"data\":\"" + std::string(200, 'x') + "\"}");
  PeerDeflater peer;
  WSSInflater inflater(ParseWSSDeflateAnswer("permessage-deflate"));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto m = base;
    const auto noise = Noise(9000, static_cast<unsigned>(i));
    m.insert(m.end(), noise.begin(), noise.end());
    auto out = inflater.Inflate(peer.Message(m), 1 << 20);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, m);
    EXPECT_LE(inflater.HistorySize(), 32768u);
  }
}

// A compressed body of message that may refer back into dictionary, as a
// server's compressor with that much window behind it sends it.
taf::ByteBuffer WithDictionary(const taf::ByteBuffer& dictionary, const taf::ByteBuffer& message) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  EXPECT_EQ(deflateSetDictionary(&s, dictionary.data(), static_cast<uInt>(dictionary.size())),
            Z_OK);
  taf::ByteBuffer out(deflateBound(&s, message.size()) + 64);
  s.next_in = const_cast<Bytef*>(message.data());
  s.avail_in = static_cast<uInt>(message.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_SYNC_FLUSH), Z_OK);
  out.resize(out.size() - s.avail_out - 4);
  deflateEnd(&s);
  return out;
}

// server_max_window_bits=8: zlib takes 8 as 9 for a raw stream, so such a
// server may refer up to 512 bytes back, across messages; that much is kept.
TEST(WSSDeflate, EightWindowBitsKeepTheWindowZlibUses) {
  WSSInflater inflater(ParseWSSDeflateAnswer("permessage-deflate; server_max_window_bits=8"));
  taf::ByteBuffer first;
  for (auto b : Noise(600, 7)) first.push_back(static_cast<std::uint8_t>('a' + b % 26));
  auto out = inflater.Inflate(PeerDeflater().Message(first), 4096);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(inflater.HistorySize(), 512u);

  const taf::ByteBuffer window(first.end() - 512, first.end());
  // Copies from 412, 300 and 260 bytes back: beyond 256, within 512.
  for (std::size_t from : {100u, 212u, 252u}) {
    SCOPED_TRACE(from);
    const taf::ByteBuffer again(window.begin() + static_cast<std::ptrdiff_t>(from),
                                window.begin() + static_cast<std::ptrdiff_t>(from + 40));
    WSSInflater fresh(ParseWSSDeflateAnswer("permessage-deflate; server_max_window_bits=8"));
    ASSERT_TRUE(fresh.Inflate(PeerDeflater().Message(first), 4096));
    auto second = fresh.Inflate(WithDictionary(window, again), 4096);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, again);
  }
}

TEST(WSSDeflate, InflaterWithoutTakeoverKeepsNothing) {
  WSSInflater inflater(ParseWSSDeflateAnswer("permessage-deflate; server_no_context_takeover"));
  PeerDeflater peer;
  const auto m = Text("hello hello hello");
  auto out = inflater.Inflate(peer.Message(m), 1024);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, m);
  EXPECT_EQ(inflater.HistorySize(), 0u);
}

TEST(WSSDeflate, InflaterRefusesBadOrOversizedBodies) {
  const auto terms = ParseWSSDeflateAnswer("permessage-deflate");
  PeerDeflater finalBlock;
  auto ended = finalBlock.Message(Text("done"), Z_FINISH);
  ended.push_back(0x42);  // a byte after the final block
  struct Case {
    const char* name;
    taf::ByteBuffer body;
    std::size_t limit;
    std::string errorStart;
  };
  const Case cases[] = {
      {"not deflate", {0xFF, 0xFF, 0xFF}, 1024, "wss inflate: "},
      {"bigger than the limit", PeerDeflater().Message(taf::ByteBuffer(5000, 'z')), 4096,
       "message above the limit of 4096 bytes"},
      {"refers before the start", {0x4B, 0x04, 0x22, 0x0C, 0x00}, 1024, "wss inflate: "},
      {"data after the final block", ended, 1024, "wss inflate: data after the final block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WSSInflater inflater(terms);
    auto out = inflater.Inflate(c.body, c.limit);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message.starts_with(c.errorStart)) << out.error().message;
  }
  // A body that ends the server's stream, with nothing behind it, is fine.
  WSSInflater inflater(terms);
  auto out = inflater.Inflate(PeerDeflater().Message(Text("done"), Z_FINISH), 1024);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, Text("done"));
}

}  // namespace
}  // namespace quillot::transport
