// The kept record of runs and their calls, in one SQLite file that survives a
// crash. Writing never holds up a run: rows are queued, and one writer thread
// commits them in batches (every kBatchEvery, or kBatchRows rows at once).
// A history that cannot be written turns itself off for the session with one
// log line; callers never see its write errors. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "history/records.hpp"

namespace quillot::history {

inline constexpr auto kBatchEvery = std::chrono::milliseconds(50);
inline constexpr std::size_t kBatchRows = 500;
inline constexpr std::int64_t kDefaultKeepRuns = 200;
inline constexpr std::int64_t kDefaultListLimit = 50;
// Rows waiting beyond this are dropped (and said once): memory stays bounded
// even when the disk stalls.
inline constexpr std::size_t kMaxQueued = 1'000'000;

// What reading the record answers while there is none to read.
inline Error OffError() {
  return Error(ErrorCode::kUnavailable, "历史记录未开启");
}

// A run as the caller knows it; 0 is "not recorded".
using RunHandle = std::uint64_t;

class History {
 public:
  struct Options {
    std::filesystem::path file;  // empty: history off
    // Runs kept when the file is opened; none: no pruning until a run
    // brings its own bound.
    std::optional<std::int64_t> keepRuns;
    std::function<void(const std::string&)> log;  // one line per fault
  };

  // Opens (or makes) the file, brings it up to date, marks runs left open by
  // a process that is gone as interrupted and prunes. Never fails: a broken
  // file is moved aside and made anew; anything else turns history off.
  static std::unique_ptr<History> Open(Options options);
  ~History();  // writes what is queued, then stops
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  bool Enabled() const { return enabled_; }
  // Called on the writer thread once a batch that began, ended or removed a
  // run is in the file, so a reader asked then sees it; a Flush returns only
  // after it. It may read, but must not queue or flush.
  void OnChanged(std::function<void()> changed);
  const std::filesystem::path& File() const { return options_.file; }

  // Queue only; none of these waits for the disk. keepRuns bounds the kept
  // runs when this one begins and when it ends; 0 keeps none (the run is not
  // recorded, and 0 is returned).
  RunHandle BeginRun(RunStart start, std::int64_t keepRuns = kDefaultKeepRuns);
  void AddCall(RunHandle run, Call call);
  void EndRun(RunHandle run, RunEnd end);

  // Returns once everything queued before the call is written (or dropped).
  void Flush();

  // Newest first; limit <= 0 means kDefaultListLimit.
  Result<std::vector<Run>> ListRuns(std::int64_t limit) const;
  // In order; an unknown id is an error.
  Result<std::vector<Call>> RunAttempts(std::int64_t runId) const;
  // The id a handle was written as; 0 when not (yet) written.
  std::int64_t RunId(RunHandle run) const;

 private:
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
  using Item = std::variant<Begin, Row, End, Prune>;
  struct Writer;

  explicit History(Options options);
  void push(Item item);
  void writerLoop();
  void fault(const std::string& line);

  const Options options_;
  bool enabled_ = false;
  std::unique_ptr<Writer> writer_;  // the writer thread's connection and ids
  std::function<void()> changed_;   // with mu_

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the writer: work, or stop
  std::condition_variable written_;  // Flush: a batch is done
  std::deque<Item> queue_;
  std::uint64_t pushed_ = 0, done_ = 0;
  RunHandle nextRun_ = 0;
  bool stop_ = false;
  bool dropping_ = false;
  bool flushWanted_ = false;
  std::thread thread_;
};

}  // namespace quillot::history
