// dmt_add_layernorm_block and dmt_layernorm against a float64 layer norm
// written from their meaning, on a CPU and an RYX3 context: every form and
// both instantiation kinds over one table of paths (plain, residual into T,
// int8 without a residual, int8 with a residual at 1023 rows (the fused
// pass, halves away from zero) and at 1024 (normalised rows in T, then
// quant2d, ties to even)); then the refusals at their lines.
#include <gtest/gtest.h>

#include "block_test.h"
#include "blocks/norm_block/add_layernorm_block.h"
#include "blocks/norm_block/layernorm_block.h"

namespace add_layernorm_block_test {

using namespace block_test;
namespace line = add_layernorm_line;
// Runs the same seeded rows through a double-precision reference and through the real calls, then
// compares the two. A Case picks the tensors and the template argument, Inputs builds the data
// once for both contexts, reference computes the expected rows, and run makes one call and reads
// back every buffer it could have written. Tests share no state, and those that need contexts make
// their own. The stream is waited on before a result is read or a buffer is checked for change.
// The refusal tests instead compare the place a call throws from with the constants in the line
// namespaces.
const std::string kFile = "add_layernorm_block.cpp";

template <class T_, class TW_>
struct Form {
  using T = T_;
  using TW = TW_;
  // bfloat16 rows with float weights round sums and outputs to bfloat16
  // with halves away from zero.
  static constexpr bool half_away = std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>;
};
using Forms = ::testing::Types<Form<float16, float16>, Form<float16, float>,
                               Form<bfloat16, bfloat16>, Form<bfloat16, float>,
                               Form<float, float>>;

// v stored as F::T the way the operators store it.
template <class F>
double keep(double v) {
  // Done on the bits because the usual conversion would settle halves differently. The value is
  // first narrowed to float, so the second rounding starts from a float, as it does for a row held
  // in float.
  if constexpr (F::half_away) {
    const float f = float(v);
    uint32_t b;
    std::memcpy(&b, &f, 4);
    // Adding half of the last kept bit and clearing the low 16 bits rounds the magnitude, whatever
    // the sign. 1.00390625 is 0x3F808000, exactly halfway; it becomes 0x3F810000, which is
    // 1.0078125, where ties to even would give 1.0.
    b = (b + 0x8000u) & 0xFFFF0000u;
    float r;
    std::memcpy(&r, &b, 4);
    return r;
  } else {
    return stored<typename F::T>(v);
  }
}

// Selects the instantiation alone; whether the out tensor holds codes is Case::int8. The table
// crosses the two: the [2,3,8] case hands a T out to the int8_t instantiation, and the 1024-row
// cases hand an int8 out to the T one.
enum class Kind { kT, kInt8 };  // TY = T or int8_t

struct Case {
  const char* name;
  std::vector<int64_t> shape;
  // residual_out has an effect just when residual is set too; otherwise run expects the sum buffer
  // to stay as it was. weights gives or withholds the gain and the bias together.
  bool residual, int8, residual_out, weights;
  Kind kind;
};

// The 1023 and 1024 row cases sit on either side of the threshold that reference repeats, so
// moving it in the block means changing both places. The last case reaches 1024 rows by folding 2
// x 512, which shows that the folded count decides and not the first dimension.
const std::vector<Case> kCases = {
    {"plain, TY = T", {3, 64}, false, false, false, true, Kind::kT},
    {"plain [2,3,8] as 6 x 8, TY = int8", {2, 3, 8}, false, false, false, false, Kind::kInt8},
    {"residual into T, sum stored", {5, 48}, true, false, true, true, Kind::kT},
    {"residual into T, no sum", {5, 48}, true, false, false, false, Kind::kT},
    {"int8 without residual, TY = T", {4, 64}, false, true, false, true, Kind::kT},
    {"int8 without residual, TY = int8", {4, 64}, false, true, false, true, Kind::kInt8},
    {"int8 with residual, 1023 rows", {1023, 32}, true, true, true, true, Kind::kInt8},
    {"int8 with residual, 1024 rows", {1024, 32}, true, true, true, true, Kind::kT},
    {"int8 with residual, 1024 rows, no sum", {2, 512, 32}, true, true, false, false, Kind::kT},
};

template <class F>
struct Inputs {
  using T = typename F::T;
  using TW = typename F::TW;
  // Rank 3 folds its two leading dimensions into rows, so {2, 3, 8} gives m = 6 and n = 8. The
  // four vectors use seed to seed + 3, so callers must step the seed by at least 4 to keep cases
  // distinct.
  Inputs(const Case& c, uint32_t seed)
      : n(c.shape.back()),
        m(int64_t(c.shape.size() == 3 ? c.shape[0] * c.shape[1] : c.shape[0])),
        x(seeded<T>(size_t(m * n), seed)),
        r(seeded<T>(size_t(m * n), seed + 1)),
        w(seeded<TW>(size_t(n), seed + 2, 0.5f, 1.5f)),
        b(seeded<TW>(size_t(n), seed + 3, -0.5f, 0.5f)) {}
  // Must stay declared ahead of the vectors: members are initialised in declaration order, and the
  // vector sizes are computed from n and m.
  int64_t n, m;
  std::vector<T> x, r;
  std::vector<TW> w, b;
};

// out and sum are row-major with m * n entries. q is filled just for int8 cases, and sum is
// compared just when a residual sum was asked for.
struct Expected {
  std::vector<double> out, sum;
  Int8Rows q;
};

// The int8 paths code the rows as the operators store them: quant2d reads
// the normalised rows in T; the fused pass and the quantising layer norm
// round them to T first, but for bfloat16 rows with float weights.
template <class F>
Expected reference(const Case& c, const Inputs<F>& in, float eps) {
  using T = typename F::T;
  Expected e;
  const int64_t m = in.m, n = in.n;
  // Both conditions and the row count are needed: 1023 rows with a residual and int8 give false,
  // 1024 give true, and 1024 rows without a residual would still give false.
  const bool two_pass = c.residual && c.int8 && m >= 1024;
  // For bfloat16 rows with float weights this is true at 1024 rows and false at 1023; the other
  // forms round the normalised rows on every int8 path.
  const bool rounds_rows = c.int8 && (two_pass || !F::half_away);
  for (int64_t i = 0; i < m; ++i) {
    std::vector<double> v(static_cast<size_t>(n));
    double s = 0;
    for (int64_t j = 0; j < n; ++j) {
      const size_t k = size_t(i * n + j);
      // The bfloat16 rows with float weights keep the sum in float for the
      // fused int8 pass; every other path normalises the stored sum.
      const double raw = value(in.x[k]) + (c.residual ? value(in.r[k]) : 0.0);
      const bool float_sum = F::half_away && c.int8 && !two_pass;
      // Statistics must come from the same values the block normalises. Rounding the sum here when
      // the block keeps it in float, or the reverse, would shift the mean and the variance and
      // could move codes. Without a residual the input is already in T, so there is nothing to
      // round.
      v[size_t(j)] = c.residual && !float_sum ? keep<F>(raw) : raw;
      // Rounded even where v keeps the float sum, because residual_out is a T tensor on every
      // path.
      e.sum.push_back(keep<F>(raw));
      s += v[size_t(j)];
    }
    const double mean = s / double(n);
    double var = 0;
    for (double x : v) var += (x - mean) * (x - mean);
    // The divisor is n, not n - 1. eps is added under the root, so a constant row stays finite:
    // with variance 0 and eps 1e-5 the factor is about 316, and the centred values it multiplies
    // are 0.
    var /= double(n);
    const double rstd = 1 / std::sqrt(var + eps);
    for (int64_t j = 0; j < n; ++j) {
      // Absent weights act as gain 1 and bias 0, which is what the null tensors passed by run have
      // to mean.
      const double g = c.weights ? value(in.w[size_t(j)]) : 1.0;
      const double bb = c.weights ? value(in.b[size_t(j)]) : 0.0;
      const double t = (v[size_t(j)] - mean) * rstd * g + bb;
      e.out.push_back(rounds_rows ? keep<F>(t) : t);
    }
  }
  // The codes are made from the rows as rounded above, so this has to follow the loop. The last
  // argument is false for the fused pass alone: the 1023-row case passes false, while the 1024-row
  // cases and int8 without a residual pass true.
  if (c.int8) e.q = int8_rows(e.out, n, two_pass || !c.residual);
  (void)sizeof(T);
  return e;
}

template <class F>
struct Result {
  std::vector<typename F::T> out, residual_out;
  std::vector<int8_t> codes;
  std::vector<float> scales;
};

// Builds every tensor whatever the case needs and passes null for the ones it leaves out, so a
// write to a buffer that was not asked for can be noticed afterwards.
template <class F>
Result<F> run(api::Context& ctx, const Case& c, const Inputs<F>& in, float eps) {
  using T = typename F::T;
  using TW = typename F::TW;
  DMTContext dc(&ctx, nullptr);
  const size_t count = size_t(in.m * in.n);
  Held<T> x(ctx, c.shape, in.x), r(ctx, c.shape, in.r);
  Held<TW> w(ctx, {in.n}, in.w), b(ctx, {in.n}, in.b);
  // NAN here, and code 99 with scale -1 below, are start values that a normalised result should
  // not reproduce, so a row the block skipped shows up in the comparison.
  Held<T> out(ctx, c.shape, filled<T>(count, NAN)), sum(ctx, c.shape, filled<T>(count, NAN));
  // Two-dimensional even for rank 3 input, since there is one scale per folded row: {2, 512, 32}
  // needs 1024 scales, not 2.
  Held<int8_t> q(ctx, {in.m, in.n}, std::vector<int8_t>(count, 99),
                 std::vector<float>(size_t(in.m), -1.0f));
  // The argument is passed for its type alone; its value is never read.
  auto call = [&](auto ty) {
    using TY = decltype(ty);
    return dmt_add_layernorm_block<T, TW, TY>(
        &dc, x.get(), c.residual ? r.get() : nullptr, c.weights ? w.get() : nullptr,
        c.weights ? b.get() : nullptr, eps, false, c.int8 ? q.get() : out.get(),
        c.residual_out ? sum.get() : nullptr);
  };
  // EXPECT rather than ASSERT, because the fatal form returns void and cannot be used in a
  // function that returns a Result.
  EXPECT_EQ(c.kind == Kind::kT ? call(T{}) : call(int8_t{}), 0);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  // Exactly one of the two outputs may be written. The next check does the same for the sum, which
  // may change just when both a residual and residual_out were given.
  EXPECT_TRUE(c.int8 ? out.unchanged() : q.unchanged());
  EXPECT_TRUE((c.residual && c.residual_out) || sum.unchanged());
  return Result<F>{out.read(), sum.read(), q.read(), q.read_scales()};
}

template <class F>
class AddLayerNorm : public ::testing::Test {};
TYPED_TEST_SUITE(AddLayerNorm, Forms);

TYPED_TEST(AddLayerNorm, PathsMatchTheReferenceOnBothContexts) {
  using F = TypeParam;
  Contexts cx;
  uint32_t seed = 5;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const float eps = 1e-5f;
    // The step of 10 gives the first case seeds 15 to 18 and the next 25 to 28, so no two cases
    // share data.
    const Inputs<F> in(c, seed += 10);
    const Expected e = reference<F>(c, in, eps);
    const Result<F> cpu = run<F>(*cx.cpu, c, in, eps), dev = run<F>(*cx.dev, c, in, eps);
    for (const Result<F>* got : {&cpu, &dev}) {
      const char* where = got == &cpu ? "CPU" : "RYX3";
      if (c.int8) {
        expect_int8(got->codes, got->scales, e.q, where, scale_rel_of<typename F::T>());
      } else {
        expect_close(got->out, e.out, where);
      }
      if (c.residual && c.residual_out) expect_close(got->residual_out, e.sum, where);
    }
    if (c.int8) {
      // Each context has already been held to the reference; this also bounds the gap between
      // them, allowing one code for values that land on different sides of a rounding boundary.
      for (size_t i = 0; i < cpu.codes.size(); ++i)
        ASSERT_LE(std::abs(cpu.codes[i] - dev.codes[i]), 1) << "code " << i;
    } else {
      expect_same(dev.out, cpu.out, "RYX3 against CPU", 1);
    }
  }
}

