// The service's own clock: the host's wall clock shifted by an offset the
// control API sets, so that tests can play a service whose clock disagrees
// with the client's. Date headers, opening times and the request log's
// service-time stamps all read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quillot::sim {

class SimClock {
 public:
  void SetOffsetMs(std::int64_t ms) { offsetMs_.store(ms, std::memory_order_relaxed); }
  std::int64_t OffsetMs() const { return offsetMs_.load(std::memory_order_relaxed); }
  // Service time in unix ns for a wall-clock reading.
  std::int64_t ServiceNs(std::int64_t wallNs) const { return wallNs + OffsetMs() * 1'000'000; }

 private:
  std::atomic<std::int64_t> offsetMs_{0};
};

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") for unix ns, truncated to
// the second as HTTP dates are.
std::string HTTPDate(std::int64_t unixNs);

}  // namespace quillot::sim
