// Every way a call can fail that the simulator can provoke, and the bounds
// (time limit, per-call timeout, cancellation) that end a call.
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "http_fixture.hpp"

namespace quillot::transport::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Faults : public HTTPTest {
 protected:
  void Inject(json fault) {
    fault["function"] = "getUserScore";
    fault["transport"] = "https";
    auto id = sim().Fault(fault);
    ASSERT_TRUE(id) << id.error().message;
  }
  Reply<huya::GetUserScoreResp> Query(const std::shared_ptr<HTTPClient>& client,
                                      ContextPtr ctx = Context::Background()) {
    return Run(client->QueryUserScore(std::move(ctx), kUID, kCookie, kSID));
  }
  std::string Prefix() const { return "POST " + sim().Endpoint() + ": "; }
};

TEST_F(Faults, StatusErrorsQuoteAtMostTheFirst200BodyBytes) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {500, body, "http status 500: " + body.substr(0, 200)},
      {404, "short", "http status 404: short"},
      {302, "", "http status 302: "},
      {503, std::string(200, 'z'), "http status 503: " + std::string(200, 'z')},
      // Spans several TLS records.
      {502, std::string(100000, 'y') + body, "http status 502: " + std::string(200, 'y')},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    ASSERT_TRUE(sim().ClearFaults());
    Inject({{"kind", "http_status"}, {"status", c.status}, {"body", c.body}});
    auto r = Query(client);
    ASSERT_TRUE(r.err) << c.status;
    EXPECT_EQ(r.err->message, c.expected);
    ASSERT_TRUE(r.resp);  // a zeroed record comes back beside the error
    EXPECT_EQ(r.resp->Status, 0);
  }
}

TEST_F(Faults, GzipBodiesAreRecognisedByTheirBytesAlone) {
  auto client = NewClient();
  for (bool header : {true, false}) {
    ASSERT_TRUE(sim().ClearFaults());
    Inject({{"kind", "gzip"}, {"content_encoding", header}});
    auto r = Query(client);
    ASSERT_TRUE(r.ok()) << "Content-Encoding " << header << ": " << r.err->message;
    EXPECT_EQ(r.resp->Status, 200);
    EXPECT_EQ(r.resp->AvailableScore(), 1000);
  }
}

TEST_F(Faults, UndecodableBodiesFailWithTheDecodersError) {
  struct Case {
    const char* name;
    const char* bodyHex;
    bool gzipError;
  } cases[] = {
      // Starts like gzip but is not: the decompressor's error.
      {"fake gzip", "1f8b0800000000000003ffffffff", true},
      // A lone 0x1F is not gzip; it is handed to the packet decoder.
      {"one byte", "1f", false},
      {"default garbage", nullptr, false},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim().ClearFaults());
    json fault = {{"kind", "garbage"}};
    if (c.bodyHex) fault["body_hex"] = c.bodyHex;
    Inject(fault);
    auto r = Query(client);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message.starts_with("gzip: "), c.gzipError) << r.err->message;
    EXPECT_FALSE(r.err->message.starts_with("http status")) << r.err->message;
    ExpectNoSecrets(r.err->message);
  }
}

TEST_F(Faults, ResponseRecordUnderEitherKeyOrMissing) {
  auto client = NewClient();
  Inject({{"kind", "tresp"}});
  auto tresp = Query(client);
  ASSERT_TRUE(tresp.ok()) << tresp.err->message;
  EXPECT_EQ(tresp.resp->AvailableScore(), 1000);

  ASSERT_TRUE(sim().ClearFaults());
  Inject({{"kind", "no_rsp"}});
  auto missing = Query(client);
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->message, "webActUI.getUserScore 响应缺少 tRsp/tResp");
}

TEST_F(Faults, DroppedConnectionIsATransportErrorAndTheNextCallWorks) {
  auto client = NewClient();
  ASSERT_TRUE(Query(client).ok());  // leaves a pooled connection behind
  Inject({{"kind", "drop"}, {"times", 1}});
  auto dropped = Query(client);
  ASSERT_TRUE(dropped.err);
  EXPECT_TRUE(dropped.err->message.starts_with(Prefix())) << dropped.err->message;
  ExpectNoSecrets(dropped.err->message);
  auto after = Query(client);
  EXPECT_TRUE(after.ok()) << after.err->message;
}

// A prize list that came back for this call and not an answer meant for an
// earlier one.
void ExpectOwnPrizeList(const Reply<huya::GetActPrizeListResp>& r) {
  ASSERT_TRUE(r.ok()) << r.err->message;
  EXPECT_EQ(r.resp->Status, 200);
  ASSERT_EQ(r.resp->Prizes.size(), 2u);
  EXPECT_EQ(r.resp->Prizes[1].Name, "限量礼包B");
}

