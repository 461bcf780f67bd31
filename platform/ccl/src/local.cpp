/*
 * Splits a rank's reductions and copies over its threads once they are large enough, and otherwise
 * does them on the calling thread. Both paths end in the same kernel or plain memory copies, and
 * both functions return only when the work is done.
 */
#include "local.h"

#include <cstring>

#include "reduce.h"
#include "ryx/stream.h"

namespace ryxcl {
namespace {

// Below these sizes one thread does the work: waking others costs more.
constexpr size_t kParallelReduceBytes = size_t(2) << 20;
constexpr size_t kParallelCopyBytes = size_t(4) << 20;
constexpr size_t kCopyPiece = size_t(1) << 20;

}  // namespace

// An unlisted type gives 0, and the collectives in shm.cpp divide by this size, so a new element
// type needs a case here.
size_t type_size(int type) {
  switch (type) {
    case RYXCL_FLOAT: return 4;
    case RYXCL_FLOAT16: return 2;
    case RYXCL_BFLOAT16: return 2;
    case RYXCL_FLOAT64: return 8;
    case RYXCL_INT32: return 4;
    case RYXCL_INT64: return 8;
    case RYXCL_UINT8: return 1;
    default: return 0;
  }
}

void reduce(Comm& c, RYXCLDataType type, RYXCLOp op, const std::vector<const char*>& pieces, char* out,
            size_t len) {
  const ReduceFn fn = reduction(type);
  const size_t es = type_size(type);
  const int n = int(pieces.size());
  size_t parts = c.threads;
  if (len * es < kParallelReduceBytes || parts < 2) parts = 1;
  // Each part gets at least 512 KiB on average: 3 MiB on 16 threads makes 6 parts.
  if (parts > len * es / (kParallelReduceBytes / 4)) parts = len * es / (kParallelReduceBytes / 4);
  if (parts <= 1) {
    std::vector<const void*> all(pieces.begin(), pieces.end());
    fn(all.data(), n, out, len, op);
    return;
  }
  // Part boundaries on 64-element multiples keep the blocks aligned.
  const size_t step = ((len + parts - 1) / parts + 63) / 64 * 64;
  ::ryx::parallel_for(int64_t(parts), [&](int64_t j) {
    const size_t b = size_t(j) * step;
    // Rounding the step up can use up the elements early, leaving the last parts empty.
    if (b >= len) return;
    const size_t e = b + step < len ? b + step : len;
    std::vector<const void*> mine(n);
    for (int k = 0; k < n; ++k) mine[k] = pieces[k] + b * es;
    fn(mine.data(), n, out + b * es, e - b, op);
  });
}

void copy_all(Comm& c, const std::vector<Copy>& copies) {
  size_t total = 0;
  for (const Copy& k : copies) total += k.bytes;
  if (c.threads < 2 || total < kParallelCopyBytes) {
    for (const Copy& k : copies) std::memmove(k.dst, k.src, k.bytes);
    return;
  }
  // Pieces of every copy dealt out in turn over the rank's threads.
  std::vector<Copy> pieces;
  for (const Copy& k : copies)
    for (size_t at = 0; at < k.bytes; at += kCopyPiece)
      pieces.push_back({k.dst + at, k.src + at, k.bytes - at < kCopyPiece ? k.bytes - at : kCopyPiece});
  const int64_t threads = int64_t(c.threads);
  ::ryx::parallel_for(threads, [&](int64_t t) {
    // Piece i goes to invocation i % threads: with 4 threads and 10 pieces, invocation 1 copies
    // pieces 1, 5 and 9.
    for (size_t i = size_t(t); i < pieces.size(); i += size_t(threads))
      std::memcpy(pieces[i].dst, pieces[i].src, pieces[i].bytes);
  });
}

}  // namespace ryxcl
