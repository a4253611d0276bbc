/*
 * Implements permessage-deflate for the WebSocket session: building the offer, reading the
 * server's answer into WSSDeflateTerms, compressing outgoing messages and inflating incoming ones.
 * Both directions use raw deflate streams. The trailing sync-flush marker is cut off when sending
 * and appended again when receiving. The zlib streams live in thread_local storage and are reset
 * before each message. When keepHistory_ is set, WSSInflater keeps the last window of output as a
 * preset dictionary, so the server may refer back to earlier messages.
 */
#include "transport/wss_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace quillot::transport {

namespace {

// Every compressed message body ends with this, left off on the wire.
constexpr std::array<std::uint8_t, 4> kTail{0x00, 0x00, 0xFF, 0xFF};
// Output grows by this much at a time and is capped at limit + 1, so a single byte past the limit
// shows that a message is too long.
constexpr std::size_t kInflateStep = 4096;
// zlib refuses a raw window of 2^8, so 9 is the smallest a compressor uses.
constexpr int kMinWindowBits = kZlibMinWindowBits;

// 8..15 written as decimal digits (quotes allowed); nullopt otherwise.
std::optional<int> WindowBits(std::string_view v) {
  // For example, "12" with its quotes becomes 12 and 9 passes, while 7, 016, 1a and an empty value
  // fail.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty() || v.size() > 2) return std::nullopt;
  int bits = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits < 8 || bits > 15) return std::nullopt;
  return bits;
}

// The parameters of one permessage-deflate element; nullopt when they make no
// sense (a parameter twice, an unknown one, a bad value).
std::optional<WSSDeflateTerms> ParseElement(std::string_view params) {
  // enabled is set because the element named permessage-deflate was present at all.
  WSSDeflateTerms t;
  t.enabled = true;
  bool seenServerBits = false, seenClientBits = false, seenServerNCT = false, seenClientNCT = false;
  while (!params.empty()) {
    const auto semi = params.find(';');
    const auto param = TrimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (param.empty()) continue;
    const auto eq = param.find('=');
    const auto name = TrimBlanks(param.substr(0, eq));
    const auto value =
        eq == std::string_view::npos ? std::string_view{} : TrimBlanks(param.substr(eq + 1));
    const bool hasValue = eq != std::string_view::npos;
    if (EqualsNoCaseASCII(name, "server_max_window_bits")) {
      const auto bits = WindowBits(value);
      // server_max_window_bits must carry a value: an empty value fails WindowBits, whereas
      // client_max_window_bits may appear bare.
      if (seenServerBits || !bits) return std::nullopt;
      seenServerBits = true;
      t.serverWindowBits = *bits;
    } else if (EqualsNoCaseASCII(name, "client_max_window_bits")) {
      if (seenClientBits) return std::nullopt;
      seenClientBits = true;
      if (hasValue) {
        const auto bits = WindowBits(value);
        if (!bits) return std::nullopt;
        t.clientWindowBits = *bits;
      }
    } else if (EqualsNoCaseASCII(name, "server_no_context_takeover")) {
      if (seenServerNCT || hasValue) return std::nullopt;
      seenServerNCT = true;
      t.serverNoContextTakeover = true;
    } else if (EqualsNoCaseASCII(name, "client_no_context_takeover")) {
      // Ours never refer back anyway.
      if (seenClientNCT || hasValue) return std::nullopt;
      seenClientNCT = true;
    } else {
      // An unknown parameter rejects the whole element, not just itself.
      return std::nullopt;
    }
  }
  return t;
}

