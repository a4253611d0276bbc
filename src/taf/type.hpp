// Type codes of the tagged encoding and the byte containers shared by its
// writer and reader.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace quillot::taf {

// The low four bits of a head byte.
using Type = std::uint8_t;

inline constexpr Type TypeInt8 = 0;
inline constexpr Type TypeInt16 = 1;
inline constexpr Type TypeInt32 = 2;
inline constexpr Type TypeInt64 = 3;
inline constexpr Type TypeFloat = 4;
inline constexpr Type TypeDouble = 5;
inline constexpr Type TypeString1 = 6;
inline constexpr Type TypeString4 = 7;
inline constexpr Type TypeMap = 8;
inline constexpr Type TypeList = 9;
inline constexpr Type TypeStructBegin = 10;
inline constexpr Type TypeStructEnd = 11;
inline constexpr Type TypeZero = 12;
inline constexpr Type TypeSimpleList = 13;

// Tags a head can carry.
inline constexpr int kMaxTag = 255;

// An owned byte array (a simple-list value, an encoded record, a packet).
using ByteBuffer = std::vector<std::uint8_t>;
// A borrowed byte array.
using ByteView = std::span<const std::uint8_t>;

// Maps as they travel. Ordered so that an encoding is reproducible; the
// transparent comparator lets callers look up with a string_view.
using StringMap = std::map<std::string, std::string, std::less<>>;
using BytesMap = std::map<std::string, ByteBuffer, std::less<>>;

}  // namespace quillot::taf
