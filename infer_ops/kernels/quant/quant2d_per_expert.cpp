#include "kernels/quant/quant2d_per_expert.h"

#include <cstring>

#include "kernels/quant/quant_rules.h"

namespace ryx3 {
namespace {

using quant::Spread;

// The offsets of a call: the given ones, or those its layout implies (blocks
// of `capacity` rows, or m / expert_num rows per expert with the remainder
// on the last).
struct Offsets {
  const int32_t* lod;
  int64_t experts, m, capacity;
  bool in_padded;

  int64_t at(int64_t e) const {
    if (lod != nullptr) return lod[e];
    if (in_padded) return e * capacity;
    return e == experts ? m : e * (m / experts);
  }
  // The first j in [0, experts] with at(j) > i; experts + 1 when none.
  int64_t upper(int64_t i) const {
    int64_t lo = 0, hi = experts + 1;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (at(mid) > i) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }
};

// Whether every row the offsets name lies inside the buffers: a first
// offset of 0 or more, none decreasing, no count above the capacity in a
// padded layout, compact rows within m where m bounds them (compact input,
// or compact output of padded input). `compact` gets the compact row count.
bool offsets_sound(const Offsets& o, bool in_padded, bool out_padded, int64_t& compact) {
  int64_t prev = o.at(0);
  if (prev < 0) return false;
  for (int64_t e = 0; e < o.experts; ++e) {
    const int64_t next = o.at(e + 1);
    if (next < prev || ((in_padded || out_padded) && next - prev > o.capacity)) return false;
    prev = next;
  }
  compact = in_padded ? prev : o.m;
  if (!in_padded && prev > o.m) return false;
  if (in_padded && !out_padded && compact > o.m) return false;
  return true;
}

// The body of every kernel: each output row of this invocation's share, its
// source row (or the zero row the reference gathers where no expert owns a
// compact row), coded against its expert's maximum.
template <class T, Spread S>
void per_ep_rows(const T* x, int8_t* y, const float* ep_max, const int32_t* lod, float* token_max,
                 int64_t experts, int64_t m, int64_t n, bool in_padded, bool out_padded,
                 int64_t capacity) {
  const bool padded = in_padded || out_padded;
  if (experts < 1 || n < 1 || (padded && capacity < 1) || (!in_padded && m < 0)) {
    ryx_device_fault("quant2d_per_expert: sizes outside the layout");
    return;
  }
  const Offsets o{lod, experts, m, capacity, in_padded};
  int64_t compact = 0;
  if (!offsets_sound(o, in_padded, out_padded, compact)) {
    ryx_device_fault("quant2d_per_expert: offsets outside the layout");
    return;
  }
  const int64_t rows = out_padded ? experts * capacity : compact;
  const quant::Work w = quant::my_work(S, rows, n, 128, n * int64_t(sizeof(T)));
  if (w.r0 >= w.r1 || (w.c0 >= w.c1 && !w.lead)) return;
  const bool stream = rows * n >= quant::kStreamBytes;
  const int64_t cols = w.c1 - w.c0;
  for (int64_t r = w.r0; r < w.r1; ++r) {
    int8_t* out = y + r * n + w.c0;
    const T* src = nullptr;
    int64_t expert = 0;
    if (out_padded) {
      const int64_t e = r / capacity, j = r % capacity;
      if (j >= o.at(e + 1) - o.at(e)) {  // padding
        if (w.lead && token_max != nullptr) token_max[r] = 0.0f;
        if (cols > 0) std::memset(out, 0, size_t(cols));
        continue;
      }
      expert = e;
      src = x + (in_padded ? r : o.at(e) + j) * n;
    } else {
      // The expert whose rows hold r; a row before the first offset or from
      // the last on takes expert 0.
      const int64_t u = o.upper(r);
      const bool owned = u >= 1 && u <= experts;
      expert = owned ? u - 1 : 0;
      if (!in_padded) src = x + r * n;
      else if (owned) src = x + (expert * capacity + r - o.at(expert)) * n;
    }
    const float s = ep_max[expert];
    if (w.lead && token_max != nullptr) token_max[r] = s;
    if (cols <= 0) continue;
    if (src != nullptr) {
      quant::int8_codes(src + w.c0, cols, s, out, stream);
    } else {
      const float zero = 0.0f;
      int8_t code;
      quant::int8_codes(&zero, 1, s, &code, false);
      std::memset(out, code, size_t(cols));
    }
  }
  if (stream) quant::stream_fence();
}

}  // namespace

#define INFER_Q2DE_ARGS x, y, ep_max, ep_max_lod, token_max_out, expert_num, m, n, in_padded, out_padded, capacity
#define INFER_Q2DE_PARAMS                                                                     \
  const T *x, int8_t *y, const float *ep_max, const int32_t *ep_max_lod, float *token_max_out, \
      int64_t expert_num, int64_t m, int64_t n, bool in_padded, bool out_padded, int64_t capacity

template <class T>
void infer_quant2d_smallm_per_ep<T>::run(INFER_Q2DE_PARAMS) {
  per_ep_rows<T, Spread::kClusters>(INFER_Q2DE_ARGS);
}
template <class T, int H, int K>
void infer_quant2d_bigm_per_ep<T, H, K>::run(INFER_Q2DE_PARAMS) {
  per_ep_rows<T, Spread::kRows>(INFER_Q2DE_ARGS);
}
template <class T, int H, int K>
void infer_quant2d_midm_per_ep<T, H, K>::run(INFER_Q2DE_PARAMS) {
  if constexpr (H > 1536) infer_quant2d_bigm_per_ep<T, H, K>::run(INFER_Q2DE_ARGS);
  else per_ep_rows<T, Spread::kRows>(INFER_Q2DE_ARGS);
}
template <class T>
void infer_quant2d_per_ep<T>::run(INFER_Q2DE_PARAMS) {
  per_ep_rows<T, Spread::kAuto>(INFER_Q2DE_ARGS);
}

#undef INFER_Q2DE_PARAMS

// Launch stubs, for `long` and for `long long` sizes.
#define INFER_Q2DE_STUB(NAME, I64, TEMPLATE, ...)                                               \
  template <TEMPLATE>                                                                           \
  int __device_stub__##NAME(const T* x, int8_t* y, const float* ep_max, const int* ep_max_lod, \
                            float* token_max_out, I64 expert_num, I64 m, I64 n, bool in_padded, \
                            bool out_padded, I64 capacity) {                                    \
    return infer_ops::fw::kernel_stub<NAME<__VA_ARGS__>>(INFER_Q2DE_ARGS);                      \
  }
