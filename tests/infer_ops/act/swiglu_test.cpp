// swiglu: check order and report lines, the worked examples on both paths,
// the device's choice between the direct and the transposed path and what
// each hands to the kernel, scratch and kernel failures, and the trace.
#include <cmath>
#include <cstring>

#include "framework/framework.h"
#include "infer_ops/act.h"
#include "op_test.h"

namespace {

using namespace op_test;
using quarn::ryx::api::Context;
using quarn::ryx::api::CPU;
using quarn::ryx::api::DeviceType;
using quarn::ryx::api::RYX3;
using Shape = std::vector<int64_t>;

constexpr const char* kFile = "infer_ops/src/wrapper/act/swiglu";

class Swiglu : public LaunchTest {};

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The launches of one kernel family among all recorded ones.
std::vector<launch_spy::Launch> launches_of(const std::string& prefix) {
  std::vector<launch_spy::Launch> r;
  for (auto& l : launch_spy::launches())
    if (l.kernel.rfind(prefix, 0) == 0) r.push_back(l);
  return r;
}

// The checks before the dispatch, on the CPU and on the device, with the
// texts the reports carry.
TEST_F(Swiglu, ChecksInOrder) {
  EXPECT_EQ(infer_ops::swiglu<float>(nullptr, nullptr, nullptr, nullptr, {2}, 0, true), 1);
  for (DeviceType type : {CPU, RYX3}) {
    SCOPED_TRACE(type);
    auto ctx = context(type);
    std::vector<float> host(64, 0.0f);
    DeviceArray<float> dev(host);
    float* p = type == CPU ? host.data() : dev.p;
    struct Bad {
      Shape shape;
      int64_t axis;
      bool two;
      const char* kind;
      int line;
      std::vector<std::string> texts;
    };
    const Bad bad[] = {
        {{2, 4}, -1, false, "compare_fail", 185, {"-1", ">=", "0"}},
        {{2, 4}, 2, false, "compare_fail", 186, {"2", "<", "2"}},
        {{}, 0, false, "compare_fail", 186, {"0", "<", "0"}},
        {{2, 3}, 1, false, "compare_fail", 188, {"1", "==", "0"}},
        {{2, -3}, 1, false, "compare_fail", 188, {"-1", "==", "0"}},  // before positivity
        {{2, 0}, 0, false, "invalid_shape", 191, {"2", "0"}},
        {{2, -4}, 1, false, "invalid_shape", 191, {"2", "-4"}},
        {{int64_t(1) << 32, int64_t(1) << 32}, 0, false, "invalid_shape", 191,
         {"4294967296", "4294967296"}},  // 2^64 elements
    };
    for (const Bad& b : bad) {
      EXPECT_EQ(infer_ops::swiglu<float>(ctx.get(), p, b.two ? p : nullptr, p, b.shape, b.axis,
                                         true),
                1);
      expect_report(ctx.get(), b.kind, kFile, b.line, b.texts);
    }
    // Two inputs accept an odd split dimension; the regions come next, x
    // before z before y.
    EXPECT_EQ(infer_ops::swiglu<float>(ctx.get(), nullptr, p, p, {3}, 0, true), 1);
    expect_report(ctx.get(), "invalid_memory", kFile, 193, {"x"});
    EXPECT_EQ(infer_ops::swiglu<float>(ctx.get(), p, p, nullptr, {3}, 0, true), 1);
    expect_report(ctx.get(), "invalid_memory", kFile, 194, {"z"});
    EXPECT_EQ(infer_ops::swiglu<float>(ctx.get(), p, nullptr, nullptr, {2, 2}, 0, true), 1);
    expect_report(ctx.get(), "invalid_memory", kFile, 194, {"z"});
    for (float v : host) EXPECT_EQ(v, 0.0f);
  }
  // y outside device memory on the device (an address no device range holds).
  auto dev = context(RYX3);
  DeviceArray<float> d(std::vector<float>(8, 0.0f));
  const auto* nowhere = reinterpret_cast<const float*>(uintptr_t(0x1000));
  EXPECT_EQ(infer_ops::swiglu<float>(dev.get(), d.p, nowhere, d.p, {4}, 0, true), 1);
  expect_report(dev.get(), "invalid_memory", kFile, 196, {"y"});
  EXPECT_TRUE(launch_spy::launches().empty());
}

// The 2^31 limit of the running product holds only on RYX1 and RYX2.
TEST_F(Swiglu, ShapeLimitOfTheNarrowDevices) {
  const Shape big = {65536, 32768};
  std::vector<float> v(4);
  DeviceArray<float> ryx2(v, RYX_DEVICE_RYX2), ryx3(v);
  auto c2 = context(quarn::ryx::api::RYX2);
  EXPECT_EQ(infer_ops::swiglu<float>(c2.get(), ryx2.p, nullptr, ryx2.p, big, 1, true), 1);
  expect_report(c2.get(), "invalid_shape", kFile, 191, {"65536", "32768"});
  // On RYX3 the shape passes and the call gets as far as the regions.
  auto c3 = context(RYX3);
  EXPECT_EQ(infer_ops::swiglu<float>(c3.get(), ryx3.p, nullptr, nullptr, big, 1, true), 1);
  expect_report(c3.get(), "invalid_memory", kFile, 194, {"z"});
  // A small tensor on the devices without a path: the regions pass first.
  for (DeviceType type : {quarn::ryx::api::RYX2, quarn::ryx::api::RYX4, quarn::ryx::api::RYX5}) {
    SCOPED_TRACE(type);
    auto ctx = context(type);
    float* p = type == quarn::ryx::api::RYX2 ? ryx2.p : ryx3.p;
    EXPECT_EQ(infer_ops::swiglu<float>(ctx.get(), p, nullptr, p + 2, {1, 2}, 1, true), 4);
    expect_report(ctx.get(), "unimplement", kFile, 205, {});
  }
  EXPECT_TRUE(launch_spy::launches().empty());
}

// Runs one call on the CPU and on the device with the same inputs; both
// results must agree bit for bit. Returns the host's result.
template <class T>
std::vector<T> both_paths(const std::vector<float>& x, const std::vector<float>* y, const Shape& shape,
                          int64_t axis, bool turn, size_t zn) {
  auto cpu = context(CPU);
  auto dev = context(RYX3);
  const auto xt = of_floats<T>(x);
  const auto yt = y ? of_floats<T>(*y) : std::vector<T>{};
  std::vector<T> z(zn, T(0.0f));
  EXPECT_EQ(infer_ops::swiglu<T>(cpu.get(), xt.data(), y ? yt.data() : nullptr, z.data(), shape,
                                 axis, turn),
            0);
  DeviceArray<T> dx(xt), dy(y ? yt : std::vector<T>(1)), dz(std::vector<T>(zn, T(0.0f)));
  EXPECT_EQ(infer_ops::swiglu<T>(dev.get(), dx.p, y ? dy.p : nullptr, dz.p, shape, axis, turn), 0);
  EXPECT_EQ(ryx_wait(dev->ryx_stream), 0);
  EXPECT_TRUE(same_bits(z, dz.read()));
  return z;
}

TEST_F(Swiglu, WorkedExamples) {
  const std::vector<float> x = {1, 2, 3, 4};
  auto z = both_paths<float>(x, nullptr, {1, 4}, 1, true, 2);
  EXPECT_FLOAT_EQ(z[0], 2.19317579f);
  EXPECT_FLOAT_EQ(z[1], 7.04637671f);
  z = both_paths<float>(x, nullptr, {1, 4}, 1, false, 2);
  EXPECT_FLOAT_EQ(z[0], 2.85772228f);
  EXPECT_FLOAT_EQ(z[1], 7.8561101f);
  const std::vector<float> a = {1, 2}, b = {3, 4};
  z = both_paths<float>(a, &b, {2}, 0, true, 2);
  EXPECT_FLOAT_EQ(z[0], 2.19317579f);
  EXPECT_FLOAT_EQ(z[1], 7.04637671f);
  z = both_paths<float>(a, &b, {2}, 0, false, 2);
  EXPECT_FLOAT_EQ(z[0], 2.85772228f * 1);
  EXPECT_FLOAT_EQ(z[1], 7.8561101f);
  // The host's own formula, to the bit: the sigmoid in double from -a formed
  // in float, then (sg * a) * b.
  const float sg = float(1.0 / (std::exp(double(-1.0f)) + 1.0));
  z = both_paths<float>(x, nullptr, {1, 4}, 1, true, 2);
  EXPECT_EQ(z[0], (sg * 1.0f) * 3.0f);
}

float silu(float v) { return float(v / (1.0 + std::exp(-double(v)))); }

// Which elements pair up in the one-input form, for a split along the first,
// the middle and the last dimension; odd dimensions are fine with two inputs.
TEST_F(Swiglu, OneInputPairs) {
  // Powers of two as b make every product exact, so pairs can be told apart.
  {
    const std::vector<float> x = {0.5f, -1.0f, 2.0f, 4.0f};  // {4, 1}, axis 0
    const auto z = both_paths<float>(x, nullptr, {4, 1}, 0, true, 2);
    EXPECT_NEAR(z[0], silu(0.5f) * 2.0f, 1e-6);
    EXPECT_NEAR(z[1], silu(-1.0f) * 4.0f, 1e-6);
  }
  {
    std::vector<float> x(12);  // {2, 2, 3}, axis 1: z[r][0][k] pairs x[r][0][k] with x[r][1][k]
    for (int i = 0; i < 12; ++i) x[i] = float(i % 6 < 3 ? i : 1 << (i % 3));
    const auto z = both_paths<float>(x, nullptr, {2, 2, 3}, 1, true, 6);
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(z[r * 3 + k], silu(x[r * 6 + k]) * float(1 << k), 1e-4) << r << k;
  }
  {
    const std::vector<float> a = {1, 2, 3}, b = {4, 8, 16};  // two inputs, odd {3}
    const auto z = both_paths<float>(a, &b, {3}, 0, true, 3);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(z[i], silu(a[i]) * b[i], 1e-4);
  }
  // The 2-byte types agree between the paths too, NaN and infinities included.
  const std::vector<float> odd = {NAN, -INFINITY, INFINITY, -0.0f, 1e-7f, 3.5f, -90.0f, 12.0f,
                                  2.0f, NAN, -3.0f, 0.25f, -INFINITY, 5.0f, 1.0f, INFINITY};
  both_paths<float16>(odd, nullptr, {2, 8}, 1, true, 8);
  both_paths<bfloat16>(odd, nullptr, {2, 8}, 1, false, 8);
  both_paths<float>(odd, nullptr, {8, 2}, 0, true, 8);
}

struct KernelCall {
  const void* x;
  const void* y;
  const void* z;
  int64_t row, rows, zrow;
  bool turn;
};

KernelCall unpack(const launch_spy::Launch& l) {
  return {l.at<const void*>(0), l.at<const void*>(8), l.at<const void*>(16), l.at<int64_t>(24),
          l.at<int64_t>(32),    l.at<int64_t>(40),    l.at<bool>(48)};
}

// The direct path runs the kernel on x with (row, rows = outer, zrow); the
// transposed one on a copy with the split dimension first, as one row.
template <class T>
void expect_path(const Shape& shape, int64_t axis, bool two, bool direct, int64_t row,
                 int64_t rows, int64_t zrow) {
  SCOPED_TRACE(::testing::Message() << infer_ops::fw::type_name<T>() << " axis " << axis);
  auto ctx = context(RYX3);
  ctx->_ncluster = 5;
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  DeviceArray<T> x(std::vector<T>(size_t(n), T(0.5f))), y(std::vector<T>(size_t(n), T(0.5f))),
      z(std::vector<T>(size_t(two ? n : n / 2), T(0.0f)));
  launch_spy::clear();
  ASSERT_EQ(infer_ops::swiglu<T>(ctx.get(), x.p, two ? y.p : nullptr, z.p, shape, axis, false), 0);
  ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
  const std::string name = std::string("ryx3::infer_swiglu<") + infer_ops::fw::type_name<T>() + ">";
  const auto l = launches_of(name);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].clusters, 5);
  EXPECT_EQ(l[0].cores, 64);
  const KernelCall k = unpack(l[0]);
  EXPECT_EQ(k.row, row);
  EXPECT_EQ(k.rows, rows);
  EXPECT_EQ(k.zrow, zrow);
  EXPECT_FALSE(k.turn);
  if (direct) {
    EXPECT_EQ(k.x, x.p);
    EXPECT_EQ(k.y, two ? y.p : nullptr);
    EXPECT_EQ(k.z, z.p);
  } else {
    EXPECT_NE(k.x, x.p);  // scratch
    EXPECT_EQ(k.y, nullptr);
    EXPECT_NE(k.z, z.p);
  }
  // silu(0.5) * 0.5 everywhere, whichever path.
  const float want = float(T(float(T((0.5f / (1.0f + std::exp(-0.5f))) * 0.5f))));
  for (const T& v : z.read()) ASSERT_NEAR(float(v), want, 1e-2);
}

