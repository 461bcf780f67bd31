// Where a device pointer of the block runtime's tests lies: the RYX3 L3
// arena, or global memory (address bit 38).
#pragma once

#include <cstdint>

namespace block_core_test {

inline bool in_l3(const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a >= 0x90000000u && a < 0x96000000u;
}
inline bool in_gm(const void* p) { return (reinterpret_cast<uintptr_t>(p) >> 38) & 1; }

}  // namespace block_core_test
