// Symmetric integer codes of a vector scaled by its absolute maximum.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "framework/framework.h"
#include "src/wrapper/cpu_only/cpu_ops.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops::cpu_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/cpu_only/quantization";

}  // namespace

template <typename Tin, typename Tout>
int quantization(Context* ctx, const Tin* x, Tout* y, int64_t len, const float* max) {
  using namespace quarn::ryx::api;
  if (ctx == nullptr) return INVALID_PARAM;
  if (ctx->_dev.type_ != CPU) return INVALID_PARAM;  // refused without a report
  if (len > 0 && x == nullptr) {
    _log_compare_fail(ctx, kFile, 30, __wrapper_tostring(x), "!=", "nullptr");
    return INVALID_PARAM;
  }
  if (len > 0 && y == nullptr) {
    _log_compare_fail(ctx, kFile, 31, __wrapper_tostring(y), "!=", "nullptr");
    return INVALID_PARAM;
  }

  // A computed bound never falls below 1e-30, so an empty or all-zero input
  // still gives a finite scale; a caller's bound is used as given.
  float amax = 1e-30f;
  if (max != nullptr) {
    amax = *max;
  } else {
    for (int64_t i = 0; i < len; ++i) {
      const float a = std::fabs(widen(x[i]));
      if (a > amax) amax = a;  // NaN never raises it
    }
  }

  if constexpr (std::is_same_v<Tout, int>) {
    static_assert(std::is_same_v<Tin, float>);
    const std::vector<int> c = quant_vector<float, int>(x, len, amax, false);
    // 31-bit codes as two planes of 16-bit values: low 15 bits, then the rest
    // with the sign; c = high * 32768 + low.
    std::vector<int16_t> planes(2 * c.size());
    for (size_t i = 0; i < c.size(); ++i) {
      planes[i] = int16_t(c[i] & 0x7FFF);
      planes[c.size() + i] = int16_t(c[i] >> 15);
    }
    if (!planes.empty()) std::memcpy(y, planes.data(), planes.size() * sizeof(int16_t));
  } else {
    std::vector<Tout> codes(static_cast<size_t>(len));  // a negative len throws length_error
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = quant_fp32<Tout>(widen(x[i]), amax, false);
    if (!codes.empty()) std::memcpy(y, codes.data(), codes.size() * sizeof(Tout));
  }
  return SUCCESS;
}

template int quantization<float, int>(Context*, const float*, int*, int64_t, const float*);
template int quantization<float, short>(Context*, const float*, short*, int64_t, const float*);
template int quantization<float, signed char>(Context*, const float*, signed char*, int64_t,
                                              const float*);
template int quantization<float16, short>(Context*, const float16*, short*, int64_t, const float*);
template int quantization<float16, signed char>(Context*, const float16*, signed char*, int64_t,
                                                const float*);

}  // namespace infer_ops::cpu_ops
