// dmt_add_rmsnorm_block against a float64 RMS norm written from its meaning,
// on a CPU and an RYX3 context: every form over one table of paths (plain,
// residual add with and without the sum stored, int8 out with and without a
// residual, the fused int8 path storing the sum or the normalised rows), then
// the refusals, each at its line and before anything is written.
#include <gtest/gtest.h>

#include "block_test.h"
#include "blocks/norm_block/add_rmsnorm_block.h"

namespace add_rmsnorm_block_test {

using namespace block_test;
namespace line = add_rmsnorm_line;
// Compares the RMS norm block with a double-precision reference over a table of argument
// combinations, then pins down where it refuses bad arguments. For each Case, Inputs seeds the
// tensors, reference derives the expected rows and codes, and run performs the call on one context
// and returns every buffer for comparison. Separate tests cover normalising in place, the form
// that just returns 1, and input with no rows. The stream is waited on before buffers are read or
// checked, since a call may leave work queued on it.
const std::string kFile = "add_rmsnorm_block.cpp";

template <class T_, class TW_>
struct Form {
  using T = T_;
  using TW = TW_;
};
using Forms = ::testing::Types<Form<float, float>, Form<bfloat16, bfloat16>, Form<float16, float>,
                               Form<float16, float16>, Form<bfloat16, float>>;

// One call: which tensors are given and how the result is stored.
struct Case {
  const char* name;
  std::vector<int64_t> shape;
  // store_before matters just for int8 with a residual and residual_out, where it chooses what
  // residual_out receives. The plain add case leaves it false and still expects the sum.
  bool residual, int8, residual_out, store_before, smooth, weights;
  float eps;
};

// The last three cases give int8, residual and residual_out together, and they are also the ones
// where store_before varies. Two of them differ in that flag alone, so a mix-up between the sum
// and the normalised rows shows there. smooth is used just in this group.
const std::vector<Case> kCases = {
    {"plain", {3, 64}, false, false, false, false, false, true, 1e-6f},
    {"plain [2,3,8] as 6 x 8, no weights", {2, 3, 8}, false, false, false, false, false, false, 1e-5f},
    {"add, sum stored", {5, 48}, true, false, true, false, false, true, 1e-6f},
    {"add, sum not stored", {5, 48}, true, false, false, false, false, true, 1e-5f},
    {"int8, no residual", {4, 64}, false, true, false, false, false, true, 1e-6f},
    {"int8, residual, no sum", {4, 64}, true, true, false, false, false, true, 1e-5f},
    {"int8 fused, sum stored", {4, 64}, true, true, true, true, true, true, 1e-6f},
    {"int8 fused, normalised rows stored", {4, 64}, true, true, true, false, true, true, 1e-6f},
    {"int8 fused, no smooth", {3, 32}, true, true, true, true, false, false, 1e-6f},
};

template <class F>
struct Inputs {
  using T = typename F::T;
  using TW = typename F::TW;
  // A third dimension folds into the rows: {2, 3, 8} gives m = 2 * 3 = 6, while {3, 64} gives m =
  // 3 * 1. Five vectors take seed to seed + 4, which the step of 10 between cases keeps apart.
  Inputs(const Case& c, uint32_t seed)
      : m(c.shape[0] * (c.shape.size() == 3 ? c.shape[1] : 1)),
        n(c.shape.back()),
        x(seeded<T>(size_t(m * n), seed)),
        r(seeded<T>(size_t(m * n), seed + 1)),
        w(seeded<TW>(size_t(n), seed + 2, 0.5f, 1.5f)),
        b(seeded<TW>(size_t(n), seed + 3, -0.5f, 0.5f)),
        s(seeded<TW>(size_t(n), seed + 4, 0.5f, 2.0f)) {}
  // Declared first because the vector initialisers use m and n, and members are initialised in
  // declaration order.
  int64_t m, n;
  std::vector<T> x, r;
  std::vector<TW> w, b, s;
};

// What the block leaves behind, from the block's meaning.
struct Expected {
  // normed is kept unrounded and is compared just when the block stores normalised rows in
  // residual_out.
  std::vector<double> out, sum, normed;  // normed: r before smoothing
  Int8Rows q;
};

// The int8 operators form the sum and the normalised rows in T before they
// code them (the bfloat16 rows with float weights stay in float throughout);
// the reference rounds where they store.
template <class F>
Expected reference(const Case& c, const Inputs<F>& in) {
  using T = typename F::T;
  constexpr bool in_float = std::is_same_v<T, bfloat16> && std::is_same_v<typename F::TW, float>;
  // False for every case without int8, and for bfloat16 rows with float weights even with int8.
  // The other four forms round at each store on the int8 paths.
  const bool rounds = c.int8 && !in_float;
  // Hands v back unchanged when nothing is rounded, so the same formulas below serve both kinds of
  // path.
  auto keep = [&](double v) { return rounds ? stored<T>(v) : v; };
  Expected e;
  const int64_t m = in.m, n = in.n;
  for (int64_t i = 0; i < m; ++i) {
    std::vector<double> v(static_cast<size_t>(n));
    double ss = 0;
    for (int64_t j = 0; j < n; ++j) {
      const size_t k = size_t(i * n + j);
      // The rounded sum feeds the mean square as well as the output, so rounding has to happen
      // before ss is added up. On the paths without int8 the norm is taken from the unrounded sum.
      v[size_t(j)] = keep(value(in.x[k]) + (c.residual ? value(in.r[k]) : 0.0));
      // Always stored in T because residual_out is a T tensor. If keep has already rounded the
      // value, rounding again leaves it as it is.
      e.sum.push_back(stored<T>(v[size_t(j)]));
      ss += v[size_t(j)] * v[size_t(j)];
    }
    // No mean is subtracted: a row of 3s has mean square 9, so its values become about 1, where a
    // layer norm would give 0. eps keeps an all-zero row finite: with 1e-6 the factor is 1000 and
    // the products are still 0.
    const double rstd = 1 / std::sqrt(ss / double(n) + c.eps);
    for (int64_t j = 0; j < n; ++j) {
      // Missing weights count as gain 1 and missing bias as 0, matching the null tensors that run
      // passes.
      const double g = c.weights ? value(in.w[size_t(j)]) : 1.0;
      const double bb = c.weights ? value(in.b[size_t(j)]) : 0.0;
      const double t = v[size_t(j)] * rstd * g + bb;
      e.normed.push_back(t);
      // With smoothing there are two roundings on the int8 paths, one for the normalised value and
      // one for the product. Folding them into a single rounding would give other values at some
      // halves and could change a code.
      e.out.push_back(c.smooth ? keep(keep(t) * value(in.s[size_t(j)])) : keep(t));
    }
  }
  // The codes come from the smoothed rows, not from normed. The last argument is false for every
  // int8 case here, with or without a residual.
  if (c.int8) e.q = int8_rows(e.out, n, false);
  return e;
}

template <class F>
struct Result {
  std::vector<typename F::T> out, residual_out;
  std::vector<int8_t> codes;
  std::vector<float> scales;
};

// Allocates all tensors and passes null for those the case leaves out, so that the checks at the
// end can tell whether the block wrote somewhere it was not asked to.
template <class F>
Result<F> run(api::Context& ctx, const Case& c, const Inputs<F>& in) {
  using T = typename F::T;
  using TW = typename F::TW;
  DMTContext dc(&ctx, nullptr);
  const size_t count = size_t(in.m * in.n);
  Held<T> x(ctx, c.shape, in.x), r(ctx, c.shape, in.r);
  Held<TW> w(ctx, {in.n}, in.w), b(ctx, {in.n}, in.b), s(ctx, {in.n}, in.s);
  // NAN, and below it code 99 with scale -1, mark entries that were never written: a skipped row
  // then fails the comparison instead of matching by chance.
  Held<T> out(ctx, c.shape, filled<T>(count, NAN)), sum(ctx, c.shape, filled<T>(count, NAN));
  // One scale per folded row, hence the two-dimensional shape even when the input has rank 3.
  Held<int8_t> q(ctx, {in.m, in.n}, std::vector<int8_t>(count, 99),
                 std::vector<float>(size_t(in.m), -1.0f));
  // The flags on either side of store_before stay false. EXPECT is used because an ASSERT cannot
  // return from a function with a result type.
  EXPECT_EQ((dmt_add_rmsnorm_block<T, TW>(
                &dc, x.get(), c.residual ? r.get() : nullptr, c.weights ? w.get() : nullptr,
                c.weights ? b.get() : nullptr, c.smooth ? s.get() : nullptr, c.eps,
                c.int8 ? q.get() : out.get(), c.residual_out ? sum.get() : nullptr, false,
                c.store_before, false)),
            0);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  Result<F> res{out.read(), sum.read(), q.read(), q.read_scales()};
  // The output that was not passed must be intact, and so must the sum unless both a residual and
  // residual_out were given.
  EXPECT_TRUE(c.int8 ? out.unchanged() : q.unchanged());
  EXPECT_TRUE((c.residual && c.residual_out) || sum.unchanged());
  return res;
}

template <class F>
class AddRmsNorm : public ::testing::Test {};
TYPED_TEST_SUITE(AddRmsNorm, Forms);

TYPED_TEST(AddRmsNorm, PathsMatchTheReferenceOnBothContexts) {
  using F = TypeParam;
  using T = typename F::T;
  Contexts cx;
  uint32_t seed = 7;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Inputs<F> in(c, seed += 10);
    const Expected e = reference<F>(c, in);
    // Both contexts get the same in, so any difference between cpu and dev comes from the run and
    // not from the data.
    const Result<F> cpu = run<F>(*cx.cpu, c, in), dev = run<F>(*cx.dev, c, in);
    for (const Result<F>* got : {&cpu, &dev}) {
      const char* where = got == &cpu ? "CPU" : "RYX3";
      if (c.int8) {
        expect_int8(got->codes, got->scales, e.q, where, scale_rel_of<typename F::T>());
      } else {
        expect_close(got->out, e.out, where);
      }
      // The fused int8 path stores the sum or the normalised rows.
      if (c.residual && c.residual_out && c.int8 && !c.store_before) {
        // Taken just by the case with store_before false on the fused path. These are the rows
        // before smoothing, although that case's codes are made from the smoothed ones. Any other
        // stored sum goes to the branch below, which covers the add case whose store_before is
        // also false.
        expect_close(got->residual_out, e.normed, where);
      } else if (c.residual && c.residual_out) {
        expect_close(got->residual_out, e.sum, where);
      }
    }
    if (c.int8) {
      // A difference of one code is accepted, since a value near a rounding boundary can fall
      // either way on the two contexts; a larger gap fails even if both are near the reference.
      for (size_t i = 0; i < cpu.codes.size(); ++i)
        ASSERT_LE(std::abs(cpu.codes[i] - dev.codes[i]), 1) << "code " << i;
    } else {
      expect_same(dev.out, cpu.out, "RYX3 against CPU", 1);
    }
  }
  (void)sizeof(T);
}

