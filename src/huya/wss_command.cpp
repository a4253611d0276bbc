/*
 * Encodes and decodes the WebSocket envelope and builds the texts it carries. Encode sizes a
 * writer and runs WriteTo. DecodeWSSCommand refuses an empty body, then runs ReadFrom on a fresh
 * command, so absent tags keep their defaults. EncodeWSSCommand and encodeWSSStructCommand set
 * only the type, payload and trace id before encoding. NormalizeWSSCookie reuses the cookie
 * helpers, putting the forced client huya_ua first.
 */
#include "huya/wss_command.hpp"

#include <utility>

#include "huya/baseinfo.hpp"
#include "huya/constants.hpp"
#include "huya/cookie.hpp"
#include "huya/field_sequence.hpp"

namespace quillot::huya {
namespace {

using detail::sequence;
using taf::Field;

// Case folding covers ASCII only: bytes outside A-Z, including UTF-8 bytes, must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Status WSSCommand::WriteTo(taf::Writer& w) const {
  return sequence([&] { return w.WriteInt32(0, std::to_underlying(CmdType)); },
                  [&] { return w.WriteBytes(1, Data); }, [&] { return w.WriteInt64(2, RequestID); },
                  [&] { return w.WriteString(3, TraceID); },
                  [&] { return w.WriteInt32(4, EncryptType); },
                  [&] { return w.WriteInt64(5, Time); }, [&] { return w.WriteString(6, MD5); });
}

Status WSSCommand::ReadFrom(taf::Reader& r) {
  return sequence(
      [&]() -> Status {
        // The value is read through the raw integer so that any 32-bit value, listed or not, lands
        // in CmdType. The current value serves as the default when tag 0 is absent.
        auto raw = std::to_underlying(CmdType);
        if (auto s = r.ReadInto(0, Field::kOptional, raw); !s) return s;
        CmdType = static_cast<WSSCmdType>(raw);
        return {};
      },
      [&] { return r.ReadInto(1, Field::kOptional, Data); },
      [&] { return r.ReadInto(2, Field::kOptional, RequestID); },
      [&] { return r.ReadInto(3, Field::kOptional, TraceID); },
      [&] { return r.ReadInto(4, Field::kOptional, EncryptType); },
      [&] { return r.ReadInto(5, Field::kOptional, Time); },
      [&] { return r.ReadInto(6, Field::kOptional, MD5); });
}

Result<taf::ByteBuffer> WSSCommand::Encode() const {
  // Seven heads, a few integer bytes, the lengths and the two texts.
  taf::Writer w(32 + Data.size() + TraceID.size() + MD5.size());
  // On failure, the partly written bytes are dropped and only the error is returned.
  if (auto s = WriteTo(w); !s) return std::unexpected(std::move(s.error()));
  return std::move(w).Take();
}

Result<WSSCommand> DecodeWSSCommand(taf::ByteView data) {
  // Every tag is optional, so this check is what stops an empty body from passing as an
  // all-default command.
  if (data.empty()) return Fail(ErrorCode::kProtocol, "wss: 空消息");
  WSSCommand cmd;
  taf::Reader r(data);
  if (auto s = cmd.ReadFrom(r); !s) return std::unexpected(std::move(s.error()));
  return cmd;
}

Result<WSSCommand> DecodeWSSCommand(std::string_view data) {
  return DecodeWSSCommand(
      taf::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<taf::ByteBuffer> EncodeWSSCommand(WSSCmdType cmdType, taf::ByteView data,
                                         std::string_view traceID) {
  WSSCommand cmd;
  cmd.CmdType = cmdType;
  cmd.Data.assign(data.begin(), data.end());
  cmd.TraceID = traceID;
  return cmd.Encode();
}

Result<taf::ByteBuffer> encodeWSSStructCommand(WSSCmdType cmdType, const taf::Marshaler* value) {
  taf::Writer w;
  if (value != nullptr) {
    if (auto s = value->WriteTo(w); !s) return std::unexpected(std::move(s.error()));
  }
  // The command copies w.Bytes() into its own Data, so the view need not outlive this call.
  return EncodeWSSCommand(cmdType, w.Bytes(), "");
}

std::string NewWSSCommandTrace() {
  const std::string h = lowerHex16(randomUint64());
  std::string out;
  // 37 = 16 + 1 + 16 + 3 + 1, which holds only while defaultWSSTraceEnableValue is a single digit.
  out.reserve(37);
  out.append(h).append(":").append(h).append(":0:").append(
      std::to_string(defaultWSSTraceEnableValue));
  return out;
}

std::string NormalizeWSSCookie(std::string_view cookie) {
  std::string out = "huya_ua=";
  out += kWSSClientUA;
  for (const auto& pair : CookiePairs(NormalizeCookie(cookie))) {
    if (equalsIgnoreCase(pair.Key, "huya_ua")) continue;
    out += "; ";
    out += pair.Key;
    out += '=';
    out += pair.Value;
  }
  return out;
}

}  // namespace quillot::huya
