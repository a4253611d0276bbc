// Figures for the two codec paths every call takes: building and encoding an
// exchange request packet with its base info, and decoding a prize list.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "huya/activity.hpp"
#include "huya/baseinfo.hpp"
#include "huya/constants.hpp"
#include "taf/writer.hpp"
#include "wup/wup.hpp"

// Counts heap allocations, to show what one operation allocates. GCC 12
// wrongly reports the free() below as mismatched once new is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
std::atomic<std::uint64_t> gAllocations{0};

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace quillot;

// Allocations per iteration over the measured loop.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(gAllocations.load(std::memory_order_relaxed)) {}
  ~AllocationCounter() {
    const auto n = gAllocations.load(std::memory_order_relaxed) - start_;
    if (state_.iterations() > 0) {
      state_.counters["allocs/op"] =
          static_cast<double>(n) / static_cast<double>(state_.iterations());
    }
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

constexpr std::int64_t kUID = 4242;
// Shaped like a real browser cookie line; no real account behind it.
constexpr std::string_view kCookie =
    "udb_uid=4242; yyuid=4242; udb_passport=bench_passport; "
    "udb_biztoken=AQBcanaryBenchTokenNotRealAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA; "
    "guid=0a1b2c3d4e5f60718293a4b5c6d7e8f9; __yamid_tt1=0.123456789; "
    "udb_origin=100; udb_status=1; udb_version=1.0; huya_ua=webh5&0.1.0&websocket; "
    "game_did=benchDeviceId0123456789; rep_cnt=3";
// The same pairs as pasted without spaces and with a repeated name: the
// identity then has to normalise the cookie on every call.
constexpr std::string_view kLooseCookie =
    "udb_uid=4242;yyuid=4242;udb_passport=bench_passport;"
    "udb_biztoken=AQBcanaryBenchTokenNotRealAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA;"
    "guid=0a1b2c3d4e5f60718293a4b5c6d7e8f9;__yamid_tt1=0.123456789;"
    "udb_origin=100;udb_status=1;udb_version=1.0;huya_ua=webh5&0.1.0&websocket;"
    "game_did=benchDeviceId0123456789;rep_cnt=2;rep_cnt=3";
constexpr int kPrizes = 50;

void fail(benchmark::State& state, const Error& e) {
  state.SkipWithError(e.message.c_str());
}

// withBaseinfo: the whole HTTP request payload (packet and base info) or the
// packet alone, to tell the two costs apart. Everything is built from scratch
// each time, as every call does; nothing is kept per account.
void encodeExchange(benchmark::State& state, bool withBaseinfo, std::string_view cookie = kCookie) {
  std::size_t bytes = 0;
  AllocationCounter allocs(state);
  for (auto _ : state) {
    huya::ScoreExchangePrizeReq req;
    req.User = huya::NewActivityUserID(kUID, cookie, huya::kHTTPHuyaUA);
    req.SID = 3456;
    req.PID = 7890;
    req.IsRole = 1;
    auto packet = wup::NewRequest(std::string(huya::kActivityServant),
                                  std::string(huya::kFuncScoreExchangePrize), 1);
    if (auto s = packet.WriteStruct(huya::kRequestKey, req); !s) return fail(state, s.error());
    auto body = packet.Encode();
    if (!body) return fail(state, body.error());
    bytes = body->size();
    benchmark::DoNotOptimize(body->data());
    if (withBaseinfo) {
      auto base = huya::GenerateHTTPBaseinfo(kUID, "", cookie);
      if (!base) return fail(state, base.error());
      bytes += base->size();
      benchmark::DoNotOptimize(base->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["out bytes"] = static_cast<double>(bytes);
}

void BM_EncodeExchangeRequest(benchmark::State& state) {
  encodeExchange(state, true);
}
void BM_EncodeExchangePacketOnly(benchmark::State& state) {
  encodeExchange(state, false);
}
void BM_EncodeExchangeRequestLooseCookie(benchmark::State& state) {
  encodeExchange(state, true, kLooseCookie);
}
BENCHMARK(BM_EncodeExchangeRequest);
BENCHMARK(BM_EncodeExchangePacketOnly);
BENCHMARK(BM_EncodeExchangeRequestLooseCookie);

// The service's side of a prize list, written field by field as it travels.
struct PrizeListBody : taf::Marshaler {
  Status WriteTo(taf::Writer& w) const override {
    struct Prize : taf::Marshaler {
      int i = 0;
      Status WriteTo(taf::Writer& w) const override {
        const std::string name = "奖品 " + std::to_string(i) + " 号 · 限量周边礼盒";
        Status s = w.WriteInt64(0, 100000 + i);
        if (s) s = w.WriteInt64(1, 3456);
        if (s) s = w.WriteString(2, name);
        if (s) s = w.WriteInt64(3, 500 + i * 10);
        if (s) s = w.WriteInt32(4, 1);
        if (s)
          s = w.WriteString(5, "https://img.example.invalid/prize/" + std::to_string(i) + ".png");
        if (s) s = w.WriteInt32(6, i);
        if (s) s = w.WriteInt32(7, 1);
        if (s) s = w.WriteInt32(8, 5);
        if (s) s = w.WriteInt64(9, 1765843200000LL + i);
        if (s) s = w.WriteInt64(10, 1000);
        if (s) s = w.WriteInt32(11, 1);
        if (s) s = w.WriteString(12, "37.5");
        if (s) s = w.WriteInt64(13, 450 + i * 10);
        if (s) s = w.WriteString(14, "hot,new");
        if (s) s = w.WriteInt64(15, 375 - i);
        if (s) s = w.WriteInt32(16, 1);
        return s;
      }
    };
    std::vector<Prize> prizes(kPrizes);
    for (int i = 0; i < kPrizes; ++i) prizes[i].i = i;
    Status s = w.WriteInt32(0, 200);
    if (s) s = w.WriteString(1, "");
    if (s) s = w.WriteListStruct(2, prizes);
    if (s) s = w.WriteInt32(3, 12);
    if (s) s = w.WriteListStruct(4, std::vector<Prize>{});
    return s;
  }
};

void BM_DecodePrizeList(benchmark::State& state) {
  auto packet = wup::NewRequest(std::string(huya::kActivityServant),
                                std::string(huya::kFuncGetActPrizeList), 7);
  if (auto s = packet.WriteStruct(huya::kResponseKey, PrizeListBody{}); !s) {
    return fail(state, s.error());
  }
  const auto bytes = packet.Encode();
  if (!bytes) return fail(state, bytes.error());

  AllocationCounter allocs(state);
  for (auto _ : state) {
    wup::Response resp;
    if (auto s = resp.Decode(taf::ByteView(*bytes)); !s) return fail(state, s.error());
    huya::GetActPrizeListResp list;
    auto found = resp.ReadStruct(huya::kResponseKey, list);
    if (!found || !*found || list.Prizes.size() != kPrizes) {
      state.SkipWithError("prize list not read back");
      return;
    }
    benchmark::DoNotOptimize(list.Prizes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
  state.counters["packet bytes"] = static_cast<double>(bytes->size());
}
BENCHMARK(BM_DecodePrizeList);

}  // namespace

BENCHMARK_MAIN();
