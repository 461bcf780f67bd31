// The transpose operator: its result on the host, its checks in order with
// their report lines, its trace record, and the device path's failure reports.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "infer_ops/transpose.h"
#include "op_test.h"
#include "ryx/runtime.h"
#include "ryxapi/report.h"

namespace {

using namespace quarn::ryx::api;
using Dims = std::vector<int64_t>;

// Compared as a whole string with the file of a report, which carries the shortened path without
// an extension.
constexpr const char* kFile = "infer_ops/src/wrapper/basic/transpose";

using op_test::last_report;

// A block of RYX3 global memory.
struct DeviceBuffer {
  void* p = nullptr;
  explicit DeviceBuffer(size_t bytes) { EXPECT_EQ(ryx_malloc(&p, bytes, RYX_MEM_GM), RYX_SUCCESS); }
  ~DeviceBuffer() { ryx_free(p); }
  template <class T>
  T* as() const {
    return static_cast<T*>(p);
  }
};

TEST(Transpose, HostPathFollowsThePermutation) {
  // y[c][a][b] = x[a][b][c] for xshape {2, 3, 4} and permute {2, 0, 1}.
  Context ctx(CPU);
  // The source holds 0 to 23 and the destination -1, so an element that was never written cannot
  // match.
  std::vector<int> x(24), y(24, -1);
  std::iota(x.begin(), x.end(), 0);
  ASSERT_EQ(infer_ops::transpose<int>(&ctx, x.data(), y.data(), {2, 3, 4}, {2, 0, 1}), 0);
  // y has extents 4, 2, 3. For a = 0, b = 1, c = 2 the source index is (0*3 + 1)*4 + 2 = 6 and the
  // destination index is (2*2 + 0)*3 + 1 = 13, so y[13] must be 6.
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(y[(c * 2 + a) * 3 + b], x[(a * 3 + b) * 4 + c]);

  // Rank 1 and moves of extent-1 axes leave the order unchanged.
  std::vector<int> z(24, -1);
  ASSERT_EQ(infer_ops::transpose<int>(&ctx, x.data(), z.data(), {24}, {0}), 0);
  EXPECT_EQ(z, x);
  std::fill(z.begin(), z.end(), -1);
  ASSERT_EQ(infer_ops::transpose<int>(&ctx, x.data(), z.data(), {4, 1, 6}, {1, 0, 2}), 0);
  EXPECT_EQ(z, x);
}

TEST(Transpose, DevicePathMovesBitPatterns) {
  // NaN payloads and signed zeros survive the float16 kernels that carry bfloat16.
  Context ctx(RYX3);
  // Held and compared as integers: as floating-point values a NaN would differ from itself and the
  // two signed zeros would be equal, hiding a changed bit.
  const std::vector<uint16_t> bits = {0x7FC1, 0xFFFF, 0x8000, 0x0001, 0x7F80, 0x1234};
  DeviceBuffer x(12), y(12);
  std::memcpy(x.p, bits.data(), 12);
  ASSERT_EQ(infer_ops::transpose<bfloat16>(&ctx, x.as<bfloat16>(), y.as<bfloat16>(), {2, 3}, {1, 0}),
            0);
  ASSERT_EQ(ryx_wait(ctx.ryx_stream), 0);
  std::vector<uint16_t> out(6);
  std::memcpy(out.data(), y.p, 12);
  // The 2 by 3 source is read down its columns, so the result takes source positions 0, 3, 1, 4,
  // 2, 5.
  EXPECT_EQ(out, (std::vector<uint16_t>{0x7FC1, 0x0001, 0xFFFF, 0x7F80, 0x8000, 0x1234}));
}

TEST(Transpose, BothPathsMoveBytesNotValues) {
  // bool bytes other than 0 and 1 travel unchanged, on the host as on the device.
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0x02, 0x80, 0xFF, 0x07};
  // Source positions 0, 3, 1, 4, 2, 5, as in any 2 by 3 transpose.
  const std::vector<uint8_t> want = {0x00, 0x80, 0x01, 0xFF, 0x02, 0x07};
  for (DeviceType dev : {CPU, RYX3}) {
    Context ctx(dev);
    // Both pairs of buffers exist on each pass, and the device type decides which pair is used.
    // The test itself looks at the contents only as uint8_t, never through the bool pointers.
    DeviceBuffer dx(6), dy(6);
    std::vector<uint8_t> hx = bytes, hy(6);
    void* x = dev == CPU ? static_cast<void*>(hx.data()) : dx.p;
    void* y = dev == CPU ? static_cast<void*>(hy.data()) : dy.p;
    if (dev != CPU) std::memcpy(x, bytes.data(), 6);
    ASSERT_EQ(infer_ops::transpose<bool>(&ctx, static_cast<const bool*>(x), static_cast<bool*>(y),
                                         {2, 3}, {1, 0}),
              0);
    // The device path may return before its kernels have run, so y is read only after this wait.
    ASSERT_EQ(ryx_wait(ctx.ryx_stream), 0);
    std::vector<uint8_t> out(6);
    std::memcpy(out.data(), y, 6);
    EXPECT_EQ(out, want) << (dev == CPU ? "CPU" : "RYX3");
  }
}

// One failing call. The flags replace x or y by null, or pass x as y as well; null_y wins over
// same when both are set.
struct CheckCase {
  const char* what;
  Dims shape, perm;
  bool null_x, null_y, same;
  int line;
  const char* kind;
  std::vector<std::string> texts;  // expected report texts; empty: not compared
};

