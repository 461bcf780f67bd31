// Helpers shared by the host-only utilities: how an element is widened to
// float and stored back, and the refusal of a context that is not a CPU one.
#pragma once

#include <type_traits>

#include "framework/float16.h"
#include "ryxapi/context.h"
#include "ryxapi/report.h"

namespace infer_ops::cpu_ops {

// float16 widens exactly; bfloat16's 16 bits become the upper half of a float.
template <typename T>
inline float widen(T v) {
  return float(v);
}

// float16 through its constructor and bfloat16 with the half-up flag false, so
// the process-wide conversion modes apply.
template <typename T>
inline T narrow(float v) {
  if constexpr (std::is_same_v<T, bfloat16>)
    return bfloat16(v, false);
  else
    return T(v);
}

// True when ctx is a CPU context; otherwise the unimplemented device is
// reported at `line` of `file` and the caller returns NOT_IMPLEMENT.
inline bool on_cpu(quarn::ryx::api::Context* ctx, const char* file, int line) {
  if (ctx->_dev.type_ == quarn::ryx::api::CPU) return true;
  quarn::ryx::api::_log_unimplement(ctx, file, line);
  return false;
}

}  // namespace infer_ops::cpu_ops
