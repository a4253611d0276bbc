#include "app/notify_url.hpp"

#include <algorithm>
#include <cctype>

#include "core/host_port.hpp"
#include "core/text.hpp"
#include "huya/query_escape.hpp"

namespace quillot::app {

namespace {

constexpr const char* kBadURL =
    "参数错误: notifyUrl 只能是 https:// 地址，或指向 127.0.0.1 / localhost 的 http:// 地址";

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  if (!std::ranges::all_of(p, [](unsigned char c) { return std::isdigit(c); })) return false;
  const int v = std::stoi(std::string(p));
  return v >= 1 && v <= 65535;
}

// The template split into its parts, checked. The request line carries the
// path as it is, so only visible ASCII may appear in it.
Result<transport::GetTarget> parse(std::string_view url) {
  transport::GetTarget t;
  std::string_view rest;
  if (StartsWithNoCaseASCII(url, "https://")) {
    rest = url.substr(8);
  } else if (StartsWithNoCaseASCII(url, "http://")) {
    t.tls = false;
    rest = url.substr(7);
  } else {
    return Fail(ErrorCode::kInvalidInput, kBadURL);
  }
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7F) return Fail(ErrorCode::kInvalidInput, kBadURL);

  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.empty() || authority.find_first_of("@{}%\\") != std::string_view::npos)
    return Fail(ErrorCode::kInvalidInput, kBadURL);

  auto parts = SplitHostPort(authority);
  // A bare IPv6 literal would leave its port unclear: brackets are required.
  if (!parts || (authority.front() != '[' && parts->host.find(':') != std::string::npos))
    return Fail(ErrorCode::kInvalidInput, kBadURL);
  const std::string_view host = parts->host;
  std::string_view port = parts->port;
  if (host.empty()) return Fail(ErrorCode::kInvalidInput, kBadURL);
  if (port.empty()) port = t.tls ? "443" : "80";
  if (!validPort(port)) return Fail(ErrorCode::kInvalidInput, kBadURL);
  t.host = ToLowerASCII(host);
  t.port = std::string(port);
  // Plain HTTP only to this machine: anything else would send the push key
  // and the texts readable on the way.
  if (!t.tls && t.host != "127.0.0.1" && t.host != "localhost")
    return Fail(ErrorCode::kInvalidInput, kBadURL);

  if (const auto hash = target.find('#'); hash != std::string_view::npos)
    target = target.substr(0, hash);
  t.target = target.empty() || target.front() != '/' ? std::string("/").append(target)
                                                     : std::string(target);
  return t;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

Status CheckNotifyURL(std::string_view tmpl) {
  if (tmpl.empty()) return Ok();
  auto t = parse(tmpl);
  if (!t) return std::unexpected(t.error());
  return Ok();
}

Result<transport::GetTarget> ExpandNotifyURL(std::string_view tmpl, std::string_view title,
                                             std::string_view body) {
  // Checked before substitution: the host part must come from the user alone.
  if (auto st = CheckNotifyURL(tmpl); !st) return std::unexpected(st.error());
  if (tmpl.empty()) return Fail(ErrorCode::kInvalidInput, kBadURL);
  std::string url(tmpl);
  // Escaped text holds no braces, so one replacement cannot create another.
  replaceAll(url, "{title}", huya::QueryEscape(title));
  replaceAll(url, "{body}", huya::QueryEscape(body));
  return parse(url);
}

}  // namespace quillot::app
