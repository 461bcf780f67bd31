// What the latent and per-sequence cache kernels share: the element rules
// in vectorisable form (int8 quantisation, truncation, the conversions to
// and from float) and the walk that deals the rows of a variable-length batch
// out over the invocations of a launch.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "framework/framework.h"
#include "kernels/common/half.h"
#include "ryx/kernel.h"

namespace ryx3::seq_rows {

// x * s limited to [-128, 127] first, then rounded half away from zero; a
// NaN product gives 0. Written with float selects and additions only, so
// that rows vectorise: m is the magnitude rounded to nearest even (adding
// and taking away 2^23 leaves no fraction bits), and a tie it rounded down
// goes up.
inline signed char quant_away(float x, float s) {
  const float y = x * s;
  float c = y < 127.0f ? y : 127.0f;  // NaN becomes 127 here and 0 below
  c = c > -128.0f ? c : -128.0f;
  const float a = c < 0.0f ? -c : c;
  const float m = (a + 8388608.0f) - 8388608.0f;
  float r = m + (a - m == 0.5f ? 1.0f : 0.0f);
  r = c < 0.0f ? -r : r;
  return static_cast<signed char>(y != y ? 0 : int(r));
}

// The low 8 bits of x truncated toward zero to a 32-bit integer; 0 for NaN
// and for values outside the 32-bit range.
inline signed char truncate_low8(float x) {
  const bool in_range = x >= -2147483648.0f && x < 2147483648.0f;  // false for NaN
  const int32_t v = int32_t(in_range ? x : 0.0f);
  return static_cast<signed char>(uint8_t(uint32_t(v)));
}

using kernel_detail::widen;

// The process-wide narrowing modes, fixed when a kernel starts.
struct Narrow {
  bool f16_flush;
  bool bf16_away;
  static Narrow process() {
    return {!infer_ops::fp::fp16_keeps_subnormals(), infer_ops::fp::bf16_ties_away()};
  }
};

template <class T>
inline T narrow(float v, Narrow m) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else if constexpr (std::is_same_v<T, float16>) {
    return float16(kernel_detail::narrow_half(v, m.f16_flush), float16::from_bits_t{});
  } else {
    static_assert(std::is_same_v<T, bfloat16>);
    return bfloat16(kernel_detail::narrow_bf16(v, m.bf16_away), bfloat16::from_bits_t{});
  }
}

// The sequence s < batch whose rows lod[s] .. lod[s+1] - 1 hold row t, or
// -1: a binary search for the last offset at or below t. Offsets come from
// device memory and need not be ordered, so what it finds is checked.
template <class TID>
inline int64_t sequence_of(const TID* lod, int64_t batch, int64_t t) {
  int64_t lo = 0, hi = batch;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (int64_t(lod[mid]) <= t) lo = mid + 1;
    else hi = mid;
  }
  const int64_t s = lo - 1;
  if (s < 0 || !(int64_t(lod[s]) <= t && t < int64_t(lod[s + 1]))) return -1;
  return s;
}

// ryx::worker_slice(n, granule), without its divisions when there are no
// more granules than invocations (a decoding step): invocation i then owns
// granule i, the deal worker_slice gives too, and the rest own nothing. A
// step's launch runs hundreds of invocations with little or nothing to do,
// and the divisions were a good part of what each cost.
inline ryx::Slice share_of(int64_t n, int64_t granule) {
  const int64_t workers = int64_t(ryx::cluster_num()) * ryx::core_num();
  if (n > 0 && granule > 0 && n <= workers * granule) {
    const int64_t me = int64_t(ryx::cluster_id()) * ryx::core_num() + ryx::core_id();
    const int64_t begin = me * granule;
    if (begin >= n) return {n, n};
    return {begin, std::min(n, begin + granule)};
  }
  return ryx::worker_slice(n, granule);
}

// True when this invocation owns none of the batch's sequences
// (sequence_share) and no granule of `units` units (share_of): no
// invocation after it owns any either, as both deal in invocation order, and
// the runtime is told so, which spares a decoding step's launch the hundreds
// of invocations that would return at once.
inline bool idle_past(int64_t batch, int64_t units, int64_t granule) {
  const int64_t me = int64_t(ryx::cluster_id()) * ryx::core_num() + ryx::core_id();
  // The first invocation that owns neither: every invocation says so, the
  // first of them before the runtime weighs handing out the rest.
  const int64_t granules = units > 0 && granule > 0 ? (units + granule - 1) / granule : 0;
  const int64_t first_idle = std::max(batch, granules);
  ryx::idle_from(first_idle);
  return me >= first_idle;
}

