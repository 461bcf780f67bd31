#include "infer_ops/sort.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <numeric>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/cast.h"
#include "kernels/basic/sort.h"
#include "src/wrapper/basic/sort_radix.h"

namespace infer_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/basic/sort";
// The host path could not get its two row buffers.
constexpr int kHostBufferLine = 276;

// Rows of at least this many keys go to the radix sort.
constexpr long kRadixRow = 8193;

// Rows shorter than this go to the short-row kernel.
template <class T, class TID>
constexpr long short_row_bound() {
  return sizeof(T) <= 4 && sizeof(TID) <= 4 ? 769 : 385;
}

template <class T>
constexpr bool is_half_v = std::is_same_v<T, float16> || std::is_same_v<T, bfloat16>;

// ---------------------------------------------------------------------------
// Host path.

// The element type of the host's comparison copy.
template <class T>
using comparison_t =
    std::conditional_t<std::is_same_v<T, float16>, float,
                       std::conditional_t<std::is_same_v<T, bfloat16>, bfloat16, T>>;

// Classes of floating keys, in ascending order.
enum FloatClass { NEG_NAN, NEG_INF, FINITE, POS_INF, POS_NAN };

inline FloatClass class_of(float v) {
  if (std::isnan(v)) return std::signbit(v) ? NEG_NAN : POS_NAN;
  if (std::isinf(v)) return v < 0 ? NEG_INF : POS_INF;
  return FINITE;
}

// The strict weak order of the sort: does a come before b?
template <class C>
bool comes_before(C a, C b, bool descending) {
  if constexpr (std::is_same_v<C, float> || std::is_same_v<C, bfloat16>) {
    const float fa = float(a), fb = float(b);
    const FloatClass ca = class_of(fa), cb = class_of(fb);
    if (ca != cb) return descending ? ca > cb : ca < cb;
    if (ca != FINITE) return false;  // NaNs of one sign, equal infinities
    return descending ? fa > fb : fa < fb;
  } else {
    return descending ? a > b : a < b;
  }
}

// Each row: its comparison copy through cast, the positions sorted by the
// copy at those positions, then the keys gathered from x.
template <class T, class TID>
int cpu_wrapper(Context* ctx, const T* x, T* y, TID* index, long m, long n, bool descending) {
  using C = comparison_t<T>;
  std::unique_ptr<C[]> keys(new (std::nothrow) C[size_t(n)]);
  std::unique_ptr<TID[]> positions(new (std::nothrow) TID[size_t(n)]);
  if (!keys) return fw::null_scratch(ctx, kFile, kHostBufferLine, keys.get());
  if (!positions) return fw::null_scratch(ctx, kFile, kHostBufferLine, positions.get());
  const C* k = keys.get();
  TID* pos = positions.get();
  for (long r = 0; r < m; ++r) {
    const T* xr = x + r * n;
    INFER_OPS_NESTED(ctx, kFile, 278, (cast<T, C>(ctx, xr, keys.get(), n)));
    std::iota(pos, pos + n, TID(0));
    std::sort(pos, pos + n, [&](TID a, TID b) { return comes_before(k[a], k[b], descending); });
    std::copy(pos, pos + n, index + r * n);
    T* yr = y + r * n;
    for (long j = 0; j < n; ++j) yr[j] = xr[pos[j]];
  }
  return quarn::ryx::api::SUCCESS;
}

// ---------------------------------------------------------------------------
// Device path.

// The radix key type of the operator's key type.
template <class T>
using radix_key_t = std::conditional_t<is_half_v<T>, float, T>;

