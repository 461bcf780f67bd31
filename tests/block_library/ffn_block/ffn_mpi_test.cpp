// Across ranks (mpirun -np 2): each rank holds its slice of the intermediate
// width (its share of the gate rows and of the up rows of inter_weight and
// inter_bias, the matching columns of output_weight) and FC2 sums the partial
// outputs. The sum on every rank equals one rank's call on the full width,
// with output_bias counted once; with stable_mode too.
#include <gtest/gtest.h>

#include "ffn_test.h"
#include "rank_main.h"
#include "world.h"

namespace fc_test {

RYXCLContext_t g_world = nullptr;
int g_rank = 0, g_size = 1;
quarn::ryx::api::Context* g_ctx = nullptr;

}  // namespace fc_test

namespace {

using namespace ffn_test;

constexpr int64_t kM = 17, kHidden = 64, kInter = 128;

// Rows [r0, r0 + n) of a row-major matrix of `cols` columns.
template <class T>
std::vector<T> rows(const std::vector<T>& v, int64_t cols, int64_t r0, int64_t n) {
  return std::vector<T>(v.begin() + r0 * cols, v.begin() + (r0 + n) * cols);
}
template <class T>
std::vector<T> columns(const std::vector<T>& v, int64_t nrows, int64_t cols, int64_t c0,
                       int64_t n) {
  std::vector<T> s;
  for (int64_t i = 0; i < nrows; ++i)
    s.insert(s.end(), v.begin() + i * cols + c0, v.begin() + i * cols + c0 + n);
  return s;
}
template <class T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// This rank's slice of a gated problem: of the gate half and of the up half
// the rows [rank * g, (rank + 1) * g), g = inter / 2 / ranks.
template <class F>
Problem<F> slice_of(const Problem<F>& full) {
  const int64_t half = full.inter / 2, g = half / g_size, r0 = g_rank * g;
  Problem<F> s(full.m, full.hidden, 2 * g, full.out, true);
  s.x = full.x;
  s.w1 = concat(rows(full.w1, full.hidden, r0, g), rows(full.w1, full.hidden, half + r0, g));
  s.b1 = concat(rows(full.b1, 1, r0, g), rows(full.b1, 1, half + r0, g));
  s.w2 = columns(full.w2, full.out, half, r0, g);
  s.b2 = full.b2;
  return s;
}

template <class F>
void sum_equals_full_width(bool stable) {
  SCOPED_TRACE(::testing::Message() << "stable " << stable);
  Problem<F> full(kM, kHidden, kInter, kHidden, true);
  // A bias of 1 to 3 that counted twice would lie far outside the tolerance.
  for (float& b : full.b2) b += 2.0f;
  const Problem<F> part = slice_of(full);
  DMTContext one(g_ctx, nullptr), world(g_ctx, g_world);
  Operands<F> whole(*g_ctx, full), mine(*g_ctx, part);
  ASSERT_EQ(whole.run(&one, {api::SWISH_GLU, true, true, stable, false}), 0);
  ASSERT_EQ(mine.run(&world, {api::SWISH_GLU, true, true, stable, true}), 0);
  ASSERT_EQ(ryx_wait(g_ctx->get_stream()), 0);
  const std::vector<double> ref = full.reference(api::SWISH_GLU, true);
  const double bound = F::tolerance * max_abs(ref);
  expect_within(whole.result(), ref, bound, "one rank, full width");
  expect_within(mine.result(), whole.result(), bound, "sum over the ranks");
}

TEST(FfnAcrossRanks, Float16SumOverTheIntermediateSlices) {
  sum_equals_full_width<F16>(false);
  sum_equals_full_width<F16>(true);
}

TEST(FfnAcrossRanks, Bfloat16SumOverTheIntermediateSlices) { sum_equals_full_width<BF16>(false); }

}  // namespace

int main(int argc, char** argv) {
  return rank_main::run_tests(argc, argv, fc_test::g_world, fc_test::g_rank, fc_test::g_size, &fc_test::g_ctx);
}
