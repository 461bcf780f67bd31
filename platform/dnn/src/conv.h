// The type-erased convolution every instantiation of conv2d_fusion is a shim
// onto: check() refuses bad settings before anything is enqueued, then runs
// the convolution on the context.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "framework/elem_types.h"
#include "ryxapi/activation.h"
#include "ryxapi/context.h"

namespace quarn::ryx::ryxnn::detail {

enum class Elem : uint8_t { F32, F16, BF16, I16 };

template <class T>
constexpr Elem elem_of() {
  if constexpr (std::is_same_v<T, float>) return Elem::F32;
  else if constexpr (std::is_same_v<T, float16>) return Elem::F16;
  else if constexpr (std::is_same_v<T, bfloat16>) return Elem::BF16;
  else if constexpr (std::is_same_v<T, int16_t>) return Elem::I16;
  else static_assert(sizeof(T) == 0, "no element type of the library");
}

// The call as the caller made it, vectors copied.
struct Call {
  Elem tx = Elem::F32, tw = Elem::F32, ty = Elem::F32;
  const void* x = nullptr;
  const void* w = nullptr;
  void* y = nullptr;
  const void* residual = nullptr;
  int64_t n = 0, c = 0, h = 0, wd = 0, oc = 0;
  std::vector<int64_t> ksize, strides, paddings, dilations;
  int64_t groups = 1;
  float* y_max = nullptr;
  bool nchw = true;
  const float* bias = nullptr;
  api::Activation_t act;
  const float* x_scale = nullptr;
  const float* w_scale = nullptr;
};

int conv2d(api::Context* ctx, const Call& call);

}  // namespace quarn::ryx::ryxnn::detail
