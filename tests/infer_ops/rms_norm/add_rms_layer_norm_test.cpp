// add_rms_layer_norm: the worked examples and the rule on every path, the
// check order, the device's row limit and its refusals, a zero eps, a null
// scale, the maximum on the device, the kernel table and launch failures.
#include <gtest/gtest.h>

#include <functional>

#include "infer_ops/rms_norm.h"
#include "rms_util.h"

namespace add_rms_layer_norm_test {

using namespace quarn::ryx::api;
using namespace rms_test;
using op_test::Buf;
using op_test::of_floats;
// Reports are matched by the source path they carry. kNormFile is used by ZeroEps alone, where the
// nested normalisation files its own report ahead of this operator's.
constexpr const char* kFile = "infer_ops/src/wrapper/rms_norm/add_rms_layer_norm";
constexpr const char* kNormFile = "infer_ops/src/wrapper/rms_norm/rms_layer_norm";

template <class P>
class AddRmsLayerNorm : public op_test::CpuAndDevice {};
// A typed suite hands each test a single TypeParam, so the element type T of x, y, z and z_add and
// the type TW of scale and bias travel together in one struct.
template <class A, class B>
struct Pair {
  using T = A;
  using TW = B;
};
using Pairs = ::testing::Types<Pair<float, float>, Pair<float16, float16>, Pair<float16, float>,
                               Pair<bfloat16, float>, Pair<bfloat16, bfloat16>>;
TYPED_TEST_SUITE(AddRmsLayerNorm, Pairs);

// Filled both by run, from the operator's buffers, and by by_rule, from the reference computation.
// var holds one value per row. maxptr holds the whole region after run but a single element after
// by_rule, so only index 0 can be compared between them.
template <class T>
struct Out {
  int status;
  std::vector<T> z, z_add;
  std::vector<float> var, maxptr;
};

// A false z_add, var or maxptr passes a null pointer to the operator. run still allocates and
// reads back that buffer, so its vector in Out then shows what the buffer held without being
// offered to the call.
struct Opts {
  bool z_add = true, var = true, maxptr = true, force_qtu = false;
  float eps = 1e-5f;
};

// Runs the operator once on fresh buffers in the context's memory. The row length comes from the
// data: 37000 elements with m = 37 give n = 1000. x.size() must be a multiple of a nonzero m, and
// y must be as long as x.
template <class T, class TW>
Out<T> run(Context& ctx, const std::vector<T>& x, const std::vector<T>& y, int64_t m,
           const std::vector<TW>* scale, const std::vector<TW>* bias, Opts o = {}) {
  const int64_t n = int64_t(x.size()) / m;
  Buf<T> bx(ctx, x.size()), by(ctx, y.size()), bz(ctx, x.size()), bza(ctx, x.size());
  // A missing scale or bias still gets a one-element buffer so that bs and bb exist; the call
  // below passes nullptr for it, not that buffer.
  Buf<TW> bs(ctx, scale ? scale->size() : 1), bb(ctx, bias ? bias->size() : 1);
  // The maximum's region is sized by the context, not by m or n. All of it is read back so that
  // expect_rule can check the elements after the first.
  Buf<float> bv(ctx, size_t(m)), bm(ctx, size_t(ctx._max_ptr_size));
  bx.put(x);
  by.put(y);
  if (scale) bs.put(*scale);
  if (bias) bb.put(*bias);
  // The status is returned instead of asserted, because ZeroEps expects a refusal here and still
  // inspects the buffers.
  const int st = infer_ops::add_rms_layer_norm<T, TW>(
      &ctx, bx.get(), by.get(), bz.get(), m, n, o.eps, scale ? bs.get() : nullptr,
      bias ? bb.get() : nullptr, o.var ? bv.get() : nullptr, o.z_add ? bza.get() : nullptr,
      o.maxptr ? bm.get() : nullptr, o.force_qtu);
  // The stream is drained before any output is read back; device work may still be pending when
  // the operator returns.
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  return {st, bz.read(), bza.read(), bv.read(), bm.read()};
}

// Stores a float result in the output type. by_rule calls it once per output, after all arithmetic
// is done in float, so an intermediate value is never rounded to T.
template <class T>
T narrow(float v) {
  if constexpr (std::is_same_v<T, bfloat16>) return bfloat16(v, false);
  else return T(v);
}

// The outputs by the rule: s = x + y in float, normalised in float.
template <class T, class TW>
Out<T> by_rule(const std::vector<T>& x, const std::vector<T>& y, int64_t m,
               const std::vector<TW>* scale, const std::vector<TW>* bias, float eps) {
  const int64_t n = int64_t(x.size()) / m;
  Out<T> r{0, {}, {}, {}, {}};
  // The floor of the maximum: if no output exceeds it in magnitude, 1e-30f itself is the result,
  // not 0.
  float top = 1e-30f;
  for (int64_t i = 0; i < m; ++i) {
    std::vector<float> s;
    // The sums stay in float for the normalisation. Only the copy that goes to z_add is narrowed,
    // so z does not inherit the rounding of z_add.
    for (int64_t j = 0; j < n; ++j) s.push_back(float(x[i * n + j]) + float(y[i * n + j]));
    // For the sums 3 and 4 the mean square ms is (9 + 16) / 2 = 12.5, and rstd is 1 / sqrt(12.5 +
    // eps), about 0.28284.
    const RowRule rule = rule_of(s, eps);
    for (int64_t j = 0; j < n; ++j) {
      const float g = scale ? float((*scale)[j]) : 1.0f;
      const float b = bias ? float((*bias)[j]) : 0.0f;
      // The grouping matters because the host is compared bit for bit: first times rstd, then
      // times the scale, then plus the bias. Computing s * (rstd * g) instead can round
      // differently in the last bit.
      const float p = s[j] * rule.rstd;
      const float q = p * g;
      const T z = narrow<T>(q + b);
      r.z.push_back(z);
      r.z_add.push_back(narrow<T>(s[j]));
      // The comparison uses z after narrowing, so the maximum is one of the stored values. A NaN
      // output compares false and leaves top as it was.
      if (std::fabs(float(z)) > top) top = std::fabs(float(z));
    }
    // The reported statistic is the mean square without eps: 12.5 for the sums 3 and 4, although
    // eps is 1e-5.
    r.var.push_back(rule.ms);
  }
  r.maxptr.push_back(top);
  return r;
}

// exact: bit for bit (the host); else within what summing the rows in
// another order may change (the device), for rows of n columns.
template <class T, class TW>
void expect_rule(const Out<T>& got, const Out<T>& want, bool maxptr = true, bool exact = true,
                 int64_t n = 0) {
  EXPECT_EQ(got.status, 0);
  // Bitwise even when exact is false: each element of z_add is one addition of its own, so the
  // order in which a row is summed cannot affect it.
  expect_same_bits(got.z_add, want.z_add, "z_add");
  if (exact) {
    expect_same_bits(got.z, want.z, "z");
    expect_same_bits(got.var, want.var, "var");
  } else {
    // The row length n feeds the tolerance, so a caller that passes exact = false must also pass
    // the real n; the default is 0.
    expect_within(got.z, want.z, n, "z");
    expect_within<T>(got.var, want.var, n, Reordered::kStat, "var");
  }
  if (maxptr) {
    if (exact) EXPECT_EQ(bits(got.maxptr[0]), bits(want.maxptr[0]));
    else expect_within<T>({got.maxptr[0]}, {want.maxptr[0]}, n, Reordered::kMax, "maxptr");
  }
  // Only the first element of the maximum's region is ever written.
  for (size_t i = 1; i < got.maxptr.size(); ++i)
    EXPECT_EQ(bits(got.maxptr[i]), 0xA5A5A5A5u) << i;
}

TYPED_TEST(AddRmsLayerNorm, WorkedExamplesOnEveryPath) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  // One row of two columns with sums 3 and 4. With minus_x in place of y the sums are 0 and 0.
  const auto x = of_floats<T>({1, 2}), y = of_floats<T>({2, 2});
  const auto scale = of_floats<TW>({1, 1}), bias = of_floats<TW>({0.5f, -0.5f});
  const auto minus_x = of_floats<T>({-1, -2});
  for (Context* ctx : {&this->cpu, &this->dev}) {
    for (bool qtu : {false, true}) {
      SCOPED_TRACE(std::string(ctx == &this->cpu ? "CPU" : "RYX3") + (qtu ? " qtu" : ""));
      const auto plain = run<T, TW>(*ctx, x, y, 1, &scale, nullptr, {.force_qtu = qtu});
      // The default bitwise comparison is used for the device too. 9 + 16 is exact in float, so
      // the order of the summation cannot change the result here.
      expect_rule<T, TW>(plain, by_rule<T, TW>(x, y, 1, &scale, nullptr, 1e-5f));
      EXPECT_EQ(float(plain.z_add[0]), 3.0f);
      EXPECT_EQ(float(plain.z_add[1]), 4.0f);
      EXPECT_EQ(plain.var[0], 12.5f);
      // 3 * 0.28284 = 0.848528 and 4 * 0.28284 = 1.131370. The tolerances cover rounding to
      // bfloat16, the coarsest type: its steps are 2^-8 below 1 and 2^-7 above, so half a step is
      // 0.00195 or 0.0039.
      EXPECT_NEAR(float(plain.z[0]), 0.848528, 2e-3);
      EXPECT_NEAR(float(plain.z[1]), 1.131370, 4e-3);
      if constexpr (std::is_same_v<T, float16>) {
        // The maximum of the stored float16 outputs, not of the float results.
        EXPECT_EQ(float(plain.z[0]), 0.8486328125f);
        // float16 has steps of 2^-10 between 1 and 2. 1.131370 is about 1158.5 of them and rounds
        // up to 1159, which is 1.1318359375.
        EXPECT_EQ(float(plain.z[1]), 1.1318359375f);
        EXPECT_EQ(plain.maxptr[0], 1.1318359375f);
      }
      if constexpr (std::is_same_v<T, float>) {
        EXPECT_NEAR(plain.maxptr[0], 1.131370, 1e-6);
      }
      const auto biased = run<T, TW>(*ctx, x, y, 1, &scale, &bias, {.force_qtu = qtu});
      expect_rule<T, TW>(biased, by_rule<T, TW>(x, y, 1, &scale, &bias, 1e-5f));
      // The bias moves the outputs across 1: 0.848528 + 0.5 = 1.348528 and 1.131370 - 0.5 =
      // 0.631370. The bounds therefore swap sizes, each a little over one whole bfloat16 step at
      // its value.
      EXPECT_NEAR(float(biased.z[0]), 1.348528, 8e-3);
      EXPECT_NEAR(float(biased.z[1]), 0.631370, 4e-3);
      // All outputs zero: the maximum keeps its floor.
      const auto zero = run<T, TW>(*ctx, x, minus_x, 1, &scale, nullptr, {.force_qtu = qtu});
      // The bit pattern of 1e-30f, the value by_rule starts its maximum from. eps is positive
      // here, so the zero row has a finite rstd and gives zeros, not NaN.
      EXPECT_EQ(bits(zero.maxptr[0]), 0x0DA24260u);
    }
  }
}

