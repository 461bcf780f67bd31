// The per-call guard of an operator: it owns the call's trace record and the
// copies of the regions kept for precision checks, and emits the trace.
#pragma once

#include <map>
#include <string>

#include "ryxapi/context.h"
#include "ryxapi/records.h"

namespace quarn::ryx::api {

class ContextStackGuard {
 public:
  RYXAPI_EXPORT ContextStackGuard(Context* ctx, std::string name);
  RYXAPI_EXPORT ~ContextStackGuard();
  ContextStackGuard(const ContextStackGuard&) = delete;
  ContextStackGuard& operator=(const ContextStackGuard&) = delete;

  // Starts the profile of one operator call.
  RYXAPI_EXPORT void profile(const std::string& op);
  // Prints the filled trace record as one line and keeps it for diagnostics.
  RYXAPI_EXPORT void trace();

  Context* _ctx;
  std::string _name;
  function_info _info;
  std::map<std::string, memory_region> _regions;
};

}  // namespace quarn::ryx::api
