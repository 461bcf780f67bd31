// Failure reports of the operators. Each prints one line to standard error and
// is kept in a small ring per context, so tests can tell which check failed.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "ryxapi/context.h"
#include "ryxapi/guard.h"
#include "ryxapi/records.h"

namespace quarn::ryx::api {

RYXAPI_EXPORT void _log_compare_fail(Context* ctx, const char* file, int line,
                                     const std::string& lhs, const std::string& op,
                                     const std::string& rhs);
RYXAPI_EXPORT void _log_invalid_shape(Context* ctx, const char* file, int line,
                                      const std::vector<long>& shape);
RYXAPI_EXPORT void _log_invalid_shape(Context* ctx, const char* file, int line,
                                      const std::initializer_list<long>& shape);
RYXAPI_EXPORT void _log_invalid_memory(Context* ctx, memory_region& region);
RYXAPI_EXPORT void _log_unimplement(Context* ctx, const char* file, int line);
RYXAPI_EXPORT void _log_kernel_fail(Context* ctx, const char* file, int line, int status);
// Records a valid region of the current call; prints nothing.
RYXAPI_EXPORT void _log_memory(ContextStackGuard& guard, Context* ctx, memory_region& region);

// What the library remembers of a context's recent calls.
namespace diag {

struct Report {
  std::string kind;  // "compare_fail", "invalid_shape", "invalid_memory", "unimplement", "kernel_fail"
  std::string file;  // the operator source; for regions without detail, empty
  int line = 0;      // 0 for regions without detail
  std::vector<std::string> texts;  // compare: lhs, op, rhs; shape: sizes; memory: name; kernel: status
};

inline constexpr size_t kRingSize = 32;

// Oldest first, at most kRingSize.
RYXAPI_EXPORT std::vector<Report> reports(const Context* ctx);
RYXAPI_EXPORT std::vector<std::string> traces(const Context* ctx);
// Names of the regions passed to _log_memory, oldest first (same ring size).
RYXAPI_EXPORT std::vector<std::string> logged_regions(const Context* ctx);
RYXAPI_EXPORT void clear(Context* ctx);
// How often debug_level() was asked.
RYXAPI_EXPORT int debug_level_queries(const Context* ctx);

// Precision checking and the checksum-accelerate flag, off by default.
RYXAPI_EXPORT void set_check_precision(Context* ctx, bool on);
RYXAPI_EXPORT void set_checksum_accelerate(Context* ctx, bool on);

}  // namespace diag
}  // namespace quarn::ryx::api
