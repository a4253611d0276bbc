/*
 * Recognises gzip by its two magic bytes and inflates bodies with zlib into a string that grows by
 * doubling, never past one byte over the caller's limit.
 */
#include "transport/gzip.hpp"

#include <zlib.h>

namespace quillot::transport {

bool LooksGzipped(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F &&
         static_cast<unsigned char>(data[1]) == 0x8B;
}

Result<std::string> Gunzip(std::string_view data, std::size_t limit) {
  z_stream zs{};
  // 16 + MAX_WBITS: expect a gzip header and trailer, not a raw zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    return Fail(ErrorCode::kUnknown, "gzip: cannot initialise");
  // One byte beyond the limit tells "exactly at the limit" from "over it".
  const std::size_t cap = limit + 1;
  std::string out;
  // First guess is four times the input, at least 4096 bytes, clipped to cap. A 100-byte body
  // starts at 4096; a 10 KiB body starts at 40960.
  out.resize(std::min<std::size_t>(cap, std::max<std::size_t>(data.size() * 4, 4096)));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::size_t produced = 0;
  int rc = Z_OK;
  for (;;) {
    // produced can reach cap (limit + 1) only after the buffer has grown to cap and filled up, so
    // this runs before any further resize.
    if (produced > limit) {
      inflateEnd(&zs);
      return Fail(ErrorCode::kProtocol,
                  "gzip: decompressed body larger than " + std::to_string(limit) + " bytes");
    }
    // Doubling is clipped at cap. When the buffer is already at cap and full, the check above has
    // already failed, so the loop cannot stall.
    if (produced == out.size()) out.resize(std::min(cap, out.size() * 2));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Recomputed from what zlib left unused, so it counts every byte written across calls.
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      // Concatenated members form one body, as gzip(1) reads them.
      if (zs.avail_in == 0) break;
      if (!LooksGzipped(std::string_view(reinterpret_cast<const char*>(zs.next_in), zs.avail_in))) {
        inflateEnd(&zs);
        return Fail(ErrorCode::kProtocol, "gzip: invalid header after the compressed data");
      }
      // Keeps the window settings and starts the next member. The loop continues because output
      // space may remain.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    // zlib needs more input but none is left: the stream stopped before its end or trailer.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Fail(ErrorCode::kEndOfData, "gzip: unexpected end of data");
    }
    // The output is only full, so the loop goes back to grow the buffer and retry.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
    std::string text = "gzip: ";
    text += zs.msg ? zs.msg : "invalid data";
    inflateEnd(&zs);
    return Fail(ErrorCode::kProtocol, text);
  }
  inflateEnd(&zs);
  // The last member can end after filling exactly cap bytes, which the check inside the loop never
  // sees.
  if (produced > limit) {
    return Fail(ErrorCode::kProtocol,
                "gzip: decompressed body larger than " + std::to_string(limit) + " bytes");
  }
  out.resize(produced);
  return out;
}

}  // namespace quillot::transport
