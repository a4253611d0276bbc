#include "taf/reader.hpp"

#include <limits>
#include <string>

namespace quillot::taf {

namespace {

// End-of-data texts of the byte source: nothing left at all, or only part of
// a multi-byte read.
constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

bool isEOF(const Error& e) {
  return e.message == kEOF;
}

// Type codes are shown as "0x" and two lowercase hex digits.
std::string hex2(Type typ) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string{'0', 'x', kDigits[(typ >> 4) & 0xF], kDigits[typ & 0xF]};
}

std::unexpected<Error> typeError(std::string_view what, Type typ) {
  return Fail("taf: " + std::string(what) + hex2(typ));
}

// Keeps the depth counter balanced on every return path.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool tooDeep() const { return depth_ > kMaxDepth; }

 private:
  int& depth_;
};

std::unexpected<Error> tooDeep() {
  return Fail("taf: 嵌套层数超过 " + std::to_string(kMaxDepth));
}

}  // namespace

Status Reader::Seek(std::int64_t pos) {
  if (pos < 0) return Fail("taf: seek 位置为负: " + std::to_string(pos));
  pos_ = pos;
  return {};
}

std::size_t Reader::Remaining() const noexcept {
  const auto size = static_cast<std::int64_t>(data_.size());
  return pos_ >= size ? 0 : static_cast<std::size_t>(size - pos_);
}

Status Reader::need(std::size_t n) const {
  if (n == 0) return {};
  const std::size_t rem = Remaining();
  if (rem == 0) return Fail(std::string(kEOF));
  if (rem < n) return Fail(std::string(kUnexpectedEOF));
  return {};
}

void Reader::advance(std::int64_t n) noexcept {
  // A declared length may point far past the end (or be negative): never move
  // backwards and never overflow; reads past the end report EOF.
  if (n <= 0) return;
  pos_ = n > std::numeric_limits<std::int64_t>::max() - pos_
             ? std::numeric_limits<std::int64_t>::max()
             : pos_ + n;
}

Result<Head> Reader::ReadHead() {
  if (auto s = need(1); !s) return std::unexpected(std::move(s.error()));
  const std::uint8_t b = data_[static_cast<std::size_t>(pos_++)];
  Head h{b >> 4, static_cast<Type>(b & 0x0F)};
  if (h.tag == 15) {
    if (auto s = need(1); !s) return std::unexpected(std::move(s.error()));
    h.tag = data_[static_cast<std::size_t>(pos_++)];
  }
  return h;
}

Result<Head> Reader::PeekHead() {
  const std::int64_t saved = pos_;
  auto h = ReadHead();
  pos_ = saved;
  return h;
}

