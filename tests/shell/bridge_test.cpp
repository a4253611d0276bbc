// Page calls through the bridge: who may call, what a call answers, and that
// calls run side by side.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_client.hpp"
#include "shell/bridge.hpp"

namespace quillot::shell {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::Send;
using ojson = nlohmann::ordered_json;

// Two calls of "Rendezvous" each wait until both have arrived; a bridge that
// ran calls one at a time would make the first give up.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;

  // Counts this arrival and wakes any waiter, then waits up to ten seconds for arrived to reach 2,
  // returning false on timeout. The second caller finds the predicate already true and never
  // blocks. arrived never resets, so a third call within the same fixture returns true at once.
  bool Meet() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 2; });
  }
};

// Each entry gives a name, an argument count and a handler. The counts match the bridge's argument
// errors, for example Echo takes 1 and the others 0. Rendezvous captures by reference, so the
// rendezvous object must outlive the bridge.
std::vector<app::Binding> FakeBindings(Rendezvous& rendezvous) {
  return {
      {"Echo", 1, [](const nlohmann::json& args) -> Result<ojson> { return ojson(args[0]); }},
      {"Ordered", 0,
       [](const nlohmann::json&) -> Result<ojson> {
         // ordered_json keeps insertion order, so "zeta" must stay ahead of "alpha" in the reply.
         ojson out;
         out["zeta"] = 1;
         out["alpha"] = 2;
         return out;
       }},
      {"Fail", 0,
       [](const nlohmann::json&) -> Result<ojson> {
         // The message is expected verbatim as the reply's "error" value, with status 200.
         return Fail(ErrorCode::kInvalidInput, "Cookie 不能为空");
       }},
      {"Nothing", 0, [](const nlohmann::json&) -> Result<ojson> { return ojson(nullptr); }},
      {"Throw", 0,
       [](const nlohmann::json&) -> Result<ojson> { throw std::runtime_error("boom"); }},
      {"BadText", 0, [](const nlohmann::json&) -> Result<ojson> { return ojson("ok\xff"); }},
      {"Rendezvous", 0,
       [&rendezvous](const nlohmann::json&) -> Result<ojson> { return ojson(rendezvous.Meet()); }},
  };
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeOptions options;
    // rendezvous_ is declared before bridge_, so it is destroyed after the bridge. The Rendezvous
    // binding's reference therefore stays valid while the bridge runs.
    options.bindings = FakeBindings(rendezvous_);
    // 64 * 1024 = 65,536 bytes, so the 70 KiB Echo body in RejectsBadCallsWithAClearError draws
    // 413.
    options.maxBodyBytes = 64 * 1024;
    auto started = Bridge::Start(std::move(options));
    // An ASSERT in SetUp ends the test before its body runs, so the tests never see a null
    // bridge_.
    ASSERT_TRUE(started) << started.error().message;
    bridge_ = std::move(*started);
  }

  std::uint16_t port() const { return bridge_->Port(); }
  std::string bearer() const { return "Bearer " + bridge_->Token(); }

  HttpReply Call(const std::string& op, const std::string& body) {
    return Send(port(), {.method = "POST",
                         .target = "/api/call/" + op,
                         .headers = {{"Authorization", bearer()}},
                         .body = body});
  }

  Rendezvous rendezvous_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, ListensOnLoopbackWithAFreshLongToken) {
  EXPECT_NE(port(), 0);
  // The token is 64 characters long, and PageUrl carries it in the fragment after "#token=".
  EXPECT_EQ(bridge_->Token().size(), 64u);
  EXPECT_EQ(bridge_->PageUrl(),
            "http://127.0.0.1:" + std::to_string(port()) + "/#token=" + bridge_->Token());

  // A second bridge started with default options must get a different token.
  auto second = Bridge::Start({});
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->Token(), bridge_->Token());
}

