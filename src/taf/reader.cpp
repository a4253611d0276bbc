/*
 * Decodes the tagged encoding by moving one offset, pos_, through a borrowed byte view. A head
 * byte holds a tag in its high nibble, where 15 means the tag follows in the next byte, and a type
 * code in its low nibble. The value readers then consume the payload that type implies. Field
 * readers call find to scan forward through a record's ascending tags, skipping lower tags with
 * Skip, and then read the value in place. Internal readers report failure with a bool and park the
 * error in err_, which the Result-returning wrappers move out with takeError. Skip, nested records
 * and list elements share depth_ through DepthGuard.
 */
#include "taf/reader.hpp"

#include <limits>
#include <string>
#include <utility>

#include "core/hex.hpp"

namespace quillot::taf {

namespace {

// End-of-data texts of the byte source: nothing left at all, or only part of
// a multi-byte read.
constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

// Type codes are shown as "0x" and two lowercase hex digits.
std::string hex2(Type typ) {
  return "0x" + HexNumber(std::to_underlying(typ), 2);
}

// Builds a protocol error whose text is the given phrase followed directly by the type code, so
// what must end with its own separator.
std::unexpected<Error> typeError(std::string_view what, Type typ) {
  return Fail(ErrorCode::kProtocol, "taf: " + std::string(what) + hex2(typ));
}

// Keeps the depth counter balanced on every return path.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  // Checked after the increment, so with kMaxDepth at 100 the 101st nested level is refused, and
  // the destructor still undoes that increment on the refusal path.
  bool tooDeep() const { return depth_ > kMaxDepth; }

 private:
  int& depth_;
};

std::unexpected<Error> tooDeep() {
  return Fail(ErrorCode::kProtocol, "taf: 嵌套层数超过 " + std::to_string(kMaxDepth));
}

}  // namespace

// Only the offset is stored; nothing is compared with the buffer until the next read, where has()
// sees Remaining() of 0.
Status Reader::Seek(std::int64_t pos) {
  if (pos < 0) return Fail(ErrorCode::kInvalidInput, "taf: seek 位置为负: " + std::to_string(pos));
  pos_ = pos;
  return {};
}

// A head read (n of 1) at the very end gives EOF. A 4-byte read with two bytes left gives
// unexpected EOF. Any read with nothing left gives EOF.
std::unexpected<Error> Reader::eof(std::size_t n) const {
  // Nothing left at all, or only part of what a multi-byte read needs.
  return Fail(ErrorCode::kEndOfData,
              std::string(Remaining() == 0 || n <= 1 ? kEOF : kUnexpectedEOF));
}

void Reader::advance(std::int64_t n) noexcept {
  // A declared length may point far past the end (or be negative): never move
  // backwards and never overflow; reads past the end report EOF.
  if (n <= 0) return;
  // With pos_ at 10 and n at INT64_MAX the sum would overflow, so pos_ saturates at the maximum
  // and Remaining() then reports 0.
  pos_ = n > std::numeric_limits<std::int64_t>::max() - pos_
             ? std::numeric_limits<std::int64_t>::max()
             : pos_ + n;
}

bool Reader::readHeadRaw(Head& h) noexcept {
  if (!has(1)) return false;
  // Byte 0x2A gives tag 2 with type 10 (TypeStructBegin). Bytes 0xF3 0x20 give tag 32 with type 3.
  const std::uint8_t b = data_[static_cast<std::size_t>(pos_++)];
  h.tag = b >> 4;
  h.type = static_cast<Type>(b & 0x0F);
  // Tag nibble 15 is the escape for tags 15 to 255, matching the writer's two-byte head.
  if (h.tag == 15) {
    // The first byte stays consumed when the tag byte is missing.
    if (!has(1)) return false;
    h.tag = data_[static_cast<std::size_t>(pos_++)];
  }
  return true;
}

Result<Head> Reader::ReadHead() {
  Head h;
  if (!readHeadRaw(h)) return eof(1);
  return h;
}

Result<Head> Reader::PeekHead() {
  const std::int64_t saved = pos_;
  auto h = ReadHead();
  pos_ = saved;
  return h;
}

