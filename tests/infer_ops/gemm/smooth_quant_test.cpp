// smooth_quant2d: worked examples on the host and on the device, the check
// order with its report lines, the devices without a path, the kernel each
// shape and flag chooses (seen through the launches it makes), the
// tensor-engine chunks, launch failures, and every kernel against the host on
// launch geometries the operator never uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "framework/elem_types.h"
#include "framework/float16.h"
#include "infer_ops/gemm.h"
#include "kernels/gemm/smooth_quant.h"
#include "launch_spy.h"
#include "op_test.h"
#include "tiny_scale_codes.h"

namespace {

using namespace quarn::ryx::api;
using op_test::Buf;
using op_test::of_floats;
constexpr const char* kFile = "infer_ops/src/wrapper/gemm/smooth_quant2d";

// One call on a context with host vectors in and out.
template <class T>
struct Result {
  // For m rows of n values, y holds m * n codes and scale holds one maximum per row.
  int status;
  std::vector<int8_t> y;
  std::vector<float> scale;
};
template <class T>
Result<T> run(Context& ctx, const std::vector<T>& x, const std::vector<T>& smooth,
           const std::optional<std::vector<T>>& shift, int64_t m, bool force_qtu = false) {
  // The row length comes from smooth, so x has to hold m * smooth.size() values and shift, when
  // given, as many as smooth.
  const int64_t n = int64_t(smooth.size());
  // Without a shift the buffer still gets one element, but the operator is passed null and never
  // sees it.
  Buf<T> bx(ctx, x.size()), bs(ctx, smooth.size()), bh(ctx, shift ? shift->size() : 1);
  Buf<int8_t> by(ctx, size_t(m * n));
  Buf<float> bscale(ctx, size_t(m));
  bx.put(x);
  bs.put(smooth);
  if (shift) bh.put(*shift);
  const int st = infer_ops::smooth_quant2d<T>(&ctx, bx.get(), bs.get(), shift ? bh.get() : nullptr,
                                              by.get(), bscale.get(), m, n, force_qtu);
  // Device kernels may still be running when the call returns; y and scale are read only after the
  // stream is empty.
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  return {st, by.read(), bscale.read()};
}

template <class T>
class SmoothQuant : public op_test::CpuAndDevice {};
using Types = ::testing::Types<float16, bfloat16>;
TYPED_TEST_SUITE(SmoothQuant, Types);

// Each example is a single row, so n is the length of smooth. The floats are converted to both
// 16-bit types, and the finite inputs here were chosen to be exact in each.
struct Example {
  const char* what;
  std::vector<float> x, smooth;
  std::optional<std::vector<float>> shift;
  float scale;
  std::vector<int8_t> y;
};

TYPED_TEST(SmoothQuant, WorkedExamplesOnEveryPath) {
  using T = TypeParam;
  const float inf = INFINITY, nan = NAN;
  // A code is v / (scale / 127) with v = (x + shift) * smooth and scale the largest |v|. In the
  // first row the scale is 254 and the step 2, so 1, 3, -5 and -127 give 0.5, 1.5, -2.5 and -63.5,
  // which round to 1, 2, -3 and -64. In the second, (1 + 1) * 2 = 4 is the scale; multiplying
  // before adding would give 1 * 2 + 1 = 3.
  const std::vector<Example> examples = {
      {"ties round away from zero", {254, 1, 3, -5, -127}, {1, 1, 1, 1, 1}, std::nullopt, 254,
       {127, 1, 2, -3, -64}},
      {"offset before factor", {1, 2}, {2, 0.5f}, std::vector<float>{1, -2}, 4, {127, 0}},
      {"a row of zeros keeps the floor", {0, -0.0f, 0}, {1, 1, 1}, std::nullopt, 1e-30f, {0, 0, 0}},
      {"infinities saturate, finite values vanish", {inf, 1, -2, -inf}, {1, 1, 1, 1}, std::nullopt,
       inf, {127, 0, 0, -127}},
      {"a NaN codes 0 and is never the maximum", {nan, 2, -1}, {1, 1, 1}, std::nullopt, 2,
       {0, 127, -64}},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.what);
    const auto x = of_floats<T>(e.x), smooth = of_floats<T>(e.smooth);
    std::optional<std::vector<T>> shift;
    if (e.shift) shift = of_floats<T>(*e.shift);
    for (Context* ctx : {&this->cpu, &this->dev}) {
      // The flag is also passed on the CPU, where it must change nothing in the result.
      for (bool qtu : {false, true}) {
        SCOPED_TRACE(ctx == &this->cpu ? "CPU" : (qtu ? "RYX3 tensor engines" : "RYX3 clusters"));
        const Result<T> r = run<T>(*ctx, x, smooth, shift, 1, qtu);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.y, e.y);
        // Comparing bits keeps the check strict for the infinite scale and for the 1e-30 floor,
        // with no tolerance in either.
        EXPECT_EQ(std::bit_cast<uint32_t>(r.scale[0]), std::bit_cast<uint32_t>(e.scale));
      }
    }
  }
  // Pins the floor to one float, so the expectation in the table cannot drift with the way the
  // literal is written.
  EXPECT_EQ(std::bit_cast<uint32_t>(1e-30f), 0x0DA24260u);
}

