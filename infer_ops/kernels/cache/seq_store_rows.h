// The row bodies of the per-slot and per-sequence cache stores and loads:
// one head's row of head_dim elements in either direction, and the walk that
// deals (row, head) units of a packed batch out over the invocations so that
// each stretch is consecutive positions of one head, contiguous in the cache.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/cache/seq_rows.h"

namespace ryx3::seq_rows {

// y[0, n) := x[0, n) stored in the cache type: quantised with the
// multipliers s (int8 codes, or those codes in a 16-bit cache), or without
// multipliers copied (same type) or truncated (int8).
template <class T, class TC>
INFER_OPS_MULTIVERSION void store_row(const T* x, TC* y, const float* s, int64_t n) {
  if (s != nullptr) {
    for (int64_t d = 0; d < n; ++d) {
      const signed char q = quant_away(widen(x[d]), s[d]);
      if constexpr (std::is_same_v<TC, signed char>) y[d] = q;
      else y[d] = narrow<TC>(float(q), Narrow{false, false});  // integers are exact
    }
  } else if constexpr (std::is_same_v<TC, T>) {
    std::memcpy(y, x, size_t(n) * sizeof(T));
  } else {
    static_assert(std::is_same_v<TC, signed char>);
    for (int64_t d = 0; d < n; ++d) y[d] = truncate_low8(widen(x[d]));
  }
}

// y[0, n) := x[0, n), 16-bit rows bit for bit, int8 rows times s.
template <class TC, class T>
INFER_OPS_MULTIVERSION void load_row(const TC* x, T* y, const float* s, int64_t n, Narrow m) {
  if constexpr (std::is_same_v<TC, T>) {
    std::memcpy(y, x, size_t(n) * sizeof(T));
  } else {
    static_assert(std::is_same_v<TC, signed char>);
    for (int64_t d = 0; d < n; ++d) y[d] = narrow<T>(float(x[d]) * s[d], m);
  }
}

// The packed batch of x_lod against a contiguous cache of `rows` rows of
// [heads][max_seq_len][head_dim] (sequence s in row slot_id[s], or s without
// slots): run(packed, cached, h, n) for n consecutive positions of head h,
// `packed` the element offset of the first packed row's head h and `cached`
// that of its cache position. Sequences outside the cache, offsets outside
// [0, max_seq_len) and decreasing offsets are skipped; returns false then.
template <class TID, class Run>
bool for_each_cache_run(const TID* x_lod, const TID* slot_id, const TID* offset, int64_t batch,
                        int64_t rows, int64_t max_seq_len, int64_t heads, int64_t head_dim,
                        Run&& run) {
  if (batch <= 0) return true;
  if (x_lod == nullptr || offset == nullptr || heads < 0 || head_dim < 0 || max_seq_len < 0 ||
      int64_t(x_lod[0]) < 0)
    return false;
  bool ok = true;
  const ryx::Slice share = sequence_share(batch);
  for (int64_t b = share.begin; b < share.end; ++b)
    if (x_lod[b + 1] < x_lod[b]) ok = false;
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
