// "host:port" both ways, with one rule for IPv6: a literal address carries
// brackets whenever a port may follow ("[::1]:443").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillot {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // empty when the text names none; digits are not checked
};

// "name", "name:port", "1.2.3.4:port", "[v6]", "[v6]:port"; a text with more
// than one colon and no brackets is a bare IPv6 literal with no port.
// nullopt for an unclosed bracket or anything but ":port" after one.
std::optional<HostPort> SplitHostPort(std::string_view text);

// host ":" port, with the host bracketed when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quillot
