/*
 * Applies SwiGLU to x seen as expert_num blocks of m / expert_num rows, using only the first
 * recv_counts[e] rows of block e. Results keep the same block positions in z at half the row
 * width. swiglu_unt2 validates sizes and buffers, then dispatches: the host checks the counts and
 * works block by block in float, while the device makes one launch with a sigmoid table.
 */
#include <tuple>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/act.h"
#include "infer_ops/cast.h"
#include "kernels/act/swiglu_qtu.h"
#include "src/wrapper/act/swiglu_ref.h"

namespace infer_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/act/swiglu_unt2";

// Fetches the sigmoid table from the context before launching; if that fails, nothing is launched.
// The counts go on as a pointer and are not examined here.
template <typename T>
int ryx3_wrapper(Context* ctx, const T* x, T* z, int64_t m, int64_t n, int64_t rows_per_expert,
                 int64_t expert_num, int* recv_counts) {
  std::tuple<float*, unsigned> table{nullptr, 0u};
  if (ctx->impl->act_table()->get_sigmoid_table<1>(&table) != 0)
    return quarn::ryx::api::RUNTIME_ERROR;
  return fw::launch(ctx, kFile, 93, ctx->_nqtu, 8, [&] {
    return ryx3::__device_stub__infer_swiglu_unt2_qtu<T>(x, z, m, n, std::get<0>(table),
                                                         int(std::get<1>(table)), rows_per_expert,
                                                         expert_num, recv_counts, nullptr, nullptr);
  });
}

}  // namespace

// flag is only traced: neither path receives it.
template <typename T>
int swiglu_unt2(Context* ctx, const T* x, T* z, int64_t m, int64_t n, int64_t expert_num,
                int* recv_counts, bool flag) {
  if (ctx == nullptr) return quarn::ryx::api::INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("swiglu_unt2", x, z, recv_counts, m, n, expert_num, flag, fw::l3_size);
  // The blocks are m / expert_num rows each: without an expert there is no
  // block to divide into.
  if (expert_num <= 0) return call.fail(114, fw::text(expert_num), ">", "0");
  // The division rounds down: 10 rows and 3 experts give blocks of 3, and the last row belongs to
  // none.
  const int64_t rows_per_expert = m / expert_num;
  if (n % 2 != 0) return call.fail(115, fw::text(n % 2), "==", "0");
  int64_t count;
  // Two negative sizes would multiply to a positive count, so the signs are tested before the
  // product.
  if (m <= 0 || n <= 0 || __builtin_mul_overflow(m, n, &count)) count = 0;
  if (int s = call.in<T>("x", x, count, 116)) return s;
  if (int s = call.out<T>("z", z, count / 2, 117)) return s;
  if (int s = call.in<int>("recv_counts", recv_counts, expert_num, 118)) return s;
  return call.dispatch(
      127,
      [&] {
        // Every count must lie in [0, rows_per_expert], as the device kernel
        // requires (it reports any other count as a fault): on the host the
        // counts are at hand, so the call is refused before any write.
        for (int64_t e = 0; e < expert_num; ++e) {
          // All counts are checked in a pass of their own, so a bad count in a late block is found
          // before an earlier block is written.
          const int64_t c = recv_counts[e];
          if (c < 0) return call.fail(119, fw::text(c), ">=", "0");
          if (c > rows_per_expert) return call.fail(119, fw::text(c), "<=", fw::text(rows_per_expert));
        }
        const int64_t h = n / 2;
        for (int64_t e = 0; e < expert_num; ++e) {
          const int64_t c = recv_counts[e];
          // An empty block has nothing to convert, and its part of z is left as it was.
          if (c == 0) continue;
          const int64_t count_e = c * n, half = count_e / 2;
          std::vector<float> in(size_t(count_e), 0.0f), out(size_t(half), 0.0f);
          // Blocks start at fixed positions whatever the counts. For m = 10, n = 6 and counts {3,
          // 0, 2}, block 2 starts at row 6: it reads 12 values from x + 36 and writes 6 at z + 18.
          const int64_t first = e * rows_per_expert;
          INFER_OPS_NESTED(ctx, kFile, 46, (cast<T, float>(ctx, x + first * n, in.data(), count_e)));
          act_ref::silu_mul_halves(in.data(), c, n, out.data());
          INFER_OPS_NESTED(ctx, kFile, 61, (cast<float, T>(ctx, out.data(), z + first * h, half)));
        }
        return 0;
      },
      [&] {
        return ryx3_wrapper<T>(ctx, x, z, m, n, rows_per_expert, expert_num, recv_counts);
      });
}

#define INFER_OPS_SWIGLU_UNT2(T)                                                          \
  template INFER_OPS_EXPORT int swiglu_unt2<T>(Context*, const T*, T*, int64_t, int64_t, \
                                               int64_t, int*, bool);
INFER_OPS_SWIGLU_UNT2(float16)
INFER_OPS_SWIGLU_UNT2(float)
INFER_OPS_SWIGLU_UNT2(bfloat16)

}  // namespace infer_ops
