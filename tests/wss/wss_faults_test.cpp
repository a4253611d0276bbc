// What the session does when the service misbehaves: every call returns,
// with the right error, and the client goes on working.
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "wss_fixture.hpp"

namespace quillot::transport::wsstest {
namespace {

using WSSFaults = WSSTest;

TEST_F(WSSFaults, ServerThatNeverAnswersEndsTheCallAtItsBound) {
  const auto cookie = CookieFor(1001);
  struct Case {
    const char* name;
    std::chrono::milliseconds callTimeout;
    std::chrono::milliseconds ctxTimeout;  // 0: a context without deadline
  };
  // CallTimeout bounds contexts without a deadline; the caller's own deadline
  // wins over it otherwise.
  const Case cases[] = {{"call timeout", 300ms, 0ms}, {"caller deadline", 60s, 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(c.callTimeout);
    auto session = OpenSession(client, 1001, cookie);
    ASSERT_TRUE(session);
    auto id = sim()->Fault({{"kind", "never_answer"}, {"function", "getUserScore"}, {"times", 1}});
    ASSERT_TRUE(id.has_value());
    auto ctx = c.ctxTimeout > 0ms ? Context::WithTimeout(Context::Background(), c.ctxTimeout)
                                  : Context::Background();
    auto r = Run(client->QueryUserScore(ctx, 1001, cookie, 100));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->message, kDeadlineExceeded);
    ASSERT_TRUE(r.resp.has_value());  // the empty record travels with the error
    EXPECT_EQ(r.resp->Status, 0);
    EXPECT_EQ(session->pendingCount(), 0u);
    // The session itself is fine.
    auto again = Run(client->QueryUserScore(Context::Background(), 1001, cookie, 100));
    EXPECT_TRUE(again.ok()) << again.err->message;
    EXPECT_FALSE(session->isClosed());
  }
}

TEST_F(WSSFaults, UnmatchedRequestIdIsLoggedAndIgnored) {
  auto client = NewClient(400ms);
  const auto cookie = CookieFor(1001);
  ASSERT_TRUE(OpenSession(client, 1001, cookie));
  AddFault(
      {{"kind", "unmatched_id"}, {"function", "getUserScore"}, {"request_id", 777}, {"times", 1}});
  auto r = Run(client->QueryUserScore(Context::Background(), 1001, cookie, 100));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message, kDeadlineExceeded);
  EXPECT_EQ(sink_->Matching("[WSS] 未匹配响应 requestID=777").size(), 1u);
  EXPECT_TRUE(Run(client->QueryUserScore(Context::Background(), 1001, cookie, 100)).ok());
}

TEST_F(WSSFaults, UndecodableMessagesAreLoggedAndTheSessionGoesOn) {
  const auto cookie = CookieFor(1001);
  struct Case {
    json fault;
    std::string line;
  };
  const Case cases[] = {
      {{{"kind", "garbage"}, {"raw", true}, {"body_hex", "0d"}}, "[WSS] 解码消息失败: "},
      {{{"kind", "garbage"}, {"body_hex", "1d"}}, "[WSS] 解码 WUP 响应失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto client = NewClient(400ms);
    auto session = OpenSession(client, 1001, cookie);
    ASSERT_TRUE(session);
    json fault = c.fault;
    fault["function"] = "getUserScore";
    fault["times"] = 1;
    AddFault(fault);
    auto r = Run(client->QueryUserScore(Context::Background(), 1001, cookie, 100));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->message, kDeadlineExceeded);
    EXPECT_GE(sink_->Matching(c.line).size(), 1u) << testing::PrintToString(sink_->Snapshot());
    EXPECT_FALSE(session->isClosed());
    EXPECT_TRUE(Run(client->QueryUserScore(Context::Background(), 1001, cookie, 100)).ok());
  }
}

TEST_F(WSSFaults, MissingResponseRecordFailsTheCallWithAnEmptyRecord) {
  auto client = NewClient();
  AddFault({{"kind", "no_rsp"}, {"function", "getUserPrizeRecords"}});
  auto r = Run(client->GetUserPrizeRecords(Context::Background(), 1001, CookieFor(1001), 100));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message, "webActUI.getUserPrizeRecords 响应缺少 tRsp/tResp");
  ASSERT_TRUE(r.resp.has_value());
  EXPECT_TRUE(r.resp->Records.empty());
}

