// Device kernels of quant2d_per_expert and their launch stubs.
//
// Every kernel takes (x, y, ep_max, ep_max_lod, token_max_out, expert_num,
// m, n, in_padded, out_padded, capacity) and writes every output row of the
// call: the int8 codes of the row's source against its expert's maximum
// ep_max[e] and, when token_max_out is given, that maximum (padding rows of a
// padded output: codes 0 and maximum 0). Rows find their expert and source
// from the offsets (ep_max_lod, or the ones implied by the layout), so one
// launch takes any number of rows. Offsets that would lead a row outside the
// buffers (a negative first offset, a decreasing one, a count above the
// capacity in a padded layout, more compact rows than m where m bounds them)
// make the kernel write nothing and report a device fault. The kernels differ
// in how a launch deals out the rows (quant_rules.h):
//   _smallm_per_ep<T>          fewer rows than clusters: a row's columns
//                              over a few cores of its cluster
//   _midm_per_ep<T, H, K>,     contiguous row ranges, one per invocation;
//   _bigm_per_ep<T, H, K>      the forms with H above 1536 of _midm are
//                              never launched and run their _bigm twin's body
//   _per_ep<T>                 rows per invocation, a long row shared by a
//                              few cores when rows are fewer than invocations
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

#define INFER_Q2DE_PARAMS                                                                     \
  const T *x, int8_t *y, const float *ep_max, const int32_t *ep_max_lod, float *token_max_out, \
      int64_t expert_num, int64_t m, int64_t n, bool in_padded, bool out_padded, int64_t capacity

// The body that the row-range kernels of bucket H > 1536 share, named by the
// _bigm kernel that runs it; kernels of the 1536 bucket keep their own.
template <class T, int H, int K>
struct per_ep_twin {};
#define INFER_Q2DE_TWIN(T, H, K)                                                      \
  template <>                                                                         \
  struct per_ep_twin<T, H, K> {                                                       \
    static constexpr const char* code_id = "ryx3::infer_quant2d_bigm_per_ep<" #T ", " #H ", " #K ">"; \
  };
INFER_Q2DE_TWIN(float16, 6144, 4)
INFER_Q2DE_TWIN(float16, 12288, 8)
INFER_Q2DE_TWIN(float16, 24576, 16)
INFER_Q2DE_TWIN(float, 6144, 8)
INFER_Q2DE_TWIN(float, 12288, 16)
INFER_Q2DE_TWIN(float, 24576, 32)
INFER_Q2DE_TWIN(bfloat16, 6144, 4)
INFER_Q2DE_TWIN(bfloat16, 12288, 8)
INFER_Q2DE_TWIN(bfloat16, 24576, 16)
#undef INFER_Q2DE_TWIN

template <class T>
struct infer_quant2d_smallm_per_ep {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2DE_PARAMS);
};
template <class T, int H, int K>
struct infer_quant2d_bigm_per_ep : per_ep_twin<T, H, K> {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2DE_PARAMS);
};
template <class T, int H, int K>
struct infer_quant2d_midm_per_ep : per_ep_twin<T, H, K> {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2DE_PARAMS);
};
template <class T>
struct infer_quant2d_per_ep {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2DE_PARAMS);
};

#undef INFER_Q2DE_PARAMS

// Launch stubs; each is exported for `long` and for `long long` sizes.
#define INFER_Q2DE_STUB(NAME, I64, ...)                                                         \
  template <__VA_ARGS__>                                                                        \
  int __device_stub__##NAME(const T* x, int8_t* y, const float* ep_max, const int* ep_max_lod, \
                            float* token_max_out, I64 expert_num, I64 m, I64 n, bool in_padded, \
                            bool out_padded, I64 capacity);
#define INFER_Q2DE_STUBS(NAME, ...)            \
  INFER_Q2DE_STUB(NAME, long, __VA_ARGS__)     \
  INFER_Q2DE_STUB(NAME, long long, __VA_ARGS__)
INFER_Q2DE_STUBS(infer_quant2d_smallm_per_ep, class T)
INFER_Q2DE_STUBS(infer_quant2d_midm_per_ep, class T, int H, int K)
INFER_Q2DE_STUBS(infer_quant2d_bigm_per_ep, class T, int H, int K)
INFER_Q2DE_STUBS(infer_quant2d_per_ep, class T)
#undef INFER_Q2DE_STUBS
#undef INFER_Q2DE_STUB

}  // namespace ryx3