TYPED_TEST(AddLayerNorm, PlainBlockWithAndWithoutWeights) {
  using F = TypeParam;
  using T = typename F::T;
  using TW = typename F::TW;
  Contexts cx;
  for (bool weights : {true, false}) {
    // Only shape and weights steer this test: the shape folds to 6 rows of 40, and with residual
    // and int8 off the reference takes its plain path.
    const Case c{"dmt_layernorm", {2, 3, 40}, false, false, false, weights, Kind::kT};
    const Inputs<F> in(c, 9);
    const Expected e = reference<F>(c, in, 1e-6f);
    for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
      Held<T> x(*ctx, c.shape, in.x), y(*ctx, c.shape, filled<T>(in.x.size(), NAN));
      Held<TW> w(*ctx, {in.n}, in.w), b(*ctx, {in.n}, in.b);
      ASSERT_EQ((dmt_layernorm<T, TW>(ctx, x.get(), weights ? w.get() : nullptr,
                                      weights ? b.get() : nullptr, 1e-6f, false, y.get())),
                0);
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      expect_close(y.read(), e.out, "dmt_layernorm");
      // eps 0 is the operator's refusal, handed back.
      EXPECT_NE((dmt_layernorm<T, TW>(ctx, x.get(), nullptr, nullptr, 0.0f, false, y.get())), 0);
    }
  }
}

