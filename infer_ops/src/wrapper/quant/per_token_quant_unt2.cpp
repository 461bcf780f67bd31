/*
 * Quantizes the leading rows of each block of x to int8, as many as the block's received count,
 * with one scale for every group_size columns. The entry checks the arguments, derives the rows
 * per block from m and num_blocks, and then runs the host loop or a single kernel launch. A call
 * without counts takes neither path and goes to quant2d instead. Rows beyond a block's count keep
 * whatever y and scale held on the host path.
 */
#include "kernels/quant/per_token_quant_unt.h"

#include "framework/framework.h"
#include "infer_ops/quant.h"
#include "src/wrapper/quant/quant_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/quant/per_token_quant_unt2";
constexpr int kGroupLine = 93;
constexpr int kGroupLengthLine = 94;
constexpr int kBlocksLine = 101;
constexpr int kCountLine = 109;
constexpr int kUnimplementedLine = 70;
constexpr int kLaunchLine = 75;

// No block receives more rows than it has.
int check_counts(fw::Call& call, const int* recv_counts, int64_t num_blocks,
                 int64_t rows_per_block) {
  // Counts of 0 or less pass, since they select no rows. The first count that is too large ends
  // the scan.
  for (int64_t b = 0; b < num_blocks; ++b)
    if (recv_counts[b] > rows_per_block)
      return call.fail(kCountLine, fw::text(recv_counts[b]), "<=", fw::text(rows_per_block));
  return SUCCESS;
}

// The received rows of every block, group by group; a count of 0 or less
// skips its block.
template <typename T>
int cpu_wrapper(const T* x, int8_t* y, float* scale, int64_t n, int64_t group_size,
                int64_t rows_per_block, int64_t num_blocks, const int* recv_counts) {
  // Rounds down: n = 22 with groups of 5 gives 4 groups, and columns 20 and 21 get no code. Scales
  // are packed by this count, so row r starts at r * 4.
  const int64_t groups = n / group_size;
  for (int64_t b = 0; b < num_blocks; ++b) {
    for (int64_t j = 0; j < recv_counts[b]; ++j) {
      // Blocks start at fixed distances whatever their counts: with 3 rows per block, row 1 of
      // block 2 is row 7 of x, y and scale.
      const int64_t r = b * rows_per_block + j;
      for (int64_t g = 0; g < groups; ++g) {
        const T* v = x + r * n + g * group_size;
        const float a = quant::row_absmax(v, group_size);
        // The stored scale is the group's absolute maximum itself, the same value its codes are
        // computed against.
        scale[r * groups + g] = a;
        for (int64_t k = 0; k < group_size; ++k)
          y[r * n + g * group_size + k] = __fp32_to_intx<signed char, 127>(float(v[k]), a);
      }
    }
  }
  return SUCCESS;
}

// One launch; the kernel reads the counts on the device.
template <typename T>
int ryx3_wrapper(Context* ctx, const T* x, int8_t* y, float* scale, int64_t m, int64_t n,
                 int64_t aux_size, int64_t group_size, int64_t rows_per_block,
                 int64_t num_blocks, int* recv_counts) {
  return fw::launch(ctx, kFile, kLaunchLine, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_quant2d_unt2<T>(x, y, scale, m, n, aux_size, group_size,
                                                      rows_per_block, num_blocks, recv_counts);
  });
}

}  // namespace

template <typename T>
int per_token_quant_unt2(Context* ctx, const T* x, int8_t* y, float* scale, int64_t m, int64_t n,
                         int64_t aux_size, int64_t group_size, int64_t num_blocks,
                         int* recv_counts) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("per_token_quant_unt2", x, y, scale, m, n, aux_size, group_size, num_blocks,
                recv_counts);
  // A group length outside [1, n] would divide by zero or take groups that
  // span rows; no blocks would divide by zero.
  if (group_size < 1) return call.fail(kGroupLine, fw::text(group_size), ">=", "1");
  if (group_size > n) return call.fail(kGroupLengthLine, fw::text(group_size), "<=", fw::text(n));
  int64_t len;
  if (__builtin_mul_overflow(m, n, &len)) return call.invalid_shape(103, {m, n});
  // Without counts every group of x is one row of quant2d, on every path.
  if (recv_counts == nullptr)
    return quant2d<T>(ctx, x, y, scale, len / group_size, group_size, -1, false);
  // Tested only once counts are known to be present; with null counts num_blocks plays no part and
  // may be 0.
  if (num_blocks < 1) return call.fail(kBlocksLine, fw::text(num_blocks), ">=", "1");
  // Rounds down, so the last m % num_blocks rows belong to no block: 10 rows in 3 blocks leave row
  // 9 out. More blocks than rows gives 0 rows per block, and the host then refuses any positive
  // count.
  const int64_t rows_per_block = m / num_blocks;
  if (int s = call.in<T>("x", x, len, 103)) return s;
  if (int s = call.out<int8_t>("y", y, len, 104)) return s;
  if (int s = call.out<float>("scale", scale, len / group_size, 106)) return s;
  if (int s = call.in<int>("recv_counts", recv_counts, num_blocks, 107)) return s;
  switch (ctx->_dev.type_) {
    case CPU:
      // Runs before the loop so that a refused call writes nothing. With 16 rows per block, a
      // count of 17 in block 0 would reach row 16, the first of block 1.
      if (int s = check_counts(call, recv_counts, num_blocks, rows_per_block)) return s;
      return cpu_wrapper(x, y, scale, n, group_size, rows_per_block, num_blocks, recv_counts);
    case RYX3:
      // The counts are passed on without being read here. aux_size matters only on this path; the
      // host loop does not take it.
      return ryx3_wrapper(ctx, x, y, scale, m, n, aux_size, group_size, rows_per_block,
                          num_blocks, recv_counts);
    default: return call.unimplemented(kUnimplementedLine);
  }
}

#define INFER_OPS_PER_TOKEN_QUANT_UNT2(T)                                                    \
  template INFER_OPS_EXPORT int per_token_quant_unt2<T>(Context*, const T*, int8_t*, float*,  \
                                                        int64_t, int64_t, int64_t, int64_t,   \
                                                        int64_t, int*);
INFER_OPS_PER_TOKEN_QUANT_UNT2(float16)
INFER_OPS_PER_TOKEN_QUANT_UNT2(float)
INFER_OPS_PER_TOKEN_QUANT_UNT2(bfloat16)

}  // namespace infer_ops
