// Hexadecimal digits, both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillot {

enum class HexCase { kLower, kUpper };

// 0..15 for a hex digit of either case, -1 for anything else.
int HexDigitValue(char c) noexcept;

// The digit for v & 0xF.
char HexDigit(unsigned v, HexCase letters = HexCase::kLower) noexcept;

// Writes the low 4*width bits of v as width digits (leading zeros kept) to
// out[0..width).
void PutHex(std::uint64_t v, std::size_t width, char* out,
            HexCase letters = HexCase::kLower) noexcept;

// v as exactly width digits; width of at most 16.
std::string HexNumber(std::uint64_t v, std::size_t width, HexCase letters = HexCase::kLower);

// Each byte as two digits, with sep (may be empty) between bytes.
std::string HexBytes(std::span<const std::uint8_t> bytes, std::string_view sep = "",
                     HexCase letters = HexCase::kLower);
std::string HexBytes(std::string_view bytes, std::string_view sep = "",
                     HexCase letters = HexCase::kLower);

// Pairs of digits of either case with nothing between them; nullopt for an
// odd count or a byte that is not a digit.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text);

}  // namespace quillot
