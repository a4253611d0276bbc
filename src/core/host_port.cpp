/*
 * Splits and joins host and port text, where brackets are the only way a port can follow an IPv6
 * literal. JoinHostPort brackets any host containing a colon, so SplitHostPort reads its output
 * back.
 */
#include "core/host_port.hpp"

namespace quillot {

std::optional<HostPort> SplitHostPort(std::string_view text) {
  HostPort out;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    const auto rest = text.substr(close + 1);
    if (rest.empty()) return out;
    if (rest.front() != ':') return std::nullopt;
    out.port = std::string(rest.substr(1));
    return out;
  }
  const auto colon = text.rfind(':');
  // Only a single colon marks a port: "a:80" splits, while "::1" (first and last colon differ)
  // stays whole as the host.
  if (colon != std::string_view::npos && text.find(':') == colon) {
    out.host = std::string(text.substr(0, colon));
    out.port = std::string(text.substr(colon + 1));
  } else {
    out.host = std::string(text);
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace quillot