// Seeded rows with every optional part: the host bit for bit the rule, the
// device within what its order of the sums may change.
TYPED_TEST(AddRmsLayerNorm, RowsFollowTheRule) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const int64_t m = 37, n = 1000;
  const auto x = seeded<T>(size_t(m * n), 1), y = seeded<T>(size_t(m * n), 2);
  const auto scale = seeded<TW>(size_t(n), 3, -2, 2), bias = seeded<TW>(size_t(n), 4, -1, 1);
  // One expectation serves all four runs, so force_qtu may not change a result beyond what
  // expect_rule allows.
  const auto want = by_rule<T, TW>(x, y, m, &scale, &bias, 1e-5f);
  for (Context* ctx : {&this->cpu, &this->dev})
    for (bool qtu : {false, true})
      expect_rule<T, TW>(run<T, TW>(*ctx, x, y, m, &scale, &bias, {.force_qtu = qtu}), want, true,
                         ctx == &this->cpu, n);
  // A null scale is a scale of ones on both paths.
  const std::vector<TW> ones(size_t(n), TW(1.0f));
  // The reference gets explicit ones while the runs below pass nullptr, which is what ties the two
  // meanings together.
  const auto unscaled = by_rule<T, TW>(x, y, m, &ones, nullptr, 1e-5f);
  for (Context* ctx : {&this->cpu, &this->dev})
    expect_rule<T, TW>(run<T, TW>(*ctx, x, y, m, nullptr, nullptr), unscaled, true,
                       ctx == &this->cpu, n);
}