// TypeZero has no payload and decodes to 0. The other integer types read 1, 2, 4 or 8 big-endian
// bytes; every other type is a type error parked in err_.
bool Reader::readInt(Type typ, std::int64_t& out) {
  std::size_t width = 0;
  switch (typ) {
    case TypeZero:
      out = 0;
      return true;
    case TypeInt8:
      width = 1;
      break;
    case TypeInt16:
      width = 2;
      break;
    case TypeInt32:
      width = 4;
      break;
    case TypeInt64:
      width = 8;
      break;
    default:
      return setError(typeError("期望整数类型，实际 ", typ));
  }
  if (!has(width)) return setError(eof(width));
  const std::uint8_t* p = data_.data() + pos_;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  // The position moves only after has(width) succeeded, so a short read leaves pos_ at the
  // payload.
  pos_ += static_cast<std::int64_t>(width);
  // Sign-extend from the value's own width.
  const int shift = 64 - 8 * static_cast<int>(width);
  // Width 2 with bytes 0xFF 0xFE gives v of 0xFFFE and shift 48, and the arithmetic shift back
  // yields -2.
  out = static_cast<std::int64_t>(v << shift) >> shift;
  return true;
}

Result<std::int64_t> Reader::ReadIntValue(Type typ) {
  std::int64_t v = 0;
  // The error readInt just parked in err_ is moved out, so this must directly follow the failing
  // call.
  if (!readInt(typ, v)) return takeError();
  return v;
}

bool Reader::readString(Type typ, std::string& out) {
  std::size_t len = 0;
  if (typ == TypeString1) {
    if (!has(1)) return setError(eof(1));
    // A one-byte length covers 0 to 255.
    len = data_[static_cast<std::size_t>(pos_++)];
  } else if (typ == TypeString4) {
    if (!has(4)) return setError(eof(4));
    const std::uint8_t* p = data_.data() + pos_;
    // Bytes 00 00 01 2C give a length of 300.
    len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    pos_ += 4;
  } else {
    return setError(typeError("期望字符串类型，实际 ", typ));
  }
  // Checked before the text is allocated: a 4-byte length cannot exhaust memory.
  if (!has(len)) return setError(eof(len));
  // assign replaces whatever out held before, which lets ReadInto reuse a field's storage.
  out.assign(reinterpret_cast<const char*>(data_.data()) + pos_, len);
  advance(static_cast<std::int64_t>(len));
  return true;
}

Result<std::string> Reader::ReadStringValue(Type typ) {
  std::string out;
  if (!readString(typ, out)) return takeError();
  return out;
}

Result<ByteBuffer> Reader::ReadBytesValue(Type typ) {
  // A byte array travels as a simple list: an element head that must say int8, then a length
  // carried as an integer with its own head, then the raw bytes.
  if (typ != TypeSimpleList) return typeError("期望 bytes，实际 ", typ);
  Head elem;
  if (!readHeadRaw(elem)) return eof(1);
  if (elem.type != TypeInt8) return typeError("bytes 元素类型不是 int8: ", elem.type);
  auto len = readLength();
  if (!len) return std::unexpected(std::move(len.error()));
  // Negative lengths and lengths above INT32_MAX are refused here, before the cast to size_t,
  // where a negative value would wrap to a huge count.
  if (*len < 0 || *len > std::numeric_limits<std::int32_t>::max()) {
    return Fail(ErrorCode::kProtocol, "taf: bytes 长度异常: " + std::to_string(*len));
  }
  const auto n = static_cast<std::size_t>(*len);
  if (!has(n)) return eof(n);
  const auto* begin = data_.data() + pos_;
  ByteBuffer out(begin, begin + n);
  advance(*len);
  return out;
}

// Any integer type is accepted, so a count of 0 may arrive as TypeZero with no payload. A
// non-integer head type comes back as a type error.
Result<std::int64_t> Reader::readLength() {
  Head h;
  if (!readHeadRaw(h)) return eof(1);
  return ReadIntValue(h.type);
}