// The input is the output: the rows are normalised in place.
TYPED_TEST(AddRmsNorm, InPlace) {
  using F = TypeParam;
  using T = typename F::T;
  using TW = typename F::TW;
  Contexts cx;
  const Case c{"in place", {6, 32}, false, false, false, false, false, true, 1e-6f};
  const Inputs<F> in(c, 3);
  // Computed from the host copy in in.x, which the call cannot overwrite.
  const Expected e = reference<F>(c, in);
  for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
    DMTContext dc(ctx, nullptr);
    // Built anew for each context, since the call replaces the rows with their normalised values
    // and a second run on them would not match e.
    Held<T> x(*ctx, c.shape, in.x);
    Held<TW> w(*ctx, {in.n}, in.w), b(*ctx, {in.n}, in.b);
    ASSERT_EQ((dmt_add_rmsnorm_block<T, TW>(&dc, x.get(), nullptr, w.get(), b.get(), nullptr,
                                            c.eps, x.get(), nullptr, false, false, false)),
              0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    expect_close(x.read(), e.out, "in place");
  }
}

// Float rows with float16 weights: 1 for any arguments, null ones included.
TEST(AddRmsNormFloatHalf, ReturnsOne) {
  EXPECT_EQ((dmt_add_rmsnorm_block<float, float16>(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, 1e-6f, nullptr, nullptr, false, false,
                                                   false)),
            1);
}

