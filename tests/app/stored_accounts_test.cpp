// Stored accounts in the facade, and their copy in a keyring that records
// what it was told (the real keyring has tests of its own).
#include <gtest/gtest.h>

#include <map>

#include "app/bindings.hpp"
#include "app_fixture.hpp"
#include "transport/endpoints.hpp"

namespace quillot::testing {
namespace {

// Holds items like the Secret Service would, with faults on request.
class FakeKeyring : public desktop::Keyring {
 public:
  Result<bool> Remembering() override {
    std::lock_guard lock(mu);
    if (!fault.empty()) return Fail(faultCode, fault);
    return marker;
  }
  Result<std::vector<desktop::KeyringItem>> Load() override {
    std::lock_guard lock(mu);
    if (!fault.empty() || loadFault) return Fail(faultCode, fault.empty() ? "钥匙环已锁定" : fault);
    std::vector<desktop::KeyringItem> out;
    for (const auto& [uid, secret] : items) out.push_back({uid, secret});
    return out;
  }
  Status Save(const std::vector<desktop::KeyringItem>& next) override {
    std::lock_guard lock(mu);
    ++saves;
    if (!fault.empty()) {
      marker = true;  // a write that failed half-way
      return Fail(faultCode, fault);
    }
    marker = true;
    items.clear();
    for (const auto& i : next) items[i.uid] = i.secret;
    return quillot::Ok();
  }
  Status Clear() override {
    std::lock_guard lock(mu);
    ++clears;
    marker = false;
    items.clear();
    return quillot::Ok();
  }

  std::mutex mu;
  bool marker = false;
  std::map<std::int64_t, std::string> items;
  std::string fault;
  ErrorCode faultCode = ErrorCode::kStatus;
  bool loadFault = false;  // only Load fails, as with a locked keyring
  int clears = 0;
  int saves = 0;
};

// Plays the user in the login window: each Capture takes the next scripted
// ending and checks it against the request the way the window would.
class FakeLoginWindow : public desktop::LoginWindow {
 public:
  Result<std::string> Capture(const desktop::LoginRequest& request) override {
    std::lock_guard lock(mu);
    requests.push_back(request);
    if (endings.empty())
      return Fail(ErrorCode::kCanceled, std::string(desktop::kLoginWindowClosed));
    auto next = endings.front();
    endings.erase(endings.begin());
    if (next && !request.complete(*next))
      return Fail(ErrorCode::kUnknown, "the window would still be waiting");
    return next;
  }
  void Shutdown() override { shutdowns++; }

  std::mutex mu;
  std::vector<desktop::LoginRequest> requests;
  std::vector<Result<std::string>> endings;
  int shutdowns = 0;
};

class StoredAccountsTest : public AppFixture {
 protected:
  std::vector<std::int64_t> storedUIDs() {
    std::vector<std::int64_t> out;
    for (const auto& a : app->StoredAccounts()) out.push_back(a.UID);
    return out;
  }
  // The accounts a points query reached, in call order.
  std::vector<std::int64_t> scoredUIDs(app::Config c) {
    client->score = [](std::int64_t) {
      huya::GetUserScoreResp resp;
      resp.Status = 200;
      return Ok(resp);
    };
    c.Concurrency = 1;
    const auto before = client->CallsOf("score").size();
    auto r = app->QueryScores(c);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::vector<std::int64_t> out;
    const auto calls = client->CallsOf("score");
    for (std::size_t i = before; i < calls.size(); ++i) out.push_back(calls[i].uid);
    return out;
  }
};

TEST_F(StoredAccountsTest, EmptyCookieTextUsesTheStoredAccounts) {
  Start();
  auto c = Cfg(1);
  c.CookieText = " \n ";
  // Nothing stored yet: the empty text is still an error.
  ASSERT_FALSE(app->QueryScores(c));
  EXPECT_EQ(app->QueryScores(c).error().message, "Cookie 不能为空");

  auto preview = app->StoreAccounts(CookieText(2, 2001) + "# note\n" + CookieLine(2001));
  ASSERT_TRUE(preview) << preview.error().message;
  // The preview counts the lines as typed; the set keeps one line per uid.
  ASSERT_EQ(preview->size(), 3u);
  EXPECT_EQ((*preview)[2].Line, 4);
  EXPECT_EQ(storedUIDs(), (std::vector<std::int64_t>{2001, 2002}));
  auto listed = nlohmann::ordered_json(app->StoredAccounts());
  EXPECT_EQ(listed[0]["source"], "pasted");
  EXPECT_FALSE(listed[0]["addedAt"].get<std::string>().empty());

  EXPECT_EQ(scoredUIDs(c), (std::vector<std::int64_t>{2001, 2002}));
  EXPECT_EQ(client->CallsOf("score")[0].cookie, CookieLine(2001));
  // A text of its own still wins over the stored set.
  EXPECT_EQ(scoredUIDs(Cfg(1)), (std::vector<std::int64_t>{1001}));

  // A bad line rejects the whole text and keeps the set as it was.
  auto bad = app->StoreAccounts(CookieLine(3001) + "\nno uid here");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "第 2 行 Cookie 无法解析 yyuid/udb_uid");
  EXPECT_FALSE(app->StoreAccounts(""));
  EXPECT_EQ(storedUIDs(), (std::vector<std::int64_t>{2001, 2002}));

