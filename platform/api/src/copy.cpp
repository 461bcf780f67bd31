#include "ryxapi/copy.h"

#include <cstring>

#include "ryx/runtime.h"

namespace quarn::ryx::api {
namespace {

// The checks both directions share; on a CPU context both sides are host
// memory and the copy is made at once. Returns -1 when the device copy is due.
int host_side(Context* ctx, const void* src, void* dst, int64_t bytes) {
  if (ctx == nullptr || bytes < 0) return RYX_ERROR_INVALID_VALUE;
  if (bytes == 0) return 0;
  if (ctx->_dev.type_ != CPU) return -1;
  if (src == nullptr || dst == nullptr) return RYX_ERROR_INVALID_POINTER;
  std::memcpy(dst, src, size_t(bytes));
  return 0;
}

}  // namespace

int do_host2device(Context* ctx, const void* src, void* dst, int64_t bytes) {
  if (const int st = host_side(ctx, src, dst, bytes); st >= 0) return st;
  return ryx_memcpy_async(dst, src, size_t(bytes), RYX_HOST_TO_DEVICE, ctx->ryx_stream);
}

int do_device2host(Context* ctx, const void* src, void* dst, int64_t bytes) {
  if (const int st = host_side(ctx, src, dst, bytes); st >= 0) return st;
  if (int st = ryx_memcpy_async(dst, src, size_t(bytes), RYX_DEVICE_TO_HOST, ctx->ryx_stream))
    return st;
  return ryx_wait(ctx->ryx_stream);
}

}  // namespace quarn::ryx::api
