/*
 * Turns a start-time text into a StartTime and waits until that moment. parseStartTime tries four
 * forms in a fixed order: a signed integer of Unix seconds, RFC 3339 with a zone, then a local
 * date and time with seconds and then without. The first form that accepts the whole text wins.
 * Scanner and Civil serve the date forms: RFC 3339 counts UTC days itself, while local texts go
 * through mktime and the zone rules. Remaining keeps seconds and nanoseconds apart and saturates,
 * and waitUntil polls it in short sleeps.
 */
#include "clock/start_time.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "async/sleep.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"

namespace quillot::clock {

namespace asio = boost::asio;

namespace {

// A cursor over the text; each reader consumes exactly what it accepts.
struct Scanner {
  std::string_view s;
  std::size_t pos = 0;

  bool done() const { return pos == s.size(); }
  bool lit(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool digit() const { return pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; }
  // Exactly n digits.
  bool fixed(int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (!digit()) return false;
      out = out * 10 + (s[pos++] - '0');
    }
    return true;
  }
  // One or two digits (the hour).
  bool upToTwo(int& out) {
    if (!digit()) return false;
    out = s[pos++] - '0';
    // A second digit is taken whenever one follows, so "093" reads as 9 and the leftover "3" then
    // fails the ':' expected after the hour.
    if (digit()) out = out * 10 + (s[pos++] - '0');
    return true;
  }
  // Optional fraction after the seconds: "." or "," and digits; beyond
  // nanoseconds the digits are dropped.
  bool fraction(std::int32_t& nanos) {
    nanos = 0;
    if (pos >= s.size() || (s[pos] != '.' && s[pos] != ',')) return true;
    ++pos;
    if (!digit()) return false;
    // The first digit is worth 10^8 ns, so ".5" gives 500000000. After nine digits scale reaches
    // 0, so any further digits add nothing.
    int scale = 100000000;
    while (digit()) {
      nanos += (s[pos++] - '0') * scale;
      scale /= 10;
    }
    return true;
  }
};

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;

