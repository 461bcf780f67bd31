// Kernel sources named *.isa.cpp are built once per instruction set: for the
// baseline, for x86-64-v3 and for x86-64-v4, each copy in the namespace that
// INFER_KERNEL_ISA names (isa_base, isa_v3, isa_v4). Their callers take the
// copy this machine runs. (Function multiversioning cannot serve them: its
// clones do not reach templates, nor the intrinsics those templates call.)
#pragma once

namespace ryx3 {

enum class Isa { kBase, kV3, kV4 };

// The best of the three this processor runs, found once.
Isa machine_isa();

// The processor converts floats to bfloat16 by one instruction
// (vcvtneps2bf16), which the x86-64-v4 copies may then take where it gives
// the framework's bits (lane_store.h). Found once.
bool machine_bf16_convert();

}  // namespace ryx3
