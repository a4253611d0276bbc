// Where the heap of an open, idle WebSocket session goes: OpenSSL's state,
// large C++ blocks (compression windows and state, buffers), small C++ pieces
// (stream object, coroutine frames, timers, strings) and plain malloc (zlib
// and the rest), each per session. RSS alone says how much, not whose.
#pragma once

#include "support/sim.hpp"

namespace quillot::bench {

// Must run before anything uses OpenSSL: its allocations are counted only
// from here on.
void CountOpenSSLMemory();

// Opens `sessions` sessions against sim (one call each), waits until they are
// idle and prints the heap each one holds, by holder.
void PrintSessionBreakdown(testsupport::Sim& sim, int sessions);

}  // namespace quillot::bench
