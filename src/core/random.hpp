// Random bytes for keys, masks, tokens and serial numbers, written once.
#pragma once

#include <cstdint>
#include <span>

namespace quillot {

// Fills out from OpenSSL's generator; should it fail to seed, from the
// operating system's (std::random_device), the next best source. Never fails.
void RandomBytes(std::span<std::uint8_t> out);

}  // namespace quillot
