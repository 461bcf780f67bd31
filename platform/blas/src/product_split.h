// How a product's outputs are cut into pieces for the runtime's threads, each
// piece one call on one thread (of oneDNN's, or of the library's kernels).
//
// The pieces follow the thread count: each thread's share of the columns is
// decided first, in whole blocks of `block` columns (for oneDNN 64: its
// kernels run such blocks at full speed, a tail of 16 columns at a quarter of
// it), then cut into rounds of pieces no wider than `max_blocks`, piece
// r * P + t being thread t's part of round r (P threads). Pieces of one width
// for every thread count cannot do that: 16 pieces of 256 columns on 15
// threads left one thread twice the work of the others. The blocks that do
// not divide evenly among the threads are cut by rows into up to four pieces
// each, one per thread, where that leaves each at least `min_rows` rows: 64
// blocks on 15 threads are four blocks each and four blocks in eight halves,
// so no thread carries more than four and a half, against five of whole
// blocks.
//
// The runtime hands its threads the indices of a run by their number (index
// i to thread i mod P, the caller being thread 0) once it shares the run, and
// a run's index 0 is held just until it does (ryx::hold_alone_phase), so run
// index 1 + i is piece i, and piece i goes to thread (1 + i) mod P. The
// pieces of the smaller shares go to the caller, which also waits for the
// run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quarn::ryx::ryblas::core {

struct Piece {
  int64_t i0, rows;  // rows [i0, i0 + rows)
  int64_t j0, cols;  // columns [j0, j0 + cols)
};

struct SplitShape {
  int64_t block = 64;      // columns of a block; only the last piece ends in a tail
  int64_t max_blocks = 4;  // the widest piece, in blocks
  int64_t min_rows = 32;   // the fewest rows of a piece cut by rows
};

// Pieces that cover the m x n product once. threads < 1 counts as 1.
inline std::vector<Piece> split_product(int64_t m, int64_t n, int threads, const SplitShape& s = {}) {
  std::vector<Piece> pieces;
  if (m <= 0 || n <= 0) return pieces;
  const int64_t parts = std::max(1, threads);
  const int64_t blocks = (n + s.block - 1) / s.block;
  const int64_t left = blocks % parts;
  int64_t cut = 1;  // row pieces per block left over
  while (left > 0 && cut < 4 && left * cut * 2 <= parts && m / (cut * 2) >= s.min_rows) cut *= 2;
  // Thread t's share of whole blocks; with the leftover blocks whole, the
  // first `left` threads take one more (not the caller, thread parts - 1 here).
  const auto share = [&](int64_t t) {
    return blocks / parts + (cut == 1 && t < left ? 1 : 0);
  };
  const int64_t rounds = std::max<int64_t>(1, (share(0) + s.max_blocks - 1) / s.max_blocks);
  int64_t j = 0;
  for (int64_t r = 0; r < rounds; ++r)
    for (int64_t t = 0; t < parts; ++t) {
      const int64_t q = share(t), width = (q / rounds + (r < q % rounds ? 1 : 0)) * s.block;
      if (width == 0) continue;
      pieces.push_back({0, m, j, std::min(n, j + width) - j});
      j += width;
    }
  for (; j < n; j += s.block)
    for (int64_t c = 0; c < cut; ++c) {
      // Row bounds on multiples of 8 where there are rows for it.
      const auto bound = [&](int64_t k) { return k == cut ? m : k * m / cut / 8 * 8; };
      pieces.push_back({bound(c), bound(c + 1) - bound(c), j, std::min(n, j + s.block) - j});
    }
  return pieces;
}

}  // namespace quarn::ryx::ryblas::core
