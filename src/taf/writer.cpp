/*
 * Implements the out-of-line encoding steps. Each write appends to buf_ a head, which is one byte
 * for tags under 15 and an escape byte plus a tag byte otherwise, followed by the payload, with
 * integers and lengths in big-endian. Integer writes check their declared range, then share
 * writeInt, which picks the narrowest width. Strings pick a one- or four-byte length, and byte
 * arrays become a simple list of int8. Maps and lists write a count as an int32-ranged integer
 * with tag 0 before their entries, and MapSize follows the map layout to predict the byte count.
 */
#include "taf/writer.hpp"

#include <utility>

#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace quillot::taf {

namespace {

Status tagOutOfRange(int tag) {
  return Fail(ErrorCode::kInvalidInput, "taf: tag 超出范围: " + std::to_string(tag));
}

// Tags run from 0 to 255 so that any tag fits the long head's single tag byte.
bool validTag(int tag) {
  return tag >= 0 && tag <= kMaxTag;
}

}  // namespace

// An empty write returns before any pointer arithmetic.
void Writer::append(const void* data, std::size_t n) {
  if (n == 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + n);
}

// Writes the low width bytes of value, most significant first. 0x1234 with width 2 appends 0x12
// 0x34, and -2 with width 1 appends 0xFE.
void Writer::appendBE(std::uint64_t value, int width) {
  std::uint8_t bytes[8];
  for (int i = 0; i < width; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
  append(bytes, static_cast<std::size_t>(width));
}

Status Writer::writeLongHead(int tag, Type typ) {
  if (!validTag(tag)) return tagOutOfRange(tag);
  // 0xF0 puts 15 in the tag nibble, the escape readHeadRaw looks for, and the full tag follows.
  // Tag 32 with type 3 becomes 0xF3 0x20.
  const std::uint8_t head[2] = {static_cast<std::uint8_t>(0xF0 | std::to_underlying(typ)),
                                static_cast<std::uint8_t>(tag)};
  append(head, 2);
  return {};
}

Status Writer::writeInt(int tag, std::int64_t value) {
  // Indexed by byte width; only 0, 1, 2, 4 and 8 occur.
  static constexpr Type kTypeOfWidth[9] = {TypeZero, TypeInt8, TypeInt16, TypeZero, TypeInt32,
                                           TypeZero, TypeZero, TypeZero,  TypeInt64};
  const int width = intWidth(value);
  // Value 300 has width 2, so the head carries TypeInt16 and appendBE writes 0x01 0x2C. Value 0
  // writes the head alone, as TypeZero.
  if (auto s = WriteHead(tag, kTypeOfWidth[width]); !s) return s;
  appendBE(static_cast<std::uint64_t>(value), width);
  return {};
}

// Each range test comes before anything is appended.
Status Writer::WriteInt8(int tag, std::int64_t value) {
  if (value < -128 || value > 127)
    return Fail(ErrorCode::kInvalidInput, "taf: int8 溢出: " + std::to_string(value));
  return writeInt(tag, value);
}

Status Writer::WriteInt16(int tag, std::int64_t value) {
  if (value < -32768 || value > 32767)
    return Fail(ErrorCode::kInvalidInput, "taf: int16 溢出: " + std::to_string(value));
  return writeInt(tag, value);
}

Status Writer::WriteInt32(int tag, std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return Fail(ErrorCode::kInvalidInput, "taf: int32 溢出: " + std::to_string(value));
  }
  return writeInt(tag, value);
}

Status Writer::WriteInt64(int tag, std::int64_t value) {
  return writeInt(tag, value);
}

Status Writer::WriteBool(int tag, bool value) {
  // true goes out as TypeInt8 with payload 1, and false as a bare TypeZero head.
  return WriteInt8(tag, value ? 1 : 0);
}

Status Writer::WriteFloat(int tag, float value) {
  if (auto s = WriteHead(tag, TypeFloat); !s) return s;
  // bit_cast keeps the float's bit pattern, which is written big-endian like the integers.
  appendBE(std::bit_cast<std::uint32_t>(value), 4);
  return {};
}

Status Writer::WriteDouble(int tag, double value) {
  if (auto s = WriteHead(tag, TypeDouble); !s) return s;
  appendBE(std::bit_cast<std::uint64_t>(value), 8);
  return {};
}

