/*
 * Builds and parses the call packet. NewRequest fills a request's fixed fields, and WriteStruct
 * encodes records into its data map. Encode sizes the whole packet first, so the length prefix and
 * all ten fields go into one buffer. On the way back, Decode strips a recognised prefix and reads
 * fields by tag until the data runs out or tag 10 has passed; it unpacks field 7 into NewData
 * through decodeBuffer. ReadStruct then decodes one stored record on demand, letting "tRsp" and
 * "tResp" stand in for each other.
 */
#include "wup/wup.hpp"

#include <cassert>
#include <string>
#include <utility>

#include "core/hex.hpp"

namespace quillot::wup {

namespace {

constexpr std::int16_t kVersion = 3;
constexpr std::int32_t kDefaultTimeoutMS = 3000;
constexpr std::size_t kPrefixLen = 4;
constexpr std::size_t kRecordReserve = 1024;
// Tag of the last envelope field; anything after it is not ours to read.
constexpr int kLastTag = 10;

// Big-endian read of the first four bytes; the caller has already checked that four are there.
std::uint32_t readBE32(taf::ByteView b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

Request NewRequest(std::string servant, std::string fn, std::int32_t requestID) {
  Request r;
  r.Version = kVersion;
  r.RequestID = requestID;
  r.Servant = std::move(servant);
  r.Func = std::move(fn);
  r.Timeout = kDefaultTimeoutMS;
  return r;
}

::quillot::Status Request::WriteStruct(std::string_view key, const taf::Marshaler& value) {
  // Room for a typical request record (identity with its cookie) up front.
  taf::Writer w(kRecordReserve);
  if (auto s = w.WriteStruct(0, value); !s) return s;
  // A second record under the same key replaces the first.
  NewData.insert_or_assign(std::string(key), std::move(w).Take());
  return {};
}

Result<taf::ByteBuffer> Request::Encode() const {
  using taf::Writer;
  // Both sizes are known before writing, so the data map goes straight into
  // field 7 of the one output buffer: no writer of its own, no copies.
  const std::size_t dataSize = Writer::MapSize(0, NewData);
  const std::size_t bodySize =
      Writer::IntSize(1, Version) + Writer::IntSize(2, PacketType) + Writer::IntSize(3, Message) +
      Writer::IntSize(4, RequestID) + Writer::StringSize(5, Servant.size()) +
      Writer::StringSize(6, Func.size()) + Writer::BytesSize(7, dataSize) +
      Writer::IntSize(8, Timeout) + Writer::MapSize(9, Context) + Writer::MapSize(10, Status);
  // The prefix counts itself: a 20-byte body gives a total of 24, written as 00 00 00 18.
  const std::uint64_t total = bodySize + kPrefixLen;
  // Anything larger cannot be expressed in the 4-byte prefix.
  if (total > 0xFFFFFFFFu)
    return Fail(ErrorCode::kInvalidInput, "wup: 数据包过长: " + std::to_string(total));

  taf::ByteBuffer prefix;
  prefix.reserve(total);
  for (int shift = 24; shift >= 0; shift -= 8) {
    prefix.push_back(static_cast<std::uint8_t>(total >> shift));
  }
  // The writer takes over the buffer that already holds the prefix, so the fields are appended
  // after those four bytes.
  Writer body(std::move(prefix));
  // Field 7 is the data map as a byte array: head, element head, length, then
  // the map's own bytes.
  ::quillot::Status s = body.WriteInt16(1, Version);
  // Each write runs only if every earlier one succeeded, so the first error is the one returned.
  if (s) s = body.WriteInt8(2, PacketType);
  if (s) s = body.WriteInt32(3, Message);
  if (s) s = body.WriteInt32(4, RequestID);
  if (s) s = body.WriteString(5, Servant);
  if (s) s = body.WriteString(6, Func);
  if (s) s = body.WriteHead(7, taf::TypeSimpleList);
  if (s) s = body.WriteHead(0, taf::TypeInt8);
  if (s) s = body.WriteInt32(0, static_cast<std::int64_t>(dataSize));
  if (s) s = body.WriteMapStringBytes(0, NewData);
  if (s) s = body.WriteInt32(8, Timeout);
  if (s) s = body.WriteMapStringString(9, Context);
  if (s) s = body.WriteMapStringString(10, Status);
  if (!s) return std::unexpected(s.error());
  auto out = std::move(body).Take();
  // Holds only while each size term above matches what its write emits; changing how a field is
  // written needs the same change to its size term.
  assert(out.size() == total);
  return out;
}

taf::ByteView NormalizePayload(taf::ByteView data) {
  if (data.size() < kPrefixLen) return data;
  const std::uint64_t n = readBE32(data);
  // With 10 bytes of data, a prefix reading 10 (counts itself) or 6 (does not) is stripped; any
  // other value means the first four bytes belong to the body, and they are kept.
  if (n == data.size() || n + kPrefixLen == data.size()) return data.subspan(kPrefixLen);
  return data;
}

::quillot::Status Response::Decode(std::string_view data) {
  return Decode(taf::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

::quillot::Status Response::Decode(taf::ByteView data) {
  taf::Reader r(NormalizePayload(data));
  // Only the maps are cleared; scalar fields keep earlier values unless this packet carries them.
  Context.clear();
  Status.clear();
  NewData.clear();
  for (;;) {
    const std::int64_t headStart = r.Position();
    auto h = r.ReadHead();
    if (!h) {
      // Running out exactly between fields ends the packet.
      if (h.error().Is(ErrorCode::kEndOfData)) return {};
      return std::unexpected(std::move(h.error()));
    }
    // A tag past 10 ends decoding with success and leaves the rest unread.
    if (h->tag > kLastTag) return {};
    switch (h->tag) {
      case 1:
      case 2:
      case 3:
      case 4:
      case 8: {
        auto v = r.ReadIntValue(h->type);
        if (!v) return std::unexpected(std::move(v.error()));
        // Each field keeps the low bits of its width, taken as signed.
        const auto bits = static_cast<std::uint64_t>(*v);
        if (h->tag == 1) {
          Version = static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
        } else if (h->tag == 2) {
          PacketType = static_cast<std::int8_t>(static_cast<std::uint8_t>(bits));
        } else {
          const auto v32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
          (h->tag == 3 ? Message : h->tag == 4 ? RequestID : Timeout) = v32;
        }
        break;
      }
      case 5:
      case 6: {
        auto v = r.ReadStringValue(h->type);
        if (!v) return std::unexpected(std::move(v.error()));
        (h->tag == 5 ? Servant : Func) = std::move(*v);
        break;
      }
      case 7: {
        auto v = r.ReadBytesValue(h->type);
        if (!v) return std::unexpected(std::move(v.error()));
        Buffer = std::move(*v);
        // Buffer keeps the raw bytes even when decodeBuffer fails.
        if (auto s = decodeBuffer(); !s) return s;
        break;
      }
      case 9:
      case 10: {
        auto& target = h->tag == 9 ? Context : Status;
        // A field of any other type is skipped, and the map stays cleared.
        if (h->type == taf::TypeMap) {
          // Back to where the head began (one or two bytes), so the map read
          // finds its own head.
          if (auto s = r.Seek(headStart); !s) return s;
          auto m = r.ReadMapStringString(h->tag, taf::Field::kOptional);
          if (!m) return std::unexpected(std::move(m.error()));
          target = std::move(*m);
        } else if (auto s = r.Skip(h->type); !s) {
          return s;
        }
        // Tag 10 is the last field, so no further head is read after it.
        if (h->tag == kLastTag) return {};
        break;
      }
      default:
        if (auto s = r.Skip(h->type); !s) return s;
        break;
    }
  }
}

::quillot::Status Response::decodeBuffer() {
  // An empty field 7 leaves NewData empty, as Decode cleared it.
  if (Buffer.empty()) return {};
  taf::Reader r{taf::ByteView(Buffer)};
  auto m = r.ReadMapStringBytes(0, taf::Field::kOptional);
  if (!m) return std::unexpected(std::move(m.error()));
  NewData = std::move(*m);
  return {};
}

Result<bool> Response::ReadStruct(std::string_view key, taf::Unmarshaler& obj) const {
  auto lookup = [this](std::string_view k) -> const taf::ByteBuffer* {
    auto it = NewData.find(k);
    // An empty stored record counts as absent, so the other name is tried.
    return it == NewData.end() || it->second.empty() ? nullptr : &it->second;
  };
  const taf::ByteBuffer* found = lookup(key);
  if (found == nullptr && key == "tRsp") found = lookup("tResp");
  if (found == nullptr && key == "tResp") found = lookup("tRsp");
  if (found == nullptr) return false;

  taf::Reader r{taf::ByteView(*found)};
  auto h = r.ReadHead();
  if (!h) return std::unexpected(std::move(h.error()));
  // The record must open with a struct head, as WriteStruct frames it at tag 0.
  if (h->type != taf::TypeStructBegin) {
    return Fail(ErrorCode::kProtocol, "wup: " + std::string(key) + " 不是结构体响应: 0x" +
                                          HexNumber(std::to_underlying(h->type), 2));
  }
  if (auto s = obj.ReadFrom(r); !s) return std::unexpected(std::move(s.error()));
  // Consumes any fields obj left unread up to the struct's end, so a record with extra fields
  // still decodes.
  if (auto s = r.SkipToStructEnd(); !s) return std::unexpected(std::move(s.error()));
  // True means the record was found and decoded; false means no non-empty record exists under
  // either name.
  return true;
}

}  // namespace quillot::wup
