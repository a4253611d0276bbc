/*
 * Converts path settings between millisecond JSON and whole microseconds, and draws each
 * crossing's delay as a base plus uniform jitter. NetPath::Set stores validated settings and
 * reseeds the generator, and Up and Down read them under the same mutex. A DelayLine keeps its
 * queue in a shared block, which one coroutine at a time drains with a timer.
 */
#include "path.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillot::sim {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

double toMs(std::int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

// A delay in ms, integer or fractional, to whole microseconds.
Result<std::int64_t> delayUs(const json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end()) return 0;
  const std::string why = std::string("\"") + name + "\" must be a number of ms from 0 to " +
                          std::to_string(kMaxPathMs);
  if (!it->is_number()) return Fail(ErrorCode::kInvalidInput, why);
  const double ms = it->get<double>();
  if (!std::isfinite(ms) || ms < 0 || ms > static_cast<double>(kMaxPathMs))
    return Fail(ErrorCode::kInvalidInput, why);
  return static_cast<std::int64_t>(std::llround(ms * 1000.0));
}

}  // namespace

json PathSettings::ToJSON() const {
  return json{{"up_ms", toMs(upUs)},
              {"down_ms", toMs(downUs)},
              {"jitter_ms", toMs(jitterUs)},
              {"seed", seed}};
}

// Unknown keys are refused in a first pass, so {"up_ms": 20, "delay": 5} fails before any delay is
// read. The seed must be stored as an unsigned integer, which rules out -1 and 1.5.
Result<PathSettings> PathSettings::FromJSON(const json& j) {
  if (!j.is_object()) return Fail(ErrorCode::kInvalidInput, "the path must be a JSON object");
  for (const auto& [key, value] : j.items()) {
    if (key != "up_ms" && key != "down_ms" && key != "jitter_ms" && key != "seed")
      return Fail(ErrorCode::kInvalidInput, "unknown path field \"" + key + "\"");
  }
  PathSettings s;
  auto up = delayUs(j, "up_ms");
  if (!up) return std::unexpected(up.error());
  auto down = delayUs(j, "down_ms");
  if (!down) return std::unexpected(down.error());
  auto jitter = delayUs(j, "jitter_ms");
  if (!jitter) return std::unexpected(jitter.error());
  s.upUs = *up;
  s.downUs = *down;
  s.jitterUs = *jitter;
  if (const auto it = j.find("seed"); it != j.end()) {
    if (!it->is_number_unsigned())
      return Fail(ErrorCode::kInvalidInput, "\"seed\" must be a non-negative integer");
    s.seed = it->get<std::uint64_t>();
  }
  return s;
}

void NetPath::Set(const PathSettings& s) {
  std::lock_guard lock(mu_);
  settings_ = s;
  // Reseeding on every Set restarts the jitter sequence each time the same settings are applied.
  rng_.seed(s.seed);
}

PathSettings NetPath::Get() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// The member pointer picks the direction, and all directions and connections share one generator.
// With upUs 20000 and jitterUs 5000, Up returns 20000 to 25000 us, both ends included.
NetPath::Delay NetPath::draw(std::int64_t PathSettings::*base) {
  std::lock_guard lock(mu_);
  std::int64_t us = settings_.*base;
  if (settings_.jitterUs > 0)
    us += std::uniform_int_distribution<std::int64_t>(0, settings_.jitterUs)(rng_);
  return Delay(us);
}

DelayLine::DelayLine(asio::any_io_executor ex) : q_(std::make_shared<Queue>()) {
  q_->ex = std::move(ex);
}

void DelayLine::Push(std::chrono::steady_clock::duration delay, std::function<void()> item) {
  // Nothing held and nothing to wait for: no timer, no reordering possible.
  if (delay <= delay.zero() && q_->held.empty()) {
    item();
    return;
  }
  // The due time is never earlier than that of the last held item. If A is held until now+30 ms
  // and B arrives with 10 ms, B waits until A's time.
  auto due = std::chrono::steady_clock::now() + delay;
  if (!q_->held.empty()) due = std::max(due, q_->held.back().due);
  q_->held.push_back({due, std::move(item)});
  // Only one drain coroutine runs per queue, and it picks up items pushed while it waits.
  if (q_->running) return;
  q_->running = true;
  asio::co_spawn(q_->ex, run(q_), asio::detached);
}

asio::awaitable<void> DelayLine::run(std::shared_ptr<Queue> q) {
  asio::steady_timer timer(q->ex);
  while (!q->held.empty()) {
    timer.expires_at(q->held.front().due);
    // The wait's error comes back as a tuple and is not checked, so a cancelled wait still
    // releases the front item.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    Held h = std::move(q->held.front());
    q->held.pop_front();
    h.item();
  }
  // Cleared on the strand, so a later Push sees it and spawns a new drain.
  q->running = false;
}

}  // namespace quillot::sim
