// What the host paths of the contiguous-cache operators share: the checks of
// their host index arrays and the int8 element rules, written plainly.
#pragma once

#include <cmath>
#include <cstdint>

#include "framework/framework.h"

namespace infer_ops::seq_cache {

// x * s limited to at most 127, then at least -128, rounded half away from
// zero; a NaN product stores 0.
inline signed char quantise(float x, float s) {
  float y = x * s;
  if (std::isnan(y)) return 0;
  if (y > 127.0f) y = 127.0f;
  if (y < -128.0f) y = -128.0f;
  return static_cast<signed char>(static_cast<int>(std::round(y)));
}

// The low 8 bits (two's complement) of x truncated toward zero to a 32-bit
// integer; 0 for NaN and for values beyond the 32-bit range.
inline signed char truncate_int8(float x) {
  if (std::isnan(x) || x < -2147483648.0f || x >= 2147483648.0f) return 0;
  const int32_t v = static_cast<int32_t>(x);
  return static_cast<signed char>(static_cast<uint8_t>(static_cast<uint32_t>(v) & 0xFFu));
}

// The host arrays of a packed batch against a contiguous cache, before any
// write: x_lod starts at 0 or later, never decreases and, when token_num is
// not negative, ends at token_num or before; each slot (when slot_id is
// given) lies in [0, num_slots); each sequence's positions lie in
// [0, max_seq_len). The first failure is reported at `line` and gives 1.
template <class TID>
int check_batch(fw::Call& call, int line, const TID* x_lod, const TID* slot_id,
                const TID* offset, int64_t batch, int64_t token_num, int64_t num_slots,
                int64_t max_seq_len) {
  using fw::text;
  if (int64_t(x_lod[0]) < 0) return call.fail(line, text(int64_t(x_lod[0])), ">=", "0");
  for (int64_t j = 0; j < batch; ++j)
    if (x_lod[j + 1] < x_lod[j])
      return call.fail(line, text(int64_t(x_lod[j + 1])), ">=", text(int64_t(x_lod[j])));
  if (token_num >= 0 && int64_t(x_lod[batch]) > token_num)
    return call.fail(line, text(int64_t(x_lod[batch])), "<=", text(token_num));
  for (int64_t j = 0; j < batch; ++j) {
    if (slot_id != nullptr) {
      const int64_t s = slot_id[j];
      if (s < 0) return call.fail(line, text(s), ">=", "0");
      if (s >= num_slots) return call.fail(line, text(s), "<", text(num_slots));
    }
    const int64_t first = offset[j], len = int64_t(x_lod[j + 1]) - int64_t(x_lod[j]);
    if (first < 0) return call.fail(line, text(first), ">=", "0");
    if (first + len > max_seq_len)
      return call.fail(line, text(first + len), "<=", text(max_seq_len));
  }
  return quarn::ryx::api::SUCCESS;
}

}  // namespace infer_ops::seq_cache