Status Reader::Skip(Type typ) {
  switch (typ) {
    case TypeInt8:
      if (!has(1)) return eof(1);
      advance(1);
      return {};
    case TypeInt16:
      advance(2);
      return {};
    case TypeInt32:
    case TypeFloat:
      advance(4);
      return {};
    case TypeInt64:
    case TypeDouble:
      advance(8);
      return {};
    case TypeString1:
    case TypeString4: {
      // Only the length is read; the text itself is passed over unchecked.
      const int width = typ == TypeString1 ? 1 : 4;
      if (!has(static_cast<std::size_t>(width))) return eof(static_cast<std::size_t>(width));
      std::int64_t len = 0;
      // Same big-endian decoding as readString, but the length goes to advance, which saturates. A
      // length pointing past the end leaves the next read at EOF.
      for (int i = 0; i < width; ++i) len = (len << 8) | data_[static_cast<std::size_t>(pos_++)];
      advance(len);
      return {};
    }
    case TypeMap:
    case TypeList: {
      // The guard lives for the whole case, so the recursive Skip calls for nested values see the
      // raised depth.
      DepthGuard guard(depth_);
      if (guard.tooDeep()) return tooDeep();
      auto count = readLength();
      if (!count) return std::unexpected(std::move(count.error()));
      // A map entry is a key and a value, each with its own head, so each counted entry consumes
      // two values.
      const int values = typ == TypeMap ? 2 : 1;
      // Every value costs at least one head byte, so this loop ends with the data.
      for (std::int64_t i = 0; i < *count; ++i) {
        for (int v = 0; v < values; ++v) {
          auto h = ReadHead();
          if (!h) return std::unexpected(std::move(h.error()));
          if (auto s = Skip(h->type); !s) return s;
        }
      }
      return {};
    }
    // The struct's fields and its end marker are consumed by SkipToStructEnd, one level deeper.
    case TypeStructBegin: {
      DepthGuard guard(depth_);
      if (guard.tooDeep()) return tooDeep();
      return SkipToStructEnd();
    }
    // An end marker and a zero carry no payload.
    case TypeStructEnd:
    case TypeZero:
      return {};
    case TypeSimpleList: {
      auto elem = ReadHead();
      if (!elem) return std::unexpected(std::move(elem.error()));
      if (elem->type != TypeInt8) return typeError("simple list 元素类型异常: ", elem->type);
      auto len = readLength();
      if (!len) return std::unexpected(std::move(len.error()));
      // advance ignores a negative length, and a length beyond the data leaves the position past
      // the end.
      advance(*len);
      return {};
    }
    default:
      return typeError("未知字段类型 ", typ);
  }
}

// Reads heads until one has type StructEnd, skipping every other field with all its nested
// content. Running out of data before the marker returns the head's EOF error.
Status Reader::SkipToStructEnd() {
  for (;;) {
    auto h = ReadHead();
    if (!h) return std::unexpected(std::move(h.error()));
    if (h->type == TypeStructEnd) return {};
    if (auto s = Skip(h->type); !s) return s;
  }
}

// Fields come in ascending tag order, so a lower tag is skipped, and a higher tag or the end
// marker proves the target absent. Looking for tag 3 over fields 1, 2, 5: fields 1 and 2 are
// skipped, 5 stops the scan with pos_ put back at its head, and a later lookup for tag 5 finds it.
bool Reader::find(int target, Field required, Lookup& out) {
  out = Lookup{};
  for (;;) {
    const std::int64_t start = pos_;
    Head h;
    if (!readHeadRaw(h)) {
      // Running out between fields only means the field is absent.
      return required == Field::kRequired ? setError(eof(1)) : true;
    }
    if (h.type == TypeStructEnd) {
      pos_ = start;
      if (required == Field::kRequired)
        return setError(Fail(ErrorCode::kProtocol,
                             "taf: 未找到 tag=" + std::to_string(target) + "，已到结构尾"));
      return true;
    }
    if (h.tag == target) {
      // On a match the head stays consumed and pos_ sits at the value, ready for the typed read.
      out = Lookup{h.type, true};
      return true;
    }
    if (h.tag > target) {
      pos_ = start;
      if (required == Field::kRequired) {
        return setError(Fail(ErrorCode::kProtocol, "taf: 未找到 tag=" + std::to_string(target) +
                                                       "，遇到 tag=" + std::to_string(h.tag)));
      }
      return true;
    }
    // A malformed skipped field ends the lookup with that field's error.
    if (auto s = Skip(h.type); !s) return setError(std::unexpected(std::move(s.error())));
  }
}

