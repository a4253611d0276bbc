// The kept record of runs and their calls, in one SQLite file that survives a
// crash. Writing never holds up a run: rows are queued, and one writer thread
// commits them in batches (every kBatchEvery, or kBatchRows rows at once).
// A batch that fails is tried again; what still cannot be written marks its
// runs incomplete and is said in the log. A file that cannot be opened turns
// the history off for the session, with its cause; callers never see its
// write errors. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "history/records.hpp"

namespace quillot::history {

inline constexpr auto kBatchEvery = std::chrono::milliseconds(50);
inline constexpr std::size_t kBatchRows = 500;
inline constexpr std::int64_t kDefaultKeepRuns = 200;
inline constexpr std::int64_t kDefaultListLimit = 50;
// Calls waiting beyond this many bytes are dropped (counted, and said in the
// log): memory stays bounded even when the disk stalls.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
// How long the end of the program waits for the queue to be written.
inline constexpr auto kExitFlush = std::chrono::milliseconds(2000);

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
    // How long one write waits for another instance's transaction.
    std::chrono::milliseconds busyTimeout{5000};
    // A failed batch is tried this many times in all, waiting retryDelay
    // before the second try and twice as long before each next one.
    int attempts = 5;
    std::chrono::milliseconds retryDelay{200};
    std::size_t maxQueuedBytes = kMaxQueuedBytes;
    std::chrono::milliseconds exitFlush = kExitFlush;
  };

  // Opens (or makes) the file, brings it up to date, marks runs left open by
  // a process that is gone as interrupted and prunes. Never fails: a file
  // SQLite finds damaged is moved aside and made anew; anything else (a file
  // that is read-only or cannot be opened) turns history off and is left as
  // it is.
  static std::unique_ptr<History> Open(Options options);
  // Writes what is queued, for at most options.exitFlush, then stops; what
  // was not written by then is named in the log.
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  bool Enabled() const { return enabled_; }
  // Why the history is off ("" when it is on, or when no file was given).
  const std::string& OffReason() const { return offReason_; }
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

  // Returns once everything queued before the call is written (or given up).
  void Flush();
  // The same, for at most limit; false (and a log line naming what is still
  // unwritten) when the time ran out.
  bool Flush(std::chrono::milliseconds limit);

  // Calls dropped because the queue was full, since the file was opened.
  std::uint64_t DroppedCalls() const;

  // Newest first; limit <= 0 means kDefaultListLimit.
  Result<std::vector<Run>> ListRuns(std::int64_t limit) const;
  // In order; an unknown id is an error.
  Result<std::vector<Call>> RunAttempts(std::int64_t runId) const;
  // The id a handle was written as; 0 when not (yet) written.
  std::int64_t RunId(RunHandle run) const;

  struct State;  // shared with the writer thread, which may outlive this

 private:
  explicit History(Options options);
  void fault(const std::string& line);
  Error offError() const;

  const Options options_;
  bool enabled_ = false;
  std::string offReason_;
  std::shared_ptr<State> state_;
  std::thread writer_;  // joined, unless the exit gave up on it
};

}  // namespace quillot::history
