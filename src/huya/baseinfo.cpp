#include "huya/baseinfo.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "core/hex.hpp"
#include "huya/base64.hpp"
#include "huya/constants.hpp"
#include "huya/field_sequence.hpp"

namespace quillot::huya {
namespace {

using detail::sequence;

constexpr std::size_t kTraceIDLen = 37;
using TraceIDText = std::array<char, kTraceIDLen>;

// The fields of WSConnectParaInfo as views: the base info is written from the
// caller's texts and the template without copying them into a record first.
struct paraInfoFields {
  std::int64_t UID = 0;
  std::string_view GUID, UA, AppSrc, MID, Exp;
  std::int32_t TokenType = 0;
  std::string_view Token, Cookie, TraceID;
  // Absent in the WebSocket form, which ends at tag 9.
  const taf::StringMap* CustomHeaders = nullptr;
};

Status writeFields(taf::Writer& w, const paraInfoFields& f) {
  return sequence(
      [&] { return w.WriteInt64(0, f.UID); }, [&] { return w.WriteString(1, f.GUID); },
      [&] { return w.WriteString(2, f.UA); }, [&] { return w.WriteString(3, f.AppSrc); },
      [&] { return w.WriteString(4, f.MID); }, [&] { return w.WriteString(5, f.Exp); },
      [&] { return w.WriteInt32(6, f.TokenType); }, [&] { return w.WriteString(7, f.Token); },
      [&] { return w.WriteString(8, f.Cookie); }, [&] { return w.WriteString(9, f.TraceID); },
      [&] { return f.CustomHeaders ? w.WriteMapStringString(10, *f.CustomHeaders) : Status{}; });
}

// Template values with the caller's uid and guid.
paraInfoFields templateFields(std::int64_t uid, std::string_view guid) {
  const WSConnectParaInfo& t = wsConnectParaInfoTemplate();
  return {.UID = uid,
          .GUID = guid,
          .UA = t.UA,
          .AppSrc = t.AppSrc,
          .MID = t.MID,
          .Exp = t.Exp,
          .TokenType = t.TokenType,
          .Token = t.Token,
          .Cookie = t.Cookie,
          .TraceID = t.TraceID};
}

Result<std::string> encodeBaseinfo(const paraInfoFields& f) {
  taf::Writer w(128 + f.GUID.size() + f.Cookie.size());
  if (auto s = writeFields(w, f); !s) return std::unexpected(std::move(s.error()));
  const auto bytes = w.Bytes();
  return Base64EncodeQueryEscaped(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TraceIDText makeTraceID() {
  TraceIDText id;
  PutHex(randomUint64(), 16, id.data());
  id[16] = ':';
  std::copy_n(id.data(), 16, id.data() + 17);
  std::copy_n(":0:0", 4, id.data() + 33);
  return id;
}

WSConnectParaInfo makeTemplate() {
  WSConnectParaInfo info;
  info.UA = kWSSClientUA;
  info.AppSrc = kAppSrc;
  return info;
}

}  // namespace

Status WSConnectParaInfo::WriteTo(taf::Writer& w) const {
  return writeFields(w, {.UID = UID,
                         .GUID = GUID,
                         .UA = UA,
                         .AppSrc = AppSrc,
                         .MID = MID,
                         .Exp = Exp,
                         .TokenType = TokenType,
                         .Token = Token,
                         .Cookie = Cookie,
                         .TraceID = TraceID,
                         .CustomHeaders = &CustomHeaders});
}

const WSConnectParaInfo& wsConnectParaInfoTemplate() {
  static const WSConnectParaInfo kTemplate = makeTemplate();
  return kTemplate;
}

WSConnectParaInfo NewWSConnectParaInfo(std::int64_t uid, std::string_view guid,
                                       std::string_view cookie) {
  WSConnectParaInfo info = wsConnectParaInfoTemplate();
  info.UID = uid;
  info.GUID = guid;
  info.Cookie = cookie;
  info.TraceID = NewTraceID();
  info.CustomHeaders = {};
  return info;
}

std::uint64_t randomUint64() {
  // One engine per thread: no lock on the hot path and no shared state to race on.
  thread_local std::mt19937_64 engine{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  return engine();
}

std::string lowerHex16(std::uint64_t v) {
  return HexNumber(v, 16);
}

std::string NewTraceID() {
  const TraceIDText id = makeTraceID();
  return std::string(id.data(), id.size());
}

Result<std::string> GenerateHTTPBaseinfo(std::int64_t uid, std::string_view guid,
                                         std::string_view cookie) {
  // What NewWSConnectParaInfo would hold, written straight from the views.
  static const taf::StringMap kNoHeaders;
  const TraceIDText traceID = makeTraceID();
  paraInfoFields f = templateFields(uid, guid);
  f.Cookie = cookie;
  f.TraceID = std::string_view(traceID.data(), traceID.size());
  f.CustomHeaders = &kNoHeaders;
  return encodeBaseinfo(f);
}

Result<std::string> GenerateWSSBaseinfo(std::int64_t uid, std::string_view guid) {
  // The same layout with cookie and trace id left empty and no header map.
  return encodeBaseinfo(templateFields(uid, guid));
}

}  // namespace quillot::huya
