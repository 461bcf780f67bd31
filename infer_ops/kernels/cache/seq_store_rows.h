// The row bodies of the per-slot and per-sequence cache stores and loads:
// one head's row of head_dim elements in either direction, and the walk that
// deals (row, head) units of a packed batch out over the invocations so that
// each stretch is consecutive positions of one head, contiguous in the cache.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "kernels/cache/row_out.h"
#include "kernels/cache/seq_rows.h"

namespace ryx3::seq_rows {

// q[0, n) := quant_away(x[d], s[d]) (x widened exactly); with `stream`
// whole lines may go past the processor's caches (row_out::end then
// follows).
void quant_row(const float* x, const float* s, int64_t n, signed char* q);
template <class T>
void quant_from(const T* x, const float* s, int64_t n, signed char* q, bool stream = false);
// What a set of dequantisation scales lets the conversion leave out. A
// code is an integer in [-128, 127], so with every scale finite no product
// q * s is a NaN (a finite product may still overflow to an infinity); with
// every scale 0 or at least 2^-14 in magnitude (or not a number) no product
// is a nonzero below half precision's smallest normal, so none is flushed;
// with every scale 0 or at least 2^-126 (no float subnormal) every product
// is 0 or a normal float, which a conversion that takes subnormal inputs for
// zeros rounds alike. The conversion then gives the same bits without those
// lines. The default promises nothing.
struct ScaleRange {
  bool finite = false;
  bool half_normal = false;
  bool float_normal = false;
};
// The range of s[0, n): one pass over the scales, made once by a kernel
// invocation for all the rows it converts.
ScaleRange scale_range(const float* s, int64_t n);

// The range of a launch's scales, heads x head_dim of them, for the rows an
// invocation converts. The pass over the scales costs about as much as
// converting one row of each head, and the loop it allows saves about a
// third of a row's conversion: an invocation makes it only once it has
// converted two rows per head the full way, so that one with few rows (a
// decoding step, or a small load dealt over hundreds of invocations) never
// pays for it, and one with many soon gains.
class ScalesOnce {
 public:
  ScalesOnce(const float* s, int64_t heads, int64_t head_dim)
      : s_(s), n_(heads * head_dim), before_(2 * heads) {}
  // For the next `rows` rows to convert.
  ScaleRange get(int64_t rows = 1) {
    if (!known_) {
      if (seen_ < before_) {
        seen_ += rows;
        return {};
      }
      range_ = scale_range(s_, n_);
      known_ = true;
    }
    return range_;
  }
  // Converts `rows` rows by convert(first, count, range): those still to be
  // converted the full way first, then the rest with the range made.
  template <class F>
  void over(int64_t rows, F&& convert) {
    int64_t first = 0;
    if (!known_ && seen_ < before_) {
      first = std::min(rows, before_ - seen_);
      convert(int64_t(0), first, get(first));
    }
    if (first < rows) convert(first, rows - first, get(rows - first));
  }