// v = (1 - 2^-24) * 0.5 is the float just below one half, with a step of
// exactly 1 (the row's maximum is 127): it must code 0, not 1.
TYPED_TEST(SmoothQuant, TheFloatJustBelowOneHalfRoundsDown) {
  using T = TypeParam;
  // The value has to be built per type: 2^-24 is the smallest float16 subnormal, hence sign bit
  // plus 1 in 0x8001, while for bfloat16 it is an ordinary power of two.
  T tiny;  // -2^-24, built from its bits (a half-precision subnormal)
  if constexpr (std::is_same_v<T, float16>) tiny = float16(0x8001, float16::from_bits());
  else tiny = bfloat16(-0x1.0p-24f);
  const std::vector<T> x = of_floats<T>({127, 1}), smooth = of_floats<T>({1, 0.5f});
  // The first element gets no offset and stays 127, which holds the step at 127 / 127 = 1. For the
  // second, adding 0.5 to 0.5 - 2^-25 in float lands on a tie and rounds up to 1.0, so a path that
  // rounds by adding a half and truncating would code 1.
  const std::vector<T> shift = {T(0.0f), tiny};
  for (Context* ctx : {&this->cpu, &this->dev}) {
    for (bool qtu : {false, true}) {
      const Result<T> r = run<T>(*ctx, x, smooth, shift, 1, qtu);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.y, (std::vector<int8_t>{127, 0}));
      EXPECT_EQ(r.scale[0], 127.0f);
    }
  }
}

// Quotients exactly at k + 1/2 for every k: the odd values 2k + 1 with the
// factor d / 2 and the row maximum 127 d give v / d = k + 1/2, which codes
// k + 1 away from zero. The steps 41 and 61 have reciprocals rounded below
// 1 / d, so a code taken from a product with the reciprocal would round
// many of these down.
TYPED_TEST(SmoothQuant, QuotientsAtEveryHalfStepRoundAway) {
  using T = TypeParam;
  // All the factors d / 2, namely 1.5, 20.5 and 30.5, are exact in both input types, and so are
  // the odd values up to 253, so no rounding occurs before the division under test.
  for (float d : {3.0f, 41.0f, 61.0f}) {
    SCOPED_TRACE("step " + std::to_string(d));
    std::vector<float> x = {254};  // the maximum: 127 * d
    std::vector<int8_t> want = {127};
    for (float sign : {1.0f, -1.0f})
      for (int k = 0; k < 127; ++k) {
        // For d = 41 and k = 2 the value is 5 * 20.5 = 102.5, and 102.5 / 41 = 2.5, which has to
        // code 3.
        x.push_back(sign * float(2 * k + 1));
        // The last k is 126: 253 halves give 126.5 and the code 127, level with the row's maximum.
        want.push_back(int8_t(sign * float(std::min(k + 1, 127))));
      }
    const auto xs = of_floats<T>(x);
    const auto smooth = of_floats<T>(std::vector<float>(x.size(), d / 2));
    for (Context* ctx : {&this->cpu, &this->dev}) {
      for (bool qtu : {false, true}) {
        SCOPED_TRACE(ctx == &this->cpu ? "CPU" : (qtu ? "RYX3 tensor engines" : "RYX3 clusters"));
        const Result<T> r = run<T>(*ctx, xs, smooth, std::nullopt, 1, qtu);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.y, want);
        EXPECT_EQ(r.scale[0], 127.0f * d);
      }
    }
  }
}

// Rows whose scale is tiny (bfloat16 inputs reach them; float16 ones cannot):
// every path codes them as the division does. Each value is (x + shift) *
// smooth with x its leading bfloat16 part, shift the rest and smooth its
// power of two, all exact.
TEST(SmoothQuantTinyScales, CodeAsTheDivision) {
  struct Split {
    float x, shift, smooth;
  };
  // Takes a finite, positive v. Scaling by 2^-e brings it into [1, 2); the upper 16 bits of that
  // float are its leading bfloat16 part, and the remaining mantissa bits become the shift. For v =
  // 1.5 * 2^-100, hi is 1.5, the shift 0 and smooth 2^-100.
  auto split = [](float v) {
    const int e = std::ilogb(v);
    const float m = std::ldexp(v, -e);
    const float hi = std::bit_cast<float>(std::bit_cast<uint32_t>(m) & 0xFFFF0000u);
    // The rest has to fit the eight significant bits of a bfloat16, otherwise the row fed to the
    // operator would not be the row in the table.
    EXPECT_EQ(float(bfloat16(m - hi)), m - hi);
    return Split{hi, m - hi, std::ldexp(1.0f, e)};
  };
  Context cpu(CPU), dev(RYX3);
  // Only the table's first kTinyScaleSplit entries go through this route, and each has to pass the
  // exactness check in split.
  for (int i = 0; i < op_test::kTinyScaleSplit; ++i) {
    const op_test::TinyScaleCode& c = op_test::kTinyScaleCodes[i];
    std::vector<float> xs, shifts, smooths;
    for (float v : op_test::tiny_scale_row(c)) {
      // The sign is taken off before splitting and put back on both x and shift, so their sum is
      // exactly the negative of the positive case; smooth stays positive.
      const Split p = split(std::fabs(v));
      xs.push_back(std::copysign(p.x, v));
      shifts.push_back(std::copysign(p.shift, v));
      smooths.push_back(p.smooth);
    }
    const auto x = of_floats<bfloat16>(xs), shift = of_floats<bfloat16>(shifts),
               smooth = of_floats<bfloat16>(smooths);
    const std::vector<int> codes = op_test::tiny_scale_row_codes(c);
    for (Context* ctx : {&cpu, &dev}) {
      for (bool qtu : {false, true}) {
        SCOPED_TRACE(std::string(ctx == &cpu ? "CPU" : (qtu ? "RYX3 tensor engines" : "RYX3 clusters")) +
                     " t " + std::to_string(c.t));
        const Result<bfloat16> r = run<bfloat16>(*ctx, x, smooth, shift, 1, qtu);
        EXPECT_EQ(r.status, 0);
        // The codes are widened to int to match the element type of the table's row.
        EXPECT_EQ(std::vector<int>(r.y.begin(), r.y.end()), codes);
        EXPECT_EQ(std::bit_cast<uint32_t>(r.scale[0]), std::bit_cast<uint32_t>(c.a));
      }
    }
  }
}

