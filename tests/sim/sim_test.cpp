// The simulated service's own rules, which the client tests take for granted:
// exchanges are first come first served under concurrency, opening times hide
// prizes, and bad control input changes nothing.
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "huya/activity.hpp"
#include "huya/baseinfo.hpp"
#include "huya/wss_command.hpp"
#include "huya/wss_records.hpp"
#include "support/sim.hpp"
#include "wup/wup.hpp"

namespace quillot {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using testsupport::Sim;
using namespace std::chrono_literals;

// Awaiting with as_tuple hands back the error code in a tuple instead of throwing, so each step
// below can turn a failure into a message.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// The cookie carries a distinctive value so that a later check can search the whole log dump for
// it and prove only a digest was kept.
constexpr const char* kCookie = "yyuid=1; udb_biztoken=canary-cookie-value";

// A status of 0 means no response was read; error then says which step failed.
struct Posted {
  unsigned status = 0;
  std::string body;
  std::string error;
};

// One HTTPS POST of a packet, verified against the test CA like the product.
asio::awaitable<Posted> post(asio::ssl::context& tls, std::uint16_t port, std::int64_t uid,
                             taf::ByteBuffer packet, std::string cookie) {
  Posted out;
  auto ex = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  // Set once here, so connect, handshake, write and read all share this one 10-second deadline.
  beast::get_lowest_layer(stream).expires_after(10s);
  auto [cec] = co_await beast::get_lowest_layer(stream).async_connect(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), use_nothrow);
  if (cec) co_return Posted{0, {}, "connect: " + cec.message()};
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (hec) co_return Posted{0, {}, "handshake: " + hec.message()};
  // The base info for this uid and cookie goes in the query; value() throws if it could not be
  // built.
  auto base = huya::GenerateHTTPBaseinfo(uid, "", cookie);
  // 11 is the HTTP/1.1 version number Beast expects.
  http::request<http::string_body> req{http::verb::post, "/?baseinfo=" + base.value(), 11};
  req.set(http::field::host, "127.0.0.1");
  req.body().assign(packet.begin(), packet.end());
  // Sets Content-Length from the packet body before writing.
  req.prepare_payload();
  auto [wec, w] = co_await http::async_write(stream, req, use_nothrow);
  if (wec) co_return Posted{0, {}, "write: " + wec.message()};
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [rec, r] = co_await http::async_read(stream, buf, res, use_nothrow);
  if (rec) co_return Posted{0, {}, "read: " + rec.message()};
  out.status = res.result_int();
  out.body = std::move(res.body());
  co_return out;
}

// Every exchange packet uses request id 1; each goes on its own connection, so ids need not
// differ.
taf::ByteBuffer exchangePacket(std::int64_t uid, std::int32_t sid, std::int32_t pid) {
  huya::ScoreExchangePrizeReq req;
  req.User = huya::NewActivityUserID(uid, kCookie, "web&1.0&huya");
  req.SID = sid;
  req.PID = pid;
  req.IsRole = 1;
  auto p = wup::NewRequest("webActUI", "scoreExchangePrize", 1);
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(p.WriteStruct("tReq", req));
  return p.Encode().value();
}

taf::ByteBuffer prizeListPacket(std::int64_t uid, std::int32_t sid) {
  huya::GetActPrizeListReq req;
  req.User = huya::NewActivityUserID(uid, kCookie, "web&1.0&huya");
  req.SID = sid;
  auto p = wup::NewRequest("webActUI", "getActPrizeList", 1);
  EXPECT_TRUE(p.WriteStruct("tReq", req));
  return p.Encode().value();
}

// Records failures with EXPECT and still returns the record, default-filled if decoding failed, so
// the caller's own checks go on.
template <class T>
T decodeAnswer(const Posted& posted) {
  T rec;
  EXPECT_EQ(posted.status, 200u) << posted.error << posted.body;
  wup::Response packet;
  auto decoded = packet.Decode(std::string_view(posted.body));
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().what());
  auto found = packet.ReadStruct("tRsp", rec);
  // Both the read itself and the bool it carries must be true.
  EXPECT_TRUE(found && *found);
  return rec;
}

