// Validation of a tensor argument's memory range against the device's
// address map, and its optional detail record.
#pragma once

#include <cstdint>

#include "address_map.h"
#include "elem_types.h"
#include "ryx/runtime.h"
#include "ryxapi/context.h"
#include "ryxapi/precision.h"
#include "ryxapi/records.h"

namespace quarn::ryx::api {

template <typename T>
void memory_region::init_detail(bool enable, int op_count, const char* file, int line,
                                const char* name, bool checksum_accelerate, const int* extra) {
  if (!enable) return;
  delete detail;
  detail = new region_detail();
  detail->name = name;
  detail->op_count = op_count;
  detail->dtype = infer_ops::fw::dtype_of<T>();
  detail->file_path = short_file_path(file, line);
  detail->npy_path = npy_short_file_path(file, line);
  detail->checksum_accelerate = checksum_accelerate;
  detail->extra = extra;
}

template <typename T>
bool memory_region::is_valid(Context* ctx) {
  if (ptr == nullptr) return false;
  if (shape.size() != strides.size()) return false;
  for (int64_t n : shape)
    if (n <= 0) return false;

  // Extent in elements, then in bytes, on every device type: a count whose
  // byte size leaves 64 bits, or a range that wraps the address space, cannot
  // describe memory the caller owns, and a host path would write past it.
  constexpr int64_t s = sizeof(T) == 1 ? 1 : sizeof(T) == 2 ? 2 : sizeof(T) <= 4 ? 4 : 8;
  int64_t lo = 0, hi = 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    int64_t step;
    if (__builtin_mul_overflow(shape[i] - 1, strides[i], &step)) return false;
    int64_t& side = strides[i] < 0 ? lo : hi;
    if (__builtin_add_overflow(side, step, &side)) return false;
  }
  int64_t diff;
  if (__builtin_sub_overflow(hi, lo, &diff)) return false;
  if ((__int128(diff) + 1) * s > __int128(INT64_MAX)) return false;
  const uint64_t span = uint64_t(diff + 1) * uint64_t(s);
  const __int128 base = __int128(reinterpret_cast<uintptr_t>(ptr));
  const __int128 first128 = base + __int128(lo) * s;
  if (first128 <= 0 || first128 + __int128(span) - 1 > __int128(UINTPTR_MAX)) return false;

  const int device = ctx->_dev.type_;
  if (device == CPU) return true;

  const uint64_t first = uint64_t(first128);
  const uint64_t last = first + uint64_t(hi - lo) * uint64_t(s);
  const PointerEnum k1 = pointer_kind(device, first);
  const PointerEnum k2 = pointer_kind(device, last);
  if (k1 == INVALID || k2 != k1) return false;
  const uint32_t h1 = uint32_t(first >> 32), h2 = uint32_t(last >> 32);
  bool mapped;
  switch (device) {
    case RYX1:
    case RYX2: mapped = h1 == h2; break;
    case RYX3:
    case RYX4:
    case RYX5: mapped = h1 <= h2; break;
    default: return false;
  }
  if (!mapped) return false;
  // The simulated devices also hold every range to the memory their runtime
  // reserved: a host pointer that happens to match the address map would
  // fault on the device, and here it would be host memory written by a kernel.
  if (device == RYX2 || device == RYX3)
    return ryx_is_device_range(reinterpret_cast<const void*>(uintptr_t(first)), size_t(span)) == 1;
  return true;
}

}  // namespace quarn::ryx::api
