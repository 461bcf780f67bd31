// What the quantisation kernels share: the per-row rules (absolute maximum,
// int8 and packed int4 codes), the stores, the partial-maximum fold and the
// way a launch deals out its rows. The rules give, element for element, the
// codes of the host paths' scalar rules; they are compiled once
// here for every element type and instruction set and called per row.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "framework/float16.h"
#include "ryx/kernel.h"

namespace ryx3::quant {

// The floor of every computed row maximum, 1e-30 (bit pattern 0x0DA24260).
constexpr float kScaleFloor = 1e-30f;

// max(floor, max |x[j]|) over the values that are not NaN; floor >= 0. An
// infinity makes the result infinite.
template <class T>
float absmax(const T* x, int64_t n, float floor);

// y[j] := the int8 code of x[j] against the bound `max` by the rule of
// __fp32_to_intx<signed char, 127>, for any max. With `stream` the codes
// bypass the cache (see store_bytes). `ahead`, when given, holds n elements
// that are read next: they are fetched into the cache meanwhile.
template <class T>
void int8_codes(const T* x, int64_t n, float max, int8_t* y, bool stream,
                const void* ahead = nullptr);

// y[j] := -(the int8 code of x[j] against `max`), for a positive normal
// max: codes are within +-127, so the negation is exact, and it is made on
// the way out (with `stream` as int8_codes has it) rather than by a second
// pass over y.
template <class T>
void int8_codes_negated(const T* x, int64_t n, float max, int8_t* y, bool stream);

// Consecutive groups of x: scale[g] = absmax(group g, floor 1e-30) and the
// group's int8 codes against it (as int8_codes), for g in [0, groups).
// `ahead`, when given, holds as many groups, coded later: each is fetched
// into the cache while the group of its place in x is coded.
template <class T>
void int8_groups(const T* x, int64_t groups, int64_t group_size, int8_t* y, float* scale,
                 bool stream, const T* ahead = nullptr);

// Packed int4 codes of x[0, n) with the factor c = 7 / scale, two per byte,
// the even element in the low nibble (n odd: the last high nibble is 0):
// w = x * c clamped to [-8, 7], rounded to half precision, then to the
// nearest integer with ties to even; NaN gives 0. n / 2 + n % 2 bytes; n
// is even unless these are a row's last columns.
template <class T>
void int4_codes(const T* x, int64_t n, float c, uint8_t* y, bool stream,
                const void* ahead = nullptr);

// Copies n bytes to dst; with `stream` the aligned middle bypasses the cache
// (call stream_fence() before the invocation ends).
void store_bytes(void* dst, const void* src, int64_t n, bool stream);
// Asks for the cache lines of [p, p + bytes) to be fetched.
void fetch_bytes(const void* p, int64_t bytes);
void stream_fence();

// How many rows ahead a row is fetched while one is coded: coding a row
// from the cache takes a fraction of its fetch from memory, so that fetch
// must start some kilobytes ahead to keep memory busy, and a row anywhere
// (in the caller's order) gets no help at its start from the hardware's own
// prefetching. An invocation fetches its first rows at once: the runtime
// hands a thread invocations p, p + P, ..., so the rows after an
// invocation's share are another thread's, and fetching them would read
// them from memory twice.
inline int64_t rows_ahead(int64_t row_bytes) {
  constexpr int64_t kAheadBytes = 16 << 10;
  row_bytes = row_bytes > 0 ? row_bytes : 1;
  const int64_t rows = (kAheadBytes + row_bytes - 1) / row_bytes;
  return rows > 1 ? rows : 1;
}

// Outputs of a launch from this many bytes are written with streaming
// stores: nothing reads them before the next kernel.
constexpr int64_t kStreamBytes = int64_t(8) << 20;

// The power-of-two factor g of a bfloat16 row with absolute maximum a (at
// least 1e-30) that brings the row into float16: e = ceil(log2(a + 1e-12)),
// g = 32768 / 2^e in double precision, rounded to float. An infinite a gives
// g = 0. The host path computes the same, with the same library calls.
inline float te_factor(float a) {
  const float e = std::ceil(std::log2(a + 1e-12f));
  const double p = std::isinf(e) ? double(INFINITY) : std::ldexp(1.0, int(e));
  return float(32768.0 / p);
}

// slot := max(slot, v) for non-negative floats, atomically: their bit
// patterns order like their values, so the maximum is an integer one.
inline void fold_max(float* slot, float v) {
  std::atomic_ref<uint32_t> cell(*reinterpret_cast<uint32_t*>(slot));
  const uint32_t mine = infer_ops::fp::bits(v);
  uint32_t seen = cell.load(std::memory_order_relaxed);
  while (seen < mine && !cell.compare_exchange_weak(seen, mine, std::memory_order_relaxed)) {
  }
}

// How one launch deals out its rows.
enum class Spread {
  kRows,      // contiguous row ranges, one per invocation
  kClusters,  // rows over clusters, a row's columns over a few cores of its cluster
  kAuto,      // rows per invocation; with fewer rows than invocations a row
              // is shared by a small group of cores
};

// The rows [r0, r1) and columns [c0, c1) of one invocation; `lead` writes
// the rows' scales. Columns are cut in multiples of `granule`.
struct Work {
  int64_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
  bool lead = false;
  bool empty() const { return r0 >= r1 || c0 >= c1; }
};
// With `row_bytes` (the input bytes of a row) and a row per invocation or
// more, rows go to as many invocations as give each at least
// kMinShareBytes of input, the first ones, but never to fewer than
// kMinBusy (or one a row): the runtime hands a thread invocations p, p + P,
// ..., so each invocation starts its rows' stream from memory cold, and a
// few rows each spent much of a launch on those starts; a small call still
// spreads over every thread.
constexpr int64_t kMinShareBytes = int64_t(64) << 10;
constexpr int64_t kMinBusy = 64;
// An invocation given no rows tells the runtime that it and every later one
// are idle (ryx::idle_from_here), as rows go to invocations (with kClusters:
// to clusters, marked by a cluster's first core) in order: kernels that use
// it declare may_idle_early.
Work my_work(Spread s, int64_t rows, int64_t n, int64_t granule, int64_t row_bytes = 0);

// The body of every row quantisation kernel: rows [0, m) of x (row r at
// element r * ldx) coded against their bound, scale_in[r] when scale_in is
// given, else the row's absolute maximum (at least 1e-30), which the row's
// lead invocation writes to scale_out[r]. Int8: y holds m rows of n codes;
// Int4: m rows of n / 2 + n % 2 packed bytes, coded with the factor
// 7 / bound.
enum class Code { kInt8, kInt4 };
template <class T, Code C, Spread S>
void quant_rows(const T* x, int64_t ldx, const float* scale_in, void* y, float* scale_out,
                int64_t m, int64_t n);

}  // namespace ryx3::quant
