// The session's socket-free core, driven with the bytes a peer would send: how
// answers find their calls, what each incoming message logs, how the session's
// end reaches calls in flight, and the order of the write queue.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "../huya/hex.hpp"
#include "transport/wss_calls.hpp"

namespace quillot::transport {
namespace {

using huya::testing::FromHex;

// Command 4 around a response packet (servant "s", function "f") whose request
// id is spliced in at the marked place.
std::vector<std::uint8_t> AnswerFor(std::string_view id, std::string_view lengths) {
  return FromHex(std::string("00 04 1D 00 00 ") + std::string(lengths) + " 10 03 2C 3C " +
                 std::string(id) +
                 " 56 01 73 66 01 66 7D 00 00 02 08 0C 81 0B B8 98 0C A8 0C 2C 36 00 4C 5C 66 00");
}
const auto kAnswer1 = AnswerFor("40 01", "1D 00 00 00 1D");
const auto kAnswer2 = AnswerFor("40 02", "1D 00 00 00 1D");
const auto kAnswer777 = AnswerFor("41 03 09", "1E 00 00 00 1E");

// The result waiting in slot, if any; takes it out.
std::optional<rpcResult> Take(WSSCalls::Slot& slot) {
  std::optional<rpcResult> out;
  slot.try_receive([&](boost::system::error_code, rpcResult r) { out = std::move(r); });
  return out;
}

std::optional<std::string> Receive(WSSCalls& calls, const std::vector<std::uint8_t>& bytes) {
  return calls.Receive(taf::ByteView(bytes));
}

class WSSCallsTest : public ::testing::Test {
 protected:
  std::shared_ptr<WSSCalls::Slot> Register(std::int32_t id) {
    auto slot = calls_.Register(io_.get_executor(), id);
    EXPECT_TRUE(slot.has_value());
    return slot ? *slot : nullptr;
  }

  boost::asio::io_context io_;
  WSSCalls calls_;
};

TEST_F(WSSCallsTest, AnswersInReverseOrderReachTheirOwnCalls) {
  auto first = Register(1), second = Register(2);
  EXPECT_EQ(calls_.Pending(), 2u);
  EXPECT_EQ(Receive(calls_, kAnswer2), std::nullopt);
  EXPECT_EQ(Take(*first), std::nullopt) << "woken by another call's answer";
  EXPECT_EQ(Receive(calls_, kAnswer1), std::nullopt);
  for (auto [slot, id] : {std::pair{first, 1}, std::pair{second, 2}}) {
    auto got = Take(*slot);
    ASSERT_TRUE(got && got->resp) << id;
    EXPECT_EQ(got->resp->RequestID, id);
    EXPECT_EQ(got->resp->Servant, "s");
    EXPECT_FALSE(got->err);
  }
  EXPECT_EQ(calls_.Pending(), 0u);
  // A second answer with the same id finds nobody.
  EXPECT_EQ(Receive(calls_, kAnswer1), "[WSS] 未匹配响应 requestID=1");
}

TEST_F(WSSCallsTest, EachIncomingMessageLogsWhatItShould) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> line;  // exact, or a prefix when it ends with "…"
  };
  const Case cases[] = {
      {"unmatched id", kAnswer777, "[WSS] 未匹配响应 requestID=777"},
      {"heartbeat answer", FromHex("00 15 1D 00 0C 2C 36 00 4C 5C 66 00"), std::nullopt},
      {"heartbeat ack", FromHex("00 06 1D 00 0C 2C 36 00 4C 5C 66 00"), std::nullopt},
      {"control answer", FromHex("00 11 1D 00 0C 2C 36 00 4C 5C 66 00"),
       "[WSS] 收到控制响应 cmd=17 data=0B"},
      {"other command", FromHex("00 16 1D 00 00 03 01 02 03 2C 36 00 4C 5C 66 00"),
       "[WSS] 收到 cmd=22 data=3B requestID=0"},
      {"undecodable packet", FromHex("00 04 1D 00 00 01 1D 2C 36 00 4C 5C 66 00"),
       "[WSS] 解码 WUP 响应失败: …"},
      {"undecodable command", FromHex("0D"), "[WSS] 解码消息失败: …"},
      {"empty message", {}, "[WSS] 解码消息失败: wss: 空消息"},
  };
  auto waiting = Register(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = Receive(calls_, c.bytes);
    if (!c.line) {
      EXPECT_EQ(line, std::nullopt);
    } else if (c.line->ends_with("…")) {
      ASSERT_TRUE(line.has_value());
      EXPECT_TRUE(line->starts_with(c.line->substr(0, c.line->size() - 3))) << *line;
    } else {
      EXPECT_EQ(line, c.line);
    }
  }
  // None of them woke the call that waits for id 2.
  EXPECT_EQ(Take(*waiting), std::nullopt);
  EXPECT_EQ(calls_.Pending(), 1u);
}

