// The block copies of qelm_copy_blocks, many to a launch.
#include <algorithm>
#include <cstring>

#include "kernels/cache/paged_cache.h"
#include "kernels/common/stream_out.h"
#include "ryx/kernel.h"

namespace ryx3::paged {

void copy_blocks::run(const uint64_t* list, int64_t copies, int64_t bytes) {
  // Slices of whole pages: a block of a few KiB goes to one invocation, a
  // large one is shared, and no slice is so small that its start dominates.
  const auto s = ryx::worker_slice(copies * bytes, 4096);
  if (s.begin >= s.end) {
    ryx::idle_from_here();  // as are all later invocations
    return;
  }
  // A large launch writes past the caches: its blocks are far more than
  // they hold, and a streaming store does not first read the line it
  // replaces. (A later launch that reads such a block finds it in memory.)
  const bool stream = copies * bytes >= kernel_detail::kStreamOutBytes;
  int64_t c = s.begin / bytes, off = s.begin - c * bytes;
  for (int64_t at = s.begin; at < s.end; ++c, off = 0) {
    const int64_t n = std::min(bytes - off, s.end - at);
    const char* src = reinterpret_cast<const char*>(list[2 * c]) + off;
    char* dst = reinterpret_cast<char*>(list[2 * c + 1]) + off;
    if (stream && reinterpret_cast<uintptr_t>(dst) % 64 == 0)
      kernel_detail::stream_out(dst, src, n);
    else
      std::memcpy(dst, src, size_t(n));
    at += n;
  }
  if (stream) kernel_detail::stream_fence();
}

}  // namespace ryx3::paged

RYX_KERNEL(0, ryx3::paged::copy_blocks)
