// A window where the user logs in to the service's own web page, so that the
// program can take the account's cookies from the browser engine instead of
// asking the user to dig them out. The engine keeps everything it sees in
// memory only: no cookie, cache or page storage of this window reaches disk.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace quillot::desktop {

// The errors a login can end with; the page shows them as they are.
inline constexpr std::string_view kLoginWindowClosed = "登录窗口已关闭";
inline constexpr std::string_view kLoginWindowOpen = "登录窗口已打开, 请在其中完成登录";
inline constexpr std::string_view kLoginNeedsWindow = "需要桌面窗口";

struct LoginRequest {
  std::string pageUrl;    // the login page, an http(s) URL checked by the caller
  std::string cookieUri;  // the cookies that would be sent to this address are taken
  // Called with the cookie line built from those cookies after each change;
  // true once it holds everything the account needs. Runs on the window's
  // thread; must not block.
  std::function<bool(const std::string& cookieLine)> complete;
};

class LoginWindow {
 public:
  virtual ~LoginWindow() = default;

  // Opens the window on request.pageUrl and blocks the calling thread until
  // the cookies are complete (the cookie line; the window has closed) or the
  // window was closed first (kLoginWindowClosed). While one login is open a
  // second call brings that window to the front and fails with
  // kLoginWindowOpen. Never call it from the window's own thread.
  virtual Result<std::string> Capture(const LoginRequest& request) = 0;

  // Closes an open login window (its caller gets kLoginWindowClosed) and
  // fails every later Capture at once. For the program's end.
  virtual void Shutdown() = 0;
};

struct WebLoginOptions {
  // A CA certificate file (PEM) trusted for the login page on top of the
  // system's, for a test service; empty for none.
  std::string extraCaFile;
};

// The login window in the program's web view toolkit. The toolkit must
// already be initialised (the program's main window did that) and its main
// loop must run on the thread that initialised it: every window call is
// handed to that loop. Fails when the toolkit cannot be loaded.
Result<std::shared_ptr<LoginWindow>> NewWebLoginWindow(WebLoginOptions options);

}  // namespace quillot::desktop
