// The login window for real: the web view on a virtual display, in a
// throwaway home (both from with_display.sh), opened on the simulator's login
// page, and the facade storing the account it captured. Nothing the window
// saw may reach the disk, and every ending closes the window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "desktop/login_window.hpp"
#include "huya/cookie.hpp"
#include "keyring_checks.hpp"
#include "support/sim.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCanary = "CANARY-LOGIN-7f31d0";
constexpr const char* kTitle = "登录添加 - Quillot";

bool UnderVirtualDisplay() {
  const char* home = std::getenv("HOME");
  return home && std::string(home).starts_with("/tmp/quillot-display-");
}

// Runs the toolkit's loop on this thread, which owns it, until done() holds;
// false if it never did within the bound (a hang, not a figure).
template <class Done>
bool PumpUntil(Done done) {
  const auto bound = std::chrono::steady_clock::now() + 90s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

template <class T>
bool Ready(const std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

// The login windows on screen now.
std::vector<GtkWindow*> LoginWindows() {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* at = all; at != nullptr; at = at->next) {
    auto* window = static_cast<GtkWindow*>(at->data);
    const char* title = gtk_window_get_title(window);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && title && std::string(title) == kTitle)
      out.push_back(window);
  }
  g_list_free(all);
  return out;
}

// Files a web engine keeps its site data in, anywhere under the home.
std::vector<std::string> WebDataFiles() {
  std::vector<std::string> hits;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(std::getenv("HOME"), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    for (const char* mark : {"webkit", "WebKit", "cookies", "Cookies", "localstorage",
                             "LocalStorage", "IndexedDB", "CacheStorage", "hsts-storage"})
      if (path.find(mark) != std::string::npos) hits.push_back(path);
  }
  return hits;
}

// Saves the window's pixels once the page has drawn (many colours instead of
// a flat background); false when it never drew.
bool SaveShot(GtkWindow* window, const std::string& file) {
  GtkWidget* widget = GTK_WIDGET(window);
  bool saved = false;
  PumpUntil([&] {
    GdkWindow* drawn = gtk_widget_get_window(widget);
    if (drawn == nullptr) return false;
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(drawn, 0, 0, gtk_widget_get_allocated_width(widget),
                                   gtk_widget_get_allocated_height(widget));
    if (pixels == nullptr) return false;
    const int stride = gdk_pixbuf_get_rowstride(pixels),
              channels = gdk_pixbuf_get_n_channels(pixels);
    const guchar* data = gdk_pixbuf_get_pixels(pixels);
    std::vector<unsigned> colours;
    for (int y = 0; y < gdk_pixbuf_get_height(pixels) && colours.size() < 8; y += 3)
      for (int x = 0; x < gdk_pixbuf_get_width(pixels) && colours.size() < 8; x += 3) {
        const guchar* p = data + y * stride + x * channels;
        const unsigned c = unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
        if (std::find(colours.begin(), colours.end(), c) == colours.end()) colours.push_back(c);
      }
    saved = colours.size() >= 8 && gdk_pixbuf_save(pixels, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixels);
    return saved;
  });
  return saved;
}

class LoginWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!UnderVirtualDisplay()) return;
    auto started = testsupport::Sim::Start();
    ASSERT_TRUE(started) << started.error().message;
    sim_ = started->release();
    // The program's calls and the window both go to the simulator.
    setenv("QUILLOT_RPC_ENDPOINT", sim_->Endpoint().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    if (!UnderVirtualDisplay()) GTEST_SKIP() << "runs through with_display.sh";
    ASSERT_NE(sim_, nullptr);
    // The window trusts the simulator's CA as the program would with
    // SSL_CERT_FILE pointing at it.
    auto made = desktop::NewWebLoginWindow({.extraCaFile = testsupport::Sim::CaFile()});
    ASSERT_TRUE(made) << made.error().message;
    window_ = *made;
  }

  void TearDown() override {
    if (window_) window_->Shutdown();
    EXPECT_TRUE(PumpUntil([] { return LoginWindows().empty(); }));
  }

  // Runs the loop until the call has answered. A call that never does is a
  // failure; the window is then shut, which answers it, so that the test
  // ends instead of hanging on it.
  template <class T>
  bool awaited(const std::future<T>& f) {
    if (PumpUntil([&] { return Ready(f); })) return true;
    window_->Shutdown();
    PumpUntil([&] { return Ready(f); });
    return false;
  }

  std::string loginPage(const std::string& query) const {
    return sim_->Endpoint() + "login" + query;
  }

  desktop::LoginRequest request(const std::string& query) const {
    return {loginPage(query), sim_->Endpoint(),
            [](const std::string& line) { return huya::ResolveUID(line) > 0; }};
  }

  static inline testsupport::Sim* sim_ = nullptr;
  std::shared_ptr<desktop::LoginWindow> window_;
};