// The sequence that holds row t, looked for first where the walk stands
// (s, then the next sequence) and then by a binary search.
template <class TID>
inline int64_t sequence_from(const TID* lod, int64_t batch, int64_t s, int64_t t) {
  if (s >= 0) {
    if (int64_t(lod[s]) <= t && t < int64_t(lod[s + 1])) return s;
    if (s + 1 < batch && int64_t(lod[s + 1]) <= t && t < int64_t(lod[s + 2])) return s + 1;
  }
  return sequence_of(lod, batch, t);
}

// Deals the rows lod[0] .. lod[batch] - 1 out over the invocations in
// slices of whole granules and calls run(s, t, n) for each stretch of rows
// t .. t + n - 1 of one sequence s in this invocation's slice. A row that
// lies in no sequence is skipped, and the walk then returns false.
template <class TID, class Run>
bool for_each_row_run(const TID* lod, int64_t batch, int64_t granule, Run&& run) {
  const int64_t first = lod[0], end = lod[batch];
  if (end <= first) return true;
  const ryx::Slice sl = share_of(end - first, granule);
  bool ok = true;
  int64_t s = -1;
  for (int64_t t = first + sl.begin; t < first + sl.end;) {
    s = sequence_from(lod, batch, s, t);
    if (s < 0) {
      ok = false;
      ++t;
      continue;
    }
    const int64_t n = std::min<int64_t>(int64_t(lod[s + 1]), first + sl.end) - t;
    run(s, t, n);
    t += n;
  }
  return ok;
}

// The same over (sequence, head, row) units: sequence s owns the units of
// its rows head by head, so that one stretch is a run of consecutive rows of
// one head, contiguous in a head-major cache. run(s, h, t, n) covers rows
// t .. t + n - 1 of sequence s, head h.
template <class TID, class Run>
bool for_each_head_run(const TID* lod, int64_t batch, int64_t heads, int64_t granule, Run&& run) {
  const int64_t first = lod[0], end = lod[batch];
  if (end <= first || heads <= 0) return true;
  const int64_t units = (end - first) * heads;
  const ryx::Slice sl = share_of(units, granule);
  bool ok = true;
  int64_t s = -1;
  for (int64_t u = sl.begin; u < sl.end;) {
    // Unit u lies in the block of the sequence that holds row first + u / heads.
    const int64_t row = first + u / heads;
    s = sequence_from(lod, batch, s, row);
    if (s < 0) {
      ok = false;
      u = (u / heads + 1) * heads;  // skip the row's units
      continue;
    }
    const int64_t start = lod[s], len = int64_t(lod[s + 1]) - start;
    const int64_t base = (start - first) * heads;  // the sequence's first unit
    // The sequence's units in this slice, head after head: one division
    // per sequence, not per head (a decoding step's sequences have one row).
    const int64_t stop = std::min(sl.end, base + len * heads);
    int64_t h = (u - base) / len, t = (u - base) % len;
    while (u < stop) {
      const int64_t n = std::min(len - t, stop - u);
      run(s, h, start + t, n);
      u += n;
      ++h;
      t = 0;
    }
  }
  return ok;
}

// The checked place of sequence s in a contiguous cache: the row of its
// positions (its slot, or s itself without slots) and its first position,
// when its len rows fit: 0 <= row < rows, 0 <= first and first + len <= L.
struct Place {
  bool ok;
  int64_t row, first;
};
template <class TID>
inline Place place_of(const TID* slot_id, const TID* offset, int64_t s, int64_t rows, int64_t len,
                      int64_t max_seq_len) {
  const int64_t row = slot_id ? int64_t(slot_id[s]) : s;
  const int64_t first = int64_t(offset[s]);
  const bool ok = row >= 0 && row < rows && first >= 0 && len >= 0 && first <= max_seq_len - len;
  return {ok, row, first};
}

// Sequences of this invocation's share of [0, batch), for checks of every
// sequence that a walk over rows would never meet (one without rows).
inline ryx::Slice sequence_share(int64_t batch) { return share_of(batch, 1); }

}  // namespace ryx3::seq_rows
