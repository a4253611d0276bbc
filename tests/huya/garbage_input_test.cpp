// Wire bytes are untrusted: every reader of this module must give a value or
// an error for any input, never crash, hang or allocate by a claimed count.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "hex.hpp"
#include "huya/activity.hpp"
#include "huya/wss_command.hpp"
#include "huya/wss_records.hpp"
#include "support/response_writer.hpp"

namespace quillot::huya {
namespace {

using testing::FromHex;

template <class T>
void readAny(const std::vector<std::uint8_t>& bytes) {
  T rec;
  taf::Reader r(bytes);
  (void)rec.ReadFrom(r);
}

void readAll(const std::vector<std::uint8_t>& bytes) {
  readAny<GetUserScoreResp>(bytes);
  readAny<GetActPrizeListResp>(bytes);
  readAny<GetUserPrizeRecordsResp>(bytes);
  readAny<ScoreExchangePrizeResp>(bytes);
  readAny<ScoreExchangePrizeReq>(bytes);
  readAny<wsRegisterGroupReq>(bytes);
  readAny<wsLaunchReq>(bytes);
  readAny<getConfigReq>(bytes);
  (void)DecodeWSSCommand(bytes);
}

TEST(GarbageInput, ClaimedCountsBeyondTheData) {
  for (const char* hex : {
           "09 02 7F FF FF FF",                 // group list of 2^31-1 texts, none there
           "09 03 7F FF FF FF FF FF FF FF 06",  // 2^63-1 texts
           "09 02 80 00 00 00",                 // negative count
           "29 02 7F FF FF FF 0A",              // prize list of 2^31-1 records
           "1D 00 02 7F FF FF FF",              // command payload of 2 GiB
       }) {
    readAll(FromHex(hex));
  }
  wsRegisterGroupReq group;
  const auto bytes = FromHex("09 02 7F FF FF FF 06 01 61");
  taf::Reader r(bytes);
  EXPECT_FALSE(group.ReadFrom(r).has_value());
}

TEST(GarbageInput, MutatedAndRandomBytes) {
  // Start from real encodings so that the mutations reach deep fields.
  GetActPrizeListResp list;
  list.Prizes.resize(3);
  list.Prizes[1].Name = "prize";
  list.Tags.resize(1);
  taf::Writer w;
  ASSERT_TRUE(WriteResponseFields(w, list).has_value());
  const auto bytes = w.Bytes();
  const std::vector<std::vector<std::uint8_t>> seeds = {
      {bytes.begin(), bytes.end()},
      FromHex("00 10 1D 00 00 0D 09 00 01 06 06 6C 69 76 65 3A 30 16 00 2C 36 00 4C 5C 66 00"),
      FromHex("01 00 C8 16 02 6F 6B 26 02 7A 7A 36 02 6F 31 4A 0C 10 07 0B 5A 0C 18 0C 0B"),
  };
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> data = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !data.empty(); ++e) {
      const std::size_t at = rng() % data.size();
      switch (rng() % 3) {
        case 0:
          data[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          data.resize(at);
          break;
        default:
          data.insert(data.begin() + static_cast<std::ptrdiff_t>(at),
                      static_cast<std::uint8_t>(rng()));
      }
    }
    readAll(data);
  }
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> data(rng() % 48);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    readAll(data);
  }
}

}  // namespace
}  // namespace quillot::huya
