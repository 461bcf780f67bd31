#include "tile/scratch.h"

#include <cstdlib>

namespace quarn::ryx::ryfa::detail {

Scratch& Scratch::of_this_thread() {
  thread_local Scratch s;
  return s;
}

void* Scratch::get(int slot, size_t bytes) {
  if (bytes <= size_[slot]) return block_[slot];
  // Round up, so that a slowly growing need does not reallocate every call.
  const size_t want = (bytes + bytes / 4 + 4095) & ~size_t(4095);
  void* p = std::aligned_alloc(64, want);
  if (p == nullptr) return nullptr;
  std::free(block_[slot]);
  block_[slot] = p;
  size_[slot] = want;
  return p;
}

Scratch::~Scratch() {
  for (void* p : block_) std::free(p);
}

}  // namespace quarn::ryx::ryfa::detail