TEST_F(Swiglu, DeviceChoosesTheDirectOrTheTransposedPath) {
  // outer / inner against 1024 * xshape[axis]: 2047 < 2048 runs directly.
  expect_path<float>({2047, 2}, 1, false, true, 2, 2047, 1);
  expect_path<float>({2048, 2}, 1, false, false, 4096, 1, 2048);
  expect_path<float16>({4096, 2}, 1, false, false, 8192, 1, 4096);
  expect_path<bfloat16>({4096, 2}, 1, false, true, 2, 4096, 1);  // last dimension 2
  expect_path<bfloat16>({4095, 4}, 1, false, true, 4, 4095, 2);
  expect_path<bfloat16>({4096, 4}, 1, false, false, 16384, 1, 8192);
  expect_path<float>({4096, 4}, 1, false, false, 16384, 1, 8192);
  // axis 0: outer is 1, always direct.
  expect_path<float>({4096, 2}, 0, false, true, 8192, 1, 4096);
  // Two inputs: always direct, whatever the shape.
  expect_path<float>({4096, 4}, 1, true, true, 4, 4096, 4);
  // The split dimension last of three.
  expect_path<float>({8192, 3, 2}, 2, false, false, 49152, 1, 24576);
  expect_path<bfloat16>({8192, 3, 2}, 2, false, true, 2, 24576, 1);
}

