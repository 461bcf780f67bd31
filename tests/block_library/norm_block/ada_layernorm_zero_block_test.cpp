// dmt_ada_layernorm_zero_block against a float64 reference of its meaning on
// a CPU and an RYX3 context: SiLU of the embedding (stored in T), the
// modulation row silu(emb) * W^T + b, and the layer norm scaled by
// (1 + scale) and shifted; then the refusals, each at its line.
#include <gtest/gtest.h>

#include "block_test.h"
#include "blocks/norm_block/ada_layernorm_zero_block.h"

namespace ada_layernorm_zero_block_test {

using namespace block_test;
namespace line = ada_layernorm_zero_line;
// Joined with a line constant by at() to give the place where a refusal is expected.
const std::string kFile = "ada_layernorm_zero_block.cpp";

template <class T>
class AdaLayerNormZero : public ::testing::Test {};
using Types = ::testing::Types<float16, bfloat16>;
TYPED_TEST_SUITE(AdaLayerNormZero, Types);

// Host copies of one call's inputs together with the float64 reference. The weight is [big_n, e],
// one row for each modulation entry: e = 8 with 6 chunks gives 48 rows and 384 floats. Consecutive
// seeds keep the four operands distinct.
template <class T>
struct Problem {
  Problem(int64_t m_, int64_t e_, int64_t chunks_, uint32_t seed)
      : m(m_),
        e(e_),
        big_n(chunks_ * e_),
        x(seeded<T>(size_t(m_ * e_), seed)),
        emb(seeded<T>(size_t(e_), seed + 1, -3.0f, 3.0f)),
        w(seeded<float>(size_t(big_n * e_), seed + 2, -0.5f, 0.5f)),
        b(seeded<float>(size_t(big_n), seed + 3, -0.5f, 0.5f)) {}

  // The modulation row and the output.
  std::vector<double> modulation() const {
    std::vector<double> silu;
    // The SiLU result is rounded to T because the block stores it that way. Left in double, it
    // would differ from the block's by more than the 1e-5 relative bound on the modulation row.
    for (const T& v : emb) silu.push_back(stored<T>(value(v) / (1 + std::exp(-value(v)))));
    std::vector<double> c;
    for (int64_t j = 0; j < big_n; ++j) {
      double s = b[size_t(j)];
      // Row j of the weight starts at j * e: with e = 8, entry 9 sums over w[72] to w[79].
      for (int64_t k = 0; k < e; ++k) s += silu[size_t(k)] * w[size_t(j * e + k)];
      c.push_back(s);
    }
    return c;
  }
  // The first e entries of c are the shift and the next e the scale, so c needs at least two
  // chunks; later chunks do not affect the output. With e = 8, column 3 is shifted by c[3] and
  // scaled by 1 + c[11].
  std::vector<double> output(const std::vector<double>& c, float eps) const {
    std::vector<double> y;
    for (int64_t i = 0; i < m; ++i) {
      double s = 0, var = 0;
      for (int64_t j = 0; j < e; ++j) s += value(x[size_t(i * e + j)]);
      const double mean = s / double(e);
      for (int64_t j = 0; j < e; ++j) var += std::pow(value(x[size_t(i * e + j)]) - mean, 2);
      // The variance divides by e, not e - 1, and eps sits inside the root. A constant row has
      // variance 0 and gets a finite factor, about 1000 for eps 1e-6.
      const double rstd = 1 / std::sqrt(var / double(e) + eps);
      for (int64_t j = 0; j < e; ++j)
        y.push_back((value(x[size_t(i * e + j)]) - mean) * rstd * (1 + c[size_t(e + j)]) +
                    c[size_t(j)]);
    }
    return y;
  }

  // big_n must stay declared above w and b: members are initialised in declaration order, and both
  // vectors take their size from it.
  int64_t m, e, big_n;
  std::vector<T> x, emb;
  std::vector<float> w, b;
};

TYPED_TEST(AdaLayerNormZero, MatchesTheReferenceOnBothContexts) {
  using T = TypeParam;
  Contexts cx;
  // emb [8] with a modulation row of six chunks (48 floats) over 5 rows, and
  // of three chunks over [2, 3, 64].
  struct Row {
    std::vector<int64_t> shape;
    int64_t chunks;
  };
  for (const Row& r : {Row{{5, 8}, 6}, Row{{2, 3, 64}, 3}}) {
    // Leading dimensions fold into rows, so [2, 3, 64] becomes m = 6 and e = 64, and its three
    // chunks make a modulation row of 192.
    const int64_t e = r.shape.back(), m = r.shape.size() == 3 ? r.shape[0] * r.shape[1] : r.shape[0];
    SCOPED_TRACE(::testing::Message() << "E " << e << " chunks " << r.chunks);
    const Problem<T> p(m, e, r.chunks, 4);
    const std::vector<double> c = p.modulation();
    const std::vector<double> want = p.output(c, 1e-6f);
    std::vector<T> on_cpu;
    // The CPU has to come first, since its output is kept in on_cpu for the RYX3 pass to compare
    // against.
    for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
      DMTContext dc(ctx, nullptr);
      Held<T> x(*ctx, r.shape, p.x), emb(*ctx, {e}, p.emb);
      Held<float> w(*ctx, {p.big_n, e}, p.w), b(*ctx, {p.big_n}, p.b);
      Held<T> y(*ctx, r.shape, filled<T>(p.x.size(), NAN));
      // An entry the block leaves unwritten stays NaN and fails the ASSERT_NEAR below.
      Held<float> comb(*ctx, {1, p.big_n}, filled<float>(size_t(p.big_n), NAN));
      ASSERT_EQ((dmt_ada_layernorm_zero_block<T, float>(&dc, x.get(), emb.get(), w.get(), b.get(),
                                                        y.get(), comb.get(), 1e-6f)),
                0);
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      // The whole modulation row stays for the caller.
      const std::vector<float> got_c = comb.read();
      // The absolute part of the bound matters for entries near zero, where the relative part
      // vanishes; an entry of 0.5 may be off by 6e-6.
      for (size_t j = 0; j < c.size(); ++j)
        ASSERT_NEAR(got_c[j], c[j], 1e-5 * std::fabs(c[j]) + 1e-6) << "modulation " << j;
      expect_close(y.read(), want, ctx == cx.cpu.get() ? "CPU" : "RYX3");
      if (ctx == cx.cpu.get()) {
        on_cpu = y.read();
      } else {
        expect_same(y.read(), on_cpu, "RYX3 against CPU", 1);
      }
    }
  }
}