Result<Lookup> Reader::findTag(int target, Field required) {
  Lookup l;
  if (!find(target, required, l)) return takeError();
  return l;
}

// def doubles as the output, so an absent field returns it unchanged.
Result<std::int64_t> Reader::ReadInt64(int tag, Field required, std::int64_t def) {
  Lookup l;
  if (!find(tag, required, l)) return takeError();
  if (l.found) {
    if (!readInt(l.type, def)) return takeError();
  }
  return def;
}

Result<std::int32_t> Reader::ReadInt32(int tag, Field required, std::int32_t def) {
  // def is widened for the call and comes back unchanged through the cast when the field is
  // absent. A stored 4294967297 becomes 1.
  auto v = ReadInt64(tag, required, def);
  if (!v) return std::unexpected(std::move(v.error()));
  // A wider value keeps its low 32 bits.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
}

Result<std::string> Reader::ReadString(int tag, Field required, std::string def) {
  Lookup l;
  if (!find(tag, required, l)) return takeError();
  // A type mismatch surfaces from ReadStringValue after the field's head has been consumed.
  if (!l.found) return def;
  return ReadStringValue(l.type);
}

Result<ByteBuffer> Reader::ReadBytes(int tag, Field required, ByteBuffer def) {
  Lookup l;
  if (!find(tag, required, l)) return takeError();
  if (!l.found) return def;
  return ReadBytesValue(l.type);
}

