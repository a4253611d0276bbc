/*
 * Encodes and decodes the activity-service request and response structs in the taf format, plus
 * helpers that derive figures from decoded fields. Each WriteTo and ReadFrom hands one step per
 * field, in tag order, to sequence, and every ReadFrom reads its fields as optional.
 * NewActivityUserID builds the user block that requests carry, running the full cookie
 * normalisation only when a quick scan finds the cookie not already normal. AvailableScore, Price
 * and EstimatedLeft turn raw counters and text from the wire into bounded figures, and
 * ExchangeSucceeded judges a status and message pair.
 */
#include "huya/activity.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "huya/cookie.hpp"
#include "huya/field_sequence.hpp"

namespace quillot::huya {
namespace {

using ::quillot::Status;
using taf::Field;

using detail::sequence;

// Decimal or exponent notation, optionally signed, the whole text or nothing.
bool parseDouble(std::string_view s, double& out) {
  // from_chars does not accept a leading '+', so one is stripped here; a second sign right after
  // it, as in "+-5", is refused, which leaves at most one sign. "+12.5" parses as 12.5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return false;
  }
  // Catches both empty text and a lone "+" before from_chars is called.
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: for "12abc" parsing stops at 'a', so it fails instead of
  // giving 12.
  return ec == std::errc() && end == s.data() + s.size();
}

// The same six characters that isspace matches in the "C" locale.
bool isCookieSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// True when NormalizeCookie would give the text back unchanged: "key=value"
// pieces joined by "; ", keys non-empty and distinct, nothing to trim around
// keys and values. Account cookies are normally in this form already, and
// checking costs far less than splitting and joining them on every call.
bool isNormalCookie(std::string_view cookie) {
  // An empty cookie passes as already normal and is copied as it is.
  if (cookie.empty()) return true;
  // Beyond this many pieces the full normalisation decides.
  constexpr std::size_t kMaxKeys = 64;
  // Keys are views into the caller's text, valid only during this call; the fixed array means the
  // check allocates nothing.
  std::array<std::string_view, kMaxKeys> keys;
  std::size_t count = 0;
  for (;;) {
    const auto semi = cookie.find(';');
    const std::string_view piece = cookie.substr(0, semi);
    const auto eq = piece.find('=');
    // Fails on a piece with no '=' or an empty key, and on a 65th piece. In "a=1; b", the piece
    // "b" has no '=' and fails.
    if (eq == std::string_view::npos || eq == 0 || count == kMaxKeys) return false;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    // The key is non-empty here because eq > 0, so front() and back() are valid.
    if (isCookieSpace(key.front()) || isCookieSpace(key.back())) return false;
    // An empty value, as in "a=", is accepted.
    if (!value.empty() && (isCookieSpace(value.front()) || isCookieSpace(value.back()))) {
      return false;
    }
    // Linear search over the keys seen so far, at most 64 of them; a repeated key needs the full
    // normalisation.
    if (std::find(keys.begin(), keys.begin() + count, key) != keys.begin() + count) return false;
    keys[count++] = key;
    if (semi == std::string_view::npos) return true;
    cookie.remove_prefix(semi + 1);
    // The separator must be exactly "; ". "a=1;b=2" fails here. A trailing "a=1;" leaves empty
    // text and also fails. With "a=1;  b=2", one space is removed and the key " b" then fails the
    // space check.
    if (!cookie.starts_with(' ')) return false;
    cookie.remove_prefix(1);
  }
}

}  // namespace

ActivityUserID NewActivityUserID(std::int64_t uid, std::string_view cookie, std::string_view ua) {
  ActivityUserID id;
  id.UID = uid;
  id.HuyaUA = ua;
  // The cookie is copied into the id, so the caller's text need not outlive it.
  id.Cookie = isNormalCookie(cookie) ? std::string(cookie) : NormalizeCookie(cookie);
  return id;
}

Status ActivityUserID::WriteTo(taf::Writer& w) const {
  return sequence([&] { return w.WriteInt64(0, UID); }, [&] { return w.WriteString(1, GUID); },
                  [&] { return w.WriteString(2, Token); }, [&] { return w.WriteString(3, HuyaUA); },
                  [&] { return w.WriteString(4, Cookie); },
                  [&] { return w.WriteInt32(5, TokenType); },
                  [&] { return w.WriteString(6, DeviceInfo); });
}

Status ActivityUserID::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, UID); },
                  [&] { return r.ReadInto(1, Field::kOptional, GUID); },
                  [&] { return r.ReadInto(2, Field::kOptional, Token); },
                  [&] { return r.ReadInto(3, Field::kOptional, HuyaUA); },
                  [&] { return r.ReadInto(4, Field::kOptional, Cookie); },
                  [&] { return r.ReadInto(5, Field::kOptional, TokenType); },
                  [&] { return r.ReadInto(6, Field::kOptional, DeviceInfo); });
}

