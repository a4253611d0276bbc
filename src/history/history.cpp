/*
 * Opens the history file and runs the caller's side of a queue that one writer thread drains. Open
 * readies the folder and opens a writing connection, moving a damaged file aside and retrying
 * once. It then opens a separate reading connection and hands both to a State shared with the
 * writer thread. BeginRun, AddCall and EndRun push items under State's mutex, counting pushed
 * items and queued bytes; Flush waits until State's done count reaches the pushed count it saw.
 * The destructor sets stop and waits up to exitFlush, then abandons a writer that still has not
 * finished.
 */
#include "history/history.hpp"

#include <thread>

#include "history/location.hpp"
#include "history/state.hpp"
#include "history/store_open.hpp"

namespace quillot::history {

namespace fs = std::filesystem;
using detail::BytesOf;
using detail::Database;
using detail::Item;
namespace item = detail::item;

History::History(Options options) : options_(std::move(options)) {}

std::unique_ptr<History> History::Open(Options options) {
  std::unique_ptr<History> h(new History(std::move(options)));
  const auto& file = h->options_.file;
  // Records the cause in offReason_, logs it and returns the History disabled, so Open never
  // returns null.
  auto off = [&h](const std::string& cause) {
    h->offReason_ = cause;
    h->fault("历史记录已关闭: " + cause);
    return std::move(h);
  };
  // The fault is logged, but offReason_ stays empty, so OffReason gives "" when no file was given.
  if (file.empty()) {
    h->fault("历史记录已关闭: 找不到数据目录");
    return h;
  }
  if (auto st = PrepareFolder(file); !st) return off(st.error().message);
  const auto busy = h->options_.busyTimeout;
  auto db = detail::OpenStore(file, h->options_.keepRuns, busy);
  // Only a file SQLite itself finds damaged is set aside; one it cannot open
  // or write is someone's healthy file, and stays as it is.
  if (!db && detail::IsDamaged(db.error())) {
    const auto aside = BrokenName(file);
    // If the move fails, db keeps the original error and the check below turns history off.
    if (detail::MoveAside(file, aside)) {
      h->fault("历史记录文件无法使用 (" + db.error().message + "), 已移到 " + aside.string() +
               " 并新建");
      db = detail::OpenStore(file, h->options_.keepRuns, busy);
    }
  }
  if (!db) return off(file.string() + ": " + db.error().message);
  // The reader's busy wait has no give-up flag: a read waits out the full busy timeout.
  auto reader = Database::Open(file);
  if (!reader) return off(file.string() + ": " + reader.error().message);
  reader->SetBusyWait(busy, nullptr);
  (void)reader->Exec("PRAGMA foreign_keys = ON");

  auto st = std::make_shared<State>(h->options_);
  st->db = std::move(*db);
  // The writer's busy wait watches abandon, so the destructor can end a wait for another
  // instance's lock at once.
  st->db.SetBusyWait(busy, &st->abandon);
  st->reader = std::move(*reader);
  h->state_ = st;
  h->enabled_ = true;
  // The thread holds its own shared_ptr, so State outlives this History if the writer is detached.
  h->writer_ = std::thread([st] { detail::WriterLoop(st); });
  return h;
}

History::~History() {
  if (!state_) return;
  auto& st = *state_;
  std::unique_lock lock(st.mu);
  st.stop = true;
  st.wake.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + options_.exitFlush;
  if (!st.written.wait_until(lock, deadline, [&] { return st.finished; })) {
    const auto unwritten = st.UnwrittenLocked();
    lock.unlock();
    fault("历史记录未能在 " + std::to_string(options_.exitFlush.count()) + " ms 内写完, 未保存 " +
          unwritten);
    {
      // From here on the writer calls nobody: whoever gave the callbacks may
      // be gone before it notices.
      std::lock_guard tell(st.tellMu);
      st.silenced = true;
    }
    lock.lock();
    st.abandon = true;
    st.wake.notify_all();
    // Interrupt aborts a statement in progress on the writer's connection, and abandon ends its
    // busy wait.
    st.db.Interrupt();
    // A writer stuck in the kernel is left to finish on its own; it holds
    // the state it needs.
    if (!st.written.wait_for(lock, std::chrono::milliseconds(250), [&] { return st.finished; })) {
      // Detaching keeps join from holding up the exit; the thread still owns State through its
      // shared_ptr.
      writer_.detach();
      return;
    }
  }
  lock.unlock();
  writer_.join();  // the file is closed when this returns
}

// Before Open attaches State, faults go straight to options_.log.
void History::fault(const std::string& line) {
  if (state_) {
    state_->Log(line);
  } else if (options_.log) {
    options_.log(line);
  }
}

Error History::offError() const {
  if (offReason_.empty()) return OffError();
  return Error(ErrorCode::kUnavailable, OffError().message + ": " + offReason_);
}

// With keepRuns <= 0, a Prune{0} is queued instead of a Begin, and 0 is returned, so later AddCall
// and EndRun for it do nothing.
RunHandle History::BeginRun(RunStart start, std::int64_t keepRuns) {
  if (!enabled_) return 0;
  auto& st = *state_;
  std::lock_guard lock(st.mu);
  if (keepRuns <= 0) {
    st.queue.push_back(item::Prune{0});
    ++st.pushed;
    st.wake.notify_one();
    return 0;
  }
  // Pre-increment makes the first handle 1; 0 never names a run.
  const RunHandle run = ++st.nextRun;
  Item it = item::Begin{run, std::move(start), keepRuns};
  st.queuedBytes += BytesOf(it);
  st.queue.push_back(std::move(it));
  ++st.pushed;
  st.wake.notify_one();
  return run;
}

void History::AddCall(RunHandle run, Call call) {
  if (run == 0 || !enabled_) return;
  auto& st = *state_;
  Item it = item::Row{run, std::move(call)};
  const auto bytes = BytesOf(it);
  bool firstDrop = false;
  {
    std::lock_guard lock(st.mu);
    // Only calls are dropped: a run's start and end are few and small, and
    // without them the calls that were kept would belong to nothing.
    if (st.queuedBytes + bytes > options_.maxQueuedBytes) {
      ++st.lost[run];
      ++st.dropped;
      ++st.droppedUnsaid;
      // std::exchange returns the old flag, so only the drop that sets dropping writes a log line.
      firstDrop = !std::exchange(st.dropping, true);
    } else {
      st.queuedBytes += bytes;
      st.queue.push_back(std::move(it));
      ++st.pushed;
      // The writer is woken only when the queue reaches 1 or kBatchRows items; rows in between
      // wait for its next wake.
      if (st.queue.size() == 1 || st.queue.size() == kBatchRows) st.wake.notify_one();
    }
  }
  if (firstDrop) fault("历史记录写入跟不上, 部分记录未保存");
}

void History::EndRun(RunHandle run, RunEnd end) {
  if (run == 0 || !enabled_) return;
  auto& st = *state_;
  Item it = item::End{run, std::move(end)};
  std::lock_guard lock(st.mu);
  st.queuedBytes += BytesOf(it);
  st.queue.push_back(std::move(it));
  ++st.pushed;
  st.wake.notify_one();
}

void History::Flush() {
  if (!enabled_) return;
  auto& st = *state_;
  std::unique_lock lock(st.mu);
  // Only items pushed before this point are waited for; finished also ends the wait, so a stopped
  // writer cannot hang it.
  const auto target = st.pushed;
  st.flushWanted = true;
  st.wake.notify_one();
  st.written.wait(lock, [&] { return st.done >= target || st.finished; });
}

bool History::Flush(std::chrono::milliseconds limit) {
  if (!enabled_) return true;
  auto& st = *state_;
  std::unique_lock lock(st.mu);
  const auto target = st.pushed;
  st.flushWanted = true;
  st.wake.notify_one();
  if (st.written.wait_for(lock, limit, [&] { return st.done >= target || st.finished; }))
    return true;
  const auto unwritten = st.UnwrittenLocked();
  lock.unlock();
  fault("历史记录未能在 " + std::to_string(limit.count()) + " ms 内写完, 未保存 " + unwritten);
  return false;
}

std::uint64_t History::DroppedCalls() const {
  if (!enabled_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

void History::OnChanged(std::function<void()> changed) {
  if (!state_) return;
  std::lock_guard lock(state_->tellMu);
  state_->changed = std::move(changed);
}

// A handle not yet written, or 0, is absent from ids and gives 0.
std::int64_t History::RunId(RunHandle run) const {
  if (!enabled_) return 0;
  std::lock_guard lock(state_->mu);
  auto it = state_->ids.find(run);
  return it == state_->ids.end() ? 0 : it->second;
}

}  // namespace quillot::history
