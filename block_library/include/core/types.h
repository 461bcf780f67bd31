// Element types of the block library's tensors, the memory kinds of scratch
// requests, and the element type a collective moves a tensor's data as.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ryxcl/ryxcl.h"

#define DMT_EXPORT __attribute__((visibility("default")))
// Header-only members that every caller instantiates for itself: the library
// keeps its own copies to itself instead of exporting each one it happens to
// emit.
#define DMT_HIDDEN __attribute__((visibility("hidden")))

namespace quarn::ryx::dmtblock {

enum DataType : int {
  DT_INVALID = 0,
  DT_FLOAT = 1,
  DT_FLOAT16 = 2,
  DT_INT32 = 3,
  DT_INT16 = 4,
  DT_INT8 = 5,
  DT_INT64 = 6,
  DT_INT4 = 7,  // packed 4-bit integers: views only, no byte size
  DT_BFLOAT16 = 8,
};

// True when no extent of a tensor shape is negative (a shape that describes
// memory at all).
inline bool dims_non_negative(const std::vector<int64_t>& shape) {
  for (int64_t d : shape)
    if (d < 0) return false;
  return true;
}

enum AllocType : int {
  L3 = 0,  // on-chip L3, served from global memory when L3 is full
  GM = 1,  // device global memory
};

// Bytes of one element; 0 for the types without a byte size (DT_INVALID,
// DT_INT4, values outside the enumeration).
inline size_t data_type_size(DataType t) {
  switch (t) {
    case DT_FLOAT: return 4;
    case DT_FLOAT16: return 2;
    case DT_INT32: return 4;
    case DT_INT16: return 2;
    case DT_INT8: return 1;
    case DT_INT64: return 8;
    case DT_BFLOAT16: return 2;
    default: return 0;
  }
}

// The collective element type of a tensor's data. 16-bit integers travel as
// 2-byte values and 8-bit integers as bytes, so data is moved at its own
// width. Types without one map to a value the collective library refuses.
inline RYXCLDataType dmt2VoclType(DataType t) {
  switch (t) {
    case DT_FLOAT: return RYXCL_FLOAT;
    case DT_FLOAT16: return RYXCL_FLOAT16;
    case DT_INT32: return RYXCL_INT32;
    case DT_INT16: return RYXCL_FLOAT16;
    case DT_INT8: return RYXCL_UINT8;
    case DT_INT64: return RYXCL_INT64;
    case DT_BFLOAT16: return RYXCL_BFLOAT16;
    default: return RYXCLDataType(-1);
  }
}

}  // namespace quarn::ryx::dmtblock