TYPED_TEST(SmoothQuant, NullContext) {
  using T = TypeParam;
  // Host arrays will do, because a call without a context must stop before it touches any of them;
  // the 5 in y would show a write.
  T x[1] = {T(1.0f)}, s[1] = {T(1.0f)};
  int8_t y[1] = {5};
  float scale[1] = {7};
  EXPECT_EQ(infer_ops::smooth_quant2d<T>(nullptr, x, s, nullptr, y, scale, 1, 1, false), 1);
  EXPECT_EQ(y[0], 5);
}

// Each region in its order: the first invalid one is reported at its line and
// nothing is written.
TYPED_TEST(SmoothQuant, RegionsAreCheckedInOrder) {
  using T = TypeParam;
  for (Context* ctx : {&this->cpu, &this->dev}) {
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    Buf<T> x(*ctx, 6), smooth(*ctx, 3), shift(*ctx, 3);
    Buf<int8_t> y(*ctx, 6);
    Buf<float> scale(*ctx, 2);
    struct Bad {
      const char* name;
      int line;
      const T *x, *smooth, *shift;
      int8_t* y;
      float* scale;
      int64_t m, n;
    };
    // On the device a range that starts in the L3 window and ends past it is
    // invalid (never dereferenced: it fails validation).
    const T* stray = ctx == &this->cpu ? nullptr : reinterpret_cast<const T*>(0x95FFFFFEu);
    // The expected lines run in the order of the checks, from x at 243 to scale_max at 247. Sizes
    // of -2 and -3 multiply to 6, so x passes and smooth, whose length is n alone, is the first to
    // fail. The last case leaves out shift to show that the checks after it still run.
    const Bad cases[] = {
        {"x", 243, nullptr, smooth.get(), shift.get(), y.get(), scale.get(), 2, 3},
        {"x", 243, x.get(), smooth.get(), shift.get(), y.get(), scale.get(), 0, 3},
        {"x", 243, x.get(), smooth.get(), shift.get(), y.get(), scale.get(), 2, 0},
        {"x", 243, x.get(), smooth.get(), shift.get(), y.get(), scale.get(), -2, 3},
        {"smooth", 244, x.get(), nullptr, shift.get(), y.get(), scale.get(), 2, 3},
        {"smooth", 244, x.get(), smooth.get(), shift.get(), y.get(), scale.get(), -2, -3},
        {"y", 246, x.get(), smooth.get(), shift.get(), nullptr, scale.get(), 2, 3},
        {"scale_max", 247, x.get(), smooth.get(), shift.get(), y.get(), nullptr, 2, 3},
        {"scale_max", 247, x.get(), smooth.get(), nullptr, y.get(), nullptr, 2, 3},
    };
    for (const Bad& b : cases) {
      SCOPED_TRACE(std::string(b.name) + " m=" + std::to_string(b.m) + " n=" + std::to_string(b.n));
      diag::clear(ctx);
      EXPECT_EQ(infer_ops::smooth_quant2d<T>(ctx, b.x, b.smooth, b.shift, b.y, b.scale, b.m, b.n,
                                             false),
                1);
      op_test::expect_report(op_test::only_report(ctx), "invalid_memory", kFile, b.line, {b.name});
    }
    // Only the device has a memory map to check against. Three two-byte values from 0x95FFFFFE
    // would run on to 0x96000003.
    if (stray != nullptr) {
      diag::clear(ctx);
      EXPECT_EQ(infer_ops::smooth_quant2d<T>(ctx, x.get(), smooth.get(), stray, y.get(),
                                             scale.get(), 2, 3, false),
                1);
      op_test::expect_report(op_test::only_report(ctx), "invalid_memory", kFile, 245, {"shift"});
    }
    // A null shift is no region at all.
    diag::clear(ctx);
    x.put(of_floats<T>({1, 2, 3, 4, 5, 6}));
    smooth.put(of_floats<T>({1, 1, 1}));
    EXPECT_EQ(infer_ops::smooth_quant2d<T>(ctx, x.get(), smooth.get(), nullptr, y.get(),
                                           scale.get(), 2, 3, false),
              0);
    EXPECT_TRUE(diag::reports(ctx).empty());
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    // Each row has its own scale. With 3 as the maximum, 1 gives 127 / 3 = 42.3 and 2 gives 84.7;
    // with 6 as the maximum, 4 and 5 give 84.7 and 105.8.
    EXPECT_EQ(y.read(), (std::vector<int8_t>{42, 85, 127, 85, 106, 127}));
  }
}

TYPED_TEST(SmoothQuant, SizesWhoseProductOverflowsAreAnInvalidShape) {
  using T = TypeParam;
  // Four elements are enough, since 2^40 * 2^40 does not fit in int64 and the call has to stop at
  // the size of x, before it uses a pointer.
  Buf<T> x(this->dev, 4), smooth(this->dev, 4);
  Buf<int8_t> y(this->dev, 4);
  Buf<float> scale(this->dev, 4);
  const int64_t big = int64_t(1) << 40;
  EXPECT_EQ(infer_ops::smooth_quant2d<T>(&this->dev, x.get(), smooth.get(), nullptr, y.get(),
                                         scale.get(), big, big, false),
            1);
  op_test::expect_report(op_test::only_report(&this->dev), "invalid_shape", kFile, 243,
                      {std::to_string(big), std::to_string(big)});
  EXPECT_TRUE(y.untouched());
}

