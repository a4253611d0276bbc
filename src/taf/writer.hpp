// Encoder of the tagged encoding: one growable buffer that every operation
// appends to. Nothing already written is ever rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ranges>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "taf/type.hpp"

namespace quillot::taf {

class Writer;

// A record that can write its own fields (ascending tags, no frame).
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual Status WriteTo(Writer& w) const = 0;
};

class Writer {
 public:
  // Starts with room for a small record, so short messages never regrow.
  Writer() { buf_.reserve(kInitialCapacity); }
  // Reserves room up front for callers that know roughly what they will write.
  explicit Writer(std::size_t reserve) { buf_.reserve(reserve); }
  // Continues after the bytes already in buf (a prefix the caller wrote),
  // keeping its capacity: lets a caller build a message in one allocation.
  explicit Writer(ByteBuffer buf) noexcept : buf_(std::move(buf)) {}

  // A view of everything written so far; valid until the next write.
  ByteView Bytes() const noexcept { return buf_; }
  std::size_t Len() const noexcept { return buf_.size(); }
  void Reserve(std::size_t n) { buf_.reserve(n); }
  // Hands the buffer over without copying; the writer is empty afterwards.
  ByteBuffer Take() && noexcept { return std::move(buf_); }

  Status WriteHead(int tag, Type typ) {
    // Tags below 15 share the byte with the type: the common case, kept inline.
    if (static_cast<unsigned>(tag) < 15u) {
      buf_.push_back(static_cast<std::uint8_t>((tag << 4) | std::to_underlying(typ)));
      return {};
    }
    return writeLongHead(tag, typ);
  }

  // Each integer write emits the narrowest form that holds the value; the
  // range test comes first, so a failing write appends nothing.
  Status WriteInt8(int tag, std::int64_t value);
  Status WriteInt16(int tag, std::int64_t value);
  Status WriteInt32(int tag, std::int64_t value);
  Status WriteInt64(int tag, std::int64_t value);
  Status WriteBool(int tag, bool value);
  Status WriteFloat(int tag, float value);
  Status WriteDouble(int tag, double value);

  Status WriteString(int tag, std::string_view value);
  Status WriteBytes(int tag, ByteView value);
  Status WriteBytes(int tag, std::string_view value);

  Status WriteStructBegin(int tag);
  Status WriteStructEnd();
  // Frame, the record's own fields, end marker.
  Status WriteStruct(int tag, const Marshaler& value);

  Status WriteMapStringString(int tag, const StringMap& value);
  Status WriteMapStringBytes(int tag, const BytesMap& value);

  // Exact encoded sizes, head included, of what the operations above append;
  // for callers that size a buffer once before writing.
  static constexpr std::size_t HeadSize(int tag) noexcept { return tag < 15 ? 1 : 2; }
  static constexpr std::size_t IntSize(int tag, std::int64_t value) noexcept {
    return HeadSize(tag) + static_cast<std::size_t>(intWidth(value));
  }
  static constexpr std::size_t StringSize(int tag, std::size_t len) noexcept {
    return HeadSize(tag) + (len > 255 ? 4 : 1) + len;
  }
  static constexpr std::size_t BytesSize(int tag, std::size_t len) noexcept {
    return HeadSize(tag) + 1 + IntSize(0, static_cast<std::int64_t>(len)) + len;
  }
  static std::size_t MapSize(int tag, const StringMap& value) noexcept;
  static std::size_t MapSize(int tag, const BytesMap& value) noexcept;

  // Elements may be records (derived from Marshaler) or pointers to them.
  template <std::ranges::sized_range R>
  Status WriteListStruct(int tag, const R& values) {
    if (auto s = beginList(tag, std::ranges::size(values)); !s) return s;
    for (const auto& v : values) {
      if (auto s = WriteStruct(0, asMarshaler(v)); !s) return s;
    }
    return {};
  }

 private:
  static constexpr std::size_t kInitialCapacity = 128;

  // Payload bytes of the narrowest integer form: 0 (TypeZero), 1, 2, 4 or 8.
  static constexpr int intWidth(std::int64_t v) noexcept {
    return v == 0                                    ? 0
           : v >= -128 && v <= 127                   ? 1
           : v >= -32768 && v <= 32767               ? 2
           : v >= -2147483648LL && v <= 2147483647LL ? 4
                                                     : 8;
  }

  Status writeLongHead(int tag, Type typ);
  // The narrowest form of a value whose range the caller has checked.
  Status writeInt(int tag, std::int64_t value);
  Status beginList(int tag, std::size_t count);
  void append(const void* data, std::size_t n);
  void appendBE(std::uint64_t value, int width);

  static const Marshaler& asMarshaler(const Marshaler& m) { return m; }
  template <class P>
  requires requires(const P& p) { static_cast<const Marshaler&>(*p); }
  static const Marshaler& asMarshaler(const P& p) { return *p; }

  ByteBuffer buf_;
};

inline Writer NewWriter() {
  return Writer();
}

}  // namespace quillot::taf
