/*
 * Measures how much heap each open, idle WebSocket session holds, split by holder. It replaces the
 * global operator new/delete and OpenSSL's allocator hooks with wrappers that add and subtract
 * each block's malloc_usable_size in atomic counters, so a block is counted the same size when
 * freed as when allocated. CountOpenSSLMemory has to install the OpenSSL hooks before the
 * library's first allocation. PrintSessionBreakdown then warms one session, takes a Snapshot,
 * opens more sessions, lets them go idle, takes another Snapshot and divides each difference by
 * the number of sessions that opened. Whatever mallinfo2 reports beyond the three counters is
 * printed as plain malloc.
 */
#include "session_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include "async/runtime.hpp"
#include "transport/wss_client.hpp"

namespace {

// Live bytes by holder, as malloc_usable_size counts them.
std::atomic<long long> gOpenSSL{0};
// Live bytes of C++ blocks whose usable size is at least kLarge.
std::atomic<long long> gLargeNew{0};
// Live bytes of C++ blocks whose usable size is under kLarge.
std::atomic<long long> gSmallNew{0};
// Blocks at least this big are windows, compression state and buffers.
constexpr std::size_t kLarge = 4096;

// Chooses by usable size, not requested size, so allocation and release of one block always land
// in the same counter and cancel; a 4000-byte request whose usable size reaches 4096 counts as
// large.
std::atomic<long long>& NewBucket(std::size_t usable) {
  return usable >= kLarge ? gLargeNew : gSmallNew;
}

void* CountedNew(std::size_t n) {
  // A zero-byte request becomes one byte so that operator new still returns a distinct non-null
  // pointer.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // The usable size can exceed n, and it is the figure the heap actually holds.
  const auto usable = malloc_usable_size(p);
  NewBucket(usable) += static_cast<long long>(usable);
  return p;
}

void CountedDelete(void* p) noexcept {
  if (p == nullptr) return;
  // Read before free, while the block is still valid; it returns the same size that CountedNew
  // added.
  const auto usable = malloc_usable_size(p);
  NewBucket(usable) -= static_cast<long long>(usable);
  std::free(p);
}

void* SslMalloc(std::size_t n, const char*, int) {
  void* p = std::malloc(n);
  // Counted only when the allocation succeeded.
  if (p) gOpenSSL += static_cast<long long>(malloc_usable_size(p));
  return p;
}

void SslFree(void* p, const char*, int) {
  if (p) gOpenSSL -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

void* SslRealloc(void* p, std::size_t n, const char*, int) {
  // The old size is read before realloc, since p may no longer be valid afterwards.
  const long long old = p ? static_cast<long long>(malloc_usable_size(p)) : 0;
  void* q = std::realloc(p, n);
  // Adds only the net change; when realloc fails, p is left as it was and nothing is counted.
  if (q) gOpenSSL += static_cast<long long>(malloc_usable_size(q)) - old;
  return q;
}

struct Snapshot {
  long long heap, openssl, largeNew, smallNew;
  static Snapshot Take() {
    // uordblks plus hblkhd is the arena bytes in use plus the mmapped bytes, so this total already
    // includes everything the three counters track.
    const auto mi = mallinfo2();
    return {static_cast<long long>(mi.uordblks + mi.hblkhd), gOpenSSL.load(), gLargeNew.load(),
            gSmallNew.load()};
  }
};

}  // namespace

// The whole program's C++ allocations go through these, so that the large
// blocks (windows, buffers) can be told from the small pieces.
void* operator new(std::size_t n) {
  return CountedNew(n);
}
void* operator new[](std::size_t n) {
  return CountedNew(n);
}
void operator delete(void* p) noexcept {
  CountedDelete(p);
}
void operator delete[](void* p) noexcept {
  CountedDelete(p);
}
// The size argument is ignored; CountedDelete reads the usable size again instead.
void operator delete(void* p, std::size_t) noexcept {
  CountedDelete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  CountedDelete(p);
}

namespace quillot::bench {

void CountOpenSSLMemory() {
  // OpenSSL takes replacement allocators only before it has allocated anything.
  CRYPTO_set_mem_functions(SslMalloc, SslRealloc, SslFree);
}

void PrintSessionBreakdown(testsupport::Sim& sim, int sessions) {
  using namespace std::chrono_literals;
  Runtime runtime(2);
  transport::WSSClientOptions options;
  options.host = sim.WssHost();
  auto client = transport::NewWSSClient(std::move(options));
  // A first session warms the shared pieces (TLS context, thread caches).
  auto warm = [&](int i) {
    // Each index gets its own uid and guid, so every call opens a session for a different user.
    const std::int64_t uid = 100000 + i;
    const std::string cookie = "yyuid=" + std::to_string(uid) + "; guid=bench" + std::to_string(i);
    auto r = BlockOn(runtime.executor(),
                     client->QueryUserScore(Context::Background(), uid, cookie, 100));
    return r.ok();
  };
  if (!warm(0)) {
    std::printf("session breakdown: the first session failed\n");
    return;
  }
  // Lets the warm-up session settle before the baseline, so its growth is not charged to the
  // measured sessions.
  std::this_thread::sleep_for(200ms);
  const auto before = Snapshot::Take();
  int opened = 0;
  for (int i = 1; i <= sessions; ++i) opened += warm(i) ? 1 : 0;
  std::this_thread::sleep_for(300ms);  // every session idle again
  const auto after = Snapshot::Take();
  // Nothing opened means nothing to divide by.
  if (opened == 0) return;
  // Bytes per opened session in KiB; for example, 2,048,000 bytes over 10 sessions gives 200.0.
  const auto per = [&](long long a, long long b) { return (a - b) / 1024.0 / opened; };
  const double heap = per(after.heap, before.heap);
  const double ssl = per(after.openssl, before.openssl);
  const double large = per(after.largeNew, before.largeNew);
  const double small = per(after.smallNew, before.smallNew);
  std::printf("heap per idle wss session (%d sessions), KiB:\n", opened);
  std::printf("  OpenSSL                                  %7.1f\n", ssl);
  std::printf("  C++ blocks >= 4 KiB (windows, buffers)   %7.1f\n", large);
  std::printf("  C++ pieces < 4 KiB (stream, frames)      %7.1f\n", small);
  // The remainder after the three counted holders, which is memory taken straight from malloc.
  std::printf("  plain malloc (zlib, libc)                %7.1f\n", heap - ssl - large - small);
  std::printf("  total                                    %7.1f\n", heap);
  (void)client->Close();
}

}  // namespace quillot::bench
