// The host threads that run kernel invocations and large copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace ryx::rt {

// A piece of a parallel run: fn(first, count, stride) runs the indices
// first, first + stride, ... (count of them). Kernel launches take their
// indices a piece at a time, which saves an indirect call per invocation.
// With `limit` set, the indices from *limit on have nothing to do: the run
// deals out none of them once it reads so (the value only ever falls), and
// the piece that saw it fall may return before its end.
struct RangeFn {
  void (*call)(const void* self, int64_t first, int64_t count, int64_t stride);
  const void* self;
  const std::atomic<int64_t>* limit = nullptr;
  void operator()(int64_t first, int64_t count, int64_t stride) const {
    call(self, first, count, stride);
  }
};

// The RangeFn of a callable that outlives the run.
template <class F>
RangeFn range_fn(const F& f) {
  return {[](const void* self, int64_t first, int64_t count, int64_t stride) {
            (*static_cast<const F*>(self))(first, count, stride);
          },
          &f, nullptr};
}

// Runs every index of [0, n) over the pool, in pieces; the calling thread
// takes part and the call returns when every piece has returned.
void parallel_ranges(int64_t n, const RangeFn& fn);

// Runs fn(i) for i in [0, n) over the pool.
void parallel_run(int64_t n, const std::function<void(int64_t)>& fn);

// Copies bytes, spread over the pool when the block is large.
void copy_bytes(void* dst, const void* src, size_t bytes);
void fill_bytes(void* dst, int value, size_t bytes);

}  // namespace ryx::rt