  ASSERT_TRUE(app->ForgetAccounts());
  EXPECT_TRUE(app->StoredAccounts().empty());
  EXPECT_EQ(app->QueryScores(c).error().message, "Cookie 不能为空");
}

TEST_F(StoredAccountsTest, BridgeOperationsNeverAnswerACookie) {
  auto keyring = std::make_shared<FakeKeyring>();
  app->SetKeyring(keyring);
  Start();
  std::map<std::string, app::Binding> calls;
  for (auto& b : app::Bindings(*app)) calls.emplace(b.name, b);
  const auto call = [&](const std::string& name, nlohmann::json args) {
    auto r = calls.at(name).call(args);
    const std::string text = r ? r->dump() : r.error().message;
    ExpectNoCanary(text);
    return text;
  };
  EXPECT_EQ(call("StoreAccounts", {CookieLine(7)}), R"([{"line":1,"uid":7,"valid":true}])");
  EXPECT_EQ(call("StoreAccounts", {42}), "参数错误: cookieText 应为文本");
  EXPECT_NE(call("StoredAccounts", nlohmann::json::array()).find(R"("uid":7,"source":"pasted")"),
            std::string::npos);
  EXPECT_EQ(call("SetRememberAccounts", {true}), R"({"remember":true})");
  EXPECT_EQ(call("SetRememberAccounts", {"yes"}), "参数错误: on 应为布尔值");
  EXPECT_EQ(call("ForgetAccounts", nlohmann::json::array()), "null");
  EXPECT_EQ(call("StoredAccounts", nlohmann::json::array()), "[]");
  EXPECT_EQ(call("SetRememberAccounts", {false}), R"({"remember":false})");
  EXPECT_EQ(calls.at("StoredAccounts").kind, app::CallKind::Control);
}

TEST_F(StoredAccountsTest, RememberingKeepsTheKeyringInStep) {
  // Without a keyring there is nothing to remember in.
  auto none = app->SetRememberAccounts(true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "无法记住账号: 没有可用的钥匙环");
  EXPECT_FALSE(app->DefaultConfig().RememberAccounts);

  auto keyring = std::make_shared<FakeKeyring>();
  app->SetKeyring(keyring);
  Start();
  ASSERT_TRUE(app->StoreAccounts(CookieText(2)));
  EXPECT_TRUE(keyring->items.empty());  // off by default: nothing written

  ASSERT_TRUE(app->SetRememberAccounts(true));
  EXPECT_TRUE(app->DefaultConfig().RememberAccounts);
  EXPECT_TRUE(keyring->marker);
  EXPECT_EQ(keyring->items.size(), 2u);
  EXPECT_EQ(keyring->items[1001], CookieLine(1001));

  ASSERT_TRUE(app->StoreAccounts(CookieLine(1003)));
  EXPECT_EQ(keyring->items.size(), 1u);
  EXPECT_EQ(keyring->items.count(1003), 1u);

  ASSERT_TRUE(app->ForgetAccounts());
  EXPECT_TRUE(keyring->items.empty());
  EXPECT_TRUE(keyring->marker);  // forgetting the accounts keeps the setting

  ASSERT_TRUE(app->StoreAccounts(CookieLine(1004)));
  ASSERT_TRUE(app->SetRememberAccounts(false));
  EXPECT_FALSE(keyring->marker);
  EXPECT_TRUE(keyring->items.empty());
  EXPECT_EQ(storedUIDs(), (std::vector<std::int64_t>{1004}));  // still held in memory

  // The page hears of every change, without a cookie.
  auto events = emitter->Of(app::kEventStoredAccounts);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().dump(),
            nlohmann::ordered_json::parse(
                R"({"remember":false,"accounts":[{"uid":1004,"source":"pasted","addedAt":)" +
                nlohmann::json(app->StoredAccounts()[0].AddedAt).dump() + "}]}")
                .dump());
}

