// Wire form of the service's answers. The client only reads these records,
// so the simulator writes them itself, with the same tags the client reads.
#pragma once

#include <string>

#include "service.hpp"
#include "taf/writer.hpp"

namespace quillot::sim {

struct ScoreAnswerRecord : taf::Marshaler {
  const ScoreAnswer& a;
  explicit ScoreAnswerRecord(const ScoreAnswer& x) : a(x) {}
  ::quillot::Status WriteTo(taf::Writer& w) const override;
};

struct PrizeListAnswerRecord : taf::Marshaler {
  const PrizeListAnswer& a;
  explicit PrizeListAnswerRecord(const PrizeListAnswer& x) : a(x) {}
  ::quillot::Status WriteTo(taf::Writer& w) const override;
};

struct RecordsAnswerRecord : taf::Marshaler {
  const RecordsAnswer& a;
  explicit RecordsAnswerRecord(const RecordsAnswer& x) : a(x) {}
  ::quillot::Status WriteTo(taf::Writer& w) const override;
};

struct ExchangeAnswerRecord : taf::Marshaler {
  const ExchangeAnswer& a;
  explicit ExchangeAnswerRecord(const ExchangeAnswer& x) : a(x) {}
  ::quillot::Status WriteTo(taf::Writer& w) const override;
};

// The launch answer of a WebSocket connection.
struct LaunchAnswerRecord : taf::Marshaler {
  std::string guid;
  std::string clientIP;
  ::quillot::Status WriteTo(taf::Writer& w) const override;
};

// A record with no fields (the configuration answer).
struct EmptyRecord : taf::Marshaler {
  ::quillot::Status WriteTo(taf::Writer&) const override { return {}; }
};

}  // namespace quillot::sim
