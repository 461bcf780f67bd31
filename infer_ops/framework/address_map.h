// The device address maps: which addresses are global memory (GM) or the
// on-chip L3 window on each device type. Region validation and the trace's
// pointer labels both use it.
#pragma once

#include <cstdint>

#include "ryxapi/types.h"

namespace quarn::ryx::api {

enum PointerEnum { INVALID = 0, GM = 1, L3 = 2, NIL = 3, HOST = 4 };

inline PointerEnum pointer_kind(int device, uint64_t a) {
  if (a == 0) return NIL;
  const uint32_t hi = uint32_t(a >> 32);
  const uint32_t lo = uint32_t(a);
  switch (device) {
    case CPU:
      return HOST;
    case RYX1:
      if (hi == 2 || hi == 3 || hi == 6 || hi == 7) return GM;
      if ((hi == 0 || hi == 4) && (lo & 0xFF000000u) == 0xC0000000u) return L3;
      return INVALID;
    case RYX2:
      if (hi == 0 && (lo & 0xFC000000u) == 0xC0000000u) return L3;
      if ((a >> 35) == 1) return GM;
      return INVALID;
    case RYX3:
      if (hi == 0 && lo >= 0x90000000u && lo < 0x96000000u) return L3;
      if (a & 0x4000000000ull) return GM;
      return INVALID;
    case RYX4:
    case RYX5:
      if (hi == 0 && lo >= 0x90000000u && lo < 0x96000000u) return L3;
      if ((hi & 0xFFu) >= 0x40u && (hi & 0xFFu) <= 0xDFu) return GM;
      return INVALID;
    default:
      return INVALID;
  }
}

inline PointerEnum pointer_kind(int device, const void* p) {
  return pointer_kind(device, uint64_t(reinterpret_cast<uintptr_t>(p)));
}

}  // namespace quarn::ryx::api