// The operator's arguments as a plain aggregate, so that a test can spoil one field and leave the
// rest valid. The field order is relied on by the brace initialiser in ChecksRunInOrder; moving a
// field means changing that list as well.
template <class T, class TW>
struct Args {
  T *x, *y, *z;
  int64_t m, n;
  float eps;
  TW *scale, *bias;
  float* var;
  T* z_add;
  float* maxptr;
  int call(Context* ctx) const {
    return infer_ops::add_rms_layer_norm<T, TW>(ctx, x, y, z, m, n, eps, scale, bias, var, z_add,
                                                maxptr, false);
  }
};

TYPED_TEST(AddRmsLayerNorm, ChecksRunInOrder) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  Context& dev = this->dev;
  Buf<T> x(dev, 6), y(dev, 6), z(dev, 6), z_add(dev, 6);
  Buf<TW> scale(dev, 3), bias(dev, 3);
  Buf<float> var(dev, 2), maxptr(dev, 64);
  // break_it spoils one argument; kind, line and texts describe the report expected when that is
  // the first failing check.
  struct Check {
    std::function<void(Args<T, TW>&)> break_it;
    const char* kind;
    int line;
    std::vector<std::string> texts;
  };
  const std::vector<Check> checks = {
      {[](auto& a) { a.n = 0; }, "invalid_shape", 300, {"2", "0"}},
      {[](auto& a) { a.x = stray<T>(); }, "invalid_memory", 300, {"x"}},
      {[](auto& a) { a.y = stray<T>(); }, "invalid_memory", 301, {"y"}},
      {[](auto& a) { a.z = stray<T>(); }, "invalid_memory", 302, {"z"}},
      {[](auto& a) { a.eps = -1; }, "compare_fail", 303, {"-1.000000", ">=", "0"}},
      {[](auto& a) { a.scale = stray<TW>(); }, "invalid_memory", 304, {"scale"}},
      {[](auto& a) { a.bias = stray<TW>(); }, "invalid_memory", 305, {"bias"}},
      {[](auto& a) { a.var = stray<float>(); }, "invalid_memory", 306, {"var"}},
      {[](auto& a) { a.z_add = stray<T>(); }, "invalid_memory", 307, {"z_add"}},
      {[](auto& a) { a.maxptr = stray<float>(); }, "invalid_memory", 308, {"maxptr"}},
      {[](auto& a) { a.n = 16385; }, "compare_fail", 250, {"16385", "<=", "16384"}},
  };
  for (size_t k = 0; k < checks.size(); ++k) {
    SCOPED_TRACE("check " + std::to_string(k));
    // Fresh arguments in each round: the entries before k stay valid, so the call gets as far as
    // check k.
    Args<T, TW> a{x.get(), y.get(), z.get(), 2, 3, 1e-6f, scale.get(), bias.get(),
                  var.get(), z_add.get(), maxptr.get()};
    // Check k is broken together with the later ones, so a report for k alone shows that it runs
    // before them. The row limit is left out until its own turn because it also sets n: in round 0
    // its 16385 would overwrite the 0 that has to be refused.
    for (size_t j = k; j < checks.size(); ++j)
      if (j == k || checks[j].line != 250) checks[j].break_it(a);
    diag::clear(&dev);
    EXPECT_EQ(a.call(&dev), 1);
    op_test::expect_report(op_test::only_report(&dev), checks[k].kind, kFile, checks[k].line,
                           checks[k].texts);
  }
  // Holds over all the rounds together: no refused call wrote to an output or started a kernel.
  EXPECT_TRUE(z.untouched() && z_add.untouched() && var.untouched() && maxptr.untouched());
  EXPECT_TRUE(launch_spy::launches().empty());
}

