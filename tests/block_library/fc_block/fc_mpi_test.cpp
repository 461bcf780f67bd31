// Across ranks (mpirun -np 2 and -np 4): every rank holds the same full
// operands and multiplies its slice of k; the sum over the ranks on every
// rank equals one rank's product over the full k. Bias and a residual shared
// by the ranks (beta 0.5) count once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "blocks/fc_block/fc_block.h"
#include "blocks/fc_block/fc_parallel_block.h"
#include "fc_test.h"
#include "world.h"

namespace fc_mpi_test {

using namespace fc_test;

// Every rank takes kKp columns of k, so the full k grows with the number of ranks: 48 on two, 96
// on four. kN is the channel count of w and of the output.
constexpr int64_t kN = 16, kKp = 24;

// Columns [k0, k0 + kp) of a row-major [rows, k] matrix.
template <class T>
std::vector<T> columns(const std::vector<T>& full, int64_t rows, int64_t k, int64_t k0, int64_t kp) {
  // The slice stays row-major with kp elements a row. With k = 48, k0 = 24 and kp = 24, row 1 of
  // the slice starts at element 72 of full. k0 + kp must not exceed k, or a row would run on into
  // the next one.
  std::vector<T> s;
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t j = 0; j < kp; ++j) s.push_back(full[size_t(i * k + k0 + j)]);
  return s;
}

// The operands of one comparison: x [m, K] and w [n, K] (transposed), each
// rank's slices of them, a bias and the shared residual.
template <class TX, class TW, class TY>
struct Split {
  // x_full must hold m * k elements, the same ones on every rank; the fixed seeds make w, bias and
  // r agree as well. The scales are per channel of w, not per column of k, so the slice takes sw
  // whole. Both outputs start as r because beta reads them as the residual.
  Split(int64_t m_, std::vector<TX> x_full, std::vector<float> w_scales = {})
      : m(m_),
        k(kKp * g_size),
        x(std::move(x_full)),
        w(operand<TW>(size_t(kN * k), 2)),
        sw(std::move(w_scales)),
        bias(blas_test::random_floats(size_t(kN), 3, -1, 1)),
        r(operand<TY>(size_t(m * kN), 4)),
        hx(*g_ctx, {m, k}, x),
        hw(*g_ctx, {kN, k}, w, sw),
        hx_part(*g_ctx, {m, kKp}, columns(x, m, k, g_rank * kKp, kKp)),
        hw_part(*g_ctx, {kN, kKp}, columns(w, kN, k, g_rank * kKp, kKp), sw),
        hb(*g_ctx, {kN}, bias),
        sliced(*g_ctx, {m, kN}, r),
        full(*g_ctx, {m, kN}, r) {}

  // Both results agree within a few roundings of TY of the magnitudes
  // involved: each rank's part may be rounded before the sum.
  void expect_same_sum(std::function<double(int64_t, int64_t)> wv) {
    // The block calls may still be queued on the stream, so the outputs are read only after this
    // wait.
    ASSERT_EQ(ryx_wait(g_ctx->get_stream()), 0);
    const std::vector<TY> a = sliced.read(), b = full.read();
    // The allowance grows with the ranks, since each may add a rounding of its own: 4 out_eps on
    // two ranks, 6 on four.
    const double eps = blas_test::out_eps<TY>() * (g_size + 2);
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < kN; ++j) {
        // The bound is relative to the sum of the absolute terms, not to the result, which may be
        // near zero through cancellation while its terms are large. The 0.5 is the beta the tests
        // pass and must change with it; wv has to return w with its scale applied.
        double mag = std::fabs(bias[size_t(j)]) + 0.5 * std::fabs(float(r[size_t(i * kN + j)]));
        for (int64_t kk = 0; kk < k; ++kk) mag += std::fabs(double(float(x[size_t(i * k + kk)])) * wv(kk, j));
        const double va = blas_test::value_of(a[size_t(i * kN + j)]), vb = blas_test::value_of(b[size_t(i * kN + j)]);
        // The second term allows for error accumulated over the k products, and the last keeps the
        // bound above zero where the terms are tiny.
        ASSERT_NEAR(va, vb, eps * mag + 1e-5 * std::sqrt(double(k)) * mag + 1e-4)
            << "rank " << g_rank << " at " << i << ", " << j;
      }
  }

  // Members are initialised in this order, whatever the constructor's list says. k sizes the
  // operands, and the vectors must be complete before the Held objects built from them.
  int64_t m, k;
  std::vector<TX> x;
  std::vector<TW> w;
  std::vector<float> sw, bias;
  std::vector<TY> r;
  Held<TX> hx;
  Held<TW> hw;
  Held<TX> hx_part;
  Held<TW> hw_part;
  Held<float> hb;
  Held<TY> sliced, full;
};

