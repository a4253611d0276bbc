// Misbehaviour on request: the control API installs faults, and each incoming
// call asks for the first one that matches its transport, function and uid.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quillot::sim {

enum class Transport { Https, Wss };

std::string_view TransportName(Transport t);

// The pseudo-function of a WebSocket upgrade request.
inline constexpr std::string_view kUpgradeFunction = "upgrade";

struct Fault {
  std::int64_t id = 0;
  std::string kind;
  std::optional<std::string> function;
  std::optional<std::int64_t> uid;
  std::optional<Transport> transport;
  std::optional<std::int64_t> times;
  std::int64_t fired = 0;

  std::int64_t delay_ms = 0;
  int status = 0;                          // http_status
  std::string body;                        // http_status
  bool content_encoding = true;            // gzip
  std::string garbage;                     // garbage: the bytes to send
  bool raw = false;                        // garbage over WSS: the whole message
  std::int64_t hold = 2;                   // reverse
  std::optional<std::int64_t> request_id;  // unmatched_id
  std::int64_t bytes = 5 * 1024 * 1024;    // huge
  std::vector<int> statuses{100};          // interim: the 1xx answers, in order

  nlohmann::json ToJSON() const;
};

// Whether a kind means anything for a request of this transport and function.
bool Applies(std::string_view kind, Transport t, std::string_view function);

class FaultTable {
 public:
  // Validates the whole fault first; the table is unchanged on error.
  Result<std::int64_t> Add(const nlohmann::json& j);
  // The first applicable fault in insertion order; counts it as fired and
  // removes it once it has fired `times` times.
  std::optional<Fault> Match(Transport t, std::string_view function,
                             std::optional<std::int64_t> uid);
  bool Remove(std::int64_t id);
  void Clear();
  nlohmann::json List() const;

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::int64_t nextID_ = 1;
};

}  // namespace quillot::sim
