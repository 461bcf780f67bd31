// The grouped expert GEMMs with their element types erased: every record,
// whatever its form, becomes a rank-3 view, and one check and one work item
// serve the three overloads.
#pragma once

#include <cstdint>

#include "core.h"
#include "entry.h"
#include "ryblas/ryblas.h"

namespace quarn::ryx::ryblas::moe {

using core::Elem;

// A rank-3 view [d0, d1, d2]: element (i0, i1, i2) at ptr + i0 * stride0 +
// i1 * stride1 + i2 (in codes for int4, whose stored rows are padded to whole
// bytes). Flat row f is (f / d1, f % d1). Block scales: the scale of
// (i0, i1, i2) at scale[sum((i / block) * sstride)], or none when null.
struct View {
  Elem type = Elem::F32;
  bool int4 = false;
  const void* ptr = nullptr;
  float* maxptr = nullptr;
  int64_t shape[3] = {1, 0, 0};
  int64_t stride0 = 0, stride1 = 0;
  const float* scale = nullptr;
  int64_t block[3] = {1, 1, 1};
  int64_t sshape[3] = {1, 1, 1};
  int64_t sstride[3] = {0, 0, 0};
  bool dense_rows = true;  // innermost stride 1

  int64_t rows() const { return shape[0] * shape[1]; }
  // Element offset of flat row f (codes for int4).
  int64_t row_offset(int64_t f) const { return (f / shape[1]) * stride0 + (f % shape[1]) * stride1; }
};

// What the caller's records say, before any check.
struct Call {
  View a, b, c, d;
  bool trans_a = false, trans_b = false;
  float alpha = 1.0f, beta = 0.0f;
  int64_t tokens = 0, topk = 0;
  const int* lod = nullptr;
  const int* ids = nullptr;
  const int* counts = nullptr;
  SortMode a_mode = Normal, c_mode = Normal, d_mode = Normal, w_mode = Normal;
  api::Activation_t act;
  const float* bias = nullptr;
  int bias_mode = 0;
  const void* topk_w = nullptr;
  Elem topk_w_type = Elem::F32;
  // Plain form: per-operand scales and their modes (block_scaled false).
  bool block_scaled = false;
  const float* scale_a = nullptr;
  const float* scale_b = nullptr;
  int scale_a_mode = 0, scale_b_mode = 0;
  float* res_max = nullptr;
  bool unsupported = false;  // smooth or expert info given
};

// Checks the call (1 with a report, 4 for what is not implemented) and runs it.
int run(api::Context* ctx, const Call& call);

// ---- record adapters ------------------------------------------------------

template <class T>
constexpr Elem elem_of() {
  if constexpr (std::is_same_v<std::remove_cv_t<T>, int4_t>) return Elem::I8;
  else return detail::elem_of<T>();
}
template <class T>
constexpr bool is_int4() {
  return std::is_same_v<std::remove_cv_t<T>, int4_t>;
}

template <class T>
View view(const FcFusionTensor<T>& t) {
  View v;
  v.type = elem_of<T>();
  v.int4 = is_int4<T>();
  v.ptr = t.ptr;
  v.shape[1] = t.rows;
  v.shape[2] = t.cols;
  // One matrix: its batch stride is never stepped. Rows and a row stride
  // whose product leaves 64 bits (the extent check refuses them) leave it 0.
  if (__builtin_mul_overflow(t.rows, t.ld, &v.stride0)) v.stride0 = 0;
  v.stride1 = t.ld;
  return v;
}

template <class T>
View view(const FcFusionBatchTensor<T, 0>& t) {
  View v;
  v.type = elem_of<T>();
  v.int4 = is_int4<T>();
  v.ptr = t.ptr;
  if constexpr (!std::is_const_v<T>) v.maxptr = t.maxptr;
  v.shape[0] = t.batch_count;
  v.shape[1] = t.rows;
  v.shape[2] = t.cols;
  v.stride0 = t.batch_offset;
  v.stride1 = t.ld;
  return v;
}

// Rank 2 gains a leading dimension of 1.
template <int N, class T, class TS>
View view(const NdScaleTensor<N, T, TS>& t) {
  static_assert(N == 2 || N == 3, "grouped GEMM operands have rank 2 or 3");
  View v;
  v.type = elem_of<T>();
  v.int4 = is_int4<T>();
  v.ptr = t.ptr;
  if constexpr (!std::is_const_v<T>) v.maxptr = t.maxptr;
  constexpr int o = 3 - N;
  for (int i = 0; i < N; ++i) {
    v.shape[i + o] = t.shape[i];
    v.block[i + o] = t.scale_block_shape[i];
    v.sshape[i + o] = t.scale_shape[i];
    v.sstride[i + o] = t.scale_stride[i];
  }
  v.stride1 = t.stride[N - 2];
  v.stride0 = N == 3 ? t.stride[0] : t.shape[0] * t.stride[0];
  v.scale = t.scale;
  v.dense_rows = t.stride[N - 1] == 1;
  return v;
}

}  // namespace quarn::ryx::ryblas::moe
