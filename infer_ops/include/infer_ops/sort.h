// Row-wise sort of keys with their positions.
#pragma once

#include <cstdint>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// Sorts each of the m rows of n keys of x (row-major) into y, largest first
// when `descending`, and writes into index the position inside its row that
// each key of y came from: y[r*n + j] == x[r*n + index[r*n + j]], with the
// bits of x. x, y and index must not overlap.
//
// Floating keys order as -NaN < -inf < finite < +inf < +NaN (descending
// reverses this); -0 and +0 are equal, NaNs of one sign are equal, and every
// bfloat16 NaN counts as +NaN. Equal keys may come in any order.
//
// Instantiated for T in {float, float16, bfloat16, int, long} and TID in
// {int, long}; with TID int, n is at most 2^31.
template <typename T, typename TID>
int sort(Context* ctx, const T* x, T* y, TID* index, long m, long n, bool descending);

}  // namespace infer_ops