TYPED_TEST(SmoothQuant, Ryx2IsRefusedAfterTheRegions) {
  using T = TypeParam;
  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  Buf<T> x(ryx2, 6), smooth(ryx2, 3);
  Buf<int8_t> y(ryx2, 6);
  Buf<float> scale(ryx2, 2);
  EXPECT_EQ(infer_ops::smooth_quant2d<T>(&ryx2, x.get(), smooth.get(), nullptr, y.get(),
                                         scale.get(), 2, 3, false),
            1);
  // This line number is lower than those of the region checks, yet the check is reached after
  // them: the second call, which also has a null scale_max, is refused at 247 instead.
  op_test::expect_report(op_test::only_report(&ryx2), "compare_fail", kFile, 144, {"0", "==", "1"});
  diag::clear(&ryx2);
  EXPECT_EQ(infer_ops::smooth_quant2d<T>(&ryx2, x.get(), smooth.get(), nullptr, y.get(), nullptr,
                                         2, 3, false),
            1);
  op_test::expect_report(op_test::only_report(&ryx2), "invalid_memory", kFile, 247, {"scale_max"});
  EXPECT_TRUE(y.untouched() && scale.untouched());
}

// RYX1, RYX4 and RYX5 have no kernels: the call says so instead of reporting
// success for work it did not do.
TYPED_TEST(SmoothQuant, DevicesWithoutKernelsAreNotImplemented) {
  using T = TypeParam;
  for (DeviceType type : {RYX4, RYX5}) {
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    Buf<T> x(RYX3, 6), smooth(RYX3, 3);  // RYX3 memory is valid on both
    Buf<int8_t> y(RYX3, 6);
    Buf<float> scale(RYX3, 2);
    // Asking for the tensor engines must not change the answer on a device that has no kernels at
    // all.
    EXPECT_EQ(infer_ops::smooth_quant2d<T>(&ctx, x.get(), smooth.get(), nullptr, y.get(),
                                           scale.get(), 2, 3, true),
              4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kFile, 146);
    EXPECT_TRUE(y.untouched() && scale.untouched());
  }
  // RYX1 global memory has no arena here; the addresses are only validated.
  Context ryx1(RYX1);
  diag::set_check_precision(&ryx1, true);
  // Turns a bare number into a pointer. The four regions lie 0x10000 bytes apart, well clear of
  // each other for 2 rows of 3, and must never be read or written.
  auto at = [](uintptr_t a) { return reinterpret_cast<void*>(a); };
  EXPECT_EQ(infer_ops::smooth_quant2d<T>(&ryx1, static_cast<const T*>(at(0x200000000)),
                                         static_cast<const T*>(at(0x200010000)), nullptr,
                                         static_cast<int8_t*>(at(0x200020000)),
                                         static_cast<float*>(at(0x200030000)), 2, 3, false),
            4);
  op_test::expect_report(op_test::only_report(&ryx1), "unimplement", kFile, 146);
  EXPECT_TRUE(launch_spy::launches().empty());
}

// Builds the full name of a kernel. rest brings its own leading comma, so kernel("_bigm",
// "float16", ", 1536, 1") gives ryx3::infer_smooth_quant_bigm<float16, 1536, 1>.
std::string kernel(const std::string& family, const std::string& type, const std::string& rest = "") {
  return "ryx3::infer_smooth_quant" + family + "<" + type + rest + ">";
}

// The cluster kernel of every shape, at and across each threshold, with two
// clusters so that "more rows than clusters" starts at three rows.
TYPED_TEST(SmoothQuant, ClusterKernelFollowsTheShape) {
  using T = TypeParam;
  const std::string t = infer_ops::fw::type_name<T>();
  this->dev._ncluster = 2;
  struct Choice {
    int64_t m, n;
    std::string family, rest;
  };
  // Up to 24576 columns, rows that do not outnumber the clusters take _smallm, and more rows take
  // the _bigm instance with the smallest capacity that holds n: 1536 columns still fit the first,
  // 1537 need 6144. The second number is the capacity divided by 1536. Beyond 24576 columns the
  // general kernel serves any row count.
  const Choice choices[] = {
      {2, 1, "_smallm", ""},          {2, 24576, "_smallm", ""},
      {1, 7, "_smallm", ""},          {3, 1536, "_bigm", ", 1536, 1"},
      {3, 1, "_bigm", ", 1536, 1"},   {3, 1537, "_bigm", ", 6144, 4"},
      {3, 6144, "_bigm", ", 6144, 4"}, {3, 6145, "_bigm", ", 12288, 8"},
      {3, 12288, "_bigm", ", 12288, 8"}, {3, 12289, "_bigm", ", 24576, 16"},
      {3, 24576, "_bigm", ", 24576, 16"}, {3, 24577, "", ""},
      {2, 24577, "", ""},
  };
  for (bool with_shift : {true, false}) {
    for (const Choice& c : choices) {
      SCOPED_TRACE("m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) +
                   (with_shift ? "" : " no shift"));
      // The buffers are never filled, because only the launch is examined and the codes do not
      // matter.
      Buf<T> x(this->dev, size_t(c.m * c.n)), smooth(this->dev, size_t(c.n)),
          shift(this->dev, size_t(c.n));
      Buf<int8_t> y(this->dev, size_t(c.m * c.n));
      Buf<float> scale(this->dev, size_t(c.m));
      // The spy keeps starts across calls, so the list is emptied to make its size count this call
      // alone.
      launch_spy::clear();
      ASSERT_EQ(infer_ops::smooth_quant2d<T>(&this->dev, x.get(), smooth.get(),
                                             with_shift ? shift.get() : nullptr, y.get(),
                                             scale.get(), c.m, c.n, false),
                0);
      ASSERT_EQ(launch_spy::launches().size(), 1u);
      const launch_spy::Launch& l = launch_spy::launches()[0];
      EXPECT_EQ(l.kernel, kernel((with_shift ? "" : "_ns") + c.family, t, c.rest));
      EXPECT_EQ(l.kind, 0u);
      EXPECT_EQ(l.clusters, 2);
      EXPECT_EQ(l.cores, 64);
      // Arguments: (x, shift, smooth, y, scale_max, m, n), or without shift.
      const size_t at = with_shift ? 8 : 0;
      EXPECT_EQ(l.at<const void*>(0), x.get());
      if (with_shift) {
        EXPECT_EQ(l.at<const void*>(8), shift.get());
      }
      EXPECT_EQ(l.at<const void*>(at + 8), smooth.get());
      EXPECT_EQ(l.at<const void*>(at + 16), y.get());
      EXPECT_EQ(l.at<const void*>(at + 24), scale.get());
      EXPECT_EQ(l.at<int64_t>(at + 32), c.m);
      EXPECT_EQ(l.at<int64_t>(at + 40), c.n);
      EXPECT_EQ(l.block.size(), at + 48);
      // The kernel works on buffers that die at the end of this round, so it has to finish first.
      EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
    }
  }
}