  bool valid() const {
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                             std::chrono::day{unsigned(day)}};
    // Every reader yields non-negative values, so only the upper limits need checking; ymd.ok()
    // rejects days such as Feb 30.
    return ymd.ok() && hour <= 23 && minute <= 59 && second <= 59;
  }
  std::int64_t utcSeconds() const {
    using namespace std::chrono;
    const sys_days days{std::chrono::year{year} / month / day};
    // This is a plain day count times 86400 with no leap seconds: day 1 at 00:00:01 gives 86401.
    return std::int64_t(days.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 +
           second;
  }
};

// Whether a date and time text carries ":ss" (and a fraction) after the minutes.
enum class Seconds { kPresent, kAbsent };

bool parseDateTime(Scanner& sc, char sep, Seconds seconds, Civil& c) {
  if (!sc.fixed(4, c.year) || !sc.lit('-') || !sc.fixed(2, c.month) || !sc.lit('-') ||
      !sc.fixed(2, c.day) || !sc.lit(sep) || !sc.upToTwo(c.hour) || !sc.lit(':') ||
      !sc.fixed(2, c.minute))
    return false;
  if (seconds == Seconds::kAbsent) return true;
  return sc.lit(':') && sc.fixed(2, c.second) && sc.fraction(c.nanos);
}

std::optional<StartTime> parseRFC3339(std::string_view text) {
  Scanner sc{text};
  Civil c;
  // The calendar is validated before the zone is read, so a bad date is refused whatever suffix
  // follows it.
  if (!parseDateTime(sc, 'T', Seconds::kPresent, c) || !c.valid()) return std::nullopt;
  std::int32_t offset = 0;
  if (!sc.lit('Z')) {
    int sign = 0;
    if (sc.lit('+'))
      sign = 1;
    else if (sc.lit('-'))
      sign = -1;
    else
      return std::nullopt;
    int hh = 0, mm = 0;
    if (!sc.fixed(2, hh) || !sc.lit(':') || !sc.fixed(2, mm) || hh > 23 || mm > 59)
      return std::nullopt;
    // The offset is positive east of UTC, so "10:00:00+02:00" gives 7200, and 7200 s is subtracted
    // to reach UTC.
    offset = sign * (hh * 3600 + mm * 60);
  }
  if (!sc.done()) return std::nullopt;
  return StartTime{c.utcSeconds() - offset, c.nanos, offset};
}

std::optional<StartTime> parseLocal(std::string_view text, Seconds seconds) {
  Scanner sc{text};
  Civil c;
  if (!parseDateTime(sc, ' ', seconds, c) || !sc.done() || !c.valid()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;  // let the zone rules decide
  const std::time_t t = std::mktime(&tm);
  // mktime's error value -1 is also a real time, one second before the epoch, so -1 is refused
  // only outside the years where it can occur.
  if (t == static_cast<std::time_t>(-1) && !(c.year == 1969 || c.year == 1970)) return std::nullopt;
  return StartTime{static_cast<std::int64_t>(t), c.nanos, std::nullopt};
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Only one sign is allowed: "+-5" is refused. The whole text must be consumed, so a date like
  // "2024-01-01" stops at '-' here and falls through to the date forms.
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string StartTime::Format() const {
  std::optional<std::tm> cal;
  if (offsetSeconds) {
    // Parsed offsets stay under a day in size, so this one-day margin keeps unixSeconds + offset
    // inside time_t.
    if (unixSeconds <= std::numeric_limits<std::time_t>::max() - 86400 &&
        unixSeconds >= std::numeric_limits<std::time_t>::min() + 86400)
      cal = Calendar(static_cast<std::time_t>(unixSeconds + *offsetSeconds), Zone::kUTC);
  } else {
    cal = Calendar(static_cast<std::time_t>(unixSeconds), Zone::kLocal);
  }
  // A time beyond what the calendar functions handle is shown as its count.
  if (!cal) return std::to_string(unixSeconds);
  const std::tm& tm = *cal;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900LL,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::chrono::nanoseconds StartTime::Remaining(std::chrono::system_clock::time_point now) const {
  using namespace std::chrono;
  const auto nowNs = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // This is floor division, so the fraction is never negative: nowNs = -1 gives nowSec = -1 and
  // nowFrac = 999999999.
  const std::int64_t nowSec = nowNs / 1'000'000'000 - (nowNs % 1'000'000'000 < 0 ? 1 : 0);
  const std::int64_t nowFrac = nowNs - nowSec * 1'000'000'000;
  // Beyond about 290 years either way a nanosecond count would overflow.
  constexpr std::int64_t kLimit = 9'000'000'000;
  std::int64_t diffSec = 0;
  // If the subtraction overflows, or the gap passes the limit, the result saturates toward the
  // side the target lies on.
  if (__builtin_sub_overflow(unixSeconds, nowSec, &diffSec) || diffSec > kLimit)
    return unixSeconds > nowSec ? nanoseconds::max() : nanoseconds::min();
  if (diffSec < -kLimit) return nanoseconds::min();
  // |diffSec| ≤ 9e9 keeps diffSec·1e9 within 9e18, and the fraction difference is under 1e9, so
  // the int64 cannot overflow.
  return nanoseconds(diffSec * 1'000'000'000 + (nanos - nowFrac));
}

Result<std::optional<StartTime>> parseStartTime(std::string_view raw) {
  // The trimmed text is also what the error message quotes.
  const std::string text = std::string(TrimUnicodeSpace(raw));
  if (text.empty()) return std::optional<StartTime>{};
  // Unix seconds carry no zone, so Format shows them in local time.
  if (auto secs = parseInt64(text)) return std::optional<StartTime>{StartTime{*secs, 0, {}}};
  if (auto t = parseRFC3339(text)) return t;
  if (auto t = parseLocal(text, Seconds::kPresent)) return t;
  if (auto t = parseLocal(text, Seconds::kAbsent)) return t;
  return Fail(ErrorCode::kInvalidInput, "无法解析开始时间: " + text);
}

std::chrono::nanoseconds minDuration(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  return a < b ? a : b;
}

asio::awaitable<Status> waitUntil(ContextPtr ctx, StartTime when) {
  while (true) {
    const auto left = when.Remaining(std::chrono::system_clock::now());
    if (left <= std::chrono::nanoseconds::zero()) co_return Ok();
    // The context is checked after each wake-up, so a cancelled ctx ends the wait within one sleep
    // of at most 200 ms.
    co_await SleepFor(ctx, minDuration(left, std::chrono::milliseconds(200)));
    if (auto err = ctx->Err()) co_return std::unexpected(*err);
  }
}

}  // namespace quillot::clock
