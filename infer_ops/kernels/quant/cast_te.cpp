#include "kernels/quant/cast_te.h"

#include <algorithm>

#include "kernels/common/half.h"
#include "kernels/quant/quant_rules.h"

namespace ryx3 {
namespace {

using quant::Spread;

// Columns converted at a time, through float and half blocks on the stack.
constexpr int64_t kBlock = 2048;

// out[j] := x[j] * g in float.
INFER_OPS_MULTIVERSION void scaled(const bfloat16* __restrict__ x, int64_t n, float g,
                                   float* __restrict__ out) {
  for (int64_t j = 0; j < n; ++j) out[j] = kernel_detail::widen(x[j]) * g;
}

// y[0, n) := float16(x * g); returns max |y| over the values that are not NaN
// (0 when there are none).
float scale_to_half(const bfloat16* x, int64_t n, float g, float16* y, bool flush, bool stream) {
  alignas(64) float f[kBlock];
  alignas(64) float16 h[kBlock];
  float best = 0.0f;
  for (int64_t j = 0; j < n; j += kBlock) {
    const int64_t len = std::min(kBlock, n - j);
    scaled(x + j, len, g, f);
    kernel_detail::narrow_half_row(f, len, h, flush);
    best = std::max(best, quant::absmax(h, len, 0.0f));
    quant::store_bytes(y + j, h, len * int64_t(sizeof(float16)), stream);
  }
  return best;
}

template <Spread S>
void cast_te_rows(const bfloat16* x, float16* y, float* scale, float* slot, int64_t m, int64_t n) {
  const quant::Work w = quant::my_work(S, m, n, 64);  // whole cache lines of y
  if (w.r0 >= w.r1 || (w.c0 >= w.c1 && !w.lead)) return;
  const bool flush = !infer_ops::fp::fp16_keeps_subnormals();
  const bool stream = m * n * int64_t(sizeof(float16)) >= quant::kStreamBytes;
  float top = quant::kScaleFloor;
  for (int64_t r = w.r0; r < w.r1; ++r) {
    const bfloat16* row = x + r * n;
    const float g = quant::te_factor(quant::absmax(row, n, quant::kScaleFloor));
    if (w.lead) scale[r] = 1.0f / g;
    if (w.c0 < w.c1)
      top =
          std::max(top, scale_to_half(row + w.c0, w.c1 - w.c0, g, y + r * n + w.c0, flush, stream));
  }
  if (stream) quant::stream_fence();
  if (slot != nullptr) quant::fold_max(slot + ryx::cluster_id(), top);
}

}  // namespace

void infer_cast_te_smallm::run(const bfloat16* x, float16* y, float* scale, float* slot, int64_t m,
                               int64_t n) {
  cast_te_rows<Spread::kClusters>(x, y, scale, slot, m, n);
}
template <int H, int K>
void infer_cast_te_midm<H, K>::run(const bfloat16* x, float16* y, float* scale, float* slot,
                                   int64_t m, int64_t n) {
  cast_te_rows<Spread::kRows>(x, y, scale, slot, m, n);
}
template <int H, int K>
void infer_cast_te_bigm<H, K>::run(const bfloat16* x, float16* y, float* scale, float* slot,
                                   int64_t m, int64_t n) {
  cast_te_rows<Spread::kRows>(x, y, scale, slot, m, n);
}
void infer_cast_te::run(const bfloat16* x, float16* y, float* scale, float* slot, int64_t m,
                        int64_t n) {
  cast_te_rows<Spread::kAuto>(x, y, scale, slot, m, n);
}
template <bool A, bool B>
void infer_cast_te_qtu<A, B>::run(const bfloat16* x, float16* y, float* scale, float* slot,
                                  int64_t m, int64_t n) {
  cast_te_rows<Spread::kAuto>(x, y, scale, slot, m, n);
}

// Launch stubs, for `long` and for `long long` sizes.
#define INFER_CAST_TE_STUB(NAME, KERNEL, ...)                                                     \
  __VA_ARGS__ int __device_stub__##NAME(const bfloat16* x, float16* y, float* scale, float* slot, \
                                        long m, long n) {                                         \
    return infer_ops::fw::kernel_stub<KERNEL>(x, y, scale, slot, m, n);                           \
  }                                                                                               \
  __VA_ARGS__ int __device_stub__##NAME(const bfloat16* x, float16* y, float* scale, float* slot, \
                                        long long m, long long n) {                               \
    return infer_ops::fw::kernel_stub<KERNEL>(x, y, scale, slot, m, n);                           \
  }
#define INFER_CAST_TE_COMMA ,
INFER_CAST_TE_STUB(infer_cast_te_smallm, infer_cast_te_smallm, INFER_OPS_EXPORT)
INFER_CAST_TE_STUB(infer_cast_te_midm, infer_cast_te_midm<H INFER_CAST_TE_COMMA K>,
                   template <int H, int K>
)
INFER_CAST_TE_STUB(infer_cast_te_bigm, infer_cast_te_bigm<H INFER_CAST_TE_COMMA K>,
                   template <int H, int K>
)
INFER_CAST_TE_STUB(infer_cast_te, infer_cast_te, INFER_OPS_EXPORT)
INFER_CAST_TE_STUB(infer_cast_te_qtu, infer_cast_te_qtu<A INFER_CAST_TE_COMMA B>,
                   template <bool A, bool B>
)
#undef INFER_CAST_TE_STUB
#undef INFER_CAST_TE_COMMA

}  // namespace ryx3

// One descriptor per kernel and its two exported stubs; the tensor-engine
// kernels are of kind 1.
#define INFER_CAST_TE_ARGS(I) const bfloat16*, float16*, float*, float*, I, I
RYX_KERNEL(0, ryx3::infer_cast_te_smallm)
RYX_KERNEL(0, ryx3::infer_cast_te)
#define INFER_CAST_TE_KERNEL(KIND, NAME, ...)                             \
  RYX_KERNEL(KIND, ryx3::NAME<__VA_ARGS__>)                               \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>( \
      INFER_CAST_TE_ARGS(long));                                          \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>( \
      INFER_CAST_TE_ARGS(long long));
INFER_CAST_TE_KERNEL(0, infer_cast_te_midm, 1536, 1)
INFER_CAST_TE_KERNEL(0, infer_cast_te_midm, 6144, 4)
INFER_CAST_TE_KERNEL(0, infer_cast_te_midm, 12288, 8)
INFER_CAST_TE_KERNEL(0, infer_cast_te_midm, 24576, 16)
INFER_CAST_TE_KERNEL(0, infer_cast_te_bigm, 1536, 1)
INFER_CAST_TE_KERNEL(0, infer_cast_te_bigm, 6144, 4)
INFER_CAST_TE_KERNEL(0, infer_cast_te_bigm, 12288, 8)
INFER_CAST_TE_KERNEL(0, infer_cast_te_bigm, 24576, 16)
INFER_CAST_TE_KERNEL(1, infer_cast_te_qtu, true, true)
INFER_CAST_TE_KERNEL(1, infer_cast_te_qtu, true, false)
INFER_CAST_TE_KERNEL(1, infer_cast_te_qtu, false, true)
INFER_CAST_TE_KERNEL(1, infer_cast_te_qtu, false, false)