// The transposed path gives the host's result on every type, the split
// dimension in the middle included (z ends with shape {8192, 1, 3}).
TEST_F(Swiglu, TransposedPathMatchesTheHost) {
  std::vector<float> x(8192 * 2 * 3);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i * 7919 % 2001) - 1000) / 125.0f;
  both_paths<float>(x, nullptr, {8192, 2, 3}, 1, true, x.size() / 2);
  both_paths<float16>(x, nullptr, {8192, 2, 3}, 1, false, x.size() / 2);
  both_paths<bfloat16>(x, nullptr, {8192, 3, 2}, 0, true, x.size() / 2);
  both_paths<float>(x, nullptr, {12288, 4}, 1, false, x.size() / 2);
}

// No scratch for the transposed path: status 3 with the null pointer's text,
// for the first buffer and for the second.
TEST_F(Swiglu, TransposedPathWithoutScratch) {
  const Shape shape = {4096, 4};
  const size_t n = 4096 * 4;
  DeviceArray<float> x(std::vector<float>(n, 1.0f)), z(std::vector<float>(n / 2, 0.0f));
  for (int64_t gm : {int64_t(0), int64_t(n * 4)}) {  // nothing; room for the first buffer only
    SCOPED_TRACE(gm);
    auto ctx = context(RYX3, {.gm_workspace_bytes = gm, .l3_bytes = 0});
    EXPECT_EQ(infer_ops::swiglu<float>(ctx.get(), x.p, nullptr, z.p, shape, 1, true), 3);
    expect_report(ctx.get(), "compare_fail", kFile, 140, {"ptr(0)", "!=", "nullptr"});
    EXPECT_EQ(ctx->_gm_mgr.used(), 0u);  // the guard gave back what it took
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
  }
  // An allocation hook that gives nothing is asked in place of the workspace.
  auto ctx = context(RYX3, {.l3_bytes = 0});
  int asked = 0;
  ctx->overload_alloc_gm = [&](size_t) -> void* {
    ++asked;
    return nullptr;
  };
  EXPECT_EQ(infer_ops::swiglu<float>(ctx.get(), x.p, nullptr, z.p, shape, 1, true), 3);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(launches_of("ryx3::infer_swiglu<").empty());
  for (float v : z.read()) EXPECT_EQ(v, 0.0f);
}

