#include "infer_ops/cast.h"

#include <cstring>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "kernels/basic/cast.h"
#include "src/wrapper/basic/cast_rules.h"

namespace infer_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/basic/cast";

// Host path: the pair's rule on every element, in ascending order.
template <class Tin, class Tout>
int cpu_wrapper(const Tin* x, Tout* y, int64_t len, bool ryx3) {
  constexpr bool plain_copy = std::is_same_v<Tin, Tout> && !std::is_same_v<Tin, float16> &&
                              !std::is_same_v<Tin, bfloat16>;
  if constexpr (plain_copy) {
    // Bit-exact, bool bytes unchanged; x may equal y.
    std::memmove(y, x, size_t(len) * sizeof(Tin));
  } else {
    const auto* src = reinterpret_cast<const cast_rules::source_t<Tin>*>(x);
    for (int64_t i = 0; i < len; ++i) y[i] = cast_rules::convert<Tin, Tout>(src[i], ryx3);
  }
  return quarn::ryx::api::SUCCESS;
}

// One kernel from x into y on the context's stream.
template <class Tin, class Tout>
int direct(Context* ctx, const Tin* x, Tout* y, int64_t len) {
  return fw::launch(ctx, kFile, 84, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_cluster_cast_tv3<Tin, Tout>(x, y, len);
  });
}

template <class Tin, class Tout>
constexpr bool refused_on_ryx3() {
  constexpr bool bf16_in = std::is_same_v<Tin, bfloat16> &&
                           (std::is_same_v<Tout, short> || std::is_same_v<Tout, int>);
  constexpr bool bf16_out = std::is_same_v<Tout, bfloat16> &&
                            (std::is_same_v<Tin, short> || std::is_same_v<Tin, int>);
  return bf16_in || bf16_out;
}

}  // namespace

// The directions of a conversion that goes through float in two kernels.
enum CType { TO_FLOAT16 = 1, FROM_FLOAT16 = 2 };

template <class Tin, class Tout, CType C>
struct ryx3_wrapper_helper {
  static int do_cast(Context* ctx, const Tin* x, Tout* y, int64_t len) {
    constexpr int no_scratch_line = C == FROM_FLOAT16 ? 95 : 108;
    constexpr int first_step_line = C == FROM_FLOAT16 ? 97 : 110;
    quarn::ryx::api::ctx_guard guard(ctx);
    float* scratch = guard.alloc<float>(size_t(len));
    if (scratch == nullptr) return fw::null_scratch(ctx, kFile, no_scratch_line, scratch);
    INFER_OPS_NESTED(ctx, kFile, first_step_line, (direct<Tin, float>(ctx, x, scratch, len)));
    // The stream orders the second kernel behind the first; the scratch goes
    // back when the guard closes, and later users of it queue behind both.
    return direct<float, Tout>(ctx, scratch, y, len);
  }
};

namespace {

template <class Tin, class Tout>
int ryx3_wrapper(Context* ctx, const Tin* x, Tout* y, int64_t len) {
  if constexpr (std::is_same_v<Tin, Tout>) {
    if (static_cast<const void*>(x) == static_cast<const void*>(y)) return quarn::ryx::api::SUCCESS;
    // The region checks bound len * sizeof(Tin) by the address map, so the
    // byte count cannot overflow.
    return copy<signed char>(ctx, reinterpret_cast<const signed char*>(x),
                             reinterpret_cast<signed char*>(y), len * int64_t(sizeof(Tin)));
  } else if constexpr (refused_on_ryx3<Tin, Tout>()) {
    quarn::ryx::api::_log_unimplement(ctx, kFile, 69);
    return quarn::ryx::api::NOT_IMPLEMENT;
  } else if constexpr (ryx3::cast_has_kernel<Tin, Tout>()) {
    return direct<Tin, Tout>(ctx, x, y, len);
  } else if constexpr (std::is_same_v<Tin, float16>) {
    return ryx3_wrapper_helper<Tin, Tout, FROM_FLOAT16>::do_cast(ctx, x, y, len);
  } else {
    static_assert(std::is_same_v<Tout, float16>, "every other pair has a route");
    return ryx3_wrapper_helper<Tin, Tout, TO_FLOAT16>::do_cast(ctx, x, y, len);
  }
}

}  // namespace

template <typename Tin, typename Tout>
int cast(Context* ctx, const Tin* x, Tout* y, int64_t len) {
  if (ctx == nullptr) return quarn::ryx::api::INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<Tin, Tout>("cast", x, y, len, fw::l3_size);
  if (int s = call.in<Tin>("x", x, len, 136)) return s;
  if (int s = call.out<Tout>("y", y, len, 137)) return s;
  // The device record is read once: it picks the route and the host numerics.
  const quarn::ryx::api::Device dev = ctx->_dev;
  const bool ryx3_numerics = dev.type_compared_to_cpu == quarn::ryx::api::RYX3;
  switch (dev.type_) {
    case quarn::ryx::api::CPU: return cpu_wrapper(x, y, len, ryx3_numerics);
    case quarn::ryx::api::RYX3: return ryx3_wrapper(ctx, x, y, len);
    default: return call.unimplemented(147);
  }
}

#define INFER_OPS_CAST(A, B) \
  template INFER_OPS_EXPORT int cast<A, B>(Context*, const A*, B*, int64_t);
#define INFER_OPS_CAST_FROM(A)          \
  INFER_OPS_CAST(A, float)              \
  INFER_OPS_CAST(A, float16)            \
  INFER_OPS_CAST(A, bfloat16)           \
  INFER_OPS_CAST(A, bool)               \
  INFER_OPS_CAST(A, signed char)        \
  INFER_OPS_CAST(A, short)              \
  INFER_OPS_CAST(A, int)                \
  INFER_OPS_CAST(A, long)               \
  INFER_OPS_CAST(A, unsigned char)      \
  INFER_OPS_CAST(A, double)
INFER_OPS_CAST_FROM(float)
INFER_OPS_CAST_FROM(float16)
INFER_OPS_CAST_FROM(bfloat16)
INFER_OPS_CAST_FROM(bool)
INFER_OPS_CAST_FROM(signed char)
INFER_OPS_CAST_FROM(short)
INFER_OPS_CAST_FROM(int)
INFER_OPS_CAST_FROM(long)
INFER_OPS_CAST_FROM(unsigned char)
INFER_OPS_CAST_FROM(double)

}  // namespace infer_ops