// zlib's state, once per thread: a message is compressed or decompressed in
// one go, with no wait in between, so no two sessions ever share it at once.
struct Deflater {
  z_stream s{};
  // init keeps deflateInit2's code: the destructor frees the stream only after a successful init,
  // and callers report any other code.
  int init = Z_STREAM_ERROR;
  explicit Deflater(int bits) {
    // A negative window size asks zlib for a raw deflate stream with no header or checksum, as the
    // extension carries.
    init = deflateInit2(&s, kWSSDeflateLevel, Z_DEFLATED, -bits, kWSSDeflateMemLevel,
                        Z_DEFAULT_STRATEGY);
  }
  ~Deflater() {
    if (init == Z_OK) deflateEnd(&s);
  }
};

struct Inflater {
  z_stream s{};
  int init = Z_STREAM_ERROR;
  // A raw stream with the largest window accepts whatever window size the server compressed with.
  Inflater() { init = inflateInit2(&s, -15); }
  ~Inflater() {
    if (init == Z_OK) inflateEnd(&s);
  }
};

std::unexpected<Error> ZlibError(std::string_view step, int code, const z_stream& s) {
  // zlib's own message in s.msg is preferred over the generic text for the code.
  return Fail(ErrorCode::kProtocol,
              Cat(step, ": ", s.msg != nullptr ? std::string_view(s.msg) : zError(code)));
}

}  // namespace

std::string WSSDeflateOffer() {
  return Cat("permessage-deflate; server_max_window_bits=15; client_max_window_bits=",
             kWSSDeflateWindowBits);
}

WSSDeflateTerms ParseWSSDeflateAnswer(std::string_view extensions) {
  while (!extensions.empty()) {
    const auto comma = extensions.find(',');
    const auto element = TrimBlanks(extensions.substr(0, comma));
    extensions =
        comma == std::string_view::npos ? std::string_view{} : extensions.substr(comma + 1);
    const auto semi = element.find(';');
    // Other extensions are skipped, and only the first permessage-deflate element counts. A
    // malformed one yields default-constructed terms, the same result as no answer at all.
    if (!EqualsNoCaseASCII(TrimBlanks(element.substr(0, semi)), "permessage-deflate")) continue;
    const auto params =
        semi == std::string_view::npos ? std::string_view{} : element.substr(semi + 1);
    return ParseElement(params).value_or(WSSDeflateTerms{});
  }
  return {};
}

Result<taf::ByteBuffer> WSSCompress(taf::ByteView message, int windowBits) {
  // For example, 8 is raised to kMinWindowBits, and anything above kWSSDeflateWindowBits is
  // lowered to it.
  const int bits = std::clamp(windowBits, kMinWindowBits, kWSSDeflateWindowBits);
  thread_local std::array<std::optional<Deflater>, kWSSDeflateWindowBits - kMinWindowBits + 1>
      deflaters;
  // One deflater per window size and thread, built on first use at index bits - kMinWindowBits.
  auto& slot = deflaters[static_cast<std::size_t>(bits - kMinWindowBits)];
  if (!slot) slot.emplace(bits);
  z_stream& s = slot->s;
  // A failed init stays in the slot, so every later call on this thread with the same size returns
  // the same error.
  if (slot->init != Z_OK) return ZlibError("wss deflate", slot->init, s);
  // A fresh start for every message: it never refers to an earlier one.
  if (int r = deflateReset(&s); r != Z_OK) return ZlibError("wss deflate", r, s);

  // deflateBound plus a little slack usually suffices; the loop below doubles the buffer if it
  // does not.
  taf::ByteBuffer out(deflateBound(&s, static_cast<uLong>(message.size())) + 16);
  s.next_in = const_cast<Bytef*>(message.data());
  s.avail_in = static_cast<uInt>(message.size());
  std::size_t produced = 0;
  for (;;) {
    s.next_out = out.data() + produced;
    s.avail_out = static_cast<uInt>(out.size() - produced);
    const int r = deflate(&s, Z_SYNC_FLUSH);
    produced = out.size() - s.avail_out;
    if (r != Z_OK && r != Z_BUF_ERROR) return ZlibError("wss deflate", r, s);
    // The message is done once all input is consumed and zlib left room to spare. A full buffer
    // may hide pending output, so the buffer doubles and the loop runs again.
    if (s.avail_in == 0 && s.avail_out != 0) break;
    out.resize(out.size() * 2);
  }
  out.resize(produced);
  // Cutting off the four-byte marker here is what the receiver's appended tail restores.
  if (out.size() >= kTail.size() && std::equal(kTail.begin(), kTail.end(), out.end() - 4))
    out.resize(out.size() - kTail.size());
  return out;
}