// Sends all packets at once, each on its own connection, and returns the
// answers in the same order.
std::vector<Posted> postAll(std::uint16_t port,
                            std::vector<std::pair<std::int64_t, taf::ByteBuffer>> calls,
                            const std::string& cookie = kCookie) {
  // All coroutines are spawned before the context runs, so the connections race the way real
  // clients would; run_for caps the whole batch at 30 seconds.
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();  // SSL_CERT_FILE names the test CA
  tls.set_verify_mode(asio::ssl::verify_peer);
  std::vector<Posted> answers(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // Each coroutine writes only its own slot, so answers keep the order of calls whatever
          // order the server finishes them in.
          answers[i] = co_await post(tls, port, calls[i].first, std::move(calls[i].second), cookie);
        },
        asio::detached);
  }
  io.run_for(30s);
  return answers;
}

class SimTest : public ::testing::Test {
 protected:
  // Each test gets a newly started simulator, so state, faults and log from one test never reach
  // the next.
  void SetUp() override {
    auto started = Sim::Start();
    ASSERT_TRUE(started) << started.error().what();
    sim_ = std::move(*started);
  }
  std::unique_ptr<Sim> sim_;
};

TEST_F(SimTest, ConcurrentExchangesNeverOversellStockOrPoints) {
  // Prize 1: 3 in stock, 12 users racing for it. Prize 2: plenty of stock,
  // but user 900 can pay for only 2 of the 6 exchanges it sends at once.
  json state = {
      {"activities",
       {{{"sid", 7},
         {"prizes",
          {{{"id", 1}, {"name", "限量"}, {"new_score", 10}, {"num", 3}, {"left_num", 3}},
           {{"id", 2}, {"name", "常规"}, {"score", 40}, {"num", 100}, {"left_num", 100}}}}}}},
      {"users", json::array()}};
  // Prize 1 costs 10 (new_score) and has 3 left, so of 12 users with 50 points each, 3 win and 9
  // find it sold out.
  for (int u = 0; u < 12; ++u) state["users"].push_back({{"uid", 100 + u}, {"gain", 50}});
  // User 900 has 100 gained and 10 used, so 90 to spend; at 40 a time only 2 of its 6 exchanges
  // can be paid (80), and 4 are refused.
  state["users"].push_back({{"uid", 900}, {"gain", 100}, {"used", 10}});
  ASSERT_TRUE(sim_->SetState(state));

  std::vector<std::pair<std::int64_t, taf::ByteBuffer>> calls;
  for (int u = 0; u < 12; ++u) calls.emplace_back(100 + u, exchangePacket(100 + u, 7, 1));
  for (int k = 0; k < 6; ++k) calls.emplace_back(900, exchangePacket(900, 7, 2));
  auto answers = postAll(sim_->HttpsPort(), std::move(calls));

  int stockWins = 0, soldOut = 0, pointWins = 0, noPoints = 0;
  // The first 12 answers are the prize 1 requests because postAll keeps call order.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto rsp = decodeAnswer<huya::ScoreExchangePrizeResp>(answers[i]);
    if (i < 12) {
      if (rsp.Success()) {
        ++stockWins;
        EXPECT_EQ(rsp.Msg, "兑换成功");
        EXPECT_EQ(rsp.ExchangeInfo.PID, 1);
        EXPECT_EQ(rsp.ExchangeInfo.ExchangeScore, 10);
        EXPECT_FALSE(rsp.OrderID.empty());
      } else {
        ++soldOut;
        EXPECT_EQ(rsp.Status, 1003);
        EXPECT_EQ(rsp.Msg, "奖品已兑完");
      }
    } else if (rsp.Success()) {
      ++pointWins;
    } else {
      ++noPoints;
      EXPECT_EQ(rsp.Status, 1004);
      EXPECT_EQ(rsp.Msg, "积分不足");
    }
  }
  EXPECT_EQ(stockWins, 3);
  EXPECT_EQ(soldOut, 9);
  EXPECT_EQ(pointWins, 2);
  EXPECT_EQ(noPoints, 4);

  auto after = sim_->State();
  ASSERT_TRUE(after);
  // Prize 1 ends at 0 and prize 2 at 100 - 2 = 98, and records are 3 + 2 = 5.
  EXPECT_EQ((*after)["activities"][0]["prizes"][0]["left_num"], 0);
  EXPECT_EQ((*after)["activities"][0]["prizes"][1]["left_num"], 98);
  EXPECT_EQ((*after)["records"].size(), 5u);
  std::int64_t spent = 0;
  // User 900 must have used 10 + 2 × 40 = 90; the other users together spent 3 × 10 = 30.
  for (const auto& u : (*after)["users"]) {
    if (u["uid"] == 900) {
      EXPECT_EQ(u["used"], 90);
    } else {
      spent += u["used"].get<std::int64_t>();
    }
  }
  EXPECT_EQ(spent, 30);
}

