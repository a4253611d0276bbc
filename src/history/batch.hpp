// One batch of queued items written in one transaction: the per-item binds,
// and the bookkeeping the writer applies once the batch is committed.
#pragma once

#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "history/state.hpp"

namespace quillot::history::detail {

// The statements every batch writes with, prepared once per connection.
struct Statements {
  Statement insertRun, insertCall, endRun, markLost;
};
DbResult<Statements> PrepareStatements(Database& db);

// What a committed batch changed, for the writer to take over.
struct Written {
  std::unordered_map<RunHandle, std::int64_t> newIds;
  std::unordered_map<RunHandle, std::int64_t> seqs;  // the last seq used per run
  std::vector<RunHandle> ended;
  bool pruned = false;
};

// Writes batch and marks the lost calls on their runs, all or nothing. Reads
// the state's ids (with its mu) and keeps; changes nothing else in it.
DbResult<Written> WriteBatch(History::State& st, Statements& sql, const std::deque<Item>& batch,
                             const LostCalls& lost);

}  // namespace quillot::history::detail
