// dmt_add_rmsnorm_parallel_block across the ranks of mpirun (-np 2, -np 4),
// or in a world of one: every rank holds different partial sums of the same
// rows; the normalised output on every rank, this rank's slice of the
// residual sum and of the summed rows against a float64 reference; m a
// multiple of the rank count and not (the last slice past m), z_add absent,
// mp_size 1; the refusals, given alike on every rank so that all refuse
// before any collective.
#include <gtest/gtest.h>

#include "block_test.h"
#include "blocks/norm_block/add_rmsnorm_parallel_block.h"
#include "rank_main.h"
#include "ryxcl/ryxcl.h"

namespace {

using namespace block_test;
namespace line = add_rmsnorm_parallel_line;
const std::string kFile = "add_rmsnorm_parallel_block.cpp";

RYXCLContext_t g_world = nullptr;
int g_rank = 0, g_size = 1;
api::Context* g_ctx = nullptr;

constexpr int64_t kN = 64;

// Rank r's partial sums: seed r; the residual and the weight are shared.
template <class T>
struct Problem {
  Problem(int64_t m_, int64_t mp_) : m(m_), mp(mp_), real_m((m_ + mp_ - 1) / mp_) {
    const size_t total = size_t(real_m * mp * kN);
    for (int r = 0; r < int(mp); ++r) parts.push_back(seeded<T>(total, 100 + uint32_t(r)));
    residual = seeded<T>(total, 7);
    weight = seeded<float>(size_t(kN), 8, 0.5f, 1.5f);
  }
  // Row i of S, the sum over the ranks, stored in T.
  std::vector<double> sum_row(int64_t i) const {
    std::vector<double> v;
    for (int64_t j = 0; j < kN; ++j) {
      const size_t k = size_t(i * kN + j);
      double s = 0;
      for (const auto& part : parts) s += value(part[k]);
      v.push_back(stored<T>(s));
    }
    return v;
  }
  int64_t m, mp, real_m;
  std::vector<std::vector<T>> parts;
  std::vector<T> residual;
  std::vector<float> weight;
};

template <class T>
void check_ranks(int64_t m, bool with_z_add) {
  const int64_t mp = g_size;
  const Problem<T> p(m, mp);
  const size_t total = size_t(p.real_m * mp * kN);
  DMTContext dc(g_ctx, g_world);
  Held<T> x(*g_ctx, {p.real_m * mp, kN}, p.parts[size_t(g_rank)]);
  Held<T> y(*g_ctx, {p.real_m * mp, kN}, p.residual);
  Held<float> w(*g_ctx, {kN}, p.weight);
  Held<T> out(*g_ctx, {p.real_m * mp, kN}, filled<T>(total, NAN));
  Held<T> z(*g_ctx, {p.real_m * mp, kN}, filled<T>(total, NAN));
  ASSERT_EQ(dmt_add_rmsnorm_parallel_block<T>(&dc, x.get(), y.get(), w.get(), 1e-6f, mp, g_rank,
                                              out.get(), with_z_add ? z.get() : nullptr),
            0);
  ASSERT_EQ(ryx_wait(g_ctx->ryx_stream), 0);
  const std::vector<T> got = out.read(), got_z = z.read(), got_x = x.read();
  std::vector<double> want, want_z, want_x;
  for (int64_t i = 0; i < p.real_m * mp; ++i) {
    const std::vector<double> s = p.sum_row(i);
    double ss = 0;
    std::vector<double> v;
    for (int64_t j = 0; j < kN; ++j) {
      v.push_back(s[size_t(j)] + value(p.residual[size_t(i * kN + j)]));
      ss += v.back() * v.back();
    }
    const double rstd = 1 / std::sqrt(ss / kN + 1e-6);
    for (int64_t j = 0; j < kN; ++j) want.push_back(v[size_t(j)] * rstd * p.weight[size_t(j)]);
    if (i / p.real_m == g_rank) {
      for (int64_t j = 0; j < kN; ++j) {
        want_z.push_back(stored<T>(v[size_t(j)]));
        want_x.push_back(s[size_t(j)]);
      }
    }
  }
  expect_close(got, want, "output");
  const size_t slice = size_t(p.real_m * kN), at0 = size_t(g_rank) * slice;
  if (mp > 1) expect_close(std::vector<T>(got_x.begin(), got_x.begin() + long(slice)), want_x, "summed slice");
  if (with_z_add) {
    expect_close(std::vector<T>(got_z.begin() + long(at0), got_z.begin() + long(at0 + slice)),
                 want_z, "residual sum");
    // The other slices of z_add are untouched.
    for (size_t i = 0; i < total; ++i)
      ASSERT_TRUE((i >= at0 && i < at0 + slice) || std::isnan(float(got_z[i]))) << i;
  } else {
    EXPECT_TRUE(z.unchanged());
  }
}

TEST(AddRmsNormParallel, RowsAcrossTheRanks) {
  for (int64_t m : {12, 10, 1}) {
    SCOPED_TRACE(m);
    check_ranks<float16>(m, true);
    check_ranks<bfloat16>(m, m != 10);
    check_ranks<float>(m, m == 10);
  }
}

// mp_size 1 on every rank: no collective, every row normalised locally.
TEST(AddRmsNormParallel, OneRankOfItsOwn) {
  DMTContext dc(g_ctx, g_world);
  const int64_t m = 6;
  const Problem<float16> p(m, 1);
  Held<float16> x(*g_ctx, {m, kN}, p.parts[0]), y(*g_ctx, {m, kN}, p.residual);
  Held<float> w(*g_ctx, {kN}, p.weight);
  Held<float16> out(*g_ctx, {m, kN}, filled<float16>(size_t(m * kN), NAN));
  ASSERT_EQ(dmt_add_rmsnorm_parallel_block<float16>(&dc, x.get(), y.get(), w.get(), 1e-6f, 1, 0,
                                                    out.get(), nullptr),
            0);
  ASSERT_EQ(ryx_wait(g_ctx->ryx_stream), 0);
  EXPECT_TRUE(x.unchanged());
  for (const float16& v : out.read()) ASSERT_FALSE(std::isnan(float(v)));
}

// Refusals with the same arguments on every rank: all throw at the same
// line, nobody waits in a collective, and the next collective call still
// pairs up.
TEST(AddRmsNormParallel, RefusalsOnEveryRankBeforeAnyCollective) {
  DMTContext dc(g_ctx, g_world);
  const int64_t mp = g_size, m = 8, real_m = (m + mp - 1) / mp;
  const size_t total = size_t(real_m * mp * kN);
  Held<float16> x(*g_ctx, {real_m * mp, kN}, seeded<float16>(total, 1));
  Held<float16> y(*g_ctx, {real_m * mp, kN}, seeded<float16>(total, 2));
  Held<float16> short_y(*g_ctx, {real_m * mp - 1, kN}, seeded<float16>(total - kN, 2));
  Held<float16> flat(*g_ctx, {int64_t(total)}, seeded<float16>(total, 1));
  Held<float> w(*g_ctx, {kN}, std::vector<float>(kN, 1.0f)), short_w(*g_ctx, {kN / 2}, std::vector<float>(kN / 2, 1.0f));
  Held<float16> w16(*g_ctx, {kN}, filled<float16>(kN, 1.0f));
  Held<float16> out(*g_ctx, {real_m * mp, kN}, filled<float16>(total, 0));
  struct Row {
    const char* name;
    Tensor* x;
    const Tensor *y, *w;
    int64_t mp_size, local_rank;
    float eps;
    std::string where;
  };
  const std::vector<Row> rows = {
      {"1-D input0", flat.get(), y.get(), w.get(), mp, g_rank, 1e-6f, at(kFile, line::kRank)},
      {"mp_size 0", x.get(), y.get(), w.get(), 0, 0, 1e-6f, at(kFile, line::kRanks)},
      {"local_rank past mp_size", x.get(), y.get(), w.get(), mp, mp, 1e-6f, at(kFile, line::kRanks)},
      {"local_rank -1", x.get(), y.get(), w.get(), mp, -1, 1e-6f, at(kFile, line::kRanks)},
      {"mp_size above the communicator's size", x.get(), y.get(), w.get(), mp + 1, g_rank, 1e-6f,
       at(kFile, line::kRanks)},
      {"residual shorter than mp_size slices", x.get(), short_y.get(), w.get(), mp, g_rank, 1e-6f,
       at(kFile, line::kBuffers)},
      {"weight shorter than a row", x.get(), y.get(), short_w.get(), mp, g_rank, 1e-6f,
       at(kFile, line::kBuffers)},
      {"float16 weight", x.get(), y.get(), w16.get(), mp, g_rank, 1e-6f, "tensor.h"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string where = thrown_at([&] {
      dmt_add_rmsnorm_parallel_block<float16>(&dc, r.x, r.y, r.w, r.eps, r.mp_size, r.local_rank,
                                              out.get(), nullptr);
    });
    if (r.where == "tensor.h") {
      EXPECT_TRUE(from_tensor_header(where)) << where;
    } else {
      EXPECT_EQ(where, r.where);
    }
    ASSERT_EQ(ryx_wait(g_ctx->ryx_stream), 0);
    EXPECT_TRUE(x.unchanged());
    EXPECT_TRUE(out.unchanged());
  }
  // The ranks are still in step: a real call pairs up.
  ASSERT_EQ(dmt_add_rmsnorm_parallel_block<float16>(&dc, x.get(), y.get(), w.get(), 1e-6f, mp,
                                                    g_rank, out.get(), nullptr),
            0);
  ASSERT_EQ(ryx_wait(g_ctx->ryx_stream), 0);
}

}  // namespace

int main(int argc, char** argv) { return rank_main::run_tests(argc, argv, g_world, g_rank, g_size, &g_ctx); }
