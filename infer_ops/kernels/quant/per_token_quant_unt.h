// Device kernels of per_token_quant_unt and per_token_quant_unt2 and their
// launch stubs.
//
// Both quantise rows of x (m rows of n) group by group: each of the
// G = n / group_size groups of a row gets scale[r * G + g] = max(1e-30,
// max |x|) over the group (NaN ignored) and the int8 codes of the group
// against it (ties to even, +-127). They differ in the rows they take:
//   _unt_smallm<T>, _unt_bigm<T, H, K>, _unt<T>
//       (x, y, scale, m, n, aux_size, group_size, count, slot_mapping): the
//       rows slot_mapping[0, count) names; an entry outside [0, m) is
//       skipped with a device fault. smallm deals the groups out over the
//       clusters, a group's columns over a few of its cores; bigm (H the
//       largest group it serves, K its blocks) contiguous ranges of groups;
//       the general kernel shares a long group among a few cores when the
//       groups are fewer than the invocations.
//   _unt2<T>
//       (x, y, scale, m, n, aux_size, group_size, rows_per_block,
//       num_blocks, recv_counts): the first recv_counts[b] rows of every
//       block b of rows_per_block rows; a negative count skips its block, a
//       count above rows_per_block is clamped with a device fault.
// aux_size is passed through and not used.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

#define INFER_UNT_PARAMS                                                                   \
  const T *x, int8_t *y, float *scale, int64_t m, int64_t n, int64_t aux_size,             \
      int64_t group_size, int64_t count, int *slot_mapping

template <class T>
struct infer_quant2d_unt_smallm {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_UNT_PARAMS);
};
template <class T, int H, int K>
struct infer_quant2d_unt_bigm {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_UNT_PARAMS);
};
template <class T>
struct infer_quant2d_unt {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_UNT_PARAMS);
};
#undef INFER_UNT_PARAMS

template <class T>
struct infer_quant2d_unt2 {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(const T* x, int8_t* y, float* scale, int64_t m, int64_t n, int64_t aux_size,
                  int64_t group_size, int64_t rows_per_block, int64_t num_blocks,
                  int* recv_counts);
};

// Launch stubs; each is exported for `long` and for `long long` sizes.
#define INFER_UNT_STUB(NAME, I64, ...)                                                          \
  template <__VA_ARGS__>                                                                        \
  int __device_stub__##NAME(const T* x, int8_t* y, float* scale, I64 m, I64 n, I64 aux_size,   \
                            I64 group_size, I64 count, int* slot_mapping);
INFER_UNT_STUB(infer_quant2d_unt_smallm, long, class T)
INFER_UNT_STUB(infer_quant2d_unt_smallm, long long, class T)
INFER_UNT_STUB(infer_quant2d_unt_bigm, long, class T, int H, int K)
INFER_UNT_STUB(infer_quant2d_unt_bigm, long long, class T, int H, int K)
INFER_UNT_STUB(infer_quant2d_unt, long, class T)
INFER_UNT_STUB(infer_quant2d_unt, long long, class T)
#undef INFER_UNT_STUB

#define INFER_UNT2_STUB(I64)                                                                   \
  template <class T>                                                                           \
  int __device_stub__infer_quant2d_unt2(const T* x, int8_t* y, float* scale, I64 m, I64 n,     \
                                        I64 aux_size, I64 group_size, I64 rows_per_block,      \
                                        I64 num_blocks, int* recv_counts);
INFER_UNT2_STUB(long)
INFER_UNT2_STUB(long long)
#undef INFER_UNT2_STUB

}  // namespace ryx3