TEST_F(SimTest, OpeningTimeHidesPrizeUntilItPasses) {
  // Opening times are set relative to now: prize 1 a second ago, prize 2 an hour ahead.
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  json state = {{"activities",
                 {{{"sid", 5},
                   {"prizes",
                    {{{"id", 1},
                      {"name", "已开放"},
                      {"score", 1},
                      {"num", 5},
                      {"left_num", 5},
                      {"open_at_ms", nowMs - 1000}},
                     {{"id", 2},
                      {"name", "未开放"},
                      {"score", 1},
                      {"num", 5},
                      {"left_num", 5},
                      {"open_at_ms", nowMs + 3600000}}}}}}},
                {"users", {{{"uid", 42}, {"gain", 100}}}}};
  ASSERT_TRUE(sim_->SetState(state));

  // Neither exchange can succeed, so sending them alongside the list cannot change what the list
  // shows.
  auto answers = postAll(sim_->HttpsPort(), {{42, prizeListPacket(42, 5)},
                                             {42, exchangePacket(42, 5, 2)},
                                             {42, exchangePacket(42, 5, 3)}});
  auto list = decodeAnswer<huya::GetActPrizeListResp>(answers[0]);
  ASSERT_EQ(list.Prizes.size(), 1u);
  EXPECT_EQ(list.Prizes[0].ID, 1);
  auto early = decodeAnswer<huya::ScoreExchangePrizeResp>(answers[1]);
  EXPECT_EQ(early.Status, 1002);
  EXPECT_EQ(early.Msg, "兑换未开始");
  auto unknown = decodeAnswer<huya::ScoreExchangePrizeResp>(answers[2]);
  EXPECT_EQ(unknown.Status, 1001);
  EXPECT_EQ(unknown.Msg, "奖品不存在");

  // Once the opening time has passed the prize is listed and can be had.
  state["activities"][0]["prizes"][1]["open_at_ms"] = nowMs - 1;
  // SetState replaces the state again; nothing was exchanged, so stock is still 5.
  ASSERT_TRUE(sim_->SetState(state));
  answers = postAll(sim_->HttpsPort(), {{42, prizeListPacket(42, 5)}});
  list = decodeAnswer<huya::GetActPrizeListResp>(answers[0]);
  ASSERT_EQ(list.Prizes.size(), 2u);
  EXPECT_EQ(list.Prizes[1].Name, "未开放");
  EXPECT_EQ(list.Prizes[1].EstimatedLeft(), 5);
}

TEST_F(SimTest, ControlCallsWithoutTheTokenAreRefused) {
  // The control token has the same 64-character length as the shell's tokens.
  const std::string token = sim_->ControlToken();
  ASSERT_EQ(token.size(), 64u);
  // The log is emptied so the one call below is its only entry, which the last check relies on.
  ASSERT_TRUE(sim_->ClearLog());
  // A call that leaves a cookie in the log, for a reader without the token to want.
  auto answers = postAll(sim_->HttpsPort(), {{1001, prizeListPacket(1001, 100)}});
  ASSERT_EQ(answers[0].status, 200u) << answers[0].error;
  auto before = sim_->State();
  ASSERT_TRUE(before);
  std::string upper = token;
  // An uppercase copy checks that the comparison does not ignore the case of hex letters.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // No header at all (a page that rebinds a name to 127.0.0.1), then near misses.
  const std::vector<std::string> tokens = {"", token.substr(0, 63), token + "0", upper, "x"};
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"GET", "/log"}, {"GET", "/state"}, {"DELETE", "/log"}, {"POST", "/reset"}};
  for (const auto& t : tokens) {
    for (const auto& [method, path] : calls) {
      auto reply = testsupport::ControlRequest(sim_->ControlPort(), t, method, path);
      ASSERT_TRUE(reply) << reply.error().what();
      EXPECT_EQ(reply->status, 401) << method << " " << path << " with [" << t << "]";
      // A refused call must not leak log content in its body.
      EXPECT_FALSE(reply->body.contains("requests")) << method << " " << path;
    }
  }
  // No refused call may have changed the state or cleared the log.
  EXPECT_EQ(sim_->State().value(), *before);
  EXPECT_EQ(sim_->Log().value().size(), 1u);  // nothing was cleared either
}

