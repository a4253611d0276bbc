// Connection handling: reuse through the pool, warm-up, proxy tunnels,
// replacement of connections the server closed, host-name checks, and
// cancellation of a dial.
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "connect_proxy.hpp"
#include "http_fixture.hpp"
#include "huya/base64.hpp"
#include "transport/dial.hpp"

namespace quillot::transport::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Connections : public HTTPTest {
 protected:
  // n points queries at once; every error text, empty when all succeeded.
  std::vector<std::string> Concurrent(const std::shared_ptr<HTTPClient>& client, int n) {
    std::vector<std::future<Reply<huya::GetUserScoreResp>>> calls;
    for (int i = 0; i < n; ++i) {
      calls.push_back(asio::co_spawn(
          runtime().executor(), client->QueryUserScore(Context::Background(), kUID, kCookie, kSID),
          asio::use_future));
    }
    std::vector<std::string> errors;
    for (auto& f : calls) {
      auto r = f.get();
      if (r.err) errors.push_back(r.err->message);
    }
    return errors;
  }
  Reply<huya::GetUserScoreResp> Query(const std::shared_ptr<HTTPClient>& client) {
    return Run(client->QueryUserScore(Context::Background(), kUID, kCookie, kSID));
  }
};

TEST_F(Connections, AHandshakeIsPaidOncePerConnection) {
  auto client = NewClient();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Query(client).ok()) << i;
  EXPECT_EQ(StatInt("https_tls_handshakes"), 1);
  EXPECT_EQ(StatInt("https_requests"), 20);

  EXPECT_TRUE(Concurrent(client, 40).empty());
  const auto afterFirstBurst = StatInt("https_tls_handshakes");
  EXPECT_EQ(afterFirstBurst, static_cast<std::int64_t>(client->Stats().handshakes));
  // Every connection of the first burst is idle now, so a second burst of
  // that many calls opens none.
  const auto idle = static_cast<int>(client->Stats().idle);
  EXPECT_EQ(idle, afterFirstBurst);
  EXPECT_TRUE(Concurrent(client, idle).empty());
  EXPECT_EQ(StatInt("https_tls_handshakes"), afterFirstBurst);
}

TEST_F(Connections, RequestsLargerThanOneTLSRecordGoOutWhole) {
  // The cookie rides in the query and in the body: both outgrow a record.
  const std::string cookie = std::string(kCookie) + "; pad=" + std::string(40000, 'p');
  auto client = NewClient();
  for (int i = 0; i < 2; ++i) {
    auto r = Run(client->QueryUserScore(Context::Background(), kUID, cookie, kSID));
    ASSERT_TRUE(r.ok()) << r.err->message;
    EXPECT_EQ(r.resp->AvailableScore(), 1000);
  }
  auto log = sim().LogFor("getUserScore");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ(log->at(1)["baseinfo"]["cookie"], testsupport::LoggedSecret(cookie));
  EXPECT_EQ(client->Stats().handshakes, 1u);
}

TEST_F(Connections, WarmUpHandshakesWithoutSendingRequests) {
  auto client = NewClient();
  Run(client->WarmUp(Context::Background(), {{kUID, std::string(kCookie)}}, 8));
  EXPECT_EQ(StatInt("https_tls_handshakes"), 8);
  EXPECT_EQ(StatInt("https_requests"), 0);
  EXPECT_TRUE(Concurrent(client, 8).empty());
  EXPECT_EQ(StatInt("https_tls_handshakes"), 8);

  // Warming up against nothing only logs.
  auto dead = NewClient({.endpoint = "https://127.0.0.1:1/"});
  Run(dead->WarmUp(Context::Background(), {}, 2));
  bool logged = false;
  for (const auto& line : Lines()) {
    if (line.starts_with("[HTTP] warm-up connection failed: ")) logged = true;
    ExpectNoSecrets(line);
  }
  EXPECT_TRUE(logged);
}