// force_qtu: tiles of 32 columns up to 8192 take B = true; at most
// _nqtu * 16384 rows per start.
TYPED_TEST(SmoothQuant, TensorEngineKernelsAndTheirChunks) {
  using T = TypeParam;
  const std::string t = infer_ops::fw::type_name<T>();
  // One engine makes a chunk exactly 16384 rows, the value the loop below counts with.
  this->dev._nqtu = 1;
  struct Choice {
    int64_t m, n;
    bool tiled;
  };
  for (bool with_shift : {true, false}) {
    // 8224 is 257 * 32, a whole number of tiles but above 8192, and 1000 is not a multiple of 32,
    // so both take the untiled kernel. 16385 rows are one more than a chunk holds.
    for (const Choice& c : {Choice{3, 8192, true}, Choice{3, 32, true}, Choice{3, 8224, false},
                            Choice{3, 1000, false}, Choice{16385, 32, true}}) {
      SCOPED_TRACE("m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) +
                   (with_shift ? "" : " no shift"));
      Buf<T> x(this->dev, size_t(c.m * c.n)), smooth(this->dev, size_t(c.n)),
          shift(this->dev, size_t(c.n));
      Buf<int8_t> y(this->dev, size_t(c.m * c.n));
      Buf<float> scale(this->dev, size_t(c.m));
      launch_spy::clear();
      ASSERT_EQ(infer_ops::smooth_quant2d<T>(&this->dev, x.get(), smooth.get(),
                                             with_shift ? shift.get() : nullptr, y.get(),
                                             scale.get(), c.m, c.n, true),
                0);
      const int64_t chunk = 16384;
      // Rounds up: 16385 rows give (16385 + 16383) / 16384 = 2 starts, and 3 rows give one.
      const size_t starts = size_t((c.m + chunk - 1) / chunk);
      ASSERT_EQ(launch_spy::launches().size(), starts);
      for (size_t k = 0; k < starts; ++k) {
        const launch_spy::Launch& l = launch_spy::launches()[k];
        const int64_t first = int64_t(k) * chunk;
        EXPECT_EQ(l.kernel, kernel(with_shift ? "_qtu" : "_ns_qtu", t, c.tiled ? ", true" : ", false"));
        EXPECT_EQ(l.kind, 1u);
        EXPECT_EQ(l.clusters, 1);
        EXPECT_EQ(l.cores, 8);
        // Each start moves x and y on by whole rows and scale by one value per row, while shift
        // and smooth, which belong to the columns, stay at their beginning.
        EXPECT_EQ(l.at<const T*>(0), x.get() + first * c.n);
        // Unlike the cluster kernels, these keep the shift slot and receive null in it, so the
        // offsets are the same with and without a shift.
        EXPECT_EQ(l.at<const T*>(8), with_shift ? shift.get() : nullptr);
        EXPECT_EQ(l.at<const T*>(16), smooth.get());
        EXPECT_EQ(l.at<int8_t*>(24), y.get() + first * c.n);
        EXPECT_EQ(l.at<float*>(32), scale.get() + first);
        // The last start takes what is left: for 16385 rows, the second one has a single row.
        EXPECT_EQ(l.at<int64_t>(40), std::min(chunk, c.m - first));
        EXPECT_EQ(l.at<int64_t>(48), c.n);
      }
      EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
    }
  }
}

