// A small process-wide pool of worker threads for splitting a loop over rows.
//
// The calling thread always takes part, so a job with one participant runs
// entirely on the caller and starts no thread. Workers are started on first
// use, never touch the interpreter, and live until the process ends. One job
// runs at a time: a caller that finds the pool busy (another Python thread in
// the middle of its own job) runs its rows alone instead of waiting.
#pragma once

#include <cstdint>

namespace kr {

// Number of CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus();

// body(ctx, begin, end, slot) is called for disjoint chunks [begin, end)
// covering [0, n), on at most `participants` threads. `slot` is in
// [0, participants) and identifies the thread running the chunk, so each
// thread can use its own scratch. Returns when every chunk is done. The body
// must not throw.
using ChunkFn = void (*)(void* ctx, std::int64_t begin, std::int64_t end, int slot);
void parallel_rows(std::int64_t n, std::int64_t chunk, int participants, ChunkFn body, void* ctx);

// The same, where the calling thread asks `stop(stop_ctx)` after each chunk
// it ran; once that returns true no new chunk is started, and the call
// returns false after the chunks in flight on other threads have finished
// (so nothing reads the caller's data any more). True when every chunk ran.
using StopFn = bool (*)(void* stop_ctx);
bool parallel_rows_until(std::int64_t n, std::int64_t chunk, int participants, ChunkFn body,
                         void* ctx, StopFn stop, void* stop_ctx);

// How many participants are worth waking for `work` units (roughly
// nanoseconds of computation), capped by `max_participants`.
int participants_for(double work, int max_participants);

}  // namespace kr
