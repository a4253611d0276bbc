/*
 * Pure checks of header values and request targets, none keeping state. Host and Origin are
 * compared with the exact authorities the server answers to; Authorization, query strings and
 * Accept-Encoding are split by hand on their separators, with blanks trimmed and names compared
 * without case.
 */
#include "shell/request_checks.hpp"

#include <string>

#include "core/percent.hpp"
#include "core/text.hpp"

namespace quillot::shell {
namespace {

// The authority forms this server answers to: "<loopback name>:<port>".
bool AuthorityMatches(std::string_view value, std::string_view prefix, std::uint16_t port) {
  const std::string portText = std::to_string(port);
  for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    std::string expected(prefix);
    expected.append(name).append(":").append(portText);
    if (EqualsNoCaseASCII(value, expected)) return true;
  }
  return false;
}

}  // namespace

bool HostAllowed(std::string_view host, std::uint16_t port) {
  return AuthorityMatches(host, "", port);
}

bool OriginAllowed(std::optional<std::string_view> origin, std::uint16_t port) {
  if (!origin) return true;
  return AuthorityMatches(*origin, "http://", port);
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  authorization = TrimBlanks(authorization);
  constexpr std::string_view kScheme = "bearer ";
  // The size test also refuses a bare "Bearer" or "Bearer " with nothing after it; the scheme
  // matches in any case, so "BEARER abc" gives "abc".
  if (authorization.size() <= kScheme.size() ||
      !EqualsNoCaseASCII(authorization.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  auto token = TrimBlanks(authorization.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  return ::quillot::PercentDecode(text, PercentNul::kRefuse);
}

// The first parameter with that exact name wins. "?token" gives an empty string, and
// "?token=a%20b" gives "a b"; a malformed escape in the first match yields nullopt without looking
// at later ones.
std::optional<std::string> QueryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    // Names are compared as written, undecoded.
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return PercentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    auto comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    auto semi = item.find(';');
    // Items for other codings are skipped, so "br, gzip" still accepts.
    if (!EqualsNoCaseASCII(TrimBlanks(item.substr(0, semi)), "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = TrimBlanks(item.substr(semi + 1));
    // A gzip item whose parameters do not start with a weight accepts.
    if (params.size() < 2 || !EqualsNoCaseASCII(params.substr(0, 2), "q=")) return true;
    // q=0, q=0.0, q=0.000 refuse; any other weight accepts.
    std::string_view weight = TrimBlanks(params.substr(2));
    // "q=0.5" accepts because of the '5'; "q=0", "q=0." and "q=0.000" hold only zeros and dots and
    // refuse.
    return weight.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

}  // namespace quillot::shell