TEST(AdaLayerNormZeroRefusals, EachAtItsLine) {
  Contexts cx;
  for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
    DMTContext dc(ctx, nullptr);
    const int64_t e = 8;
    Held<float16> x(*ctx, {5, e}, seeded<float16>(40, 1)), flat(*ctx, {40}, seeded<float16>(40, 1));
    Held<float16> x16(*ctx, {5, 16}, seeded<float16>(80, 1));
    Held<float16> emb(*ctx, {e}, seeded<float16>(8, 2)), emb2d(*ctx, {1, e}, seeded<float16>(8, 2));
    Held<bfloat16> emb_bf(*ctx, {e}, seeded<bfloat16>(8, 2));
    Held<float> w(*ctx, {6 * e, e}, seeded<float>(size_t(48 * e), 3));
    // A weight of 8 rows gives a modulation row of one chunk, which has a shift but no scale.
    Held<float> w1(*ctx, {e, e}, seeded<float>(size_t(e * e), 3));
    Held<float> b(*ctx, {6 * e}, seeded<float>(48, 4));
    Held<float16> y(*ctx, {5, e}, filled<float16>(40, 0));
    Held<float> comb(*ctx, {1, 6 * e}, filled<float>(48, 0)), comb1(*ctx, {1, e}, filled<float>(8, 0));
    Held<float16> comb16(*ctx, {1, 6 * e}, filled<float16>(48, 0));
    struct Row {
      const char* name;
      const Tensor *x, *emb, *w;
      Tensor* comb;
      float eps;
      std::string where;  // "" for the tensor header
      bool combine_written;
    };
    // The flag that ends each row records how far the block gets: the rank, most size and eps
    // refusals come after the modulation row is written, the type mismatches before.
    const std::vector<Row> rows = {
        {"1-D input, after the modulation row is written", flat.get(), emb.get(), w.get(),
         comb.get(), 1e-6f, at(kFile, line::kRank), true},
        {"emb [1, E]", x.get(), emb2d.get(), w.get(), comb.get(), 1e-6f, at(kFile, line::kSizes),
         true},
        {"rows of 16 for an embedding of 8", x16.get(), emb.get(), w.get(), comb.get(), 1e-6f,
         at(kFile, line::kSizes), true},
        {"a modulation row of one chunk", x.get(), emb.get(), w1.get(), comb1.get(), 1e-6f,
         at(kFile, line::kSizes), false},
        {"eps 0", x.get(), emb.get(), w.get(), comb.get(), 0.0f, at(kFile, line::kNorm), true},
        {"emb of another type", x.get(), emb_bf.get(), w.get(), comb.get(), 1e-6f, "", false},
        {"float16 modulation row", x.get(), emb.get(), w.get(), comb16.get(), 1e-6f, "", false},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      // Each row gets a new modulation tensor, because a refusal that comes late leaves it written
      // and would spoil the unchanged() check of the next row.
      Held<float> fresh(*ctx, {1, 6 * e}, filled<float>(48, 0));
      // Here comb serves only as a marker for the default and is not itself passed to the block.
      // Rows that name another tensor keep theirs.
      Tensor* c = r.comb == comb.get() ? fresh.get() : r.comb;
      const std::string where = thrown_at([&] {
        dmt_ada_layernorm_zero_block<float16, float>(&dc, r.x, r.emb, r.w, b.get(), y.get(), c,
                                                     r.eps);
      });
      // An empty place means the tensor header threw, and then only the origin is checked, not a
      // particular line.
      if (r.where.empty()) {
        EXPECT_TRUE(from_tensor_header(where)) << where;
      } else {
        EXPECT_EQ(where, r.where);
      }
      // The modulation row may already be queued when the block throws, so the stream must drain
      // before fresh is read and goes out of scope.
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      // The negation binds before the comparison, so this reads as "fresh was written" equals
      // combine_written. Rows with their own modulation tensor pass without a check, which makes
      // their flag informative only.
      EXPECT_TRUE(r.comb != comb.get() || !fresh.unchanged() == r.combine_written);
      // One output serves all rows, since no refusal may write to it; a row that did would make
      // the later ones fail too.
      EXPECT_TRUE(y.unchanged());
    }
  }
}

}  // namespace ada_layernorm_zero_block_test