TEST_F(StoredAccountsTest, AKeyringFaultTurnsRememberingOffAndSaysWhy) {
  auto keyring = std::make_shared<FakeKeyring>();
  app->SetKeyring(keyring);
  Start();
  ASSERT_TRUE(app->StoreAccounts(CookieText(1)));
  keyring->fault = "钥匙环已锁定";
  auto on = app->SetRememberAccounts(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message, "无法记住账号: 钥匙环已锁定");
  EXPECT_FALSE(app->RememberAccounts());
  EXPECT_TRUE(keyring->items.empty());
}

// Once remembering is on, a failed write deletes nothing: the keyring keeps
// what it held, remembering stays on, and the error and the log say so.
TEST_F(StoredAccountsTest, AFailedSaveKeepsWhatTheKeyringHeld) {
  auto keyring = std::make_shared<FakeKeyring>();
  app->SetKeyring(keyring);
  Start();
  ASSERT_TRUE(app->StoreAccounts(CookieText(2)));
  ASSERT_TRUE(app->SetRememberAccounts(true));
  const int clears = keyring->clears;

  keyring->fault = "没有可用的 Secret Service";
  keyring->faultCode = ErrorCode::kUnavailable;
  auto stored = app->StoreAccounts(CookieLine(1003));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code, ErrorCode::kUnavailable);
  EXPECT_EQ(stored.error().message,
            "账号已保存在本次运行中, 但未能写入钥匙环 (钥匙环中原有的账号保持不变): "
            "没有可用的 Secret Service");
  EXPECT_TRUE(HasLog("error", "钥匙环未更新, 其中原有的账号保持不变: 没有可用的 Secret Service"));
  EXPECT_TRUE(app->RememberAccounts());
  EXPECT_EQ(storedUIDs(), (std::vector<std::int64_t>{1003}));
  EXPECT_EQ(keyring->clears, clears);
  EXPECT_TRUE(keyring->marker);
  EXPECT_EQ(keyring->items.size(), 2u);
  EXPECT_EQ(keyring->items[1001], CookieLine(1001));

  keyring->fault = "钥匙环没有及时回答";
  keyring->faultCode = ErrorCode::kDeadline;
  ASSERT_FALSE(app->ForgetAccounts());
  EXPECT_EQ(keyring->items.size(), 2u);
  EXPECT_EQ(keyring->clears, clears);

  // The next write that gets through brings the keyring in step.
  keyring->fault.clear();
  ASSERT_TRUE(app->StoreAccounts(CookieLine(1004)));
  EXPECT_EQ(keyring->items.size(), 1u);
  EXPECT_EQ(keyring->items.count(1004), 1u);
}