TEST_F(WSSCallsTest, AReusedIdBelongsToTheLaterCall) {
  auto early = Register(5), late = Register(5);
  calls_.Remove(5, early);  // the early call gave up: the late one still waits
  EXPECT_EQ(calls_.Pending(), 1u);
  EXPECT_TRUE(calls_.Resolve(5, rpcResult{}));
  EXPECT_TRUE(Take(*late).has_value());
  EXPECT_EQ(Take(*early), std::nullopt);
}

TEST_F(WSSCallsTest, TheSessionsEndFailsEveryCallInFlightOnce) {
  struct Case {
    const char* name;
    std::optional<Error> cause;
    std::string want;
  };
  const Case cases[] = {
      {"read error", Error(ErrorCode::kTransport, "wss read: End of file"),
       "wss read: End of file"},
      {"closed", std::nullopt, "wss closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WSSCalls calls;
    auto a = calls.Register(io_.get_executor(), 1), b = calls.Register(io_.get_executor(), 2);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(calls.End(c.cause));
    EXPECT_FALSE(calls.End(Error(ErrorCode::kTransport, "a later cause")));
    for (const auto& slot : {*a, *b}) {
      auto got = Take(*slot);
      ASSERT_TRUE(got && got->err);
      EXPECT_FALSE(got->resp);
      EXPECT_EQ(got->err->message, c.want);
      EXPECT_TRUE(got->err->Is(ErrorCode::kTransport));
    }
    EXPECT_EQ(calls.Pending(), 0u);
    EXPECT_EQ(calls.EndError().message, c.want);
    // Nothing can wait on an ended session, and a late answer finds nobody.
    auto late = calls.Register(io_.get_executor(), 3);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, c.want);
    EXPECT_EQ(Receive(calls, kAnswer1), "[WSS] 未匹配响应 requestID=1");
  }
}

TEST_F(WSSCallsTest, WriteQueueSendsInOrderAndSkipsCallersThatLeft) {
  auto job = [&](ContextPtr ctx, bool reportSuccess, std::uint8_t byte) {
    return WSSCalls::WriteJob{taf::ByteBuffer{byte}, std::move(ctx),
                              std::make_shared<WSSCalls::Slot>(io_.get_executor(), 1),
                              reportSuccess, calls_.NewTicket()};
  };
  auto a = job(Context::Background(), true, 0xA);
  auto leaving = Context::WithCancel(Context::Background());
  auto b = job(leaving, false, 0xB);
  auto c = job(Context::Background(), false, 0xC);
  auto aDone = a.done, bDone = b.done, cDone = c.done;
  const auto aTicket = a.ticket, cTicket = c.ticket;

  auto* wire = calls_.Push(std::move(a));
  ASSERT_NE(wire, nullptr);
  EXPECT_EQ(wire->payload, taf::ByteBuffer{0xA});
  EXPECT_EQ(calls_.Writing(), aTicket);
  EXPECT_EQ(calls_.Push(std::move(b)), nullptr) << "the wire is busy";
  EXPECT_EQ(calls_.Push(std::move(c)), nullptr);

  leaving->Cancel();  // b's caller leaves while b is queued
  wire = calls_.Written({});
  ASSERT_NE(wire, nullptr);
  EXPECT_EQ(wire->payload, taf::ByteBuffer{0xC}) << "b never reaches the wire";
  EXPECT_EQ(calls_.Writing(), cTicket);
  auto aGot = Take(*aDone);
  ASSERT_TRUE(aGot.has_value()) << "a asked to hear of its success";
  EXPECT_FALSE(aGot->err);
  auto bGot = Take(*bDone);
  ASSERT_TRUE(bGot && bGot->err);
  EXPECT_EQ(bGot->err->message, kContextCanceled);

  // A failed write reports the transport's error to its own caller only.
  EXPECT_EQ(calls_.Written(make_error_code(boost::asio::error::broken_pipe)), nullptr);
  EXPECT_EQ(calls_.Writing(), 0u);
  auto cGot = Take(*cDone);
  ASSERT_TRUE(cGot && cGot->err);
  EXPECT_TRUE(cGot->err->message.starts_with("wss write: ")) << cGot->err->message;
  EXPECT_TRUE(cGot->err->Is(ErrorCode::kTransport));

  // Once the session ended nothing more goes out.
  calls_.End(std::nullopt);
  auto d = job(Context::Background(), true, 0xD);
  auto dDone = d.done;
  EXPECT_EQ(calls_.Push(std::move(d)), nullptr);
  auto dGot = Take(*dDone);
  ASSERT_TRUE(dGot && dGot->err);
  EXPECT_EQ(dGot->err->message, "wss closed");
}

}  // namespace
}  // namespace quillot::transport
