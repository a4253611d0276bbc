// What the simulator saw: one JSON entry per received request or command, and
// connection counters. Both are read by tests through the control API.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

namespace quillot::sim {

// CLOCK_MONOTONIC and unix time, both in ns.
std::int64_t MonoNs();
std::int64_t WallNs();

class RequestLog {
 public:
  // Long load runs must not grow the log without bound: the oldest entries go.
  explicit RequestLog(std::size_t limit) : limit_(limit) {}

  // Gives the entry its "seq" and stores it.
  void Add(nlohmann::ordered_json entry);
  // Entries with seq > since, oldest first.
  nlohmann::ordered_json Since(std::int64_t since) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::deque<nlohmann::ordered_json> entries_;
  std::int64_t nextSeq_ = 1;
  std::size_t limit_;
};

struct Stats {
  std::atomic<std::int64_t> httpsHandshakes{0};
  std::atomic<std::int64_t> wssHandshakes{0};
  std::atomic<std::int64_t> httpsConnections{0};
  std::atomic<std::int64_t> wssConnections{0};
  std::atomic<std::int64_t> httpsRequests{0};
  std::atomic<std::int64_t> wssMessages{0};
  // Copies of an answer written after it (the "trailing" fault), once written.
  std::atomic<std::int64_t> httpsTrailingCopies{0};
  // TLS handshakes under way. A client is done with its handshake a moment
  // before the server is, so a stats read waits (briefly) for these.
  std::atomic<std::int64_t> handshaking{0};

  nlohmann::ordered_json ToJSON() const;
  void Reset();
};

}  // namespace quillot::sim
