// eval_simd: only the device has a path; the checks, the launch it makes and
// its failures, and that it writes nothing the caller sees.
#include <gtest/gtest.h>

#include "framework/elem_types.h"
#include "infer_ops/evaluation.h"
#include "launch_spy.h"
#include "op_test.h"

namespace {

using namespace quarn::ryx::api;
using op_test::Buf;
// Drives one device-only operator for float and float16 and observes it from outside, through its
// return code, the reports in the context and the recorded kernel launches. The tests follow the
// order of its stages: argument checks, which also apply on the CPU, then the choice of device,
// then the launch and its failures. Reports are cleared before each refused call on a reused
// context, because the helper expects exactly one.
constexpr const char* kFile = "infer_ops/src/wrapper/evaluation/eval_simd";

template <class T>
class EvalSimd : public op_test::CpuAndDevice {};
using Types = ::testing::Types<float, float16>;
TYPED_TEST_SUITE(EvalSimd, Types);

TYPED_TEST(EvalSimd, RunsOnTheDeviceAndWritesNothing) {
  using T = TypeParam;
  // A cluster count set here must turn up in the recorded launch, which shows that the operator
  // reads it from the context.
  this->dev._ncluster = 5;
  Buf<T> x(this->dev, 3 * 1000);
  std::vector<T> v(3000);
  // The values are whole numbers from -8 to 8, exact in float16 too, so the input can later be
  // compared byte for byte.
  for (size_t i = 0; i < v.size(); ++i) v[i] = T(float(i % 17) - 8.0f);
  x.put(v);
  const size_t marks = this->dev._gm_mgr.marks();
  for (int64_t op : {0, 1, 2}) {
    // Cleared for each operation so that the size check below counts the launches of a single
    // call.
    launch_spy::clear();
    EXPECT_EQ(infer_ops::eval_simd<T>(&this->dev, x.get(), 3, 1000, op, 3), 0);
    EXPECT_EQ(this->dev._gm_mgr.marks(), marks);  // its scratch guard has closed
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.kernel, "ryx3::infer_ops_eval_simd_infer<" + std::string(infer_ops::fw::type_name<T>()) + ">");
    EXPECT_EQ(l.clusters, 5);
    EXPECT_EQ(l.cores, 64);
    // Arguments are read by byte offset, eight bytes each: the pointer, the two dimensions, the
    // operation and the repeat count. A change in their order or width breaks these lines.
    EXPECT_EQ(l.at<const T*>(0), x.get());
    EXPECT_EQ(l.at<int64_t>(8), 3);
    EXPECT_EQ(l.at<int64_t>(16), 1000);
    EXPECT_EQ(l.at<int64_t>(24), op);
    EXPECT_EQ(l.at<int64_t>(32), 3);
  }
  // The stream is drained before reading back, so a write by any of the three launches would be
  // visible in the comparison.
  EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  const auto after = x.read();
  EXPECT_EQ(std::memcmp(after.data(), v.data(), v.size() * sizeof(T)), 0);
  EXPECT_TRUE(diag::reports(&this->dev).empty());
}

TYPED_TEST(EvalSimd, ChecksAndOtherDevices) {
  using T = TypeParam;
  EXPECT_EQ(infer_ops::eval_simd<T>(nullptr, nullptr, 2, 2, 0, 1), 1);
  for (Context* ctx : {&this->cpu, &this->dev}) {
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    Buf<T> x(*ctx, 8);
    // The element count m * n must be positive, and a valid pointer does not help: these pairs
    // give 0, 0 and -8, and are reported like a null x.
    for (auto [m, n] : {std::pair<int64_t, int64_t>{0, 8}, {2, 0}, {-2, 4}}) {
      diag::clear(ctx);
      EXPECT_EQ(infer_ops::eval_simd<T>(ctx, x.get(), m, n, 0, 1), 1);
      op_test::expect_report(op_test::only_report(ctx), "invalid_memory", kFile, 29, {"x"});
    }
    diag::clear(ctx);
    EXPECT_EQ(infer_ops::eval_simd<T>(ctx, nullptr, 2, 4, 0, 1), 1);
    op_test::expect_report(op_test::only_report(ctx), "invalid_memory", kFile, 29, {"x"});
    // 2^40 * 2^40 is 2^80, beyond int64. The overflow gets its own shape report naming both
    // dimensions, not the memory report used for a bad count.
    const int64_t big = int64_t(1) << 40;
    diag::clear(ctx);
    EXPECT_EQ(infer_ops::eval_simd<T>(ctx, x.get(), big, big, 0, 1), 1);
    op_test::expect_report(op_test::only_report(ctx), "invalid_shape", kFile, 29,
                        {std::to_string(big), std::to_string(big)});
    // Operations outside the kernel's table and negative repeat counts.
    for (auto [op, loop, want] :
         {std::tuple<int64_t, int64_t, std::vector<std::string>>{3, 1, {"3", "<=", "2"}},
          {-1, 1, {"-1", ">=", "0"}},
          {0, -1, {"-1", ">=", "0"}}}) {
      diag::clear(ctx);
      EXPECT_EQ(infer_ops::eval_simd<T>(ctx, x.get(), 2, 4, op, loop), 1);
      op_test::expect_report(op_test::only_report(ctx), "compare_fail", kFile, 30, want);
    }
  }
  // No host path: valid arguments on the CPU are not implemented.
  Buf<T> hx(this->cpu, 8);
  diag::clear(&this->cpu);
  EXPECT_EQ(infer_ops::eval_simd<T>(&this->cpu, hx.get(), 2, 4, 0, 1), 4);
  op_test::expect_report(op_test::only_report(&this->cpu), "unimplement", kFile, 33);
  for (DeviceType type : {RYX2, RYX4, RYX5}) {
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    Buf<T> x(type == RYX2 ? RYX2 : RYX3, 8);
    EXPECT_EQ(infer_ops::eval_simd<T>(&ctx, x.get(), 2, 4, 0, 1), 4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kFile, 33);
  }
  // None of the refused calls may have got as far as a launch.
  EXPECT_TRUE(launch_spy::launches().empty());
}

TYPED_TEST(EvalSimd, LaunchFailuresAndTrace) {
  using T = TypeParam;
  Buf<T> x(this->dev, 8);
  // Configuring, passing arguments and launching can each fail. All three must lead to return code
  // 2 and one report carrying the injected error code.
  for (int point : {RYX_FAULT_CONFIG, RYX_FAULT_ARGUMENT, RYX_FAULT_LAUNCH}) {
    diag::clear(&this->dev);
    ryx_inject_fault(point, RYX_ERROR_INVALID_KERNEL, 0);
    EXPECT_EQ(infer_ops::eval_simd<T>(&this->dev, x.get(), 2, 4, 0, 1), 2);
    op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", kFile, 19,
                        {std::to_string(RYX_ERROR_INVALID_KERNEL)});
    // Disarmed in each round so that no fault carries over into the next one or into the traced
    // call, which must succeed.
    op_test::disarm_faults();
  }
  // The trace holds the name, the type and x only.
  this->dev._max_debug_level = 1;
  EXPECT_EQ(infer_ops::eval_simd<T>(&this->dev, x.get(), 2, 4, 1, 7), 0);
  EXPECT_EQ(diag::traces(&this->dev).back(),
            "eval_simd<" + std::string(infer_ops::fw::type_name<T>()) + ">(\"GM\")");
}

}  // namespace
