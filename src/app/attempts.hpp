// The record of every attempt of the latest monitor run, kept in memory and
// exported as CSV for the user to keep. Its rows are the history's: one call
// of one account in one loop, times in ms from the start of the loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "history/records.hpp"

namespace quillot::app {

inline constexpr std::size_t kMaxAttempts = 100000;
// A service message is cut to this many bytes (marked), so the row bound
// also bounds memory.
inline constexpr std::size_t kMaxMsgBytes = 1024;
inline constexpr std::string_view kCutMark = "…[cut]";

// msg cut to kMaxMsgBytes on a character boundary and marked, if longer.
std::string BoundMessage(std::string msg);
// Milliseconds with three decimals, as the record keeps them.
double RoundMillis(double ms);

struct AttemptsExport {
  std::string CSV;
  std::size_t Rows = 0;
  std::size_t Dropped = 0;  // oldest rows let go to stay within the bound
};

void to_json(nlohmann::ordered_json& j, const AttemptsExport& e);

// RFC 4180 text: UTF-8 with a byte-order mark (spreadsheet programs need it to
// read the Chinese right), a header row, CRLF line ends.
std::string AttemptsCSV(std::span<const history::Call> rows);

// Thread-safe; rows come from many tasks at once while the page may export.
class AttemptLog {
 public:
  explicit AttemptLog(std::size_t capacity = kMaxAttempts) : capacity_(capacity) {}

  void Reset();  // a new run begins
  void Add(history::Call row);
  AttemptsExport Export() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<history::Call> rows_;
  std::size_t dropped_ = 0;
};

}  // namespace quillot::app