Status ActivityRequest::WriteTo(taf::Writer& w) const {
  return sequence([&] { return w.WriteStruct(0, User); }, [&] { return w.WriteInt32(1, SID); });
}

Status ActivityRequest::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, User); },
                  [&] { return r.ReadInto(1, Field::kOptional, SID); });
}

Status ScoreExchangePrizeReq::WriteTo(taf::Writer& w) const {
  return sequence([&] { return w.WriteStruct(0, User); }, [&] { return w.WriteInt32(1, SID); },
                  [&] { return w.WriteInt32(2, PID); }, [&] { return w.WriteString(3, IP); },
                  [&] { return w.WriteMapStringString(4, ClientEnv); },
                  [&] { return w.WriteString(5, Source); },
                  [&] {
                    // A zero IsRole is replaced by 1 in the member itself before it is written, so
                    // the object keeps 1 afterwards.
                    if (IsRole == 0) IsRole = 1;
                    return w.WriteInt32(6, IsRole);
                  });
}

Status ScoreExchangePrizeReq::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, User); },
                  [&] { return r.ReadInto(1, Field::kOptional, SID); },
                  [&] { return r.ReadInto(2, Field::kOptional, PID); },
                  [&] { return r.ReadInto(3, Field::kOptional, IP); },
                  [&] { return r.ReadInto(4, Field::kOptional, ClientEnv); },
                  [&] { return r.ReadInto(5, Field::kOptional, Source); },
                  [&] { return r.ReadInto(6, Field::kOptional, IsRole); });
}

Status GetUserScoreResp::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, Status); },
                  [&] { return r.ReadInto(1, Field::kOptional, Msg); },
                  [&] { return r.ReadInto(2, Field::kOptional, GainScore); },
                  [&] { return r.ReadInto(3, Field::kOptional, UsedScore); },
                  [&] { return r.ReadInto(4, Field::kOptional, NewGainScore); },
                  [&] { return r.ReadInto(5, Field::kOptional, NewUsedScore); },
                  [&] { return r.ReadInto(6, Field::kOptional, Score); },
                  [&] { return r.ReadInto(7, Field::kOptional, IsOpenExchangeTip); });
}

std::int64_t GetUserScoreResp::AvailableScore() const {
  // When both new counters are zero, the plain Score field is the balance.
  if (NewGainScore == 0 && NewUsedScore == 0) return Score;
  // Counters from the wire may be anything; a difference beyond the 64-bit
  // range saturates instead of wrapping into a wrong sign.
  std::int64_t left = 0;
  // If the subtraction overflows, a positive gain gives the maximum and anything else gives 0. For
  // example, gain INT64_MAX with used -1 gives INT64_MAX; gain -2 with used INT64_MAX gives 0.
  if (__builtin_sub_overflow(NewGainScore, NewUsedScore, &left)) {
    return NewGainScore > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  // A negative balance is clamped to 0: 100 gained and 150 used gives 0.
  return left < 0 ? 0 : left;
}

Status PrizeInfo::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, ID); },
                  [&] { return r.ReadInto(1, Field::kOptional, SID); },
                  [&] { return r.ReadInto(2, Field::kOptional, Name); },
                  [&] { return r.ReadInto(3, Field::kOptional, Score); },
                  [&] { return r.ReadInto(4, Field::kOptional, Type); },
                  [&] { return r.ReadInto(5, Field::kOptional, Image); },
                  [&] { return r.ReadInto(6, Field::kOptional, Sort); },
                  [&] { return r.ReadInto(7, Field::kOptional, Frequency); },
                  [&] { return r.ReadInto(8, Field::kOptional, FrequencyLimit); },
                  [&] { return r.ReadInto(9, Field::kOptional, CreateTime); },
                  [&] { return r.ReadInto(10, Field::kOptional, Num); },
                  [&] { return r.ReadInto(11, Field::kOptional, Status); },
                  [&] { return r.ReadInto(12, Field::kOptional, Percent); },
                  [&] { return r.ReadInto(13, Field::kOptional, NewScore); },
                  [&] { return r.ReadInto(14, Field::kOptional, Tags); },
                  [&] { return r.ReadInto(15, Field::kOptional, LeftNum); },
                  [&] { return r.ReadInto(16, Field::kOptional, IsShowNum); });
}

std::int64_t PrizeInfo::Price() const {
  // A non-zero NewScore takes precedence over Score.
  return NewScore != 0 ? NewScore : Score;
}