// The server ends the connection while a call waits: that call gets the read
// error, and the next operation opens a new session whose first call is 2.
TEST_F(WSSFaults, ServerEndsSessionNextOperationOpensAFreshOne) {
  const auto cookie = CookieFor(1001);
  const json faults[] = {
      {{"kind", "huge"}},  // 5 MiB, above the 4 MiB read limit
      {{"kind", "close"}},
      {{"kind", "drop"}},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.dump());
    ASSERT_TRUE(sim()->Reset().has_value());
    auto client = NewClient();
    auto first = OpenSession(client, 1001, cookie);
    ASSERT_TRUE(first);
    json fault = f;
    fault["function"] = "getUserScore";
    fault["times"] = 1;
    AddFault(fault);

    auto r = Run(client->QueryUserScore(Context::Background(), 1001, cookie, 100));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err->message.starts_with("wss read: ")) << r.err->message;
    EXPECT_TRUE(first->isClosed());
    EXPECT_EQ(first->pendingCount(), 0u);

    auto again = Run(client->QueryUserScore(Context::Background(), 1001, cookie, 100));
    ASSERT_TRUE(again.ok()) << again.err->message;
    auto calls = WaitForLog("getUserScore", 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["request_id"], 2);
    EXPECT_NE(calls[1]["conn"], calls[0]["conn"]);
    EXPECT_EQ(WaitForLog("wsLaunch", 2).size(), 2u);
  }
}

// A peer that goes quiet with its TCP connection still open: the session ends
// by itself, naming the cause, long before the call's own bound; the waiting
// call gets that error, and the next operation opens a fresh session. A quiet
// but healthy session (heartbeats answered) is left alone.
TEST_F(WSSFaults, SilentPeerEndsTheSessionAndTheNextOperationOpensAFreshOne) {
  const auto cookie = CookieFor(1001);
  WSSClient::Options options;
  options.callTimeout = 60s;
  options.heartbeatInterval = 200ms;
  auto client = NewClient(std::move(options));
  auto first = OpenSession(client, 1001, cookie);
  ASSERT_TRUE(first);
  // Heartbeats answered over twice the 400 ms the silence limit allows; the
  // opening sequence sent the first of them.
  WaitForLog("heartbeat", 5);
  EXPECT_FALSE(first->isClosed());

  AddFault({{"kind", "silence"}, {"function", "getUserScore"}, {"times", 1}});
  const auto start = std::chrono::steady_clock::now();
  auto r = Run(client->QueryUserScore(Context::Background(), 1001, cookie, 100));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message, "wss read: peer silent for 400 ms (no heartbeat answer, no pong)");
  EXPECT_TRUE(r.err->Is(ErrorCode::kTransport));
  EXPECT_LT(took, 20s) << "ended by the call's bound, not by the silence";
  EXPECT_TRUE(first->isClosed());
  EXPECT_EQ(first->pendingCount(), 0u);

  auto again = Run(client->QueryUserScore(Context::Background(), 1001, cookie, 100));
  ASSERT_TRUE(again.ok()) << again.err->message;
  EXPECT_EQ((*sim()->Stats())["wss_connections"], 2);
  EXPECT_EQ(WaitForLog("getUserScore", 2)[1]["request_id"], 2);
}

TEST_F(WSSFaults, ConnectionDroppedWhileOpeningFailsTheOperation) {
  auto client = NewClient();
  // The configuration call may fail, but the step after it finds the
  // connection gone.
  AddFault({{"kind", "drop"}, {"function", "getConfig"}, {"times", 1}});
  auto r = Run(client->QueryUserScore(Context::Background(), 1001, CookieFor(1001), 100));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->message.starts_with("wss read: ")) << r.err->message;
  EXPECT_FALSE(r.resp.has_value());  // no session, no record
  EXPECT_EQ(client->cachedSessions(), 0u);
  EXPECT_EQ(sink_->Matching("[WSS] getConfig 失败但继续: wss read: ").size(), 1u)
      << testing::PrintToString(sink_->Snapshot());
}