TEST_F(BridgeTest, AnswersResultsAndErrorsInTheirShapes) {
  struct Case {
    const char* op;
    const char* body;
    const char* want;
  } cases[] = {
      {"Echo", R"(["第1行 text"])", R"({"result":"第1行 text"})"},
      {"Echo", R"([{"b":1,"a":[true,null]}])", R"({"result":{"a":[true,null],"b":1}})"},
      {"Ordered", "[]", R"({"result":{"zeta":1,"alpha":2}})"},
      {"Fail", "[]", R"({"error":"Cookie 不能为空"})"},
      {"Nothing", "[]", R"({"result":null})"},
      // A binding that breaks its promise not to throw still gets an answer.
      {"Throw", "[]", R"({"error":"内部错误: boom"})"},
      // Invalid UTF-8 from below is replaced, not turned into a failure.
      {"BadText", "[]", "{\"result\":\"ok\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto reply = Call(c.op, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("content-type"), "application/json");
    EXPECT_EQ(reply.body, c.want);
  }
}

TEST_F(BridgeTest, RefusesRequestsThatAreNotFromTheOwnPage) {
  const std::string own = "127.0.0.1:" + std::to_string(port());
  const std::string token = bridge_->Token();
  std::string wrong = token;
  // Flips index 10 to another character, so the wrong token has the right length and differs in
  // exactly one place.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The cases expect 401 for any token problem (even with an unknown operation) and 403 for a
  // foreign Host, a missing Host, a foreign, "null" or https Origin, or a Host on another port.
  // The token is accepted from an "Authorization: Bearer" header only, case-insensitive and with
  // extra spaces allowed, and never from the query of a call.
  struct Case {
    const char* what;
    HttpRequest request;
    int status;
  } cases[] = {
      {"no token", {.method = "POST", .target = "/api/call/Nothing", .body = "[]"}, 401},
      {"wrong token",
       {.method = "POST",
        .target = "/api/call/Nothing",
        .headers = Headers{{"Authorization", "Bearer " + wrong}},
        .body = "[]"},
       401},
      {"token prefix",
       {.method = "POST",
        .target = "/api/call/Nothing",
        .headers = Headers{{"Authorization", "Bearer " + token.substr(0, 32)}},
        .body = "[]"},
       401},
      {"other scheme",
       {.method = "POST",
        .target = "/api/call/Nothing",
        .headers = Headers{{"Authorization", "Basic " + token}},
        .body = "[]"},
       401},
      {"token in the query of a call",
       {.method = "POST", .target = "/api/call/Nothing?token=" + token, .body = "[]"},
       401},
      {"no token, unknown operation",
       {.method = "POST", .target = "/api/call/Nope", .body = "[]"},
       401},
      {"foreign host",
       {.method = "POST",
        .target = "/api/call/Nothing",
        .headers = Headers{{"Host", "evil.example:" + std::to_string(port())},
                           {"Authorization", "Bearer " + token}},
        .body = "[]"},
       403},
      {"own address, other port",
       {.method = "POST",
        .target = "/api/call/Nothing",
        .headers = Headers{{"Host", "127.0.0.1:1"}, {"Authorization", "Bearer " + token}},
        .body = "[]"},
       403},
      {"no host",
       {.method = "POST",
        .target = "/api/call/Nothing",
        .headers = Headers{{"Authorization", "Bearer " + token}},
        .body = "[]",
        .omitHost = true},
       403},
      {"foreign host for a page file",
       {.target = "/", .headers = Headers{{"Host", "evil.example"}}},
       403},
      {"foreign origin",
       {.method = "POST",
        .target = "/api/call/Nothing",
        .headers = Headers{{"Origin", "http://evil.example"}, {"Authorization", "Bearer " + token}},
        .body = "[]"},
       403},
      {"opaque origin",
       {.method = "POST",
        .target = "/api/call/Nothing",
        .headers = Headers{{"Origin", "null"}, {"Authorization", "Bearer " + token}},
        .body = "[]"},
       403},
      {"own origin over https",
       {.method = "POST",
        .target = "/api/call/Nothing",
        .headers = Headers{{"Origin", "https://" + own}, {"Authorization", "Bearer " + token}},
        .body = "[]"},
       403},
      {"own origin",
       {.method = "POST",
        .target = "/api/call/Nothing",
        .headers = Headers{{"Origin", "http://" + own}, {"Authorization", "Bearer " + token}},
        .body = "[]"},
       200},
      {"localhost name",
       {.method = "POST",
        .target = "/api/call/Nothing",
        .headers = Headers{{"Host", "localhost:" + std::to_string(port())},
                           {"Origin", "http://localhost:" + std::to_string(port())},
                           {"Authorization", "bearer  " + token}},
        .body = "[]"},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Send adds Host only when the case gives none and omitHost is false.
    auto reply = Send(port(), c.request);
    EXPECT_EQ(reply.status, c.status);
    // A refusal never echoes the token back.
    EXPECT_EQ(reply.body.find(token), std::string::npos);
  }
}

TEST_F(BridgeTest, RejectsBadCallsWithAClearError) {
  struct Case {
    const char* op;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"Nope", "[]", 404, "unknown operation: Nope"},
      {"", "[]", 404, "unknown operation: "},
      {"Echo", "[\"x\"", 400, "request body is not valid JSON"},
      {"Echo", "", 400, "request body is not valid JSON"},
      {"Echo", R"({"0":"x"})", 400,
       "request body must be a JSON array of the operation's arguments"},
      {"Echo", "[]", 400, "Echo takes 1 argument(s), got 0"},
      {"Nothing", R"([1])", 400, "Nothing takes 0 argument(s), got 1"},
      {"Echo", "[\"" + std::string(70 * 1024, 'x') + "\"]", 413, "请求过大"},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters of the body go into the trace, so the 70 KiB case does not
    // flood the output.
    SCOPED_TRACE(std::string(c.op) + " " + c.body.substr(0, 20));
    auto reply = Call(c.op, c.body);
    EXPECT_EQ(reply.status, c.status);
    // With exceptions off, a reply that is not JSON parses to a discarded value. is_object then
    // fails, and the raw body is printed.
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_EQ(body.value("error", ""), c.error);
  }

  // A GET to a call path, even with a valid token, is refused with 405.
  auto get =
      Send(port(), {.target = "/api/call/Nothing", .headers = {{"Authorization", bearer()}}});
  EXPECT_EQ(get.status, 405);
}

TEST_F(BridgeTest, RunsOverlappingCallsAtTheSameTime) {
  HttpReply first, second;
  std::thread a([&] { first = Call("Rendezvous", "[]"); });
  // Each Rendezvous call waits for the other inside its binding. Run one at a time, the first
  // would wait ten seconds and answer false.
  std::thread b([&] { second = Call("Rendezvous", "[]"); });
  a.join();
  b.join();
  EXPECT_EQ(first.body, R"({"result":true})");
  EXPECT_EQ(second.body, R"({"result":true})");
  // Once both replies are in, no call is counted as pending.
  EXPECT_EQ(bridge_->PendingCalls(), 0u);
}

// Account calls that wait on a gate, as calls held by a slow service do.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  // Counts the caller as waiting, wakes WaitFor, then blocks up to ten seconds until Open; returns
  // false on timeout.
  bool Pass() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
  // Shares cv with Pass, so each new arrival wakes it to recheck the waiting count.
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  // open stays true, so callers that reach Pass later also go through at once.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(BridgeCapacityTest, ControlCallsPassHeldAccountCallsAndAFullQueueIsRefused) {
  Gate gate;
  BridgeOptions options;
  // Two workers and at most four pending calls.
  options.workers = 2;
  options.maxPendingCalls = 4;
  options.bindings = {
      {"Hold", 0, [&gate](const nlohmann::json&) -> Result<ojson> { return ojson(gate.Pass()); }},
      {"IsRunning", 0, [](const nlohmann::json&) -> Result<ojson> { return ojson(false); },
       app::CallKind::Control},
  };
  auto started = Bridge::Start(std::move(options));
  ASSERT_TRUE(started) << started.error().message;
  auto& bridge = *started;
  auto call = [&](const std::string& op) {
    return Send(bridge->Port(), {.method = "POST",
                                 .target = "/api/call/" + op,
                                 .headers = {{"Authorization", "Bearer " + bridge->Token()}},
                                 .body = "[]"});
  };

  // Two held on the workers, two queued behind them: the account lane is full.
  std::vector<HttpReply> held(4);
  std::vector<std::thread> callers;
  for (auto& reply : held) callers.emplace_back([&] { reply = call("Hold"); });
  // Two callers inside Pass means both workers are busy.
  ASSERT_TRUE(gate.WaitFor(2));
  // Polls up to 100 × 10 ms = 1 s for the other two calls to be queued.
  for (int i = 0; i < 100 && bridge->PendingCalls() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // PendingCalls counts both running and queued calls: 2 + 2 = 4.
  ASSERT_EQ(bridge->PendingCalls(), 4u);

  // A fifth account call finds the limit reached and gets 503 with the bridge's busy message.
  auto refused = call("Hold");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"调用过多，请稍后"})");
  // The control call neither queues behind the held ones nor counts against them.
  // (Queued, it would answer only once the held calls give up after 10 s.)
  const auto before = std::chrono::steady_clock::now();
  auto quick = call("IsRunning");
  EXPECT_EQ(quick.body, R"({"result":false})");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

  // The two queued calls then reach Pass and go straight through, since the gate stays open.
  gate.Open();
  for (auto& t : callers) t.join();
  for (const auto& reply : held) EXPECT_EQ(reply.body, R"({"result":true})");
}

