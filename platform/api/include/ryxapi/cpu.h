// The CPU thread pool that host reference paths may split rows over.
#pragma once

#include <cstdint>
#include <functional>

#include "ryxapi/types.h"

namespace quarn::ryx::api::cpu {

RYXAPI_EXPORT int get_num_threads();
// The pool thread number of the caller (0 outside the pool).
RYXAPI_EXPORT int get_thread_num();
RYXAPI_EXPORT bool in_parallel_region();

namespace internal {
RYXAPI_EXPORT void set_thread_num(int n);
// Calls f(b, e) on sub-ranges that together cover [begin, end), each at least
// `grain` long (grain 0: the pool picks), and returns when all have returned.
RYXAPI_EXPORT void invoke_parallel(int64_t begin, int64_t end, int64_t grain,
                                   const std::function<void(int64_t, int64_t)>& f);
}  // namespace internal

}  // namespace quarn::ryx::api::cpu
