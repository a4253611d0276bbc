#include "desktop/login_window.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <gio/gio.h>

#include "desktop/web_engine.hpp"

namespace quillot::desktop {
namespace {

// The toolkit and the web view come from the library the main window loaded
// (the shared table of web_engine.hpp): a run without a window never maps
// them. GLib itself is linked as usual.
using Toolkit = WebEngine;

std::unexpected<Error> Closed() {
  return Fail(ErrorCode::kCanceled, std::string(kLoginWindowClosed));
}

// One open login. Created by Capture; its window, views and signal handlers
// are touched on the toolkit's thread only. Every signal connection and
// cookie query holds a reference, so it lives as long as anything may call
// back into it.
struct Session : std::enable_shared_from_this<Session> {
  Session(const Toolkit& toolkit, LoginRequest req, std::string ca)
      : tk(toolkit), request(std::move(req)), extraCaFile(std::move(ca)) {}

  // The first ending wins; callable from any thread.
  void Finish(Result<std::string> outcome) {
    if (done.exchange(true)) return;
    result.set_value(std::move(outcome));
  }

  const Toolkit& tk;
  const LoginRequest request;
  const std::string extraCaFile;
  std::atomic<bool> done{false};
  std::promise<Result<std::string>> result;

  // Toolkit thread only.
  GtkWidget* window = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitCookieManager* cookies = nullptr;
  guint poll = 0;    // the timer that looks at the cookies while the window is open
  int restarts = 0;  // page loads started again after the page's process ended
  std::set<std::string> trustedHosts;
};

using SessionRef = std::shared_ptr<Session>;

void ReleaseRef(gpointer data, GClosure*) {
  delete static_cast<SessionRef*>(data);
}

void Connect(gpointer instance, const char* signal, GCallback handler, const SessionRef& s) {
  g_signal_connect_data(instance, signal, handler, new SessionRef(s), ReleaseRef, GConnectFlags(0));
}

Session& Of(gpointer data) {
  return **static_cast<SessionRef*>(data);
}

void CloseWindow(Session& s) {
  if (s.window == nullptr) return;
  GtkWidget* window = std::exchange(s.window, nullptr);
  s.tk.gtk_widget_destroy(window);
}

// "name=value; name=value" of the cookies that would be sent to the address.
std::string CookieLine(const Toolkit& tk, GList* list) {
  std::string line;
  for (GList* at = list; at != nullptr; at = at->next) {
    auto* cookie = static_cast<SoupCookie*>(at->data);
    const char* name = tk.soup_cookie_get_name(cookie);
    const char* value = tk.soup_cookie_get_value(cookie);
    if (name == nullptr || *name == '\0') continue;
    if (!line.empty()) line += "; ";
    line += name;
    line += '=';
    line += value != nullptr ? value : "";
  }
  return line;
}

void QueryCookies(Session& s);

void OnCookies(GObject* manager, GAsyncResult* result, gpointer data) {
  SessionRef ref = std::move(*static_cast<SessionRef*>(data));
  delete static_cast<SessionRef*>(data);
  Session& s = *ref;
  GError* error = nullptr;
  GList* list = s.tk.webkit_cookie_manager_get_cookies_finish(
      reinterpret_cast<WebKitCookieManager*>(manager), result, &error);
  if (error != nullptr) g_error_free(error);
  std::string line = CookieLine(s.tk, list);
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(s.tk.soup_cookie_free));
  if (s.done) return;
  if (!line.empty() && s.request.complete(line)) {
    s.Finish(std::move(line));
    CloseWindow(s);
  }
}

// Every look is a query of its own: one that the engine never answers (a
// page reloaded under it) must not stop the later ones.
void QueryCookies(Session& s) {
  if (s.done || s.cookies == nullptr) return;
  s.tk.webkit_cookie_manager_get_cookies(s.cookies, s.request.cookieUri.c_str(), nullptr, OnCookies,
                                         new SessionRef(s.shared_from_this()));
}

void OnCookiesChanged(WebKitCookieManager*, gpointer data) {
  QueryCookies(Of(data));
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) QueryCookies(Of(data));
}

