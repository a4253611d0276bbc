#include "clock/service_clock.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "async/sleep.hpp"
#include "async/task_group.hpp"
#include "transport/dial.hpp"
#include "transport/endpoints.hpp"
#include "transport/http_client.hpp"
#include "transport/http_connection.hpp"
#include "transport/tls.hpp"
#include "transport/user_agent.hpp"

namespace quillot::clock {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using transport::DefaultEndpoint;
using transport::DialTCP;
using transport::EndpointURL;
using transport::HTTPConnection;
using transport::kBrowserUserAgent;
using transport::ParseEndpoint;
namespace ssl = boost::asio::ssl;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::int64_t kSecondNs = 1'000'000'000;
// Far more answers than a measurement asks for; beyond it the estimate is
// left as it stands.
constexpr std::size_t kMaxBounds = 1024;

std::int64_t toNs(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
WallClock::time_point fromNs(std::int64_t ns) {
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(ns)));
}
WallClock::duration span(std::int64_t ns) {
  return std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(ns));
}
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

bool readFixed(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, 29 characters.
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  if (std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) == kDays.end()) return std::nullopt;
  const auto month = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  if (month == kMonths.end()) return std::nullopt;
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  if (!readFixed(s, 5, 2, day) || !readFixed(s, 12, 4, year) || !readFixed(s, 17, 2, hh) ||
      !readFixed(s, 20, 2, mm) || !readFixed(s, 23, 2, ss))
    return std::nullopt;
  // 60 is a leap second, which the Unix count folds into the next one.
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{unsigned(month - kMonths.begin() + 1)},
                           std::chrono::day{unsigned(day)}};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = sys_days(ymd).time_since_epoch().count();
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

bool ClockEstimator::Add(WallClock::time_point sent, WallClock::time_point received,
                         std::int64_t dateSeconds) {
  const std::int64_t ts = toNs(sent), tr = std::max(toNs(received), ts);
  // Beyond a few centuries the sums below could overflow; no real Date is there.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 4 / kSecondNs;
  if (dateSeconds > kLimit || dateSeconds < -kLimit) return false;
  // The service stamped at some local moment in [ts, tr] a time in
  // [date, date + 1 s): the offset lies in [date - tr, date + 1 s - ts).
  const std::int64_t lo = dateSeconds * kSecondNs - tr;
  const std::int64_t hi = dateSeconds * kSecondNs + kSecondNs - ts;
  const std::int64_t rtt = tr - ts;
  if (bounds_.size() >= kMaxBounds) return false;
  bounds_.push_back({lo, hi, rtt});

  // The stretch covered by the most answers (ends included): a sweep over
  // all ends, starts before ends at one point.
  std::vector<std::pair<std::int64_t, int>> ends;
  ends.reserve(bounds_.size() * 2);
  for (const auto& b : bounds_) {
    ends.emplace_back(b.lo, -1);
    ends.emplace_back(b.hi, +1);
  }
  std::sort(ends.begin(), ends.end());
  int depth = 0, best = 0;
  std::int64_t bestLo = 0, bestHi = 0;
  bool bestKeepsCurrent = false;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (ends[i].second > 0) {
      --depth;
      continue;
    }
    ++depth;
    // Only a start can open a deepest stretch; the next end closes it.
    const std::int64_t from = ends[i].first, to = ends[i + 1].first;
    const bool keepsCurrent = samples_ > 0 && from <= hi_ && to >= lo_;
    if (depth > best || (depth == best && keepsCurrent && !bestKeepsCurrent)) {
      best = depth;
      bestLo = from;
      bestHi = to;
      bestKeepsCurrent = keepsCurrent;
    }
  }
  lo_ = bestLo;
  hi_ = bestHi;
  samples_ = best;
  minRTT_ = std::numeric_limits<std::int64_t>::max();
  for (const auto& b : bounds_)
    if (b.lo <= lo_ && b.hi >= hi_) minRTT_ = std::min(minRTT_, b.rtt);
  return lo <= lo_ && hi >= hi_;
}

