// loadgen: drives the activity client against an endpoint (normally the
// simulated service) and prints throughput and latency.
//
//   loadgen [--endpoint URL] [--wss-host HOST] [--transport http|wss]
//           [--accounts N] [--calls N] [--concurrency N] [--sid N]
//           [--op score|prizes|records] [--threads N] [--warmup]
//           [--timeout-ms N] [--dump-request FILE]
//
// Trusts SSL_CERT_FILE like the program. --dump-request writes the body of one
// points query to FILE and prints its URL, so another tool can replay it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/context.hpp"
#include "async/runtime.hpp"
#include "huya/baseinfo.hpp"
#include "huya/constants.hpp"
#include "transport/client.hpp"
#include "transport/endpoints.hpp"
#include "transport/http_client.hpp"
#include "wup/wup.hpp"

namespace asio = boost::asio;
using namespace quillot;
using namespace quillot::huya;
using namespace quillot::transport;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string endpoint;
  std::string wssHost;
  std::string transport = "http";
  long accounts = 1000;
  long calls = 0;  // 0: one per account
  long concurrency = 100;
  int sid = 100;
  std::string op = "score";
  long threads = 2;
  bool warmup = false;
  long timeoutMs = 15000;
  std::string dumpRequest;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "loadgen: %s\nusage: loadgen [--endpoint URL] [--wss-host HOST] "
               "[--transport http|wss] [--accounts N] [--calls N] [--concurrency N] [--sid N] "
               "[--op score|prizes|records] [--threads N] [--warmup] [--timeout-ms N] "
               "[--dump-request FILE]\n",
               why);
  std::exit(2);
}

long number(const char* text, long min) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || v < min) usage("bad number");
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (a == "--endpoint")
      o.endpoint = value();
    else if (a == "--wss-host")
      o.wssHost = value();
    else if (a == "--transport")
      o.transport = value();
    else if (a == "--accounts")
      o.accounts = number(value(), 1);
    else if (a == "--calls")
      o.calls = number(value(), 1);
    else if (a == "--concurrency")
      o.concurrency = number(value(), 1);
    else if (a == "--sid")
      o.sid = static_cast<int>(number(value(), 0));
    else if (a == "--op")
      o.op = value();
    else if (a == "--threads")
      o.threads = number(value(), 1);
    else if (a == "--warmup")
      o.warmup = true;
    else if (a == "--timeout-ms")
      o.timeoutMs = number(value(), 1);
    else if (a == "--dump-request")
      o.dumpRequest = value();
    else
      usage("unknown option");
  }
  if (o.calls == 0) o.calls = o.accounts;
  if (o.op != "score" && o.op != "prizes" && o.op != "records") usage("unknown --op");
  return o;
}

struct Account {
  std::int64_t uid;
  std::string cookie;
};

// Writes one points query's body and prints the URL it goes to.
int dumpRequest(const Options& o, const Account& a) {
  auto ep = ParseEndpoint(o.endpoint.empty() ? DefaultEndpoint() : o.endpoint);
  if (!ep) {
    std::fprintf(stderr, "loadgen: %s\n", ep.error().message.c_str());
    return 1;
  }
  GetUserScoreReq req;
  req.User = NewActivityUserID(a.uid, a.cookie, kHTTPHuyaUA);
  req.SID = o.sid;
  auto packet = wup::NewRequest(std::string(kActivityServant), std::string(kFuncGetUserScore), 2);
  auto stored = packet.WriteStruct(kRequestKey, req);
  auto bytes = stored ? packet.Encode() : Result<taf::ByteBuffer>(std::unexpected(stored.error()));
  auto base = GenerateHTTPBaseinfo(a.uid, "", a.cookie);
  if (!bytes || !base) {
    std::fprintf(stderr, "loadgen: cannot build the request\n");
    return 1;
  }
  std::ofstream out(o.dumpRequest, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()),
            static_cast<std::streamsize>(bytes->size()));
  if (!out) {
    std::fprintf(stderr, "loadgen: cannot write %s\n", o.dumpRequest.c_str());
    return 1;
  }
  std::printf("https://%s%s?baseinfo=%s\n", ep->hostHeader.c_str(), ep->target.c_str(),
              base->c_str());
  return 0;
}

struct Totals {
  std::mutex mu;
  std::vector<double> latenciesMs;
  long errors = 0;
  std::string firstError;
};

