// balanced_gate and infer_generate_sqrt_distance: the worked examples on the
// host and the device, the argument checks that keep the expert formula
// defined, the devices without a path, the unreported runtime statuses, the
// trace records, and the kernels' own guards.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "framework/elem_types.h"
#include "framework/float16.h"
#include "infer_ops/gemm.h"
#include "kernels/gemm/balanced_gate.h"
#include "launch_spy.h"
#include "op_test.h"

namespace {

using namespace quarn::ryx::api;
using op_test::Buf;
// Each expected report names one of these wrapper sources together with a line number, so moving a
// check inside a wrapper means changing the numbers in the tests as well.
constexpr const char* kGate = "infer_ops/src/wrapper/gemm/balanced_gate";
constexpr const char* kDistance = "infer_ops/src/wrapper/gemm/generate_sqrt_distance";

// bit_cast compiles only for types of equal size, so T has to be a two-byte type; mask_of
// therefore keeps float out of here with its if constexpr.
template <class T>
uint16_t bits16(T v) {
  return std::bit_cast<uint16_t>(v);
}

// The mask as 0/1 per element, and whether every element is exactly 0 or 1.
template <class T>
std::vector<int> mask_of(const std::vector<T>& y, bool& exact) {
  std::vector<int> m;
  exact = true;
  for (T v : y) {
    if constexpr (std::is_same_v<T, float>) {
      // Zero is compared by its bits because -0.0f == 0.0f would let a negative zero through; 1.0f
      // has a single bit pattern, so == is enough for it.
      exact = exact && (std::bit_cast<uint32_t>(v) == 0 || v == 1.0f);
    } else {
      // One in each 16-bit format is the exponent bias with an empty mantissa: 15 << 10 = 0x3C00
      // for float16 and 127 << 7 = 0x3F80 for bfloat16.
      const uint16_t one = std::is_same_v<T, float16> ? 0x3C00 : 0x3F80;
      exact = exact && (bits16(v) == 0 || bits16(v) == one);
    }
    // Anything that is not one becomes 0 here, so a leftover value looks like a zero in the mask
    // and shows up only through exact.
    m.push_back(float(v) == 1.0f ? 1 : 0);
  }
  return m;
}

// The gate helper runs one successful call in a fresh buffer and returns its mask, so the same
// expectation can be held against the host context and the device context.
template <class T>
class BalancedGate : public op_test::CpuAndDevice {
 protected:
  std::vector<int> gate(Context& ctx, int64_t tokens, int64_t experts, int64_t topk,
                        int64_t groups) {
    Buf<T> y(ctx, size_t(tokens * experts));
    EXPECT_EQ(infer_ops::balanced_gate<T>(&ctx, y.get(), tokens, experts, topk, groups), 0);
    // A device start is asynchronous, so the stream has to drain before y is read; the wait also
    // brings out a fault raised while the kernel ran.
    EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
    bool exact = false;
    const auto m = mask_of(y.read(), exact);
    EXPECT_TRUE(exact) << "every element is written, as 0 or as T(1)";
    return m;
  }
};
using GateTypes = ::testing::Types<float, float16, bfloat16>;
TYPED_TEST_SUITE(BalancedGate, GateTypes);

TYPED_TEST(BalancedGate, WorkedExamplesOnBothPaths) {
  struct Example {
    int64_t tokens, experts, topk, groups;
    std::vector<int> mask;
  };
  // The masks follow from numbering the slots through all tokens, topk per token. With p = experts
  // / groups, slot s goes to expert (s % groups) * p + (s / groups) % p. For 5 experts in 2 groups
  // p is 2, so slot 3 goes to 1 * 2 + 1 % 2 = 3 and slot 4 wraps round to expert 0. The row with
  // topk 10^12 has 2 * 10^12 slots, far too many to walk one by one in a test.
  const Example examples[] = {
      // Slots 0..3 go to experts 0, 2, 1, 3.
      {2, 4, 2, 2, {1, 0, 1, 0, /**/ 0, 1, 0, 1}},
      // Slots 0..5 go to experts 0, 2, 4, 1, 3, 5: each expert once.
      {3, 6, 2, 3, {1, 0, 1, 0, 0, 0, /**/ 0, 1, 0, 0, 1, 0, /**/ 0, 0, 0, 1, 0, 1}},
      // One group: experts 0, 1, 0 for token 0; 1, 0, 1 for token 1.
      {2, 2, 3, 1, {1, 1, /**/ 1, 1}},
      // Five experts in two groups of two: expert 4 is never chosen.
      {3, 5, 2, 2, {1, 0, 1, 0, 0, /**/ 0, 1, 0, 1, 0, /**/ 1, 0, 1, 0, 0}},
      // No slots: all zero.
      {2, 4, 0, 2, {0, 0, 0, 0, 0, 0, 0, 0}},
      // More slots than a whole cycle of experts: every reachable expert.
      {2, 5, 1000000000000, 2, {1, 1, 1, 1, 0, /**/ 1, 1, 1, 1, 0}},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(std::to_string(e.tokens) + " tokens, " + std::to_string(e.experts) +
                 " experts, topk " + std::to_string(e.topk) + ", groups " +
                 std::to_string(e.groups));
    EXPECT_EQ(this->gate(this->cpu, e.tokens, e.experts, e.topk, e.groups), e.mask);
    EXPECT_EQ(this->gate(this->dev, e.tokens, e.experts, e.topk, e.groups), e.mask);
  }
}

// Groups below 1 or above the expert count would divide by zero (and write
// before y for negative groups): refused with the bound that failed.
TYPED_TEST(BalancedGate, ArgumentsThatBreakTheExpertFormulaAreRefused) {
  using T = TypeParam;
  for (Context* ctx : {&this->cpu, &this->dev}) {
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    // One buffer serves all the cases of a context, and a single check after the loop shows that
    // none of the refused calls wrote to it.
    Buf<T> y(*ctx, 64);
    struct Bad {
      int64_t tokens, experts, topk, groups;
      const char* kind;
      int line;
      std::vector<std::string> texts;
    };
    const int64_t big = int64_t(1) << 40;
    // The expected lines fix the order of the checks: y with its size, then groups, then experts
    // against groups, then topk. With -2 tokens and -4 experts the product is 8, so the size
    // passes and the expert bound has to refuse. 2^40 * 2^40 and 2 * 2^62 both overflow int64.
    // INT64_MIN would overflow too when doubled, yet its sign must be reported first.
    const Bad cases[] = {
        {2, 4, 2, 0, "compare_fail", 70, {"0", ">=", "1"}},
        {2, 4, 2, -2, "compare_fail", 70, {"-2", ">=", "1"}},
        {2, 3, 2, 4, "compare_fail", 71, {"3", ">=", "4"}},
        {-2, -4, 2, 2, "compare_fail", 71, {"-4", ">=", "2"}},
        {0, 4, 2, 2, "invalid_memory", 69, {"y"}},
        {2, -4, 2, 2, "invalid_memory", 69, {"y"}},
        {big, big, 2, 2, "invalid_shape", 69, {std::to_string(big), std::to_string(big)}},
        {2, 4, int64_t(1) << 62, 2, "invalid_shape", 72, {"2", std::to_string(int64_t(1) << 62)}},
        {2, 4, -1, 2, "compare_fail", 72, {"-1", ">=", "0"}},
        {2, 4, INT64_MIN, 2, "compare_fail", 72, {std::to_string(INT64_MIN), ">=", "0"}},
    };
    for (const Bad& b : cases) {
      SCOPED_TRACE(std::string(b.kind) + " line " + std::to_string(b.line));
      // only_report expects exactly one report, so those of the previous case have to go first.
      diag::clear(ctx);
      EXPECT_EQ(infer_ops::balanced_gate<T>(ctx, y.get(), b.tokens, b.experts, b.topk, b.groups),
                1);
      op_test::expect_report(op_test::only_report(ctx), b.kind, kGate, b.line, b.texts);
    }
    diag::clear(ctx);
    EXPECT_EQ(infer_ops::balanced_gate<T>(ctx, nullptr, 2, 4, 2, 2), 1);
    op_test::expect_report(op_test::only_report(ctx), "invalid_memory", kGate, 69, {"y"});
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    EXPECT_TRUE(y.untouched());
  }
  // Covers both contexts: a refused call must not get as far as starting a kernel.
  EXPECT_TRUE(launch_spy::launches().empty());
  // Without a context there is nowhere to look for a report, so the status is all that can be
  // checked.
  EXPECT_EQ(infer_ops::balanced_gate<T>(nullptr, nullptr, 2, 4, 2, 2), 1);
}

// Other devices have no kernel: not implemented, y untouched.
TYPED_TEST(BalancedGate, OtherDevicesAreNotImplemented) {
  using T = TypeParam;
  for (DeviceType type : {RYX2, RYX4, RYX5}) {
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    // The buffer has to lie in memory that the context's device accepts, or the check of y would
    // fail before the missing kernel is reported. RYX4 and RYX5 take RYX3 memory.
    Buf<T> y(type == RYX2 ? RYX2 : RYX3, 8);
    EXPECT_EQ(infer_ops::balanced_gate<T>(&ctx, y.get(), 2, 4, 2, 2), 4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kGate, 88);
    EXPECT_TRUE(y.untouched());
  }
}

// The device path returns the runtime's status itself, unreported.
TYPED_TEST(BalancedGate, RuntimeStatusesAreReturnedUnchanged) {
  using T = TypeParam;
  Buf<T> y(this->dev, 8);
  // The three points cover the steps of a start in order: configuring, setting arguments,
  // launching. A failure at any of them must end the call with the runtime's own code.
  for (int point : {RYX_FAULT_CONFIG, RYX_FAULT_ARGUMENT, RYX_FAULT_LAUNCH}) {
    diag::clear(&this->dev);
    ryx_inject_fault(point, RYX_ERROR_INVALID_KERNEL, 0);
    EXPECT_EQ(infer_ops::balanced_gate<T>(&this->dev, y.get(), 2, 4, 2, 2),
              RYX_ERROR_INVALID_KERNEL);
    EXPECT_TRUE(diag::reports(&this->dev).empty());
    // An injected fault must not reach the next round or the final wait.
    op_test::disarm_faults();
  }
  EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  EXPECT_TRUE(y.untouched());
}

TYPED_TEST(BalancedGate, LaunchAndTrace) {
  using T = TypeParam;
  this->dev._max_debug_level = 1;
  // A cluster count set by hand shows that the geometry comes from the context.
  this->dev._ncluster = 3;
  Buf<T> y(this->dev, 8);
  EXPECT_EQ(infer_ops::balanced_gate<T>(&this->dev, y.get(), 2, 4, 2, 2), 0);
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  const launch_spy::Launch& l = launch_spy::launches()[0];
  EXPECT_EQ(l.kernel, "ryx3::balanced_gate<" + std::string(infer_ops::fw::type_name<T>()) + ">");
  EXPECT_EQ(l.clusters, 3);
  EXPECT_EQ(l.cores, 64);
  // The argument block holds the pointer in bytes 0 to 7 and then four int64 values at 8, 16, 24
  // and 32: tokens, experts, topk and groups.
  EXPECT_EQ(l.at<T*>(0), y.get());
  EXPECT_EQ(l.at<int64_t>(8), 2);
  EXPECT_EQ(l.at<int64_t>(16), 4);
  EXPECT_EQ(l.at<int64_t>(24), 2);
  EXPECT_EQ(l.at<int64_t>(32), 2);
  // The trace writes a device pointer as "GM" and not as an address, which keeps the text the same
  // from run to run.
  EXPECT_EQ(diag::traces(&this->dev).back(),
            "balanced_gate<" + std::string(infer_ops::fw::type_name<T>()) +
                ">(\"GM\", 2, 4, 2, 2)");
}

// The kernel guards its own divisions when started through its stub, and the
// int8 instance writes 1 and 0.
TEST(BalancedGateKernel, GuardsItsDivisorsAndServesInt8) {
  Context dev(RYX3);
  Buf<signed char> y(dev, 8);
  ASSERT_EQ(ryx_launch_config(2, 4, dev.ryx_stream), 0);
  // Zero groups goes past the operator's checks because the stub is called directly. The start
  // itself succeeds, and the fault appears only when the stream is waited for.
  ASSERT_EQ(ryx3::__device_stub__balanced_gate<signed char>(y.get(), 2L, 4L, 2L, 0L), 0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  EXPECT_TRUE(y.untouched());
  // The same stream has to take a new start after the fault was collected, and the start needs its
  // own configuration.
  ASSERT_EQ(ryx_launch_config(2, 4, dev.ryx_stream), 0);
  ASSERT_EQ(ryx3::__device_stub__balanced_gate<signed char>(y.get(), 2LL, 4LL, 2LL, 2LL), 0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_EQ(y.read(), (std::vector<signed char>{1, 0, 1, 0, 0, 1, 0, 1}));
}

class SqrtDistance : public op_test::CpuAndDevice {};

TEST_F(SqrtDistance, WorkedExamplesOnBothPaths) {
  // Element i is -sqrt(n - 1 - i): for n = 4 that is -sqrt(3), -sqrt(2), -1 and 0. Plainly
  // negating sqrt(0) would leave -0 in the last place, which is why bits are compared.
  const std::vector<std::pair<int64_t, std::vector<float>>> examples = {
      {4, {-1.7320508f, -1.4142135f, -1.0f, 0.0f}},
      {1, {0.0f}},
  };
  for (const auto& [n, want] : examples) {
    for (Context* ctx : {&cpu, &dev}) {
      SCOPED_TRACE((ctx == &cpu ? "CPU n=" : "RYX3 n=") + std::to_string(n));
      Buf<float> x(*ctx, size_t(n));
      EXPECT_EQ(infer_ops::infer_generate_sqrt_distance<float>(ctx, x.get(), n), 0);
      EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
      const auto got = x.read();
      for (size_t i = 0; i < want.size(); ++i)  // bit for bit: the last is +0, not -0
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << i;
    }
  }
}

// Null x and length 0 fail the same check, since an empty region is as invalid as a missing one.
TEST_F(SqrtDistance, ChecksDevicesStatusesAndTrace) {
  for (Context* ctx : {&cpu, &dev}) {
    diag::clear(ctx);
    EXPECT_EQ(infer_ops::infer_generate_sqrt_distance<float>(ctx, nullptr, 4), 1);
    op_test::expect_report(op_test::only_report(ctx), "invalid_memory", kDistance, 32, {"x"});
    Buf<float> x(*ctx, 4);
    diag::clear(ctx);
    EXPECT_EQ(infer_ops::infer_generate_sqrt_distance<float>(ctx, x.get(), 0), 1);
    op_test::expect_report(op_test::only_report(ctx), "invalid_memory", kDistance, 32, {"x"});
    EXPECT_TRUE(x.untouched());
  }
  EXPECT_EQ(infer_ops::infer_generate_sqrt_distance<float>(nullptr, nullptr, 4), 1);

  for (DeviceType type : {RYX2, RYX4, RYX5}) {
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    Buf<float> x(type == RYX2 ? RYX2 : RYX3, 4);
    EXPECT_EQ(infer_ops::infer_generate_sqrt_distance<float>(&ctx, x.get(), 4), 4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kDistance, 41);
    EXPECT_TRUE(x.untouched());
  }

  Buf<float> x(dev, 4);
  // The loop over both contexts left the report of its n = 0 call on dev, which would spoil the
  // check for an empty list below.
  diag::clear(&dev);
  ryx_inject_fault(RYX_FAULT_CONFIG, RYX_ERROR_INVALID_VALUE, 0);
  EXPECT_EQ(infer_ops::infer_generate_sqrt_distance<float>(&dev, x.get(), 4),
            RYX_ERROR_INVALID_VALUE);
  EXPECT_TRUE(diag::reports(&dev).empty());
  op_test::disarm_faults();

  dev._max_debug_level = 1;
  launch_spy::clear();
  EXPECT_EQ(infer_ops::infer_generate_sqrt_distance<float>(&dev, x.get(), 4), 0);
  EXPECT_EQ(diag::traces(&dev).back(), "infer_generate_sqrt_distance<float>(\"GM\", 4)");
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  EXPECT_EQ(launch_spy::launches()[0].kernel, "ryx3::infer_generate_sqrt_distance<float>");
  EXPECT_EQ(launch_spy::launches()[0].clusters, dev._ncluster);
  EXPECT_EQ(launch_spy::launches()[0].cores, 64);
  // The length follows the eight-byte pointer in the argument block.
  EXPECT_EQ(launch_spy::launches()[0].at<int64_t>(8), 4);
}

}  // namespace