std::vector<WallClock::time_point> ClockEstimator::NextProbes(WallClock::time_point notBefore,
                                                              int count) const {
  std::vector<WallClock::time_point> out;
  if (samples_ == 0 || count <= 0) return out;
  const std::int64_t half = minRTT_ / 2;
  // The service's second k ticks at local time k s - offset; with the offset
  // in [lo, hi] that is somewhere in [k s - hi, k s - lo].
  const std::int64_t first = toNs(notBefore) + half;
  const std::int64_t windowStart = -hi_;  // any k: each probe picks its own below
  const std::int64_t width = hi_ - lo_;
  out.reserve(static_cast<std::size_t>(count));
  for (int j = 1; j <= count; ++j) {
    // Any second's boundary tests the same guess: take the earliest still ahead.
    std::int64_t at = windowStart + width * j / (count + 1);
    at -= floorDiv(at - first, kSecondNs) * kSecondNs;
    out.push_back(fromNs(at - half));
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

std::int64_t percentileOf(std::vector<std::int64_t> v, int percent) {
  std::sort(v.begin(), v.end());
  const auto rank = (v.size() - 1) * static_cast<std::size_t>(percent) / 100;
  return v[rank];
}

}  // namespace

std::optional<ArrivalAim> ClockEstimator::Arrival() const {
  if (samples_ == 0) return std::nullopt;
  // Only the agreeing answers count: a wrong Date must not move the aim.
  std::vector<std::int64_t> rtts;
  for (const auto& b : bounds_)
    if (b.lo <= lo_ && b.hi >= hi_) rtts.push_back(b.rtt);
  if (rtts.empty()) return std::nullopt;
  const std::int64_t median = percentileOf(rtts, 50);
  const std::int64_t fastest = *std::min_element(rtts.begin(), rtts.end());
  // Only the answers at least as fast as the median place the bracket: a
  // probe held up on its way (a busy machine, a queue) would show the new
  // second early in send time and move the aim late by as much. Each of
  // these went at most median - fastest slower one way than the fastest.
  std::vector<std::int64_t> tops;  // date + 1 s - sent: the arrival offset lies below it
  for (const auto& b : bounds_)
    if (b.lo <= lo_ && b.hi >= hi_ && b.rtt <= median) tops.push_back(b.hi);
  // The late end: the answer that showed its second soonest after the send.
  const std::int64_t late = *std::max_element(tops.begin(), tops.end()) - kSecondNs;
  // The early end: the probe sent just before it that still showed the second
  // before, which is the lowest top above the late end. With jitter a probe
  // sent later may still show the old second; it bounds nothing here.
  std::int64_t early = late + kSecondNs;
  for (const auto top : tops)
    if (top > late) early = std::min(early, top);
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  ArrivalAim aim;
  aim.Offset = duration_cast<microseconds>(nanoseconds(late));
  aim.Bracket = duration_cast<microseconds>(nanoseconds(early - late));
  aim.RTTMedian = duration_cast<microseconds>(nanoseconds(median));
  aim.Jitter = duration_cast<microseconds>(nanoseconds(median - fastest));
  return aim;
}

std::vector<WallClock::time_point> ClockEstimator::NextArrivalProbes(
    WallClock::time_point notBefore, int count) const {
  std::vector<WallClock::time_point> out;
  const auto aim = Arrival();
  if (!aim || count <= 0) return out;
  const std::int64_t jitter = std::chrono::nanoseconds(aim->Jitter).count();
  const std::int64_t from = std::chrono::nanoseconds(aim->Offset).count() - jitter;
  const std::int64_t to = std::chrono::nanoseconds(aim->Offset + aim->Bracket).count() + jitter;
  // Second k is reached by a request sent at k s - arrival offset; the
  // earliest send of the round is the one for the largest offset.
  const std::int64_t k = floorDiv(toNs(notBefore) + to - 1, kSecondNs) + 1;
  out.reserve(static_cast<std::size_t>(count));
  for (int j = 1; j <= count; ++j)
    out.push_back(fromNs(k * kSecondNs - (from + (to - from) * j / (count + 1))));
  std::sort(out.begin(), out.end());
  return out;
}

ClockReading ClockEstimator::Reading(WallClock::time_point now) const {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  ClockReading r;
  r.Offset = std::chrono::duration_cast<microseconds>(nanoseconds(lo_ + (hi_ - lo_) / 2));
  r.Uncertainty = std::chrono::duration_cast<microseconds>(nanoseconds((hi_ - lo_ + 1) / 2));
  r.RTT = std::chrono::duration_cast<microseconds>(nanoseconds(minRTT_));
  r.Samples = samples_;
  r.MeasuredAt = now;
  return r;
}

WallClock::time_point ReadingDeadline(const ClockEstimator& est, WallClock::time_point budgetEnd,
                                      std::optional<WallClock::time_point> endBefore) {
  if (!endBefore) return budgetEnd;
  if (est.Empty()) return std::min(budgetEnd, *endBefore);
  return std::min(budgetEnd, *endBefore - span(est.HighNs()));
}

WallClock::time_point LatestReadingDeadline(const ClockEstimator& est,
                                            WallClock::time_point budgetEnd,
                                            std::optional<WallClock::time_point> endBefore) {
  if (!endBefore || est.Empty()) return ReadingDeadline(est, budgetEnd, endBefore);
  return std::min(budgetEnd, *endBefore - span(est.LowNs()));
}

namespace {

// Answers each probe over its own keep-alive connection; a connection the
// server closed, or one with bytes beyond its last answer, is opened again
// for the next probe, so no answer is ever paired with the wrong probe.
// A probe that could no longer finish by the reading's deadline, as the
// answers so far place it, is skipped.
class Prober {
 public:
  Prober(ContextPtr ctx, EndpointURL ep, std::shared_ptr<ssl::context> tls,
         WallClock::time_point budgetEnd, std::optional<WallClock::time_point> endBefore)
      : ctx_(std::move(ctx)),
        ep_(std::move(ep)),
        tls_(std::move(tls)),
        budgetEnd_(budgetEnd),
        endBefore_(endBefore) {
    req_.method(http::verb::get);
    req_.target(ep_.target);
    req_.version(11);
    req_.set(http::field::host, ep_.hostHeader);
    req_.set(http::field::user_agent, kBrowserUserAgent);
    req_.keep_alive(true);
  }

  using Conn = std::unique_ptr<HTTPConnection>;

  // Runs the probes at their send times in order, on one connection.
  asio::awaitable<void> Run(Conn& conn, std::vector<WallClock::time_point> at) {
    asio::system_timer timer(co_await asio::this_coro::executor);
    for (auto when : at) {
      if (ctx_->Done() || budgetLeft() <= 0) co_return;
      if (!Fits(when)) continue;
      if (conn && conn->PeerGone()) conn.reset();
      if (!conn && !(co_await open(conn))) co_return;
      timer.expires_at(when);
      co_await timer.async_wait(use_nothrow);
      if (ctx_->Done() || !Fits(when) || !take()) continue;
      const auto sent = WallClock::now();
      auto trip = co_await conn->Exchange(ctx_, req_);
      const auto received = WallClock::now();
      if (!trip.status) {
        conn.reset();
        continue;
      }
      if (auto date = ParseHTTPDate(trip.date)) {
        std::lock_guard lock(mu_);
        est_.Add(sent, received, *date);
      }
      if (!trip.reusable) conn.reset();
    }
  }

  // Ends the reading once its deadline has passed: the deadline moves later
  // as answers narrow the offset down, so it is looked at again on waking.
  asio::awaitable<void> Watch() {
    for (;;) {
      const auto d = Deadline();
      const auto now = WallClock::now();
      if (now >= d) {
        if (!Answered()) timedOut_ = true;
        ctx_->Cancel();
        co_return;
      }
      co_await SleepFor(ctx_, d - now);
      if (ctx_->Done()) co_return;
    }
  }

  bool Fits(WallClock::time_point when) const {
    std::lock_guard lock(mu_);
    return when + 2 * est_.MinRTT() + kRoundSlack <= ReadingDeadline(est_, budgetEnd_, endBefore_);
  }
  WallClock::time_point Deadline() const {
    std::lock_guard lock(mu_);
    return ReadingDeadline(est_, budgetEnd_, endBefore_);
  }
  WallClock::time_point LatestDeadline() const {
    std::lock_guard lock(mu_);
    return LatestReadingDeadline(est_, budgetEnd_, endBefore_);
  }
  bool Answered() const {
    std::lock_guard lock(mu_);
    return !est_.Empty();
  }
  // The window ended the reading before any answer came.
  bool TimedOut() const { return timedOut_.load(); }

  void SetBudget(int requests) {
    std::lock_guard lock(mu_);
    left_ = requests;
  }
  ClockEstimator Estimate() const {
    std::lock_guard lock(mu_);
    return est_;
  }
  int budgetLeft() const {
    std::lock_guard lock(mu_);
    return left_;
  }
  std::optional<Error> LastError() const {
    std::lock_guard lock(mu_);
    return lastError_;
  }

 private:
  bool take() {
    std::lock_guard lock(mu_);
    if (left_ <= 0) return false;
    --left_;
    return true;
  }

  // Several connections of one round fail at once.
  void fail(Error err) {
    std::lock_guard lock(mu_);
    lastError_ = std::move(err);
  }

  asio::awaitable<bool> open(Conn& conn) {
    auto socket = co_await DialTCP(ctx_, ep_.host, ep_.port);
    if (!socket) {
      fail(socket.error());
      co_return false;
    }
    auto fresh = std::make_unique<HTTPConnection>(std::move(*socket), *tls_);
    // Worded as the measurement has always said it.
    if (auto st = co_await fresh->Handshake(ctx_, ep_.host, "TLS 握手失败: "); !st) {
      fail(st.error());
      co_return false;
    }
    conn = std::move(fresh);
    co_return true;
  }

  ContextPtr ctx_;
  EndpointURL ep_;
  std::shared_ptr<ssl::context> tls_;
  const WallClock::time_point budgetEnd_;
  const std::optional<WallClock::time_point> endBefore_;
  transport::HTTPRequest req_;
  mutable std::mutex mu_;
  ClockEstimator est_;
  int left_ = 0;
  std::optional<Error> lastError_;
  std::atomic<bool> timedOut_{false};
};

// Probes per round after the first: two such rounds bring a whole second of
// doubt down to a few milliseconds, within the request limit.
constexpr int kProbesPerRound = 19;
constexpr int kMaxConnections = 8;
// Close enough: a round would gain less than the network's own noise.
constexpr std::int64_t kGoodEnoughNs = 1'000'000;
// Less time than this to the deadline leaves room for one round at most: it
// takes every request left, for the finest steps one round can make.
constexpr auto kOneRoundLeft = 2s;

// The dense rounds that narrow the arrival bracket: every probe of a round on
// its own connection, opened ahead, so that probes a fraction of a
// millisecond apart are not held up by each other's round trips.
constexpr int kArrivalProbesPerRound = 24;
constexpr std::int64_t kArrivalGoodEnoughNs = 1'000'000;
constexpr auto kOpenSlack = 100ms;

// The probes that may still finish by the latest the deadline can be; the
// earlier ones are checked again as they fall due.
void dropLate(std::vector<WallClock::time_point>& probes, const Prober& prober,
              std::chrono::nanoseconds rtt) {
  const auto latest = prober.LatestDeadline();
  std::erase_if(probes, [&](auto p) { return p + 2 * rtt + kRoundSlack > latest; });
}

asio::awaitable<void> aimRounds(const ContextPtr& ctx, Prober& prober,
                                std::vector<std::unique_ptr<Prober::Conn>>& conns) {
  prober.SetBudget(prober.budgetLeft() + kArrivalRequests);
  auto ex = co_await asio::this_coro::executor;
  for (int r = 0; r * kArrivalProbesPerRound < kArrivalRequests && !ctx->Done(); ++r) {
    const auto est = prober.Estimate();
    const auto aim = est.Arrival();
    const int left = prober.budgetLeft();
    if (!aim || left <= 0) break;
    if (std::chrono::nanoseconds(aim->Bracket).count() <= kArrivalGoodEnoughNs) break;
    const int count = std::min(left, kArrivalProbesPerRound);
    // Time to open the new connections (a dial and a TLS handshake, a few
    // dozen at once) before the first probe is due.
    const auto open = 4 * est.MinRTT() + kOpenSlack;
    auto probes = est.NextArrivalProbes(
        WallClock::now() + std::chrono::duration_cast<WallClock::duration>(open), count);
    dropLate(probes, prober, est.MinRTT());
    if (probes.empty()) break;
    while (conns.size() < probes.size()) conns.push_back(std::make_unique<Prober::Conn>());
    TaskGroup round(ex);
    for (std::size_t j = 0; j < probes.size(); ++j)
      round.Spawn(prober.Run(*conns[j], std::vector<WallClock::time_point>{probes[j]}));
    co_await round.Wait();
    if (prober.budgetLeft() == left) break;  // none fitted after all
  }
}

// The rounds that narrow the offset down, after the first answer.
asio::awaitable<void> offsetRounds(const ContextPtr& ctx, Prober& prober,
                                   std::vector<std::unique_ptr<Prober::Conn>>& conns) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto est = prober.Estimate();
    const int left = prober.budgetLeft();
    if (est.Empty() || left <= 0 || ctx->Done()) break;
    if (est.HighNs() - est.LowNs() <= std::max<std::int64_t>(kGoodEnoughNs, est.MinRTT().count()))
      break;
    const auto now = WallClock::now();
    const int count =
        prober.LatestDeadline() - now < kOneRoundLeft ? left : std::min(left, kProbesPerRound);
    auto probes = est.NextProbes(now + kRoundSlack, count);
    dropLate(probes, prober, est.MinRTT());
    if (probes.empty()) break;
    // Enough connections that each is free again before its next probe is due.
    const auto spacing = std::max<std::int64_t>((est.HighNs() - est.LowNs()) / (count + 1), 1);
    const int want = static_cast<int>(std::clamp<std::int64_t>(
        2 * est.MinRTT().count() / spacing + 1, 1,
        std::min<std::int64_t>(kMaxConnections, static_cast<std::int64_t>(probes.size()))));
    while (static_cast<int>(conns.size()) < want) conns.push_back(std::make_unique<Prober::Conn>());
    std::vector<std::vector<WallClock::time_point>> plan(static_cast<std::size_t>(want));
    for (std::size_t j = 0; j < probes.size(); ++j) plan[j % plan.size()].push_back(probes[j]);
    TaskGroup round(ex);
    for (std::size_t c = 0; c < plan.size(); ++c)
      round.Spawn(prober.Run(*conns[c], std::move(plan[c])));
    co_await round.Wait();
    if (prober.budgetLeft() == left) break;  // none fitted after all
  }
}

}  // namespace

