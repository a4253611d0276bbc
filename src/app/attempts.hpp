// The record of every attempt of the latest monitor run, kept in memory and
// exported as CSV for the user to keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace quillot::app {

// One account in one loop: its last call (the exchange when one was made).
struct Attempt {
  std::int64_t Loop = 0;
  std::int64_t UID = 0;
  std::string Action;
  std::int32_t PID = 0;  // the matched prize; 0 when none was found
  std::int32_t Status = 0;
  std::string Msg;
  std::int64_t SentAtMs = 0;  // from the start of the loops
  std::int64_t RttMs = 0;
  std::string Error;
};

inline constexpr std::size_t kMaxAttempts = 100000;

struct AttemptsExport {
  std::string CSV;
  std::size_t Rows = 0;
  std::size_t Dropped = 0;  // oldest rows let go to stay within the bound
};

void to_json(nlohmann::ordered_json& j, const AttemptsExport& e);

// RFC 4180 text: UTF-8 with a byte-order mark (spreadsheet programs need it to
// read the Chinese right), a header row, CRLF line ends.
std::string AttemptsCSV(std::span<const Attempt> rows);

// Thread-safe; rows come from many tasks at once while the page may export.
class AttemptLog {
 public:
  explicit AttemptLog(std::size_t capacity = kMaxAttempts) : capacity_(capacity) {}

  void Reset();  // a new run begins
  void Add(Attempt row);
  AttemptsExport Export() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Attempt> rows_;
  std::size_t dropped_ = 0;
};

}  // namespace quillot::app
