// The compiled copies of the tile kernels, one namespace per instruction set.
#pragma once

#include "decode.h"
#include "problem.h"

namespace quarn::ryx::ryfa {
namespace isa_base {
extern const detail::KernelSet prefill_f32;
extern const detail::DecodeKernels decode_f32;
}  // namespace isa_base
namespace isa_v3 {
extern const detail::KernelSet prefill_f32;
extern const detail::DecodeKernels decode_f32;
}  // namespace isa_v3
namespace isa_v4 {
extern const detail::KernelSet prefill_f32;
extern const detail::DecodeKernels decode_f32;
}  // namespace isa_v4
// AVX-512 with bfloat16 dot products.
namespace isa_bf16 {
extern const detail::KernelSet prefill_bf16_keys;  // bfloat16 scores, float values
extern const detail::KernelSet prefill_bf16;       // bfloat16 scores and values
extern const detail::DecodeKernels decode_bf16_keys;
extern const detail::DecodeKernels decode_bf16;
}  // namespace isa_bf16
}  // namespace quarn::ryx::ryfa