// Slow history reads fill their own threads only: the control call (停止)
// and an account call still answer while every history thread is held.
TEST(BridgeCapacityTest, HeldHistoryReadsHoldNeitherControlNorAccountCalls) {
  Gate gate;
  BridgeOptions options;
  // Two control and two history workers; account calls keep the default count.
  options.controlWorkers = 2;
  options.historyWorkers = 2;
  options.bindings = {
      {"ListRuns", 0,
       [&gate](const nlohmann::json&) -> Result<ojson> { return ojson(gate.Pass()); },
       app::CallKind::History},
      {"StopMonitor", 0, [](const nlohmann::json&) -> Result<ojson> { return ojson(true); },
       app::CallKind::Control},
      {"ListPrizes", 0, [](const nlohmann::json&) -> Result<ojson> { return ojson(1); }},
  };
  auto started = Bridge::Start(std::move(options));
  ASSERT_TRUE(started) << started.error().message;
  auto& bridge = *started;
  auto call = [&](const std::string& op) {
    return Send(bridge->Port(), {.method = "POST",
                                 .target = "/api/call/" + op,
                                 .headers = {{"Authorization", "Bearer " + bridge->Token()}},
                                 .body = "[]"});
  };
  // Three reads: two hold both history threads, one waits behind them.
  std::vector<HttpReply> held(3);
  std::vector<std::thread> callers;
  // Atomic because three caller threads increment it.
  std::atomic<int> answered{0};
  for (auto& reply : held)
    callers.emplace_back([&] {
      reply = call("ListRuns");
      ++answered;
    });
  // Both history threads are held; the third ListRuns waits in the history queue.
  ASSERT_TRUE(gate.WaitFor(2));
  // Queued behind the held reads, these would answer only once the gate opens.
  EXPECT_EQ(call("StopMonitor").body, R"({"result":true})");
  EXPECT_EQ(call("ListPrizes").body, R"({"result":1})");
  EXPECT_EQ(answered.load(), 0);  // the reads are still held
  gate.Open();
  for (auto& t : callers) t.join();
  // The third read runs only after the gate opens, and it passes at once.
  for (const auto& reply : held) EXPECT_EQ(reply.body, R"({"result":true})");
}

TEST(BridgeStartTest, ReportsAPortInUse) {
  auto first = Bridge::Start({});
  ASSERT_TRUE(first);
  const std::uint16_t taken = (*first)->Port();
  BridgeOptions options;
  // Asking for a port that another bridge already holds must make Start fail.
  options.port = taken;
  auto second = Bridge::Start(std::move(options));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message.rfind("listen 127.0.0.1:" + std::to_string(taken) + ": ", 0), 0u)
      << second.error().message;
}

}  // namespace
}  // namespace quillot::shell
