// WebSocket framing as a client speaks it, with no I/O: the frames it sends
// (always masked, one frame per message) and a reader that turns the bytes a
// server sends into whole messages and control frames. A frame that breaks
// the protocol is an error, never a guess; nothing is buffered beyond one
// message of at most the reader's limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "taf/type.hpp"

namespace quillot::transport {

enum class WSSOpcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes a client sends.
inline constexpr std::uint16_t kWSSCloseNormal = 1000;

using WSSMaskKey = std::array<std::uint8_t, 4>;

// One final frame carrying payload, masked with mask. compressed sets the
// bit that marks a compressed message (data frames only).
taf::ByteBuffer EncodeWSSFrame(WSSOpcode opcode, bool compressed, taf::ByteView payload,
                               WSSMaskKey mask);

// A whole message (fragments joined) or a control frame.
struct WSSIncoming {
  WSSOpcode opcode = WSSOpcode::kBinary;  // kText, kBinary, kClose, kPing or kPong
  bool compressed = false;                // a data message whose payload is deflated
  taf::ByteBuffer payload;
};

class WSSFrameReader {
 public:
  // maxMessage bounds one message's payload on the wire; compressedAllowed is
  // whether compression was agreed on (otherwise the bit is an error).
  WSSFrameReader(std::size_t maxMessage, bool compressedAllowed)
      : maxMessage_(maxMessage), compressedAllowed_(compressedAllowed) {}

  // Room for up to n more bytes; Commit says how many were written there.
  std::span<std::uint8_t> Prepare(std::size_t n);
  void Commit(std::size_t used);
  // Prepare + copy + Commit.
  void Append(taf::ByteView bytes);

  // The next message or control frame once complete; nullopt while more
  // bytes are needed. After an error the reader must not be used again.
  Result<std::optional<WSSIncoming>> Next();

  // Holds no memory between messages: the buffers are given back as soon as
  // what they held has been handed out.
  bool Empty() const { return buffer_.empty() && !inMessage_; }

 private:
  const std::size_t maxMessage_;
  const bool compressedAllowed_;
  taf::ByteBuffer buffer_;  // bytes not yet parsed, from offset_ on
  std::size_t offset_ = 0;
  std::size_t committed_ = 0;  // bytes of buffer_ holding data (the rest is Prepare's room)
  bool inMessage_ = false;     // a fragmented data message is under way
  WSSIncoming message_;        // its fragments so far
};

}  // namespace quillot::transport
