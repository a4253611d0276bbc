// The login window for real: the web view on a virtual display, in a
// throwaway home (both from with_display.sh), opened on the simulator's login
// page, and the facade storing the account it captured. Nothing the window
// saw may reach the disk, and every ending closes the window.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "desktop/load_failure.hpp"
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

// A loopback port that was free a moment ago and has nothing listening.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// The title of the page the window shows, from the web view library the
// window loaded (the test links only the toolkit).
std::string PageTitle(GtkWindow* window) {
  using GetTitle = const char* (*)(GtkWidget*);
  static auto get = reinterpret_cast<GetTitle>(dlsym(RTLD_DEFAULT, "webkit_web_view_get_title"));
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  const char* title = get != nullptr && view != nullptr ? get(view) : nullptr;
  return title != nullptr ? title : "";
}

TEST(LoadFailurePage, SaysWhyInChineseByTheErrorsKindAndEscapesWhatCameFromOutside) {
  const GQuark network = g_quark_from_static_string("test-network-error");
  struct Row {
    GQuark domain;
    int code;
    const char* cause;
  };
  const Row rows[] = {
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "无法解析网址中的主机名"},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "服务器拒绝连接"},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "连接超时"},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, "网络不可达"},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "证书不受信任"},
      {network, 399, "网络错误"},
      {G_IO_ERROR, G_IO_ERROR_FAILED, "无法连接"},
  };
  for (const auto& row : rows) {
    // The same wording for every row: the cause must come from the kind.
    GError* error = g_error_new_literal(row.domain, row.code, "Connection refused");
    const std::string page =
        desktop::LoadFailurePage("登录页", "https://a.example/", error, network);
    g_error_free(error);
    EXPECT_NE(page.find("<title>无法打开登录页</title>"), std::string::npos);
    EXPECT_NE(page.find(row.cause), std::string::npos) << row.cause;
    EXPECT_NE(page.find(">重试</button>"), std::string::npos);
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "<script>x</script>");
  const std::string page =
      desktop::LoadFailurePage("登录页", "https://a.example/?q=\"><img>", error, network);
  g_error_free(error);
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
  EXPECT_EQ(page.find("<img>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("&quot;&gt;&lt;img&gt;"), std::string::npos);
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
  // Told the service's address as the program tells it: the window waits for
  // the cookies that address would be sent.
  app::App app(
      app::ServiceOptions{.endpoint = sim_->Endpoint(), .trustFile = testsupport::Sim::CaFile()});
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

TEST_F(LoginWindowTest, APageThatCannotBeReachedShowsTheCauseAndARetry) {
  // A loopback port nothing listens on: refused at once, as offline.
  desktop::LoginRequest unreachable = request("");
  unreachable.pageUrl = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/login";
  auto capture = std::async(std::launch::async, [&] { return window_->Capture(unreachable); });
  ASSERT_TRUE(PumpUntil([] { return LoginWindows().size() == 1; }));
  std::string title;
  ASSERT_TRUE(PumpUntil([&] {
    title = LoginWindows().empty() ? "" : PageTitle(LoginWindows().front());
    return title == "无法打开登录页";
  })) << "title: "
      << title;
  if (const char* shot = std::getenv("QUILLOT_LOGIN_SHOT")) {
    const std::string offline = std::filesystem::path(shot).replace_filename("login_offline.png");
    EXPECT_TRUE(SaveShot(LoginWindows().front(), offline));
  }
  // Still waiting for the user: a retry may yet reach the page.
  EXPECT_FALSE(Ready(capture));
  gtk_window_close(LoginWindows().front());
  ASSERT_TRUE(awaited(capture));
  EXPECT_EQ(capture.get().error().message, desktop::kLoginWindowClosed);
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