TYPED_TEST(SmoothQuant, LaunchFailuresAreReportedWithTheRuntimeStatus) {
  using T = TypeParam;
  this->dev._nqtu = 1;
  // One row beyond a chunk makes the tensor-engine call start twice, which the failure of the
  // second start depends on.
  const int64_t m = 16385, n = 32;
  Buf<T> x(this->dev, size_t(m * n)), smooth(this->dev, size_t(n)), shift(this->dev, size_t(n));
  Buf<int8_t> y(this->dev, size_t(m * n));
  Buf<float> scale(this->dev, size_t(m));
  struct Failure {
    int point, skip;
    bool with_shift, qtu;
    int line;
    size_t started;
  };
  // skip is the number of calls let through before the fault: 3 at the argument point lets three
  // arguments pass and fails the fourth. The lines tell the three call sites apart: 194 for
  // clusters with a shift, 219 for clusters without one and 167 for the tensor engines.
  const Failure failures[] = {
      {RYX_FAULT_CONFIG, 0, true, false, 194, 0},   {RYX_FAULT_LAUNCH, 0, true, false, 194, 0},
      {RYX_FAULT_ARGUMENT, 3, false, false, 219, 0}, {RYX_FAULT_CONFIG, 0, true, true, 167, 0},
      {RYX_FAULT_LAUNCH, 1, false, true, 167, 1},   // the second chunk; the first stays enqueued
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE("point " + std::to_string(f.point) + " line " + std::to_string(f.line));
    diag::clear(&this->dev);
    launch_spy::clear();
    ryx_inject_fault(f.point, RYX_ERROR_OUT_OF_MEMORY, f.skip);
    EXPECT_EQ(infer_ops::smooth_quant2d<T>(&this->dev, x.get(), smooth.get(),
                                           f.with_shift ? shift.get() : nullptr, y.get(),
                                           scale.get(), m, n, f.qtu),
              2);
    // The call itself returns 2, and the runtime's own code is found only in the text of the
    // report.
    op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", kFile, f.line,
                        {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
    EXPECT_EQ(launch_spy::launches().size(), f.started);
    op_test::disarm_faults();
    // Where the first chunk was started, it is still working on the shared buffers and has to end
    // before the next case.
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
}

// Without tensor engines the row loop could never advance: the geometry is
// refused at once.
TYPED_TEST(SmoothQuant, NoTensorEnginesIsARefusedGeometry) {
  using T = TypeParam;
  Buf<T> x(this->dev, 6), smooth(this->dev, 3);
  Buf<int8_t> y(this->dev, 6);
  Buf<float> scale(this->dev, 2);
  // At _nqtu * 16384 rows per start, 0 engines would give steps of no rows and -1 would give steps
  // backwards.
  for (int q : {0, -1}) {
    diag::clear(&this->dev);
    this->dev._nqtu = q;
    EXPECT_EQ(infer_ops::smooth_quant2d<T>(&this->dev, x.get(), smooth.get(), nullptr, y.get(),
                                           scale.get(), 2, 3, true),
              2);
    op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", kFile, 167,
                        {std::to_string(RYX_ERROR_INVALID_VALUE)});
  }
  // The reported status therefore comes from the operator's own check, not from a start the
  // runtime turned down.
  EXPECT_TRUE(launch_spy::launches().empty());
  EXPECT_TRUE(y.untouched());
}

TYPED_TEST(SmoothQuant, TraceRecordsPointersAndSizes) {
  using T = TypeParam;
  this->dev._max_debug_level = 1;
  Buf<T> x(this->dev, 15), smooth(this->dev, 5);
  Buf<int8_t> y(this->dev, 15);
  Buf<float> scale(this->dev, 3);
  EXPECT_EQ(infer_ops::smooth_quant2d<T>(&this->dev, x.get(), smooth.get(), nullptr, y.get(),
                                         scale.get(), 3, 5, true),
            0);
  ASSERT_FALSE(diag::traces(&this->dev).empty());
  // Pointers appear only as "GM" or "NULL", in the order of the parameters. force_qtu was passed
  // as true but has no place in the text, and the l3_size part is taken from the context because
  // its value is not fixed here.
  EXPECT_EQ(diag::traces(&this->dev).back(),
            "smooth_quant2d<" + std::string(infer_ops::fw::type_name<T>()) +
                ">(\"GM\", \"GM\", \"NULL\", \"GM\", \"GM\", 3, 5, " +
                ("l3_size=" + std::to_string(this->dev._l3_mgr._size)) + ")");
}

// Seeded rows with the awkward values in some of them.
template <class T>
std::vector<T> seeded(size_t count, uint64_t seed, bool awkward_rows, int64_t n) {
  // The seed fixes the sequence, so the host and the device are fed the same row. Another standard
  // library may draw other floats from it, which does no harm, since the expected codes are
  // computed from these same vectors.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-4, 4);
  const float odd[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-40f, -3e-6f, 1e30f};
  std::vector<T> v(count);
  for (size_t i = 0; i < count; ++i) {
    // Awkward values are confined to rows 0, 3, 6 and so on, where about one element in 16 gets
    // one. The rows between stay ordinary, so an infinity cannot push the finite codes of every
    // row to 0.
    const bool row_awkward = awkward_rows && (int64_t(i) / n) % 3 == 0;
    v[i] = T(row_awkward && rng() % 16 == 0 ? odd[rng() % 8] : u(rng));
  }
  return v;
}

// Every kernel, started through its stub on geometries the operator never
// uses (one core, an odd count, more cores than rows), computes the host
// path's values, rows longer than the kernel's own limit included.
template <class T>
struct StubCheck {
  // The constructor computes the host results once, with and without the shift, and check then
  // holds any number of kernels and geometries against them.
  int64_t m, n;
  std::vector<T> x, smooth, shift;
  Result<T> with_shift, without_shift;

  StubCheck(int64_t m, int64_t n)
      : m(m),
        n(n),
        x(seeded<T>(size_t(m * n), 1, true, n)),
        smooth(seeded<T>(size_t(n), 2, false, n)),
        shift(seeded<T>(size_t(n), 3, false, n)) {
    Context cpu(CPU);
    // Tells the CPU context which device its results will be held against, before either host run.
    cpu._dev.type_compared_to_cpu = RYX3;
    with_shift = run<T>(cpu, x, smooth, shift, m);
    without_shift = run<T>(cpu, x, smooth, std::nullopt, m);
  }

  using Start = std::function<int(const T*, const T*, const T*, int8_t*, float*)>;
  // Start has one signature for all stubs, with the shift in second place, null when use_shift is
  // false. Adapters in the test below fit it to each kernel's real parameters.
  void check(const char* what, int clusters, int cores, bool use_shift, const Start& start) const {
    SCOPED_TRACE(std::string(what) + " geometry " + std::to_string(clusters) + "x" +
                 std::to_string(cores) + " m=" + std::to_string(m) + " n=" + std::to_string(n));
    // A new context and new buffers for each start keep the output of one kernel from passing for
    // that of the next.
    Context dev(RYX3);
    Buf<T> bx(dev, x.size()), bs(dev, smooth.size()), bh(dev, shift.size());
    Buf<int8_t> by(dev, size_t(m * n));
    Buf<float> bscale(dev, size_t(m));
    bx.put(x);
    bs.put(smooth);
    bh.put(shift);
    // The stub only sets arguments and launches, so the geometry has to be configured on the
    // stream just before. A failed ASSERT leaves check alone, and the test goes on with the next
    // kernel.
    ASSERT_EQ(ryx_launch_config(clusters, cores, dev.ryx_stream), 0);
    ASSERT_EQ(start(bx.get(), use_shift ? bh.get() : nullptr, bs.get(), by.get(), bscale.get()), 0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    const Result<T>& want = use_shift ? with_shift : without_shift;
    EXPECT_EQ(by.read(), want.y);
    const auto scale = bscale.read();
    for (int64_t i = 0; i < m; ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(scale[i]), std::bit_cast<uint32_t>(want.scale[i])) << i;
  }
};

TYPED_TEST(SmoothQuant, EveryKernelMatchesTheHostOnAnyGeometry) {
  using T = TypeParam;
  using namespace ryx3;
  // Plain variables, not structured bindings: the lambdas below capture them.
  for (auto size : {std::pair<int64_t, int64_t>{5, 1536}, {20, 777}, {2, 70000}, {20, 70000}}) {
    const int64_t m = size.first, n = size.second;
    // Built outside the geometry loop, since the host runs over up to 20 * 70000 values need doing
    // only once per size.
    const StubCheck<T> c(m, n);
    // These give 1, 15 and 128 cores in all. With 128, there are more cores than rows at every
    // size, so some cores have no row to work on.
    for (auto geometry : {std::pair{1, 1}, {3, 5}, {2, 64}}) {
      const int clusters = geometry.first, cores = geometry.second;
      using ShiftStub = int (*)(const T*, const T*, const T*, int8_t*, float*, long, long);
      using NsStub = int (*)(const T*, const T*, int8_t*, float*, long long, long long);
      // The shift stubs take their sizes as long and the others as long long. Those are distinct
      // types even at equal width, so each group needs its own function pointer type.
      auto shift_kernel = [&](const char* what, ShiftStub stub) {
        c.check(what, clusters, cores, true,
                [&](const T* x, const T* sh, const T* sm, int8_t* y, float* s) {
                  return stub(x, sh, sm, y, s, long(m), long(n));
                });
      };
      // Drops the null shift, for which these kernels have no parameter.
      auto ns_kernel = [&](const char* what, NsStub stub) {
        c.check(what, clusters, cores, false,
                [&](const T* x, const T*, const T* sm, int8_t* y, float* s) {
                  return stub(x, sm, y, s, (long long)m, (long long)n);
                });
      };
      // These four are held only to widths up to 24576; the kernels after the block run at 70000
      // columns as well.
      if (n <= 24576) {
        shift_kernel("bigm 24576", __device_stub__infer_smooth_quant_bigm<T, 24576, 16>);
        ns_kernel("ns_bigm 1536", __device_stub__infer_smooth_quant_ns_bigm<T, 1536, 1>);
        shift_kernel("smallm", __device_stub__infer_smooth_quant_smallm<T>);
        ns_kernel("ns_smallm", __device_stub__infer_smooth_quant_ns_smallm<T>);
      }
      shift_kernel("bigm 1536", __device_stub__infer_smooth_quant_bigm<T, 1536, 1>);
      shift_kernel("general", __device_stub__infer_smooth_quant<T>);
      ns_kernel("ns general", __device_stub__infer_smooth_quant_ns<T>);
      // Neither 777 nor 70000 is a multiple of 32, so the tiled instance is also held to widths
      // for which the operator would pick the other one.
      shift_kernel("qtu tiled", __device_stub__infer_smooth_quant_qtu<T, true>);
      shift_kernel("qtu", __device_stub__infer_smooth_quant_qtu<T, false>);
      // Takes the shift slot although it uses none, so it does not fit the adapter for kernels
      // without a shift and is started directly with null.
      c.check("ns_qtu", clusters, cores, false,
              [&](const T* x, const T*, const T* sm, int8_t* y, float* s) {
                return __device_stub__infer_smooth_quant_ns_qtu<T, true>(x, nullptr, sm, y, s,
                                                                         long(m), long(n));
              });
    }
  }
}

// The float instances of the tensor-engine kernels take bfloat16 inputs
// widened exactly and must give the codes of the bfloat16 host path.
TEST(SmoothQuantFloatKernels, MatchTheBfloat16KernelsOnWidenedInputs) {
  // 640 is 20 * 32, a width that suits the tiled and the untiled instance alike. Rows 0, 3 and 6
  // carry the awkward values.
  const int64_t m = 9, n = 640;
  const auto x = seeded<bfloat16>(size_t(m * n), 4, true, n);
  const auto smooth = seeded<bfloat16>(size_t(n), 5, false, n);
  const auto shift = seeded<bfloat16>(size_t(n), 6, false, n);
  auto widened = [](const std::vector<bfloat16>& v) {
    std::vector<float> f;
    for (bfloat16 b : v) f.push_back(float(b));
    return f;
  };
  Context cpu(CPU);
  cpu._dev.type_compared_to_cpu = RYX3;
  for (bool with_shift : {true, false}) {
    const Result<bfloat16> want =
        run<bfloat16>(cpu, x, smooth, with_shift ? std::optional(shift) : std::nullopt, m);
    for (bool tiled : {true, false}) {
      SCOPED_TRACE(std::string(with_shift ? "shift" : "no shift") + (tiled ? " tiled" : ""));
      Context dev(RYX3);
      Buf<float> bx(dev, x.size()), bs(dev, smooth.size()), bh(dev, shift.size());
      Buf<int8_t> by(dev, size_t(m * n));
      Buf<float> bscale(dev, size_t(m));
      bx.put(widened(x));
      bs.put(widened(smooth));
      bh.put(widened(shift));
      // Two clusters of eight cores make 16 cores for 9 rows, so here too some have nothing to do.
      ASSERT_EQ(ryx_launch_config(2, 8, dev.ryx_stream), 0);
      using Stub = int (*)(const float*, const float*, const float*, int8_t*, float*, long, long);
      using namespace ryx3;
      // The casts choose the template instance and give all four branches one pointer type. The
      // instances without a shift still take it as an argument, hence the null in the call.
      const Stub stub = with_shift ? (tiled ? Stub(__device_stub__infer_smooth_quant_qtu<float, true>)
                                            : Stub(__device_stub__infer_smooth_quant_qtu<float, false>))
                                   : (tiled ? Stub(__device_stub__infer_smooth_quant_ns_qtu<float, true>)
                                            : Stub(__device_stub__infer_smooth_quant_ns_qtu<float, false>));
      const int st = stub(bx.get(), with_shift ? bh.get() : nullptr, bs.get(), by.get(),
                          bscale.get(), long(m), long(n));
      ASSERT_EQ(st, 0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      EXPECT_EQ(by.read(), want.y);
      EXPECT_EQ(bscale.read(), want.scale);
    }
  }
}

}  // namespace

namespace {

// The library's kernel image holds one descriptor per kernel: 36 smooth
// quantisation kernels (kind 1 exactly for the tensor-engine ones), four
// balanced-gate kernels, one distance kernel and two eval_simd kernels.
TEST(KernelImage, OneDescriptorPerKernel) {
  // The launch serves only to obtain a descriptor, from which image_of reaches all the kernels in
  // the same image.
  Context dev(RYX3);
  Buf<float16> x(dev, 4), smooth(dev, 4);
  Buf<int8_t> y(dev, 4);
  Buf<float> scale(dev, 1);
  launch_spy::clear();
  ASSERT_EQ(infer_ops::smooth_quant2d<float16>(&dev, x.get(), smooth.get(), nullptr, y.get(),
                                               scale.get(), 1, 4, false),
            0);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  std::map<std::string, int> families;
  std::set<std::string> names;
  bool kinds_ok = true;
  for (const launch_spy::ImageKernel& k : launch_spy::image_of(launch_spy::launches()[0].descriptor)) {
    // The first prefix has no angle bracket because its names go on in many ways, such as _bigm or
    // _ns_qtu; the others end with one to match a single kernel name exactly.
    for (const char* family : {"ryx3::infer_smooth_quant", "ryx3::balanced_gate<",
                               "ryx3::infer_generate_sqrt_distance<",
                               "ryx3::infer_ops_eval_simd_infer<"}) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (k.name.rfind(family, 0) != 0) continue;
      ++families[family];
      names.insert(k.name);
      const bool qtu = k.name.find("_qtu") != std::string::npos;
      if (k.kind != (qtu ? 1u : 0u)) kinds_ok = false;
    }
  }
  // Six cluster kernels, with and without shift, for two types make 24. The tensor engines add
  // three types, tiled or not, with and without shift: 12 more.
  EXPECT_EQ(families["ryx3::infer_smooth_quant"], 36);
  EXPECT_EQ(families["ryx3::balanced_gate<"], 4);
  EXPECT_EQ(families["ryx3::infer_generate_sqrt_distance<"], 1);
  EXPECT_EQ(families["ryx3::infer_ops_eval_simd_infer<"], 2);
  // 36 + 4 + 1 + 2 = 43. The counters above would accept a name that occurs twice; the set would
  // then be smaller.
  EXPECT_EQ(names.size(), 43u);  // each under its own name
  EXPECT_TRUE(kinds_ok);
}

// Runs once per setting of KOVIR_QUANT_QTU, each in its own process: the
// switch is read once per process.
TEST(SmoothQuantSwitch, OnlyExactlyOneSelectsTheTensorEngines) {
  const char* v = std::getenv("KOVIR_QUANT_QTU");
  SCOPED_TRACE(v ? "KOVIR_QUANT_QTU=\"" + std::string(v) + "\"" : "KOVIR_QUANT_QTU unset");
  // Anything else, such as an empty value, "0" or "true", has to leave the choice to the force
  // argument.
  const bool qtu = v != nullptr && std::string(v) == "1";
  Context dev(RYX3);
  // Three rows of 64 columns suit both outcomes: 64 is two tiles of 32, which gives the tiled
  // tensor-engine kernel, and three rows do not exceed the context's default clusters, which gives
  // _smallm.
  Buf<float16> x(dev, 3 * 64), smooth(dev, 64);
  Buf<int8_t> y(dev, 3 * 64);
  Buf<float> scale(dev, 3);
  for (bool force : {false, true}) {
    launch_spy::clear();
    ASSERT_EQ(infer_ops::smooth_quant2d<float16>(&dev, x.get(), smooth.get(), nullptr, y.get(),
                                                 scale.get(), 3, 64, force),
              0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    // Either the variable or the argument is enough to select the tensor engines; passing false
    // does not switch them off again.
    EXPECT_EQ(launch_spy::launches()[0].kernel, qtu || force ? "ryx3::infer_smooth_quant_ns_qtu<float16, true>"
                                                   : "ryx3::infer_smooth_quant_ns_smallm<float16>");
  }
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
}

}  // namespace
