// What the FC blocks share: the GEMM sizes they derive from the output and
// the operands, and the tests that the operands hold what the GEMM reads.
// The GEMM library sees only the sizes it is given, so a short x, w, bias or
// scale buffer would be read past its end; these tests throw first.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/check.h"
#include "core/tensor.h"
#include "framework/float16.h"

namespace quarn::ryx::dmtblock::fc {

struct Sizes {
  int64_t m, n, k;     // o [m, n], the inner dimension k
  int64_t width;       // columns of the product: n, or 2n in the fused SwiGLU mode
  int64_t ldx, ldw;
  int64_t x_rows, x_cols, w_rows, w_cols;  // as stored
};

// The sizes of o = x * w for x [m, k] ([k, m] with x_trans) and w [width, k]
// with w_trans ([k, width] without). The ranks are checked by the caller.
inline Sizes sizes(const Tensor& x, const Tensor& w, const Tensor& o, bool x_trans, bool w_trans,
                   bool double_width) {
  Sizes s;
  s.m = o.get_dim(0);
  s.n = o.get_dim(1);
  s.k = x_trans ? x.get_dim(0) : x.get_dim(1);
  s.width = double_width ? 2 * s.n : s.n;
  s.ldx = x.get_dim(1);
  s.ldw = w.get_dim(1);
  s.x_rows = x_trans ? s.k : s.m;
  s.x_cols = x_trans ? s.m : s.k;
  s.w_rows = w_trans ? s.width : s.k;
  s.w_cols = w_trans ? s.k : s.width;
  return s;
}

// x and w hold the stored rows and columns the GEMM reads.
inline void check_operands(const Tensor& x, const Tensor& w, const Sizes& s) {
  check(x.get_dim(0) >= s.x_rows && x.get_dim(1) >= s.x_cols, __FILE__, __LINE__);
  check(w.get_dim(0) >= s.w_rows && w.get_dim(1) >= s.w_cols, __FILE__, __LINE__);
}

// A bias holds one float per product column.
inline void check_bias(const Tensor* bias, const Sizes& s) {
  if (bias != nullptr) check(bias->numel() >= s.width, __FILE__, __LINE__);
}

// A mode-1 scale buffer of the operand's own (pc_scale_, shape[0] floats)
// holds `count` floats: m rows of x, or `width` channels of w.
inline void check_own_scales(const Tensor& t, int mode, int64_t count) {
  if (mode == 1 && t.perchannel_scale() != nullptr) check(t.get_dim(0) >= count, __FILE__, __LINE__);
}

// The same for a scale buffer handed as a tensor of its own.
inline void check_scale_tensor(const Tensor& scale, int mode, int64_t count) {
  if (mode == 1) check(scale.numel() >= count, __FILE__, __LINE__);
}

template <class T>
constexpr bool is_bf16 = std::is_same_v<T, bfloat16>;

}  // namespace quarn::ryx::dmtblock::fc