TEST_F(Faults, InterimAnswersAreSkippedAndNeverReachTheNextCall) {
  // The pause before the final answer lets the interim ones arrive alone.
  const std::vector<int> cases[] = {{100}, {102}, {103}, {100, 103}, std::vector<int>(15, 103)};
  for (const auto& statuses : cases) {
    SCOPED_TRACE(::testing::PrintToString(statuses));
    ASSERT_TRUE(sim().ClearFaults());
    Inject({{"kind", "interim"}, {"statuses", statuses}, {"delay_ms", 50}, {"times", 1}});
    auto client = NewClient();
    auto r = Query(client);
    ASSERT_TRUE(r.ok()) << r.err->message;
    EXPECT_EQ(r.resp->AvailableScore(), 1000);
    ExpectOwnPrizeList(Run(client->GetActPrizeList(Context::Background(), kUID, kCookie, kSID)));
    EXPECT_EQ(client->Stats().handshakes, 1u);  // the connection was clean to reuse
  }
}

TEST_F(Faults, EndlessInterimAnswersFailTheCall) {
  Inject({{"kind", "interim"}, {"statuses", std::vector<int>(64, 100)}});
  auto r = Query(NewClient());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, Prefix() + "too many interim answers before the response");
  EXPECT_TRUE(r.err->Is(ErrorCode::kProtocol));
}

TEST_F(Faults, AConnectionWithBytesAfterItsAnswerIsNotReused) {
  // The copy of the answer arrives while the connection idles in the pool.
  Inject({{"kind", "trailing"}, {"delay_ms", 30}, {"times", 1}});
  auto client = NewClient();
  auto first = Query(client);
  ASSERT_TRUE(first.ok()) << first.err->message;
  ASSERT_TRUE(WaitUntil([&] { return StatInt("https_trailing_copies") == 1; }));
  ExpectOwnPrizeList(Run(client->GetActPrizeList(Context::Background(), kUID, kCookie, kSID)));
  EXPECT_EQ(client->Stats().stale, 1u);
  EXPECT_EQ(StatInt("https_tls_handshakes"), 2);
}

TEST_F(Faults, TimeLimitPerCallTimeoutAndCallerDeadlineEndTheCall) {
  Inject({{"kind", "delay"}, {"delay_ms", 10000}});
  struct Case {
    const char* name;
    std::chrono::milliseconds timeLimit;
    std::chrono::milliseconds callTimeout;
    std::chrono::milliseconds callerDeadline;
    std::string cause;
  } cases[] = {
      {"client time limit", 300ms, 0ms, 0ms, "context deadline exceeded (client time limit 300ms)"},
      {"per-call timeout", 15s, 300ms, 0ms, "context deadline exceeded"},
      {"caller deadline", 15s, 0ms, 300ms, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient({.callTimeout = c.timeLimit});
    ContextPtr ctx = c.callerDeadline.count() > 0
                         ? Context::WithTimeout(Context::Background(), c.callerDeadline)
                         : Context::Background();
    huya::GetUserScoreReq req;
    req.User = client->buildUser(kUID, kCookie, "web&1.0&huya");
    req.SID = kSID;
    huya::GetUserScoreResp resp;
    const auto start = std::chrono::steady_clock::now();
    auto r = Run(client->CallRPC(ctx, "webActUI", "getUserScore", req, &resp,
                                 CallOptions{.UID = kUID,
                                             .GUID = {},
                                             .Cookie = std::string(kCookie),
                                             .RequestID = 2,
                                             .Timeout = c.callTimeout}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, Prefix() + c.cause);
    EXPECT_TRUE(r.error().Is(ErrorCode::kDeadline));
    // Far below the 10 s the server would take: the call did not wait it out.
    EXPECT_LT(took, 5s);
  }
}

TEST_F(Faults, CancellationAbortsACallInFlight) {
  Inject({{"kind", "delay"}, {"delay_ms", 10000}});
  auto client = NewClient();
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = Query(client, ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, Prefix() + "context canceled");
  EXPECT_TRUE(r.err->Is(ErrorCode::kCanceled));
  EXPECT_LT(took, 5s);

  // An already ended context sends nothing.
  ASSERT_TRUE(sim().ClearLog());
  auto again = Query(client, ctx);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err->message, Prefix() + "context canceled");
  auto log = sim().LogFor("getUserScore");
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->empty());
}

TEST_F(Faults, ErrorsNeverCarryTheCookieOrTheQuery) {
  auto client = NewClient({.endpoint = "https://127.0.0.1:1/"});  // nothing listens there
  auto refused = Query(client);
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err->message.starts_with("POST https://127.0.0.1:1/: "))
      << refused.err->message;
  ExpectNoSecrets(refused.err->message);
  for (const auto& line : Lines()) ExpectNoSecrets(line);
}

}  // namespace
}  // namespace quillot::transport::testing
