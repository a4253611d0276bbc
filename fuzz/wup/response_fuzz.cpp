// Received packets: decode the envelope, then read it as each response record
// the client asks for, with the values the page is shown computed from it.
#include <cstddef>
#include <cstdint>

#include "huya/activity.hpp"
#include "wup/wup.hpp"

namespace {

using namespace quillot;

template <class T>
void readAs(const wup::Response& resp, T& rec) {
  (void)resp.ReadStruct("tRsp", rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wup::Response resp;
  (void)resp.Decode(taf::ByteView(data, size));

  huya::GetUserScoreResp score;
  readAs(resp, score);
  (void)score.AvailableScore();

  huya::GetActPrizeListResp prizes;
  readAs(resp, prizes);
  for (const auto& p : prizes.Prizes) {
    (void)p.Price();
    (void)p.EstimatedLeft();
  }

  huya::GetUserPrizeRecordsResp records;
  readAs(resp, records);

  huya::ScoreExchangePrizeResp exchange;
  readAs(resp, exchange);
  (void)exchange.Success();
  return 0;
}