TEST_F(WSSFaults, OpeningFailures) {
  const auto cookie = CookieFor(1001);
  struct Case {
    json fault;
    std::string want;  // exact text, or a prefix when it ends with '*'
  };
  const Case cases[] = {
      {{{"kind", "no_rsp"}, {"function", "wsLaunch"}}, "wsLaunch 响应缺少 tRsp"},
      {{{"kind", "http_status"}, {"function", "upgrade"}, {"status", 403}, {"body", "no"}},
       "wss dial: *(status=403 Forbidden)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(sim()->Reset().has_value());
    auto client = NewClient();
    AddFault(c.fault);
    auto r = Run(client->QueryUserScore(Context::Background(), 1001, cookie, 100));
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.resp.has_value());
    const auto& msg = NoCanary(r.err->message);
    if (c.want.find('*') != std::string::npos) {
      auto star = c.want.find('*');
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, star))) << msg;
      EXPECT_TRUE(msg.ends_with(c.want.substr(star + 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_EQ(client->cachedSessions(), 0u);
    // Nothing is retried inside the operation; the next one tries again.
    ASSERT_TRUE(sim()->ClearFaults().has_value());
    auto again = Run(client->QueryUserScore(Context::Background(), 1001, cookie, 100));
    EXPECT_TRUE(again.ok()) << again.err->message;
  }
}

TEST_F(WSSFaults, RefusedConnectionIsAPlainDialError) {
  WSSClient::Options options;
  options.host = "127.0.0.1:1";  // nothing listens on port 1
  auto client = NewClient(std::move(options));
  auto r = Run(client->QueryUserScore(Context::Background(), 1001, CookieFor(1001), 100));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->message.starts_with("wss dial: ")) << r.err->message;
  EXPECT_EQ(r.err->message.find("(status="), std::string::npos);
}

TEST_F(WSSFaults, ConfigurationFailureStillOpensTheSession) {
  auto client = NewClient(300ms);
  AddFault({{"kind", "never_answer"}, {"function", "getConfig"}});
  auto r = Run(client->QueryUserScore(Context::Background(), 1001, CookieFor(1001), 100));
  ASSERT_TRUE(r.ok()) << r.err->message;
  auto lines = sink_->Matching("[WSS] getConfig 失败但继续: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("[WSS] getConfig 失败但继续: ") + kDeadlineExceeded);
  // The call after the configuration request still has id 2.
  EXPECT_EQ(WaitForLog("getUserScore")[0]["request_id"], 2);
}

TEST_F(WSSFaults, CancellationEndsAWaitingCall) {
  auto client = NewClient(60s);
  const auto cookie = CookieFor(1001);
  auto session = OpenSession(client, 1001, cookie);
  ASSERT_TRUE(session);
  AddFault({{"kind", "never_answer"}, {"function", "getUserScore"}, {"times", 1}});
  auto ctx = Context::WithCancel(Context::Background());
  auto fut = boost::asio::co_spawn(Executor(), client->QueryUserScore(ctx, 1001, cookie, 100),
                                   boost::asio::use_future);
  WaitForLog("getUserScore");
  ctx->Cancel();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message, kContextCanceled);
  EXPECT_EQ(session->pendingCount(), 0u);
  EXPECT_FALSE(session->isClosed());
}

TEST_F(WSSFaults, AlreadyEndedContextSendsNothing) {
  auto client = NewClient();
  const auto cookie = CookieFor(1001);
  ASSERT_TRUE(OpenSession(client, 1001, cookie));
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto r = Run(client->QueryUserScore(ctx, 1001, cookie, 100));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message, kContextCanceled);
  std::this_thread::sleep_for(100ms);
  auto calls = sim()->LogFor("getUserScore");
  ASSERT_TRUE(calls.has_value());
  EXPECT_TRUE(calls->empty());
}

}  // namespace
}  // namespace quillot::transport::wsstest
