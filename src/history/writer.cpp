// The writer thread: gathers queued items into batches, writes each one in a
// transaction, tries a failed one again with growing pauses, and when it
// still fails keeps what a run cannot do without (its start and end) for the
// next batch and marks the calls it lost on their runs.
#include <set>

#include "history/batch.hpp"
#include "history/state.hpp"

namespace quillot::history::detail {

namespace {

std::string countsText(std::size_t calls, std::size_t runs) {
  return std::to_string(calls) + " 条调用 (" + std::to_string(runs) + " 次运行)";
}

// Takes over what a committed batch wrote.
void apply(History::State& st, Written w) {
  for (auto& [run, seq] : w.seqs) st.seqs[run] = seq;
  for (auto run : w.ended) {
    st.seqs.erase(run);
    st.keeps.erase(run);
  }
  // Told before the batch counts as done, so whoever flushed has been told.
  if (!w.newIds.empty() || !w.ended.empty() || w.pruned) st.TellChanged();
  std::lock_guard lock(st.mu);
  for (auto& [run, id] : w.newIds) st.ids[run] = id;
  for (auto run : w.ended) st.ids.erase(run);
}

// Every failure is said: a disk that keeps failing is worth more than one
// line, and each try waits longer, so the log does not fill.
std::optional<DbError> commitWithRetry(History::State& st, Statements* sql,
                                       const std::deque<Item>& batch, const LostCalls& lost) {
  const int attempts = std::max(1, st.options.attempts);
  auto delay = st.options.retryDelay;
  for (int attempt = 1;; ++attempt) {
    auto written = sql ? WriteBatch(st, *sql, batch, lost)
                       : DbResult<Written>(std::unexpected(DbError{0, "无法准备写入"}));
    if (written) {
      apply(st, std::move(*written));
      return std::nullopt;
    }
    if (st.abandon || attempt >= attempts) return written.error();
    st.Log("历史记录写入失败 (第 " + std::to_string(attempt) +
           " 次, 稍后重试): " + written.error().message);
    std::unique_lock lock(st.mu);
    st.wake.wait_for(lock, delay, [&] { return st.abandon.load(); });
    delay *= 2;
  }
}

// The batch could not be written: its calls are lost and marked on their
// runs; starts, ends and prunes go first in the queue, for the next batch.
void giveUp(History::State& st, std::deque<Item>& batch, LostCalls& lost, const DbError& e) {
  std::size_t calls = 0;
  std::set<RunHandle> runs;
  std::deque<Item> kept;
  for (auto& it : batch) {
    if (auto* r = std::get_if<item::Row>(&it)) {
      ++lost[r->run];
      ++calls;
      runs.insert(r->run);
    } else {
      kept.push_back(std::move(it));
    }
  }
  {
    std::lock_guard lock(st.mu);
    for (auto& [run, n] : lost) st.lost[run] += n;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      st.queuedBytes += BytesOf(*it);
      st.queue.push_front(std::move(*it));
    }
  }
  st.Log("历史记录写入失败, 已试 " + std::to_string(std::max(1, st.options.attempts)) +
         " 次, 未保存 " + countsText(calls, runs.size()) + ", 这些运行标为不完整: " + e.message);
}

// Waits for work and takes it: the batch, the lost calls to mark, and how
// far the queue's count reaches. False when the writer is to end.
bool takeBatch(History::State& st, std::unique_lock<std::mutex>& lock, std::deque<Item>& batch,
               LostCalls& lost, std::uint64_t& upto) {
  st.wake.wait(lock,
               [&] { return st.stop || st.abandon || !st.queue.empty() || !st.lost.empty(); });
  if (st.abandon || (st.stop && st.queue.empty() && st.lost.empty())) return false;
  // Rows gather for a short while, so a commit carries many of them.
  const auto deadline = std::chrono::steady_clock::now() + kBatchEvery;
  st.wake.wait_until(lock, deadline, [&] {
    return st.stop || st.abandon || st.flushWanted || st.queue.size() >= kBatchRows;
  });
  st.flushWanted = false;
  batch.swap(st.queue);
  st.queuedBytes = 0;
  lost.swap(st.lost);
  upto = st.pushed;
  st.inFlightCalls = 0;
  st.inFlightRuns.clear();
  for (const auto& it : batch) {
    std::visit(
        [&](const auto& i) {
          if constexpr (requires { i.run; }) st.inFlightRuns.push_back(i.run);
        },
        it);
    if (std::holds_alternative<item::Row>(it)) ++st.inFlightCalls;
  }
  return true;
}

// Drops since the last line, said once per batch while they go on.
void sayDropped(History::State& st, std::unique_lock<std::mutex>& lock) {
  const auto unsaid = std::exchange(st.droppedUnsaid, 0);
  if (unsaid == 0) return;
  st.dropping = false;
  const auto total = st.dropped;
  lock.unlock();
  st.Log("历史记录写入跟不上, 已丢弃 " + std::to_string(unsaid) + " 条调用记录 (本次共 " +
         std::to_string(total) + " 条), 相关运行标为不完整");
  lock.lock();
}

}  // namespace

