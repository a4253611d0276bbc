// The four operations over one session, and what the session sends to open.
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "huya/constants.hpp"
#include "huya/cookie.hpp"
#include "huya/wss_command.hpp"
#include "wss_fixture.hpp"

namespace quillot::transport::wsstest {
namespace {

using WSSOperations = WSSTest;

// The second account is used only once, so the connection count shows that sessions are kept per
// uid and reused across that uid's calls.
TEST_F(WSSOperations, FourOperationsOverOneSession) {
  auto client = NewClient();
  const auto cookie = CookieFor(1001);
  auto bg = Context::Background();

  // The first call for uid 1001 opens that account's session, and later calls reuse it.
  auto score = Run(client->QueryUserScore(bg, 1001, cookie, 100));
  ASSERT_TRUE(score.ok()) << score.err->message;
  EXPECT_EQ(score.resp->Status, 200);
  EXPECT_EQ(score.resp->NewGainScore, 1000);
  EXPECT_EQ(score.resp->AvailableScore(), 1000);

  auto prizes = Run(client->GetActPrizeList(bg, 1001, cookie, 100));
  ASSERT_TRUE(prizes.ok()) << prizes.err->message;
  ASSERT_EQ(prizes.resp->Prizes.size(), 2u);
  EXPECT_EQ(prizes.resp->Prizes[0].ID, 1);
  EXPECT_EQ(prizes.resp->Prizes[0].Name, "测试奖品A");

  // Exchanging prize 1 is why the record list below holds exactly that prize.
  auto exchange = Run(client->ScoreExchangePrize(bg, 1001, cookie, 100, 1));
  ASSERT_TRUE(exchange.ok()) << exchange.err->message;
  EXPECT_EQ(exchange.resp->Status, 200);
  EXPECT_EQ(exchange.resp->Msg, "兑换成功");

  auto records = Run(client->GetUserPrizeRecords(bg, 1001, cookie, 100));
  ASSERT_TRUE(records.ok()) << records.err->message;
  ASSERT_EQ(records.resp->Records.size(), 1u);
  EXPECT_EQ(records.resp->Records[0].Name, "测试奖品A");

  // The service's own refusals are records, not errors.
  auto poor = Run(client->ScoreExchangePrize(bg, 1002, CookieFor(1002), 100, 2));
  // Status 1004 comes back as a successful reply, so callers must check resp->Status and not only
  // ok().
  ASSERT_TRUE(poor.ok()) << poor.err->message;
  EXPECT_EQ(poor.resp->Status, 1004);

  auto stats = sim()->Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ((*stats)["wss_connections"], 2);  // one per account
  // cachedSessions equals the connection count: one cached session per account, none dropped.
  EXPECT_EQ(client->cachedSessions(), 2u);
}

// Two calls on a fresh client capture the whole opening handshake plus two numbered requests, then
// each logged message is checked field by field.
TEST_F(WSSOperations, OpeningSequenceAndWhatEachRequestCarries) {
  auto client = NewClient();
  const auto cookie = CookieFor(1001);
  auto bg = Context::Background();
  ASSERT_TRUE(Run(client->QueryUserScore(bg, 1001, cookie, 100)).ok());
  ASSERT_TRUE(Run(client->ScoreExchangePrize(bg, 1001, cookie, 100, 1)).ok());

  // All checks below read this one snapshot of the simulator's log.
  auto log = WSSLog();
  std::vector<std::string> fns;
  for (auto& e : log) fns.push_back(e.value("function", ""));
  const std::vector<std::string> want = {
      "upgrade",        "registerGroup", "wsLaunch",  "verifyCookie", "getConfig",
      "updateUserExps", "registerGroup", "heartbeat", "getUserScore", "scoreExchangePrize"};
  // GE rather than EQ lets later entries, such as further heartbeats, follow; only the first ten
  // are compared.
  ASSERT_GE(fns.size(), want.size());
  // Control answers may interleave with nothing on the client side: the
  // order the simulator received is exactly the order written.
  EXPECT_EQ(std::vector<std::string>(fns.begin(), fns.begin() + want.size()), want);

  // Returns a copy of the first entry for the function, or a null json when none was logged.
  auto find = [&](const std::string& fn) {
    for (auto& e : log)
      if (e.value("function", "") == fn) return e;
    return json();
  };
  auto upgrade = find("upgrade");
  EXPECT_EQ(upgrade["headers"].value("Origin", ""), "https://hd.huya.com");
  EXPECT_EQ(upgrade["headers"].value("Accept-Language", ""), "zh-CN,zh;q=0.9");
  // The default none shows the upgrade sends no Cookie header at all.
  EXPECT_EQ(upgrade["headers"].value("Cookie", "none"), "none");
  // Compression is offered with a small window for what we send; the server's
  // own window is left to it (an offer asking for less may be declined).
  const std::string ext = upgrade["headers"].value("Sec-WebSocket-Extensions", "");
  EXPECT_NE(ext.find("permessage-deflate"), std::string::npos) << ext;
  EXPECT_NE(ext.find("client_max_window_bits=10"), std::string::npos) << ext;
  const std::string serverBits = "server_max_window_bits=";
  // server_max_window_bits may be left out, but when it is offered its value must be 15.
  if (const auto at = ext.find(serverBits); at != std::string::npos) {
    EXPECT_EQ(ext.substr(at + serverBits.size(), 2), "15") << ext;
  }
  EXPECT_EQ(upgrade["baseinfo"].value("uid", 0), 1001);
  EXPECT_EQ(upgrade["baseinfo"].value("guid", ""), "g-1001");
  // The default x makes a missing cookie key fail; the base info holds the logged form of an empty
  // cookie.
  EXPECT_EQ(upgrade["baseinfo"].value("cookie", "x"), testsupport::LoggedSecret(""));

  auto launch = find("wsLaunch");
  // wsLaunch sits outside the numbering: request id -1 and an empty trace id.
  EXPECT_EQ(launch["request_id"], -1);
  EXPECT_EQ(launch["trace_id"], "");
  EXPECT_EQ(launch["launch"]["guid"], "g-1001");
  EXPECT_EQ(launch["launch"]["ua"], huya::kWSSClientUA);

  auto verify = find("verifyCookie")["verify"];
  EXPECT_EQ(verify["uid"], 1001);
  // This GUID comes from the simulator's launch answer, not from the g-1001 sent with the upgrade.
  EXPECT_TRUE(verify["guid"].get<std::string>().starts_with("sim-guid-"));  // the launch GUID
  // verifyCookie carries the NormalizeWSSCookie form, while each request's identity record uses
  // NormalizeCookie.
  EXPECT_EQ(verify["cookie"], testsupport::LoggedSecret(huya::NormalizeWSSCookie(cookie)));
  EXPECT_EQ(verify["auto_register_uid"], 1);
  EXPECT_EQ(verify["app_src"], "HUYA&ZH&2052");

  // Numbering starts at 1 with getConfig, so the first user operation is 2 and the next one is 3.
  EXPECT_EQ(find("getConfig")["request_id"], 1);

  auto score = find("getUserScore");
  EXPECT_EQ(score["request_id"], 2);
  EXPECT_EQ(score["packet_timeout"], 0);
  EXPECT_EQ(score["trace_id"].get<std::string>().size(), 37u) << score["trace_id"];
  EXPECT_EQ(score["identity"]["huya_ua"], huya::kWSSClientUA);
  // The identity record leaves the GUID empty even though the session has one.
  EXPECT_EQ(score["identity"]["guid"], "");
  EXPECT_EQ(score["identity"]["cookie"], testsupport::LoggedSecret(huya::NormalizeCookie(cookie)));

  auto exchange = find("scoreExchangePrize");
  EXPECT_EQ(exchange["request_id"], 3);
  EXPECT_EQ(exchange["request"]["is_role"], 1);
  EXPECT_EQ(exchange["request"]["client_env"], json::object());

  // Transport log lines: connect, launch, the control answers; none for the
  // heartbeat answer.
  EXPECT_EQ(sink_->Matching("[WSS] 连接 " + sim()->WssHost() + " uid=1001").size(), 1u);
  EXPECT_EQ(sink_->Matching("[WSS] wsLaunch guid=sim-guid-").size(), 1u);
  EXPECT_EQ(sink_->Matching("[WSS] WUP webActUI.getUserScore requestID=2 body=").size(), 1u);
  EXPECT_EQ(sink_->Matching("[WSS] 收到 cmd=21").size(), 0u);
  // Polls for up to one second (100 × 10 ms) for four control-answer lines, which may be logged
  // after the calls return.
  for (int i = 0; i < 100 && sink_->Matching("[WSS] 收到控制响应 cmd=").size() < 4; ++i)
    std::this_thread::sleep_for(10ms);
  // The set collapses identical lines, so the four lines reduce to three distinct commands.
  std::set<std::string> control;
  for (auto& l : sink_->Matching("[WSS] 收到控制响应 cmd=")) control.insert(l);
  EXPECT_EQ(control, (std::set<std::string>{"[WSS] 收到控制响应 cmd=11 data=0B",
                                            "[WSS] 收到控制响应 cmd=17 data=0B",
                                            "[WSS] 收到控制响应 cmd=24 data=0B"}));
}

// The session is keyed by uid alone, whatever cookie a call brings.
TEST_F(WSSOperations, SameUidDifferentCookiesShareOneSession) {
  auto client = NewClient();
  auto bg = Context::Background();
  ASSERT_TRUE(Run(client->QueryUserScore(bg, 1001, CookieFor(1001), 100)).ok());
  const std::string other = "yyuid=1001; other=1";
  ASSERT_TRUE(Run(client->QueryUserScore(bg, 1001, other, 100)).ok());

  EXPECT_EQ((*sim()->Stats())["wss_connections"], 1);
  auto calls = WaitForLog("getUserScore", 2);
  ASSERT_EQ(calls.size(), 2u);
  // The later cookie only rides in the identity record.
  EXPECT_EQ(calls[1]["identity"]["cookie"], testsupport::LoggedSecret("yyuid=1001; other=1"));
  // One connection and one verifyCookie show that the second cookie neither reopens nor
  // re-verifies the session.
  EXPECT_EQ(WaitForLog("verifyCookie").size(), 1u);
}

TEST_F(WSSOperations, ManyCallsInFlightOnOneSession) {
  auto client = NewClient();
  const auto cookie = CookieFor(1001);
  auto bg = Context::Background();
  // Opens the session before the delay fault, so only the 16 concurrent calls are held back.
  ASSERT_TRUE(Run(client->QueryUserScore(bg, 1001, cookie, 100)).ok());
  // Every answer waits, so all calls are pending at once.
  AddFault({{"kind", "delay"}, {"function", "getUserScore"}, {"delay_ms", 300}});

  constexpr int kCalls = 16;
  std::vector<std::future<Reply<huya::GetUserScoreResp>>> futures;
  for (int i = 0; i < kCalls; ++i) {
    futures.push_back(boost::asio::co_spawn(
        Executor(), client->QueryUserScore(bg, 1001, cookie, 100), boost::asio::use_future));
  }
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.err->message;
    EXPECT_EQ(r.resp->NewGainScore, 1000);
  }
  auto calls = WaitForLog("getUserScore", kCalls + 1);
  std::set<int> ids;
  for (auto& e : calls) ids.insert(e["request_id"].get<int>());
  // The count includes the opening call; all ids being distinct shows each concurrent call got its
  // own id on the shared session.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls + 1));
  EXPECT_EQ((*sim()->Stats())["wss_connections"], 1);
}

TEST_F(WSSOperations, EndedCallsAmongLiveOnesSendNothingAndHarmNone) {
  auto client = NewClient();
  const auto cookie = CookieFor(1001);
  auto bg = Context::Background();
  ASSERT_TRUE(Run(client->QueryUserScore(bg, 1001, cookie, 100)).ok());
  AddFault({{"kind", "delay"}, {"function", "getUserScore"}, {"delay_ms", 200}});

  // Writes of one session go out one after another; calls whose context has
  // ended are dropped from that line without a byte on the wire.
  constexpr int kCalls = 20;
  auto ended = Context::WithCancel(bg);
  // Even-indexed calls use this already cancelled context and must fail with kContextCanceled; odd
  // ones run live on the same session.
  ended->Cancel();
  std::vector<std::future<Reply<huya::GetUserScoreResp>>> futures;
  for (int i = 0; i < kCalls; ++i) {
    const auto& ctx = i % 2 == 0 ? ended : bg;
    futures.push_back(boost::asio::co_spawn(
        Executor(), client->QueryUserScore(ctx, 1001, cookie, 100), boost::asio::use_future));
  }
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(futures[i].wait_for(5s), std::future_status::ready);
    auto r = futures[i].get();
    if (i % 2 == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err->message, kContextCanceled);
    } else {
      ASSERT_TRUE(r.ok()) << r.err->message;
      EXPECT_EQ(r.resp->NewGainScore, 1000);
    }
  }
  // Waits for the opening call plus the ten live ones, then sleeps 100 ms so a stray write from a
  // cancelled call would still reach the log before the count.
  WaitForLog("getUserScore", 1 + kCalls / 2);
  std::this_thread::sleep_for(100ms);
  auto calls = sim()->LogFor("getUserScore");
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(calls->size(), static_cast<std::size_t>(1 + kCalls / 2));
  // The cached session is still open with no pending entries, so the cancelled calls left nothing
  // behind.
  auto session = Run(client->session(bg, 1001, cookie));
  ASSERT_TRUE(session);
  EXPECT_FALSE((*session)->isClosed());
  EXPECT_EQ((*session)->pendingCount(), 0u);
}

