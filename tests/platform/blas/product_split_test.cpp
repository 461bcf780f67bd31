// How a few-hundred-row product is dealt to the runtime's threads in pieces:
// every output once, whole column blocks, and no thread with much more than
// its share at any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../../platform/blas/src/product_split.h"

namespace product_split_test {

using quarn::ryx::ryblas::core::Piece;
using quarn::ryx::ryblas::core::split_product;
using quarn::ryx::ryblas::core::SplitShape;

// Outputs per thread: run index 0 is held on the caller, then the runtime
// gives run index i (piece i - 1) to thread i mod P. The last block counts
// whole: the column tail is not a thread's choice.
std::vector<int64_t> loads(const std::vector<Piece>& pieces, int threads, int64_t n, int64_t block) {
  std::vector<int64_t> load(size_t(threads), 0);
  const int64_t padded = (n + block - 1) / block * block;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    const int64_t cols = p.j0 + p.cols == n ? padded - p.j0 : p.cols;
    load[(i + 1) % size_t(threads)] += p.rows * cols;
  }
  return load;
}

TEST(ProductSplit, CoversEveryOutputOnceAndBalancesTheThreads) {
  const SplitShape s;
  for (int threads : {1, 2, 3, 6, 8, 15, 16, 64})
    for (int64_t m : {17, 63, 64, 128, 256})
      for (int64_t n : {1, 16, 64, 65, 256, 600, 1024, 4096, 4100, 7168, 14336, 28672}) {
        const std::string at =
            "m " + std::to_string(m) + " n " + std::to_string(n) + " threads " + std::to_string(threads);
        const std::vector<Piece> pieces = split_product(m, n, threads, s);
        std::vector<int> seen(size_t(m * n), 0);
        for (const Piece& p : pieces) {
          ASSERT_GT(p.rows, 0) << at;
          ASSERT_GT(p.cols, 0) << at;
          ASSERT_TRUE(p.i0 >= 0 && p.i0 + p.rows <= m && p.j0 >= 0 && p.j0 + p.cols <= n) << at;
          // Whole blocks, but the piece that ends the row; enough rows.
          if (p.j0 + p.cols < n) {
            EXPECT_EQ(p.cols % s.block, 0) << at;
          }
          EXPECT_EQ(p.j0 % s.block, 0) << at;
          EXPECT_LE(p.cols, s.block * s.max_blocks) << at;
          if (p.rows < m) {
            EXPECT_GE(p.rows, s.min_rows) << at;
          }
          for (int64_t i = p.i0; i < p.i0 + p.rows; ++i)
            for (int64_t j = p.j0; j < p.j0 + p.cols; ++j) ++seen[size_t(i * n + j)];
        }
        ASSERT_EQ(std::count(seen.begin(), seen.end(), 1), m * n) << at;
        // No thread holds more than its share rounded up to whole blocks,
        // nor a whole block more than another.
        const int64_t blocks = (n + s.block - 1) / s.block;
        const std::vector<int64_t> load = loads(pieces, threads, n, s.block);
        const auto [lo, hi] = std::minmax_element(load.begin(), load.end());
        EXPECT_LE(*hi, (blocks + threads - 1) / threads * s.block * m) << at;
        if (blocks >= threads) {
          EXPECT_LE(*hi - *lo, s.block * m) << at;
        }
      }
}

// 4096 columns of 128 rows on 15 threads: pieces of 256 columns put two on
// one thread (512 columns against a share of 273); whole blocks of 64 still
// leave 320; with the four blocks left over cut in halves, 288.
TEST(ProductSplit, FifteenThreadsOverFourThousandColumns) {
  const std::vector<int64_t> load = loads(split_product(128, 4096, 15), 15, 4096, 64);
  EXPECT_LE(*std::max_element(load.begin(), load.end()), 288 * 128);
}

}  // namespace product_split_test
