#include "huya/baseinfo.hpp"

#include <random>

#include "huya/base64.hpp"
#include "huya/constants.hpp"
#include "huya/field_sequence.hpp"
#include "huya/query_escape.hpp"

namespace quillot::huya {
namespace {

using detail::sequence;

WSConnectParaInfo makeTemplate() {
  WSConnectParaInfo info;
  info.UA = kWSSClientUA;
  info.AppSrc = kAppSrc;
  return info;
}

Result<std::string> encodeBaseinfo(const taf::Writer& w) {
  const auto bytes = w.Bytes();
  return QueryEscape(
      Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

}  // namespace

Status WSConnectParaInfo::WriteTo(taf::Writer& w) const {
  return sequence([&] { return w.WriteInt64(0, UID); }, [&] { return w.WriteString(1, GUID); },
                  [&] { return w.WriteString(2, UA); }, [&] { return w.WriteString(3, AppSrc); },
                  [&] { return w.WriteString(4, MID); }, [&] { return w.WriteString(5, Exp); },
                  [&] { return w.WriteInt32(6, TokenType); },
                  [&] { return w.WriteString(7, Token); }, [&] { return w.WriteString(8, Cookie); },
                  [&] { return w.WriteString(9, TraceID); },
                  [&] { return w.WriteMapStringString(10, CustomHeaders); });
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
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
    v >>= 4;
  }
  return out;
}

std::string NewTraceID() {
  const std::string h = lowerHex16(randomUint64());
  std::string out;
  out.reserve(37);
  out.append(h).append(":").append(h).append(":0:0");
  return out;
}

Result<std::string> GenerateHTTPBaseinfo(std::int64_t uid, std::string_view guid,
                                         std::string_view cookie) {
  const WSConnectParaInfo info = NewWSConnectParaInfo(uid, guid, cookie);
  taf::Writer w(128 + guid.size() + cookie.size());
  if (auto s = info.WriteTo(w); !s) return std::unexpected(std::move(s.error()));
  return encodeBaseinfo(w);
}

Result<std::string> GenerateWSSBaseinfo(std::int64_t uid, std::string_view guid) {
  taf::Writer w(96 + guid.size());
  auto s = sequence([&] { return w.WriteInt64(0, uid); }, [&] { return w.WriteString(1, guid); },
                    [&] { return w.WriteString(2, kWSSClientUA); },
                    [&] { return w.WriteString(3, kAppSrc); }, [&] { return w.WriteString(4, ""); },
                    [&] { return w.WriteString(5, ""); }, [&] { return w.WriteInt32(6, 0); },
                    [&] { return w.WriteString(7, ""); }, [&] { return w.WriteString(8, ""); },
                    [&] { return w.WriteString(9, ""); });
  if (!s) return std::unexpected(std::move(s.error()));
  return encodeBaseinfo(w);
}

}  // namespace quillot::huya
