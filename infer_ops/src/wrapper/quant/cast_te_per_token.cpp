/*
 * Converts bfloat16 rows to float16, multiplying each row by a factor derived from its largest
 * magnitude and storing the reciprocal of that factor per row, so that y times scale gives x back
 * up to rounding. Optionally it reports the largest output magnitude as a set of partial maxima
 * whose own maximum is the answer. The host path does this in plain loops; the device path picks a
 * kernel by shape, splits the rows into launches and gives each launch its own slots. The entry
 * sizes the y_max check to match the path that will run.
 */
#include <cmath>

#include "framework/framework.h"
#include "infer_ops/cast.h"
#include "infer_ops/quant.h"
#include "kernels/quant/cast_te.h"
#include "kernels/quant/quant_rules.h"
#include "src/wrapper/quant/quant_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/quant/cast_te_per_token";
constexpr int kQtuMaximaLine = 101;
constexpr int kScratchLine = 150;
constexpr int kLaunchLine = 153;
constexpr int kCopyLine = 157;
constexpr int kUnimplementedLine = 196;

// Entries of y_max the host path writes.
constexpr int64_t kHostMaxima = 12;

int cpu_wrapper(Context*, const bfloat16* x, float16* y, float* scale, float* y_max, int64_t m,
                int64_t n) {
  for (int64_t r = 0; r < m; ++r) {
    const float g = ryx3::quant::te_factor(quant::row_absmax(x + r * n, n));
    scale[r] = 1.0f / g;
    for (int64_t j = 0; j < n; ++j) y[r * n + j] = float16(float(x[r * n + j]) * g);
  }
  if (y_max != nullptr) {
    // Starting from the floor means an output of zeros reports the floor, not 0. A NaN fails the
    // comparison and so never becomes the maximum. The scan reads y, hence the values after
    // rounding to float16.
    float top = quant::scale_floor();
    for (int64_t i = 0; i < m * n; ++i) {
      const float v = std::fabs(float(y[i]));
      if (v > top) top = v;
    }
    y_max[0] = top;
    // Zeros in the other 11 entries leave the largest entry equal to `top`, so a reader can reduce
    // all 12 alike.
    for (int64_t i = 1; i < kHostMaxima; ++i) y_max[i] = 0.0f;
  }
  return SUCCESS;
}

using Stub = int (*)(const bfloat16*, float16*, float*, float*, long, long);

Stub choose(const Context* ctx, int64_t m, int64_t n, bool use_qtu) {
  using namespace ryx3;
  if (use_qtu) {
    // Both conditions are needed: 8160 is 255 * 32 and qualifies, while 8192 is a multiple of 32
    // but not below the bound.
    if (n % 32 == 0 && n < 8192) return __device_stub__infer_cast_te_qtu<true, true>;
    return __device_stub__infer_cast_te_qtu<false, true>;
  }
  // Tested before any width, so 2 rows on 4 clusters take this kernel even with 24577 columns. The
  // tests after it go from narrow to wide, each relying on the earlier ones having failed: 1536
  // rows of 40 columns take midm, 1537 rows take bigm.
  if (m < ctx->_ncluster) return __device_stub__infer_cast_te_smallm;
  if (n <= 1536 && m <= 1536) return __device_stub__infer_cast_te_midm<1536, 1>;
  if (n <= 1536) return __device_stub__infer_cast_te_bigm<1536, 1>;
  if (n <= 6144) return __device_stub__infer_cast_te_bigm<6144, 4>;
  if (n <= 12288) return __device_stub__infer_cast_te_bigm<12288, 8>;
  if (n <= 24576) return __device_stub__infer_cast_te_bigm<24576, 16>;
  return __device_stub__infer_cast_te;
}

// Floats of y_max the device path writes: G per launch of at most G * 16384
// rows (G = _ncluster), or the host path's 12 when that is more.
int64_t device_maxima(const Context* ctx, int64_t m) {
  // Avoids asking chunk_count about zero clusters; ryx3_wrapper refuses such a context itself.
  if (ctx->_ncluster < 1) return kHostMaxima;
  // With 12 clusters a launch covers 196608 rows, so 200000 rows need 2 launches and 24 slots. One
  // cluster and 16385 rows need just 2 slots, and the minimum of 12 applies.
  return std::max(kHostMaxima, quant::chunk_count(ctx->_ncluster, m) * ctx->_ncluster);
}

