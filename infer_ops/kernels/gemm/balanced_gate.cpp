/*
 * Fills a token_num x expert_num matrix with a one-hot-style routing pattern: each row is cleared,
 * then ones go to its chosen experts, dealt round-robin across groups and continuing from token to
 * token. A row's starting slot is computed from its index alone, so workers fill their slices
 * independently. The stubs at the end launch the kernel for each instantiated element type.
 */
#include "kernels/gemm/balanced_gate.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ryx3 {
namespace {

template <class T>
T one() {
  if constexpr (std::is_same_v<T, float16>) return float16(0x3C00, float16::from_bits());
  else if constexpr (std::is_same_v<T, bfloat16>) return bfloat16(0x3F80, bfloat16::from_bits());
  else return T(1);
}

}  // namespace

template <class T>
void balanced_gate<T>::run(T* y, int64_t token_num, int64_t expert_num, int64_t topk,
                           int64_t groups) {
  if (token_num <= 0 || expert_num <= 0) return;
  // The expert formula divides by groups and by expert_num / groups.
  if (groups < 1 || expert_num < groups) {
    ryx_device_fault("balanced_gate: groups must lie in [1, expert_num]");
    return;
  }
  const int64_t m = expert_num / groups;
  // With expert_num 7 and groups 2, m is 3 and period 6, so expert 6 is never chosen.
  const int64_t period = groups * m;  // <= expert_num
  // The chosen expert depends on the slot only through s mod period, and a
  // token's slots past one whole period choose experts it already has.
  const int64_t slots = std::min(std::max<int64_t>(topk, 0), period);
  const uint64_t step = uint64_t(topk > 0 ? topk : 0) % uint64_t(period);
  const T value = one<T>();

  const auto rows = ryx::worker_slice(token_num);
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    T* row = y + i * expert_num;
    std::memset(static_cast<void*>(row), 0, size_t(expert_num) * sizeof(T));
    // Both factors are below period, but their product can exceed 64 bits, hence the 128-bit step.
    // For period 8 and topk 3, token 5 starts at 15 mod 8 = 7.
    int64_t s = int64_t((unsigned __int128)(uint64_t(i) % uint64_t(period)) * step %
                        uint64_t(period));
    for (int64_t j = 0; j < slots; ++j) {
      // Distinct s below period give distinct experts. With 8 experts in 2 groups, s = 0, 1, 2, 3
      // picks 0, 4, 1, 5.
      row[(s / groups) % m + (s % groups) * m] = value;
      if (++s == period) s = 0;
    }
  }
}

template <class T>
int __device_stub__balanced_gate(T* y, long token_num, long expert_num, long topk, long groups) {
  return infer_ops::fw::kernel_stub<balanced_gate<T>>(y, token_num, expert_num, topk, groups);
}
// long and long long are distinct types even at equal width, so each needs its own overload.
template <class T>
int __device_stub__balanced_gate(T* y, long long token_num, long long expert_num, long long topk,
                                 long long groups) {
  return infer_ops::fw::kernel_stub<balanced_gate<T>>(y, token_num, expert_num, topk, groups);
}

// y at 0, the four sizes at 8, 16, 24 and 32.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<balanced_gate<float>>>::offsets ==
              std::array<size_t, 5>{0, 8, 16, 24, 32});

}  // namespace ryx3

// The stub templates are defined in this .cpp, so callers can link only against the types
// instantiated below.
#define INFER_BALANCED_GATE_INSTANCE(T)                                                       \
  RYX_KERNEL(0, ryx3::balanced_gate<T>)                                                       \
  template INFER_OPS_EXPORT int ryx3::__device_stub__balanced_gate<T>(T*, long, long, long,   \
                                                                      long);                  \
  template INFER_OPS_EXPORT int ryx3::__device_stub__balanced_gate<T>(T*, long long, long long, \
                                                                      long long, long long);
INFER_BALANCED_GATE_INSTANCE(float16)
INFER_BALANCED_GATE_INSTANCE(bfloat16)
INFER_BALANCED_GATE_INSTANCE(float)
INFER_BALANCED_GATE_INSTANCE(signed char)