// Every check in order: the first that fails is reported at its line.
TEST(Transpose, ChecksRunInOrderAndReportTheirLine) {
  const std::vector<CheckCase> cases = {
      {"rank 0", {}, {}, true, true, true, 290, "invalid_shape", {}},
      {"extent 0", {2, 0, 3}, {0, 1, 2}, true, true, true, 290, "invalid_shape", {"2", "0", "3"}},
      {"negative extent", {2, -3}, {1, 0}, false, false, false, 290, "invalid_shape", {}},
      {"product overflows", {int64_t(1) << 32, int64_t(1) << 32}, {1, 0}, false, false, false, 290,
       "invalid_shape", {}},
      {"null x", {2, 3}, {1, 0}, true, false, false, 291, "invalid_memory", {"x"}},
      {"null y", {2, 3}, {1, 0}, false, true, false, 291, "invalid_memory", {"y"}},
      {"x is y", {2, 3}, {1, 0}, false, false, true, 292, "compare_fail", {}},
      {"rank mismatch", {2, 3, 4}, {0, 1}, false, false, false, 293, "compare_fail", {"3", "==", "2"}},
      {"negative axis", {5}, {-1}, false, false, false, 298, "compare_fail", {"-1", ">=", "0"}},
      {"axis too large", {5}, {1}, false, false, false, 299, "compare_fail", {"1", "<", "1"}},
      {"repeated axis", {2, 3, 4}, {0, 0, 1}, false, false, false, 300, "compare_fail",
       {"1", "==", "0"}},
  };
  // The checks come before the choice of path, so both devices must give the same status, line and
  // texts.
  for (DeviceType dev : {CPU, RYX3}) {
    Context ctx(dev);
    diag::set_check_precision(&ctx, true);  // regions carry their line
    // Room for the largest shape: x and y lie apart, as the overlap check asks.
    DeviceBuffer dx(24 * sizeof(float)), dy(24 * sizeof(float));
    std::vector<float> hx(24), hy(24, 7.0f);
    float* x = dev == CPU ? hx.data() : dx.as<float>();
    float* y = dev == CPU ? hy.data() : dy.as<float>();
    for (const CheckCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (dev == CPU ? " on CPU" : " on RYX3"));
      // Without this a call that reported nothing would be judged by the report of the case before
      // it.
      diag::clear(&ctx);
      const float* in = c.null_x ? nullptr : x;
      // Passing x as y needs the const_cast because the input pointer is const; the call is
      // expected to fail before anything is written.
      float* out = c.null_y ? nullptr : (c.same ? const_cast<float*>(in) : y);
      EXPECT_EQ(infer_ops::transpose<float>(&ctx, in, out, c.shape, c.perm), 1);
      const diag::Report r = last_report(ctx);
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_EQ(r.file, kFile);
      EXPECT_EQ(r.line, c.line);
      if (!c.texts.empty()) {
        EXPECT_EQ(r.texts, c.texts);
      }
      // The first two rows also set same but fail earlier, on the shape, so the line has to be
      // tested too. The expected texts hold an address known only at run time and therefore cannot
      // stand in the table.
      if (c.same && c.line == 292) {
        const std::string p = "ptr(" + std::to_string(reinterpret_cast<uintptr_t>(x)) + ")";
        EXPECT_EQ(r.texts, (std::vector<std::string>{p, "!=", p}));
      }
    }
    if (dev == CPU) {
      EXPECT_EQ(hy, std::vector<float>(24, 7.0f));  // no failure wrote y
    }
  }
  // Even a null context, which leaves nowhere to put a report, gives status 1.
  EXPECT_EQ(infer_ops::transpose<float>(nullptr, nullptr, nullptr, {2}, {0}), 1);
}

TEST(Transpose, OtherDevicesAreNotImplemented) {
  Context ctx(RYX2);
  void* x = nullptr;
  void* y = nullptr;
  ASSERT_EQ(ryx_malloc_on(RYX_DEVICE_RYX2, &x, 64, RYX_MEM_GM), 0);
  ASSERT_EQ(ryx_malloc_on(RYX_DEVICE_RYX2, &y, 64, RYX_MEM_GM), 0);
  EXPECT_EQ(infer_ops::transpose<float>(&ctx, static_cast<float*>(x), static_cast<float*>(y), {2, 3},
                                        {1, 0}),
            4);
  EXPECT_EQ(last_report(ctx).kind, "unimplement");
  EXPECT_EQ(last_report(ctx).line, 309);
  // The 31-bit element limit of RYX2 comes first.
  EXPECT_EQ(infer_ops::transpose<float>(&ctx, static_cast<float*>(x), static_cast<float*>(y),
                                        {int64_t(1) << 16, int64_t(1) << 15}, {1, 0}),
            1);
  // 2^16 * 2^15 is 2^31 elements, one more than a signed 32-bit count can hold. The shape check
  // refuses it before the 64-byte buffers or the missing device path matter.
  EXPECT_EQ(last_report(ctx).line, 290);
  ryx_free(x);
  ryx_free(y);
}

TEST(Transpose, TraceRecordComesBeforeTheChecks) {
  Context ctx(RYX3);
  // Turns on the trace record for this context.
  ctx._max_debug_level = 1;
  // The null pointers make the call fail its checks with status 1, yet the record must already
  // have been written.
  EXPECT_EQ(infer_ops::transpose<int16_t>(&ctx, nullptr, nullptr, {2, 3, 4}, {2, 0, 1}), 1);
  const auto traces = diag::traces(&ctx);
  ASSERT_FALSE(traces.empty());
  const std::string& t = traces.back();
  // Only fragments are looked for, so the layout between them may change without breaking the
  // test.
  for (const char* part : {"transpose", "int16_t", "\"NULL\"", "{2, 3, 4}", "{2, 0, 1}"})
    EXPECT_NE(t.find(part), std::string::npos) << part << " missing from " << t;
}

}  // namespace
