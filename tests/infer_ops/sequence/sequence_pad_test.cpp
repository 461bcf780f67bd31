// sequence_pad: the padded layout, the pad value per element type, the checks
// in order with their lines, the debug-only offset validation, the device
// path's nested fill and kernel failures, and offset arrays outside the
// contract, which must never move a byte outside x or y.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "infer_ops/sequence.h"
#include "sequence_test_util.h"

namespace sequence_pad_test {

using namespace seqtest;

constexpr const char* kFile = "infer_ops/src/wrapper/basic/sequence_pad";
constexpr float kMark = -77.0f;  // what y holds before the call
constexpr auto pad_f = infer_ops::sequence_pad<float, int>;
constexpr auto pad_fl = infer_ops::sequence_pad<float, long>;
constexpr auto pad_i16l = infer_ops::sequence_pad<int16_t, long>;

// Pads x (3 rows of dim 1) by the offsets, on a context of the given type.
std::vector<float> pad(DeviceType dev, const std::vector<int>& lod, int64_t max_seq_len, bool fill,
                       std::vector<float> x = {1, 2, 3}, bool* guards_ok = nullptr) {
  Context ctx(dev);
  const int64_t batch = int64_t(lod.size()) - 1;
  Buffer<float> bx(ctx, x, 99.0f), by(ctx, std::vector<float>(size_t(batch * max_seq_len), kMark), 99.0f);
  Buffer<int> bl(ctx, lod, 0);
  EXPECT_EQ(pad_f(&ctx, bx.get(), by.get(), bl.get(), batch,
                                                max_seq_len, 1, fill, 0.0f),
            0);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  if (guards_ok) *guards_ok = by.guard_intact(99.0f) && bx.guard_intact(99.0f);
  return by.data();
}

TEST(SequencePad, RowsGoToTheirSlotsAndThePaddingIsFilledOrKept) {
  for (DeviceType dev : {CPU, RYX3}) {
    SCOPED_TRACE(dev == CPU ? "CPU" : "RYX3");
    EXPECT_EQ(pad(dev, {0, 2, 3}, 3, true), (std::vector<float>{1, 2, 0, 3, 0, 0}));
    EXPECT_EQ(pad(dev, {0, 2, 3}, 3, false), (std::vector<float>{1, 2, kMark, 3, kMark, kMark}));
    // A sequence of exactly max_seq_len fills its slot; empty ones only pad.
    EXPECT_EQ(pad(dev, {0, 0, 3, 3}, 3, true), (std::vector<float>{0, 0, 0, 1, 2, 3, 0, 0, 0}));
  }
}

TEST(SequencePad, OffsetsOutsideTheValidationModeAreNotRefused) {
  for (DeviceType dev : {CPU, RYX3}) {
    SCOPED_TRACE(dev == CPU ? "CPU" : "RYX3");
    // Offsets are absolute rows of x: slot 0 receives rows 1 and 2.
    EXPECT_EQ(pad(dev, {1, 3}, 3, true), (std::vector<float>{2, 3, 0}));
    // A decreasing pair copies nothing for its sequence.
    EXPECT_EQ(pad(dev, {0, 5, 3}, 5, true, {1, 2, 3, 4, 5}),
              (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// Lengths above max_seq_len, negative offsets and offsets past the rows x
// holds are clamped: nothing outside x or y is read or written.
TEST(SequencePad, BrokenOffsetsNeverReachOutsideTheBuffers) {
  for (DeviceType dev : {CPU, RYX3}) {
    SCOPED_TRACE(dev == CPU ? "CPU" : "RYX3");
    bool ok = false;
    // Length 9 into slots of 3; x holds lod[batch] = 3 rows.
    EXPECT_EQ(pad(dev, {0, 9, 3}, 3, true, {1, 2, 3}, &ok), (std::vector<float>{1, 2, 3, 0, 0, 0}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(pad(dev, {-2, 1, 3}, 3, false, {1, 2, 3}, &ok),
              (std::vector<float>{kMark, kMark, kMark, 2, 3, kMark}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(pad(dev, {0, 1, 1000000, 3}, 2, true, {1, 2, 3}, &ok),
              (std::vector<float>{1, 0, 2, 3, 0, 0}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(pad(dev, {0, std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), 2}, 2,
                  true, {1, 2}, &ok),
              (std::vector<float>{1, 2, 0, 0, 0, 0}));
    EXPECT_TRUE(ok);
  }
}

template <class T>
T padded_value(DeviceType dev, float v) {
  Context ctx(dev);
  Buffer<T> x(ctx, {T()}, T()), y(ctx, {T(), T()}, T());
  Buffer<int> lod(ctx, {0, 0}, 0);
  const int st = infer_ops::sequence_pad<T, int>(&ctx, x.get(), y.get(), lod.get(), 1, 2, 1, true, v);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  return y.data()[1];
}

TEST(SequencePad, PadValueConvertsTheSameWayOnBothPaths) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (DeviceType dev : {CPU, RYX3}) {
    SCOPED_TRACE(dev == CPU ? "CPU" : "RYX3");
    EXPECT_EQ(padded_value<int32_t>(dev, -1.5f), -1);
    EXPECT_EQ(padded_value<int8_t>(dev, 200.0f), -56);
    EXPECT_EQ(padded_value<int16_t>(dev, 70000.0f), 4464);
    EXPECT_EQ(padded_value<int8_t>(dev, 2.9f), 2);
    EXPECT_EQ(padded_value<int16_t>(dev, 2.9f), 2);
    EXPECT_EQ(padded_value<int32_t>(dev, 2.9f), 2);
    EXPECT_EQ(padded_value<int64_t>(dev, 2.9f), 2);
    EXPECT_EQ(padded_value<int64_t>(dev, -3e12f), int64_t(-3e12f));
    // NaN and values beyond the range are defined: 0 and the nearest end.
    EXPECT_EQ(padded_value<int32_t>(dev, nan), 0);
    EXPECT_EQ(padded_value<int32_t>(dev, 1e20f), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(padded_value<int32_t>(dev, -1e20f), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(padded_value<int64_t>(dev, 1e30f), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(padded_value<int8_t>(dev, nan), 0);
    EXPECT_EQ(padded_value<float16>(dev, 1.0f).x, 0x3C00);
    EXPECT_EQ(padded_value<bfloat16>(dev, -2.0f).x, 0xC000);
    EXPECT_TRUE(std::isnan(padded_value<float>(dev, nan)));
  }
}

struct CheckCase {
  const char* what;
  int64_t batch, max_seq_len, dim;
  bool null_y;
  int line;
  const char* kind;
  std::vector<std::string> texts;
};

TEST(SequencePad, ChecksRunInOrderAndReportTheirLine) {
  const int64_t big = int64_t(1) << 32;
  const std::vector<CheckCase> cases = {
      {"batch 0", 0, 0, 0, true, 82, "compare_fail", {"0", ">", "0"}},
      {"negative max_seq_len", 2, -3, 0, true, 83, "compare_fail", {"-3", ">", "0"}},
      {"dim 0", 2, 3, 0, true, 84, "compare_fail", {"0", ">", "0"}},
      {"size overflows", big, big, 1, false, 84, "invalid_shape",
       {std::to_string(big), std::to_string(big), "1"}},
      {"null y", 2, 3, 1, true, 102, "invalid_memory", {"y"}},
  };
  for (DeviceType dev : {CPU, RYX3}) {
    Context ctx(dev);
    diag::set_check_precision(&ctx, true);
    Buffer<float> x(ctx, {1, 2, 3}, 0), y(ctx, std::vector<float>(6, kMark), 0);
    Buffer<int> lod(ctx, {0, 2, 3}, 0);
    for (const CheckCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (dev == CPU ? " on CPU" : " on RYX3"));
      diag::clear(&ctx);
      EXPECT_EQ(pad_f(&ctx, x.get(), c.null_y ? nullptr : y.get(),
                                                    lod.get(), c.batch, c.max_seq_len, c.dim, true,
                                                    0.0f),
                1);
      const diag::Report r = last_report(ctx);
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_EQ(r.file, kFile);
      EXPECT_EQ(r.line, c.line);
      EXPECT_EQ(r.texts, c.texts);
    }
    EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
    EXPECT_EQ(y.data(), std::vector<float>(6, kMark));
  }
  EXPECT_EQ(pad_f(nullptr, nullptr, nullptr, nullptr, 1, 1, 1, true, 0), 1);
}

TEST(SequencePad, OtherDevicesRefuseWithoutAReport) {
  Context ctx(RYX2);
  void* y = nullptr;
  void* lod = nullptr;  // the offsets too must be the device's memory
  ASSERT_EQ(ryx_malloc_on(RYX_DEVICE_RYX2, &y, 64, RYX_MEM_GM), 0);
  ASSERT_EQ(ryx_malloc_on(RYX_DEVICE_RYX2, &lod, 64, RYX_MEM_GM), 0);
  const int host_lod[] = {0, 1};
  ASSERT_EQ(ryx_memcpy(lod, host_lod, sizeof host_lod, RYX_HOST_TO_DEVICE), 0);
  EXPECT_EQ(pad_f(&ctx, static_cast<float*>(y), static_cast<float*>(y),
                                                static_cast<const int*>(lod), 1, 2, 1, true, 0.0f),
            1);
  EXPECT_TRUE(diag::reports(&ctx).empty());
  ryx_free(lod);
  ryx_free(y);
}

// The offset array is copied to the host and checked only on RYX3 with
// tracing on and a checksum level (bits 4-7 of the debug level).
struct ValidationCase {
  const char* what;
  std::vector<long> lod;
  int64_t max_seq_len;
  bool null_x;
  int line;
  const char* kind;
  std::vector<std::string> texts;
};

TEST(SequencePad, ValidationModeChecksTheOffsets) {
  const std::vector<ValidationCase> cases = {
      {"first offset", {1, 3}, 3, false, 90, "compare_fail", {"1", "==", "0"}},
      {"negative length", {0, 5, 3}, 5, false, 98, "compare_fail", {"-2", ">=", "0"}},
      {"length above max_seq_len", {0, 4}, 3, false, 99, "compare_fail", {"4", "<=", "3"}},
      {"all sequences empty", {0, 0, 0}, 3, false, 100, "invalid_memory", {"x"}},
      {"null x", {0, 2}, 3, true, 85, "invalid_memory", {"x"}},  // before the copy of the offsets
  };
  Context ctx(RYX3);
  ctx._max_debug_level = 0x10;
  Buffer<float> x(ctx, {1, 2, 3, 4, 5}, 0), y(ctx, std::vector<float>(9, kMark), 0);
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.what);
    diag::clear(&ctx);
    Buffer<long> lod(ctx, c.lod, 0);
    const int64_t batch = int64_t(c.lod.size()) - 1;
    EXPECT_EQ(pad_fl(&ctx, c.null_x ? nullptr : x.get(), y.get(),
                                                   lod.get(), batch, c.max_seq_len, 1, true, 0.0f),
              1);
    const diag::Report r = last_report(ctx);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.file, kFile);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.texts, c.texts);
  }
  // A failed copy of the offsets returns its own status.
  diag::clear(&ctx);
  Buffer<long> lod(ctx, {0, 2}, 0);
  ryx_inject_fault(RYX_FAULT_MEMCPY, RYX_ERROR_INVALID_VALUE, 0);
  EXPECT_EQ(pad_fl(&ctx, x.get(), y.get(), lod.get(), 1, 3, 1, true, 0.0f),
            RYX_ERROR_INVALID_VALUE);
  ryx_inject_fault(RYX_FAULT_MEMCPY, 0, 0);
  EXPECT_EQ(last_report(ctx).line, 89);
  EXPECT_EQ(last_report(ctx).texts,
            (std::vector<std::string>{std::to_string(RYX_ERROR_INVALID_VALUE), "==", "SUCCESS"}));
  EXPECT_EQ(y.data(), std::vector<float>(9, kMark));
  // Valid offsets pass and pad as usual.
  Buffer<long> good(ctx, {0, 2, 3}, 0);
  EXPECT_EQ(pad_fl(&ctx, x.get(), y.get(), good.get(), 2, 3, 1, true, 0.0f), 0);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  EXPECT_EQ(y.data(), (std::vector<float>{1, 2, 0, 3, 0, 0, kMark, kMark, kMark}));
}

TEST(SequencePad, DeviceFillOnlyWhenAskedAndItsFailures) {
  Context ctx(RYX3);
  ctx._max_debug_level = 1;  // traced, so the nested fill shows as a call of its own
  Buffer<float> x(ctx, {1, 2, 3}, 0), y(ctx, std::vector<float>(6, kMark), 0);
  Buffer<int> lod(ctx, {0, 2, 3}, 0);
  const auto run = [&](bool fill) {
    return pad_f(&ctx, x.get(), y.get(), lod.get(), 2, 3, 1, fill, 0.0f);
  };
  diag::clear(&ctx);
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(diag::traces(&ctx).size(), 1u);
  diag::clear(&ctx);
  EXPECT_EQ(run(true), 0);
  ASSERT_EQ(diag::traces(&ctx).size(), 2u);
  EXPECT_EQ(diag::traces(&ctx)[1].rfind("constant", 0), 0u);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);

  // The fill's launch fails: its status comes back after the report of line 55.
  diag::clear(&ctx);
  ryx_inject_fault(RYX_FAULT_LAUNCH, RYX_ERROR_INVALID_VALUE, 0);
  EXPECT_EQ(run(true), 2);
  EXPECT_EQ(last_report(ctx).line, 55);
  EXPECT_EQ(last_report(ctx).texts, (std::vector<std::string>{"2", "==", "SUCCESS"}));
  // The copy's launch fails: line 61, status 2.
  diag::clear(&ctx);
  ryx_inject_fault(RYX_FAULT_LAUNCH, RYX_ERROR_INVALID_VALUE, 0);
  EXPECT_EQ(run(false), 2);
  ryx_inject_fault(RYX_FAULT_LAUNCH, 0, 0);
  EXPECT_EQ(last_report(ctx).kind, "kernel_fail");
  EXPECT_EQ(last_report(ctx).line, 61);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
}

TEST(SequencePad, TraceRecord) {
  Context ctx(RYX3);
  ctx._max_debug_level = 1;
  EXPECT_EQ(pad_i16l(&ctx, nullptr, nullptr, nullptr, 0, 3, 4, true,
                                                   -std::numeric_limits<float>::infinity()),
            1);
  ASSERT_EQ(diag::traces(&ctx).size(), 1u);
  EXPECT_EQ(diag::traces(&ctx)[0],
            "sequence_pad<int16_t, int64_t>(\"NULL\", \"NULL\", \"NULL\", 0, 3, 4, true, -INFINITY, " +
                ("l3_size=" + std::to_string(ctx._l3_mgr._size)) + ")");
}

}  // namespace sequence_pad_test