// Each refused case must answer with a JSON object holding "error"; the state snapshot is compared
// once after all of them.
TEST_F(SimTest, BadControlInputIsRefusedAndChangesNothing) {
  struct Case {
    const char* method;
    const char* path;
    json body;
    int status;
  };
  // State cases cover a non-object, a missing sid, a duplicate uid, a number sent as text, a
  // negative gain, an oversized status and a misspelt key; fault cases cover an unknown kind,
  // never_answer on https, a missing or negative delay, zero times, an odd count of hex digits and
  // an unknown field.
  const std::vector<Case> cases = {
      {"PUT", "/state", "not an object", 400},
      {"PUT", "/state", {{"activities", {{{"prizes", json::array()}}}}}, 400},  // no sid
      {"PUT", "/state", {{"users", {{{"uid", 1}}, {{"uid", 1}}}}}, 400},        // duplicate uid
      {"PUT", "/state", {{"users", {{{"uid", "1"}}}}}, 400},                    // string number
      {"PUT", "/state", {{"users", {{{"uid", 1}, {"gain", -5}}}}}, 400},
      {"PUT",
       "/state",
       {{"activities",
         {{{"sid", 1}, {"prizes", {{{"id", 1}, {"name", "x"}, {"status", 1LL << 40}}}}}}}},
       400},                                                   // status does not fit 32 bits
      {"PUT", "/state", {{"activitys", json::array()}}, 400},  // misspelt key
      {"POST", "/faults", {{"kind", "bogus"}}, 400},
      {"POST", "/faults", {{"kind", "never_answer"}, {"transport", "https"}}, 400},
      {"POST", "/faults", {{"kind", "delay"}}, 400},
      {"POST", "/faults", {{"kind", "delay"}, {"delay_ms", -1}}, 400},
      {"POST", "/faults", {{"kind", "drop"}, {"times", 0}}, 400},
      {"POST", "/faults", {{"kind", "garbage"}, {"body_hex", "abc"}}, 400},
      {"POST", "/faults", {{"kind", "drop"}, {"uid", 1}, {"colour", "red"}}, 400},
      {"DELETE", "/faults/999", nullptr, 404},
      {"GET", "/log?since=abc", nullptr, 400},
      {"GET", "/nowhere", nullptr, 404},
  };
  auto before = sim_->State();
  ASSERT_TRUE(before);
  for (const auto& c : cases) {
    auto reply = testsupport::ControlRequest(sim_->ControlPort(), sim_->ControlToken(), c.method,
                                             c.path, c.body);
    ASSERT_TRUE(reply) << reply.error().what();
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.path << " " << c.body.dump();
    EXPECT_TRUE(reply->body.is_object() && reply->body.contains("error"))
        << c.method << " " << c.path;
  }
  // A body that is not JSON at all.
  auto raw = testsupport::ControlRequest(sim_->ControlPort(), sim_->ControlToken(), "PUT", "/state",
                                         nullptr);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 400);

  EXPECT_EQ(sim_->State().value(), *before);
  // No refused POST may have left a fault installed.
  EXPECT_EQ(sim_->Control("GET", "/faults").value()["faults"], json::array());
}

