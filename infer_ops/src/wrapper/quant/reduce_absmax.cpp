#include "kernels/quant/reduce_absmax.h"

#include <cmath>
#include <tuple>
#include <vector>

#include "framework/framework.h"
#include "framework/scratch.h"
#include "infer_ops/cast.h"
#include "infer_ops/quant.h"
#include "infer_ops/transpose.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/quant/reduce_absmax";
constexpr int kCastLine = 364;
constexpr int kPlanLine = 204;
constexpr int kPlanStatusLine = 422;
constexpr int kScratchLine = 432;
constexpr int kTransposeLine = 435;
constexpr int kTransposedPlanLine = 442;
constexpr int kOuterLine = 474;
constexpr int kLaunchLine = 476;

// One reduction of the device path: (outer, reduced, inner, source, destination).
using PlanEntry = std::tuple<int64_t, int64_t, int64_t, float16*, float*>;
using Plan = std::vector<PlanEntry>;

// The output index of input element i: its coordinates over xshape, each
// taken modulo its output extent (0 on the reduced axes), flattened over the
// output shape. `inside` tells whether every coordinate lies below its output
// extent.
int64_t get_reduce_id(const std::vector<int64_t>& xshape, const std::vector<int64_t>& yshape,
                      int64_t i, bool* inside) {
  int64_t id = 0, stride = 1;
  bool in = true;
  for (size_t k = xshape.size(); k-- > 0;) {
    const int64_t c = i % xshape[k];
    i /= xshape[k];
    in = in && c < yshape[k];
    id += (c % yshape[k]) * stride;
    stride *= yshape[k];
  }
  if (inside != nullptr) *inside = in;
  return id;
}

// The reference: every element's magnitude against its output's maximum so
// far, in storage order; maxima start at 0 and a NaN never replaces one.
int cpu_wrapper(Context* ctx, const float16* x, float* y, const std::vector<int64_t>& xshape,
                const std::vector<int64_t>& yshape, int64_t numel, int64_t out_numel) {
  std::vector<float> wide(size_t(numel), 0.0f);
  if (const int s = cast<float16, float>(ctx, x, wide.data(), numel))
    return fw::nested_failed(ctx, kFile, kCastLine, s);
  std::vector<float> result(size_t(out_numel), 0.0f);
  for (int64_t i = 0; i < numel; ++i) {
    const int64_t k = get_reduce_id(xshape, yshape, i, nullptr);
    const float v = std::fabs(wide[size_t(i)]);
    if (v > result[size_t(k)]) result[size_t(k)] = v;
  }
  std::copy(result.begin(), result.end(), y);
  return SUCCESS;
}

// Whether the listed axes are not one run of neighbours.
bool need_transpose(const std::vector<int64_t>& axes) {
  if (axes.size() == 1) return false;
  return axes.back() - axes.front() + 1 != int64_t(axes.size());
}

// The listed axes gathered, in their order, just below the largest of them
// (positions A - q + 1 .. A); the other axes keep their order around them.
void get_transposed_shape(const std::vector<int64_t>& xshape, const std::vector<int64_t>& axes,
                          std::vector<int64_t>& shape, std::vector<int64_t>& new_axes,
                          std::vector<int64_t>& permute) {
  const int64_t rank = int64_t(xshape.size()), q = int64_t(axes.size());
  const int64_t last = axes.back();
  std::vector<char> listed(size_t(rank), 0);
  for (int64_t a : axes) listed[size_t(a)] = 1;
  std::vector<int64_t> kept;
  for (int64_t a = 0; a < rank; ++a)
    if (!listed[size_t(a)]) kept.push_back(a);
  permute.clear();
  const int64_t before = last - q + 1;  // kept axes placed before the listed ones
  for (int64_t p = 0; p < before; ++p) permute.push_back(kept[size_t(p)]);
  for (int64_t a : axes) permute.push_back(a);
  for (size_t p = size_t(before); p < kept.size(); ++p) permute.push_back(kept[p]);
  shape.clear();
  for (int64_t a : permute) shape.push_back(xshape[size_t(a)]);
  new_axes.clear();
  for (int64_t p = before; p <= last; ++p) new_axes.push_back(p);
}

// The reductions over (shape, output shape): extent-1 axes dropped,
// neighbours of one kind merged, one entry per reduced group. The device
// reduces exactly one group that nothing but extent-1 axes follows; no group
// (more than one element) or several are not implemented: 4.
int get_reduce_execution_plan_plugin(ctx_guard&, Context* ctx, const std::vector<int64_t>& shape,
                                     const std::vector<int64_t>& yshape, float16* src, float* dst,
                                     Plan& plan) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] != 1) pairs.emplace_back(shape[i], yshape[i]);
  plan.clear();
  if (pairs.empty()) return SUCCESS;
  for (size_t i = 0; i + 1 < pairs.size();) {
    const bool kept_a = pairs[i].first == pairs[i].second;
    const bool kept_b = pairs[i + 1].first == pairs[i + 1].second;
    if (kept_a == kept_b) {
      pairs[i].first *= pairs[i + 1].first;
      pairs[i].second *= pairs[i + 1].second;
      pairs.erase(pairs.begin() + ptrdiff_t(i) + 1);
    } else {
      ++i;
    }
  }
  int64_t total = 1;
  for (const auto& p : pairs) total *= p.first;
  int64_t outer = 1, seen = 1;
  for (const auto& [extent, out_extent] : pairs) {
    seen *= extent;
    if (out_extent == 1) plan.emplace_back(outer, extent, total / seen, nullptr, nullptr);
    else outer *= extent;
  }
  if (plan.size() != 1) {
    _log_unimplement(ctx, kFile, kPlanLine);
    return NOT_IMPLEMENT;
  }
  std::get<3>(plan[0]) = src;
  std::get<4>(plan[0]) = dst;
  return SUCCESS;
}

