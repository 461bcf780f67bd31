// Kernels of layer_norm (the general kernel with and without the adaptive
// factor, and the kernel of plain float and bfloat16 rows) and of
// nn_layer_norm (with row statistics), all on one body.
#include "kernels/layer_norm/layer_norm.h"
#include "kernels/layer_norm/ln_rows.h"

namespace ryx3 {
namespace {

// Each kernel in this source hands its rows to this one function, so a change here reaches them
// all. The scale and bias type TW may differ from the row type T, and null mean and var mean that
// no statistics are stored.
template <class T, class TW>
void norm_rows(float eps, int64_t m, int64_t n, const T* x, T* y, const TW* scale, const TW* bias,
               bool ada, float* mean, float* var, bool store_rstd) {
  using namespace ln_rows;
  // The kernels' y is the output, hence .out; Src::kX takes a row's values from x alone, with no
  // second addend.
  rows<T, TW, Src::kX, Mean::kDivide, Out::kT, false>(
      Rows<T, TW>{.eps = eps, .m = m, .n = n, .x = x, .out = y, .scale = scale, .bias = bias,
                  .ada = ada, .mean = mean, .var = var, .store_rstd = store_rstd});
}

}  // namespace

template <class T, class TW, bool ada>
void infer_layer_norm<T, TW, ada>::run(INFER_LN_P(T, TW, int64_t)) {
  (void)interweaved;
  // The template flag ada becomes a runtime argument here, so both forms share one instance of
  // norm_rows<T, TW>.
  norm_rows<T, TW>(eps, m, n, x, y, scale, bias, ada, nullptr, nullptr, false);
}
// The statistics slots are the statistics kernel's; a call that fills them
// gets them, though the operator never does.
template <class T, class TW>
void infer_layer_norm_opt_no_ada_no_interweaved<T, TW>::run(INFER_LN_OPT_P(T, TW, int64_t)) {
  (void)tuning;
  // Statistics need both pointers: with mean set and var null, stats is false and neither is
  // passed on.
  const bool stats = mean != nullptr && var != nullptr;
  norm_rows<T, TW>(eps, m, n, x, y, scale, bias, false, stats ? mean : nullptr,
                   stats ? var : nullptr, store_rstd);
}
template <class T, class TW>
void infer_ops_layer_norm_infer<T, TW>::run(INFER_LN_STAT_P(T, TW, int64_t)) {
  const bool stats = mean != nullptr && var != nullptr;
  norm_rows<T, TW>(eps, m, n, x, y, scale, bias, false, stats ? mean : nullptr,
                   stats ? var : nullptr, store_rstd);
}

// Both stubs of a kernel, for long and long long sizes, launch the same int64_t run.
INFER_LN_STUB_DEFS(INFER_LN_TWA, infer_layer_norm, INFER_LN_PL, INFER_LN_A, T, TW, ada)
INFER_LN_STUB_DEFS(INFER_LN_TW, infer_layer_norm_opt_no_ada_no_interweaved, INFER_LN_OPT_PL,
                   INFER_LN_OPT_A, T, TW)
INFER_LN_STUB_DEFS(INFER_LN_TW, infer_ops_layer_norm_infer, INFER_LN_STAT_PL, INFER_LN_STAT_A, T,
                   TW)

}  // namespace ryx3

// One type pair gives two descriptors and four stubs: ada false and true, each for both size
// types.
#define INFER_LN_KERNELS(T, TW)                                                             \
  INFER_LN_INSTANCE(infer_layer_norm, INFER_LN_P(T, TW, long), INFER_LN_P(T, TW, long long), \
                    T, TW, false)                                                           \
  INFER_LN_INSTANCE(infer_layer_norm, INFER_LN_P(T, TW, long), INFER_LN_P(T, TW, long long), \
                    T, TW, true)
#define INFER_LN_OPT_KERNEL(T, TW)                                           \
  INFER_LN_INSTANCE(infer_layer_norm_opt_no_ada_no_interweaved,              \
                    INFER_LN_OPT_P(T, TW, long), INFER_LN_OPT_P(T, TW, long long), T, TW)
#define INFER_LN_STAT_KERNEL(T, TW)                                                   \
  INFER_LN_INSTANCE(infer_ops_layer_norm_infer, INFER_LN_STAT_P(T, TW, long),         \
                    INFER_LN_STAT_P(T, TW, long long), T, TW)

// The stub templates are defined only in this source, so a type pair missing from these lists
// fails to link in a caller that uses it.
INFER_LN_KERNELS(float16, float16)
INFER_LN_KERNELS(float16, float)
INFER_LN_KERNELS(bfloat16, bfloat16)
INFER_LN_KERNELS(bfloat16, float)
INFER_LN_KERNELS(float, float)
INFER_LN_OPT_KERNEL(float, float)
INFER_LN_OPT_KERNEL(bfloat16, bfloat16)
INFER_LN_STAT_KERNEL(float, float)
INFER_LN_STAT_KERNEL(float16, float)
INFER_LN_STAT_KERNEL(float16, float16)
