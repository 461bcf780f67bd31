// cast_te_per_token: the row factors, the worked rows on the host and the
// device, the partial maxima on both paths and through several launches, the
// check order with its report lines, the kernel each shape and the flag
// choose, the scratch and launch failures, and every kernel against the host
// through its stub.
#include <gtest/gtest.h>

#include <algorithm>

#include "infer_ops/quant.h"
#include "kernels/quant/cast_te.h"
#include "kernels/quant/quant_rules.h"
#include "quant_test.h"

namespace cast_te_per_token_test {

using namespace quarn::ryx::api;
using op_test::Buf;
using quant_test::bits_of;
constexpr const char* kFile = "infer_ops/src/wrapper/quant/cast_te_per_token";

struct Out {
  int status;
  std::vector<float16> y;
  std::vector<float> scale, y_max;
};

// One call; y_max_room floats for the partial maxima, none when 0.
Out run(Context& ctx, const std::vector<bfloat16>& x, int64_t m, int64_t n, size_t y_max_room,
        bool use_qtu = false) {
  Buf<bfloat16> bx(ctx, x.size());
  Buf<float16> by(ctx, size_t(m * n));
  Buf<float> bs(ctx, size_t(m)), bmax(ctx, std::max<size_t>(y_max_room, 1));
  bx.put(x);
  const int st = infer_ops::cast_te_per_token(&ctx, bx.get(), by.get(), bs.get(),
                                              y_max_room ? bmax.get() : nullptr, m, n, use_qtu);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  return {st, by.read(), bs.read(), y_max_room ? bmax.read() : std::vector<float>{}};
}

std::vector<bfloat16> rows_of(const std::vector<float>& v) {
  return op_test::of_floats<bfloat16>(v);
}

// max(1e-30, max |y|) over the values that are not NaN.
float largest_output(const std::vector<float16>& y) {
  float top = 1e-30f;
  for (float16 h : y)
    if (std::fabs(float(h)) > top) top = std::fabs(float(h));
  return top;
}

TEST(CastTeFactor, WorkedValues) {
  using ryx3::quant::te_factor;
  struct Value {
    float a, g;
  };
  for (const Value v : {Value{1, 32768}, Value{0.75f, 32768}, Value{2, 16384}, Value{3, 8192},
                        Value{0.5f, 65536}, Value{65504, 0.5f}, Value{1e-30f, 0x1p54f},
                        Value{8, 4096}, Value{0x1p100f, 0x1p-85f}, Value{INFINITY, 0}}) {
    SCOPED_TRACE(v.a);
    EXPECT_EQ(te_factor(v.a), v.g);
  }
  EXPECT_EQ(1.0f / te_factor(65504), 2.0f);
  EXPECT_EQ(1.0f / te_factor(1e-30f), 0x1p-54f);
  EXPECT_EQ(1.0f / te_factor(INFINITY), INFINITY);
}

class CastTe : public quant_test::Fixture {};

// One row each: the factor of the row's maximum, exact products, zeros, an
// infinite and a NaN element.
TEST_F(CastTe, WorkedRowsOnBothPaths) {
  const float inf = INFINITY, nan = NAN;
  const int64_t n = 4;
  const std::vector<float> x = {
      1,     -0.5f, 0.25f, 0,     // g = 32768
      0.75f, 0.5f,  0,     0,     // g = 32768
      2,     1,     -2,    0,     // g = 16384
      3,     1,     0,     0,     // g = 8192
      8,     3,     0,     0,     // a power of two: its output is exactly 32768
      0,     -0.0f, 0,     0,     // the floor: g = 2^54
      inf,   1,     -1,    0,     // g = 0: finite values vanish, the infinity becomes NaN
      nan,   2,     -1,    0.5f,  // NaN is no maximum and stays NaN
  };
  const std::vector<float> scale = {0x1p-15f, 0x1p-15f, 0x1p-14f, 0x1p-13f,
                                    0x1p-12f, 0x1p-54f, inf,      0x1p-14f};
  const std::vector<float> y = {32768, -16384, 8192,   0, 24576, 16384, 0,      0,
                                32768, 16384,  -32768, 0, 24576, 8192,  0,      0,
                                32768, 12288,  0,      0, 0,     -0.0f, 0,      0,
                                nan,   0,      -0.0f,  0, nan,   32768, -16384, 8192};
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    const Out r = run(*ctx, rows_of(x), 8, n, 12);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(bits_of(r.scale), bits_of(scale));
    for (size_t i = 0; i < y.size(); ++i) {
      if (std::isnan(y[i]))
        EXPECT_TRUE(std::isnan(float(r.y[i]))) << i;
      else
        EXPECT_EQ(r.y[i].x, float16(y[i]).x) << i;
    }
    EXPECT_EQ(*std::max_element(r.y_max.begin(), r.y_max.end()), 32768.0f);
    if (ctx == &cpu) {
      // The host path: the maximum, then eleven zeros.
      EXPECT_EQ(r.y_max, (std::vector<float>{32768, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
  }
}

// Without y_max only y and scale are written; a row of zeros gives the
// floor as the largest |y|.
TEST_F(CastTe, PartialMaxima) {
  const auto zeros = rows_of({0, 0, 0, 0, 0, 0});
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    Buf<bfloat16> x(*ctx, 6);
    Buf<float16> y(*ctx, 6);
    Buf<float> scale(*ctx, 2), y_max(*ctx, 12);
    x.put(zeros);
    ASSERT_EQ(
        infer_ops::cast_te_per_token(ctx, x.get(), y.get(), scale.get(), nullptr, 2, 3, false), 0);
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    EXPECT_TRUE(y_max.untouched());
    ASSERT_EQ(
        infer_ops::cast_te_per_token(ctx, x.get(), y.get(), scale.get(), y_max.get(), 2, 3, false),
        0);
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    const auto m = y_max.read();
    EXPECT_EQ(std::bit_cast<uint32_t>(*std::max_element(m.begin(), m.begin() + 12)),
              std::bit_cast<uint32_t>(1e-30f));
  }
  // On the device one slot per cluster: every entry is a maximum of some
  // clusters' rows, the largest the whole output's.
  dev._ncluster = 4;
  const auto x = quant_test::seeded<bfloat16>(40 * 300, 3, 300);
  const Out host = run(cpu, x, 40, 300, 12);
  const Out device = run(dev, x, 40, 300, 12);
  EXPECT_EQ(device.y.size(), host.y.size());
  EXPECT_EQ(bits_of(device.y), bits_of(host.y));
  const float top = largest_output(host.y);
  EXPECT_EQ(host.y_max[0], top);
  EXPECT_EQ(*std::max_element(device.y_max.begin(), device.y_max.begin() + 4), top);
  for (int c = 0; c < 4; ++c) EXPECT_LE(device.y_max[size_t(c)], top);
}

// m = 2 * G * 16384 + 1 with y_max: three launches whose slots are scratch,
// then one copy of the 3 * G partial maxima into y_max.
TEST_F(CastTe, ThreeLaunchesAndTheCopy) {
  const int G = 2;
  dev._ncluster = G;
  const int64_t n = 2, m = 2 * G * 16384 + 1, rows = G * 16384;
  const auto x = quant_test::seeded<bfloat16>(size_t(m * n), 9, n);
  Buf<bfloat16> bx(dev, x.size());
  Buf<float16> y(dev, size_t(m * n));
  Buf<float> scale(dev, size_t(m)), y_max(dev, 12);
  bx.put(x);
  launch_spy::clear();
  ASSERT_EQ(
      infer_ops::cast_te_per_token(&dev, bx.get(), y.get(), scale.get(), y_max.get(), m, n, false),
      0);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  const auto& l = launch_spy::launches();
  ASSERT_GE(l.size(), 3u);
  const float* slots = l[0].at<float*>(24);
  EXPECT_NE(slots, y_max.get());
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(l[k].kernel, "ryx3::infer_cast_te_bigm<1536, 1>");
    EXPECT_EQ(l[k].at<const bfloat16*>(0), bx.get() + int64_t(k) * rows * n);
    EXPECT_EQ(l[k].at<float16*>(8), y.get() + int64_t(k) * rows * n);
    EXPECT_EQ(l[k].at<float*>(16), scale.get() + int64_t(k) * rows);
    EXPECT_EQ(l[k].at<float*>(24), slots + k * G);
    EXPECT_EQ(l[k].at<int64_t>(32), k < 2 ? rows : 1);
  }
  const Out host = run(cpu, x, m, n, 12);
  EXPECT_EQ(bits_of(y.read()), bits_of(host.y));
  EXPECT_EQ(bits_of(scale.read()), bits_of(host.scale));
  // Launch k's G entries hold the maxima of its rows; the third launch has
  // one row, which its first cluster took.
  const auto got = y_max.read();
  for (int64_t k = 0; k < 3; ++k) {
    const int64_t first = k * rows, last = std::min(m, first + rows);
    const std::vector<float16> part(host.y.begin() + first * n, host.y.begin() + last * n);
    EXPECT_EQ(std::max(got[size_t(k * G)], got[size_t(k * G + 1)]), largest_output(part)) << k;
  }
  EXPECT_EQ(got[5], 0.0f);
  EXPECT_EQ(*std::max_element(got.begin(), got.begin() + 6), host.y_max[0]);
}

TEST_F(CastTe, NullContext) {
  bfloat16 x[1] = {bfloat16(1.0f)};
  float16 y[1] = {float16(5.0f)};
  float scale[1] = {7};
  EXPECT_EQ(infer_ops::cast_te_per_token(nullptr, x, y, scale, nullptr, 1, 1, false), 1);
  EXPECT_EQ(scale[0], 7);
}

// The regions in order, then the device type, then the flag's condition on
// RYX3; y_max is validated for what the path writes.
TEST_F(CastTe, ChecksInOrder) {
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    Buf<bfloat16> x(*ctx, 12);
    Buf<float16> y(*ctx, 12);
    Buf<float> scale(*ctx, 3), y_max(*ctx, 12);
    struct Bad {
      int line;
      const char* name;
      const bfloat16* x;
      float16* y;
      float* scale;
      int64_t m, n;
    };
    for (const Bad& b : {Bad{184, "x", nullptr, y.get(), scale.get(), 3, 4},
                         Bad{184, "x", x.get(), y.get(), scale.get(), 0, 4},
                         Bad{184, "x", x.get(), y.get(), scale.get(), 3, -4},
                         Bad{185, "y", x.get(), nullptr, scale.get(), 3, 4},
                         Bad{186, "scale", x.get(), y.get(), nullptr, 3, 4}}) {
      SCOPED_TRACE(b.name);
      diag::clear(ctx);
      EXPECT_EQ(infer_ops::cast_te_per_token(ctx, b.x, b.y, b.scale, y_max.get(), b.m, b.n, false),
                1);
      op_test::expect_report(op_test::only_report(ctx), "invalid_memory", kFile, b.line, {b.name});
    }
    // With use_qtu a y_max is refused on RYX3 (the tensor engines give no
    // maxima) and ignored on the CPU.
    diag::clear(ctx);
    const int st =
        infer_ops::cast_te_per_token(ctx, x.get(), y.get(), scale.get(), y_max.get(), 3, 4, true);
    if (ctx == &dev) {
      EXPECT_EQ(st, 1);
      op_test::expect_report(op_test::only_report(ctx), "compare_fail", kFile, 101,
                             {__wrapper_tostring(y_max.get()), "==", "nullptr"});
      EXPECT_TRUE(y.untouched() && y_max.untouched());
    } else {
      EXPECT_EQ(st, 0);
    }
  }
  // On RYX3 y_max must hold one slot per cluster and launch: 24 floats for
  // 12 clusters and two launches, more than the 12 a y_max ending at the
  // L3 window's end has room for.
  const int64_t m = 12 * 16384 + 1;
  Buf<bfloat16> x(dev, size_t(m));
  Buf<float16> y(dev, size_t(m));
  Buf<float> scale(dev, size_t(m));
  diag::clear(&dev);
  auto* tight = reinterpret_cast<float*>(uintptr_t(0x96000000u) - 12 * sizeof(float));
  EXPECT_EQ(infer_ops::cast_te_per_token(&dev, x.get(), y.get(), scale.get(), tight, m, 1, false),
            1);
  op_test::expect_report(op_test::only_report(&dev), "invalid_memory", kFile, 187, {"y_max"});
  EXPECT_TRUE(launch_spy::launches().empty());
  EXPECT_TRUE(y.untouched());
}

TEST_F(CastTe, DevicesWithoutAPath) {
  for (DeviceType type : {RYX2, RYX4, RYX5}) {
    SCOPED_TRACE(type);
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    const DeviceType memory = type == RYX2 ? RYX2 : RYX3;
    Buf<bfloat16> x(memory, 6);
    Buf<float16> y(memory, 6);
    Buf<float> scale(memory, 2), y_max(memory, 12);
    EXPECT_EQ(
        infer_ops::cast_te_per_token(&ctx, x.get(), y.get(), scale.get(), y_max.get(), 2, 3, true),
        4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kFile, 196);
    EXPECT_TRUE(y.untouched() && y_max.untouched());
  }
}

TEST_F(CastTe, TracePutsTheL3SizeBeforeTheFlag) {
  dev._max_debug_level = 1;
  Buf<bfloat16> x(dev, 15);
  Buf<float16> y(dev, 15);
  Buf<float> scale(dev, 3);
  EXPECT_EQ(infer_ops::cast_te_per_token(&dev, x.get(), y.get(), scale.get(), nullptr, 3, 5, true),
            0);
  ASSERT_FALSE(diag::traces(&dev).empty());
  EXPECT_EQ(diag::traces(&dev).back(),
            "cast_te_per_token<bfloat16, float16>(\"GM\", \"GM\", \"GM\", \"NULL\", 3, 5, " +
                ("l3_size=" + std::to_string(dev._l3_mgr._size)) + ", true)");
}

TEST_F(CastTe, KernelFollowsTheShapeAndTheFlag) {
  dev._ncluster = 2;
  dev._nqtu = 3;
  struct Choice {
    int64_t m, n;
    bool qtu;
    std::string kernel;
  };
  const Choice choices[] = {
      {1, 30000, false, "ryx3::infer_cast_te_smallm"},
      {2, 7, false, "ryx3::infer_cast_te_midm<1536, 1>"},
      {1536, 1536, false, "ryx3::infer_cast_te_midm<1536, 1>"},
      {1537, 1536, false, "ryx3::infer_cast_te_bigm<1536, 1>"},
      {1536, 1537, false, "ryx3::infer_cast_te_bigm<6144, 4>"},
      {3, 6144, false, "ryx3::infer_cast_te_bigm<6144, 4>"},
      {3, 6145, false, "ryx3::infer_cast_te_bigm<12288, 8>"},
      {3, 12288, false, "ryx3::infer_cast_te_bigm<12288, 8>"},
      {3, 12289, false, "ryx3::infer_cast_te_bigm<24576, 16>"},
      {3, 24576, false, "ryx3::infer_cast_te_bigm<24576, 16>"},
      {3, 24577, false, "ryx3::infer_cast_te"},
      {3, 8160, true, "ryx3::infer_cast_te_qtu<true, true>"},
      {3, 32, true, "ryx3::infer_cast_te_qtu<true, true>"},
      {3, 8192, true, "ryx3::infer_cast_te_qtu<false, true>"},
      {3, 1000, true, "ryx3::infer_cast_te_qtu<false, true>"},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE("m=" + std::to_string(c.m) + " n=" + std::to_string(c.n));
    Buf<bfloat16> x(dev, size_t(c.m * c.n));
    Buf<float16> y(dev, size_t(c.m * c.n));
    Buf<float> scale(dev, size_t(c.m)), y_max(dev, 12);
    launch_spy::clear();
    ASSERT_EQ(infer_ops::cast_te_per_token(&dev, x.get(), y.get(), scale.get(),
                                           c.qtu ? nullptr : y_max.get(), c.m, c.n, c.qtu),
              0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.kernel, c.kernel);
    EXPECT_EQ(l.kind, c.qtu ? 1u : 0u);
    EXPECT_EQ(l.clusters, c.qtu ? 3 : 2);
    EXPECT_EQ(l.cores, c.qtu ? 8 : 64);
    // (x, y, scale, slot, rows, n); with one launch the slots are y_max's own.
    EXPECT_EQ(l.at<const void*>(0), x.get());
    EXPECT_EQ(l.at<const void*>(8), y.get());
    EXPECT_EQ(l.at<const void*>(16), scale.get());
    EXPECT_EQ(l.at<const void*>(24), c.qtu ? nullptr : y_max.get());
    EXPECT_EQ(l.at<int64_t>(32), c.m);
    EXPECT_EQ(l.at<int64_t>(40), c.n);
    EXPECT_EQ(l.block.size(), 48u);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  }
}

// Refused geometry (no units), a y_max the runtime cannot clear, no scratch
// for the partial maxima, a failed launch and a failed copy.
TEST_F(CastTe, FailuresBeforeAndDuringTheLaunches) {
  const int64_t n = 2;
  Buf<bfloat16> x(dev, size_t(3 * 16384 * n));
  Buf<float16> y(dev, size_t(3 * 16384 * n));
  Buf<float> scale(dev, size_t(3 * 16384)), y_max(dev, 12);
  auto call = [&](Context& ctx, float* slots, int64_t m, bool qtu = false) {
    diag::clear(&ctx);
    launch_spy::clear();
    return infer_ops::cast_te_per_token(&ctx, x.get(), y.get(), scale.get(), slots, m, n, qtu);
  };
  for (bool qtu : {false, true}) {
    dev._ncluster = qtu ? 12 : 0;
    dev._nqtu = qtu ? 0 : 12;
    EXPECT_EQ(call(dev, nullptr, 5, qtu), 2);
    op_test::expect_report(op_test::only_report(&dev), "kernel_fail", kFile, 153,
                           {std::to_string(RYX_ERROR_INVALID_VALUE)});
  }
  dev._ncluster = 1;
  dev._nqtu = 12;
  // An address the map calls global memory but that lies beyond the arena:
  // no device memory, refused with the region.
  auto* stray = reinterpret_cast<float*>(uintptr_t(0x7F00000000));
  EXPECT_EQ(call(dev, stray, 5), 1);
  op_test::expect_report(op_test::only_report(&dev), "invalid_memory", kFile, 187, {"y_max"});
  EXPECT_TRUE(launch_spy::launches().empty());
  {
    Context bare(RYX3, ContextOptions{.gm_workspace_bytes = 0, .l3_bytes = 0});
    diag::set_check_precision(&bare, true);
    bare._ncluster = 1;
    EXPECT_EQ(call(bare, y_max.get(), 16385), 3);
    op_test::expect_report(op_test::only_report(&bare), "compare_fail", kFile, 150,
                           {"ptr(0)", "!=", "nullptr"});
    EXPECT_TRUE(launch_spy::launches().empty());
  }
  ryx_inject_fault(RYX_FAULT_LAUNCH, RYX_ERROR_OUT_OF_MEMORY, 1);
  EXPECT_EQ(call(dev, y_max.get(), 3 * 16384), 2);
  op_test::expect_report(op_test::last_report(&dev), "kernel_fail", kFile, 153,
                         {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
  EXPECT_EQ(launch_spy::launches().size(), 1u);
  op_test::disarm_faults();
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  // The copy of the maxima starts after the three launches.
  ryx_inject_fault(RYX_FAULT_LAUNCH, RYX_ERROR_OUT_OF_MEMORY, 3);
  EXPECT_EQ(call(dev, y_max.get(), 3 * 16384), 2);
  op_test::expect_report(op_test::last_report(&dev), "kernel_fail", kFile, 157,
                         {std::to_string(RUNTIME_ERROR)});
  EXPECT_EQ(launch_spy::launches().size(), 3u);
  op_test::disarm_faults();
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
}

// Every kernel, the never-launched ones included, through its stub on
// geometries the operator never uses: the host's y and scales, and slots
// whose largest entry is the host's maximum.
// Rows without NaN or infinity, whose products include halves that are
// subnormal (flushed or kept by the float16 mode), zeros of both signs, a
// row of zeros and one below the 1e-30 floor: the halves, the factors and
// the largest |y| are the host's, whether a row is one invocation's or
// shared by several.
TEST_F(CastTe, RowsWithoutNaNOrInfinity) {
  const int64_t m = 5, n = 1000;
  std::vector<float> v(size_t(m * n));
  for (int64_t j = 0; j < n; ++j) {
    v[size_t(j)] = j == 7 ? 1.0f : float(j % 13) * 0x1p-33f * (j % 2 ? -1.0f : 1.0f);
    v[size_t(n + j)] = j % 3 == 0 ? -0.0f : 0.0f;
    v[size_t(2 * n + j)] = float(j % 5 + 1) * 1e-36f;
    v[size_t(3 * n + j)] = j == 400 ? -3e38f : float(j) * 1e30f;
    v[size_t(4 * n + j)] = float(int(j * 7919 % 2001) - 1000) / 37.0f;
  }
  const auto x = rows_of(v);
  const Out want = run(cpu, x, m, n, 12);
  for (auto [clusters, cores] : {std::pair{1, 1}, {2, 64}}) {
    SCOPED_TRACE("geometry " + std::to_string(clusters) + "x" + std::to_string(cores));
    Buf<bfloat16> bx(dev, x.size());
    Buf<float16> y(dev, size_t(m * n));
    Buf<float> scale(dev, size_t(m)), slots(dev, size_t(clusters));
    bx.put(x);
    ASSERT_EQ(ryx_memset_async(slots.get(), 0, size_t(clusters) * 4, dev.ryx_stream), 0);
    ASSERT_EQ(ryx_launch_config(clusters, cores, dev.ryx_stream), 0);
    ASSERT_EQ(ryx3::__device_stub__infer_cast_te(bx.get(), y.get(), scale.get(), slots.get(),
                                                 long(m), long(n)),
              0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_EQ(bits_of(y.read()), bits_of(want.y));
    EXPECT_EQ(bits_of(scale.read()), bits_of(want.scale));
    const auto s = slots.read();
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), want.y_max[0]);
    EXPECT_EQ(want.y_max[0], largest_output(want.y));
  }
}

TEST_F(CastTe, EveryKernelMatchesTheHostThroughItsStub) {
  using namespace ryx3;
  using Stub = int (*)(const bfloat16*, float16*, float*, float*, long, long);
  const std::pair<const char*, Stub> stubs[] = {
      {"smallm", __device_stub__infer_cast_te_smallm},
      {"midm 1536", __device_stub__infer_cast_te_midm<1536, 1>},
      {"midm 6144", __device_stub__infer_cast_te_midm<6144, 4>},
      {"midm 12288", __device_stub__infer_cast_te_midm<12288, 8>},
      {"midm 24576", __device_stub__infer_cast_te_midm<24576, 16>},
      {"bigm 1536", __device_stub__infer_cast_te_bigm<1536, 1>},
      {"bigm 6144", __device_stub__infer_cast_te_bigm<6144, 4>},
      {"bigm 12288", __device_stub__infer_cast_te_bigm<12288, 8>},
      {"bigm 24576", __device_stub__infer_cast_te_bigm<24576, 16>},
      {"general", __device_stub__infer_cast_te},
      {"qtu true true", __device_stub__infer_cast_te_qtu<true, true>},
      {"qtu true false", __device_stub__infer_cast_te_qtu<true, false>},
      {"qtu false true", __device_stub__infer_cast_te_qtu<false, true>},
      {"qtu false false", __device_stub__infer_cast_te_qtu<false, false>},
  };
  for (auto [m, n] : {std::pair<int64_t, int64_t>{5, 1536}, {20, 777}, {2, 30000}}) {
    const auto x = quant_test::seeded<bfloat16>(size_t(m * n), 17, n);
    const Out want = run(cpu, x, m, n, 12);
    Buf<bfloat16> bx(dev, x.size());
    bx.put(x);
    for (const auto& [what, stub] : stubs) {
      for (auto [clusters, cores] : {std::pair{1, 1}, {3, 5}, {2, 64}}) {
        SCOPED_TRACE(std::string(what) + " geometry " + std::to_string(clusters) + "x" +
                     std::to_string(cores) + " m=" + std::to_string(m) + " n=" + std::to_string(n));
        Buf<float16> y(dev, size_t(m * n));
        Buf<float> scale(dev, size_t(m)), slots(dev, size_t(clusters));
        ASSERT_EQ(ryx_memset_async(slots.get(), 0, size_t(clusters) * 4, dev.ryx_stream), 0);
        ASSERT_EQ(ryx_launch_config(clusters, cores, dev.ryx_stream), 0);
        ASSERT_EQ(stub(bx.get(), y.get(), scale.get(), slots.get(), long(m), long(n)), 0);
        ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
        EXPECT_EQ(bits_of(y.read()), bits_of(want.y));
        EXPECT_EQ(bits_of(scale.read()), bits_of(want.scale));
        const auto s = slots.read();
        EXPECT_EQ(*std::max_element(s.begin(), s.end()), want.y_max[0]);
      }
    }
  }
}

}  // namespace cast_te_per_token_test