asio::awaitable<Result<ClockReading>> MeasureServiceClock(ContextPtr parent, ClockOptions options) {
  auto ep = ParseEndpoint(options.Endpoint.empty() ? DefaultEndpoint() : options.Endpoint);
  if (!ep) co_return std::unexpected(ep.error());
  auto tls = transport::ClientTLSContextFor(options.TrustFile);
  if (!tls) co_return std::unexpected(tls.error());
  if (options.AimArrival) options.Budget += kArrivalBudget;
  // A caller's own deadline shortens the budget: the rounds are planned to fit.
  if (auto d = parent->Deadline()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
    options.Budget = std::max(std::min(options.Budget, left), std::chrono::milliseconds::zero());
  }
  const auto budgetEnd = WallClock::now() + options.Budget;
  auto ctx = Context::WithTimeout(parent, options.Budget);
  CancelOnExit cancel(ctx);
  auto ex = co_await asio::this_coro::executor;

  Prober prober(ctx, std::move(*ep), std::move(*tls), budgetEnd, options.EndBefore);
  prober.SetBudget(std::max(options.MaxRequests, 0));
  TaskGroup watch(ex);
  if (options.EndBefore) watch.Spawn(prober.Watch());
  {
    // Each connection is kept in a slot that outlives the round using it.
    std::vector<std::unique_ptr<Prober::Conn>> conns;
    conns.push_back(std::make_unique<Prober::Conn>());
    // One answer first: which second it is, and how long a round trip takes.
    std::vector<WallClock::time_point> firstProbe(1, WallClock::now());
    co_await prober.Run(*conns.front(), std::move(firstProbe));
    co_await offsetRounds(ctx, prober, conns);
    if (options.AimArrival) co_await aimRounds(ctx, prober, conns);
  }
  ctx->Cancel();
  co_await watch.Wait();

  const auto est = prober.Estimate();
  if (est.Empty()) {
    if (parent->Done()) co_return std::unexpected(*parent->Err());
    if (prober.TimedOut()) co_return Fail(ErrorCode::kDeadline, "服务器时间未能在限定时间内返回");
    std::string why = prober.LastError() ? ": " + prober.LastError()->message : "";
    co_return Fail(ErrorCode::kProtocol, "服务器未返回可用的时间" + why);
  }
  auto reading = est.Reading(WallClock::now());
  if (options.AimArrival) reading.Arrival = est.Arrival();
  co_return reading;
}

}  // namespace quillot::clock
