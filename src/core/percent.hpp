// Percent coding ("%41" <-> "A") as URLs and query strings use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillot {

// Whether a decoded NUL byte is refused: text that ends up in C strings,
// paths or header values must refuse it.
enum class PercentNul { kAllow, kRefuse };

// Decodes every "%hh" (either case); '+' stays '+'. nullopt for a '%' not
// followed by two hex digits, or (with kRefuse) for a NUL, literal or coded.
std::optional<std::string> PercentDecode(std::string_view text,
                                         PercentNul nul = PercentNul::kAllow);

// Keeps the unreserved bytes (A-Z a-z 0-9 - _ . ~) and writes every other
// byte as "%HH" with upper-case digits.
std::string PercentEncode(std::string_view text);

}  // namespace quillot
