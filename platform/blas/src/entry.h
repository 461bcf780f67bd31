// What the entries hand to the core, with their element types erased: the
// records as the caller filled them. fused() and batched() check them (status
// 1 with a report, 4 for what is not implemented) and run the problem.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core.h"
#include "framework/elem_types.h"
#include "ryxapi/activation.h"
#include "ryxapi/context.h"

namespace quarn::ryx::ryblas::detail {

using core::Elem;

template <class T>
constexpr Elem elem_of() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, float>) return Elem::F32;
  else if constexpr (std::is_same_v<U, float16>) return Elem::F16;
  else if constexpr (std::is_same_v<U, bfloat16>) return Elem::BF16;
  else if constexpr (std::is_same_v<U, int8_t>) return Elem::I8;
  else if constexpr (std::is_same_v<U, int16_t>) return Elem::I16;
  else static_assert(sizeof(U) == 0, "no element type of the library");
}

// An operand as stored: rows x cols, rows ld elements apart.
struct Operand {
  Elem type = Elem::F32;
  const void* ptr = nullptr;
  int64_t rows = 0, cols = 0, ld = 0;
  bool trans = false;
};

template <class T, class Tensor>
Operand operand(const Tensor& t) {
  return {elem_of<T>(), t.ptr, t.rows, t.cols, t.ld, t.trans};
}

struct Fused {
  Operand x, w, r, y;
  float* y_max = nullptr;
  float* res_max = nullptr;
  float alpha = 1.0f, beta = 0.0f;
  const float* bias = nullptr;
  api::Activation_t act;
  const float* scale_x = nullptr;
  const float* scale_w = nullptr;
  int scale_x_mode = 0, scale_w_mode = 0;
  int multi_stream = 0;
  RYXCLContext_t comm = nullptr;
  bool stable = false;
};

struct Batched {
  int64_t batch = 0, m = 0, n = 0, k = 0;
  bool x_trans = false, w_trans = false;
  float alpha = 1.0f, beta = 0.0f;
  Elem tx = Elem::F32, tw = Elem::F32, ty = Elem::F32;
  const void* x = nullptr;
  const void* w = nullptr;
  void* y = nullptr;
  int64_t stride_x = 0, stride_w = 0, stride_y = 0;
};

int fused(api::Context* ctx, const Fused& f);
int batched(api::Context* ctx, const Batched& b);

// The flat forms: x [m, k] or [k, m], w [k, n] or [n, k], y [m, n]; the
// residual is y.
template <class TX, class TW, class TY>
Fused flat(const TX* x, const TW* w, TY* y, int64_t m, int64_t n, int64_t k, bool x_trans,
           bool w_trans, float* y_max, int64_t ldx, int64_t ldw, int64_t ldy, float alpha,
           float beta, const float* bias, const api::Activation_t& act, const float* scale_x,
           const float* scale_w, int scale_x_mode, int scale_w_mode, bool stable) {
  Fused f;
  f.x = {elem_of<TX>(), x, x_trans ? k : m, x_trans ? m : k, ldx, x_trans};
  f.w = {elem_of<TW>(), w, w_trans ? n : k, w_trans ? k : n, ldw, w_trans};
  f.y = {elem_of<TY>(), y, m, n, ldy, false};
  f.r = f.y;
  f.y_max = y_max;
  f.alpha = alpha;
  f.beta = beta;
  f.bias = bias;
  f.act = act;
  f.scale_x = scale_x;
  f.scale_w = scale_w;
  f.scale_x_mode = scale_x_mode;
  f.scale_w_mode = scale_w_mode;
  f.stable = stable;
  return f;
}

}  // namespace quarn::ryx::ryblas::detail
