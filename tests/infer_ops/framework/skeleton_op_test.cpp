// A minimal operator written with the framework, to show the call sequence:
// null context, trace before checks, checks and regions in order, dispatch,
// kernel start with its failure report.
#include <gtest/gtest.h>

#include <vector>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "ryx/runtime.h"

namespace api = quarn::ryx::api;
namespace fw = infer_ops::fw;

namespace skeleton {

constexpr const char* kFile = "infer_ops/src/wrapper/basic/skeleton";
int stub_calls = 0;

struct fill_half {
  static void run(float* x, int64_t n, float16 v) {
    const auto s = ryx::worker_slice(n);
    for (int64_t i = s.begin; i < s.end; ++i) x[i] = float(v);
  }
};
static_assert(ryx::kernel::argument_offsets<float*, int64_t, float16>() ==
              std::array<size_t, 3>{0, 8, 16});

int stub(float* x, long n, float16 v) {
  ++stub_calls;
  return fw::kernel_stub<fill_half>(x, n, v);
}

// x[0, n) := v rounded to half precision.
int op(api::Context* ctx, float* x, int64_t n, float v) {
  if (ctx == nullptr) return api::INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<float>("skeleton", x, n, v, fw::l3_size);
  if (n > 1000000) return call.fail(20, fw::text(n), "<=", "1000000");
  if (int s = call.out<float>("x", x, n, 21)) return s;
  return call.dispatch(
      30,
      [&] {
        for (int64_t i = 0; i < n; ++i) x[i] = float(float16(v));
        return 0;
      },
      [&] {
        return fw::launch(ctx, kFile, 25, ctx->_ncluster, 64, [&] { return stub(x, n, float16(v)); });
      });
}

// Passes a nested operator's failure on unchanged.
int outer(api::Context* ctx, const signed char* x, signed char* y, int64_t n) {
  if (ctx == nullptr) return api::INVALID_PARAM;
  fw::Call call(ctx, kFile);
  INFER_OPS_NESTED(ctx, kFile, 40, infer_ops::copy<signed char>(ctx, x, y, n));
  return 0;
}

}  // namespace skeleton

RYX_KERNEL(0, skeleton::fill_half)

