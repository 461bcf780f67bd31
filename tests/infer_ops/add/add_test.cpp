// add: check order and report lines, trace, the bfloat16 host rounding, the
// reshape of a single long row on the device, failed kernel starts, and the
// float16 kernel that no operator instance starts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/add.h"
#include "kernels/basic/add.h"
#include "op_test.h"
#include "ryx/runtime.h"

namespace {

using namespace op_test;
using quarn::ryx::api::Context;
using quarn::ryx::api::DeviceType;

constexpr const char* kFile = "infer_ops/src/wrapper/basic/add";

uint16_t bf(float f) { return uint16_t(infer_ops::fp::bits(f) >> 16); }  // exact for these values

class Add : public LaunchTest {};

TEST_F(Add, RegionsAreCheckedInOrderOnEveryDevice) {
  for (DeviceType type : {quarn::ryx::api::CPU, quarn::ryx::api::RYX3}) {
    SCOPED_TRACE(type);
    auto ctx = context(type);
    DeviceArray<float> dev(8);
    std::vector<float> host(8, 0.0f);
    float* p = type == quarn::ryx::api::CPU ? host.data() : dev.p;
    EXPECT_EQ(infer_ops::add<float>(nullptr, p, p, p, 1, 8, false), 1);
    struct Bad {
      const float *x, *y;
      float* z;
      int64_t m, n;
      const char* name;
    };
    const Bad bad[] = {
        {nullptr, p, p, 1, 8, "x"}, {p, nullptr, p, 1, 8, "y"}, {p, p, nullptr, 1, 8, "z"},
        {p, nullptr, nullptr, 1, 8, "y"},  // y before z
        {p, p, p, 0, 8, "x"},              // empty arrays are refused by the regions
        {p, p, p, 8, 0, "x"},
        {p, p, p, -1, 8, "x"},
        {p, p, p, int64_t(1) << 32, int64_t(1) << 32, "x"},  // m * n leaves 64 bits
    };
    for (const Bad& b : bad) {
      EXPECT_EQ(infer_ops::add<float>(ctx.get(), b.x, b.y, b.z, b.m, b.n, false), 1);
      expect_report(ctx.get(), "invalid_memory", kFile, 79, {b.name});
    }
    EXPECT_TRUE(launch_spy::launches().empty());
    for (float v : host) EXPECT_EQ(v, 0.0f);
  }
}

TEST_F(Add, DeviceTypesWithoutAPathAreNotImplementedAfterTheRegions) {
  DeviceArray<bfloat16> ryx2(4, RYX_DEVICE_RYX2), ryx3(4);
  auto* ryx1_gm = reinterpret_cast<bfloat16*>(uintptr_t(0x200000000));
  const std::pair<DeviceType, bfloat16*> places[] = {{quarn::ryx::api::RYX1, ryx1_gm},
                                                     {quarn::ryx::api::RYX2, ryx2.p},
                                                     {quarn::ryx::api::RYX4, ryx3.p},
                                                     {quarn::ryx::api::RYX5, ryx3.p}};
  for (auto [type, p] : places) {
    SCOPED_TRACE(type);
    auto ctx = context(type);
    EXPECT_EQ(infer_ops::add<bfloat16>(ctx.get(), p, p, p, 2, 2, true), 4);
    expect_report(ctx.get(), "unimplement", kFile, 91, {});
    EXPECT_EQ(infer_ops::add<bfloat16>(ctx.get(), p, p, nullptr, 2, 2, true), 1);
    expect_report(ctx.get(), "invalid_memory", kFile, 79, {"z"});
  }
  EXPECT_TRUE(launch_spy::launches().empty());
}

// Ties round away from zero in magnitude, whatever the process-wide mode, and
// sums beyond the range become infinities; the device agrees.
TEST_F(Add, BFloat16SumsRoundHalfAwayFromZero) {
  const std::vector<bfloat16> x = {
      bfloat16(bf(1.0f), bfloat16::from_bits()), bfloat16(bf(-1.0f), bfloat16::from_bits()),
      bfloat16(0x7F7F, bfloat16::from_bits()), bfloat16(0xFF7F, bfloat16::from_bits()),
      bfloat16(bf(1.0f), bfloat16::from_bits())};
  const std::vector<bfloat16> y = {
      bfloat16(bf(0x1.0p-8f), bfloat16::from_bits()), bfloat16(bf(-0x1.0p-8f), bfloat16::from_bits()),
      bfloat16(0x7F7F, bfloat16::from_bits()), bfloat16(0xFF7F, bfloat16::from_bits()),
      bfloat16(bf(0x1.0p-9f), bfloat16::from_bits())};
  const uint16_t want[] = {0x3F81, 0xBF81, 0x7F80, 0xFF80, 0x3F80};
  auto cpu = context(quarn::ryx::api::CPU);
  std::vector<bfloat16> z(5, bfloat16(0, bfloat16::from_bits()));
  ASSERT_EQ(infer_ops::add<bfloat16>(cpu.get(), x.data(), y.data(), z.data(), 1, 5, false), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(z[i].x, want[i]) << i;
  EXPECT_EQ(float(z[0]), 1.0078125f);

  auto dev = context(quarn::ryx::api::RYX3);
  DeviceArray<bfloat16> dx(x), dy(y), dz(5);
  ASSERT_EQ(infer_ops::add<bfloat16>(dev.get(), dx.p, dy.p, dz.p, 5, 1, false), 0);
  ASSERT_EQ(ryx_wait(dev->ryx_stream), 0);
  const auto got = dz.read();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].x, want[i]) << i;
}