TEST_F(LoginWindowTest, LoggingInAddsTheAccountAndLeavesNothingOnDisk) {
  app::App app;
  app.SetLoginWindow(window_);
  app::Config cfg;
  cfg.LoginURL = loginPage(std::string("?uid=1001&token=") + kCanary);
  auto login = std::async(std::launch::async, [&] { return app.LoginAccount(cfg); });
  ASSERT_TRUE(awaited(login));
  auto uid = login.get();
  ASSERT_TRUE(uid) << uid.error().message;
  EXPECT_EQ(*uid, 1001);
  EXPECT_TRUE(PumpUntil([] { return LoginWindows().empty(); }));

  const auto stored = app.StoredAccounts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].UID, 1001);
  EXPECT_EQ(stored[0].Source, app::AccountSource::kLogin);

  // The captured line is a working account: with no cookie text of its own a
  // points query uses it, and the service sees that account.
  app::Config query;
  query.Transport = "http";
  query.SID = 100;
  auto scores = app.QueryScores(query);
  ASSERT_TRUE(scores) << scores.error().message;
  ASSERT_EQ(scores->size(), 1u);
  EXPECT_EQ((*scores)[0].UID, 1001);
  EXPECT_EQ((*scores)[0].Error, "");

  for (const auto& entry : app.GetLogs())
    EXPECT_EQ(entry.Message.find(kCanary), std::string::npos) << entry.Message;
  // What the window saw lived in memory only.
  const auto holding = FilesHolding(kCanary);
  EXPECT_TRUE(holding.empty()) << holding.front();
  const auto webData = WebDataFiles();
  EXPECT_TRUE(webData.empty()) << webData.front();
}

TEST_F(LoginWindowTest, TheCapturedLineHoldsTheCookiesOfTheServicesAddress) {
  auto capture = std::async(std::launch::async, [&] {
    return window_->Capture(request(std::string("?uid=42&token=") + kCanary));
  });
  ASSERT_TRUE(awaited(capture));
  auto line = capture.get();
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(huya::CookieValue(*line, "yyuid"), "42");
  // A cookie the page's script cannot read is still the session's.
  EXPECT_EQ(huya::CookieValue(*line, "udb_biztoken"), kCanary);
}

TEST_F(LoginWindowTest, ClosingTheWindowFirstAnswersThatItClosed) {
  // A page that never logs in: the window waits for the user.
  auto capture = std::async(std::launch::async, [&] { return window_->Capture(request("")); });
  ASSERT_TRUE(PumpUntil([] { return LoginWindows().size() == 1; }));
  if (const char* shot = std::getenv("QUILLOT_LOGIN_SHOT")) {
    EXPECT_TRUE(SaveShot(LoginWindows().front(), shot));
  }

  // A second login while one is open brings it forward and says so.
  auto second = std::async(std::launch::async, [&] { return window_->Capture(request("?uid=7")); });
  ASSERT_TRUE(awaited(second));
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, desktop::kLoginWindowOpen);
  EXPECT_EQ(LoginWindows().size(), 1u);
  EXPECT_FALSE(Ready(capture));

  gtk_window_close(LoginWindows().front());  // as its close button does
  ASSERT_TRUE(awaited(capture));
  auto closed = capture.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, desktop::kLoginWindowClosed);
  EXPECT_TRUE(PumpUntil([] { return LoginWindows().empty(); }));

  // The next login opens a fresh window.
  auto again = std::async(std::launch::async, [&] { return window_->Capture(request("?uid=9")); });
  ASSERT_TRUE(awaited(again));
  auto line = again.get();
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(huya::ResolveUID(*line), 9);
}

TEST_F(LoginWindowTest, TheProgramsEndClosesAnOpenLogin) {
  auto capture = std::async(std::launch::async, [&] { return window_->Capture(request("")); });
  ASSERT_TRUE(PumpUntil([] { return LoginWindows().size() == 1; }));
  window_->Shutdown();
  ASSERT_TRUE(awaited(capture));
  EXPECT_EQ(capture.get().error().message, desktop::kLoginWindowClosed);
  EXPECT_TRUE(PumpUntil([] { return LoginWindows().empty(); }));
  // Nothing opens after the end.
  auto late = window_->Capture(request("?uid=3"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, desktop::kLoginWindowClosed);
}

}  // namespace
}  // namespace quillot::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // No session bus: nothing here may reach the user's keyring or desktop.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("NO_AT_BRIDGE", "1", 1);
  if (quillot::testing::UnderVirtualDisplay() && !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display to open windows on\n");
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  // Like the program: the web engine's processes end with this one, without
  // running its destructors on a display that is about to go.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
