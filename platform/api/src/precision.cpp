/*
 * Answers per-context switches and the op count, giving false or 0 when the context has no state,
 * and turns source positions into short labels or flat dump names.
 */
#include "ryxapi/precision.h"

#include <cstring>

#include "state.h"

namespace quarn::ryx::api {

bool api_infrastructure::should_check_precision(Context* ctx, const std::string&) {
  const ContextImpl::State* st = state_of(ctx);
  return st && st->check_precision;
}

int _get_ctx_opcount(Context* ctx) {
  const ContextImpl::State* st = state_of(ctx);
  return st ? st->opcount.load(std::memory_order_relaxed) : 0;
}

bool _get_checksum_accelerate_flag(Context* ctx) {
  const ContextImpl::State* st = state_of(ctx);
  return st && st->checksum_accelerate;
}

std::string short_file_path(const char* file, int line) {
  std::string f = file ? file : "";
  // A path of the operator tree keeps its part from "infer_ops/" on.
  const size_t at = f.find("infer_ops/");
  if (at != std::string::npos) f = f.substr(at);
  return f + ":" + std::to_string(line);
}

std::string npy_short_file_path(const char* file, int line) {
  std::string s = short_file_path(file, line);
  for (char& c : s)
    if (c == '/' || c == ':') c = '_';
  return s + ".npy";
}

}  // namespace quarn::ryx::api
