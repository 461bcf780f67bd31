#include <algorithm>
#include <cstring>

#include "framework/framework.h"
#include "infer_ops/gemm.h"
#include "kernels/gemm/balanced_gate.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/gemm/balanced_gate";

// Report lines of the checks on groups, the slot count and the device type.
constexpr int kGroupsLine = 70;
constexpr int kExpertsLine = 71;
constexpr int kSlotsLine = 72;
constexpr int kUnimplementedLine = 88;

template <typename T>
T one() {
  if constexpr (std::is_same_v<T, float16>) return float16(1.0f);
  else if constexpr (std::is_same_v<T, bfloat16>) return bfloat16(1.0f, false);
  else return T(1.0f);
}

template <typename T>
int cpu_wrapper(T* y, int64_t token_num, int64_t expert_num, int64_t topk, int64_t groups) {
  const int64_t m = expert_num / groups;
  std::memset(static_cast<void*>(y), 0, size_t(token_num * expert_num) * sizeof(T));
  // Slots j and j + groups * m of a token choose the same expert, so a token
  // never needs more than groups * m of them.
  const int64_t slots = std::min(topk, groups * m);
  for (int64_t i = 0; i < token_num; ++i) {
    for (int64_t j = 0; j < slots; ++j) {
      const int64_t s = i * topk + j;
      const int64_t e = (s / groups) % m + (s % groups) * m;
      y[i * expert_num + e] = one<T>();
    }
  }
  return SUCCESS;
}

// The runtime's own status is returned, unreported, as callers of this
// operator expect.
template <typename T>
int ryx3_wrapper(Context* ctx, T* y, int64_t token_num, int64_t expert_num, int64_t topk,
                 int64_t groups) {
  int st = ryx_launch_config(ctx->_ncluster, 64, ctx->ryx_stream);
  if (st == 0) st = ryx3::__device_stub__balanced_gate<T>(y, token_num, expert_num, topk, groups);
  return st;
}

}  // namespace

template <typename T>
int balanced_gate(Context* ctx, T* y, int64_t token_num, int64_t expert_num, int64_t topk,
                  int64_t groups) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("balanced_gate", y, token_num, expert_num, topk, groups);
  int64_t count;
  if (__builtin_mul_overflow(token_num, expert_num, &count))
    return call.invalid_shape(69, {token_num, expert_num});
  if (int s = call.out<T>("y", y, count, 69)) return s;
  // Experts form groups of expert_num / groups: both divisors must be >= 1.
  if (groups < 1) return call.fail(kGroupsLine, fw::text(groups), ">=", "1");
  if (expert_num < groups) return call.fail(kExpertsLine, fw::text(expert_num), ">=", fw::text(groups));
  int64_t slots;
  // A negative slot count chooses nothing: a caller's error, not an empty gate.
  if (topk < 0) return call.fail(kSlotsLine, fw::text(topk), ">=", "0");
  if (topk > 0 && __builtin_mul_overflow(token_num, topk, &slots))
    return call.invalid_shape(kSlotsLine, {token_num, topk});
  return call.dispatch(
      kUnimplementedLine, [&] { return cpu_wrapper(y, token_num, expert_num, topk, groups); },
      [&] { return ryx3_wrapper(ctx, y, token_num, expert_num, topk, groups); });
}

#define INFER_OPS_BALANCED_GATE(T) \
  template INFER_OPS_EXPORT int balanced_gate<T>(Context*, T*, int64_t, int64_t, int64_t, int64_t);
INFER_OPS_BALANCED_GATE(float)
INFER_OPS_BALANCED_GATE(float16)
INFER_OPS_BALANCED_GATE(bfloat16)

}  // namespace infer_ops
