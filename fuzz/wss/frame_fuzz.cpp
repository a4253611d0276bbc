// The bytes a server sends, as the session reads them: frames into messages,
// and compressed messages through the decompressor that keeps the server's
// recent text. Any input ends in messages or one clear error; what the reader
// and the decompressor hold stays under their limits. The first byte picks
// how the rest is cut into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "transport/wss_deflate.hpp"
#include "transport/wss_frame.hpp"

namespace {
constexpr std::size_t kLimit = 64 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillot;
  using namespace quillot::transport;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const taf::ByteView bytes(data + 1, size - 1);
  WSSFrameReader reader(kLimit, true);
  WSSInflater inflater(ParseWSSDeflateAnswer("permessage-deflate"));
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    reader.Append(bytes.subspan(at, std::min(step, bytes.size() - at)));
    for (;;) {
      auto next = reader.Next();
      if (!next) {
        if (next.error().message.empty()) std::abort();  // an error always says why
        return 0;
      }
      if (!*next) break;
      const WSSIncoming& in = **next;
      if (in.payload.size() > kLimit) std::abort();
      if (in.compressed) {
        auto plain = inflater.Inflate(in.payload, kLimit);
        if (plain && plain->size() > kLimit) std::abort();
        if (inflater.HistorySize() > 32768) std::abort();
        if (!plain) return 0;
      }
    }
  }
  return 0;
}
