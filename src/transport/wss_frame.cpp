/*
 * Builds the frames a client sends and parses the frames a server sends into whole messages or
 * control frames. EncodeWSSFrame writes one final masked frame in a single buffer. WSSFrameReader
 * takes bytes through Prepare and Commit (or Append), and Next parses them from offset_ on.
 * Fragments of one data message gather in message_ across Next calls, with inMessage_ marking that
 * one is under way. Any protocol breach comes back as a kProtocol error, and the reader is then
 * left unusable.
 */
#include "transport/wss_frame.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/text.hpp"

namespace quillot::transport {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kRsv1 = 0x40;
constexpr std::uint8_t kRsv23 = 0x30;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::size_t kMaxControlPayload = 125;

// Control opcodes are 0x8 to 0xF, the values with bit 3 set.
bool IsControl(std::uint8_t opcode) {
  return (opcode & 0x8) != 0;
}

// The six named opcodes fall through to true; any other 4-bit value, such as 0x3 or 0xB, reaches
// the false below.
bool IsKnown(std::uint8_t opcode) {
  switch (static_cast<WSSOpcode>(opcode)) {
    case WSSOpcode::kContinuation:
    case WSSOpcode::kText:
    case WSSOpcode::kBinary:
    case WSSOpcode::kClose:
    case WSSOpcode::kPing:
    case WSSOpcode::kPong:
      return true;
  }
  return false;
}

std::unexpected<Error> Broken(std::string what) {
  return Fail(ErrorCode::kProtocol, Cat("bad frame: ", what));
}

}  // namespace

// The reserve of 14 covers the longest header: 2 bytes, an 8-byte length and the 4-byte mask. For
// example, n = 200 gives a second byte of 0xFE (masked, 126) followed by 0x00 0xC8.
taf::ByteBuffer EncodeWSSFrame(WSSOpcode opcode, bool compressed, taf::ByteView payload,
                               WSSMaskKey mask) {
  const std::size_t n = payload.size();
  taf::ByteBuffer out;
  out.reserve(14 + n);
  out.push_back(static_cast<std::uint8_t>(kFin | (compressed ? kRsv1 : 0) |
                                          static_cast<std::uint8_t>(opcode)));
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(kMasked | n));
  } else if (n <= 0xFFFF) {
    out.push_back(kMasked | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(kMasked | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> shift));
  }
  out.insert(out.end(), mask.begin(), mask.end());
  // Byte i of the payload is XORed with mask[i % 4], so the mask repeats every four bytes.
  for (std::size_t i = 0; i < n; ++i) out.push_back(payload[i] ^ mask[i % 4]);
  return out;
}

// The returned span points into buffer_ and is valid only until the next call that resizes it. For
// example, offset_ 10 and committed_ 30 become offset_ 0 and committed_ 20, and the buffer grows
// to 20 + n.
std::span<std::uint8_t> WSSFrameReader::Prepare(std::size_t n) {
  // What was handed out already goes first, so the buffer never holds more
  // than the frame under way and the new bytes.
  if (offset_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    committed_ -= offset_;
    offset_ = 0;
  }
  buffer_.resize(committed_ + n);
  return {buffer_.data() + committed_, n};
}

void WSSFrameReader::Commit(std::size_t used) {
  // used is clamped to the room Prepare gave, and the resize drops whatever room was not written.
  committed_ += std::min(used, buffer_.size() - committed_);
  buffer_.resize(committed_);
}