// Long rows of 2-byte float keys: widened into float scratch, sorted there by
// the float radix sort, and the keys of x gathered by the sorted positions.
// The three launches run in this order on the context's stream.
template <class T, class TID>
int ryx3_long_half_rows(Context* ctx, const T* x, T* y, TID* index, long m, long n, int ascending) {
  const size_t p = size_t(m) * size_t(n);
  quarn::ryx::api::ctx_guard guard(ctx);
  float* keys = guard.alloc_l3_or_gm<float>(p);
  if (keys == nullptr) return fw::null_scratch(ctx, kFile, 319, keys);
  float* sorted = guard.alloc_l3_or_gm<float>(p);
  if (sorted == nullptr) return fw::null_scratch(ctx, kFile, 321, sorted);
  if (int s = fw::launch(ctx, kFile, 323, ctx->_ncluster, 64, [&] {
        return ryx3::__device_stub__infer_sort_widen_key<T>(x, keys, long(p));
      }))
    return s;
  INFER_OPS_NESTED(
      ctx, kFile, 327,
      (radix_sort_kernel_invoke<float, TID, 1>::eval(ctx, keys, sorted, index, m, n, ascending)));
  return fw::launch(ctx, kFile, 329, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_sort_gather_key<T, TID>(x, y, index, m, n);
  });
}

template <class T, class TID>
int ryx3_wrapper(Context* ctx, const T* x, T* y, TID* index, long m, long n, bool descending) {
  const int ascending = descending ? 0 : 1;
  if (n >= kRadixRow) {
    if constexpr (is_half_v<T>) {
      return ryx3_long_half_rows(ctx, x, y, index, m, n, ascending);
    } else {
      const int s =
          radix_sort_kernel_invoke<radix_key_t<T>, TID, 1>::eval(ctx, x, y, index, m, n, ascending);
      if (s != 0) {
        quarn::ryx::api::_log_kernel_fail(ctx, kFile, 335, s);
        return quarn::ryx::api::RUNTIME_ERROR;
      }
      return quarn::ryx::api::SUCCESS;
    }
  }
  if (n < short_row_bound<T, TID>()) {
    return fw::launch(ctx, kFile, 344, ctx->_ncluster, 64, [&] {
      return ryx3::__device_stub__infer_sort_large_m<T, TID>(x, y, index, m, n, descending);
    });
  }
  return fw::launch(ctx, kFile, 340, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_sort_large_n<T, TID>(x, y, index, m, n, descending);
  });
}

}  // namespace

template <typename T, typename TID>
int sort(Context* ctx, const T* x, T* y, TID* index, long m, long n, bool descending) {
  using namespace quarn::ryx::api;
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TID>("sort", x, y, index, m, n, descending, fw::l3_size);
  // Both sizes positive, their product representable, positions representable
  // in TID, and the older devices' 32-bit element counts.
  long p = 0;
  if (__builtin_mul_overflow(m, n, &p)) return call.invalid_shape(357, {m, n});
  const bool narrow_device = ctx->_dev.type_ == RYX1 || ctx->_dev.type_ == RYX2;
  const bool positions_fit = sizeof(TID) >= 8 || n <= 2147483648L;
  if (m < 1 || n < 1 || (narrow_device && p > 2147483647L) || !positions_fit)
    return call.invalid_shape(357, {p});
  if (int s = call.in<T>("x", x, p, 358)) return s;
  if (int s = call.out<T>("y", y, p, 358)) return s;
  if (int s = call.out<TID>("index", index, p, 359)) return s;
  // Keys are gathered from x by the sorted positions after y and index are
  // written: neither output may share memory with x or with the other.
  if (int s = call.apart(360, "y", y, p, "x", x, p)) return s;
  if (int s = call.apart(360, "index", index, p, "x", x, p)) return s;
  if (int s = call.apart(360, "index", index, p, "y", y, p)) return s;
  return call.dispatch(
      366, [&] { return cpu_wrapper(ctx, x, y, index, m, n, descending); },
      [&] { return ryx3_wrapper(ctx, x, y, index, m, n, descending); });
}

#define INFER_OPS_SORT(T, TID) \
  template INFER_OPS_EXPORT int sort<T, TID>(Context*, const T*, T*, TID*, long, long, bool);
INFER_OPS_SORT(float, int)
INFER_OPS_SORT(float, long)
INFER_OPS_SORT(float16, int)
INFER_OPS_SORT(float16, long)
INFER_OPS_SORT(bfloat16, int)
INFER_OPS_SORT(bfloat16, long)
INFER_OPS_SORT(int, int)
INFER_OPS_SORT(int, long)
INFER_OPS_SORT(long, int)
INFER_OPS_SORT(long, long)

}  // namespace infer_ops
