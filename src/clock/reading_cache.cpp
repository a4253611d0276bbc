/*
 * Keeps each host's latest clock reading with the local time it was taken, behind a mutex. Put
 * replaces any earlier reading for the host; Get gives it back with its age until it is kMaxAge
 * old.
 */
#include "clock/reading_cache.hpp"

#include "transport/http_client.hpp"

namespace quillot::clock {

void ReadingCache::Put(const std::string& host, const ClockReading& r, WallClock::time_point at) {
  std::lock_guard lock(mu_);
  byHost_.insert_or_assign(host, Entry{r, at});
}

std::optional<ReadingCache::Kept> ReadingCache::Get(const std::string& host,
                                                    WallClock::time_point now) const {
  std::lock_guard lock(mu_);
  const auto it = byHost_.find(host);
  if (it == byHost_.end()) return std::nullopt;
  const auto age = now - it->second.at;
  // A negative age means the local clock went back after the reading was kept.
  if (age < WallClock::duration::zero() || age >= kMaxAge) return std::nullopt;
  return Kept{it->second.reading, std::chrono::duration_cast<std::chrono::milliseconds>(age)};
}

std::string ReadingHost(std::string_view endpoint) {
  auto ep = transport::ParseEndpoint(endpoint);
  // Unreadable endpoints share the empty key.
  if (!ep) return {};
  return ep->host + ":" + ep->port;
}

}  // namespace quillot::clock
