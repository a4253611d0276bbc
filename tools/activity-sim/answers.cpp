/*
 * Turns the simulator's answer values into tagged records for a taf::Writer. Each record's WriteTo
 * writes its fields one tag at a time through the all helper, which stops at the first failing
 * write and returns that Status. Nested lists and structs are built as short-lived wrapper records
 * that hold references into the answer. So every wrapper must be written before the answer it
 * points into goes away.
 */
#include "answers.hpp"

#include <vector>

namespace quillot::sim {
namespace {

using ::quillot::Status;

// Runs the writes in order and stops at the first failure.
template <class... F>
Status all(F&&... steps) {
  // Each step runs only while s still tests true. Once a step returns a Status that tests false,
  // the fold skips the remaining steps and that failure is returned.
  Status s;
  ((s ? (s = steps(), 0) : 0), ...);
  return s;
}

// Covers tags 0 to 16 of one prize. Tags 7, 8, 9 and 14 are fixed zeros or empty, and tag 16 is
// always 1. The session id is the list's sid, repeated in every prize.
struct PrizeInfoRecord : taf::Marshaler {
  const Prize& p;
  std::int64_t sid;
  PrizeInfoRecord(const Prize& x, std::int64_t s) : p(x), sid(s) {}
  Status WriteTo(taf::Writer& w) const override {
    return all([&] { return w.WriteInt64(0, p.id); }, [&] { return w.WriteInt64(1, sid); },
               [&] { return w.WriteString(2, p.name); }, [&] { return w.WriteInt64(3, p.score); },
               [&] { return w.WriteInt32(4, p.type); }, [&] { return w.WriteString(5, p.img); },
               [&] { return w.WriteInt32(6, p.sort); }, [&] { return w.WriteInt32(7, 0); },
               [&] { return w.WriteInt32(8, 0); }, [&] { return w.WriteInt64(9, 0); },
               [&] { return w.WriteInt64(10, p.num); }, [&] { return w.WriteInt32(11, p.status); },
               [&] { return w.WriteString(12, p.PercentText()); },
               [&] { return w.WriteInt64(13, p.new_score); }, [&] { return w.WriteString(14, ""); },
               [&] { return w.WriteInt64(15, p.left_num); }, [&] { return w.WriteInt32(16, 1); });
  }
};

// Covers tags 0 to 10 of one past redemption. Tag 7 carries score a second time, and tags 6, 8, 9
// and 10 are fixed zero or empty.
struct UserPrizeInfoRecord : taf::Marshaler {
  const PrizeRecord& r;
  explicit UserPrizeInfoRecord(const PrizeRecord& x) : r(x) {}
  Status WriteTo(taf::Writer& w) const override {
    return all([&] { return w.WriteInt64(0, r.id); }, [&] { return w.WriteString(1, r.name); },
               [&] { return w.WriteInt64(2, r.score); },
               [&] { return w.WriteInt64(3, r.create_time); },
               [&] { return w.WriteInt32(4, r.status); }, [&] { return w.WriteInt32(5, r.type); },
               [&] { return w.WriteInt32(6, 0); }, [&] { return w.WriteInt64(7, r.score); },
               [&] { return w.WriteString(8, ""); }, [&] { return w.WriteString(9, ""); },
               [&] { return w.WriteInt32(10, 0); });
  }
};

// Written from tag 1; tag 0 is not used.
struct ExchangeInfoRecord : taf::Marshaler {
  const ExchangeAnswer& a;
  explicit ExchangeInfoRecord(const ExchangeAnswer& x) : a(x) {}
  Status WriteTo(taf::Writer& w) const override {
    return all([&] { return w.WriteInt32(1, a.pid); }, [&] { return w.WriteInt64(2, a.price); },
               [&] { return w.WriteString(3, a.desc); });
  }
};

// A precondition holding only a zero, an empty map and empty strings.
struct PreConditionRecord : taf::Marshaler {
  Status WriteTo(taf::Writer& w) const override {
    return all([&] { return w.WriteInt32(0, 0); },
               [&] { return w.WriteMapStringString(1, taf::StringMap{}); },
               [&] { return w.WriteString(2, ""); }, [&] { return w.WriteString(3, ""); },
               [&] { return w.WriteString(4, ""); });
  }
};

}  // namespace

Status ScoreAnswerRecord::WriteTo(taf::Writer& w) const {
  // Remaining score, floored at zero: gain 500 and used 120 give 380, while gain 100 and used 300
  // give 0.
  const std::int64_t score = a.gain > a.used ? a.gain - a.used : 0;
  // Tags 2 and 3 carry gain and used cast to 32 bits, tags 4 and 5 the full 64-bit values, and tag
  // 6 the remaining score.
  return all([&] { return w.WriteInt32(0, a.status); }, [&] { return w.WriteString(1, a.msg); },
             [&] { return w.WriteInt32(2, static_cast<std::int32_t>(a.gain)); },
             [&] { return w.WriteInt32(3, static_cast<std::int32_t>(a.used)); },
             [&] { return w.WriteInt64(4, a.gain); }, [&] { return w.WriteInt64(5, a.used); },
             [&] { return w.WriteInt64(6, score); }, [&] { return w.WriteInt32(7, 0); });
}

Status PrizeListAnswerRecord::WriteTo(taf::Writer& w) const {
  // Each wrapper refers to one element of a.prizes, so this list is only valid while a is.
  std::vector<PrizeInfoRecord> prizes;
  prizes.reserve(a.prizes.size());
  for (const auto& p : a.prizes) prizes.emplace_back(p, a.sid);
  const std::vector<EmptyRecord> noTags;  // the service sends no prize tags
  return all([&] { return w.WriteInt32(0, a.status); }, [&] { return w.WriteString(1, a.msg); },
             [&] { return w.WriteListStruct(2, prizes); }, [&] { return w.WriteInt32(3, 0); },
             [&] { return w.WriteListStruct(4, noTags); });
}

Status RecordsAnswerRecord::WriteTo(taf::Writer& w) const {
  std::vector<UserPrizeInfoRecord> records;
  records.reserve(a.records.size());
  for (const auto& r : a.records) records.emplace_back(r);
  return all([&] { return w.WriteInt32(0, a.status); }, [&] { return w.WriteString(1, a.msg); },
             [&] { return w.WriteListStruct(2, records); });
}

Status ExchangeAnswerRecord::WriteTo(taf::Writer& w) const {
  // Tag 2 is skipped. The exchange details and an empty precondition follow as nested structs at
  // tags 4 and 5.
  return all([&] { return w.WriteInt32(0, a.status); }, [&] { return w.WriteString(1, a.msg); },
             [&] { return w.WriteString(3, a.order_id); },
             [&] { return w.WriteStruct(4, ExchangeInfoRecord(a)); },
             [&] { return w.WriteStruct(5, PreConditionRecord{}); });
}

Status LaunchAnswerRecord::WriteTo(taf::Writer& w) const {
  return all([&] { return w.WriteString(0, guid); }, [&] { return w.WriteString(1, clientIP); });
}

}  // namespace quillot::sim