TEST_F(SimTest, FaultMatchesItsUidAndFiresOnlyItsTimes) {
  // The fault is scoped to one function and one uid and fires once.
  ASSERT_TRUE(sim_->Fault({{"kind", "http_status"},
                           {"function", "getActPrizeList"},
                           {"uid", 1001},
                           {"times", 1},
                           {"status", 503},
                           {"body", "busy"}}));
  // Same uid with another function, and another uid with the same function, must both pass
  // untouched.
  auto answers = postAll(sim_->HttpsPort(), {{1002, prizeListPacket(1002, 100)},
                                             {1001, exchangePacket(1001, 100, 1)}});
  EXPECT_EQ(answers[0].status, 200u);  // other uid
  EXPECT_EQ(answers[1].status, 200u);  // other function
  answers = postAll(sim_->HttpsPort(), {{1001, prizeListPacket(1001, 100)}});
  EXPECT_EQ(answers[0].status, 503u);
  EXPECT_EQ(answers[0].body, "busy");
  answers = postAll(sim_->HttpsPort(), {{1001, prizeListPacket(1001, 100)}});
  EXPECT_EQ(answers[0].status, 200u);  // fired its one time

  // The log saw all four, the faulted one marked, with both clocks.
  auto log = sim_->LogFor("getActPrizeList");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 3u);
  EXPECT_FALSE((*log)[0].contains("fault"));
  EXPECT_EQ((*log)[1]["fault"], "http_status");
  EXPECT_EQ((*log)[1]["identity"]["uid"], 1001);
  EXPECT_GT((*log)[1]["mono_ns"].get<std::int64_t>(), 0);
  // Relies on wall-clock time since the epoch being larger than the monotonic reading.
  EXPECT_GT((*log)[1]["wall_ns"].get<std::int64_t>(), (*log)[1]["mono_ns"].get<std::int64_t>());
  EXPECT_EQ((*log)[1]["baseinfo"]["uid"], 1001);
}

TEST_F(SimTest, LogAnswersEvenWhenRequestsCarryBytesThatAreNotUtf8) {
  huya::GetUserScoreReq req;
  // 0xff and 0xfe are not valid UTF-8, yet the log must still be served as JSON.
  req.User = huya::NewActivityUserID(1001, "a=\xff\xfe; b=2", "web\xff&1.0&huya");
  req.SID = 100;
  auto p = wup::NewRequest("webActUI", "getUserScore", 2);
  ASSERT_TRUE(p.WriteStruct("tReq", req));
  auto answers = postAll(sim_->HttpsPort(), {{1001, p.Encode().value()}});
  EXPECT_EQ(answers[0].status, 200u) << answers[0].error;

  auto log = sim_->LogFor("getUserScore");
  ASSERT_TRUE(log) << log.error().what();
  ASSERT_EQ(log->size(), 1u);
  // Shown with replacement characters; the rest stays as sent.
  const std::string ua = (*log)[0]["identity"]["huya_ua"];
  // The single 0xff becomes U+FFFD, encoded as EF BF BD; the cookie is compared in its logged
  // secret form instead.
  EXPECT_EQ(ua, "web\xEF\xBF\xBD&1.0&huya");
  EXPECT_EQ((*log)[0]["identity"]["cookie"], testsupport::LoggedSecret("a=\xff\xfe; b=2"));
}

TEST_F(SimTest, LongCookieInTheUrlIsAccepted) {
  // The base info in the query carries the whole cookie, so the URL grows with it.
  const std::string cookie = "yyuid=1001; blob=" + std::string(12000, 'x');
  auto answers = postAll(sim_->HttpsPort(), {{1001, prizeListPacket(1001, 100)}}, cookie);
  EXPECT_EQ(answers[0].status, 200u) << answers[0].error;
  auto log = sim_->LogFor("getActPrizeList");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0]["baseinfo"]["cookie"], testsupport::LoggedSecret(cookie));
  // The query string carries the cookie too (in Base64): only its digest is kept.
  const std::string target = (*log)[0]["target"];
  // The logged target keeps only a short digest in angle brackets, under 64 characters.
  EXPECT_TRUE(target.starts_with("/?<") && target.ends_with(">") && target.size() < 64) << target;
}

// What one WebSocket answer was: its command type, and for a packet its
// request id and launch GUID.
struct WssAnswer {
  // Always the full bytes received, command or not.
  std::string raw;
  std::optional<huya::WSSCmdType> cmd;  // none: the message is not a command
  // Stays 0, and guid empty, unless a WUP response decodes; guid is filled only for wsLaunch.
  std::int32_t requestID = 0;
  std::string guid;
};