 private:
  const float* s_;
  int64_t n_, before_;
  int64_t seen_ = 0;
  bool known_ = false;
  ScaleRange range_{};
};

// Where the rows of a batch lie: `rows` rows, row j of the codes at
// q + j * q, of the scales at s + j * s (0: every row has the same) and of
// the results at y + j * y, in elements.
struct RowSteps {
  int64_t rows, q, s, y;
};

// Each row's y[0, n) := q[d] * s[d] to half precision, with flush as the
// process mode says; with `stream` whole lines may go past the processor's
// caches (row_out::end then follows); `r` what every row's s[0, n) is known
// to satisfy.
void dequant_half_rows(RowSteps st, const signed char* q, const float* s, int64_t n,
                       float16* y, bool flush, bool stream = false, ScaleRange r = {});
// The same to bfloat16, ties away from zero with `away`.
void dequant_bf16_rows(RowSteps st, const signed char* q, const float* s, int64_t n,
                       bfloat16* y, bool away, bool stream = false, ScaleRange r = {});

inline constexpr int64_t kChunk = 256;  // elements staged as floats at a time

// f[0, n) := x[0, n) widened exactly.
template <class T>
void widen_row(const T* x, int64_t n, float* f) {
  if constexpr (std::is_same_v<T, float16>) kernel_detail::widen_half_row(x, n, f);
  else for (int64_t d = 0; d < n; ++d) f[d] = widen(x[d]);
}

// y[0, n) := q[0, n) as numbers of TC (exact: they are integers).
template <class TC>
void codes_to(const signed char* q, int64_t n, TC* y) {
  for (int64_t d = 0; d < n; ++d) y[d] = narrow<TC>(float(q[d]), Narrow{false, false});
}

INFER_OPS_MULTIVERSION inline void truncate_row(const float* f, int64_t n, signed char* y) {
  for (int64_t d = 0; d < n; ++d) y[d] = truncate_low8(f[d]);
}

// y[0, n) := x[0, n) stored in the cache type: quantised with the
// multipliers s (int8 codes, or those codes in a 16-bit cache), or without
// multipliers copied (same type) or truncated (int8).
template <class T, class TC>
void store_row(const T* x, TC* y, const float* s, int64_t n);

// The same, copies and int8 codes past the caches with `stream`
// (row_out::end then follows).
template <class T, class TC>
void store_row(const T* x, TC* y, const float* s, int64_t n, bool stream) {
  if (s == nullptr && std::is_same_v<TC, T>) {
    row_out::put(y, x, n * int64_t(sizeof(T)), stream);
    return;
  }
  if constexpr (std::is_same_v<TC, signed char>) {
    if (s != nullptr) {
      quant_from(x, s, n, y, stream);
      return;
    }
  }
  store_row(x, y, s, n);
}

template <class T, class TC>
void store_row(const T* x, TC* y, const float* s, int64_t n) {
  if (s == nullptr && std::is_same_v<TC, T>) {
    std::memcpy(static_cast<void*>(y), x, size_t(n) * sizeof(T));
    return;
  }
  if constexpr (std::is_same_v<TC, signed char>) {
    if (s != nullptr) {
      quant_from(x, s, n, y);
      return;
    }
  }
  alignas(64) float f[kChunk];
  alignas(64) signed char q[kChunk];
  for (int64_t c0 = 0; c0 < n; c0 += kChunk) {
    const int64_t m = std::min(kChunk, n - c0);
    const float* row = f;
    if constexpr (std::is_same_v<T, float>) row = x + c0;
    else widen_row(x + c0, m, f);
    if constexpr (std::is_same_v<TC, signed char>) {
      truncate_row(row, m, y + c0);
    } else if (s != nullptr) {
      quant_row(row, s + c0, m, q);
      codes_to(q, m, y + c0);
    }
  }
}

// Each row's y[0, n) := x[0, n) * s, to half precision through the
// conversion instruction where there is one, to bfloat16 by the process
// mode (rows as `st` places them).
template <class TC, class T>
void dequant_rows(RowSteps st, const TC* x, T* y, const float* s, int64_t n, Narrow m,
                  bool stream = false, ScaleRange r = {}) {
  if constexpr (std::is_same_v<T, float16>) {
    dequant_half_rows(st, x, s, n, y, m.f16_flush, stream, r);
  } else if constexpr (std::is_same_v<TC, signed char>) {
    dequant_bf16_rows(st, x, s, n, y, m.bf16_away, stream, r);
  } else {
    for (int64_t j = 0; j < st.rows; ++j)
      for (int64_t d = 0; d < n; ++d)
        y[j * st.y + d] = narrow<T>(float(x[j * st.q + d]) * s[j * st.s + d], m);
  }
}

// One row of them.
template <class TC, class T>
void dequant_row(const TC* x, T* y, const float* s, int64_t n, Narrow m, bool stream = false,
                 ScaleRange r = {}) {
  dequant_rows(RowSteps{1, 0, 0, 0}, x, y, s, n, m, stream, r);
}

// The packed batch of x_lod against a contiguous cache of `rows` rows of
// [heads][max_seq_len][head_dim] (sequence s in row slot_id[s], or s without
// slots): run(packed, cached, h, n) for n consecutive positions of head h,
// `packed` the element offset of the first packed row's head h and `cached`
// that of its cache position. Sequences outside the cache, offsets outside
// [0, max_seq_len) and decreasing offsets are skipped; returns false then.
template <bool kPackedMajor = false, class TID, class Run>
bool for_each_cache_run(const TID* x_lod, const TID* slot_id, const TID* offset, int64_t batch,
                        int64_t rows, int64_t max_seq_len, int64_t heads, int64_t head_dim,
                        Run&& run) {
  if (batch <= 0) return true;
  if (x_lod == nullptr || offset == nullptr || heads < 0 || head_dim < 0 || max_seq_len < 0 ||
      int64_t(x_lod[0]) < 0)
    return false;
  const int64_t packed_rows = int64_t(x_lod[batch]) - x_lod[0];
  if (kPackedMajor ? idle_past(batch, packed_rows, 4) : idle_past(batch, packed_rows * heads, 32))
    return true;
  bool ok = true;
  const ryx::Slice share = sequence_share(batch);
  for (int64_t b = share.begin; b < share.end; ++b)
    if (x_lod[b + 1] < x_lod[b]) ok = false;
  if constexpr (kPackedMajor) {
    // Whole packed rows, their heads in turn: the packed side is read
    // straight through, the cache side one row per head.
    const bool walked = for_each_row_run(x_lod, batch, 4, [&](int64_t s, int64_t t, int64_t n) {
      const int64_t start = x_lod[s], len = int64_t(x_lod[s + 1]) - start;
      const Place at = place_of(slot_id, offset, s, rows, len, max_seq_len);
      if (!at.ok) {
        ok = false;
        return;
      }
      for (int64_t j = t; j < t + n; ++j)
        for (int64_t h = 0; h < heads; ++h)
          run((j * heads + h) * head_dim,
              ((at.row * heads + h) * max_seq_len + at.first + (j - start)) * head_dim, h,
              int64_t(1));
    });
    return ok && walked;
  }
  // Units of 32 rows' heads keep a stretch long enough to stream.
  const bool walked =
      for_each_head_run(x_lod, batch, heads, 32, [&](int64_t s, int64_t h, int64_t t, int64_t n) {
        const int64_t start = x_lod[s], len = int64_t(x_lod[s + 1]) - start;
        const Place at = place_of(slot_id, offset, s, rows, len, max_seq_len);
        if (!at.ok) {
          ok = false;
          return;
        }
        const int64_t packed = (t * heads + h) * head_dim;
        const int64_t cached = ((at.row * heads + h) * max_seq_len + at.first + (t - start)) * head_dim;
        run(packed, cached, h, n);
      });
  return ok && walked;
}

}  // namespace ryx3::seq_rows
