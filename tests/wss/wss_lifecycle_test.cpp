// Ending sessions: Close of a session and of the client, the close callback
// of the transport choice, and opening ahead of time.
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "transport/client.hpp"
#include "wss_fixture.hpp"

namespace quillot::transport::wsstest {
namespace {

using WSSLifecycle = WSSTest;

TEST_F(WSSLifecycle, CloseWhileACallWaitsReturnsWSSClosed) {
  auto client = NewClient(60s);
  const auto cookie = CookieFor(1001);
  auto session = OpenSession(client, 1001, cookie);
  ASSERT_TRUE(session);
  AddFault({{"kind", "never_answer"}, {"function", "getUserScore"}});

  auto fut = boost::asio::co_spawn(Executor(),
                                   client->QueryUserScore(Context::Background(), 1001, cookie, 100),
                                   boost::asio::use_future);
  WaitForLog("getUserScore");
  EXPECT_TRUE(client->Close().has_value());
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message, "wss closed");
  EXPECT_TRUE(session->isClosed());
  EXPECT_EQ(client->cachedSessions(), 0u);

  // Closing again does nothing, on the session and on the client.
  EXPECT_TRUE(session->Close().has_value());
  EXPECT_TRUE(client->Close().has_value());

  // The client stays usable: the next operation opens a fresh session.
  ASSERT_TRUE(sim()->ClearFaults().has_value());
  auto again = Run(client->QueryUserScore(Context::Background(), 1001, cookie, 100));
  ASSERT_TRUE(again.ok()) << again.err->message;
  EXPECT_EQ((*sim()->Stats())["wss_connections"], 2);
}

TEST_F(WSSLifecycle, CloseCallbackOfTheTransportChoiceEndsEverySession) {
  auto sink = sink_;
  auto handle = NewActivityClient({.transport = " WSS ",
                                   .wssHost = "  " + sim()->WssHost() + " ",
                                   .callTimeout = 5000ms,
                                   .logger = [sink](const std::string& line) { sink->Add(line); }});
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  auto wss = std::dynamic_pointer_cast<WSSClient>(handle->client);
  ASSERT_TRUE(wss);
  std::vector<std::shared_ptr<WSSSession>> sessions;
  for (std::int64_t uid : {1001, 1002}) {
    auto s = Run(wss->session(Context::Background(), uid, CookieFor(uid)));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    sessions.push_back(*s);
  }
  handle->close();
  for (auto& s : sessions) EXPECT_TRUE(s->isClosed());
  EXPECT_EQ(wss->cachedSessions(), 0u);

  auto r = Run(handle->client->QueryUserScore(Context::Background(), 1001, CookieFor(1001), 100));
  ASSERT_TRUE(r.ok()) << r.err->message;
  EXPECT_EQ((*sim()->Stats())["wss_connections"], 3);
  handle->close();
}

TEST_F(WSSLifecycle, WarmUpOpensSessionsInParallel) {
  auto client = NewClient();
  AddFault({{"kind", "delay"}, {"function", "upgrade"}, {"delay_ms", 1000}});
  std::vector<std::pair<std::int64_t, std::string>> accounts;
  for (std::int64_t uid = 2001; uid <= 2008; ++uid) accounts.emplace_back(uid, CookieFor(uid));
  auto fut = boost::asio::co_spawn(Executor(), client->WarmUp(Context::Background(), accounts, 1),
                                   boost::asio::use_future);
  // Every upgrade arrives while the first is still held back.
  WaitForLog("upgrade", accounts.size());
  auto launches = sim()->LogFor("wsLaunch");
  ASSERT_TRUE(launches.has_value());
  EXPECT_TRUE(launches->empty());
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(client->cachedSessions(), accounts.size());
}

TEST_F(WSSLifecycle, WarmUpOpensEachAccountAndOnlyLogsFailures) {
  auto client = NewClient();
  // The second account's upgrade is refused.
  AddFault({{"kind", "http_status"}, {"function", "upgrade"}, {"uid", 1002}, {"status", 403}});
  std::vector<std::pair<std::int64_t, std::string>> accounts = {{1001, CookieFor(1001)},
                                                                {1002, CookieFor(1002)}};
  Run(client->WarmUp(Context::Background(), accounts, 1));
  EXPECT_EQ(client->cachedSessions(), 1u);
  auto failed = sink_->Matching("[WSS] 预热失败 uid=1002: wss dial: ");
  EXPECT_EQ(failed.size(), 1u);

  // The warmed account's first call reuses the session: request id 2.
  auto r = Run(client->QueryUserScore(Context::Background(), 1001, CookieFor(1001), 100));
  ASSERT_TRUE(r.ok()) << r.err->message;
  EXPECT_EQ(WaitForLog("getUserScore")[0]["request_id"], 2);
  EXPECT_EQ(WaitForLog("wsLaunch").size(), 1u);
}

// A Close that comes while a session is still being opened leaves nothing
// open: that operation fails with "wss closed" and the session it opened
// sends nothing more (a live one would send a heartbeat every 200 ms).
TEST_F(WSSLifecycle, CloseWhileASessionIsBeingOpenedLeavesNoSessionBehind) {
  WSSClient::Options options;
  options.heartbeatInterval = 200ms;
  auto client = NewClient(std::move(options));
  AddFault({{"kind", "delay"}, {"function", "upgrade"}, {"delay_ms", 500}, {"times", 1}});
  // The call only borrows the cookie: it must outlive the call.
  const std::string cookie = CookieFor(1001);
  auto fut = boost::asio::co_spawn(Executor(),
                                   client->QueryUserScore(Context::Background(), 1001, cookie, 100),
                                   boost::asio::use_future);
  const auto conn = WaitForLog("upgrade")[0]["conn"];
  EXPECT_TRUE(client->Close().has_value());
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message, "wss closed");
  EXPECT_EQ(client->cachedSessions(), 0u);

