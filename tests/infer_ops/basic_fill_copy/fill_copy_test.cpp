// constant and copy: check order and report lines, trace texts, the early
// return of copy for x == y, device types without a path, failed kernel
// starts, and what the device path hands to its kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "op_test.h"
#include "ryx/runtime.h"

namespace {

using namespace op_test;
using quarn::ryx::api::Context;
using quarn::ryx::api::DeviceType;

constexpr const char* kConstant = "infer_ops/src/wrapper/basic/constant";
constexpr const char* kCopy = "infer_ops/src/wrapper/basic/copy";

// Device global memory for a test, in bytes; zero-filled so that untouched
// bytes show.
using DeviceBuf = DeviceArray<unsigned char>;

class FillCopy : public LaunchTest {};

TEST_F(FillCopy, NullContextFailsWithoutReport) {
  float v[2] = {};
  EXPECT_EQ(infer_ops::constant<float>(nullptr, v, 2, 1.0f), 1);
  EXPECT_EQ(infer_ops::copy<float>(nullptr, v, v + 1, 1), 1);
  EXPECT_EQ(infer_ops::copy<float>(nullptr, v, v, 1), 1);  // before the x == y return
}

// Empty, negative and null ranges fail the region check on every device
// type, the CPU included; no size check comes before it.
TEST_F(FillCopy, RegionsAreCheckedInOrderOnEveryDevice) {
  for (DeviceType type : {quarn::ryx::api::CPU, quarn::ryx::api::RYX3}) {
    SCOPED_TRACE(type);
    auto ctx = context(type);
    DeviceBuf dev(64);
    std::vector<float> host(16, 0.0f);
    float* x = type == quarn::ryx::api::CPU ? host.data() : dev.as<float>();
    for (int64_t len : {int64_t(0), int64_t(-1), INT64_MIN}) {
      diag::clear(ctx.get());
      EXPECT_EQ(infer_ops::constant<float>(ctx.get(), x, len, 1.0f), 1);
      expect_report(ctx.get(), "invalid_memory", kConstant, 34, {"x"});
      EXPECT_EQ(infer_ops::copy<float>(ctx.get(), x, x + 4, len), 1);
      expect_report(ctx.get(), "invalid_memory", kCopy, 32, {"x"});
    }
    EXPECT_EQ(infer_ops::constant<float>(ctx.get(), nullptr, 4, 1.0f), 1);
    expect_report(ctx.get(), "invalid_memory", kConstant, 34, {"x"});
    EXPECT_EQ(infer_ops::copy<float>(ctx.get(), nullptr, x, 4), 1);
    expect_report(ctx.get(), "invalid_memory", kCopy, 32, {"x"});
    EXPECT_EQ(infer_ops::copy<float>(ctx.get(), x, nullptr, 4), 1);
    expect_report(ctx.get(), "invalid_memory", kCopy, 32, {"y"});
    // Both null: x is reported, not y, and the x == y return does not come first.
    EXPECT_EQ(infer_ops::copy<float>(ctx.get(), nullptr, nullptr, 4), 1);
    expect_report(ctx.get(), "invalid_memory", kCopy, 32, {"x"});
    EXPECT_TRUE(launch_spy::launches().empty());
    for (float v : host) EXPECT_EQ(v, 0.0f);
  }
}

TEST_F(FillCopy, DeviceRegionsMustLieInDeviceMemory) {
  auto ctx = context(quarn::ryx::api::RYX3);
  // Addresses outside every device range: low memory, and just past the L3 window.
  auto* low = reinterpret_cast<float*>(uintptr_t(0x1000));
  auto* past_l3 = reinterpret_cast<float*>(uintptr_t(0x96000000));
  EXPECT_EQ(infer_ops::constant<float>(ctx.get(), low, 8, 2.0f), 1);
  expect_report(ctx.get(), "invalid_memory", kConstant, 34, {"x"});
  DeviceBuf dev(64);
  EXPECT_EQ(infer_ops::copy<float>(ctx.get(), dev.as<float>(), past_l3, 8), 1);
  expect_report(ctx.get(), "invalid_memory", kCopy, 32, {"y"});
  // A range that starts in the L3 window and runs past its end.
  auto* l3_end = reinterpret_cast<float*>(uintptr_t(0x96000000 - 16));
  EXPECT_EQ(infer_ops::constant<float>(ctx.get(), l3_end, 8, 2.0f), 1);
  expect_report(ctx.get(), "invalid_memory", kConstant, 34, {"x"});
  // A count whose byte extent leaves 64 bits is refused, not wrapped.
  EXPECT_EQ(infer_ops::copy<double>(ctx.get(), dev.as<double>(), dev.as<double>() + 1,
                                    int64_t(1) << 61),
            1);
  expect_report(ctx.get(), "invalid_memory", kCopy, 32, {"x"});
  EXPECT_TRUE(dev.all_zero());
  EXPECT_TRUE(launch_spy::launches().empty());
}

// The trace is emitted before the checks: the value texts per element type.
TEST_F(FillCopy, TraceTexts) {
  auto ctx = context(quarn::ryx::api::RYX3);
  ctx->_max_debug_level = 1;
  DeviceBuf dev(256);
  const std::string l3 = ("l3_size=" + std::to_string(ctx->_l3_mgr._size));
  auto last_trace = [&] {
    const auto t = diag::traces(ctx.get());
    return t.empty() ? std::string() : t.back();
  };
  EXPECT_EQ(infer_ops::constant<float>(ctx.get(), dev.as<float>(), 5, 1.5f), 0);
  EXPECT_EQ(last_trace(), "constant<float>(\"GM\", 5, 1.5, " + l3 + ")");
  EXPECT_EQ(infer_ops::constant<double>(ctx.get(), dev.as<double>(), 3, 0.25), 0);
  EXPECT_EQ(last_trace(), "constant<double>(\"GM\", 3, 0.250000, " + l3 + ")");
  EXPECT_EQ(infer_ops::constant<float16>(ctx.get(), dev.as<float16>(), 3, float16(-2.5f)), 0);
  EXPECT_EQ(last_trace(), "constant<float16>(\"GM\", 3, -2.500000, " + l3 + ")");
  EXPECT_EQ(infer_ops::constant<bfloat16>(ctx.get(), dev.as<bfloat16>(), 3, bfloat16(0.5f)), 0);
  EXPECT_EQ(last_trace(), "constant<bfloat16>(\"GM\", 3, 0.500000, " + l3 + ")");
  EXPECT_EQ(infer_ops::constant<signed char>(ctx.get(), dev.as<signed char>(), 3, -3), 0);
  EXPECT_EQ(last_trace(), "constant<int8_t>(\"GM\", 3, -3, " + l3 + ")");
  EXPECT_EQ(infer_ops::constant<unsigned char>(ctx.get(), dev.as<unsigned char>(), 3, 200), 0);
  EXPECT_EQ(last_trace(), "constant<uint8_t>(\"GM\", 3, 200, " + l3 + ")");
  EXPECT_EQ(infer_ops::constant<short>(ctx.get(), dev.as<short>(), 3, -300), 0);
  EXPECT_EQ(last_trace(), "constant<int16_t>(\"GM\", 3, -300, " + l3 + ")");
  EXPECT_EQ(infer_ops::constant<long>(ctx.get(), dev.as<long>(), 3, -5000000000L), 0);
  EXPECT_EQ(last_trace(), "constant<int64_t>(\"GM\", 3, -5000000000, " + l3 + ")");
  EXPECT_EQ(infer_ops::constant<bool>(ctx.get(), dev.as<bool>(), 3, true), 0);
  EXPECT_EQ(last_trace(), "constant<bool>(\"GM\", 3, true, " + l3 + ")");
  EXPECT_EQ(infer_ops::constant<float>(ctx.get(), dev.as<float>(), 3, -INFINITY), 0);
  EXPECT_EQ(last_trace(), "constant<float>(\"GM\", 3, -INFINITY, " + l3 + ")");
  // One pointer passed twice gets one shared name; a failing call is traced too.
  EXPECT_EQ(infer_ops::copy<int>(ctx.get(), dev.as<int>(), dev.as<int>(), 7), 0);
  EXPECT_EQ(last_trace(), "copy<int>(\"GM_0\", \"GM_0\", 7, " + l3 + ")");
  EXPECT_EQ(infer_ops::copy<int>(ctx.get(), dev.as<int>(), nullptr, -2), 1);
  EXPECT_EQ(last_trace(), "copy<int>(\"GM\", \"NULL\", -2, " + l3 + ")");
  ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
}

TEST_F(FillCopy, CopyOfABufferOntoItselfDoesNothingOnEveryDevice) {
  // RYX1 has no simulated memory; its address map still makes this a GM range.
  auto* ryx1_gm = reinterpret_cast<float*>(uintptr_t(0x200000000));
  DeviceBuf ryx2(64, RYX_DEVICE_RYX2), ryx3(64);
  std::vector<float> host(16, 0.0f);
  const std::pair<DeviceType, float*> places[] = {
      {quarn::ryx::api::CPU, host.data()},      {quarn::ryx::api::RYX1, ryx1_gm},
      {quarn::ryx::api::RYX2, ryx2.as<float>()}, {quarn::ryx::api::RYX3, ryx3.as<float>()},
      {quarn::ryx::api::RYX4, ryx3.as<float>()}, {quarn::ryx::api::RYX5, ryx3.as<float>()}};
  for (auto [type, p] : places) {
    SCOPED_TRACE(type);
    auto ctx = context(type);
    EXPECT_EQ(infer_ops::copy<float>(ctx.get(), p, p, 16), 0);
    EXPECT_TRUE(diag::reports(ctx.get()).empty());
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
  }
  EXPECT_TRUE(launch_spy::launches().empty());
}

// Valid regions on a device type without a path: status 4 after the regions,
// nothing written or launched.
TEST_F(FillCopy, DeviceTypesWithoutAPathAreNotImplemented) {
  auto* ryx1_gm = reinterpret_cast<float*>(uintptr_t(0x200000000));
  DeviceBuf ryx2(64, RYX_DEVICE_RYX2), ryx3(64);
  const std::pair<DeviceType, float*> places[] = {{quarn::ryx::api::RYX1, ryx1_gm},
                                                  {quarn::ryx::api::RYX2, ryx2.as<float>()},
                                                  {quarn::ryx::api::RYX4, ryx3.as<float>()},
                                                  {quarn::ryx::api::RYX5, ryx3.as<float>()}};
  for (auto [type, p] : places) {
    SCOPED_TRACE(type);
    auto ctx = context(type);
    EXPECT_EQ(infer_ops::constant<float>(ctx.get(), p, 16, 3.0f), 4);
    expect_report(ctx.get(), "unimplement", kConstant, 42, {});
    EXPECT_EQ(infer_ops::copy<float>(ctx.get(), p, p + 8, 8), 4);
    expect_report(ctx.get(), "unimplement", kCopy, 46, {});
    // The regions still come first.
    EXPECT_EQ(infer_ops::constant<float>(ctx.get(), p, 0, 3.0f), 1);
    expect_report(ctx.get(), "invalid_memory", kConstant, 34, {"x"});
  }
  EXPECT_TRUE(ryx2.all_zero());
  EXPECT_TRUE(ryx3.all_zero());
  EXPECT_TRUE(launch_spy::launches().empty());
}

// A failure of the configuration, of an argument or of the start: status 2,
// the runtime's status in the report, nothing written. The stub is not
// called at all when the configuration failed.
TEST_F(FillCopy, FailedKernelStarts) {
  auto ctx = context(quarn::ryx::api::RYX3);
  DeviceBuf x(64), y(64);
  for (int point : {RYX_FAULT_CONFIG, RYX_FAULT_ARGUMENT, RYX_FAULT_LAUNCH}) {
    SCOPED_TRACE(point);
    launch_spy::clear();
    ryx_inject_fault(point, RYX_ERROR_INVALID_VALUE, 0);
    EXPECT_EQ(infer_ops::constant<float>(ctx.get(), x.as<float>(), 16, 1.0f), 2);
    expect_report(ctx.get(), "kernel_fail", kConstant, 24, {"1"});
    if (point == RYX_FAULT_CONFIG) {
      EXPECT_EQ(launch_spy::attempts(), 0);
    }
    ryx_inject_fault(point, RYX_ERROR_OUT_OF_MEMORY, 0);
    EXPECT_EQ(infer_ops::copy<float>(ctx.get(), y.as<float>(), x.as<float>(), 16), 2);
    expect_report(ctx.get(), "kernel_fail", kCopy, 22, {"2"});
    if (point == RYX_FAULT_CONFIG) {
      EXPECT_EQ(launch_spy::attempts(), 0);
    }
    EXPECT_TRUE(launch_spy::launches().empty());
  }
  EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
  EXPECT_TRUE(x.all_zero());
}

// constant passes an element count, copy a byte count; both use the cluster
// geometry of the context.
TEST_F(FillCopy, KernelArguments) {
  auto ctx = context(quarn::ryx::api::RYX3);
  ctx->_ncluster = 3;
  DeviceBuf a(64), b(64);
  ASSERT_EQ(infer_ops::constant<double>(ctx.get(), a.as<double>(), 3, -1.0), 0);
  ASSERT_EQ(infer_ops::copy<double>(ctx.get(), a.as<double>(), b.as<double>(), 3), 0);
  ASSERT_EQ(infer_ops::constant<short>(ctx.get(), a.as<short>(), 5, short(7)), 0);
  ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
  const auto l = launch_spy::launches();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].kernel, "ryx3::infer_constant<double>");
  EXPECT_EQ(l[0].at<void*>(0), a.as<void>());
  EXPECT_EQ(l[0].at<int64_t>(8), 3);
  EXPECT_EQ(l[0].at<double>(16), -1.0);
  EXPECT_EQ(l[1].kernel, "ryx3::infer_memcpy_1d");
  EXPECT_EQ(l[1].at<void*>(0), a.as<void>());
  EXPECT_EQ(l[1].at<void*>(8), b.as<void>());
  EXPECT_EQ(l[1].at<int64_t>(16), 24);
  EXPECT_EQ(l[2].kernel, "ryx3::infer_constant<short>");
  EXPECT_EQ(l[2].at<int64_t>(8), 5);
  EXPECT_EQ(l[2].at<short>(16), 7);
  for (const auto& launch : l) {
    EXPECT_EQ(launch.clusters, 3);
    EXPECT_EQ(launch.cores, 64);
  }
  const auto bytes = b.read();
  for (int i = 0; i < 3; ++i) {
    double v;
    std::memcpy(&v, bytes.data() + 8 * i, 8);
    EXPECT_EQ(v, -1.0);
  }
  EXPECT_EQ(bytes[24], 0);  // one past the copy
}