TEST_F(Connections, CallsDuringAWarmUpTakeItsConnectionsInsteadOfOpeningMore) {
  ConnectProxy proxy(sim().HttpsPort());
  proxy.DelayAnswers(300ms);  // each dial takes a while: calls come mid-way
  auto client = NewClient({.proxy = ProxyEnv{proxy.URL(), "", false}});
  auto warm = asio::co_spawn(runtime().executor(), client->WarmUp(Context::Background(), {}, 2),
                             asio::use_future);
  // Both dials are under way: their CONNECTs wait at the proxy.
  ASSERT_TRUE(WaitUntil([&] { return proxy.Requests().size() == 2; }));
  EXPECT_TRUE(Concurrent(client, 2).empty());
  warm.get();
  EXPECT_EQ(proxy.Requests().size(), 2u);
  EXPECT_EQ(client->Stats().misses, 0u);

  // A warm-up dial that fails sends its waiting call off to open its own.
  auto fresh = NewClient({.proxy = ProxyEnv{proxy.URL(), "", false}});
  auto warmCtx = Context::WithCancel(Context::Background());
  const auto dialled = proxy.Requests().size();
  auto cut = asio::co_spawn(runtime().executor(), fresh->WarmUp(warmCtx, {}, 1), asio::use_future);
  ASSERT_TRUE(WaitUntil([&] { return proxy.Requests().size() == dialled + 1; }));
  auto call = asio::co_spawn(runtime().executor(),
                             fresh->QueryUserScore(Context::Background(), kUID, kCookie, kSID),
                             asio::use_future);
  // The call waits for the warm-up's connection rather than opening its own.
  ASSERT_TRUE(WaitUntil([&] { return fresh->Stats().waiting == 1; }));
  warmCtx->Cancel();
  auto r = call.get();
  ASSERT_TRUE(r.ok()) << r.err->message;
  cut.get();
  EXPECT_EQ(fresh->Stats().misses, 1u);
  EXPECT_EQ(fresh->Stats().handshakes, 1u);
}

TEST_F(Connections, ThroughAProxyAndAcrossAServerClosingTheConnection) {
  ConnectProxy proxy(sim().HttpsPort());
  auto client = NewClient({.proxy = ProxyEnv{proxy.URL(), "", false}});
  ASSERT_TRUE(Query(client).ok());
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "127.0.0.1:" + std::to_string(sim().HttpsPort()));
  EXPECT_TRUE(proxy.Requests()[0].authorization.empty());

  // The idle connection dies under the pool; the next call must not fail.
  proxy.CloseAll();
  for (int i = 0; i < 100 && proxy.OpenTunnels() > 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);  // let the close reach our socket
  auto r = Query(client);
  ASSERT_TRUE(r.ok()) << r.err->message;
  EXPECT_EQ(client->Stats().stale, 1u);
  EXPECT_EQ(client->Stats().handshakes, 2u);
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST_F(Connections, ProxyCredentialsAreSentAndARefusalIsReported) {
  ConnectProxy proxy(sim().HttpsPort(), "Basic " + huya::Base64Encode("user:pa ss"));
  const std::string at = "@127.0.0.1:" + std::to_string(proxy.Port());
  auto good = NewClient({.proxy = ProxyEnv{"http://user:pa%20ss" + at, "", false}});
  auto ok = Query(good);
  EXPECT_TRUE(ok.ok()) << ok.err->message;

  auto bad = NewClient({.proxy = ProxyEnv{"http://user:wrongsecret" + at, "", false}});
  auto refused = Query(bad);
  ASSERT_TRUE(refused.err);
  EXPECT_NE(refused.err->message.find("407"), std::string::npos) << refused.err->message;
  EXPECT_EQ(refused.err->message.find("wrongsecret"), std::string::npos);
  ExpectNoSecrets(refused.err->message);
}