// A keyring that was locked at start: nothing is written until its accounts
// are loaded, and turning the switch on loads them first, keeping both them
// and the accounts added meanwhile.
TEST_F(StoredAccountsTest, AKeyringLockedAtStartIsLoadedBeforeAnyWrite) {
  auto keyring = std::make_shared<FakeKeyring>();
  keyring->marker = true;
  keyring->items = {{501, CookieLine(501)}, {502, CookieLine(502)}};
  keyring->loadFault = true;
  app->SetKeyring(keyring);
  Start();
  ASSERT_FALSE(app->LoadRememberedAccounts());
  EXPECT_TRUE(HasLog("error", "无法从钥匙环载入账号: 钥匙环已锁定"));
  EXPECT_FALSE(app->RememberAccounts());

  ASSERT_TRUE(app->StoreAccounts(CookieLine(1001)));
  auto on = app->SetRememberAccounts(true);
  ASSERT_FALSE(on);  // still locked: refused, and nothing written
  EXPECT_EQ(on.error().message, "无法记住账号: 钥匙环已锁定");
  EXPECT_EQ(keyring->saves, 0);
  EXPECT_EQ(keyring->clears, 0);
  EXPECT_EQ(keyring->items.size(), 2u);

  keyring->loadFault = false;  // unlocked
  ASSERT_TRUE(app->SetRememberAccounts(true));
  EXPECT_EQ(storedUIDs(), (std::vector<std::int64_t>{501, 502, 1001}));
  EXPECT_EQ(keyring->items.size(), 3u);
}

// The load at start tries again while the keyring stays locked, and loads
// it once it opens.
TEST_F(StoredAccountsTest, AKeyringLockedAtStartIsLoadedWhenItOpens) {
  auto keyring = std::make_shared<FakeKeyring>();
  keyring->marker = true;
  keyring->items = {{501, CookieLine(501)}};
  keyring->loadFault = true;
  app->SetKeyring(keyring);
  Start();
  app->StartLoadingRememberedAccounts();
  ASSERT_TRUE(Eventually([&] { return HasLog("error", "无法从钥匙环载入账号: 钥匙环已锁定"); }));
  {
    std::lock_guard lock(keyring->mu);
    keyring->loadFault = false;
  }
  ASSERT_TRUE(Eventually([&] { return app->RememberAccounts(); }));
  EXPECT_EQ(storedUIDs(), (std::vector<std::int64_t>{501}));
}

TEST_F(StoredAccountsTest, StartupLoadsRememberedAccounts) {
  auto keyring = std::make_shared<FakeKeyring>();
  keyring->marker = true;
  keyring->items = {{501, CookieLine(501)}, {502, CookieLine(502)}};
  app->SetKeyring(keyring);
  Start();
  app->StartLoadingRememberedAccounts();
  Eventually([&] { return app->RememberAccounts(); });
  EXPECT_EQ(storedUIDs(), (std::vector<std::int64_t>{501, 502}));
  EXPECT_EQ(app->StoredAccounts()[0].Source, app::AccountSource::kKeyring);
  EXPECT_TRUE(app->DefaultConfig().RememberAccounts);
  auto c = Cfg(1);
  c.CookieText.clear();
  EXPECT_EQ(scoredUIDs(c), (std::vector<std::int64_t>{501, 502}));

  // Items without the marker are not the program's setting.
  app.reset();
  SetUp();
  auto stray = std::make_shared<FakeKeyring>();
  stray->items = {{9, CookieLine(9)}};
  app->SetKeyring(stray);
  ASSERT_TRUE(app->LoadRememberedAccounts());
  EXPECT_FALSE(app->RememberAccounts());
  EXPECT_TRUE(app->StoredAccounts().empty());

  // A fresh start with no Secret Service at all.
  app.reset();
  SetUp();
  app->SetKeyring(stray);
  stray->fault = "没有可用的 Secret Service";
  stray->faultCode = ErrorCode::kUnavailable;
  auto st = app->LoadRememberedAccounts();
  ASSERT_FALSE(st);
  // No Secret Service at all is only worth a debug line at each start.
  EXPECT_TRUE(HasLog("debug", "无法从钥匙环载入账号: 没有可用的 Secret Service"));
}

