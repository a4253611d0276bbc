// The checks every bridge request passes before it reaches a page file, a
// facade operation or the event stream. Pure functions of the header values,
// so the rules are testable without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillot::shell {

// Only the server's own loopback address and port; anything else is a page
// reached through a foreign name (DNS rebinding).
bool HostAllowed(std::string_view host, std::uint16_t port);

// An absent Origin is a non-browser client; a present one must be our own.
bool OriginAllowed(std::optional<std::string_view> origin, std::uint16_t port);

// The token of "Authorization: Bearer <token>", if the header has that form.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// The decoded value of a query parameter of a request target, if present.
std::optional<std::string> QueryParam(std::string_view target, std::string_view name);

// Decodes %XX escapes; nullopt for a malformed escape or an escaped NUL.
std::optional<std::string> PercentDecode(std::string_view text);

// True if an Accept-Encoding value admits gzip (a "q=0" refuses it).
bool AcceptsGzip(std::string_view acceptEncoding);

}  // namespace quillot::shell