// Connects, does TLS, upgrades with base info for uid 1001, writes every message before reading
// any, then reads until expect messages have arrived; on any failure it sets error and returns the
// answers read so far.
asio::awaitable<std::vector<WssAnswer>> wssExchange(asio::ssl::context& tls, std::uint16_t port,
                                                    std::vector<taf::ByteBuffer> messages,
                                                    std::size_t expect, std::string& error) {
  std::vector<WssAnswer> out;
  auto fail = [&](std::string why) {
    error = std::move(why);
    return out;
  };
  auto ex = co_await asio::this_coro::executor;
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, tls);
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  beast::websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  // The client offers permessage-deflate compression.
  ws.set_option(pmd);
  beast::get_lowest_layer(ws).expires_after(10s);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), use_nothrow);
  if (cec) co_return fail("connect: " + cec.message());
  auto [hec] =
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (hec) co_return fail("tls: " + hec.message());
  auto base = huya::GenerateWSSBaseinfo(1001, "");
  auto [uec] = co_await ws.async_handshake("127.0.0.1", "/?baseinfo=" + base.value(), use_nothrow);
  if (uec) co_return fail("upgrade: " + uec.message());
  // No deadline while writing; a fresh 10 seconds then covers all the reads together.
  beast::get_lowest_layer(ws).expires_never();
  ws.binary(true);
  for (auto& m : messages) {
    auto [wec, n] = co_await ws.async_write(asio::buffer(m), use_nothrow);
    if (wec) co_return fail("write: " + wec.message());
  }
  beast::get_lowest_layer(ws).expires_after(10s);
  // Messages that are not commands still count towards expect.
  while (out.size() < expect) {
    beast::flat_buffer buf;
    auto [rec, n] = co_await ws.async_read(buf, use_nothrow);
    if (rec) co_return fail("read: " + rec.message());
    auto data = buf.cdata();
    auto cmd = huya::DecodeWSSCommand(
        std::string_view(static_cast<const char*>(data.data()), data.size()));
    WssAnswer a;
    a.raw.assign(static_cast<const char*>(data.data()), data.size());
    if (!cmd) {
      out.push_back(std::move(a));
      continue;
    }
    a.cmd = cmd->CmdType;
    if (cmd->CmdType == huya::WSSCmdWupRsp) {
      wup::Response packet;
      if (packet.Decode(taf::ByteView(cmd->Data))) a.requestID = packet.RequestID;
      huya::wsLaunchResp launch;
      if (packet.Func == "wsLaunch" && packet.ReadStruct("tRsp", launch).value_or(false))
        a.guid = launch.GUID;
    }
    out.push_back(std::move(a));
  }
  co_return out;
}