using Stub = int (*)(const float16*, float*, long, long);

// Short rows, then many long rows, then the rest.
Stub choose(int64_t outer, int64_t reduced) {
  using namespace ryx3;
  if (reduced <= 512) return __device_stub__reduce_mt_small_t_tv<float16>;
  if (outer >= 257 && reduced >= 2049) return __device_stub__reduce_mt_big_mt_impl<float16>;
  return __device_stub__reduce_mt_tv<float16>;
}

int ryx2or3_wrapper(Context* ctx, const float16* x, float* y, const std::vector<int64_t>& xshape,
                    const std::vector<int64_t>& axes, const std::vector<int64_t>& yshape,
                    int64_t numel) {
  ctx_guard guard(ctx);
  float16* scratch = guard.alloc<float16>(size_t(numel));
  Plan plan;
  if (!need_transpose(axes)) {
    if (const int s = get_reduce_execution_plan_plugin(guard, ctx, xshape, yshape,
                                                       const_cast<float16*>(x), y, plan))
      return fw::nested_failed(ctx, kFile, kPlanStatusLine, s);
  } else {
    std::vector<int64_t> shape, new_axes, permute;
    get_transposed_shape(xshape, axes, shape, new_axes, permute);
    if (scratch == nullptr) return fw::null_scratch(ctx, kFile, kScratchLine, scratch);
    if (const int s = transpose<float16>(ctx, x, scratch, xshape, permute))
      return fw::nested_failed(ctx, kFile, kTransposeLine, s);
    std::vector<int64_t> reduced_shape = shape;
    for (int64_t a : new_axes) reduced_shape[size_t(a)] = 1;
    if (const int s =
            get_reduce_execution_plan_plugin(guard, ctx, shape, reduced_shape, scratch, y, plan))
      return fw::nested_failed(ctx, kFile, kTransposedPlanLine, s);
  }
  // One element: its magnitude, by the kernel of short rows over one row of
  // one column, so that y is written in stream order like any result.
  if (plan.empty()) plan.emplace_back(1, 1, 1, const_cast<float16*>(x), y);
  const int64_t outer = std::get<0>(plan[0]), reduced = std::get<1>(plan[0]);
  const float16* src = std::get<3>(plan[0]);
  float* dst = std::get<4>(plan[0]);
  if (std::get<2>(plan[0]) != 1) {
    _log_unimplement(ctx, kFile, kOuterLine);
    return NOT_IMPLEMENT;
  }
  const Stub stub = choose(outer, reduced);
  return fw::launch(ctx, kFile, kLaunchLine, ctx->_ncluster, 64,
                    [&] { return stub(src, dst, outer, reduced); });
}

// Positive extents whose product fits in 64 bits (in 31 bits on RYX1 and RYX2).
bool shape_ok(const Context* ctx, const std::vector<int64_t>& shape, int64_t& numel) {
  const bool narrow = ctx->_dev.type_ == RYX1 || ctx->_dev.type_ == RYX2;
  numel = 1;
  if (shape.empty()) return false;
  for (int64_t e : shape)
    if (e < 1 || __builtin_mul_overflow(numel, e, &numel) ||
        (narrow && numel >= (int64_t(1) << 31)))
      return false;
  return true;
}

}  // namespace

template <typename T>
int reduce_absmax(Context* ctx, const T* x, float* y, const std::vector<int64_t>& xshape,
                  const std::vector<int64_t>& axes) {
  static_assert(std::is_same_v<T, float16>);
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("reduce_absmax", x, y, xshape, axes, fw::l3_size);
  if (axes.empty()) return call.fail(492, fw::text(static_cast<unsigned long>(0)), "!=", "0");
  if (axes.front() < 0) return call.fail(494, fw::text(axes.front()), ">=", "0");
  const int rank = int(xshape.size());
  if (axes.back() > rank - 1) return call.fail(495, fw::text(axes.back()), "<=", fw::text(rank - 1));
  for (size_t i = 0; i + 1 < axes.size(); ++i)
    if (axes[i + 1] <= axes[i]) return call.fail(497, fw::text(axes[i + 1]), ">", fw::text(axes[i]));
  std::vector<int64_t> yshape = xshape;
  for (int64_t a : axes) yshape[size_t(a)] = 1;
  int64_t numel, out_numel;
  if (!shape_ok(ctx, xshape, numel)) return call.invalid_shape(506, xshape);
  if (!shape_ok(ctx, yshape, out_numel)) return call.invalid_shape(507, yshape);
  if (int s = call.in<T>("x", x, numel, 508)) return s;
  if (int s = call.out<float>("y", y, out_numel, 509)) return s;
  return call.dispatch(
      517, [&] { return cpu_wrapper(ctx, x, y, xshape, yshape, numel, out_numel); },
      [&] { return ryx2or3_wrapper(ctx, x, y, xshape, axes, yshape, numel); });
}

template INFER_OPS_EXPORT int reduce_absmax<float16>(Context*, const float16*, float*,
                                                     const std::vector<int64_t>&,
                                                     const std::vector<int64_t>&);

}  // namespace infer_ops