// All pointers are null, the context included, so these calls can pass just if the specialisations
// return without reading an argument.
TEST(AddLayerNormFloatHalf, BothSpecialisationsReturnOne) {
  EXPECT_EQ((dmt_add_layernorm_block<float, float16, float>(nullptr, nullptr, nullptr, nullptr,
                                                            nullptr, 1e-5f, false, nullptr,
                                                            nullptr)),
            1);
  EXPECT_EQ((dmt_add_layernorm_block<float, float16, int8_t>(nullptr, nullptr, nullptr, nullptr,
                                                             nullptr, 1e-5f, false, nullptr,
                                                             nullptr)),
            1);
}

TEST(AddLayerNormRefusals, EachAtItsLineBeforeAnyWrite) {
  Contexts cx;
  for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
    DMTContext dc(ctx, nullptr);
    auto f16 = [&](std::vector<int64_t> shape) {
      int64_t k = 1;
      for (int64_t d : shape) k *= d;
      return std::make_unique<Held<float16>>(*ctx, shape, seeded<float16>(size_t(k), 5));
    };
    auto x = f16({4, 48}), r = f16({4, 48}), out = f16({4, 48}), sum = f16({4, 48});
    // flat has the same 192 elements as {4, 48}, which leaves its rank as the one thing to refuse.
    // short_r lacks one row.
    auto flat = f16({192}), short_r = f16({3, 48});
    Held<float> wf(*ctx, {48}, std::vector<float>(48, 1.0f));
    Held<int8_t> q(*ctx, {4, 48}, std::vector<int8_t>(192, 0), std::vector<float>(4, 0));
    Held<int8_t> q_noscale(*ctx, {4, 48}, std::vector<int8_t>(192, 0));
    // Holds the full 192 codes but just 2 scales, one for each entry of dimension 0, where the 4
    // folded rows need 4.
    Held<int8_t> q_rank3(*ctx, {2, 2, 48}, std::vector<int8_t>(192, 0), std::vector<float>(2, 0));
    using Call = std::function<void()>;
    // The closures copy the tensor pointers and eps but refer to dc, so they must run while this
    // iteration's context and tensors are alive. The return value is dropped because a refusal is
    // expected as a throw.
    auto as_t = [&](const Tensor* in, const Tensor* res, Tensor* o, Tensor* ro, float eps,
                    bool interweaved) -> Call {
      return [=, &dc] {
        dmt_add_layernorm_block<float16, float16, float16>(&dc, in, res, nullptr, nullptr, eps,
                                                           interweaved, o, ro);
      };
    };
    auto as_i8 = [&](const Tensor* in, const Tensor* res, Tensor* o, Tensor* ro) -> Call {
      return [=, &dc] {
        dmt_add_layernorm_block<float16, float16, int8_t>(&dc, in, res, nullptr, nullptr, 1e-5f,
                                                          false, o, ro);
      };
    };
    struct Row {
      const char* name;
      Call f;
      std::string where;  // "" for the tensor header
    };
    // Each row breaks one rule and keeps the other arguments valid, because the first failing
    // check decides the reported place. The two rows on mismatched TY and out type depend on
    // having 4 rows: from 1024 rows on, a residual with an int8 out is accepted by the T
    // instantiation, as the path table shows.
    const std::vector<Row> rows = {
        {"1-D input", as_t(flat->get(), nullptr, out->get(), nullptr, 1e-5f, false),
         at(kFile, line::kRank)},
        {"unused residual_out of another type",
         as_t(x->get(), nullptr, out->get(), wf.get(), 1e-5f, false), ""},
        {"residual smaller than the rows",
         as_t(x->get(), short_r->get(), out->get(), nullptr, 1e-5f, false),
         at(kFile, line::kBuffers)},
        {"int8 out of rank 3", as_t(x->get(), nullptr, q_rank3.get(), nullptr, 1e-5f, false),
         at(kFile, line::kBuffers)},
        {"int8 out without scales, residual",
         as_i8(x->get(), r->get(), q_noscale.get(), sum->get()), at(kFile, line::kAddScales)},
        {"int8 out without scales, no residual",
         as_t(x->get(), nullptr, q_noscale.get(), nullptr, 1e-5f, false),
         at(kFile, line::kQuantScales)},
        {"TY = T with a residual and an int8 out below 1024 rows",
         as_t(x->get(), r->get(), q.get(), sum->get(), 1e-5f, false), ""},
        {"TY = int8 with a residual and a T out", as_i8(x->get(), r->get(), out->get(), sum->get()),
         ""},
        {"eps 0 on the plain path", as_t(x->get(), nullptr, out->get(), nullptr, 0.0f, false),
         at(kFile, line::kPlain)},
        {"negative eps with a residual", as_t(x->get(), r->get(), out->get(), sum->get(), -1.0f, false),
         at(kFile, line::kAdd)},
        {"interweaved int8 rows of 48", as_t(x->get(), nullptr, q.get(), nullptr, 1e-5f, true),
         at(kFile, line::kQuant)},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string where = thrown_at(row.f);
      if (row.where.empty()) {
        EXPECT_TRUE(from_tensor_header(where)) << where;
      } else {
        EXPECT_EQ(where, row.where);
      }
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      // Checked after every row and after the wait, so work queued before the throw would be
      // caught too, and the row that caused it is named by the trace.
      EXPECT_TRUE(out->unchanged());
      EXPECT_TRUE(sum->unchanged());
      EXPECT_TRUE(q.unchanged());
    }
    // Unlike eps 0, which this function hands back as a status, a wrong rank is thrown, and from
    // its own source file.
    EXPECT_EQ(thrown_at([&] {
                dmt_layernorm<float16, float16>(ctx, flat->get(), nullptr, nullptr, 1e-5f, false,
                                                out->get());
              }),
              at("layernorm_block.cpp", layernorm_line::kRank));
  }
}