TEST_F(SimTest, WssAnswersOpeningCommandsAndReversesHeldAnswers) {
  // The reverse fault holds two getUserScore answers and sends them newest first; the raw garbage
  // fault answers getActPrizeList with exactly the bytes given.
  ASSERT_TRUE(sim_->Fault({{"kind", "reverse"}, {"function", "getUserScore"}, {"hold", 2}}));
  ASSERT_TRUE(sim_->Fault(
      {{"kind", "garbage"}, {"function", "getActPrizeList"}, {"raw", true}, {"body_hex", "0d"}}));
  // Wraps an encoded WUP request in a WupReq command with an empty third argument.
  auto packet = [](std::string servant, std::string fn, std::int32_t id,
                   const taf::Marshaler& rec) {
    auto p = wup::NewRequest(std::move(servant), std::move(fn), id);
    EXPECT_TRUE(p.WriteStruct("tReq", rec));
    auto bytes = p.Encode().value();
    return huya::EncodeWSSCommand(huya::WSSCmdWupReq, bytes, "").value();
  };
  huya::wsRegisterGroupReq group;
  group.GroupIDs = {"live:0"};
  huya::wsLaunchReq launch;
  launch.UID = 1001;
  huya::wsVerifyCookieReq verify;
  verify.UID = 1001;
  verify.Cookie = kCookie;
  huya::GetUserScoreReq score;
  score.User = huya::NewActivityUserID(1001, kCookie, "webh5&0.0.1&websocket&&diypc_52775");
  score.SID = 100;
  // Seven messages go out and seven answers are awaited, one each.
  std::vector<taf::ByteBuffer> messages = {
      huya::encodeWSSStructCommand(huya::WSSCmdRegisterGroupReq, &group).value(),
      packet("launch", "wsLaunch", -1, launch),
      huya::encodeWSSStructCommand(huya::WSSCmdVerifyCookieReq, &verify).value(),
      huya::encodeWSSStructCommand(huya::WSSCmdHeartBeatReq, nullptr).value(),
      packet("webActUI", "getUserScore", 2, score),
      packet("webActUI", "getUserScore", 3, score),
      packet("webActUI", "getActPrizeList", 4, score),
  };

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  std::string error;
  std::vector<WssAnswer> answers;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answers = co_await wssExchange(tls, sim_->WssPort(), std::move(messages), 7, error);
      },
      asio::detached);
  io.run_for(30s);
  ASSERT_EQ(error, "");
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_EQ(answers[0].cmd, huya::WSSCmdRegisterGroupRsp);
  EXPECT_EQ(answers[1].cmd, huya::WSSCmdWupRsp);
  EXPECT_EQ(answers[1].requestID, -1);
  EXPECT_TRUE(answers[1].guid.starts_with("sim-guid-")) << answers[1].guid;
  EXPECT_EQ(answers[2].cmd, huya::WSSCmdVerifyCookieRsp);
  EXPECT_EQ(answers[3].cmd, huya::WSSCmdHeartBeatRsp);
  EXPECT_EQ(answers[4].requestID, 3);  // held, then sent newest first
  EXPECT_EQ(answers[5].requestID, 2);
  EXPECT_EQ(answers[6].raw, "\x0d");  // raw garbage: exactly the bytes asked for

  auto log = sim_->Log();
  ASSERT_TRUE(log);
  std::vector<std::string> functions;
  for (const auto& e : *log) functions.push_back(e["function"]);
  // The log opens with the upgrade, then one entry per message in sending order, even though two
  // answers were reversed.
  EXPECT_EQ(functions, (std::vector<std::string>{"upgrade", "registerGroup", "wsLaunch",
                                                 "verifyCookie", "heartbeat", "getUserScore",
                                                 "getUserScore", "getActPrizeList"}));
  EXPECT_EQ((*log)[0]["baseinfo"]["uid"], 1001);
  EXPECT_EQ((*log)[3]["verify"]["cookie"], testsupport::LoggedSecret(kCookie));
  // The cookie's distinctive value must appear nowhere in the log, only its logged secret form.
  EXPECT_EQ(log->dump().find("canary-cookie-value"), std::string::npos) << log->dump();
}

// Uses steady_clock, the clock the tests below compare with the log's mono_ns.
std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST_F(SimTest, PathIsReadBackClearedByResetAndBadInputIsRefused) {
  // The path starts at zero; delays come back as doubles even when sent as integers, while seed
  // stays an integer.
  EXPECT_EQ(sim_->Control("GET", "/path").value(),
            (json{{"up_ms", 0.0}, {"down_ms", 0.0}, {"jitter_ms", 0.0}, {"seed", 0}}));
  const json path = {{"up_ms", 15}, {"down_ms", 12.5}, {"jitter_ms", 2}, {"seed", 7}};
  ASSERT_TRUE(sim_->Control("PUT", "/path", path));
  EXPECT_EQ(sim_->Control("GET", "/path").value(),
            (json{{"up_ms", 15.0}, {"down_ms", 12.5}, {"jitter_ms", 2.0}, {"seed", 7}}));

  // Refused: negative or too large values, strings, booleans and null, a negative or fractional
  // seed, a misspelt key, and bodies that are not objects.
  const std::vector<json> bad = {
      {{"up_ms", -1}},
      {{"down_ms", 10001}},
      {{"jitter_ms", 1e300}},
      {{"up_ms", "15"}},
      {{"down_ms", true}},
      {{"jitter_ms", nullptr}},
      {{"seed", -3}},
      {{"seed", 1.5}},
      {{"up", 15}},  // misspelt key
      json::array({15, 15, 2}),
      "15/15/2",
  };
  for (const auto& body : bad) {
    auto reply = testsupport::ControlRequest(sim_->ControlPort(), sim_->ControlToken(), "PUT",
                                             "/path", body);
    ASSERT_TRUE(reply) << reply.error().what();
    EXPECT_EQ(reply->status, 400) << body.dump();
    EXPECT_TRUE(reply->body.is_object() && reply->body.contains("error")) << body.dump();
  }
  auto raw = testsupport::ControlRequest(sim_->ControlPort(), sim_->ControlToken(), "PUT", "/path",
                                         nullptr);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 400);
  // The refused PUTs left the earlier 15 ms in place.
  EXPECT_EQ(sim_->Control("GET", "/path").value()["up_ms"], 15.0);  // unchanged

  // Reset also puts the path back to zero.
  ASSERT_TRUE(sim_->Control("POST", "/reset"));
  EXPECT_EQ(sim_->Control("GET", "/path").value()["up_ms"], 0.0);
  EXPECT_EQ(sim_->Control("GET", "/path").value()["down_ms"], 0.0);
}