Result<taf::ByteBuffer> WSSInflater::Inflate(taf::ByteView body, std::size_t limit) {
  thread_local Inflater inflater;
  z_stream& s = inflater.s;
  if (inflater.init != Z_OK) return ZlibError("wss inflate", inflater.init, s);
  // Every message starts from a clean stream; context across messages comes only from the
  // dictionary below.
  if (int r = inflateReset(&s); r != Z_OK) return ZlibError("wss inflate", r, s);
  if (keepHistory_ && !history_.empty()) {
    if (int r = inflateSetDictionary(&s, history_.data(), static_cast<uInt>(history_.size()));
        r != Z_OK)
      return ZlibError("wss inflate", r, s);
  }

  taf::ByteBuffer out;
  std::size_t produced = 0;
  bool ended = false;  // the server ended its stream (a final block)
  // Feeds one input piece, first the body and then the tail. Both calls share out, produced and
  // ended, so output keeps accumulating across them.
  auto feed = [&](taf::ByteView in, bool isTail) -> Status {
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    while (!ended) {
      if (produced == out.size()) {
        // out already holds limit + 1 bytes, so the loop stops and the limit error below is
        // returned.
        if (out.size() > limit) break;
        out.resize(std::min(out.size() + kInflateStep, limit + 1));
      }
      s.next_out = out.data() + produced;
      s.avail_out = static_cast<uInt>(out.size() - produced);
      const int r = inflate(&s, Z_SYNC_FLUSH);
      produced = out.size() - s.avail_out;
      if (produced > limit) break;
      if (r == Z_STREAM_END) {
        ended = true;
      } else if (r == Z_OK || r == Z_BUF_ERROR) {
        // All input is used and room is left, so this piece is finished.
        if (s.avail_in == 0 && s.avail_out != 0) return Ok();
        // Z_BUF_ERROR with room left means zlib could make no progress. With no room left, the
        // loop grows out instead.
        if (r == Z_BUF_ERROR && s.avail_out != 0) return ZlibError("wss inflate", r, s);
      } else {
        return ZlibError("wss inflate", r, s);
      }
    }
    if (produced > limit)
      return Fail(ErrorCode::kProtocol, Cat("message above the limit of ", limit, " bytes"));
    // Whatever follows the final block is not part of the message.
    if (!isTail && s.avail_in != 0)
      return Fail(ErrorCode::kProtocol, "wss inflate: data after the final block");
    return Ok();
  };
  if (auto st = feed(body, false); !st) return std::unexpected(st.error());
  // The tail puts back the marker the sender cut off, which lets the sync flush end cleanly.
  if (auto st = feed(kTail, true); !st) return std::unexpected(st.error());
  out.resize(produced);
  out.shrink_to_fit();

  if (keepHistory_) {
    // The history holds at most windowBytes_ of the latest output. For example, with a window of
    // 1000, 900 old bytes and a 300-byte message, the last 700 old bytes are kept and the 300 are
    // appended.
    if (out.size() >= windowBytes_) {
      history_.assign(out.end() - static_cast<std::ptrdiff_t>(windowBytes_), out.end());
    } else {
      const std::size_t keep = std::min(history_.size(), windowBytes_ - out.size());
      history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(keep));
      history_.insert(history_.end(), out.begin(), out.end());
    }
    // Dropping spare capacity keeps the per-session history at about its window size.
    history_.shrink_to_fit();
  }
  return out;
}

}  // namespace quillot::transport
