// The request/response packet every call travels in: a 4-byte length prefix,
// then tagged fields 1 to 10, field 7 carrying a map from key to encoded record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "taf/reader.hpp"
#include "taf/type.hpp"
#include "taf/writer.hpp"

namespace quillot::wup {

// Member names follow the packet's field names; the member called Status
// hides quillot::Status inside these structs, hence the qualified returns.
struct Request {
  std::int16_t Version = 0;
  std::int8_t PacketType = 0;
  std::int32_t Message = 0;
  std::int32_t RequestID = 0;
  std::string Servant;
  std::string Func;
  std::int32_t Timeout = 0;
  taf::StringMap Context;
  taf::StringMap Status;
  // Each value is one record framed at tag 0.
  taf::BytesMap NewData;

  // Encodes value and stores it under key; on failure NewData is unchanged.
  ::quillot::Status WriteStruct(std::string_view key, const taf::Marshaler& value);
  // The whole packet, length prefix included.
  Result<taf::ByteBuffer> Encode() const;
};

Request NewRequest(std::string servant, std::string fn, std::int32_t requestID);

struct Response {
  std::int16_t Version = 0;
  std::int8_t PacketType = 0;
  std::int32_t Message = 0;
  std::int32_t RequestID = 0;
  std::string Servant;
  std::string Func;
  // The encoded data map as received.
  taf::ByteBuffer Buffer;
  std::int32_t Timeout = 0;
  taf::StringMap Context;
  taf::StringMap Status;
  // Decoded from Buffer; values stay encoded until ReadStruct asks for one.
  taf::BytesMap NewData;

  // Accepts a packet with a self-counting prefix, a prefix that does not
  // count itself, or no prefix. Fields decoded before a failure keep their values.
  ::quillot::Status Decode(taf::ByteView data);
  ::quillot::Status Decode(std::string_view data);
  ::quillot::Status decodeBuffer();
  // Found flag; "tRsp" and "tResp" stand in for each other.
  Result<bool> ReadStruct(std::string_view key, taf::Unmarshaler& obj) const;
};

// The same bytes without a leading length prefix where one is recognised.
taf::ByteView NormalizePayload(taf::ByteView data);

}  // namespace quillot::wup