const api::Activation_t kLinear(api::LINEAR, 0), kGelu(api::GELU, 0);

// Sets the variable for a scope, replacing any value it had, and removes it at the end. It needs a
// named object: a temporary would be destroyed before the block call.
class Switch {
 public:
  explicit Switch(const char* v) { setenv("DMT_USE_FC_ALL_REDUCE", v, 1); }
  ~Switch() { unsetenv("DMT_USE_FC_ALL_REDUCE"); }
};

TEST(FcAcrossRanks, ParallelBlockSeparateSum) {
  DMTContext dc(g_ctx, g_world), one(g_ctx, nullptr);
  Split<float16, float16, float16> s(1023, operand<float16>(size_t(1023 * kKp * g_size), 1));
  // The distributed side gets this rank's slices and the context with g_world, and leaves the sum
  // over the ranks in sliced.
  ASSERT_EQ((dmt_fc_parallel_block<float16, float16, float16, float16>(&dc, s.hx_part.get(), s.hw_part.get(),
                                                                       s.sliced.get(), s.hb.get(), kLinear, false,
                                                                       true, 1, 0.5f, nullptr, nullptr, 0, 0)),
            0);
  // The reference has no world and takes the full operands, so each rank computes it alone and
  // compares without exchanging data.
  ASSERT_EQ((dmt_fc_block<float16, float16, float16, float16>(&one, s.hx.get(), s.hw.get(), s.full.get(),
                                                              s.hb.get(), kLinear, false, true, 1, 0.5f, 0, 0,
                                                              false, false)),
            0);
  // w is stored [n, k], so channel j begins at j * k: with k = 48, kk = 5 and j = 2 the index is
  // 101.
  s.expect_same_sum([&](int64_t kk, int64_t j) { return double(float(s.w[size_t(j * s.k + kk)])); });
}

TEST(FcAcrossRanks, ParallelBlockFusedSum) {
  DMTContext dc(g_ctx, g_world), one(g_ctx, nullptr);
  // Declared before the parallel call so that the variable is set when it runs; it stays set
  // through the reference call too.
  const Switch on("1");
  Split<float16, float16, float16> s(1024, operand<float16>(size_t(1024 * kKp * g_size), 1));
  ::testing::internal::CaptureStdout();
  ASSERT_EQ((dmt_fc_parallel_block<float16, float16, float16, float16>(&dc, s.hx_part.get(), s.hw_part.get(),
                                                                       s.sliced.get(), s.hb.get(), kGelu, false,
                                                                       true, 1, 0.5f, nullptr, nullptr, 0, 0)),
            0);
  // Equal sums would not show which path ran; this line of output does. The match is exact, so the
  // capture covers the parallel call alone.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "use fc all reduce kernel\n");
  ASSERT_EQ((dmt_fc_block<float16, float16, float16, float16>(&one, s.hx.get(), s.hw.get(), s.full.get(),
                                                              s.hb.get(), kGelu, false, true, 1, 0.5f, 0, 0, false,
                                                              false)),
            0);
  s.expect_same_sum([&](int64_t kk, int64_t j) { return double(float(s.w[size_t(j * s.k + kk)])); });
}

TEST(FcAcrossRanks, ParallelBlockBfloat16Form) {
  DMTContext dc(g_ctx, g_world), one(g_ctx, nullptr);
  Split<bfloat16, float16, bfloat16> s(1023, operand<bfloat16>(size_t(1023 * kKp * g_size), 1));
  // The two sides use different GEMM types, bfloat16 for the slices and float for the reference,
  // so they agree only within the tolerance.
  ASSERT_EQ((dmt_fc_parallel_block<bfloat16, float16, bfloat16, bfloat16>(&dc, s.hx_part.get(), s.hw_part.get(),
                                                                          s.sliced.get(), s.hb.get(), kLinear,
                                                                          false, true, 1, 0.5f, nullptr, nullptr,
                                                                          2, 0)),
            0);
  ASSERT_EQ((dmt_fc_block<bfloat16, float16, bfloat16, float>(&one, s.hx.get(), s.hw.get(), s.full.get(),
                                                              s.hb.get(), kLinear, false, true, 1, 0.5f, 0, 0,
                                                              false, false)),
            0);
  s.expect_same_sum([&](int64_t kk, int64_t j) { return double(float(s.w[size_t(j * s.k + kk)])); });
}