TEST_F(Connections, ProxyCredentialsNeverReachAnErrorOrALogLine) {
  // This proxy wants other credentials and quotes the ones it got.
  ConnectProxy proxy(sim().HttpsPort(), "Basic " + huya::Base64Encode("other:other"));
  const std::string proxyPort = std::to_string(proxy.Port());
  // A token long enough to straddle the 120th character of the quoted line.
  const std::string longPassword = "CANARYPW42" + std::string(70, 'z');
  const std::string tokens[] = {huya::Base64Encode("user:CANARYPW42"),
                                huya::Base64Encode("CANARY:PW42"),
                                huya::Base64Encode("user:" + longPassword).substr(0, 24)};
  struct Case {
    std::string proxy;
    std::string cause;  // what follows "POST <endpoint>: "
  } cases[] = {
      {"http://user:CANARYPW42@127.0.0.1:" + proxyPort,
       "proxyconnect tcp 127.0.0.1:" + proxyPort +
           ": proxy refused CONNECT: HTTP/1.1 407 Proxy Authentication Required (got Basic ***)"},
      {"http://CANARY:PW42@127.0.0.1:" + proxyPort,
       "proxyconnect tcp 127.0.0.1:" + proxyPort +
           ": proxy refused CONNECT: HTTP/1.1 407 Proxy Authentication Required (got Basic ***)"},
      {"http://user:" + longPassword + "@127.0.0.1:" + proxyPort,
       "proxyconnect tcp 127.0.0.1:" + proxyPort +
           ": proxy refused CONNECT: HTTP/1.1 407 Proxy Authentication Required (got Basic ***)"},
      {"http://user:CAN%41RYPW42@127.0.0.1:1", "proxyconnect tcp 127.0.0.1:1: Connection refused"},
      {"socks5://user:CANARYPW42@127.0.0.1:1080", "proxy: unsupported scheme \"socks5\""},
      {"https://user:CANARYPW42@127.0.0.1:3129", "proxy: unsupported scheme \"https\""},
      {"http://user:CANARY/PW42@127.0.0.1:x",
       "proxy: invalid port in the proxy address \"127.0.0.1:x\""},
      {"http://user:CAN%41RY%G0@127.0.0.1:3128", "proxy: invalid user part in the proxy address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto r = Query(NewClient({.proxy = ProxyEnv{c.proxy, "", false}}));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message, "POST " + sim().Endpoint() + ": " + c.cause);
    for (const auto& text : [&] {
           auto all = Lines();
           all.push_back(r.err->message);
           return all;
         }()) {
      for (std::string_view secret : {"CANARY", "PW42", "CAN%41RY"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
      for (const auto& token : tokens) EXPECT_EQ(text.find(token), std::string::npos) << text;
    }
  }
}

TEST_F(Connections, TheCertificateMustNameTheHost) {
  // The proxy reaches the simulator under any name; only the right one passes.
  ConnectProxy proxy(sim().HttpsPort());
  const std::string port = std::to_string(sim().HttpsPort());
  struct Case {
    std::string endpoint;
    bool ok;
  } cases[] = {
      {"https://localhost:" + port + "/", true},
      {"https://wrong.example:" + port + "/", false},
  };
  for (const auto& c : cases) {
    auto client = NewClient({.endpoint = c.endpoint, .proxy = ProxyEnv{proxy.URL(), "", false}});
    auto r = Query(client);
    EXPECT_EQ(r.ok(), c.ok) << c.endpoint << ": " << (r.err ? r.err->message : "");
    if (!c.ok && r.err) {
      EXPECT_NE(r.err->message.find("certificate verify failed"), std::string::npos)
          << r.err->message;
      ExpectNoSecrets(r.err->message);
    }
  }
}

TEST_F(Connections, CancellingADialAbortsItAtOnce) {
  // A "proxy" that accepts connections (through the backlog) but never answers.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(silent.local_endpoint().port());

  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto dial = [&]() -> asio::awaitable<std::optional<Error>> {
    // Named: g++ 12 corrupts braced temporaries inside a co_await expression.
    const ProxyTarget silentProxy{"127.0.0.1", port, ""};
    auto socket = co_await DialTCPVia(ctx, "service.example", "443", silentProxy);
    if (socket) co_return std::nullopt;
    co_return socket.error();
  };
  auto err = Run(dial());
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "proxyconnect tcp 127.0.0.1:" + port + ": context canceled");
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace quillot::transport::testing
