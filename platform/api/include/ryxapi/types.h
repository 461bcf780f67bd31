// Basic enumerations of the operator-API library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#define RYXAPI_EXPORT __attribute__((visibility("default")))

namespace quarn::ryx::api {

enum DeviceType { CPU = 0, RYX1 = 1, RYX2 = 2, RYX3 = 3, RYX4 = 4, RYX5 = 5 };

enum Error_t {
  SUCCESS = 0,
  INVALID_PARAM = 1,
  RUNTIME_ERROR = 2,
  NO_ENOUGH_WORKSPACE = 3,
  NOT_IMPLEMENT = 4,
};

enum Dtype {
  FLOAT32 = 0,
  FLOAT16 = 1,
  INT32 = 2,
  INT16 = 3,
  INT8 = 4,
  INT64 = 5,
  BOOL = 6,
  UINT8 = 7,
  BFLOAT16 = 8,
  UINT32 = 9,
  DOUBLE = 10,
  INT_WITH_LL = 11,
  INT4 = 12,
  INT4_WO_INT8 = 13,
  INT4_WO_INT15 = 14,
  UINT4 = 15,
  RYBFLOAT16 = 16,
  UNSUPPORT_DT = 17,
};

// User hooks that replace the global-memory allocator of a context.
using GMAllocFunc = std::function<void*(size_t)>;
using GMFreeFunc = std::function<void()>;
using GMSaveFunc = std::function<void()>;

// Text of a device type for messages ("CPU", "RYX3", ...).
RYXAPI_EXPORT const char* device_type_name(int type);

}  // namespace quarn::ryx::api
