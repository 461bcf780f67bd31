// Host/device copies on a context's stream.
#pragma once

#include <cstdint>

#include "ryxapi/context.h"

namespace quarn::ryx::api {

// Queues a copy of `bytes` host bytes into device memory; the host bytes are
// taken at once, so `src` may be reused when the call returns. 0 on success.
RYXAPI_EXPORT int do_host2device(Context* ctx, const void* src, void* dst, int64_t bytes);
// Waits for the context's stream, then copies device bytes to the host.
RYXAPI_EXPORT int do_device2host(Context* ctx, const void* src, void* dst, int64_t bytes);

}  // namespace quarn::ryx::api