Status Writer::WriteString(int tag, std::string_view value) {
  // The 4-byte length cannot say more; refuse rather than write a wrong length.
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(ErrorCode::kInvalidInput, "taf: string 过长: " + std::to_string(value.size()));
  }
  // A 255-byte string uses TypeString1 with a one-byte length. A 256-byte string uses TypeString4
  // with a four-byte length.
  if (value.size() > 255) {
    if (auto s = WriteHead(tag, TypeString4); !s) return s;
    appendBE(value.size(), 4);
  } else {
    if (auto s = WriteHead(tag, TypeString1); !s) return s;
    buf_.push_back(static_cast<std::uint8_t>(value.size()));
  }
  append(value.data(), value.size());
  return {};
}

Status Writer::WriteBytes(int tag, ByteView value) {
  // Checked before any head, so an oversized array appends nothing.
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return Fail(ErrorCode::kInvalidInput, "taf: int32 溢出: " + std::to_string(value.size()));
  }
  if (auto s = WriteHead(tag, TypeSimpleList); !s) return s;
  // The element head is tag 0, type int8. The length follows as an integer with tag 0, taking 0 to
  // 4 payload bytes, which is how BytesSize counts it too.
  if (auto s = WriteHead(0, TypeInt8); !s) return s;
  if (auto s = WriteInt32(0, static_cast<std::int64_t>(value.size())); !s) return s;
  append(value.data(), value.size());
  return {};
}

Status Writer::WriteBytes(int tag, std::string_view value) {
  return WriteBytes(tag,
                    ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

Status Writer::WriteStructBegin(int tag) {
  return WriteHead(tag, TypeStructBegin);
}

Status Writer::WriteStructEnd() {
  // The end marker always carries tag 0, which the reader ignores.
  return WriteHead(0, TypeStructEnd);
}

Status Writer::WriteStruct(int tag, const Marshaler& value) {
  // An error from WriteTo returns before the end marker, and the bytes already appended stay in
  // the buffer.
  if (auto s = WriteStructBegin(tag); !s) return s;
  if (auto s = value.WriteTo(*this); !s) return s;
  return WriteStructEnd();
}

Status Writer::beginList(int tag, std::size_t count) {
  // Checked before the head so that an oversized list appends nothing.
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    // The tag is validated first, so an oversized list with a bad tag reports the tag error, as
    // WriteHead would have.
    if (!validTag(tag)) return tagOutOfRange(tag);
    return Fail(ErrorCode::kInvalidInput, "taf: int32 溢出: " + std::to_string(count));
  }
  if (auto s = WriteHead(tag, TypeList); !s) return s;
  return WriteInt32(0, static_cast<std::int64_t>(count));
}

// Keys go out with tag 0 and values with tag 1, in the map's ascending key order.
Status Writer::WriteMapStringString(int tag, const StringMap& value) {
  if (auto s = WriteHead(tag, TypeMap); !s) return s;
  if (auto s = WriteInt32(0, static_cast<std::int64_t>(value.size())); !s) return s;
  for (const auto& [k, v] : value) {
    if (auto s = WriteString(0, k); !s) return s;
    if (auto s = WriteString(1, v); !s) return s;
  }
  return {};
}

// Follows WriteMapStringString: the map head, the count as an integer with tag 0, then a tag-0 key
// and a tag-1 value for each entry. One entry "a" mapped to "bc" at tag 1 gives 1 + 2 + 3 + 4 = 10
// bytes.
std::size_t Writer::MapSize(int tag, const StringMap& value) noexcept {
  std::size_t n = HeadSize(tag) + IntSize(0, static_cast<std::int64_t>(value.size()));
  for (const auto& [k, v] : value) n += StringSize(0, k.size()) + StringSize(1, v.size());
  return n;
}

// Same layout as the string map, with each value counted as a tag-1 byte array.
std::size_t Writer::MapSize(int tag, const BytesMap& value) noexcept {
  std::size_t n = HeadSize(tag) + IntSize(0, static_cast<std::int64_t>(value.size()));
  for (const auto& [k, v] : value) n += StringSize(0, k.size()) + BytesSize(1, v.size());
  return n;
}

Status Writer::WriteMapStringBytes(int tag, const BytesMap& value) {
  if (auto s = WriteHead(tag, TypeMap); !s) return s;
  if (auto s = WriteInt32(0, static_cast<std::int64_t>(value.size())); !s) return s;
  for (const auto& [k, v] : value) {
    if (auto s = WriteString(0, k); !s) return s;
    // Values are simple lists with tag 1, as ReadBytesValue expects.
    if (auto s = WriteBytes(1, ByteView(v)); !s) return s;
  }
  return {};
}

}  // namespace quillot::taf
