// What the two FC block benchmarks share: seeded device buffers, the GEMM
// library's fused GEMM called the way the blocks call it, and the timing of
// one enqueued-and-waited call.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "common/bench_support.h"
#include "core/tensor.h"
#include "ryblas/ryblas.h"
#include "ryx/runtime.h"

namespace fc_bench {

using namespace quarn::ryx;
using namespace quarn::ryx::dmtblock;

using bench_support::DeviceBuf;

template <class T>
constexpr DataType type_of = DataTypeToEnum<T>::value;

// A scale buffer of n floats, all `value` (positive: int8 values of at most
// 1/2 with the codes above).
inline std::unique_ptr<DeviceBuf<float>> scales(size_t n, float value = 1.0f) {
  auto s = std::make_unique<DeviceBuf<float>>(n);
  s->fill(value);
  return s;
}

// One scale of an operand as the blocks hand it to the GEMM: mode 1 per row
// or channel, 2 the one value at [0], 0 none.
struct Scale {
  const float* ptr = nullptr;
  int mode = 0;
};

// The fused GEMM y [m, n] = x [m, k] * w [n, k]^T with the scales' epilogue
// modes (1 stays 1, 2 becomes the single-value mode 0), no bias, LINEAR,
// beta 0, and an optional fused all-reduce: the call a block makes once its
// operands are converted. TOUT is the GEMM's output type the block names.
template <class TX, class TW, class TY, class TGEMM, class TOUT>
int gemm(api::Context* ctx, const TX* x, const TW* w, TY* y, int64_t m, int64_t n, int64_t k,
         Scale sx, Scale sw, const ryblas::FcFusionMultiStreamDesc& ms = {}, float beta = 0.0f,
         const float* bias = nullptr) {
  const ryblas::FcFusionTensor<const TX> tx{x, nullptr, m, k, k, false};
  const ryblas::FcFusionTensor<const TW> tw{w, nullptr, n, k, k, true};
  const ryblas::FcFusionTensor<const TY> tr{y, nullptr, m, n, n, false};
  const ryblas::FcFusionTensor<TY> ty{y, nullptr, m, n, n, false};
  const ryblas::FcFusionDesc<TGEMM, float, TOUT> desc{1.0f, beta, nullptr};
  ryblas::FcFusionEpilogue<float, float> ep;
  ep.bias = bias;
  ep.scale_a = sx.ptr;
  ep.scale_b = sw.ptr;
  ep.scale_a_mode = sx.mode == 1 ? 1 : 0;
  ep.scale_b_mode = sw.mode == 1 ? 1 : 0;
  return ryblas::fc_fusion<TX, TW, TY, TY, TGEMM, float, TOUT, float, float>(ctx, tx, tw, tr, ty,
                                                                             desc, ep, ms);
}

inline double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline void wait_ok(api::Context& ctx) {
  if (ryx_wait(ctx.get_stream()) != 0) std::abort();
}

}  // namespace fc_bench