void WSSFrameReader::Append(taf::ByteView bytes) {
  auto room = Prepare(bytes.size());
  // The guard skips memcpy for an empty view, whose data pointer may be null.
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

Result<std::optional<WSSIncoming>> WSSFrameReader::Next() {
  // Called on every way out that consumed bytes: an idle session keeps no buffer.
  const auto release = [this] {
    if (offset_ == committed_) {
      buffer_ = taf::ByteBuffer{};
      offset_ = committed_ = 0;
    }
  };
  // The loop only goes round after a non-final fragment, to try the next frame already in the
  // buffer.
  for (;;) {
    const std::uint8_t* p = buffer_.data() + offset_;
    const std::size_t avail = committed_ - offset_;
    if (avail < 2) return std::nullopt;
    const bool fin = (p[0] & kFin) != 0;
    const bool rsv1 = (p[0] & kRsv1) != 0;
    const std::uint8_t opcode = p[0] & 0x0F;
    const std::uint8_t len7 = p[1] & 0x7F;

    // Everything the first two bytes can break is refused before waiting
    // for the rest of the frame.
    if ((p[0] & kRsv23) != 0) return Broken("reserved bits set");
    if (!IsKnown(opcode)) return Broken(Cat("unknown opcode ", static_cast<int>(opcode)));
    // A server's frames must not be masked.
    if ((p[1] & kMasked) != 0) return Broken("masked frame from the server");
    if (IsControl(opcode)) {
      if (!fin) return Broken("fragmented control frame");
      // A len7 of 126 or 127 announces an extended length, so this also refuses any control frame
      // that uses one.
      if (len7 > kMaxControlPayload) return Broken("control frame above 125 bytes");
      if (rsv1) return Broken("compressed control frame");
    } else if (opcode == static_cast<std::uint8_t>(WSSOpcode::kContinuation)) {
      // A continuation is valid only while a fragmented message is open, and a new data opcode
      // only while none is.
      if (!inMessage_) return Broken("continuation without a message");
      if (rsv1) return Broken("compression bit on a continuation");
    } else {
      if (inMessage_) return Broken("new message inside a fragmented one");
      if (rsv1 && !compressedAllowed_) return Broken("compressed message without agreement");
    }

    std::size_t header = 2;
    std::uint64_t len = len7;
    if (len7 == 126) {
      header += 2;
      if (avail < header) return std::nullopt;
      len = static_cast<std::uint64_t>(p[2]) << 8 | p[3];
      // The 16-bit form must carry at least 126, since smaller lengths fit in the 7-bit field.
      if (len < 126) return Broken("length not in its shortest form");
    } else if (len7 == 127) {
      header += 8;
      if (avail < header) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
      // The top bit of the 64-bit length must be clear.
      if (len >> 63 != 0) return Broken("length above 2^63");
      if (len <= 0xFFFF) return Broken("length not in its shortest form");
    }
    // The message limit is checked before the payload arrives, so an oversized message is refused
    // before it is buffered. The limit counts all fragments so far and applies to the payload as
    // it is on the wire.
    const std::size_t sofar = inMessage_ ? message_.payload.size() : 0;
    if (len > maxMessage_ || sofar + len > maxMessage_)
      return Fail(ErrorCode::kProtocol, Cat("message above the limit of ", maxMessage_, " bytes"));
    // The header is complete here, but the payload is not yet all in, so the frame waits.
    if (avail - header < len) return std::nullopt;

    const std::uint8_t* body = p + header;
    const auto n = static_cast<std::size_t>(len);
    // The frame is consumed before its bytes are copied out; body stays valid because nothing
    // resizes buffer_ before the copy.
    offset_ += header + n;

    if (IsControl(opcode)) {
      // A close body holds a 2-byte code, so a single byte cannot be valid.
      if (opcode == static_cast<std::uint8_t>(WSSOpcode::kClose) && n == 1)
        return Broken("close frame with a one-byte body");
      WSSIncoming control{static_cast<WSSOpcode>(opcode), false, taf::ByteBuffer(body, body + n)};
      release();
      return control;
    }
    // Only the first fragment sets the opcode and the compressed flag; continuations just add
    // payload.
    if (!inMessage_) message_ = WSSIncoming{static_cast<WSSOpcode>(opcode), rsv1, {}};
    message_.payload.insert(message_.payload.end(), body, body + n);
    if (!fin) {
      inMessage_ = true;
      continue;
    }
    inMessage_ = false;
    // message_ is reset after the move so that no moved-from state leaks into the next message.
    WSSIncoming done = std::move(message_);
    message_ = WSSIncoming{};
    release();
    return done;
  }
}

}  // namespace quillot::transport
