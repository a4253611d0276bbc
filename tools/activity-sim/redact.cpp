/*
 * Replaces secret values in log data with their length and the first four bytes of their SHA-256
 * in hex. LoggedTarget applies this to a request's query string, and LoggedHeaders to Cookie and
 * Authorization values.
 */
#include "redact.hpp"

#include <openssl/sha.h>

#include <cstdint>
#include <span>

#include <boost/beast/core/string.hpp>

#include "core/hex.hpp"

namespace quillot::sim {

std::string SecretDigest(std::string_view value) {
  std::uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), md);
  std::string out = "<";
  out += std::to_string(value.size());
  out += " bytes sha256:";
  out += HexBytes(std::span<const std::uint8_t>(md, 4));
  out += '>';
  return out;
}

// Everything after the first '?' is digested as one value and the '?' is kept, so "/a?x=1" becomes
// "/a?<3 bytes sha256:...>". A target with no '?' is returned unchanged.
std::string LoggedTarget(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  return std::string(target.substr(0, q + 1)) + SecretDigest(target.substr(q + 1));
}

nlohmann::ordered_json LoggedHeaders(const boost::beast::http::fields& fields) {
  nlohmann::ordered_json h = nlohmann::ordered_json::object();
  for (const auto& f : fields) {
    const std::string name(f.name_string());
    const bool secret =
        boost::beast::iequals(name, "Cookie") || boost::beast::iequals(name, "Authorization");
    std::string value = secret ? SecretDigest(f.value()) : std::string(f.value());
    // The secret test ignores case but this key lookup does not, so "cookie" and "Cookie" stay
    // separate keys. Each value is digested before it is joined.
    if (h.contains(name)) {
      h[name] = h[name].get<std::string>() + ", " + value;
    } else {
      h[name] = std::move(value);
    }
  }
  return h;
}

}  // namespace quillot::sim
