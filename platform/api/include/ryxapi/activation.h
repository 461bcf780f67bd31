// The activation descriptor passed to the GEMM and feed-forward blocks.
#pragma once

#include <cstdint>

namespace quarn::ryx::api {

enum act_enum : int {
  LINEAR = 0,
  RELU = 1,
  SIGMOID = 2,
  TANH = 3,
  GELU = 4,
  LEAKY_RELU = 5,
  ELU = 6,
  EXP = 12,
  LIMIT_EXP = 13,
  HARD_SWISH = 14,
  HARD_SIGMOID = 15,
  SWISH = 16,
  RELU6 = 17,
  APPROXIMATE_GELU = 18,
  QUICK_GELU = 19,
  GELU_GRAD_PHASE1 = 20,
  MISH = 22,
  SWISH_GLU = 23,
  SWISH_GLU_GPT_FC = 24,
  SIGMOID_FULL = 25,
  GELU_HIGHPRECISION = 26,
  APPROXIMATE_GELU_HIGHPRECISION = 27,
  GELU_BWD_HIGHPRECISION = 28,
  APPROXIMATE_GELU_BWD_HIGHPRECISION = 29,
  APPROXIMATE_GELU_GRAD_PHASE1 = 30,
};

struct Activation_t {
  act_enum type = LINEAR;
  union {
    float leaky_alpha;
    float elu_alpha;
    float hard_sigmoid_slope;
    int exp_sqrt_cnt;
  };

  Activation_t() : exp_sqrt_cnt(0) {}
  // Keeps v only for the parametrised types; the others hold four zero bytes.
  Activation_t(act_enum t, float v) : type(t), exp_sqrt_cnt(0) {
    if (t == LEAKY_RELU) {
      leaky_alpha = v;
    } else if (t == HARD_SIGMOID) {
      hard_sigmoid_slope = v;
    } else if (t == LIMIT_EXP) {
      // Truncated toward zero; NaN and values beyond int saturate instead of
      // being undefined.
      exp_sqrt_cnt = v != v ? 0 : v >= 2147483647.0f ? 2147483647 : v <= -2147483648.0f ? (-2147483647 - 1) : int(v);
    } else if (t == ELU) {
      elu_alpha = v;
    }
  }
};
static_assert(sizeof(Activation_t) == 8);

}  // namespace quarn::ryx::api