TYPED_TEST(AddRmsLayerNorm, RefusedValuesAndDevices) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  // Both sizes negative: a positive product, still no shape.
  for (Context* ctx : {&this->cpu, &this->dev}) {
    Buf<T> x(*ctx, 6), z(*ctx, 6);
    diag::clear(ctx);
    EXPECT_EQ((infer_ops::add_rms_layer_norm<T, TW>(ctx, x.get(), x.get(), z.get(), -2, -3, 0.0f,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    false)),
              1);
    op_test::expect_report(op_test::only_report(ctx), "invalid_shape", kFile, 300, {"-2", "-3"});
    diag::clear(ctx);
    // NaN is refused because the condition is eps >= 0, which is false for NaN. Testing eps < 0
    // for refusal instead would let it through.
    EXPECT_EQ((infer_ops::add_rms_layer_norm<T, TW>(
                  ctx, x.get(), x.get(), z.get(), 2, 3, std::numeric_limits<float>::quiet_NaN(),
                  nullptr, nullptr, nullptr, nullptr, nullptr, false)),
              1);
    op_test::expect_report(op_test::only_report(ctx), "compare_fail", kFile, 303,
                           {"nan", ">=", "0"});
    EXPECT_TRUE(z.untouched());
  }
  // RYX2 shares the device path: its row limit first, then no kernels.
  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  // Above the limit of 16384. The first call must stop at the limit with status 1; the second,
  // with rows of 3, passes it and reaches the missing kernels with status 4.
  const int64_t wide = 20000;
  Buf<T> x(ryx2, size_t(2 * wide)), z(ryx2, size_t(2 * wide));
  EXPECT_EQ((infer_ops::add_rms_layer_norm<T, TW>(&ryx2, x.get(), x.get(), z.get(), 2, wide, 0.0f,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  false)),
            1);
  op_test::expect_report(op_test::only_report(&ryx2), "compare_fail", kFile, 250,
                         {"20000", "<=", "16384"});
  diag::clear(&ryx2);
  EXPECT_EQ((infer_ops::add_rms_layer_norm<T, TW>(&ryx2, x.get(), x.get(), z.get(), 2, 3, 0.0f,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  false)),
            4);
  op_test::expect_report(op_test::only_report(&ryx2), "unimplement", kFile, 256);
  for (DeviceType type : {RYX4, RYX5}) {
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    Buf<T> dx(RYX3, 6), dz(RYX3, 6);
    EXPECT_EQ((infer_ops::add_rms_layer_norm<T, TW>(&ctx, dx.get(), dx.get(), dz.get(), 2, 3,
                                                    0.0f, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, false)),
              4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kFile, 320);
    EXPECT_TRUE(dz.untouched());
  }
  EXPECT_TRUE(z.untouched());
  EXPECT_TRUE(launch_spy::launches().empty());
  // The row limit is the device's: the CPU normalises longer rows.
  const auto lx = seeded<T>(size_t(16385), 5);
  // A single row of 16385 elements, one past the device's limit. Only the status is of interest.
  EXPECT_EQ((run<T, TW>(this->cpu, lx, lx, 1, nullptr, nullptr).status), 0);
}

