/*
 * Fills a buffer with random bytes, using std::random_device whenever OpenSSL's RAND_bytes does
 * not return 1.
 */
#include "core/random.hpp"

#include <random>

#include <openssl/rand.h>

namespace quillot {

void RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  std::random_device rd;
  for (auto& b : out) b = static_cast<std::uint8_t>(rd());
}

}  // namespace quillot
