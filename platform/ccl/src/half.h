// The 2-byte float conversions of the reduction kernels.
#pragma once

#include "ryx/half_bits.h"

namespace ryxcl {
using ::ryx::bf16_to_f32;
using ::ryx::f16_to_f32;
using ::ryx::f32_bits;
using ::ryx::f32_from_bits;
using ::ryx::f32_to_bf16;
using ::ryx::f32_to_f16;
}  // namespace ryxcl
