// Type codes of the tagged encoding and the byte containers shared by its
// writer and reader.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace quillot::taf {

// The low four bits of a head byte. The enumerators are also visible as
// taf::TypeInt8 and so on, the names the encoding is described with.
enum class Type : std::uint8_t {
  TypeInt8 = 0,
  TypeInt16 = 1,
  TypeInt32 = 2,
  TypeInt64 = 3,
  TypeFloat = 4,
  TypeDouble = 5,
  TypeString1 = 6,
  TypeString4 = 7,
  TypeMap = 8,
  TypeList = 9,
  TypeStructBegin = 10,
  TypeStructEnd = 11,
  TypeZero = 12,
  TypeSimpleList = 13,
};
using enum Type;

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
