// Per-message compression of a WebSocket session, with no I/O: the offer a
// client makes, the terms a server's answer sets, our compressor and the
// decompressor of what the server sends.
//
// Our messages are each compressed on their own, never against earlier ones:
// a compressor may always choose not to refer back, so the peer decodes them
// as it would any other, and a session keeps no compressor state at all. The
// server may refer back (unless it agreed not to), so a session keeps the
// text it has received, up to the server's window, as the dictionary for the
// next message; zlib's own state lives once per thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "taf/type.hpp"

namespace quillot::transport {

// Our compressor's settings (a 2^10-byte window, small hash tables, the
// fastest level): our messages are a few hundred bytes, where more costs time
// per call and gains almost nothing. The offer names this window, so the
// server knows no message of ours refers further back.
inline constexpr int kWSSDeflateWindowBits = 10;
inline constexpr int kWSSDeflateMemLevel = 2;
inline constexpr int kWSSDeflateLevel = 1;

// The Sec-WebSocket-Extensions value of our upgrade request.
std::string WSSDeflateOffer();

// What the server's answer agreed to.
struct WSSDeflateTerms {
  bool enabled = false;                  // messages may be compressed both ways
  int serverWindowBits = 15;             // how far back the server's messages may refer
  bool serverNoContextTakeover = false;  // each server message stands alone
  int clientWindowBits = 15;             // the most our compressor may use
};

// The terms of the server's Sec-WebSocket-Extensions (empty: none). An answer
// that does not name permessage-deflate, or names it with parameters that make
// no sense, leaves compression off.
WSSDeflateTerms ParseWSSDeflateAnswer(std::string_view extensions);

// message compressed as one self-contained message body (the final
// 00 00 FF FF left off), with at most 2^windowBits of window.
Result<taf::ByteBuffer> WSSCompress(taf::ByteView message, int windowBits);

// zlib takes a raw window of 2^8 as 2^9, so a server that agreed to 8 bits
// and compresses with zlib refers up to 512 bytes back.
inline constexpr int kZlibMinWindowBits = 9;

class WSSInflater {
 public:
  explicit WSSInflater(const WSSDeflateTerms& terms)
      : windowBytes_(std::size_t{1} << std::max(terms.serverWindowBits, kZlibMinWindowBits)),
        keepHistory_(!terms.serverNoContextTakeover) {}

  // One compressed message body, decompressed; more than limit bytes out is
  // an error.
  Result<taf::ByteBuffer> Inflate(taf::ByteView body, std::size_t limit);

  // Bytes kept for the next message to refer back to.
  std::size_t HistorySize() const { return history_.size(); }

 private:
  const std::size_t windowBytes_;
  const bool keepHistory_;
  taf::ByteBuffer history_;
};

}  // namespace quillot::transport