TEST_F(StoredAccountsTest, LoginAddsTheAccountItsCookiesName) {
  auto keyring = std::make_shared<FakeKeyring>();
  app->SetKeyring(keyring);
  Start();
  std::map<std::string, app::Binding> calls;
  for (auto& b : app::Bindings(*app)) calls.emplace(b.name, b);
  const auto login = [&](nlohmann::json args) {
    auto r = calls.at("LoginAccount").call(args);
    const std::string text = r ? r->dump() : r.error().message;
    ExpectNoCanary(text);
    return text;
  };

  // A served page has no window to log in with.
  EXPECT_EQ(login(nlohmann::json::array()), "需要桌面窗口");
  EXPECT_EQ(calls.at("LoginAccount").optional, 1u);

  auto window = std::make_shared<FakeLoginWindow>();
  app->SetLoginWindow(window);
  ASSERT_TRUE(app->StoreAccounts(CookieLine(11)));
  ASSERT_TRUE(app->SetRememberAccounts(true));
  const std::string first = "yyuid=12; token=" + std::string(kCanary) + "-first";
  const std::string second = "guid=g; yyuid=12; token=" + std::string(kCanary) + "-second";
  window->endings = {first, second, std::unexpected(Error(ErrorCode::kCanceled, "登录窗口已关闭"))};

  EXPECT_EQ(login(nlohmann::json::array()), R"({"uid":12})");
  // Without settings the window opens on the usual page and watches the
  // cookies of the RPC endpoint; a line only counts once it names a uid.
  ASSERT_EQ(window->requests.size(), 1u);
  EXPECT_EQ(window->requests[0].pageUrl, transport::kLoginPage);
  EXPECT_EQ(window->requests[0].cookieUri, transport::kBuiltinEndpoint);
  for (const auto& [line, complete] :
       std::vector<std::pair<std::string, bool>>{{"guid=abc; udb_biztoken=x", false},
                                                 {"yyuid=0; uid=", false},
                                                 {"udb_uid=77", true},
                                                 {"a=1; uid=5", true}})
    EXPECT_EQ(window->requests[0].complete(line), complete) << line;

  // The same uid again replaces its line, in its place; the keyring follows.
  EXPECT_EQ(login({{{"loginUrl", " https://login.example.test/p?x=1 "}}}), R"({"uid":12})");
  EXPECT_EQ(window->requests[1].pageUrl, "https://login.example.test/p?x=1");
  auto listed = app->StoredAccounts();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].UID, 11);
  EXPECT_EQ(listed[1].UID, 12);
  EXPECT_EQ(listed[1].Source, app::AccountSource::kLogin);
  EXPECT_EQ(keyring->items[12], second);
  auto c = Cfg(1);
  c.CookieText.clear();
  EXPECT_EQ(scoredUIDs(c), (std::vector<std::int64_t>{11, 12}));
  EXPECT_EQ(client->CallsOf("score").back().cookie, second);

  // Closing the window first is the call's error and changes nothing.
  EXPECT_EQ(login(nlohmann::json::array()), "登录窗口已关闭");
  EXPECT_EQ(app->StoredAccounts().size(), 2u);

  // A login page that is not a web address never opens the window.
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "https://", "ftp://h/",
                          "https://user@evil.test/", "https://h:99999/", "https://a b/"}) {
    EXPECT_EQ(login({{{"loginUrl", bad}}}),
              "参数错误: loginUrl 应为 http:// 或 https:// 开头的网址")
        << bad;
  }
  EXPECT_EQ(window->requests.size(), 3u);

  auto events = emitter->Of(app::kEventStoredAccounts);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["accounts"][1]["source"], "login");
  app->Shutdown();
  EXPECT_EQ(window->shutdowns, 1);
}

}  // namespace
}  // namespace quillot::testing