namespace {

// Shared by the map readers and the in-place forms. found reports whether the tag was present, so
// in-place callers can tell an absent map from an empty one.
template <class Map, class ReadValue>
Result<Map> readMap(Reader& r, int tag, Field required, ReadValue readValue,
                    bool* found = nullptr) {
  auto f = r.findTag(tag, required);
  if (!f) return std::unexpected(std::move(f.error()));
  if (found != nullptr) *found = f->found;
  if (!f->found) return Map{};
  if (f->type != TypeMap)
    return Fail(ErrorCode::kProtocol,
                "taf: tag=" + std::to_string(tag) + " 不是 map: " + hex2(f->type));
  auto count = r.readLength();
  if (!count) return std::unexpected(std::move(count.error()));
  // Every entry takes at least two head bytes: a larger count cannot be right
  // and is refused before anything is read for it.
  if (*count > 0 && static_cast<std::uint64_t>(*count) > r.Remaining() / 2) {
    return Fail(ErrorCode::kEndOfData, std::string(kUnexpectedEOF));
  }
  Map out;
  for (std::int64_t i = 0; i < *count; ++i) {
    auto kh = r.ReadHead();
    if (!kh) return std::unexpected(std::move(kh.error()));
    // Keys must be strings. Values go through the readValue callback, which reports its own type
    // errors.
    auto key = r.ReadStringValue(kh->type);
    if (!key) return std::unexpected(std::move(key.error()));
    auto vh = r.ReadHead();
    if (!vh) return std::unexpected(std::move(vh.error()));
    auto value = readValue(vh->type);
    if (!value) return std::unexpected(std::move(value.error()));
    // A repeated key keeps the later value.
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace

Result<StringMap> Reader::ReadMapStringString(int tag, Field required) {
  // The lambda reads through this, the same reader passed as r, so both share one position.
  return readMap<StringMap>(*this, tag, required, [this](Type t) { return ReadStringValue(t); });
}

Result<BytesMap> Reader::ReadMapStringBytes(int tag, Field required) {
  return readMap<BytesMap>(*this, tag, required, [this](Type t) { return ReadBytesValue(t); });
}

// ReadFrom reads the fields it knows. SkipToStructEnd then consumes any trailing fields it left
// and the end marker, leaving the position after the record for the caller.
Status Reader::readElement(Unmarshaler& obj) {
  DepthGuard guard(depth_);
  if (guard.tooDeep()) return tooDeep();
  if (auto s = obj.ReadFrom(*this); !s) return s;
  return SkipToStructEnd();
}

Result<bool> Reader::ReadStruct(int tag, Field required, Unmarshaler& obj) {
  auto f = findTag(tag, required);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!f->found) return false;
  if (f->type != TypeStructBegin) {
    return Fail(ErrorCode::kProtocol,
                "taf: tag=" + std::to_string(tag) + " 不是结构体: " + hex2(f->type));
  }
  // The head was consumed by findTag, so readElement starts at the record's first field.
  if (auto s = readElement(obj); !s) return std::unexpected(std::move(s.error()));
  return true;
}

// found is set only after the count passes its checks, so a failure or an absent field leaves it
// false. A negative count passes through and yields no elements, because callers loop while i <
// count.
Result<std::int64_t> Reader::beginList(int tag, Field required, bool& found) {
  found = false;
  auto f = findTag(tag, required);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!f->found) return 0;
  if (f->type != TypeList) {
    return Fail(ErrorCode::kProtocol,
                "taf: tag=" + std::to_string(tag) + " 不是 list: " + hex2(f->type));
  }
  auto count = readLength();
  if (!count) return std::unexpected(std::move(count.error()));
  // Every element takes at least one byte: a larger count cannot be right, and
  // is refused before any room is reserved for it.
  if (*count > 0 && static_cast<std::uint64_t>(*count) > Remaining()) {
    return Fail(ErrorCode::kEndOfData, std::string(kUnexpectedEOF));
  }
  found = true;
  return *count;
}

// field is assigned only after readInt succeeds, so a failure leaves it as it was.
Status Reader::ReadInto(int tag, Field required, std::int64_t& field) {
  Lookup l;
  if (!find(tag, required, l)) return takeError();
  if (!l.found) return {};
  std::int64_t v = 0;
  if (!readInt(l.type, v)) return takeError();
  field = v;
  return {};
}

Status Reader::ReadInto(int tag, Field required, std::int32_t& field) {
  Lookup l;
  if (!find(tag, required, l)) return takeError();
  if (!l.found) return {};
  std::int64_t v = 0;
  if (!readInt(l.type, v)) return takeError();
  // A wider value keeps its low 32 bits.
  field = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return {};
}

Status Reader::ReadInto(int tag, Field required, std::string& field) {
  Lookup l;
  if (!find(tag, required, l)) return takeError();
  if (!l.found) return {};
  // Straight into the field's own storage (its capacity is reused); every
  // check comes before the assignment, so a failure leaves it unchanged.
  if (!readString(l.type, field)) return takeError();
  return {};
}

Status Reader::ReadInto(int tag, Field required, ByteBuffer& field) {
  // The array is built in a fresh buffer and then moved in, so field keeps its old contents on any
  // failure.
  auto f = findTag(tag, required);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!f->found) return {};
  auto v = ReadBytesValue(f->type);
  if (!v) return std::unexpected(std::move(v.error()));
  field = std::move(*v);
  return {};
}

// The map is built separately and moved in only when the tag was present, so an absent map keeps
// field's entries instead of clearing them.
Status Reader::ReadInto(int tag, Field required, StringMap& field) {
  bool found = false;
  auto m = readMap<StringMap>(
      *this, tag, required, [this](Type t) { return ReadStringValue(t); }, &found);
  if (!m) return std::unexpected(std::move(m.error()));
  if (found) field = std::move(*m);
  return {};
}

Status Reader::ReadInto(int tag, Field required, BytesMap& field) {
  bool found = false;
  auto m = readMap<BytesMap>(
      *this, tag, required, [this](Type t) { return ReadBytesValue(t); }, &found);
  if (!m) return std::unexpected(std::move(m.error()));
  if (found) field = std::move(*m);
  return {};
}

// The found flag is dropped: an absent record leaves field as it was.
Status Reader::ReadInto(int tag, Field required, Unmarshaler& field) {
  auto found = ReadStruct(tag, required, field);
  if (!found) return std::unexpected(std::move(found.error()));
  return {};
}

}  // namespace quillot::taf