// A zero eps passes this operator's check; on the CPU the nested float
// normalisation refuses it after the sums are stored, the device computes.
TYPED_TEST(AddRmsLayerNorm, ZeroEps) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  // The first row has the sums 3 and 4, the second is all zero, which is the case where a zero eps
  // leaves nothing to divide by.
  const auto x = of_floats<T>({1, 2, 0, 0}), y = of_floats<T>({2, 2, 0, 0});
  diag::clear(&this->cpu);
  const auto cpu = run<T, TW>(this->cpu, x, y, 2, nullptr, nullptr, {.eps = 0.0f});
  EXPECT_EQ(cpu.status, 1);
  const auto reports = diag::reports(&this->cpu);
  // An assertion, since the next lines index both reports. The inner refusal comes first, then the
  // operator's own report that the nested call returned 1 instead of SUCCESS.
  ASSERT_EQ(reports.size(), 2u);
  op_test::expect_report(reports[0], "compare_fail", kNormFile, 213, {"0.000000", ">", "0"});
  op_test::expect_report(reports[1], "compare_fail", kFile, 219, {"1", "==", "SUCCESS"});
  EXPECT_EQ(float(cpu.z_add[1]), 4.0f);  // the sums are already stored
  // Fresh buffers are filled with 0xA5 bytes, so the marker is as wide as the element: four bytes
  // for float, two for the 16-bit types. Finding it in z shows that the refusal came before any
  // output was stored.
  const uint32_t marker = std::is_same_v<T, float> ? 0xA5A5A5A5u : 0xA5A5u;
  EXPECT_EQ(bits_of(cpu.z[0]), marker);

  const auto dev = run<T, TW>(this->dev, x, y, 2, nullptr, nullptr, {.eps = 0.0f});
  EXPECT_EQ(dev.status, 0);
  EXPECT_EQ(float(dev.z_add[1]), 4.0f);
  EXPECT_TRUE(std::isnan(float(dev.z[2])));  // the zero row: 0 * (1 / sqrt(0))
  // The zero row spoils only z. Its mean square is a plain 0, computed without the reciprocal
  // root.
  EXPECT_EQ(dev.var[1], 0.0f);
}

