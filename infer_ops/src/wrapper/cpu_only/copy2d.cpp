// Copy of a block of rows between buffers whose rows lie at different strides.
#include <cstdint>
#include <cstring>

#include "framework/framework.h"
#include "src/wrapper/cpu_only/cpu_ops.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops::cpu_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/cpu_only/copy2d";

}  // namespace

template <typename T>
int copy2d(Context* ctx, const T* src, T* dst, int64_t rows, int64_t src_stride,
           int64_t dst_stride, int64_t cols) {
  using namespace quarn::ryx::api;
  if (ctx == nullptr) return INVALID_PARAM;
  if (!on_cpu(ctx, kFile, 27)) return NOT_IMPLEMENT;
  if (rows <= 0) return SUCCESS;
  // A negative column count would become a huge byte count.
  if (cols < 0) {
    _log_compare_fail(ctx, kFile, 28, fw::text(cols), ">=", fw::text(0));
    return INVALID_PARAM;
  }
  if (cols == 0) return SUCCESS;
  for (int64_t r = 0; r < rows; ++r)
    std::memcpy(dst + r * dst_stride, src + r * src_stride, size_t(cols) * sizeof(T));
  return SUCCESS;
}

#define CPU_OPS_COPY2D(T) \
  template int copy2d<T>(Context*, const T*, T*, int64_t, int64_t, int64_t, int64_t);
CPU_OPS_COPY2D(float)
CPU_OPS_COPY2D(float16)
CPU_OPS_COPY2D(bfloat16)
CPU_OPS_COPY2D(double)
CPU_OPS_COPY2D(int)
CPU_OPS_COPY2D(short)
CPU_OPS_COPY2D(long)
CPU_OPS_COPY2D(signed char)
CPU_OPS_COPY2D(unsigned char)
CPU_OPS_COPY2D(bool)

}  // namespace infer_ops::cpu_ops