// Fills store the value's bit pattern unchanged, NaN payloads included, on
// both paths; bool true is the byte 1.
TEST_F(FillCopy, FillsStorePatterns) {
  const float16 h(0x7D23, float16::from_bits());   // a signalling half NaN
  const bfloat16 b(0xFF81, bfloat16::from_bits());  // a negative bfloat16 NaN
  float f;
  const uint32_t fbits = 0x7F812345u;  // a signalling float NaN
  std::memcpy(&f, &fbits, 4);
  for (DeviceType type : {quarn::ryx::api::CPU, quarn::ryx::api::RYX3}) {
    SCOPED_TRACE(type);
    auto ctx = context(type);
    const bool cpu = type == quarn::ryx::api::CPU;
    std::vector<unsigned char> host(256, 0);
    DeviceBuf dev(256);
    unsigned char* p = cpu ? host.data() : dev.as<unsigned char>();
    auto bytes = [&] { return cpu ? host : dev.read(); };
    ASSERT_EQ(infer_ops::constant<float16>(ctx.get(), reinterpret_cast<float16*>(p), 33, h), 0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    auto v = bytes();
    for (int i = 0; i < 33; ++i) EXPECT_EQ(v[2 * i] | v[2 * i + 1] << 8, 0x7D23) << i;
    EXPECT_EQ(v[66], 0);
    ASSERT_EQ(infer_ops::constant<bfloat16>(ctx.get(), reinterpret_cast<bfloat16*>(p), 17, b), 0);
    ASSERT_EQ(infer_ops::constant<float>(ctx.get(), reinterpret_cast<float*>(p + 64), 9, f), 0);
    ASSERT_EQ(infer_ops::constant<bool>(ctx.get(), reinterpret_cast<bool*>(p + 128), 65, true), 0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    v = bytes();
    for (int i = 0; i < 17; ++i) EXPECT_EQ(v[2 * i] | v[2 * i + 1] << 8, 0xFF81) << i;
    for (int i = 0; i < 9; ++i) {
      uint32_t w;
      std::memcpy(&w, v.data() + 64 + 4 * i, 4);
      EXPECT_EQ(w, fbits) << i;
    }
    for (int i = 0; i < 65; ++i) EXPECT_EQ(v[128 + i], 1) << i;
    EXPECT_EQ(v[128 + 65], 0);
  }
}

// Sizes around the slices the kernels deal out: every element is written
// exactly once and nothing beyond the range. The last size is a fill large
// enough to be streamed, off a line boundary and ending inside a line.
TEST_F(FillCopy, DeviceSlicesCoverTheRangeExactly) {
  auto ctx = context(quarn::ryx::api::RYX3);
  ctx->_ncluster = 1;  // 64 invocations, so the sizes below straddle whole slices
  for (int64_t len : {int64_t(1), int64_t(15), int64_t(16), int64_t(17), int64_t(1023),
                      int64_t(1024), int64_t(1025), int64_t(64 * 16 + 1), int64_t(262147),
                      (int64_t(8) << 20) / 4 + 37}) {
    SCOPED_TRACE(len);
    DeviceBuf x((len + 8) * 4), y((len + 8) * 4);
    ASSERT_EQ(infer_ops::constant<int>(ctx.get(), x.as<int>() + 1, len, -7), 0);
    ASSERT_EQ(infer_ops::copy<int>(ctx.get(), x.as<int>(), y.as<int>() + 2, len + 1), 0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    const auto xv = x.read(), yv = y.read();
    std::vector<int> xi(len + 8), yi(len + 8);
    std::memcpy(xi.data(), xv.data(), xv.size());
    std::memcpy(yi.data(), yv.data(), yv.size());
    EXPECT_EQ(xi[0], 0);
    EXPECT_EQ(xi[len + 1], 0);
    EXPECT_EQ(std::count(xi.begin() + 1, xi.begin() + 1 + len, -7), len);
    EXPECT_EQ(yi[1], 0);
    EXPECT_EQ(yi[2], 0);  // copied from x[0]
    EXPECT_EQ(std::count(yi.begin() + 3, yi.begin() + 3 + len, -7), len);
    EXPECT_EQ(yi[len + 3], 0);
  }
}

}  // namespace