Result<std::int64_t> Reader::ReadIntValue(Type typ) {
  int width = 0;
  switch (typ) {
    case TypeZero:
      return 0;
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
      return typeError("期望整数类型，实际 ", typ);
  }
  if (auto s = need(static_cast<std::size_t>(width)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | data_[static_cast<std::size_t>(pos_++)];
  // Sign-extend from the value's own width.
  const int shift = 64 - 8 * width;
  return static_cast<std::int64_t>(v << shift) >> shift;
}

Result<std::string> Reader::ReadStringValue(Type typ) {
  std::size_t len = 0;
  if (typ == TypeString1) {
    if (auto s = need(1); !s) return std::unexpected(std::move(s.error()));
    len = data_[static_cast<std::size_t>(pos_++)];
  } else if (typ == TypeString4) {
    if (auto s = need(4); !s) return std::unexpected(std::move(s.error()));
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | data_[static_cast<std::size_t>(pos_++)];
    len = v;
  } else {
    return typeError("期望字符串类型，实际 ", typ);
  }
  // Checked before the text is allocated: a 4-byte length cannot exhaust memory.
  if (auto s = need(len); !s) return std::unexpected(std::move(s.error()));
  std::string out(reinterpret_cast<const char*>(data_.data()) + pos_, len);
  advance(static_cast<std::int64_t>(len));
  return out;
}

Result<ByteBuffer> Reader::ReadBytesValue(Type typ) {
  if (typ != TypeSimpleList) return typeError("期望 bytes，实际 ", typ);
  auto elem = ReadHead();
  if (!elem) return std::unexpected(std::move(elem.error()));
  if (elem->type != TypeInt8) return typeError("bytes 元素类型不是 int8: ", elem->type);
  auto len = readLength();
  if (!len) return std::unexpected(std::move(len.error()));
  if (*len < 0 || *len > std::numeric_limits<std::int32_t>::max()) {
    return Fail("taf: bytes 长度异常: " + std::to_string(*len));
  }
  const auto n = static_cast<std::size_t>(*len);
  if (auto s = need(n); !s) return std::unexpected(std::move(s.error()));
  const auto* begin = data_.data() + pos_;
  ByteBuffer out(begin, begin + n);
  advance(*len);
  return out;
}

Result<std::int64_t> Reader::readLength() {
  auto h = ReadHead();
  if (!h) return std::unexpected(std::move(h.error()));
  return ReadIntValue(h->type);
}

Status Reader::Skip(Type typ) {
  switch (typ) {
    case TypeInt8:
      if (auto s = need(1); !s) return s;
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
      if (auto s = need(static_cast<std::size_t>(width)); !s) return s;
      std::int64_t len = 0;
      for (int i = 0; i < width; ++i) len = (len << 8) | data_[static_cast<std::size_t>(pos_++)];
      advance(len);
      return {};
    }
    case TypeMap:
    case TypeList: {
      DepthGuard guard(depth_);
      if (guard.tooDeep()) return tooDeep();
      auto count = readLength();
      if (!count) return std::unexpected(std::move(count.error()));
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
    case TypeStructBegin: {
      DepthGuard guard(depth_);
      if (guard.tooDeep()) return tooDeep();
      return SkipToStructEnd();
    }
    case TypeStructEnd:
    case TypeZero:
      return {};
    case TypeSimpleList: {
      auto elem = ReadHead();
      if (!elem) return std::unexpected(std::move(elem.error()));
      if (elem->type != TypeInt8) return typeError("simple list 元素类型异常: ", elem->type);
      auto len = readLength();
      if (!len) return std::unexpected(std::move(len.error()));
      advance(*len);
      return {};
    }
    default:
      return typeError("未知字段类型 ", typ);
  }
}

Status Reader::SkipToStructEnd() {
  for (;;) {
    auto h = ReadHead();
    if (!h) return std::unexpected(std::move(h.error()));
    if (h->type == TypeStructEnd) return {};
    if (auto s = Skip(h->type); !s) return s;
  }
}

Result<Lookup> Reader::findTag(int target, bool required) {
  for (;;) {
    const std::int64_t start = pos_;
    auto h = ReadHead();
    if (!h) {
      if (isEOF(h.error()) && !required) return Lookup{};
      return std::unexpected(std::move(h.error()));
    }
    if (h->type == TypeStructEnd) {
      pos_ = start;
      if (required) return Fail("taf: 未找到 tag=" + std::to_string(target) + "，已到结构尾");
      return Lookup{};
    }
    if (h->tag == target) return Lookup{h->type, true};
    if (h->tag > target) {
      pos_ = start;
      if (required)
        return Fail("taf: 未找到 tag=" + std::to_string(target) +
                    "，遇到 tag=" + std::to_string(h->tag));
      return Lookup{};
    }
    if (auto s = Skip(h->type); !s) return std::unexpected(std::move(s.error()));
  }
}

Result<std::int64_t> Reader::ReadInt64(int tag, bool required, std::int64_t def) {
  auto f = findTag(tag, required);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!f->found) return def;
  return ReadIntValue(f->type);
}

Result<std::int32_t> Reader::ReadInt32(int tag, bool required, std::int32_t def) {
  auto v = ReadInt64(tag, required, def);
  if (!v) return std::unexpected(std::move(v.error()));
  // A wider value keeps its low 32 bits.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
}

Result<std::string> Reader::ReadString(int tag, bool required, std::string def) {
  auto f = findTag(tag, required);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!f->found) return def;
  return ReadStringValue(f->type);
}

Result<ByteBuffer> Reader::ReadBytes(int tag, bool required, ByteBuffer def) {
  auto f = findTag(tag, required);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!f->found) return def;
  return ReadBytesValue(f->type);
}

