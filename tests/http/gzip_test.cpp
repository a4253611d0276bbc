#include "transport/gzip.hpp"

#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

namespace quillot::transport {
namespace {

std::string gzipOf(const std::string& plain) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, plain.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Gzip, RecognisedOnlyByBothMagicBytes) {
  struct Case {
    std::string data;
    bool gzipped;
  } cases[] = {
      {"", false},
      {"\x1f", false},
      {"\x1f\x8b", true},
      {"\x8b\x1f", false},
      {std::string("\x1f\x8b\x08\x00", 4), true},
      {"plain", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksGzipped(c.data), c.gzipped) << c.data.size();
}

TEST(Gzip, RoundTripsIncludingBinaryAndConcatenatedMembers) {
  std::string binary(70000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 31 % 251);
  auto one = Gunzip(gzipOf(binary));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(*one, binary);

  auto two = Gunzip(gzipOf("first,") + gzipOf("second"));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(*two, "first,second");
}

TEST(Gzip, BadInputFailsWithTheDecompressorsReason) {
  const std::string good = gzipOf(std::string(1000, 'x'));
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"magic only", "\x1f\x8b"},
      {"bad header", std::string("\x1f\x8b\x00\x00garbagegarbage", 16)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"corrupt body", good.substr(0, 10) + std::string(good.size() - 10, '\xff')},
      {"trailing garbage", good + "zz"},
  };
  for (const auto& c : cases) {
    auto r = Gunzip(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with("gzip: ")) << c.name << ": " << r.error().message;
  }
}

TEST(Gzip, OutputIsBounded) {
  // 8 MiB of zeros compress to a few kilobytes.
  const std::string bomb = gzipOf(std::string(8 << 20, '\0'));
  auto limited = Gunzip(bomb, 1 << 20);
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().message.find("larger than"), std::string::npos);
  auto enough = Gunzip(bomb, 8 << 20);
  ASSERT_TRUE(enough) << enough.error().message;
  EXPECT_EQ(enough->size(), std::size_t{8 << 20});
}

}  // namespace
}  // namespace quillot::transport