namespace {

struct Device {
  api::Context ctx;
  float* x;
  explicit Device(api::DeviceType t = api::RYX3)
      : ctx(t, {.gm_workspace_bytes = 1 << 20, .l3_bytes = 0}),
        x(static_cast<float*>(ctx._gm_mgr.alloc(ctx.impl, 4096, ctx.ryx_stream))) {}
};

api::diag::Report last(const api::Context* ctx) {
  auto r = api::diag::reports(ctx);
  return r.empty() ? api::diag::Report{} : r.back();
}

TEST(CallSequence, NullContext) { EXPECT_EQ(skeleton::op(nullptr, nullptr, 4, 1), 1); }

TEST(CallSequence, RunsOnTheDeviceAndTracesWhenAsked) {
  Device d;
  d.ctx._max_debug_level = 0x1;
  ASSERT_EQ(skeleton::op(&d.ctx, d.x, 5, 1.5f), 0);
  std::vector<float> back(5);
  ASSERT_EQ(api::do_device2host(&d.ctx, d.x, back.data(), 20), 0);
  EXPECT_EQ(back, std::vector<float>(5, 1.5f));
  ASSERT_EQ(api::diag::traces(&d.ctx).size(), 1u);
  EXPECT_EQ(api::diag::traces(&d.ctx)[0], "skeleton<float>(\"GM\", 5, 1.5, l3_size=0)");
  EXPECT_TRUE(api::diag::reports(&d.ctx).empty());
  // The region got its detail record because tracing was on.
  EXPECT_EQ(api::diag::logged_regions(&d.ctx).back(), "x");
}

TEST(CallSequence, ARegionFailureIsTracedFirstThenReportedWithItsLine) {
  Device d;
  d.ctx._max_debug_level = 0x1;
  // Neither GM (bit 38 clear) nor the L3 window. A host heap address is no good
  // here: with bit 38 set, as often happens, it reads as GM on this device.
  float* invalid = reinterpret_cast<float*>(0x10000);
  EXPECT_EQ(skeleton::op(&d.ctx, invalid, 4, 1), 1);
  ASSERT_EQ(api::diag::traces(&d.ctx).size(), 1u);
  EXPECT_EQ(api::diag::traces(&d.ctx)[0], "skeleton<float>(\"INVALID\", 4, 1, l3_size=0)");
  const auto r = last(&d.ctx);
  EXPECT_EQ(r.kind, "invalid_memory");
  EXPECT_EQ(r.file, skeleton::kFile);
  EXPECT_EQ(r.line, 21);
  EXPECT_EQ(r.texts, std::vector<std::string>{"x"});
}

TEST(CallSequence, ChecksComeInOrderBeforeTheDeviceType) {
  Device ryx2(api::RYX2);
  api::diag::set_check_precision(&ryx2.ctx, true);
  EXPECT_EQ(skeleton::op(&ryx2.ctx, ryx2.x, 2000000, 1), 1);  // the comparison comes first
  EXPECT_EQ(last(&ryx2.ctx).line, 20);
  EXPECT_EQ(last(&ryx2.ctx).texts, (std::vector<std::string>{"2000000", "<=", "1000000"}));
  EXPECT_EQ(skeleton::op(&ryx2.ctx, nullptr, 4, 1), 1);  // then the region
  EXPECT_EQ(last(&ryx2.ctx).line, 21);
  EXPECT_EQ(skeleton::op(&ryx2.ctx, ryx2.x, 4, 1), 4);  // only then the device type
  EXPECT_EQ(last(&ryx2.ctx).kind, "unimplement");
  EXPECT_EQ(last(&ryx2.ctx).line, 30);
}

TEST(CallSequence, WithoutTracingRegionsHaveNoDetailAndTheLevelIsNotAsked) {
  Device d;
  d.ctx._max_debug_level = 0x10000;  // tracing off on a device
  ASSERT_EQ(skeleton::op(&d.ctx, d.x, 4, 1), 0);
  EXPECT_EQ(api::diag::debug_level_queries(&d.ctx), 0);
  EXPECT_TRUE(api::diag::traces(&d.ctx).empty());
  EXPECT_EQ(api::diag::logged_regions(&d.ctx).back(), "");  // no detail record
  ASSERT_EQ(ryx_wait(d.ctx.ryx_stream), 0);
}

// Without tracing the regions are tested on one record the thread reuses:
// each call's verdict is its own argument's, whatever the call before had.
TEST(CallSequence, WithoutTracingEachCallsRegionIsTestedAlone) {
  Device d;
  float* invalid = reinterpret_cast<float*>(0x10000);
  const struct {
    float* x;
    int64_t n;
    int status;
  } rows[] = {
      {d.x, 4, 0},    {invalid, 4, 1}, {d.x, 4, 0},       {d.x, 0, 1},
      {d.x, 1024, 0}, {nullptr, 4, 1}, {d.x + 1, 1023, 0}, {d.x, 2, 0},
  };
  for (const auto& r : rows) {
    api::diag::clear(&d.ctx);
    SCOPED_TRACE(testing::Message() << r.x << " x " << r.n);
    EXPECT_EQ(skeleton::op(&d.ctx, r.x, r.n, 2), r.status);
    ASSERT_EQ(ryx_wait(d.ctx.ryx_stream), 0);
    if (r.status == 0) {
      EXPECT_TRUE(api::diag::reports(&d.ctx).empty());
      EXPECT_EQ(api::diag::logged_regions(&d.ctx).back(), "");
    } else {
      EXPECT_EQ(last(&d.ctx).kind, "invalid_memory");
    }
  }
  std::vector<float> back(1024);
  ASSERT_EQ(api::do_device2host(&d.ctx, d.x, back.data(), 4096), 0);
  EXPECT_EQ(back, std::vector<float>(1024, 2.0f));
}

TEST(CallSequence, AFailedConfigurationIsReportedAndTheStubIsNotCalled) {
  Device d;
  skeleton::stub_calls = 0;
  ryx_inject_fault(RYX_FAULT_CONFIG, 5, 0);
  EXPECT_EQ(skeleton::op(&d.ctx, d.x, 4, 1), 2);
  EXPECT_EQ(skeleton::stub_calls, 0);
  EXPECT_EQ(last(&d.ctx).kind, "kernel_fail");
  EXPECT_EQ(last(&d.ctx).line, 25);
  EXPECT_EQ(last(&d.ctx).texts, std::vector<std::string>{"5"});
  ryx_inject_fault(RYX_FAULT_ARGUMENT, 6, 1);  // the second argument fails to set
  EXPECT_EQ(skeleton::op(&d.ctx, d.x, 4, 1), 2);
  EXPECT_EQ(skeleton::stub_calls, 1);
  EXPECT_EQ(last(&d.ctx).texts, std::vector<std::string>{"6"});
}

TEST(CallSequence, CpuPath) {
  api::Context cpu(api::CPU);
  std::vector<float> x(3);
  EXPECT_EQ(skeleton::op(&cpu, x.data(), 3, 0x1p-25f), 0);  // below half precision: zero
  EXPECT_EQ(x, std::vector<float>(3, 0.0f));
}

TEST(CallSequence, ANestedFailureIsPassedOnUnchanged) {
  Device ryx2(api::RYX2);
  signed char* y = reinterpret_cast<signed char*>(ryx2.x);
  EXPECT_EQ(skeleton::outer(&ryx2.ctx, y, y + 64, 16), 4);
  const auto r = last(&ryx2.ctx);
  EXPECT_EQ(r.kind, "compare_fail");
  EXPECT_EQ(r.line, 40);
  EXPECT_EQ(r.texts, (std::vector<std::string>{"4", "==", "SUCCESS"}));
}

}  // namespace
