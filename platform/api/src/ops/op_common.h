// What the tensor operators share: the shape and pointer checks with their
// reports, the choice between the host path and the queued device work, and
// the spreading of device work over the kernel threads.
//
// An operator source reads as: copy and check the shapes and pointers
// (each failure reported at a line of that source, status 1), then one call
// of run() with the host path and the device work. The device work captures
// everything by value and runs later on the context's stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/float16.h"
#include "ryx/runtime.h"
#include "ryx/stream.h"
#include "ryxapi/context.h"
#include "ryxapi/report.h"

// Hot loops of the device work, compiled for a baseline and for x86-64-v3 and
// -v4, chosen when the library is loaded.
#define RYXAPI_MULTIVERSION \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

namespace quarn::ryx::api::ops {

inline constexpr int kMaxRank = 8;

// The most elements a count or a shape may name. No array that large fits in
// memory, and the byte size of one (elements of up to 8 bytes) stays within
// 63 bits, so no size or end address computed from a count wraps.
inline constexpr int64_t kMaxElements = int64_t(1) << 60;
inline bool valid_count(int64_t n) { return n >= 0 && n <= kMaxElements; }

// A shape list as copied at the call: at most kMaxRank dimensions, none
// negative, their product at most kMaxElements.
struct Shape {
  int rank = 0;
  int64_t dim[kMaxRank] = {};
  int64_t numel = 1;

  int64_t operator[](int i) const { return dim[i]; }
};

// Copies v into *s; reports v at `line` of `file` and returns false when v is
// no shape.
bool read_shape(Context* ctx, const char* file, int line, const std::vector<int64_t>& v, Shape* s);

// The product of sizes that must each be >= 0 and whose product must be at
// most kMaxElements; reports the sizes at `line` and returns false otherwise.
bool count_of(Context* ctx, const char* file, int line, std::initializer_list<int64_t> sizes,
              int64_t* n);

// axis in [-rank, rank), made non-negative in *out; reports "axis < rank"
// (or ">= -rank") at `line` and returns false otherwise.
bool read_axis(Context* ctx, const char* file, int line, int64_t axis, int rank, int* out);

// True when p is not null; otherwise reports "<name> != nullptr" at `line`.
bool present(Context* ctx, const char* file, int line, const void* p, const char* name);

// Reports "<lhs> <op> <rhs>" with two numbers at `line`.
void report_compare(Context* ctx, const char* file, int line, int64_t lhs, const char* op,
                    int64_t rhs);

// True when the byte ranges [a, a + an) and [b, b + bn) share a byte.
inline bool overlaps(const void* a, size_t an, const void* b, size_t bn) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return an > 0 && bn > 0 && pa < pb + bn && pb < pa + an;
}

// An output that partly overlaps an input would be read after another thread
// wrote it: the output may be the input itself or lie apart from it. Reports
// "<out_name> does not partly overlap <in_name>" at `line` otherwise.
template <class TO, class TI>
bool same_or_apart(Context* ctx, const char* file, int line, const TO* out, int64_t out_n,
                   const TI* in, int64_t in_n, const char* out_name, const char* in_name) {
  const void* o = out;
  const void* i = in;
  if (o == i || !overlaps(o, size_t(out_n) * sizeof(TO), i, size_t(in_n) * sizeof(TI))) return true;
  _log_compare_fail(ctx, file, line, out_name, "does not partly overlap", in_name);
  return false;
}

// The process-wide conversion modes of the 2-byte float types, as fixed at
// their first use.
struct Modes {
  bool f16_keep_subnormal;
  bool bf16_ties_away;
};
inline Modes modes() {
  return {infer_ops::fp::fp16_keeps_subnormals(), infer_ops::fp::bf16_ties_away()};
}

// Waits for the context's stream; reports a failure left there at `line` and
// returns RUNTIME_ERROR, else 0.
int drain_stream(Context* ctx, const char* file, int line);
// Queues device work on the context's stream; reports a refusal at `line`
// and returns RUNTIME_ERROR, else 0.
//
// The work may run on the stream's worker or on a thread waiting for the
// stream, which runs it itself (in stream order, as it runs kernel launches)
// and spares the two thread wake-ups of handing it to the worker and back.
// Neither thread's state may matter to it, and none does: it owns copies of
// its arguments and of the conversion modes (process-wide, read at the call),
// touches no context and no thread-local state, and queues or waits on no
// stream; a failure is the status it returns, kept by the stream for the next
// wait whichever thread ran it. What would differ is the floating-point
// environment (a caller may have set a rounding mode or flushing of
// subnormals for its own code): the runtime runs stream work and every index
// of a parallel run under the default one.
//
// noexcept: device work that throws ends the process on whichever thread
// runs it, as on the worker, rather than unwinding into a waiter's wait and
// leaving the stream marked as running a task. The wrapper holds the work
// itself, so the stream's task is the one allocation of the call (wrapping a
// std::function of the work was a second).
int queue_task(Context* ctx, const char* file, int line, std::function<int()> task);
template <class Work>
int queue(Context* ctx, const char* file, int line, Work&& work) {
  return queue_task(ctx, file, line,
                    [work = std::forward<Work>(work)]() mutable noexcept { return work(); });
}