// The flag is not traced, not passed on and changes nothing.
TEST_F(Add, TrailingFlagHasNoEffect) {
  auto ctx = context(quarn::ryx::api::RYX3);
  ctx->_max_debug_level = 1;
  std::vector<float> x(4096), y(4096);
  for (int i = 0; i < 4096; ++i) {
    x[i] = float(i) * 0.5f;
    y[i] = 1.0f - float(i);
  }
  DeviceArray<float> dx(x), dy(y), z1(4096), z2(4096);
  ASSERT_EQ(infer_ops::add<float>(ctx.get(), dx.p, dy.p, z1.p, 1, 4096, false), 0);
  ASSERT_EQ(infer_ops::add<float>(ctx.get(), dx.p, dy.p, z2.p, 1, 4096, true), 0);
  ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
  const auto a = z1.read(), b = z2.read();
  EXPECT_EQ(std::memcmp(a.data(), b.data(), 4096 * 4), 0);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(a[i], x[i] + y[i]) << i;
  const auto t = diag::traces(ctx.get());
  ASSERT_EQ(t.size(), 2u);
  const std::string l3 = ("l3_size=" + std::to_string(ctx->_l3_mgr._size));
  EXPECT_EQ(t[0], "add<float>(\"GM\", \"GM\", \"GM\", 1, 4096, " + l3 + ")");
  EXPECT_EQ(t[1], t[0]);
  const auto l = launch_spy::launches();
  ASSERT_EQ(l.size(), 2u);
  // The same block but for z.
  EXPECT_EQ(l[0].block.size(), 40u);
  EXPECT_EQ(l[1].at<void*>(16), z2.p);
  auto b1 = l[1].block;
  std::memcpy(b1.data() + 16, l[0].block.data() + 16, 8);
  EXPECT_EQ(l[0].block, b1);
}

// A single row longer than 1024 reaches the kernel as rows of the widest of
// 1024 ... 32 that divides it; everything else as it is. The geometry is the
// tensor engines', (_nqtu, 8).
TEST_F(Add, SingleLongRowsAreReshapedForTheKernel) {
  auto ctx = context(quarn::ryx::api::RYX3);
  ctx->_nqtu = 5;
  struct Shape {
    int64_t m, n, km, kn;
  };
  const Shape shapes[] = {{1, 1024, 1, 1024}, {1, 2048, 2, 1024}, {1, 3072, 3, 1024},
                          {1, 4096, 4, 1024}, {1, 1536, 3, 512},  {1, 1056, 33, 32},
                          {1, 1040, 1, 1040}, {1, 1025, 1, 1025}, {2, 4096, 2, 4096},
                          {1, 64 * 33, 33, 64}, {3, 5, 3, 5}};
  DeviceArray<float> x(4096 * 2), y(4096 * 2), z(4096 * 2);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n));
    launch_spy::clear();
    ASSERT_EQ(infer_ops::add<float>(ctx.get(), x.p, y.p, z.p, s.m, s.n, false), 0);
    const auto l = launch_spy::launches();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].kernel, "ryx3::infer_add_qtu<float>");
    EXPECT_EQ(l[0].clusters, 5);
    EXPECT_EQ(l[0].cores, 8);
    EXPECT_EQ(l[0].at<const void*>(0), x.p);
    EXPECT_EQ(l[0].at<const void*>(8), y.p);
    EXPECT_EQ(l[0].at<void*>(16), z.p);
    EXPECT_EQ(l[0].at<int64_t>(24), s.km);
    EXPECT_EQ(l[0].at<int64_t>(32), s.kn);
  }
  ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
}

