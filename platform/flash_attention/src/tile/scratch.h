// Working memory of the tile kernels: a few 64-byte aligned blocks per
// thread, kept between calls and grown when a call needs more. It is the
// library's own host memory, never the caller's device scratch.
#pragma once

#include <cstddef>

namespace quarn::ryx::ryfa::detail {

class Scratch {
 public:
  static constexpr int kSlots = 10;

  // The calling thread's blocks.
  static Scratch& of_this_thread();

  // Block `slot` with room for `bytes`; its contents are undefined. Null when
  // the memory cannot be had.
  void* get(int slot, size_t bytes);

  ~Scratch();

 private:
  void* block_[kSlots] = {};
  size_t size_[kSlots] = {};
};

}  // namespace quarn::ryx::ryfa::detail
