// The push address template: what is allowed, and what substitution makes.
#include <gtest/gtest.h>

#include "app/notify_url.hpp"

namespace quillot::testing {
namespace {

// The empty template is accepted, so having no push address is a valid setting; the scheme is
// matched without regard to case, and a bracketed IPv6 literal passes with https.
TEST(NotifyURL, OnlyHTTPSOrLoopbackHTTP) {
  const std::vector<std::string> allowed = {
      "",
      "https://push.example.com/KEY/{title}/{body}",
      "HTTPS://push.example.com:8443/send?title={title}&desp={body}",
      "http://127.0.0.1:9000/{title}",
      "http://localhost/notify?t={title}",
      "https://[2001:db8::1]/x",
  };
  // Each template is checked on its own, and the streamed value names the failing entry in the
  // test output.
  for (const auto& u : allowed) EXPECT_TRUE(app::CheckNotifyURL(u)) << u;

  // The refused cases cover hosts hidden behind a user part or a lookalike suffix, placeholders
  // inside the host or port, a port above 65535, a missing host, and bytes that cannot stand raw
  // in a request line.
  const std::vector<std::string> refused = {
      "http://push.example.com/{title}",  // clear text off this machine
      "http://127.0.0.1.evil.com/",       // not the loopback address
      "http://localhost@evil.com/",       // user part
      "https://evil.com@push.example.com/",
      "ftp://example.com/",
      "file:///etc/passwd",
      "push.example.com/{title}",
      "https://{title}.example.com/",  // placeholder deciding the host
      "https://example.com:{body}/",
      "https://example.com:99999/",
      "https:///path",
      "https://example.com/a b",  // would break the request line
      "https://example.com/\r\nX-Injected: 1",
      "https://example.com/中文",
  };
  for (const auto& u : refused) {
    auto st = app::CheckNotifyURL(u);
    ASSERT_FALSE(st) << u;
    // Each refusal must name the notifyUrl key and carry kInvalidInput, whichever check rejected
    // it.
    EXPECT_NE(st.error().message.find("notifyUrl"), std::string::npos);
    EXPECT_TRUE(st.error().Is(ErrorCode::kInvalidInput));
  }
}

TEST(NotifyURL, PlaceholdersArePercentEncoded) {
  struct Case {
    std::string tmpl;
    bool tls;
    std::string host, port, target;
  };
  // The body's '/', '?', '&', '=', newline and '#' become %2F, %3F, %26, %3D, %0A and %23, so they
  // cannot add segments or query keys. The port falls back to 443 for https and 80 for http. The
  // host is lowercased, an empty path becomes "/", and a fragment is dropped from the target.
  const std::vector<Case> cases = {
      {"https://push.example.com/KEY/{title}/{body}", true, "push.example.com", "443",
       "/KEY/%E5%85%91%E6%8D%A2/a%2Fb%3Fc%26d%3De%0A%23"},
      {"https://h.example:8443/send?title={title}&desp={body}#frag", true, "h.example", "8443",
       "/send?title=%E5%85%91%E6%8D%A2&desp=a%2Fb%3Fc%26d%3De%0A%23"},
      {"http://LocalHost:9000", false, "localhost", "9000", "/"},
      {"http://127.0.0.1?b={body}{body}", false, "127.0.0.1", "80",
       "/?b=a%2Fb%3Fc%26d%3De%0A%23a%2Fb%3Fc%26d%3De%0A%23"},
  };
  for (const auto& c : cases) {
    auto t = app::ExpandNotifyURL(c.tmpl, "兑换", "a/b?c&d=e\n#");
    ASSERT_TRUE(t) << c.tmpl;
    EXPECT_EQ(t->tls, c.tls) << c.tmpl;
    EXPECT_EQ(t->host, c.host) << c.tmpl;
    EXPECT_EQ(t->port, c.port) << c.tmpl;
    EXPECT_EQ(t->target, c.target) << c.tmpl;
  }
  // Text that looks like a placeholder is not expanded a second time.
  auto t = app::ExpandNotifyURL("https://h/{title}/{body}", "{body}", "x");
  ASSERT_TRUE(t);
  // Substitution is a single pass: the title "{body}" is encoded as %7Bbody%7D and the body is not
  // spliced into it.
  EXPECT_EQ(t->target, "/%7Bbody%7D/x");
  // An empty template passes CheckNotifyURL but gives nothing to expand, so expansion fails.
  EXPECT_FALSE(app::ExpandNotifyURL("", "t", "b"));
}

}  // namespace
}  // namespace quillot::testing