asio::awaitable<void> worker(ActivityClient& client, const Options& o,
                             const std::vector<Account>& accounts, std::atomic<long>& next,
                             Totals& totals) {
  std::vector<double> mine;
  long errors = 0;
  std::string firstError;
  for (;;) {
    const long i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= o.calls) break;
    const Account& a = accounts[static_cast<std::size_t>(i % o.accounts)];
    auto ctx = Context::Background();
    const auto start = Clock::now();
    std::optional<Error> err;
    if (o.op == "score") {
      err = (co_await client.QueryUserScore(ctx, a.uid, a.cookie, o.sid)).err;
    } else if (o.op == "prizes") {
      err = (co_await client.GetActPrizeList(ctx, a.uid, a.cookie, o.sid)).err;
    } else {
      err = (co_await client.GetUserPrizeRecords(ctx, a.uid, a.cookie, o.sid)).err;
    }
    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (err) {
      if (errors++ == 0) firstError = err->message;
    }
  }
  std::lock_guard lock(totals.mu);
  totals.latenciesMs.insert(totals.latenciesMs.end(), mine.begin(), mine.end());
  totals.errors += errors;
  if (totals.firstError.empty()) totals.firstError = firstError;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(idx, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // The HTTP endpoint is taken the way the program takes it.
  if (!o.endpoint.empty()) ::setenv("QUILLOT_RPC_ENDPOINT", o.endpoint.c_str(), 1);

  std::vector<Account> accounts;
  accounts.reserve(static_cast<std::size_t>(o.accounts));
  for (long i = 0; i < o.accounts; ++i) {
    const std::int64_t uid = 100000 + i;
    accounts.push_back(
        {uid, "yyuid=" + std::to_string(uid) + "; guid=lg" + std::to_string(i) + "; x=1"});
  }
  if (!o.dumpRequest.empty()) return dumpRequest(o, accounts.front());

  // Made first so that it outlives the client: pooled connections belong to
  // its io_context.
  Runtime runtime(static_cast<std::size_t>(o.threads));
  std::shared_ptr<ActivityClient> client;
  std::function<void()> close = [] {};
  const std::chrono::milliseconds timeout(o.timeoutMs);
  auto handle =
      NewActivityClient({.transport = o.transport, .wssHost = o.wssHost, .callTimeout = timeout});
  if (!handle) {
    std::fprintf(stderr, "loadgen: %s\n", handle.error().message.c_str());
    return 2;
  }
  client = handle->client;
  close = handle->close;

  // Both transports open their connections before the clock starts (pooled
  // TLS connections, or every account's session with its opening sequence),
  // as the monitor does before its start time; the rate then counts calls only.
  double warmupSeconds = 0;
  if (o.warmup) {
    const auto warmStart = Clock::now();
    if (auto* warm = dynamic_cast<Warmable*>(client.get())) {
      std::vector<std::pair<std::int64_t, std::string>> list;
      for (const auto& a : accounts) list.emplace_back(a.uid, a.cookie);
      BlockOn(runtime.executor(),
              warm->WarmUp(Context::Background(), list, static_cast<std::size_t>(o.concurrency)));
    }
    warmupSeconds = std::chrono::duration<double>(Clock::now() - warmStart).count();
  }

  std::atomic<long> next{0};
  Totals totals;
  const auto start = Clock::now();
  BlockOn(runtime.executor(), [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    using Op =
        decltype(asio::co_spawn(ex, worker(*client, o, accounts, next, totals), asio::deferred));
    std::vector<Op> ops;
    for (long w = 0; w < o.concurrency; ++w) {
      ops.push_back(asio::co_spawn(ex, worker(*client, o, accounts, next, totals), asio::deferred));
    }
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  auto& lat = totals.latenciesMs;
  std::sort(lat.begin(), lat.end());
  std::printf("transport=%s op=%s accounts=%ld calls=%zu concurrency=%ld threads=%ld%s\n",
              o.transport.c_str(), o.op.c_str(), o.accounts, lat.size(), o.concurrency, o.threads,
              o.warmup ? " warmup" : "");
  if (o.warmup) std::printf("warmup=%.3fs (not in the rate)\n", warmupSeconds);
  std::printf("errors=%ld%s%s\n", totals.errors,
              totals.firstError.empty() ? "" : " first: ", totals.firstError.c_str());
  std::printf("elapsed=%.3fs calls/s=%.1f p50=%.2fms p99=%.2fms\n", seconds,
              static_cast<double>(lat.size()) / seconds, percentile(lat, 0.50),
              percentile(lat, 0.99));
  if (auto* http = dynamic_cast<HTTPClient*>(client.get())) {
    const auto s = http->Stats();
    std::printf("pool: dials=%llu handshakes=%llu reuses=%llu stale=%llu idle=%zu\n",
                static_cast<unsigned long long>(s.dials),
                static_cast<unsigned long long>(s.handshakes),
                static_cast<unsigned long long>(s.reuses), static_cast<unsigned long long>(s.stale),
                s.idle);
  }
  close();
  client.reset();
  return totals.errors == 0 ? 0 : 1;
}
