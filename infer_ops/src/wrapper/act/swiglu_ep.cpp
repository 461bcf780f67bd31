#include <tuple>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/act.h"
#include "infer_ops/cast.h"
#include "kernels/act/swiglu_qtu.h"
#include "src/wrapper/act/swiglu_ref.h"

namespace infer_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/act/swiglu_ep";

template <typename T, typename TID>
int cpu_wrapper(Context* ctx, const T* x, T* z, const TID* sorted_token_num_lod,
                int64_t expert_num, int64_t m, int64_t n) {
  // The entry checks hold the offset array's last entry within [0, m].
  const int64_t rows = sorted_token_num_lod ? int64_t(sorted_token_num_lod[expert_num]) : m;
  const int64_t count = rows * n;
  const int64_t half = count / 2;
  std::vector<float> in(size_t(count), 0.0f), out(size_t(half), 0.0f);
  INFER_OPS_NESTED(ctx, kFile, 43, (cast<T, float>(ctx, x, in.data(), count)));
  act_ref::silu_mul_halves(in.data(), rows, n, out.data());
  INFER_OPS_NESTED(ctx, kFile, 59, (cast<float, T>(ctx, out.data(), z, half)));
  return 0;
}

template <typename T, typename TID>
int ryx3_wrapper(Context* ctx, const T* x, T* z, const TID* sorted_token_num_lod,
                 int64_t expert_num, int64_t m, int64_t n) {
  std::tuple<float*, unsigned> table{nullptr, 0u};
  if (ctx->impl->act_table()->get_sigmoid_table<1>(&table) != 0)
    return quarn::ryx::api::RUNTIME_ERROR;
  return fw::launch(ctx, kFile, 88, ctx->_nqtu, 8, [&] {
    return ryx3::__device_stub__infer_swiglu_qtu<T>(x, z, m, n, std::get<0>(table),
                                                    int(std::get<1>(table)), sorted_token_num_lod,
                                                    expert_num, nullptr, nullptr);
  });
}

}  // namespace

template <typename T, typename TID>
int swiglu_ep(Context* ctx, const T* x, T* z, const TID* sorted_token_num_lod, int64_t expert_num,
              int64_t m, int64_t n) {
  if (ctx == nullptr) return quarn::ryx::api::INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("swiglu_ep", x, z, sorted_token_num_lod, expert_num, m, n, fw::l3_size);
  if (n % 2 != 0) return call.fail(108, fw::text(n % 2), "==", "0");
  // Counts whose product is not a positive 64-bit size (both negative among
  // them) describe no rows: the regions refuse them.
  int64_t count;
  if (m <= 0 || n <= 0 || __builtin_mul_overflow(m, n, &count)) count = 0;
  if (int s = call.in<T>("x", x, count, 109)) return s;
  if (int s = call.out<T>("z", z, count / 2, 110)) return s;
  if (sorted_token_num_lod != nullptr) {
    int64_t entries;
    if (__builtin_add_overflow(expert_num, int64_t(1), &entries)) entries = 0;
    if (int s = call.in<TID>("sorted_token_num_lod", sorted_token_num_lod, entries, 111)) return s;
  }
  return call.dispatch(
      119,
      [&] {
        // The rows the offset array ends at must lie in x, as the device
        // kernel requires (it reports any other count as a fault): on the
        // host the array is at hand, so the call is refused before any write.
        if (sorted_token_num_lod != nullptr) {
          const int64_t rows = int64_t(sorted_token_num_lod[expert_num]);
          if (rows < 0) return call.fail(112, fw::text(rows), ">=", "0");
          if (rows > m) return call.fail(112, fw::text(rows), "<=", fw::text(m));
        }
        return cpu_wrapper<T, TID>(ctx, x, z, sorted_token_num_lod, expert_num, m, n);
      },
      [&] { return ryx3_wrapper<T, TID>(ctx, x, z, sorted_token_num_lod, expert_num, m, n); });
}

#define INFER_OPS_SWIGLU_EP(T)                                                                \
  template INFER_OPS_EXPORT int swiglu_ep<T, int>(Context*, const T*, T*, const int*, int64_t, \
                                                  int64_t, int64_t);
INFER_OPS_SWIGLU_EP(float16)
INFER_OPS_SWIGLU_EP(float)
INFER_OPS_SWIGLU_EP(bfloat16)

}  // namespace infer_ops
