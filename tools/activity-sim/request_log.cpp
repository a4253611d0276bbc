/*
 * Keeps a bounded, numbered log of JSON entries and a set of atomic counters. Each Add gives its
 * entry the next seq under the mutex, so a poller can pass the last seq it saw to Since and get
 * only newer entries.
 */
#include "request_log.hpp"

#include <time.h>

namespace quillot::sim {

namespace {
std::int64_t clockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Seconds and nanoseconds are folded into one count: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

std::int64_t MonoNs() {
  return clockNs(CLOCK_MONOTONIC);
}
std::int64_t WallNs() {
  return clockNs(CLOCK_REALTIME);
}

void RequestLog::Add(nlohmann::ordered_json entry) {
  std::lock_guard lock(mu_);
  // seq first, so that a printed entry reads in order.
  nlohmann::ordered_json withSeq = {{"seq", nextSeq_++}};
  withSeq.update(entry);
  entries_.push_back(std::move(withSeq));
  while (entries_.size() > limit_) entries_.pop_front();
}

nlohmann::ordered_json RequestLog::Since(std::int64_t since) const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries_)
    if (e["seq"].get<std::int64_t>() > since) out.push_back(e);
  return out;
}

void RequestLog::Clear() {
  std::lock_guard lock(mu_);
  // nextSeq_ is not reset, so numbering continues after a clear and a reader's last seq stays
  // usable.
  entries_.clear();
}

nlohmann::ordered_json Stats::ToJSON() const {
  const auto h = httpsHandshakes.load(), w = wssHandshakes.load();
  return {{"tls_handshakes", h + w},
          {"https_tls_handshakes", h},
          {"wss_tls_handshakes", w},
          {"https_connections", httpsConnections.load()},
          {"wss_connections", wssConnections.load()},
          {"https_requests", httpsRequests.load()},
          {"wss_messages", wssMessages.load()},
          {"https_trailing_copies", httpsTrailingCopies.load()}};
}

// handshaking is left alone, since it counts handshakes still under way.
void Stats::Reset() {
  httpsHandshakes = 0;
  wssHandshakes = 0;
  httpsConnections = 0;
  wssConnections = 0;
  httpsRequests = 0;
  wssMessages = 0;
  httpsTrailingCopies = 0;
}

}  // namespace quillot::sim