// Runs the operator's path for the context's device: on a CPU context the
// host path, at once, after the stream has drained; on RYX3 the device work,
// queued (it must own copies of every host-side argument); elsewhere nothing,
// reported as unimplemented at `line`.
template <class Host, class Device>
int run(Context* ctx, const char* file, int line, Host&& host, Device&& device) {
  switch (ctx->_dev.type_) {
    case CPU:
      if (const int s = drain_stream(ctx, file, line)) return s;
      return host();
    case RYX3:
      return queue(ctx, file, line, std::forward<Device>(device));
    default:
      _log_unimplement(ctx, file, line);
      return NOT_IMPLEMENT;
  }
}

// Calls fn(begin, end) for consecutive blocks that cover [0, total), each of
// at least `grain` items (but the last) and a multiple of `align` items (64
// elements keep two threads off one cache line; coarse items such as rows
// take 1), over all kernel threads; returns when every block is done.
// With long_blocks (each block far longer than the runtime's alone phase),
// every block is shared from the start: else the caller runs the first
// block alone before the others join.
void parallel_blocks(int64_t total, int64_t grain, const std::function<void(int64_t, int64_t)>& fn,
                     int64_t align = 64, bool long_blocks = false);

// Whether parallel_blocks(total, grain, ...) cuts blocks of 8192 items or
// more, which take microseconds each: the long_blocks of operators whose
// small grain only serves small inputs.
inline bool long_blocks_for(int64_t total, int64_t grain) {
  return std::max<int64_t>(grain, total / (4 * std::max(1, ryx_hw_threads()))) >= 8192;
}

// The largest of the magnitudes several threads offer. Magnitudes are
// non-negative and a NaN is offered as 0, so their bit patterns order as the
// values do.
// (Signed: the vectoriser reduces a maximum of int32 but not of uint32.)
inline int32_t magnitude_bits(float v) {
  const int32_t u = std::bit_cast<int32_t>(v) & 0x7FFFFFFF;
  return u > 0x7F800000 ? 0 : u;
}
class MaxCell {
 public:
  void offer(int32_t bits) {
    int32_t cur = v_.load(std::memory_order_relaxed);
    while (bits > cur && !v_.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
    }
  }
  float value() const { return std::bit_cast<float>(v_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<int32_t> v_{0};
};

// ---------------------------------------------------------------------------
// Elements. Every operator widens its inputs to float, computes in float and
// narrows once; the host path and the device work call the same functions,
// so both give the same bits where the order of operations is the same.

// Kernels move the 2-byte floats as their 16-bit patterns: the vectoriser
// handles loads and stores of integers, not of one-member structs.
template <class T>
struct Raw {
  using type = T;
};
template <>
struct Raw<float16> {
  using type = uint16_t;
};
template <>
struct Raw<bfloat16> {
  using type = uint16_t;
};
template <class T>
using raw_t = typename Raw<T>::type;

template <class T>
inline const raw_t<T>* raw(const T* p) {
  return reinterpret_cast<const raw_t<T>*>(p);
}
template <class T>
inline raw_t<T>* raw(T* p) {
  return reinterpret_cast<raw_t<T>*>(p);
}

template <class T>
inline float widen_raw(raw_t<T> r) {
  if constexpr (std::is_same_v<T, float16>)
    return infer_ops::fp::f16_to_f32(r);
  else if constexpr (std::is_same_v<T, bfloat16>)
    return infer_ops::fp::bf16_to_f32(r);
  else
    return float(r);
}

template <class T>
inline raw_t<T> narrow_raw(float v, Modes m) {
  if constexpr (std::is_same_v<T, float16>)
    return infer_ops::fp::f32_to_f16(v, m.f16_keep_subnormal);
  else if constexpr (std::is_same_v<T, bfloat16>)
    return infer_ops::fp::f32_to_bf16(v, m.bf16_ties_away);
  else
    return v;
}

// Element i of p as a float, and a float stored as element i.
template <class T>
inline float load(const T* p, int64_t i) {
  return widen_raw<T>(raw(p)[i]);
}
template <class T>
inline void store(T* p, int64_t i, float v, Modes m) {
  raw(p)[i] = narrow_raw<T>(v, m);
}

// float16 blocks to and from float, with the bits of widen_raw and
// narrow_raw, through the processor's conversion instructions where it has
// them. Kernels on float16 convert a tile of kTile elements at a time.
void widen_f16(const uint16_t* h, float* f, int64_t n);
void narrow_f16(const float* f, uint16_t* h, int64_t n, bool keep_subnormal);
inline constexpr int64_t kTile = 512;

// Outputs of this many bytes or more are written past the cache (streaming
// stores): nothing reads them before the next operator, and a line written
// whole need not be fetched first.
inline constexpr int64_t kStreamBytes = int64_t(8) << 20;

// The largest magnitude of n floats, NaN ignored, as ordered bits.
inline int32_t top_of(const float* a, int64_t n) {
  int32_t top = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int32_t b = magnitude_bits(a[i]);
    top = b > top ? b : top;
  }
  return top;
}

}  // namespace quarn::ryx::api::ops
