// Host-side entry points of the runtime for the platform libraries (GEMM,
// attention, collectives): work they enqueue runs in stream order on the
// stream's worker, like kernels and copies.
#pragma once

#include <cstdint>
#include <functional>

#include "ryx/kernel.h"
#include "ryx/runtime.h"

namespace ryx {

// Enqueues `work` on the stream; a non-zero result of it is recorded as the
// stream's failure and returned by the next ryx_wait. Whatever `work` needs of
// the caller's host memory must be captured by value.
RYX_RT_API int enqueue(RYXStream stream, std::function<int()> work);

// The same, for work that depends on no thread's state (plain memory work
// over the kernel threads, as a kernel launch is): a thread waiting for the
// stream may run it itself, in stream order, which spares waking the
// stream's worker for it and waking the waiter after.
RYX_RT_API int enqueue_any_thread(RYXStream stream, std::function<int()> work);

// Runs fn(i) for every i in [0, n) over the runtime's kernel threads and returns
// when all calls have finished. The calling thread takes part.
//
// The caller runs the first indices alone, for up to kParallelAloneNs (a run
// shorter than handing work over never waits on another thread), then shares
// the rest: the ryx_hw_threads() threads, the caller among them, each take
// the indices i of the rest with i mod ryx_hw_threads() equal to its own
// number (the caller's is 0), and one that runs out takes over the others'.
RYX_RT_API void parallel_for(int64_t n, const std::function<void(int64_t)>& fn);

inline constexpr int64_t kParallelAloneNs = 1500;

// For runs of few long indices, one or two per thread: called as index 0 (of
// parallel_for, or a launch's invocation 0), it marks the caller's first
// index as a hold, and the runtime shares the rest at once, where a first
// index of real work would run alone while the other threads wait. (It
// returns at once: an index 0 that spun out the alone phase instead kept
// every thread waiting that long, 1.6 us of each call.) Such a run (up to
// eight indices a thread) wakes every sleeping worker it has indices for at
// once: woken one after another, each only once the one before it had been
// given a processor, the last ones came milliseconds late on a loaded
// machine, after the others had taken their work. Each wake-up costs the
// worker that makes it 8-32 us of system call per sleeper on a virtual
// machine, so a hold suits runs whose indices are long, not ones of tens of
// microseconds in all.
inline void hold_alone_phase() { detail::place.held = true; }

}  // namespace ryx
