/*
 * Splits an index range into contiguous chunks and runs them through the runtime's parallel_for.
 * Thread-local state tells the callback its chunk number and whether it is inside a region; a
 * nested call sees that flag and runs its whole range inline.
 */
#include "ryxapi/cpu.h"

#include <algorithm>

#include "ryx/runtime.h"
#include "ryx/stream.h"

namespace quarn::ryx::api::cpu {
namespace {
thread_local int thread_num = 0;
thread_local bool in_region = false;
}  // namespace

int get_num_threads() { return ryx_hw_threads(); }
int get_thread_num() { return thread_num; }
bool in_parallel_region() { return in_region; }

void internal::set_thread_num(int n) { thread_num = n; }

void internal::invoke_parallel(int64_t begin, int64_t end, int64_t grain,
                               const std::function<void(int64_t, int64_t)>& f) {
  const int64_t n = end - begin;
  if (n <= 0) return;
  const int64_t min_chunk = std::max<int64_t>(grain, 1);
  const int64_t chunks = std::min<int64_t>(get_num_threads(), (n + min_chunk - 1) / min_chunk);
  if (chunks <= 1 || in_region) {
    f(begin, end);
    return;
  }
  const int64_t per = (n + chunks - 1) / chunks;
  ::ryx::parallel_for(chunks, [&](int64_t c) {
    const int64_t b = begin + c * per;
    const int64_t e = std::min(end, b + per);
    // Rounding per up can leave trailing chunks empty: 5 items in 4 chunks give per = 2, and the
    // last would start at 6.
    if (b >= e) return;
    const int saved = thread_num;
    const bool saved_region = in_region;
    thread_num = int(c);
    in_region = true;
    f(b, e);
    thread_num = saved;
    in_region = saved_region;
  });
}

}  // namespace quarn::ryx::api::cpu
