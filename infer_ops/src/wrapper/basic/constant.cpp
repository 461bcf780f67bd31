/*
 * Writes one value to len elements of x. The output range is checked before dispatch chooses
 * between a plain host loop and a single launched kernel, so neither path starts on a range the
 * check refused.
 */
#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "kernels/basic/fill_copy.h"

namespace infer_ops {
namespace {
constexpr const char* kFile = "infer_ops/src/wrapper/basic/constant";
}  // namespace

template <typename T>
int constant(Context* ctx, T* x, int64_t len, T value) {
  // Tested before anything else, since the device path reads ctx->_ncluster.
  if (ctx == nullptr) return quarn::ryx::api::INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("constant", x, len, value, fw::l3_size);
  if (int s = call.out<T>("x", x, len, 34)) return s;
  return call.dispatch(
      42,
      [&] {
        for (int64_t i = 0; i < len; ++i) x[i] = value;
        return 0;
      },
      [&] {
        return fw::launch(ctx, kFile, 24, ctx->_ncluster, 64, [&] {
          // len stays a count of elements although x is passed as char*; T carries the width.
          return ryx3::__device_stub__infer_constant<T>(reinterpret_cast<char*>(x), len, value);
        });
      });
}

#define INFER_OPS_CONSTANT(T) template INFER_OPS_EXPORT int constant<T>(Context*, T*, int64_t, T);
INFER_OPS_CONSTANT(float)
INFER_OPS_CONSTANT(double)
INFER_OPS_CONSTANT(float16)
INFER_OPS_CONSTANT(bfloat16)
INFER_OPS_CONSTANT(int)
INFER_OPS_CONSTANT(short)
INFER_OPS_CONSTANT(signed char)
INFER_OPS_CONSTANT(unsigned char)
INFER_OPS_CONSTANT(long)
INFER_OPS_CONSTANT(bool)

}  // namespace infer_ops
