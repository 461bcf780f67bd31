// Element-wise reductions of the ranks' pieces, in rank order. The kernels are
// compiled for a baseline and for x86-64-v3 and -v4; reduction() picks the
// best one the processor runs. Every copy computes the same bits.
#pragma once

#include <stddef.h>

#include "ryxcl/ryxcl.h"

namespace ryxcl {

// out[i] = pieces[0][i] op pieces[1][i] op ... op pieces[n-1][i], computed left
// to right (float16 and bfloat16 in float, rounded once), for i in [0, len).
// out may be one of the pieces.
using ReduceFn = void (*)(const void* const* pieces, int n, void* out, size_t len, RYXCLOp op);

struct ReduceTable {
  ReduceFn by_type[7];  // indexed by RYXCLDataType
};

namespace isa_base { const ReduceTable& reduce_table(); }
namespace isa_v3 { const ReduceTable& reduce_table(); }
namespace isa_v4 { const ReduceTable& reduce_table(); }

// The kernel of a valid element type for this processor.
ReduceFn reduction(RYXCLDataType type);
// Name of the instruction set the kernels were chosen for ("v4", "v3", "base").
const char* reduction_isa();

}  // namespace ryxcl
