/*
 * Reads the HTTPS proxy and no-proxy variables, parses the proxy address into a host, a port and a
 * Basic authorization value, and decides for each destination whether its connection goes through
 * that proxy. ProxyFor is the entry point. It first checks for an unset proxy, a loopback
 * destination and the NO_PROXY list, and only then parses the address, so a malformed proxy value
 * fails only connections that would use it. ParseProxyURL collects the user name and password in
 * every form it meets, so MaskSecrets can strip them from any error text that quotes the address.
 */
#include "transport/proxy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "core/host_port.hpp"
#include "core/percent.hpp"
#include "core/text.hpp"
#include "huya/base64.hpp"

namespace quillot::transport {

namespace {

namespace ip = boost::asio::ip;

// An empty upper-case value falls through to the lower-case name; when neither is set to something
// non-empty, the result is an empty string.
std::string envAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// RFC 3986: a letter, then letters, digits, "+", "-" or ".". Anything else
// before "://" is taken as part of a user name or password instead.
bool isSchemeName(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::ranges::all_of(
      s, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool validPort(std::string_view p) {
  // The length check also refuses leading zeros past five digits. For example, "00080" gives 80
  // but "000080" fails, and "0" fails on v > 0.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && ptr == p.data() + p.size() && v > 0 && v <= 65535;
}

bool isLoopback(std::string_view host) {
  const std::string h = ToLowerASCII(host);
  // "localhost" and any name under it count as loopback without a lookup. Any other name counts
  // only when it parses as an address that Boost calls loopback.
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto addr = ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

// Matches addr against "a.b.c.d/n" or "v6/n".
bool cidrContains(std::string_view cidr, const ip::address& addr) {
  const auto slash = cidr.find('/');
  boost::system::error_code ec;
  const auto net = ip::make_address(std::string(cidr.substr(0, slash)), ec);
  if (ec) return false;
  unsigned bits = 0;
  const auto b = cidr.substr(slash + 1);
  auto [ptr, e] = std::from_chars(b.data(), b.data() + b.size(), bits);
  if (e != std::errc() || ptr != b.data() + b.size()) return false;
  if (net.is_v4() != addr.is_v4()) return false;
  std::array<unsigned char, 16> x{}, y{};
  std::size_t len = 0;
  if (net.is_v4()) {
    const auto a = net.to_v4().to_bytes(), c = addr.to_v4().to_bytes();
    std::memcpy(x.data(), a.data(), 4);
    std::memcpy(y.data(), c.data(), 4);
    len = 4;
  } else {
    const auto a = net.to_v6().to_bytes(), c = addr.to_v6().to_bytes();
    std::memcpy(x.data(), a.data(), 16);
    std::memcpy(y.data(), c.data(), 16);
    len = 16;
  }
  // A prefix longer than the address, such as "/33" for IPv4, makes the entry match nothing.
  if (bits > len * 8) return false;
  for (std::size_t i = 0; i < len && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // The cast keeps the low byte of 0xFF00 >> take, which leaves the top take bits. For "/20",
    // bytes 0 and 1 compare whole (take 8 gives 0xFF), byte 2 compares under 0xF0 (take 4), and
    // the loop stops there.
    const unsigned char mask = static_cast<unsigned char>(0xFF00u >> take);
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// The host arrives already lower-cased from NoProxyMatches. An entry's port must equal the given
// port as text, so "example.com:080" does not match port "80".
bool entryMatches(std::string_view entry, const std::string& host, std::string_view port) {
  if (entry == "*") return true;
  boost::system::error_code ec;
  const auto hostAddr = ip::make_address(host, ec);
  const bool hostIsIP = !ec;
  if (entry.find('/') != std::string_view::npos) {
    return hostIsIP && cidrContains(entry, hostAddr);
  }
  auto parts = SplitHostPort(entry);
  if (!parts) return false;
  if (!parts->port.empty() && parts->port != port) return false;
  std::string name = ToLowerASCII(parts->host);
  // "*.example.com" becomes ".example.com", so both forms take the subdomains-only branch below.
  if (name.starts_with("*.")) name.erase(0, 1);
  if (name.empty()) return false;
  const auto entryAddr = ip::make_address(name, ec);
  // An IP entry matches by address, not by text: "::1" matches the host "0:0::1".
  if (!ec) return hostIsIP && entryAddr == hostAddr;
  if (name.front() == '.') return host.ends_with(name);  // subdomains only
  // The dot check lets "example.com" cover "a.example.com" but not "notexample.com".
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

}  // namespace

ProxyEnv ReadProxyEnv() {
  return ProxyEnv{envAny("HTTPS_PROXY", "https_proxy"), envAny("NO_PROXY", "no_proxy")};
}

const ProxyEnv& ProxyEnvironment() {
  // This is initialised once; later changes to the environment are not seen.
  static const ProxyEnv env = ReadProxyEnv();
  return env;
}

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  // Longest first: a secret that contains another (user "bob", password
  // "bob2024") is masked whole, not left with its tail showing.
  std::vector<std::string_view> order(secrets.begin(), secrets.end());
  std::stable_sort(order.begin(), order.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (const auto secret : order) {
    if (secret.empty()) continue;
    // The next search starts past the "***" just written. For example, with secret "a", the text
    // "aa" becomes "***a" and then "******", and the mask is never searched again.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

Result<ProxyTarget> ParseProxyURL(std::string_view raw) {
  std::string_view s = TrimASCIISpace(raw);
  const auto schemeEnd = s.find("://");
  // Text before "://" that is not a valid scheme name stays in place and ends up in the user part
  // below. So an error text only ever names a well-formed scheme.
  if (schemeEnd != std::string_view::npos && isSchemeName(s.substr(0, schemeEnd))) {
    const std::string scheme = ToLowerASCII(s.substr(0, schemeEnd));
    if (scheme != "http") {
      return Fail(ErrorCode::kInvalidInput, "proxy: unsupported scheme \"" + scheme + "\"");
    }
    s.remove_prefix(schemeEnd + 3);
  }
  ProxyTarget target;
  // The user part first: a password may hold characters that would
  // otherwise end the address, and no part of it may reach an error text.
  if (const auto at = s.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = s.substr(0, at);
    s.remove_prefix(at + 1);
    // The first ":" splits the user part, so an unencoded ":" can appear in the password but not
    // in the user name. With no ":", the password is empty and the token encodes "user:".
    const auto colon = userinfo.find(':');
    const auto rawUser = userinfo.substr(0, colon);
    const auto rawPass =
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    auto user = PercentDecode(rawUser);
    auto pass = PercentDecode(rawPass);
    if (!user || !pass) {
      return Fail(ErrorCode::kInvalidInput, "proxy: invalid user part in the proxy address");
    }
    const std::string token = huya::Base64Encode(*user + ":" + *pass);
    target.authorization = "Basic " + token;
    target.secrets = {std::string(rawUser), std::string(rawPass), std::move(*user),
                      std::move(*pass), token};
  }
  // Drop any path, query or fragment.
  s = s.substr(0, s.find_first_of("/?#"));
  auto parts = SplitHostPort(s);
  if (parts) {
    target.host = std::move(parts->host);
    target.port = std::move(parts->port);
  }
  if (!parts || target.host.empty()) {
    return Fail(ErrorCode::kInvalidInput, "proxy: invalid proxy address \"" +
                                              MaskSecrets(std::string(s), target.secrets) + "\"");
  }
  // An address without a port, such as "proxy", gets port 80.
  if (target.port.empty()) target.port = "80";
  if (!validPort(target.port)) {
    return Fail(ErrorCode::kInvalidInput, "proxy: invalid port in the proxy address \"" +
                                              MaskSecrets(std::string(s), target.secrets) + "\"");
  }
  return target;
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  const std::string h = ToLowerASCII(host);
  std::size_t pos = 0;
  // The "<=" lets the last entry be read after the final comma; the empty entries from "a,,b" or a
  // trailing comma are skipped.
  while (pos <= noProxy.size()) {
    auto next = noProxy.find(',', pos);
    if (next == std::string_view::npos) next = noProxy.size();
    const auto entry = TrimASCIISpace(noProxy.substr(pos, next - pos));
    if (!entry.empty() && entryMatches(entry, h, port)) return true;
    pos = next + 1;
  }
  return false;
}

Result<std::optional<ProxyTarget>> ProxyFor(const ProxyEnv& env, std::string_view host,
                                            std::string_view port) {
  // A proxy value of only spaces counts as unset. The cheap checks run before the parse, so a
  // direct destination never sees a parse error.
  if (TrimASCIISpace(env.httpsProxy).empty() || (env.directLoopback && isLoopback(host)) ||
      NoProxyMatches(env.noProxy, host, port)) {
    return std::optional<ProxyTarget>();
  }
  auto target = ParseProxyURL(env.httpsProxy);
  if (!target) return std::unexpected(target.error());
  return std::optional<ProxyTarget>(std::move(*target));
}

}  // namespace quillot::transport
