// Decoder of the tagged encoding over a buffer the caller keeps alive and
// unchanged while the reader is in use. Texts and byte arrays it returns are
// copies; the buffer itself is never copied.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "taf/type.hpp"

namespace quillot::taf {

class Reader;

// A record that can read its own fields. It never consumes its end marker:
// whoever called it moves on to the marker afterwards.
class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual Status ReadFrom(Reader& r) = 0;
};

struct Head {
  int tag = 0;
  Type type = TypeInt8;
};

// Whether a field's absence is an error. An optional field that is absent
// yields the caller's default; a required one yields that default and an error.
enum class Field : bool { kOptional = false, kRequired = true };

// Outcome of a lookup that did not fail: absent means the caller takes its default.
struct Lookup {
  Type type = TypeInt8;
  bool found = false;
};

// Nested records, lists and maps deeper than this are refused rather than
// recursed into; real messages are a handful of levels deep.
inline constexpr int kMaxDepth = 100;

class Reader {
 public:
  explicit Reader(ByteView data) noexcept : data_(data) {}
  explicit Reader(std::string_view data) noexcept
      : data_(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) {}

  std::int64_t Position() const noexcept { return pos_; }
  // Fails only for a negative offset; beyond the end is allowed and reads as EOF.
  Status Seek(std::int64_t pos);
  std::size_t Remaining() const noexcept {
    const auto size = static_cast<std::int64_t>(data_.size());
    return pos_ >= size ? 0 : static_cast<std::size_t>(size - pos_);
  }

  Result<Head> ReadHead();
  // As ReadHead, and the position is put back whatever the outcome.
  Result<Head> PeekHead();

  Result<std::int64_t> ReadIntValue(Type typ);
  Result<std::string> ReadStringValue(Type typ);
  Result<ByteBuffer> ReadBytesValue(Type typ);
  // Moves past one value of the given type, nested values included.
  Status Skip(Type typ);

  // A count or length: a head (tag ignored) and an integer value.
  Result<std::int64_t> readLength();
  // Scans forward to the field with the target tag. Stops without consuming
  // at a higher tag or at the record's end marker.
  Result<Lookup> findTag(int target, Field required);

  Result<std::int64_t> ReadInt64(int tag, Field required, std::int64_t def);
  // A wider value is cut to its low 32 bits.
  Result<std::int32_t> ReadInt32(int tag, Field required, std::int32_t def);
  Result<std::string> ReadString(int tag, Field required, std::string def);
  Result<ByteBuffer> ReadBytes(int tag, Field required, ByteBuffer def);
  // An absent map gives an empty one.
  Result<StringMap> ReadMapStringString(int tag, Field required);
  Result<BytesMap> ReadMapStringBytes(int tag, Field required);
  // Found flag; an absent field leaves obj untouched.
  Result<bool> ReadStruct(int tag, Field required, Unmarshaler& obj);

  // No list (nullopt) when the field is absent. Elements that are not records
  // are skipped. make() gives a fresh element derived from Unmarshaler.
  template <class Factory>
  auto ReadListStruct(int tag, Field required, Factory&& make)
      -> Result<std::optional<std::vector<std::invoke_result_t<Factory&>>>>;
  template <std::derived_from<Unmarshaler> T>
  Result<std::optional<std::vector<T>>> ReadListStruct(int tag, Field required) {
    return ReadListStruct(tag, required, [] { return T{}; });
  }

  // Consumes everything up to and including the current record's end marker.
  Status SkipToStructEnd();

  // In-place forms for records that pass a field's current value as its
  // default: an absent field keeps its value, a failure leaves it unchanged.
  Status ReadInto(int tag, Field required, std::int64_t& field);
  Status ReadInto(int tag, Field required, std::int32_t& field);
  Status ReadInto(int tag, Field required, std::string& field);
  Status ReadInto(int tag, Field required, ByteBuffer& field);
  Status ReadInto(int tag, Field required, StringMap& field);
  Status ReadInto(int tag, Field required, BytesMap& field);
  Status ReadInto(int tag, Field required, Unmarshaler& field);
  // A list field holds exactly the elements read, and becomes empty when the
  // field is absent (never "no list"); a failure leaves it unchanged.
  template <std::derived_from<Unmarshaler> T>
  Status ReadInto(int tag, Field required, std::vector<T>& field) {
    auto list = ReadListStruct<T>(tag, required);
    if (!list) return std::unexpected(std::move(list.error()));
    if (*list) {
      field = std::move(**list);
    } else {
      field.clear();
    }
    return {};
  }

 private:
  // Reads an element record's fields and its end marker, one level deeper.
  Status readElement(Unmarshaler& obj);
  Result<std::int64_t> beginList(int tag, Field required, bool& found);
  // The hot paths below answer with a plain flag and leave the error in
  // err_, so that a field read in order costs no error object at all.
  bool has(std::size_t n) const noexcept { return Remaining() >= n; }
  std::unexpected<Error> eof(std::size_t n) const;
  bool setError(std::unexpected<Error> e) {
    err_ = std::move(e.error());
    return false;
  }
  std::unexpected<Error> takeError() { return std::unexpected(std::move(err_)); }
  bool readHeadRaw(Head& h) noexcept;
  bool find(int target, Field required, Lookup& out);
  bool readInt(Type typ, std::int64_t& out);
  bool readString(Type typ, std::string& out);
  Status enter();
  void leave() noexcept { --depth_; }
  void advance(std::int64_t n) noexcept;

  ByteView data_;
  std::int64_t pos_ = 0;
  int depth_ = 0;
  Error err_;
};

inline Reader NewReader(ByteView data) noexcept {
  return Reader(data);
}

template <class Factory>
auto Reader::ReadListStruct(int tag, Field required, Factory&& make)
    -> Result<std::optional<std::vector<std::invoke_result_t<Factory&>>>> {
  using T = std::invoke_result_t<Factory&>;
  static_assert(std::derived_from<T, Unmarshaler>, "list elements must be records");
  bool found = false;
  auto count = beginList(tag, required, found);
  if (!count) return std::unexpected(std::move(count.error()));
  if (!found) return std::optional<std::vector<T>>{};
  std::vector<T> out;
  // beginList has already checked the count against the bytes left.
  if (*count > 0) out.reserve(static_cast<std::size_t>(*count));
  for (std::int64_t i = 0; i < *count; ++i) {
    auto head = ReadHead();
    if (!head) return std::unexpected(std::move(head.error()));
    if (head->type != TypeStructBegin) {
      if (auto s = Skip(head->type); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    // Read in place: a record is not moved after it is filled.
    auto& elem = out.emplace_back(make());
    if (auto s = readElement(elem); !s) return std::unexpected(std::move(s.error()));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace quillot::taf