TYPED_TEST(AddRmsLayerNorm, TraceRecordsEveryArgument) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  this->dev._max_debug_level = 1;
  Buf<T> x(this->dev, 6), z(this->dev, 6);
  Buf<float> maxptr(this->dev, 64);
  // x is passed as both x and y. The trace gives the two places the same name, GM_0, while
  // pointers that occur once read GM and null ones read NULL.
  ASSERT_EQ((infer_ops::add_rms_layer_norm<T, TW>(&this->dev, x.get(), x.get(), z.get(), 2, 3,
                                                  0.5f, nullptr, nullptr, nullptr, nullptr,
                                                  maxptr.get(), true)),
            0);
  ASSERT_FALSE(diag::traces(&this->dev).empty());
  const std::string want = "add_rms_layer_norm<" + pair<T, TW>() +
                           ">(\"GM_0\", \"GM_0\", \"GM\", 2, 3, 0.5, \"NULL\", \"NULL\", "
                           "\"NULL\", \"NULL\", \"GM\", true)";
  EXPECT_EQ(diag::traces(&this->dev).back(), want);
}

// The four rows of the kernel table (the switch is unset here), and the
// maximum's own kernel when maxptr is given.
TYPED_TEST(AddRmsLayerNorm, KernelTable) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const std::string p = pair<T, TW>();
  // 16384 is the longest row the device accepts, so this also covers the inclusive end of the
  // limit.
  const int64_t m = 3, n = 16384;
  Buf<T> x(this->dev, size_t(m * n)), y(this->dev, size_t(m * n)), z(this->dev, size_t(m * n)),
      z_add(this->dev, size_t(m * n));
  Buf<TW> scale(this->dev, size_t(n)), bias(this->dev, size_t(n));
  Buf<float> var(this->dev, size_t(m)), maxptr(this->dev, 64);
  struct Row {
    bool z_add, qtu, maxptr;
    std::string kernel;
    int clusters, cores;
  };
  const int c = this->dev._ncluster, q = this->dev._nqtu;
  // force_qtu selects the qtu kernels, launched on _nqtu clusters of 8 cores instead of _ncluster
  // clusters of 64. The kernel without an extra output is chosen only when both z_add and
  // force_qtu are absent; the qtu kernel instead takes the presence of z_add as its template flag.
  const Row rows[] = {
      {true, true, false, "infer_add_rms_layer_norm_with_output_qtu<" + p + ", true>", q, 8},
      {true, false, false, "infer_add_rms_layer_norm_with_output<" + p + ">", c, 64},
      {false, true, false, "infer_add_rms_layer_norm_with_output_qtu<" + p + ", false>", q, 8},
      {false, false, true, "infer_add_rms_layer_norm<" + p + ">", c, 64},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kernel);
    launch_spy::clear();
    ASSERT_EQ((infer_ops::add_rms_layer_norm<T, TW>(
                  &this->dev, x.get(), y.get(), z.get(), m, n, 0.25f, scale.get(), bias.get(),
                  var.get(), r.z_add ? z_add.get() : nullptr, r.maxptr ? maxptr.get() : nullptr,
                  r.qtu)),
              0);
    ASSERT_EQ(launch_spy::launches().size(), r.maxptr ? 2u : 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.kernel, "ryx3::" + r.kernel);
    EXPECT_EQ(l.kind, r.cores == 8 ? 1u : 0u);
    EXPECT_EQ(l.clusters, r.clusters);
    EXPECT_EQ(l.cores, r.cores);
    // The argument block starts with the 4-byte eps, padded to 8 because int64 values follow. m is
    // at 8, n at 16, and six pointers fill bytes 24 to 71.
    EXPECT_EQ(l.at<float>(0), 0.25f);
    EXPECT_EQ(l.at<int64_t>(8), m);
    EXPECT_EQ(l.at<int64_t>(16), n);
    const void* args[] = {x.get(), y.get(), z.get(), scale.get(), bias.get(), var.get()};
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(l.at<const void*>(24 + 8 * k), args[k]) << k;
    // The qtu kernel has the z_add parameter even when it is null, so the third row also expects
    // the ninth argument at offset 72 and a block of 80 bytes.
    const bool with_output = r.z_add || r.qtu;
    EXPECT_EQ(l.block.size(), with_output ? 80u : 72u);
    if (with_output) {
      EXPECT_EQ(l.at<const void*>(72), r.z_add ? z_add.get() : nullptr);
    }
    if (r.maxptr) {
      // The maximum is a second launch that reads z, so it has to follow the kernel that writes z.
      // It treats z as one flat run of m * n = 49152 elements, not as rows.
      const launch_spy::Launch& a = launch_spy::launches()[1];
      EXPECT_EQ(a.kernel, "ryx3::infer_rms_norm_absmax<" + std::string(infer_ops::fw::type_name<T>()) + ">");
      EXPECT_EQ(a.at<const void*>(0), z.get());
      EXPECT_EQ(a.at<int64_t>(8), m * n);
      EXPECT_EQ(a.at<const void*>(16), maxptr.get());
    }
    // The rows share their buffers, so each one's work finishes before the next is launched.
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
}

