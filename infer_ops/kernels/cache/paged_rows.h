// What the paged-cache kernels share: how a launch deals out its (token, head)
// rows, where a slot's row lies, and the per-row element rules. The rules are
// written in integer steps and selects so that their loops vectorise, and
// each gives, element for element, the host path's result.
#pragma once

#include <cstdint>
#include <cstring>

#include "framework/float16.h"
#include "kernels/common/half.h"
#include "kernels/quant/quant_rules.h"
#include "ryx/kernel.h"

namespace ryx3::paged {

// Row index of head h of the token at slot s (s >= 0, block_size >= 1).
inline int64_t slot_row(int64_t s, int64_t h, int64_t num_heads, int64_t block_size) {
  return (s / block_size * num_heads + h) * block_size + s % block_size;
}

// Calls f(t, h0, h1) for this invocation's share of the rows (t, h) of
// tokens x heads: heads [h0, h1) of token t, the share dealt out in
// contiguous runs. The heads of one token lie block_size rows apart in the
// cache (slot_row), so a run finds its rows with one division.
template <class F>
void for_my_runs(int64_t tokens, int64_t heads, F&& f) {
  if (tokens <= 0 || heads <= 0) return;
  const int64_t rows = tokens * heads;
  const int64_t workers = int64_t(ryx::cluster_num()) * ryx::core_num();
  if (rows <= workers) {
    // No more rows than invocations (a decoding step): invocation i takes
    // token i whole and the invocations from `tokens` on have nothing to
    // do. Every invocation tells the runtime so at once, so that from the
    // first one run it neither starts those nor counts them as work left
    // when it weighs waking a sleeping thread: 64 tokens on 768 invocations
    // looked like twelve times the work there was, and the caller paid for
    // wake-ups (6-16 us each on a virtual machine) of threads that came too
    // late to help. A row each left hundreds of invocations with a few
    // hundred bytes to move behind the same fixed cost.
    const int64_t me = int64_t(ryx::cluster_id()) * ryx::core_num() + ryx::core_id();
    ryx::idle_from(tokens);
    if (me < tokens) f(me, int64_t(0), heads);
    return;
  }
  const ryx::Slice s = ryx::worker_slice(rows);
  int64_t t = s.begin / heads, h = s.begin % heads;
  for (int64_t r = s.begin; r < s.end; ++t, h = 0) {
    const int64_t h1 = s.end - r < heads - h ? h + (s.end - r) : heads;
    f(t, h, h1);
    r += h1 - h;
  }
}

// y[0, n) := x[0, n) narrowed to float16 as kernel_detail::narrow_half
// does; with `stream` whole lines go past the processor's caches (the
// invocation then ends with row_out::end).
void cast_bf16_row(const bfloat16* x, float16* y, int64_t n, bool flush, bool stream);

// y[0, n) := the int8 codes of x against the bound `max` (quant::int8_codes'
// rule). A negative normal bound gives a finite, non-zero factor 127 / max,
// and then every step of the rule is odd in it (the product, the clamp to
// +-127, the rounding to even; a NaN element counts as an infinity of its
// sign): the codes are those of -max negated, made on the vector path that
// positive bounds take, negated as they are stored. With `stream` the
// lines may go past the processor's caches (row_out::end then follows),
// and the input kReadAhead bytes on is asked for meanwhile: the kernels
// that stream read their rows straight through (a token's heads, then the
// next token's, or a head's tokens in turn), but behind the streaming
// stores the processor's own prefetcher fell behind.
inline constexpr int64_t kReadAhead = 1536;
template <class T>
void int8_codes_any_sign(const T* x, int64_t n, float max, int8_t* y, bool stream) {
  if (max < 0.0f && max >= -3.4028234663852886e38f && max <= -1.1754943508222875e-38f) {
    quant::int8_codes_negated<T>(x, n, -max, y, stream);
    return;
  }
  const int64_t row_bytes = n * int64_t(sizeof(T));
  const T* ahead =
      stream && row_bytes > 0 ? x + (kReadAhead / row_bytes > 0 ? kReadAhead / row_bytes : 1) * n
                              : nullptr;
  quant::int8_codes<T>(x, n, max, y, stream, ahead);
}

// y := round(clamp(x, -128, 127)), halves away from zero, NaN 0: clamping
// first keeps the truncating conversion in range, and the remainder decides
// the rounding exactly.
inline int8_t round_clamp_int8(float x) {
  float c = x == x ? x : 0.0f;
  c = c > 127.0f ? 127.0f : c;
  c = c < -128.0f ? -128.0f : c;
  int32_t i = int32_t(c);
  const float f = c - float(i);
  i += int32_t(f >= 0.5f) - int32_t(f <= -0.5f);
  return int8_t(i);
}

// The low eight bits of x truncated toward zero; NaN, infinities and
// magnitudes from 2^31 give 0.
inline int8_t wrap_int8(float x) {
  const float a = x < 0 ? -x : x;
  const float in_range = a < 2147483648.0f ? x : 0.0f;
  return int8_t(uint8_t(uint32_t(int32_t(in_range))));
}

}  // namespace ryx3::paged
