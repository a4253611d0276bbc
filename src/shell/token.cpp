#include "shell/token.hpp"

#include <array>
#include <cstdint>
#include <span>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/hex.hpp"

namespace quillot::shell {

Result<std::string> NewToken() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Fail(ErrorCode::kSystem, "cannot draw a random access token");
  }
  std::string out = HexBytes(std::span<const std::uint8_t>(raw));
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

bool TokenEquals(std::string_view given, std::string_view expected) {
  // The length is not secret (always 64); only the content comparison must not leak.
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace quillot::shell