TEST_F(WSSOperations, ReverseOrderAnswersReachTheirOwnCallers) {
  auto client = NewClient();
  const auto cookie = CookieFor(1001);
  auto bg = Context::Background();
  ASSERT_TRUE(Run(client->QueryUserScore(bg, 1001, cookie, 100)).ok());
  // Holds two answers and releases them in reverse order, so each answer must be routed by request
  // id to its own caller.
  AddFault({{"kind", "reverse"}, {"transport", "wss"}, {"uid", 1001}, {"hold", 2}, {"times", 2}});

  auto first = boost::asio::co_spawn(Executor(), client->QueryUserScore(bg, 1001, cookie, 100),
                                     boost::asio::use_future);
  // The count of 2 includes the opening call, so the score request reaches the simulator before
  // the prize list is sent, which fixes the order that gets reversed.
  WaitForLog("getUserScore", 2);
  auto second = boost::asio::co_spawn(Executor(), client->GetActPrizeList(bg, 1001, cookie, 100),
                                      boost::asio::use_future);
  auto score = first.get();
  auto prizes = second.get();
  ASSERT_TRUE(score.ok()) << score.err->message;
  ASSERT_TRUE(prizes.ok()) << prizes.err->message;
  EXPECT_EQ(score.resp->NewGainScore, 1000);
  EXPECT_EQ(prizes.resp->Prizes.size(), 2u);
}

TEST_F(WSSOperations, TRespKeyIsAccepted) {
  auto client = NewClient();
  // Even with this fault, the answer decodes to the same score as with the usual key.
  AddFault({{"kind", "tresp"}, {"function", "getUserScore"}});
  auto r = Run(client->QueryUserScore(Context::Background(), 1001, CookieFor(1001), 100));
  ASSERT_TRUE(r.ok()) << r.err->message;
  EXPECT_EQ(r.resp->NewGainScore, 1000);
}

}  // namespace
}  // namespace quillot::transport::wsstest