  auto onConn = [&] {
    std::size_t n = 0;
    for (auto& e : WSSLog()) n += e["conn"] == conn;
    return n;
  };
  // The last messages of the opening sequence may still be on their way to
  // the simulator's log; after that, three heartbeat intervals of nothing.
  std::this_thread::sleep_for(300ms);
  const auto before = onConn();
  EXPECT_GE(before, 2u) << "the opening sequence ran before the session was closed";
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(onConn(), before);
}

// Operations of one account share one dial; different accounts open their
// sessions at the same time, so a slow upgrade of one delays no other.
TEST_F(WSSLifecycle, OneDialPerAccountAndAccountsOpenInParallel) {
  auto client = NewClient();
  AddFault({{"kind", "delay"}, {"function", "upgrade"}, {"delay_ms", 1500}});
  std::vector<std::future<Reply<huya::GetUserScoreResp>>> ops;
  // The calls only borrow their cookies: they must outlive the calls.
  const std::string cookies[] = {CookieFor(1001), CookieFor(1002)};
  for (std::int64_t uid : {1001, 1001, 1002, 1001, 1002}) {
    ops.push_back(boost::asio::co_spawn(
        Executor(),
        client->QueryUserScore(Context::Background(), uid, cookies[uid == 1001 ? 0 : 1], 100),
        boost::asio::use_future));
  }
  // Both upgrades arrive while the first is still held back.
  WaitForLog("upgrade", 2);
  auto launches = sim()->LogFor("wsLaunch");
  ASSERT_TRUE(launches.has_value());
  EXPECT_TRUE(launches->empty());
  for (auto& op : ops) {
    ASSERT_EQ(op.wait_for(10s), std::future_status::ready);
    auto r = op.get();
    EXPECT_TRUE(r.ok()) << r.err->message;
  }
  EXPECT_EQ((*sim()->Stats())["wss_connections"], 2);
  EXPECT_EQ(client->cachedSessions(), 2u);
}

// The first periodic heartbeat comes one interval after the dial (8 s unless
// the options say otherwise).
TEST_F(WSSLifecycle, IdleSessionSendsHeartbeats) {
  WSSClient::Options options;
  options.heartbeatInterval = 300ms;
  auto client = NewClient(std::move(options));
  auto session = OpenSession(client, 1001, CookieFor(1001));
  ASSERT_TRUE(session);
  auto beats = WaitForLog("heartbeat", 2, 4s);  // the opening one, then the periodic one
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0]["conn"], beats[1]["conn"]);
  EXPECT_FALSE(session->isClosed());
  EXPECT_TRUE(Run(client->QueryUserScore(Context::Background(), 1001, CookieFor(1001), 100)).ok());
}

TEST_F(WSSLifecycle, DestroyingTheClientEndsItsSessions) {
  std::shared_ptr<WSSSession> session;
  {
    auto client = NewClient();
    session = OpenSession(client, 1001, CookieFor(1001));
    ASSERT_TRUE(session);
  }
  EXPECT_TRUE(session->isClosed());
}

}  // namespace
}  // namespace quillot::transport::wsstest
