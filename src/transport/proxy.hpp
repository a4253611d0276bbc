// The HTTPS proxy taken from the environment, with the meaning command-line
// tools and browsers give it: HTTPS_PROXY (or https_proxy) names an HTTP proxy
// reached with CONNECT, NO_PROXY (or no_proxy) lists hosts reached directly.
// Loopback destinations never go through a proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quillot::transport {

struct ProxyEnv {
  std::string httpsProxy;  // raw value, may be empty
  std::string noProxy;     // raw value, may be empty
  // Loopback destinations go direct, as browsers do. Only a test that runs
  // its proxy and its server on loopback turns this off.
  bool directLoopback = true;
};

// Where to send CONNECT and what to authenticate with. Never put into error
// texts or logs as a whole: authorization carries the proxy password.
struct ProxyTarget {
  std::string host{};           // without brackets
  std::string port{};           // decimal
  std::string authorization{};  // "Basic ..." or empty
  // The user name and password as written and as decoded, and the Base64
  // form they travel in: masked wherever the proxy's own words are quoted.
  std::vector<std::string> secrets{};
};

// text with every non-empty secret replaced by "***", the longest first.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

// Reads the variables once, on first use (upper-case names win).
const ProxyEnv& ProxyEnvironment();
ProxyEnv ReadProxyEnv();

// "http://[user:pass@]host[:port][/]" or "host[:port]"; the port defaults to 80.
// Everything before the last "@" is the user part, even where it holds "/",
// "?", "#" or "://" that the user did not percent-encode. Other schemes
// (https, socks5 ...) are refused with a text that names the scheme. Error
// texts never repeat the user part, nor a scheme that could be part of it.
Result<ProxyTarget> ParseProxyURL(std::string_view raw);

// True when host:port (host without brackets) is listed in noProxy: "*" for all,
// an IP, a CIDR block, or a domain ("example.com" also covers its subdomains,
// ".example.com" and "*.example.com" only the subdomains), each optionally
// with ":port". Comparison ignores letter case.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// The proxy for a connection to host:port, or nothing for a direct one.
Result<std::optional<ProxyTarget>> ProxyFor(const ProxyEnv& env, std::string_view host,
                                            std::string_view port);

}  // namespace quillot::transport
