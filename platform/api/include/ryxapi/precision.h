// Precision-check queries the operator call sequence makes per region.
#pragma once

#include <string>

#include "ryxapi/context.h"

namespace quarn::ryx::api {

namespace api_infrastructure {
RYXAPI_EXPORT bool should_check_precision(Context* ctx, const std::string& op);
}  // namespace api_infrastructure

// The context's operation counter: advances once per operator call.
RYXAPI_EXPORT int _get_ctx_opcount(Context* ctx);
RYXAPI_EXPORT bool _get_checksum_accelerate_flag(Context* ctx);
// "<path below the operator tree>:<line>", for example "basic/cast:136".
RYXAPI_EXPORT std::string short_file_path(const char* file, int line);
// The dump file name of a region: the short path with '/' and ':' as '_', ".npy".
RYXAPI_EXPORT std::string npy_short_file_path(const char* file, int line);

}  // namespace quarn::ryx::api
