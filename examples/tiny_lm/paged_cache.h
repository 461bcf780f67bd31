// Bookkeeping of the paged key/value cache: a pool of fixed-size blocks handed
// out from a shuffled free list (so a sequence's blocks are not in order, as
// in a server that has run for a while), each sequence's block list, the slot
// of a position and the block table the attention reads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tiny_lm {

inline constexpr int kBlockSize = 16;

class BlockPool {
 public:
  // Blocks 0 .. blocks - 1, shuffled with Philox4x32-10 under `seed`.
  BlockPool(int blocks, uint32_t seed);
  // The next free block; std::runtime_error when none is left.
  int take();
  void give_back(int block) { free_.push_back(block); }
  int size() const { return blocks_; }
  int free_count() const { return int(free_.size()); }

 private:
  int blocks_;
  std::vector<int> free_;  // taken from the back
};

// One sequence's blocks and its cached length.
class SequenceBlocks {
 public:
  // Takes blocks from the pool until `length` positions fit.
  void grow_to(int length, BlockPool& pool);
  // The cache slot of position p (< capacity()): block * block size + offset.
  int32_t slot(int p) const {
    return int32_t(blocks_.at(size_t(p / kBlockSize)) * kBlockSize + p % kBlockSize);
  }
  int capacity() const { return int(blocks_.size()) * kBlockSize; }
  const std::vector<int>& blocks() const { return blocks_; }

 private:
  std::vector<int> blocks_;
};

// Blocks a sequence of `length` positions needs.
inline int blocks_for(int length) { return (length + kBlockSize - 1) / kBlockSize; }

// [sequences, columns] row-major; unused entries hold 0, a valid block id
// that attention never reads (it stops at each sequence's length).
std::vector<int32_t> block_table(const std::vector<SequenceBlocks>& seqs, int columns);

}  // namespace tiny_lm