// The large-batch int8 path's scratch rows: a guard without room is refused
// before an operator sees the null pointer.
TEST(AddLayerNormRefusals, ScratchWithoutMemory) {
  api::ContextOptions small;
  // The scratch needs 1024 x 32 float16 values, 65536 bytes, against 4096 bytes of workspace and
  // no L3. The row count must stay at 1024 or more, or the call would not take the path that needs
  // scratch.
  small.gm_workspace_bytes = 4096;
  small.l3_bytes = 0;
  auto ctx = op_test::context(api::RYX3, small);
  DMTContext dc(ctx.get(), nullptr);
  Held<float16> x(*ctx, {1024, 32}, seeded<float16>(32768, 1)), r(*ctx, {1024, 32}, seeded<float16>(32768, 2));
  Held<int8_t> q(*ctx, {1024, 32}, std::vector<int8_t>(32768, 0), std::vector<float>(1024, 0));
  EXPECT_EQ(thrown_at([&] {
              dmt_add_layernorm_block<float16, float16, float16>(&dc, x.get(), r.get(), nullptr,
                                                                 nullptr, 1e-5f, false, q.get(),
                                                                 nullptr);
            }),
            at(kFile, line::kScratch));
  ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
  EXPECT_TRUE(q.unchanged());
}

}  // namespace add_layernorm_block_test