namespace {

template <class Map, class ReadValue>
Result<Map> readMap(Reader& r, int tag, bool required, ReadValue readValue, bool* found = nullptr) {
  auto f = r.findTag(tag, required);
  if (!f) return std::unexpected(std::move(f.error()));
  if (found != nullptr) *found = f->found;
  if (!f->found) return Map{};
  if (f->type != TypeMap)
    return Fail("taf: tag=" + std::to_string(tag) + " 不是 map: " + hex2(f->type));
  auto count = r.readLength();
  if (!count) return std::unexpected(std::move(count.error()));
  // Entries are allocated one by one as they are read, so a count far larger
  // than the data ends with EOF, never with a huge reservation.
  Map out;
  for (std::int64_t i = 0; i < *count; ++i) {
    auto kh = r.ReadHead();
    if (!kh) return std::unexpected(std::move(kh.error()));
    auto key = r.ReadStringValue(kh->type);
    if (!key) return std::unexpected(std::move(key.error()));
    auto vh = r.ReadHead();
    if (!vh) return std::unexpected(std::move(vh.error()));
    auto value = readValue(vh->type);
    if (!value) return std::unexpected(std::move(value.error()));
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace

Result<StringMap> Reader::ReadMapStringString(int tag, bool required) {
  return readMap<StringMap>(*this, tag, required, [this](Type t) { return ReadStringValue(t); });
}

Result<BytesMap> Reader::ReadMapStringBytes(int tag, bool required) {
  return readMap<BytesMap>(*this, tag, required, [this](Type t) { return ReadBytesValue(t); });
}

Status Reader::readElement(Unmarshaler& obj) {
  DepthGuard guard(depth_);
  if (guard.tooDeep()) return tooDeep();
  if (auto s = obj.ReadFrom(*this); !s) return s;
  return SkipToStructEnd();
}

Result<bool> Reader::ReadStruct(int tag, bool required, Unmarshaler& obj) {
  auto f = findTag(tag, required);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!f->found) return false;
  if (f->type != TypeStructBegin) {
    return Fail("taf: tag=" + std::to_string(tag) + " 不是结构体: " + hex2(f->type));
  }
  if (auto s = readElement(obj); !s) return std::unexpected(std::move(s.error()));
  return true;
}

Result<std::int64_t> Reader::beginList(int tag, bool required, bool& found) {
  found = false;
  auto f = findTag(tag, required);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!f->found) return 0;
  if (f->type != TypeList) {
    return Fail("taf: tag=" + std::to_string(tag) + " 不是 list: " + hex2(f->type));
  }
  auto count = readLength();
  if (!count) return std::unexpected(std::move(count.error()));
  // Every element takes at least one byte: a larger count cannot be right, and
  // is refused before any room is reserved for it.
  if (*count > 0 && static_cast<std::uint64_t>(*count) > Remaining()) {
    return Fail(std::string(kUnexpectedEOF));
  }
  found = true;
  return *count;
}

Status Reader::ReadInto(int tag, bool required, std::int64_t& field) {
  auto v = ReadInt64(tag, required, field);
  if (!v) return std::unexpected(std::move(v.error()));
  field = *v;
  return {};
}

Status Reader::ReadInto(int tag, bool required, std::int32_t& field) {
  auto v = ReadInt32(tag, required, field);
  if (!v) return std::unexpected(std::move(v.error()));
  field = *v;
  return {};
}

Status Reader::ReadInto(int tag, bool required, std::string& field) {
  auto f = findTag(tag, required);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!f->found) return {};
  auto v = ReadStringValue(f->type);
  if (!v) return std::unexpected(std::move(v.error()));
  field = std::move(*v);
  return {};
}

Status Reader::ReadInto(int tag, bool required, ByteBuffer& field) {
  auto f = findTag(tag, required);
  if (!f) return std::unexpected(std::move(f.error()));
  if (!f->found) return {};
  auto v = ReadBytesValue(f->type);
  if (!v) return std::unexpected(std::move(v.error()));
  field = std::move(*v);
  return {};
}

Status Reader::ReadInto(int tag, bool required, StringMap& field) {
  bool found = false;
  auto m = readMap<StringMap>(
      *this, tag, required, [this](Type t) { return ReadStringValue(t); }, &found);
  if (!m) return std::unexpected(std::move(m.error()));
  if (found) field = std::move(*m);
  return {};
}

Status Reader::ReadInto(int tag, bool required, BytesMap& field) {
  bool found = false;
  auto m = readMap<BytesMap>(
      *this, tag, required, [this](Type t) { return ReadBytesValue(t); }, &found);
  if (!m) return std::unexpected(std::move(m.error()));
  if (found) field = std::move(*m);
  return {};
}

Status Reader::ReadInto(int tag, bool required, Unmarshaler& field) {
  auto found = ReadStruct(tag, required, field);
  if (!found) return std::unexpected(std::move(found.error()));
  return {};
}

}  // namespace quillot::taf