TEST_F(Add, FailedKernelStartsReportLine69) {
  auto ctx = context(quarn::ryx::api::RYX3);
  DeviceArray<float> x(std::vector<float>(64, 1.0f)), z(64);
  for (int point : {RYX_FAULT_CONFIG, RYX_FAULT_ARGUMENT, RYX_FAULT_LAUNCH}) {
    SCOPED_TRACE(point);
    launch_spy::clear();
    ryx_inject_fault(point, RYX_ERROR_INVALID_VALUE, 0);
    EXPECT_EQ(infer_ops::add<float>(ctx.get(), x.p, x.p, z.p, 8, 8, false), 2);
    expect_report(ctx.get(), "kernel_fail", kFile, 69, {"1"});
    if (point == RYX_FAULT_CONFIG) {
      EXPECT_EQ(launch_spy::attempts(), 0);  // the stub was not called
    }
    EXPECT_TRUE(launch_spy::launches().empty());
  }
  // The fifth argument failing stops the stub there.
  launch_spy::clear();
  ryx_inject_fault(RYX_FAULT_ARGUMENT, RYX_ERROR_INVALID_VALUE, 4);
  EXPECT_EQ(infer_ops::add<float>(ctx.get(), x.p, x.p, z.p, 8, 8, false), 2);
  EXPECT_EQ(launch_spy::attempts(), 5);
  EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
  for (float v : z.read()) EXPECT_EQ(v, 0.0f);
}

// m and n both negative pass the regions (their product is positive); both
// paths then add the m * n elements and nothing more.
TEST_F(Add, BothCountsNegative) {
  std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8}, y = {10, 20, 30, 40, 50, 60, 70, 80};
  auto cpu = context(quarn::ryx::api::CPU);
  std::vector<float> z(8, -1.0f);
  ASSERT_EQ(infer_ops::add<float>(cpu.get(), x.data(), y.data(), z.data(), -2, -3, false), 0);
  auto dev = context(quarn::ryx::api::RYX3);
  DeviceArray<float> dx(x), dy(y), dz(std::vector<float>(8, -1.0f));
  ASSERT_EQ(infer_ops::add<float>(dev.get(), dx.p, dy.p, dz.p, -2, -3, false), 0);
  ASSERT_EQ(ryx_wait(dev->ryx_stream), 0);
  const auto got = dz.read();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(z[i], i < 6 ? x[i] + y[i] : -1.0f) << i;
    EXPECT_EQ(got[i], z[i]) << i;
  }
}

// The float16 kernel exists for callers that start it themselves: half sums
// rounded to nearest even, infinities on overflow.
TEST_F(Add, Float16KernelThroughItsStub) {
  const int n = 1000;
  std::vector<float16> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = float16(uint16_t(i * 65 + 7), float16::from_bits());
    y[i] = float16(uint16_t(i * 131 + 3), float16::from_bits());
  }
  x[0] = float16(0x7BFF, float16::from_bits());  // 65504 + 65504 overflows
  y[0] = x[0];
  x[1] = float16(0x3C00, float16::from_bits());  // 1 + 2^-11: a tie, stays 1
  y[1] = float16(0x1000, float16::from_bits());
  DeviceArray<float16> dx(x), dy(y), dz(n + 1);
  ASSERT_EQ(ryx_launch_config(3, 8, nullptr), 0);
  ASSERT_EQ(ryx3::__device_stub__infer_add_qtu<float16>(dx.p, dy.p, dz.p, 10LL, 100LL), 0);
  ASSERT_EQ(ryx_wait(nullptr), 0);
  const auto z = dz.read();
  EXPECT_EQ(z[0].x, 0x7C00);
  EXPECT_EQ(z[1].x, 0x3C00);
  for (int i = 0; i < n; ++i) {
    // Of two NaN operands x's is kept; the bare sum would take its sign from
    // whichever operand the compiler puts first.
    const float fx = float(x[i]);
    const uint16_t want = float16(std::isnan(fx) ? fx : fx + float(y[i])).x;
    ASSERT_EQ(z[i].x, want) << i;
  }
  EXPECT_EQ(z[n].x, 0);
}

}  // namespace
