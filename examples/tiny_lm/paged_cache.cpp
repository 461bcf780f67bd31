/*
 * The pool shuffles its block ids once at construction, sequences pull ids from it as they grow,
 * and block_table flattens their lists into one rectangle.
 */
#include "paged_cache.h"

#include <utility>

#include "src/wrapper/cpu_only/cpu_ops.h"

namespace tiny_lm {

BlockPool::BlockPool(int blocks, uint32_t seed) : blocks_(blocks) {
  free_.resize(size_t(blocks));
  for (int i = 0; i < blocks; ++i) free_[size_t(i)] = i;
  // Fisher-Yates; the modulo bias of a 32-bit draw over a few thousand blocks
  // does not matter for a free list.
  infer_ops::cpu_ops::curandStatePhilox4_32_10 state;
  infer_ops::cpu_ops::curand_init(seed, 0, 0, &state);
  // Each step settles entry i from the ids still in 0 .. i, itself included; entry 0 has nothing
  // left to swap with.
  for (int i = blocks - 1; i > 0; --i) {
    const int j = int(infer_ops::cpu_ops::curand(&state) % uint32_t(i + 1));
    std::swap(free_[size_t(i)], free_[size_t(j)]);
  }
}

int BlockPool::take() {
  if (free_.empty()) throw std::runtime_error("the paged cache has no free block left");
  const int b = free_.back();
  free_.pop_back();
  return b;
}

// Growing from empty to length 33 takes three blocks, a capacity of 48; a length that already fits
// takes none.
void SequenceBlocks::grow_to(int length, BlockPool& pool) {
  while (capacity() < length) blocks_.push_back(pool.take());
}

std::vector<int32_t> block_table(const std::vector<SequenceBlocks>& seqs, int columns) {
  std::vector<int32_t> t(seqs.size() * size_t(columns), 0);
  for (size_t s = 0; s < seqs.size(); ++s) {
    const std::vector<int>& b = seqs[s].blocks();
    if (int(b.size()) > columns) throw std::runtime_error("a sequence outgrew the block table");
    // With 4 columns, block 2 of sequence 1 lands at index 6.
    for (size_t c = 0; c < b.size(); ++c) t[s * size_t(columns) + c] = b[c];
  }
  return t;
}

}  // namespace tiny_lm