// Partial maxima without a barrier between invocations: a launch's G slots
// are cleared on the stream first, then each invocation folds its maximum
// into its cluster's slot. With several launches the slots are scratch,
// copied into y_max after the last one.
int ryx3_wrapper(Context* ctx, const bfloat16* x, float16* y, float* scale, float* y_max, int64_t m,
                 int64_t n, bool use_qtu) {
  if (use_qtu && y_max != nullptr) {
    _log_compare_fail(ctx, kFile, kQtuMaximaLine, __wrapper_tostring(y_max), "==", "nullptr");
    return INVALID_PARAM;
  }
  const Stub stub = choose(ctx, m, n, use_qtu);
  const int units = use_qtu ? ctx->_nqtu : ctx->_ncluster;
  const int cores = use_qtu ? 8 : 64;
  if (units < 1) return quant::refuse_geometry(ctx, kFile, kLaunchLine);
  const int64_t launches = quant::chunk_count(units, m);
  const int64_t slots = launches * units;
  ctx_guard guard(ctx);
  float* partial = y_max;
  // A single launch can use y_max directly as its slots; scratch is taken only from two launches
  // on.
  if (y_max != nullptr && launches >= 2) {
    partial = guard.alloc_l3_or_gm<float>(size_t(slots));
    if (partial == nullptr) return fw::null_scratch(ctx, kFile, kScratchLine, partial);
  }
  if (partial != nullptr) {
    if (const int st =
            ryx_memset_async(partial, 0, size_t(slots) * sizeof(float), ctx->ryx_stream)) {
      _log_kernel_fail(ctx, kFile, kLaunchLine, st);
      return RUNTIME_ERROR;
    }
  }
  int64_t k = 0;
  const int st =
      quant::launch_chunks(ctx, kFile, kLaunchLine, units, m, [&](int64_t o, int64_t rows) {
        // Each launch moves on by `units` slots, so with 12 units the second starts at partial +
        // 12 and cannot overwrite the first one's maxima. The offset o counts rows: x and y
        // advance by o * n elements, scale by o.
        float* slot = partial == nullptr ? nullptr : partial + k++ * units;
        return fw::launch(ctx, kFile, kLaunchLine, units, cores,
                          [&] { return stub(x + o * n, y + o * n, scale + o, slot, rows, n); });
      });
  if (st != SUCCESS) return st;
  // The pointers differ only when scratch was allocated. With a null y_max both are null and
  // nothing is copied.
  if (partial != y_max) {
    if (const int s = cast<float, float>(ctx, partial, y_max, slots)) {
      _log_kernel_fail(ctx, kFile, kCopyLine, s);
      return RUNTIME_ERROR;
    }
  }
  return SUCCESS;
}

}  // namespace

INFER_OPS_EXPORT int cast_te_per_token(Context* ctx, const bfloat16* x, float16* y, float* scale,
                                       float* y_max, int64_t m, int64_t n, bool use_qtu) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<bfloat16, float16>("cast_te_per_token", x, y, scale, y_max, m, n, fw::l3_size,
                                use_qtu);
  int64_t mn;
  if (__builtin_mul_overflow(m, n, &mn)) return call.invalid_shape(184, {m, n});
  if (int s = call.in<bfloat16>("x", x, mn, 184)) return s;
  if (int s = call.out<float16>("y", y, mn, 185)) return s;
  if (int s = call.out<float>("scale", scale, m, 186)) return s;
  if (y_max != nullptr) {
    // What the path writes: the device path one slot per cluster and launch.
    const int64_t maxima = ctx->_dev.type_ == RYX3 ? device_maxima(ctx, m) : kHostMaxima;
    if (int s = call.out<float>("y_max", y_max, maxima, 187)) return s;
  }
  return call.dispatch(
      kUnimplementedLine, [&] { return cpu_wrapper(ctx, x, y, scale, y_max, m, n); },
      [&] { return ryx3_wrapper(ctx, x, y, scale, y_max, m, n, use_qtu); });
}

}  // namespace infer_ops
