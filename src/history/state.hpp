// What the history and its writer thread share. The thread holds its own
// reference, so a writer stalled on the disk at exit can be left behind
// without touching a History that is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "history/history.hpp"
#include "history/sqlite.hpp"

namespace quillot::history {

namespace detail {

namespace item {
struct Begin {
  RunHandle run;
  RunStart start;
  std::int64_t keep;
};
struct Row {
  RunHandle run;
  Call call;
};
struct End {
  RunHandle run;
  RunEnd end;
};
struct Prune {
  std::int64_t keep;
};
}  // namespace item
using Item = std::variant<item::Begin, item::Row, item::End, item::Prune>;

// The memory an item holds, as counted against Options::maxQueuedBytes.
std::size_t BytesOf(const Item& item);

// Calls not written (dropped or given up) per run, to be marked on the run.
using LostCalls = std::unordered_map<RunHandle, std::int64_t>;

}  // namespace detail

struct History::State {
  explicit State(Options o) : options(std::move(o)) {}

  const Options options;

  // The writer thread's own, but for ids (read with mu by RunId).
  detail::Database db;
  std::unordered_map<RunHandle, std::int64_t> ids;  // with mu
  std::unordered_map<RunHandle, std::int64_t> seqs;
  std::unordered_map<RunHandle, std::int64_t> keeps;

  std::mutex readMu;  // the reading connection is used by one caller at a time
  detail::Database reader;

  std::mutex mu;
  std::condition_variable wake;     // the writer: work, stop or give up
  std::condition_variable written;  // Flush and exit: a batch is done
  std::deque<detail::Item> queue;
  std::size_t queuedBytes = 0;
  std::uint64_t pushed = 0, done = 0;
  RunHandle nextRun = 0;
  detail::LostCalls lost;           // not yet marked on their runs
  std::uint64_t dropped = 0;        // by the byte bound, in all
  std::uint64_t droppedUnsaid = 0;  // not yet in a log line
  bool dropping = false;
  bool stop = false;
  bool flushWanted = false;
  bool finished = false;          // the writer thread has left its loop
  std::size_t inFlightCalls = 0;  // in the batch being written
  std::vector<RunHandle> inFlightRuns;
  std::atomic<bool> abandon{false};  // exit gave up waiting: write no more

  // Callbacks run under tellMu, and never once silenced: the owner of the
  // callbacks may be gone after the exit gave up on the writer.
  std::mutex tellMu;
  std::function<void()> changed;
  bool silenced = false;

  void Log(const std::string& line);
  void TellChanged();
  // "m 条调用 (n 次运行)" still queued or being written; with mu held.
  std::string UnwrittenLocked() const;
};

namespace detail {
// The writer thread's loop: batches until stopped (or abandoned).
void WriterLoop(const std::shared_ptr<History::State>& state);
}  // namespace detail

}  // namespace quillot::history