// Lower bounds only: a timer never fires early, but may fire late on a busy
// machine, so nothing here has an upper limit.
TEST_F(SimTest, HttpsRequestIsHandledAfterTheWayUpAndAnsweredAfterTheWayDown) {
  // With 60 ms up and 40 ms down, handling must come at least 60 ms after sending and the answer
  // at least 40 ms after handling; the checks expect jitter never to bring a delay below its base.
  constexpr std::int64_t kUp = 60, kDown = 40;
  ASSERT_TRUE(
      sim_->Control("PUT", "/path", {{"up_ms", kUp}, {"down_ms", kDown}, {"jitter_ms", 5}}));
  const std::int64_t sent = steadyNs();
  auto answers = postAll(sim_->HttpsPort(), {{1001, prizeListPacket(1001, 100)}});
  const std::int64_t answered = steadyNs();
  ASSERT_EQ(answers[0].status, 200u) << answers[0].error;
  auto log = sim_->LogFor("getActPrizeList");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  // The log's monotonic stamps share the host's monotonic clock with ours.
  const std::int64_t handled = (*log)[0]["mono_ns"];
  // Milliseconds times 1,000,000 gives nanoseconds.
  EXPECT_GE(handled - sent, kUp * 1'000'000);
  EXPECT_GE(answered - handled, kDown * 1'000'000);
}

TEST_F(SimTest, WssMessagesCrossThePathInOrderBothWays) {
  constexpr std::int64_t kUp = 20, kDown = 20;
  // A jitter far wider than the gap between messages would reorder them if
  // each were delayed on its own.
  ASSERT_TRUE(sim_->Control("PUT", "/path",
                            {{"up_ms", kUp}, {"down_ms", kDown}, {"jitter_ms", 30}, {"seed", 11}}));
  huya::GetUserScoreReq score;
  score.User = huya::NewActivityUserID(1001, kCookie, "webh5&0.0.1&websocket&&diypc_52775");
  score.SID = 100;
  constexpr int kMessages = 12;
  std::vector<taf::ByteBuffer> messages;
  for (int id = 1; id <= kMessages; ++id) {
    auto p = wup::NewRequest("webActUI", "getUserScore", id);
    ASSERT_TRUE(p.WriteStruct("tReq", score));
    messages.push_back(huya::EncodeWSSCommand(huya::WSSCmdWupReq, p.Encode().value(), "").value());
  }

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  std::string error;
  std::vector<WssAnswer> answers;
  // Taken before the coroutine starts, so the span includes connect, TLS and the upgrade.
  const std::int64_t began = steadyNs();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answers = co_await wssExchange(tls, sim_->WssPort(), std::move(messages), kMessages, error);
      },
      asio::detached);
  io.run_for(30s);
  const std::int64_t ended = steadyNs();
  ASSERT_EQ(error, "");
  ASSERT_EQ(answers.size(), std::size_t(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(answers[i].requestID, i + 1) << "answer " << i;

  auto log = sim_->LogFor("getUserScore");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), std::size_t(kMessages));
  // The simulator must also have handled them in sending order.
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ((*log)[i]["request_id"], i + 1) << "entry " << i;
  // The upgrade's round trip, then the messages' round trip, each over the path.
  EXPECT_GE(ended - began, 2 * (kUp + kDown) * 1'000'000);
}

}  // namespace
}  // namespace quillot