// Kernel start failures: line 166 on the direct path, 151 on the transposed
// one; a failing transpose is passed on with its own status at 145 or 154.
TEST_F(Swiglu, FailedStepsOnTheDevice) {
  auto ctx = context(RYX3);
  DeviceArray<float> x(std::vector<float>(4096 * 4, 1.0f)), z(std::vector<float>(4096 * 2, 0.0f));
  ryx_inject_fault(RYX_FAULT_CONFIG, RYX_ERROR_INVALID_VALUE, 0);
  EXPECT_EQ(infer_ops::swiglu<float>(ctx.get(), x.p, nullptr, z.p, {2, 4}, 1, true), 2);
  expect_report(ctx.get(), "kernel_fail", kFile, 166, {"1"});

  // Count the transposes' own kernel starts in a run that succeeds, then make
  // each step fail in turn.
  launch_spy::clear();
  ASSERT_EQ(infer_ops::swiglu<float>(ctx.get(), x.p, nullptr, z.p, {4096, 4}, 1, true), 0);
  ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
  const auto all = launch_spy::launches();
  size_t before = 0;
  while (before < all.size() && all[before].kernel != "ryx3::infer_swiglu<float>") ++before;
  ASSERT_LT(before, all.size());
  // Configuration number `before` is the kernel's; the ones before it belong
  // to the first transpose, the ones after it to the second.
  if (before > 0) {
    ryx_inject_fault(RYX_FAULT_CONFIG, RYX_ERROR_INVALID_VALUE, 0);
    EXPECT_EQ(infer_ops::swiglu<float>(ctx.get(), x.p, nullptr, z.p, {4096, 4}, 1, true), 2);
    expect_report(ctx.get(), "compare_fail", kFile, 145, {"2", "==", "SUCCESS"});
  }
  ryx_inject_fault(RYX_FAULT_CONFIG, RYX_ERROR_INVALID_VALUE, int(before));
  EXPECT_EQ(infer_ops::swiglu<float>(ctx.get(), x.p, nullptr, z.p, {4096, 4}, 1, true), 2);
  expect_report(ctx.get(), "kernel_fail", kFile, 151, {"1"});
  if (all.size() > before + 1) {
    ryx_inject_fault(RYX_FAULT_CONFIG, RYX_ERROR_INVALID_VALUE, int(before) + 1);
    EXPECT_EQ(infer_ops::swiglu<float>(ctx.get(), x.p, nullptr, z.p, {4096, 4}, 1, true), 2);
    expect_report(ctx.get(), "compare_fail", kFile, 154, {"2", "==", "SUCCESS"});
  }
  ryx_wait(ctx->ryx_stream);
}

TEST_F(Swiglu, Trace) {
  auto ctx = context(RYX3);
  ctx->_max_debug_level = 1;
  DeviceArray<bfloat16> x(std::vector<bfloat16>(8, bfloat16(1.0f))), z(std::vector<bfloat16>(4));
  const std::string l3 = ("l3_size=" + std::to_string(ctx->_l3_mgr._size));
  ASSERT_EQ(infer_ops::swiglu<bfloat16>(ctx.get(), x.p, nullptr, z.p, {2, 4}, 1, true), 0);
  ASSERT_EQ(infer_ops::swiglu<bfloat16>(ctx.get(), x.p, x.p, z.p, {2, 3}, -1, false), 1);
  const auto t = diag::traces(ctx.get());
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[t.size() - 2], "swiglu<bfloat16>(\"GM\", \"NULL\", \"GM\", {2, 4}, 1, true, " + l3 + ")");
  EXPECT_EQ(t.back(), "swiglu<bfloat16>(\"GM_0\", \"GM_0\", \"GM\", {2, 3}, -1, false, " + l3 + ")");
  ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
}

}  // namespace