void WriterLoop(const std::shared_ptr<History::State>& state) {
  auto& st = *state;
  auto prepared = PrepareStatements(st.db);
  if (!prepared) st.Log("历史记录无法准备写入: " + prepared.error().message);
  Statements* sql = prepared ? &*prepared : nullptr;

  std::unique_lock lock(st.mu);
  std::deque<Item> batch;
  LostCalls lost;
  std::uint64_t upto = 0;
  while (takeBatch(st, lock, batch, lost, upto)) {
    sayDropped(st, lock);
    lock.unlock();
    auto failed = commitWithRetry(st, sql, batch, lost);
    if (failed && !st.abandon) giveUp(st, batch, lost, *failed);
    batch.clear();
    lost.clear();
    lock.lock();
    st.inFlightCalls = 0;
    st.inFlightRuns.clear();
    st.done = upto;
    st.written.notify_all();
    // After giving up, a pause before the next try, unless the program ends.
    if (failed) {
      st.wake.wait_for(lock, st.options.retryDelay * 4,
                       [&] { return st.stop || st.abandon.load(); });
    }
  }
  st.finished = true;
  if (!st.abandon) st.done = st.pushed;
  st.written.notify_all();
}

std::size_t BytesOf(const Item& item) {
  std::size_t n = sizeof(Item);
  if (auto* r = std::get_if<item::Row>(&item)) {
    n += r->call.action.capacity() + r->call.msg.capacity() + r->call.error.capacity();
  } else if (auto* b = std::get_if<item::Begin>(&item)) {
    n += b->start.kind.capacity() + b->start.transport.capacity() + b->start.name.capacity() +
         b->start.settings.capacity();
  } else if (auto* e = std::get_if<item::End>(&item)) {
    n += e->end.outcome.capacity();
  }
  return n;
}

}  // namespace quillot::history::detail

namespace quillot::history {

using detail::Item;
namespace item = detail::item;

void History::State::Log(const std::string& line) {
  std::lock_guard lock(tellMu);
  if (!silenced && options.log) options.log(line);
}

void History::State::TellChanged() {
  std::lock_guard lock(tellMu);
  if (!silenced && changed) changed();
}

std::string History::State::UnwrittenLocked() const {
  std::set<RunHandle> runs(inFlightRuns.begin(), inFlightRuns.end());
  std::size_t calls = inFlightCalls;
  for (const auto& it : queue) {
    std::visit(
        [&](const auto& i) {
          if constexpr (requires { i.run; }) runs.insert(i.run);
        },
        it);
    if (std::holds_alternative<item::Row>(it)) ++calls;
  }
  return detail::countsText(calls, runs.size());
}

}  // namespace quillot::history
