#include "kernels/quant/per_token_quant_unt.h"

#include <algorithm>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/quant.h"
#include "src/wrapper/quant/quant_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/quant/per_token_quant_unt";
constexpr int kGroupLine = 148;
constexpr int kGroupLengthLine = 149;
constexpr int kSlotLine = 157;
constexpr int kUnimplementedLine = 97;
constexpr int kLaunchLine = 127;

// The groups of one row: each group's maximum (from 1e-30, NaN ignored) and
// its codes against it.
template <typename T>
void quant_groups(const T* row, int8_t* y, float* scale, int64_t groups, int64_t group_size) {
  for (int64_t g = 0; g < groups; ++g) {
    const T* v = row + g * group_size;
    const float a = quant::row_absmax(v, group_size);
    scale[g] = a;
    for (int64_t j = 0; j < group_size; ++j)
      y[g * group_size + j] = __fp32_to_intx<signed char, 127>(float(v[j]), a);
  }
}

// Every entry names a row of x, y and scale.
int check_slots(fw::Call& call, const int* slot_mapping, int64_t num_rows, int64_t m) {
  for (int64_t i = 0; i < num_rows; ++i) {
    const int64_t r = slot_mapping[i];
    if (r < 0) return call.fail(kSlotLine, fw::text(r), ">=", "0");
    if (r >= m) return call.fail(kSlotLine, fw::text(r), "<", fw::text(m));
  }
  return SUCCESS;
}

template <typename T>
int cpu_wrapper(const T* x, int8_t* y, float* scale, int64_t n, int64_t group_size,
                int64_t num_rows, const int* slot_mapping) {
  const int64_t groups = n / group_size;
  for (int64_t i = 0; i < num_rows; ++i) {
    const int64_t r = slot_mapping[i];
    quant_groups(x + r * n, y + r * n, scale + r * groups, groups, group_size);
  }
  return SUCCESS;
}

template <typename T>
using Stub = int (*)(const T*, int8_t*, float*, long, long, long, long, long, int*);

// Fewer groups in all than clusters: the small kernel; otherwise the
// instance that serves the group length.
template <typename T>
Stub<T> choose(const Context* ctx, int64_t num_rows, int64_t n, int64_t group_size) {
  using namespace ryx3;
  constexpr bool f32 = std::is_same_v<T, float>;
  constexpr int K1 = f32 ? 4 : 1, K2 = f32 ? 8 : 4, K3 = f32 ? 16 : 8, K4 = f32 ? 32 : 16;
  int64_t product;
  const bool small =
      !__builtin_mul_overflow(num_rows, n, &product) && product / group_size < ctx->_ncluster;
  if (small) return __device_stub__infer_quant2d_unt_smallm<T>;
  if (group_size <= 1536) return __device_stub__infer_quant2d_unt_bigm<T, 1536, K1>;
  if (group_size <= 6144) return __device_stub__infer_quant2d_unt_bigm<T, 6144, K2>;
  if (group_size <= 12288) return __device_stub__infer_quant2d_unt_bigm<T, 12288, K3>;
  if (group_size <= 24576) return __device_stub__infer_quant2d_unt_bigm<T, 24576, K4>;
  return __device_stub__infer_quant2d_unt<T>;
}

// Launches of at most _ncluster * min(12288 / G, 8192) entries (at least one
// entry per cluster, so that rows of more than 12288 groups still advance).
template <typename T>
int ryx3_wrapper(Context* ctx, const T* x, int8_t* y, float* scale, int64_t m, int64_t n,
                 int64_t aux_size, int64_t group_size, int64_t num_rows, int* slot_mapping) {
  const Stub<T> stub = choose<T>(ctx, num_rows, n, group_size);
  if (num_rows < 1) return SUCCESS;
  if (ctx->_ncluster < 1) return quant::refuse_geometry(ctx, kFile, kLaunchLine);
  const int64_t groups = n / group_size;
  const int64_t per_cluster = std::max<int64_t>(1, std::min<int64_t>(12288 / groups, 8192));
  const int64_t chunk = int64_t(ctx->_ncluster) * per_cluster;
  for (int64_t s = 0; s < num_rows; s += chunk) {
    const int64_t count = std::min(chunk, num_rows - s);
    if (const int st = fw::launch(ctx, kFile, kLaunchLine, ctx->_ncluster, 64, [&] {
          return stub(x, y, scale, m, n, aux_size, group_size, count, slot_mapping + s);
        }))
      return st;  // earlier launches stay queued
  }
  return SUCCESS;
}

}  // namespace

template <typename T>
int per_token_quant_unt(Context* ctx, const T* x, int8_t* y, float* scale, int64_t m, int64_t n,
                        int64_t aux_size, int64_t group_size, int64_t num_rows,
                        int* slot_mapping) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("per_token_quant_unt", x, y, scale, m, n, aux_size, group_size, num_rows,
                slot_mapping);
  // A group length outside [1, n] would divide by zero or take groups that
  // span rows.
  if (group_size < 1) return call.fail(kGroupLine, fw::text(group_size), ">=", "1");
  if (group_size > n) return call.fail(kGroupLengthLine, fw::text(group_size), "<=", fw::text(n));
  int64_t len;
  if (__builtin_mul_overflow(m, n, &len)) return call.invalid_shape(151, {m, n});
  if (int s = call.in<T>("x", x, len, 151)) return s;
  if (int s = call.out<int8_t>("y", y, len, 152)) return s;
  if (int s = call.out<float>("scale", scale, len / group_size, 154)) return s;
  // No entries: nothing is read from the mapping (and nothing is done).
  if (slot_mapping != nullptr && num_rows != 0)
    if (int s = call.in<int>("slot_mapping", slot_mapping, num_rows, 155)) return s;
  const DeviceType type = ctx->_dev.type_;
  if (type != CPU && type != RYX2 && type != RYX3) return call.unimplemented(kUnimplementedLine);
  // Without a mapping every group of x is one row of quant2d, on every path.
  if (slot_mapping == nullptr)
    return quant2d<T>(ctx, x, y, scale, len / group_size, group_size, -1, false);
  if (num_rows <= 0 && type != RYX2) return SUCCESS;
  if (type == CPU) {
    if (int s = check_slots(call, slot_mapping, num_rows, m)) return s;
    return cpu_wrapper(x, y, scale, n, group_size, num_rows, slot_mapping);
  }
  if (type == RYX2) return call.unimplemented(kUnimplementedLine);
  return ryx3_wrapper(ctx, x, y, scale, m, n, aux_size, group_size, num_rows, slot_mapping);
}

#define INFER_OPS_PER_TOKEN_QUANT_UNT(T)                                                     \
  template INFER_OPS_EXPORT int per_token_quant_unt<T>(Context*, const T*, int8_t*, float*,   \
                                                       int64_t, int64_t, int64_t, int64_t,    \
                                                       int64_t, int*);
INFER_OPS_PER_TOKEN_QUANT_UNT(float16)
INFER_OPS_PER_TOKEN_QUANT_UNT(float)
INFER_OPS_PER_TOKEN_QUANT_UNT(bfloat16)

}  // namespace infer_ops