// Besides the engine's own signals, a look every second: a login page may
// finish its work in ways that neither signal reports.
gboolean OnPoll(gpointer data) {
  Session& s = Of(data);
  if (s.window == nullptr) {
    s.poll = 0;
    return G_SOURCE_REMOVE;
  }
  QueryCookies(s);
  return G_SOURCE_CONTINUE;
}

// The page's process can end under the window (it crashed, or could not reach
// the display); the login then starts again, a few times at most, rather than
// leave the user a blank window.
constexpr int kMaxRestarts = 3;

void OnPageProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  Session& s = Of(data);
  if (s.done || s.restarts >= kMaxRestarts) return;
  ++s.restarts;
  s.tk.webkit_web_view_load_uri(view, s.request.pageUrl.c_str());
}

void ReleaseSourceRef(gpointer data) {
  delete static_cast<SessionRef*>(data);
}

gboolean UnrefLater(gpointer object) {
  g_object_unref(object);
  return G_SOURCE_REMOVE;
}

// The window is gone: nothing it saw is kept. Dropping the cookie manager's
// handler also lets the session go, which that handler holds.
void OnDestroy(GtkWidget*, gpointer data) {
  Session& s = Of(data);
  s.window = nullptr;
  s.Finish(Closed());
  if (s.poll != 0) g_source_remove(std::exchange(s.poll, 0));
  if (s.cookies != nullptr) {
    g_signal_handlers_disconnect_matched(s.cookies, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(OnCookiesChanged), nullptr);
    s.cookies = nullptr;
  }
  // Let go of the engine once the current callback has unwound: a cookie
  // query that is finishing still uses the cookie manager, which does not
  // keep its data manager alive by itself.
  if (s.context != nullptr)
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, UnrefLater, std::exchange(s.context, nullptr),
                    nullptr);
}

// A certificate the system does not trust is still accepted for its host when
// it chains to the extra CA the program was given for a test service; any
// other failure stays the engine's error page.
gboolean OnTLSError(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate,
                    GTlsCertificateFlags, gpointer data) {
  Session& s = Of(data);
  if (s.extraCaFile.empty() || uri == nullptr || certificate == nullptr) return FALSE;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return FALSE;
  std::string host = g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
  g_uri_unref(parsed);
  if (host.empty() || s.trustedHosts.contains(host)) return FALSE;

  GTlsDatabase* anchors = g_tls_file_database_new(s.extraCaFile.c_str(), nullptr);
  if (anchors == nullptr) return FALSE;
  GSocketConnectable* identity = g_network_address_parse_uri(uri, 443, nullptr);
  GTlsCertificateFlags problems = G_TLS_CERTIFICATE_GENERIC_ERROR;
  if (identity != nullptr) {
    GError* error = nullptr;
    problems = g_tls_database_verify_chain(anchors, certificate,
                                           G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity,
                                           nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
    if (error != nullptr) {
      problems = G_TLS_CERTIFICATE_GENERIC_ERROR;
      g_error_free(error);
    }
    g_object_unref(identity);
  }
  g_object_unref(anchors);
  if (problems != 0) return FALSE;
  s.trustedHosts.insert(host);
  s.tk.webkit_web_context_allow_tls_certificate_for_host(s.context, certificate, host.c_str());
  s.tk.webkit_web_view_load_uri(view, uri);
  return TRUE;
}

gboolean Open(gpointer data) {
  SessionRef ref = std::move(*static_cast<SessionRef*>(data));
  delete static_cast<SessionRef*>(data);
  Session& s = *ref;
  if (s.done) return G_SOURCE_REMOVE;  // shut down before the loop got here
  const Toolkit& tk = s.tk;

  // In memory only: cookies, cache and page storage vanish with the window.
  MemoryOnlyView made = NewMemoryOnlyView(tk);
  if (made.view == nullptr) {
    s.Finish(Fail(ErrorCode::kSystem, "cannot create the web view"));
    return G_SOURCE_REMOVE;
  }
  GtkWidget* view = made.view;
  s.context = made.context;
  s.cookies = made.cookies;
  ApplyViewSettings(tk, reinterpret_cast<WebKitWebView*>(view), false);
  // Offline, or a login page that fails to load: the cause and a 重试 button.
  ShowLoadFailures(tk, reinterpret_cast<WebKitWebView*>(view), "登录页");

  s.window = tk.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = reinterpret_cast<GtkWindow*>(s.window);
  tk.gtk_window_set_title(window, "登录添加 - Quillot");
  tk.gtk_window_set_default_size(window, 960, 720);
  tk.gtk_container_add(reinterpret_cast<GtkContainer*>(s.window), view);

  Connect(s.window, "destroy", G_CALLBACK(OnDestroy), ref);
  Connect(s.cookies, "changed", G_CALLBACK(OnCookiesChanged), ref);
  Connect(view, "load-changed", G_CALLBACK(OnLoadChanged), ref);
  Connect(view, "load-failed-with-tls-errors", G_CALLBACK(OnTLSError), ref);
  Connect(view, "web-process-terminated", G_CALLBACK(OnPageProcessEnded), ref);

  tk.webkit_web_view_load_uri(reinterpret_cast<WebKitWebView*>(view), s.request.pageUrl.c_str());
  tk.gtk_widget_show_all(s.window);
  s.poll = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 1, OnPoll, new SessionRef(ref),
                                      ReleaseSourceRef);
  return G_SOURCE_REMOVE;
}

