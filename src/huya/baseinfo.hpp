// The base info text every call carries in its URL query: a small record in
// the tagged encoding, Base64 (standard alphabet, padded), query-escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "taf/type.hpp"
#include "taf/writer.hpp"

namespace quillot::huya {

// Connection parameters; written only.
struct WSConnectParaInfo : taf::Marshaler {
  std::int64_t UID = 0;
  std::string GUID;
  std::string UA;
  std::string AppSrc;
  std::string MID;
  std::string Exp;
  std::int32_t TokenType = 0;
  std::string Token;
  std::string Cookie;
  std::string TraceID;
  taf::StringMap CustomHeaders;

  // All eleven fields as top-level fields, tags 0 to 10, empty ones included.
  Status WriteTo(taf::Writer& w) const override;
};

// The defaults every connection starts from.
const WSConnectParaInfo& wsConnectParaInfoTemplate();

// The template with UID, GUID, the cookie as given (not normalised), a fresh
// trace id and an empty header map.
WSConnectParaInfo NewWSConnectParaInfo(std::int64_t uid, std::string_view guid,
                                       std::string_view cookie);

// One draw from a process-wide pseudo-random source that is safe to call from
// any number of threads at once. Not for secrets.
std::uint64_t randomUint64();

// Exactly 16 lower-case hexadecimal digits, leading zeros kept.
std::string lowerHex16(std::uint64_t v);

// "h:h:0:0" with h = lowerHex16 of one random draw; 37 characters.
std::string NewTraceID();

// For the HTTP transport: carries the cookie and a fresh trace id, so two calls
// never give the same text.
Result<std::string> GenerateHTTPBaseinfo(std::int64_t uid, std::string_view guid,
                                         std::string_view cookie);

// For the WebSocket address: no cookie, no trace id; the same for the same
// uid and guid.
Result<std::string> GenerateWSSBaseinfo(std::int64_t uid, std::string_view guid);

}  // namespace quillot::huya