// Each refusal at its line (or the tensor header's type test), with out and
// residual_out as they were.
TEST(AddRmsNormRefusals, EachAtItsLineBeforeAnyWrite) {
  Contexts cx;
  for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
    DMTContext dc(ctx, nullptr);
    // All tensors from here are float16, the type both template arguments take below, so wf is the
    // one that trips the type test.
    auto f16 = [&](std::vector<int64_t> shape) {
      int64_t k = 1;
      for (int64_t d : shape) k *= std::max<int64_t>(d, 1);
      return std::make_unique<Held<float16>>(*ctx, shape, seeded<float16>(size_t(k), 5));
    };
    auto x = f16({4, 16}), r = f16({4, 16}), out = f16({4, 16}), sum = f16({4, 16});
    // flat has the 64 elements of {4, 16} and so differs in rank alone. short_out also stands in
    // for a residual and a residual_out that are one row short.
    auto w = f16({16}), short_w = f16({8}), flat = f16({64}), short_out = f16({3, 16});
    Held<float> wf(*ctx, {16}, std::vector<float>(16, 1.0f));
    Held<int8_t> q(*ctx, {4, 16}, std::vector<int8_t>(64, 0), std::vector<float>(4, 0));
    Held<int8_t> q_noscale(*ctx, {4, 16}, std::vector<int8_t>(64, 0));
    // The code count is right, 2 * 2 * 16 = 64, but there are 2 scales for 4 folded rows, so shape
    // has to be checked and not just size.
    Held<int8_t> q_rank3(*ctx, {2, 2, 16}, std::vector<int8_t>(64, 0), std::vector<float>(2, 0));
    Held<int8_t> q_few_rows(*ctx, {3, 16}, std::vector<int8_t>(48, 0), std::vector<float>(3, 0));
    Held<float16> nulldata(*ctx, {4, 16}, {});
    // Carries a valid type and shape with no data behind it, to show that the data pointer decides
    // whether a residual counts as given.
    Tensor null_residual(nullptr, DT_FLOAT16, {4, 16});
    // The closure copies the tensor pointers and refers to dc, so it has to run within this loop
    // iteration. The bias is null and store_before true in every row.
    auto call = [&](const Tensor* in, const Tensor* res, const Tensor* wt, const Tensor* sm,
                    Tensor* o, Tensor* ro, float eps) {
      return [=, &dc] {
        dmt_add_rmsnorm_block<float16, float16>(&dc, in, res, wt, nullptr, sm, eps, o, ro, false,
                                                true, false);
      };
    };
    struct Row {
      const char* name;
      std::function<void()> f;
      std::string where;  // "" for the tensor header
    };
    // Each row has one fault, because the first check that fails sets the place. The eps rows use
    // otherwise valid tensors to get past the shape checks and reach an operator, a different one
    // for plain, add, fused and int8 calls. The null-data row relies on this: taken as a real
    // residual, it would have been refused at kAdd and not at kPlain.
    const std::vector<Row> rows = {
        {"1-D input", call(flat->get(), nullptr, nullptr, nullptr, out->get(), nullptr, 1e-6f),
         at(kFile, line::kRank)},
        {"residual of another type",
         call(x->get(), wf.get(), nullptr, nullptr, out->get(), nullptr, 1e-6f), ""},
        {"weight of another type", call(x->get(), nullptr, wf.get(), nullptr, out->get(), nullptr, 1e-6f),
         ""},
        {"unused smooth of another type",
         call(x->get(), nullptr, nullptr, wf.get(), out->get(), nullptr, 1e-6f), ""},
        {"unused residual_out of another type",
         call(x->get(), nullptr, nullptr, nullptr, out->get(), wf.get(), 1e-6f), ""},
        {"out smaller than the rows",
         call(x->get(), nullptr, nullptr, nullptr, short_out->get(), nullptr, 1e-6f),
         at(kFile, line::kBuffers)},
        {"residual smaller than the rows",
         call(x->get(), short_out->get(), nullptr, nullptr, out->get(), nullptr, 1e-6f),
         at(kFile, line::kBuffers)},
        {"residual_out smaller than the rows",
         call(x->get(), r->get(), nullptr, nullptr, out->get(), short_out->get(), 1e-6f),
         at(kFile, line::kBuffers)},
        {"weight shorter than a row",
         call(x->get(), nullptr, short_w->get(), nullptr, out->get(), nullptr, 1e-6f),
         at(kFile, line::kBuffers)},
        {"int8 out of rank 3: scales for dimension 0 only",
         call(x->get(), nullptr, nullptr, nullptr, q_rank3.get(), nullptr, 1e-6f),
         at(kFile, line::kBuffers)},
        {"int8 out with fewer rows",
         call(x->get(), r->get(), nullptr, nullptr, q_few_rows.get(), nullptr, 1e-6f),
         at(kFile, line::kBuffers)},
        {"int8 out without scales, residual",
         call(x->get(), r->get(), nullptr, nullptr, q_noscale.get(), sum->get(), 1e-6f),
         at(kFile, line::kAddScales)},
        {"int8 out without scales, no residual",
         call(x->get(), nullptr, nullptr, nullptr, q_noscale.get(), nullptr, 1e-6f),
         at(kFile, line::kQuantScales)},
        {"eps 0 on the plain path",
         call(x->get(), nullptr, w->get(), nullptr, out->get(), nullptr, 0.0f),
         at(kFile, line::kPlain)},
        {"null-data residual is none: eps 0 refused by the plain path",
         call(x->get(), &null_residual, nullptr, nullptr, out->get(), sum->get(), 0.0f),
         at(kFile, line::kPlain)},
        {"negative eps, add", call(x->get(), r->get(), nullptr, nullptr, out->get(), sum->get(), -1.0f),
         at(kFile, line::kAdd)},
        {"negative eps, int8 fused",
         call(x->get(), r->get(), nullptr, nullptr, q.get(), sum->get(), -1.0f),
         at(kFile, line::kAddQuant)},
        {"negative eps, int8", call(x->get(), nullptr, nullptr, nullptr, q.get(), nullptr, -1.0f),
         at(kFile, line::kQuant)},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // A call that does not throw fails here as well, since neither a named place nor the tensor
      // header would match.
      const std::string where = thrown_at(row.f);
      if (row.where.empty()) EXPECT_TRUE(from_tensor_header(where)) << where;
      else EXPECT_EQ(where, row.where);
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      // The same three buffers serve every row, so a write by one refused call would also fail the
      // rows after it; the trace of the first failure names the culprit.
      EXPECT_TRUE(out->unchanged());
      EXPECT_TRUE(sum->unchanged());
      EXPECT_TRUE(q.unchanged());
    }
  }
}

// Zero rows reach the operator, which refuses them.
TEST(AddRmsNormRefusals, NoRowsAreTheOperatorsRefusal) {
  Contexts cx;
  DMTContext dc(cx.cpu.get(), nullptr);
  // Rank 2 and a valid eps leave the row count as the one ground for refusal, and the expected
  // place shows that the block's own rank and buffer checks let an empty shape through.
  Held<float> x(*cx.cpu, {0, 16}, {}), out(*cx.cpu, {0, 16}, {});
  EXPECT_EQ(thrown_at([&] {
              dmt_add_rmsnorm_block<float, float>(&dc, x.get(), nullptr, nullptr, nullptr, nullptr,
                                                  1e-6f, out.get(), nullptr, false, false, false);
            }),
            at(kFile, line::kPlain));
}

}  // namespace add_rmsnorm_block_test