// GELU makes the order visible: it has to act on the complete sum. For parts 1 and -1, activating
// first gives about 0.84 - 0.16 = 0.68, while GELU(0) is 0.
TEST(FcAcrossRanks, FcBlockDistributedFusesTheSum) {
  DMTContext dc(g_ctx, g_world), one(g_ctx, nullptr);
  Split<float16, float16, float16> s(300, operand<float16>(size_t(300 * kKp * g_size), 1));
  ASSERT_EQ((dmt_fc_block<float16, float16, float16, float16>(&dc, s.hx_part.get(), s.hw_part.get(), s.sliced.get(),
                                                              s.hb.get(), kGelu, false, true, 1, 0.5f, 0, 0, false,
                                                              true)),
            0);
  ASSERT_EQ((dmt_fc_block<float16, float16, float16, float16>(&one, s.hx.get(), s.hw.get(), s.full.get(),
                                                              s.hb.get(), kGelu, false, true, 1, 0.5f, 0, 0, false,
                                                              false)),
            0);
  s.expect_same_sum([&](int64_t kk, int64_t j) { return double(float(s.w[size_t(j * s.k + kk)])); });
}

// The stable entry sums afterwards: bias and residual on rank 0 only.
TEST(FcAcrossRanks, FcBlockStableAndDistributed) {
  DMTContext dc(g_ctx, g_world), one(g_ctx, nullptr);
  // One scale per channel of w, matching mode_w 1 in both calls.
  const auto sw = blas_test::random_floats(size_t(kN), 5, 0.5f, 2);
  Split<float16, int8_t, float16> s(300, operand<float16>(size_t(300 * kKp * g_size), 1), sw);
  ASSERT_EQ((dmt_fc_block<float16, int8_t, float16, float16>(&dc, s.hx_part.get(), s.hw_part.get(), s.sliced.get(),
                                                             s.hb.get(), kLinear, false, true, 1, 0.5f, 0, 1, true,
                                                             true)),
            0);
  ASSERT_EQ((dmt_fc_block<float16, int8_t, float16, float16>(&one, s.hx.get(), s.hw.get(), s.full.get(),
                                                             s.hb.get(), kLinear, false, true, 1, 0.5f, 0, 1, true,
                                                             false)),
            0);
  // An int8 code stands for code * scale / 127, so code 127 with scale 2 is a weight of 2.
  s.expect_same_sum([&](int64_t kk, int64_t j) { return double(s.w[size_t(j * s.k + kk)]) * sw[size_t(j)] / 127; });
}

// Integer-valued bfloat16 rows whose every slice holds a 127: each rank's
// per-row codes are the values themselves, as over the full row.
TEST(FcAcrossRanks, Int8ConvertingFormPassesDistributedOn) {
  DMTContext dc(g_ctx, g_world), one(g_ctx, nullptr);
  const int64_t m = 40, k = kKp * g_size;
  std::vector<bfloat16> x(size_t(m * k));
  const auto codes = operand<int8_t>(x.size(), 6);
  // bfloat16 has 8 significant bits, so every int8 value converts exactly.
  for (size_t e = 0; e < x.size(); ++e) x[e] = bfloat16(float(codes[e]));
  // The position moves with the row but stays inside each slice: with k = 48, row 0 gets -127 at
  // columns 0 and 24, row 25 gets 127 at columns 1 and 25. A slice with a smaller maximum would be
  // quantised with another scale than the full row and round differently.
  for (int64_t i = 0; i < m; ++i)
    for (int r = 0; r < g_size; ++r) x[size_t(i * k + r * kKp + i % kKp)] = bfloat16(i % 2 ? 127.0f : -127.0f);
  const auto sw = blas_test::random_floats(size_t(kN), 7, 0.5f, 2);
  Split<bfloat16, int8_t, bfloat16> s(m, x, sw);
  // mode_w 1 applies the channel scales, and the last argument asks for the sum over the ranks,
  // which the reference call leaves off.
  ASSERT_EQ((dmt_fc_block<bfloat16, int8_t, bfloat16, int8_t>(&dc, s.hx_part.get(), s.hw_part.get(), s.sliced.get(),
                                                              s.hb.get(), kGelu, false, true, 1, 0.5f, 1, 1, false,
                                                              true)),
            0);
  ASSERT_EQ((dmt_fc_block<bfloat16, int8_t, bfloat16, int8_t>(&one, s.hx.get(), s.hw.get(), s.full.get(),
                                                              s.hb.get(), kGelu, false, true, 1, 0.5f, 1, 1, false,
                                                              false)),
            0);
  s.expect_same_sum([&](int64_t kk, int64_t j) { return double(s.w[size_t(j * s.k + kk)]) * sw[size_t(j)] / 127; });
}

}  // namespace fc_mpi_test