std::int64_t PrizeInfo::EstimatedLeft() const {
  // A positive LeftNum is trusted as given; otherwise the count is estimated as Percent of Num.
  if (LeftNum > 0) return LeftNum;
  std::string_view text = TrimASCIISpace(Percent);
  // After TrimASCIISpace, one trailing '%' is removed, so "25%" and "25" read the same.
  if (text.ends_with('%')) text.remove_suffix(1);
  if (text.empty() || Num <= 0) return 0;
  double p = 0;
  // The isfinite check rejects "inf" and "nan", which from_chars accepts.
  if (!parseDouble(text, p) || !std::isfinite(p)) return 0;
  // Num 200 with "12.5%" gives floor(25 + 1e-9) = 25. The small nudge keeps a product that lands
  // just below a whole number, through rounding, from flooring one too low.
  const double left = std::floor(static_cast<double>(Num) * p / 100 + 1e-9);
  // Converting a double outside the 64-bit range is undefined; such a
  // percentage is as unusable as one that does not parse.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Only a result inside the int64 range is converted. A negative percentage inside that range
  // still gives a negative count.
  if (!std::isfinite(left) || left >= kLimit || left < -kLimit) return 0;
  return static_cast<std::int64_t>(left);
}

Status PrizeTag::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, ID); },
                  [&] { return r.ReadInto(1, Field::kOptional, Name); },
                  [&] { return r.ReadInto(2, Field::kOptional, Weight); });
}

Status GetActPrizeListResp::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, Status); },
                  [&] { return r.ReadInto(1, Field::kOptional, Msg); },
                  [&] { return r.ReadInto(2, Field::kOptional, Prizes); },
                  [&] { return r.ReadInto(3, Field::kOptional, ModuleID); },
                  [&] { return r.ReadInto(4, Field::kOptional, Tags); });
}

Status UserPrizeInfo::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, ID); },
                  [&] { return r.ReadInto(1, Field::kOptional, Name); },
                  [&] { return r.ReadInto(2, Field::kOptional, Score); },
                  [&] { return r.ReadInto(3, Field::kOptional, CreateTime); },
                  [&] { return r.ReadInto(4, Field::kOptional, Status); },
                  [&] { return r.ReadInto(5, Field::kOptional, Type); },
                  [&] { return r.ReadInto(6, Field::kOptional, IsReal); },
                  [&] { return r.ReadInto(7, Field::kOptional, NewScore); },
                  [&] { return r.ReadInto(8, Field::kOptional, Account); },
                  [&] { return r.ReadInto(9, Field::kOptional, Code); },
                  [&] { return r.ReadInto(10, Field::kOptional, CommonPrizeType); });
}

Status GetUserPrizeRecordsResp::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, Status); },
                  [&] { return r.ReadInto(1, Field::kOptional, Msg); },
                  [&] { return r.ReadInto(2, Field::kOptional, Records); });
}

Status ExchangeInfo::ReadFrom(taf::Reader& r) {
  // Tags here start at 1; tag 0 is not read.
  return sequence([&] { return r.ReadInto(1, Field::kOptional, PID); },
                  [&] { return r.ReadInto(2, Field::kOptional, ExchangeScore); },
                  [&] { return r.ReadInto(3, Field::kOptional, Desc); });
}

Status ActPreCondition::ReadFrom(taf::Reader& r) {
  return sequence([&] { return r.ReadInto(0, Field::kOptional, ConditionType); },
                  [&] { return r.ReadInto(1, Field::kOptional, ConditionParams); },
                  [&] { return r.ReadInto(2, Field::kOptional, Tip); },
                  [&] { return r.ReadInto(3, Field::kOptional, JumpURL); },
                  [&] { return r.ReadInto(4, Field::kOptional, ButtonDesc); });
}

Status ScoreExchangePrizeResp::ReadFrom(taf::Reader& r) {
  // Tag 2 is not read by this struct.
  return sequence([&] { return r.ReadInto(0, Field::kOptional, Status); },
                  [&] { return r.ReadInto(1, Field::kOptional, Msg); },
                  [&] { return r.ReadInto(3, Field::kOptional, OrderID); },
                  [&] { return r.ReadInto(4, Field::kOptional, ExchangeInfo); },
                  [&] { return r.ReadInto(5, Field::kOptional, ActPreCondition); });
}

bool ExchangeSucceeded(std::int32_t status, std::string_view msg) {
  // Success needs status 200 and a message that is either empty or contains "成功". A 200 carrying
  // any other message counts as a failure.
  return status == 200 && (msg.empty() || msg.find("成功") != std::string_view::npos);
}

}  // namespace quillot::huya