TYPED_TEST(AddRmsLayerNorm, LaunchFailuresAreReported) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  Buf<T> x(this->dev, 64), z(this->dev, 64), z_add(this->dev, 64);
  Buf<float> maxptr(this->dev, 64);
  // point names the runtime call that fails, skip how many such calls succeed before it, and
  // started how many launches are recorded by then.
  struct Failure {
    int point, skip;
    bool z_add, qtu;
    int line;
    size_t started;
  };
  // maxptr is given in every case, but the first four stop before its kernel. In the last one skip
  // = 1 lets the main kernel start and fails the second launch, hence started = 1.
  const Failure failures[] = {
      {RYX_FAULT_CONFIG, 0, true, true, 262, 0},  {RYX_FAULT_LAUNCH, 0, true, false, 266, 0},
      {RYX_FAULT_ARGUMENT, 2, false, true, 270, 0}, {RYX_FAULT_CONFIG, 0, false, false, 274, 0},
      {RYX_FAULT_LAUNCH, 1, false, false, 283, 1},  // the maximum's kernel
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE("line " + std::to_string(f.line));
    diag::clear(&this->dev);
    launch_spy::clear();
    ryx_inject_fault(f.point, RYX_ERROR_OUT_OF_MEMORY, f.skip);
    EXPECT_EQ((infer_ops::add_rms_layer_norm<T, TW>(&this->dev, x.get(), x.get(), z.get(), 2, 32,
                                                    1e-6f, nullptr, nullptr, nullptr,
                                                    f.z_add ? z_add.get() : nullptr, maxptr.get(),
                                                    f.qtu)),
              2);
    // The report carries the runtime's own error number, while the operator returns its general
    // status 2.
    op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", kFile, f.line,
                           {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
    EXPECT_EQ(launch_spy::launches().size(), f.started);
    // Disarmed before the wait, so that a fault still pending cannot reach it or the next case.
    op_test::disarm_faults();
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
}

}  // namespace add_rms_layer_norm_test
