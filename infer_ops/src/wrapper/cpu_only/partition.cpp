// The item range of one worker when blocks of items are dealt out evenly.
#include <algorithm>

#include "src/wrapper/cpu_only/cpu_ops.h"

namespace infer_ops::cpu_ops {

template <typename T>
void partition(int worker, int workers, T total, int block, T* start, T* end) {
  // Without workers there is nothing to divide by; a negative worker index or
  // item count would give ranges before item 0. All three get nothing.
  if (workers <= 0 || worker < 0 || total < 0) {
    *start = 0;
    *end = 0;
    return;
  }
  // 128-bit arithmetic: rounding the block count up and the range ends cannot
  // overflow, and the results are clamped to total before narrowing.
  using W = __int128;
  const W blocks = block > 0 ? (W(total) + block - 1) / block : 0;
  const W q = blocks / workers;
  const W r = blocks % workers;
  const W first = W(worker) * q + std::min<W>(worker, r);
  const W count = worker < r ? q + 1 : q;
  *start = T(std::min<W>(first * block, total));
  *end = T(std::min<W>((first + count) * block, total));
}

template void partition<int>(int, int, int, int, int*, int*);
template void partition<long>(int, int, long, int, long*, long*);

}  // namespace infer_ops::cpu_ops