#define INFER_Q2DE_STUBS_T(NAME)                  \
  INFER_Q2DE_STUB(NAME, long, class T, T)         \
  INFER_Q2DE_STUB(NAME, long long, class T, T)
#define INFER_Q2DE_HK class T, int H, int K
#define INFER_Q2DE_STUBS_THK(NAME)                            \
  INFER_Q2DE_STUB(NAME, long, INFER_Q2DE_HK, T, H, K)         \
  INFER_Q2DE_STUB(NAME, long long, INFER_Q2DE_HK, T, H, K)
INFER_Q2DE_STUBS_T(infer_quant2d_smallm_per_ep)
INFER_Q2DE_STUBS_THK(infer_quant2d_midm_per_ep)
INFER_Q2DE_STUBS_THK(infer_quant2d_bigm_per_ep)
INFER_Q2DE_STUBS_T(infer_quant2d_per_ep)
#undef INFER_Q2DE_STUBS_T
#undef INFER_Q2DE_STUBS_THK
#undef INFER_Q2DE_HK
#undef INFER_Q2DE_STUB
#undef INFER_Q2DE_ARGS

}  // namespace ryx3

// One descriptor and two exported stubs per kernel.
#define INFER_Q2DE_KERNEL(T, NAME, ...)                                                      \
  RYX_KERNEL(0, ryx3::NAME<__VA_ARGS__>)                                                     \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>(                    \
      const T*, int8_t*, const float*, const int*, float*, long, long, long, bool, bool, long); \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>(                    \
      const T*, int8_t*, const float*, const int*, float*, long long, long long, long long,  \
      bool, bool, long long);

#define INFER_Q2DE_FAMILY(T, K1, K2, K3, K4)                     \
  INFER_Q2DE_KERNEL(T, infer_quant2d_smallm_per_ep, T)           \
  INFER_Q2DE_KERNEL(T, infer_quant2d_midm_per_ep, T, 1536, K1)   \
  INFER_Q2DE_KERNEL(T, infer_quant2d_midm_per_ep, T, 6144, K2)   \
  INFER_Q2DE_KERNEL(T, infer_quant2d_midm_per_ep, T, 12288, K3)  \
  INFER_Q2DE_KERNEL(T, infer_quant2d_midm_per_ep, T, 24576, K4)  \
  INFER_Q2DE_KERNEL(T, infer_quant2d_bigm_per_ep, T, 1536, K1)   \
  INFER_Q2DE_KERNEL(T, infer_quant2d_bigm_per_ep, T, 6144, K2)   \
  INFER_Q2DE_KERNEL(T, infer_quant2d_bigm_per_ep, T, 12288, K3)  \
  INFER_Q2DE_KERNEL(T, infer_quant2d_bigm_per_ep, T, 24576, K4)  \
  INFER_Q2DE_KERNEL(T, infer_quant2d_per_ep, T)

INFER_Q2DE_FAMILY(float16, 1, 4, 8, 16)
INFER_Q2DE_FAMILY(float, 4, 8, 16, 32)
INFER_Q2DE_FAMILY(bfloat16, 1, 4, 8, 16)