gboolean Present(gpointer data) {
  SessionRef ref = std::move(*static_cast<SessionRef*>(data));
  delete static_cast<SessionRef*>(data);
  if (ref->window != nullptr) ref->tk.gtk_window_present(reinterpret_cast<GtkWindow*>(ref->window));
  return G_SOURCE_REMOVE;
}

gboolean Close(gpointer data) {
  SessionRef ref = std::move(*static_cast<SessionRef*>(data));
  delete static_cast<SessionRef*>(data);
  CloseWindow(*ref);
  return G_SOURCE_REMOVE;
}

// Hands fn the session on the toolkit's thread. Always queued, never run
// here: g_main_context_invoke would run it on the calling thread whenever the
// loop is between iterations, and the web view must only ever be touched by
// the thread that runs the loop.
void OnToolkitThread(GSourceFunc fn, const SessionRef& s) {
  g_idle_add_full(G_PRIORITY_DEFAULT, fn, new SessionRef(s), nullptr);
}

class WebLoginWindow final : public LoginWindow {
 public:
  WebLoginWindow(const Toolkit& tk, WebLoginOptions options)
      : tk_(tk), options_(std::move(options)) {}

  Result<std::string> Capture(const LoginRequest& request) override {
    std::future<Result<std::string>> outcome;
    {
      std::lock_guard lock(mu_);
      if (shutdown_) return Closed();
      if (current_ && !current_->done) {
        OnToolkitThread(Present, current_);
        return Fail(ErrorCode::kInvalidInput, std::string(kLoginWindowOpen));
      }
      current_ = std::make_shared<Session>(tk_, request, options_.extraCaFile);
      outcome = current_->result.get_future();
      OnToolkitThread(Open, current_);
    }
    return outcome.get();
  }

  void Shutdown() override {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    if (!current_) return;
    // The toolkit's loop may already have stopped: the caller is answered
    // here, and the window goes whenever the loop runs again.
    current_->Finish(Closed());
    OnToolkitThread(Close, current_);
  }

 private:
  const Toolkit& tk_;
  const WebLoginOptions options_;
  std::mutex mu_;  // guards current_ and shutdown_
  std::shared_ptr<Session> current_;
  bool shutdown_ = false;
};

}  // namespace

Result<std::shared_ptr<LoginWindow>> NewWebLoginWindow(WebLoginOptions options) {
  auto tk = LoadWebEngine();
  if (!tk) return std::unexpected(tk.error());
  return std::make_shared<WebLoginWindow>(**tk, std::move(options));
}

}  // namespace quillot::desktop
