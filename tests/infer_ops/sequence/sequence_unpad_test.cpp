// sequence_unpad: the packed layout, the ignored flag, the shape test and the
// regions with their lines, the device path's failures, and offset arrays
// outside the contract, which must never move a byte outside x or y.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "infer_ops/sequence.h"
#include "sequence_test_util.h"

namespace sequence_unpad_test {

using namespace seqtest;

// Checks the float form of sequence_unpad, mostly by comparing y with rows written out by hand.
// The unpad helper builds the buffers, makes the call, waits for the stream and returns y, so the
// packing and broken-offset tests need only offsets and expected values. The shape, region and
// launch tests call the function directly and then read the kind, line and texts of the context's
// last report. The line numbers expected there follow the wrapper's source, so moving code in it
// changes them.
constexpr const char* kFile = "infer_ops/src/wrapper/basic/sequence_unpad";
// Distinct from the inputs, which count up from 10, and from the guard value 99, so an element of
// y that was not written is recognisable.
constexpr float kMark = -77.0f;
constexpr auto unpad_f = infer_ops::sequence_unpad<float, int>;
constexpr auto unpad_i8 = infer_ops::sequence_unpad<int8_t, int>;

// x: batch slots of max_seq_len rows of dim 1, holding 10, 11, ... in order.
std::vector<float> unpad(DeviceType dev, const std::vector<int>& lod, int64_t max_seq_len,
                         size_t y_size, bool* guards_ok = nullptr, bool flag = false) {
  Context ctx(dev);
  // lod holds one offset more than there are slots: {0, 2, 2, 5, 6} describes 4 slots.
  const int64_t batch = int64_t(lod.size()) - 1;
  std::vector<float> xs(size_t(batch * max_seq_len));
  // Row r of slot s holds 10 + s * max_seq_len + r, so a value names its source: with slots of 3,
  // 16 is the first row of slot 2.
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = float(10 + i);
  Buffer<float> x(ctx, xs, 99.0f), y(ctx, std::vector<float>(y_size, kMark), 99.0f);
  Buffer<int> l(ctx, lod, 0);
  EXPECT_EQ(unpad_f(&ctx, x.get(), y.get(), l.get(), batch,
                                                  max_seq_len, 1, flag),
            0);
  // The device copy in data() does not wait by itself, so the stream must drain before y is read.
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  if (guards_ok) *guards_ok = y.guard_intact(99.0f);
  return y.data();
}

// The slots hold 10-12, 13-15, 16-18 and 19-21. Lengths 2, 0, 3 and 1 therefore take 10 11,
// nothing, 16 17 18, and 19.
TEST(SequenceUnpad, RealRowsArePackedInOrder) {
  for (DeviceType dev : {CPU, RYX3}) {
    SCOPED_TRACE(dev == CPU ? "CPU" : "RYX3");
    // Lengths 2, 0, 3 (full), 1; slots of 3. y is written in its first 6 elements only.
    EXPECT_EQ(unpad(dev, {0, 2, 2, 5, 6}, 3, 8),
              (std::vector<float>{10, 11, 16, 17, 18, 19, kMark, kMark}));
    // Setting the flag must give the same rows.
    EXPECT_EQ(unpad(dev, {0, 2, 2, 5, 6}, 3, 8, nullptr, true),
              (std::vector<float>{10, 11, 16, 17, 18, 19, kMark, kMark}));
    EXPECT_EQ(unpad(dev, {0, 0, 0}, 3, 2), (std::vector<float>{kMark, kMark}));
    // A first offset above 0 still packs from the start of y.
    EXPECT_EQ(unpad(dev, {2, 3, 5}, 3, 5), (std::vector<float>{10, 13, 14, kMark, kMark}));
  }
}

// Each call overwrites ok, so the check below a call speaks for that call alone.
TEST(SequenceUnpad, BrokenOffsetsNeverReachOutsideTheBuffers) {
  for (DeviceType dev : {CPU, RYX3}) {
    SCOPED_TRACE(dev == CPU ? "CPU" : "RYX3");
    bool ok = false;
    // A length of 7 in slots of 3 copies the slot; y holds lod[batch] = 7 rows.
    EXPECT_EQ(unpad(dev, {0, 7, 7}, 3, 7, &ok),
              (std::vector<float>{10, 11, 12, kMark, kMark, kMark, kMark}));
    EXPECT_TRUE(ok);
    // A decreasing pair copies nothing; a last offset below the rows named
    // before it limits what y receives.
    EXPECT_EQ(unpad(dev, {0, 3, 1}, 3, 1, &ok), (std::vector<float>{10}));
    EXPECT_TRUE(ok);
    // The first length is cut to the slot's 2 rows. The second pair decreases and adds nothing.
    EXPECT_EQ(unpad(dev, {0, std::numeric_limits<int>::max(), 2}, 2, 2, &ok),
              (std::vector<float>{10, 11}));
    EXPECT_TRUE(ok);
    // The lengths are 1 and 5, the latter cut to 2. That makes three rows, but the last offset
    // lets y receive only one.
    EXPECT_EQ(unpad(dev, {-5, -4, 1}, 2, 1, &ok), (std::vector<float>{10}));
    EXPECT_TRUE(ok);
  }
}

struct ShapeCase {
  const char* what;
  DeviceType dev;
  int64_t batch, max_seq_len, dim;
};

TEST(SequenceUnpad, ShapeTestReportsTheThreeSizes) {
  const int64_t k31 = int64_t(1) << 31;
  // 2^32 * 2^32 is 2^64, which wraps to 0, while 3 * 2^62 passes the signed limit of 2^63 without
  // becoming 0. On RYX2, 2 * 2^30 slots is 2^31, one more than an int can hold.
  const std::vector<ShapeCase> cases = {
      {"batch 0", CPU, 0, 3, 1},
      {"max_seq_len 0", RYX3, 2, 0, 1},
      {"dim 0", CPU, 2, 3, 0},
      {"negative dim", RYX3, 2, 3, -1},
      {"product wraps", CPU, int64_t(1) << 32, int64_t(1) << 32, 1},
      {"product beyond 64 bits without wrapping to 0", CPU, 3, int64_t(1) << 62, 1},
      {"byte size beyond 64 bits", RYX3, 1, int64_t(1) << 61, 4},
      {"RYX3 batch beyond 32 bits", RYX3, k31, 1, 1},
      {"RYX2 slots beyond 31 bits", RYX2, 2, int64_t(1) << 30, 1},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Context ctx(c.dev);
    // Single host variables are enough, even for device contexts, because the shape is refused
    // before the data is touched.
    const float x = 0;
    float y = kMark;
    const int lod[] = {0, 1};
    EXPECT_EQ(unpad_f(&ctx, &x, &y, lod, c.batch, c.max_seq_len, c.dim,
                                                    false),
              1);
    const diag::Report r = last_report(ctx);
    EXPECT_EQ(r.kind, "invalid_shape");
    EXPECT_EQ(r.file, kFile);
    EXPECT_EQ(r.line, 68);
    EXPECT_EQ(r.texts, (std::vector<std::string>{std::to_string(c.batch), std::to_string(c.max_seq_len),
                                                 std::to_string(c.dim)}));
    EXPECT_EQ(y, kMark);
  }
  // Without a context there is nowhere to read a report from, so only the status is checked.
  EXPECT_EQ(unpad_f(nullptr, nullptr, nullptr, nullptr, 1, 1, 1, false), 1);
}

TEST(SequenceUnpad, RegionsAndDeviceTypes) {
  for (DeviceType dev : {CPU, RYX3}) {
    SCOPED_TRACE(dev == CPU ? "CPU" : "RYX3");
    Context ctx(dev);
    diag::set_check_precision(&ctx, true);
    Buffer<float> x(ctx, {1, 2, 3, 4}, 0), y(ctx, {kMark, kMark}, 0);
    Buffer<int> lod(ctx, {0, 1, 2}, 0);
    EXPECT_EQ(unpad_f(&ctx, nullptr, y.get(), lod.get(), 2, 2, 1, false), 1);
    EXPECT_EQ(last_report(ctx).line, 69);
    EXPECT_EQ(last_report(ctx).texts, std::vector<std::string>{"x"});
    EXPECT_EQ(unpad_f(&ctx, x.get(), y.get(), nullptr, 2, 2, 1, false), 1);
    EXPECT_EQ(last_report(ctx).line, 70);
    // The offsets argument is reported under the name "lody".
    EXPECT_EQ(last_report(ctx).texts, std::vector<std::string>{"lody"});
    EXPECT_EQ(y.data(), (std::vector<float>{kMark, kMark}));
  }
  Context ctx(RYX2);
  void* p = nullptr;
  // One block serves as x, y and lod: 64 bytes cover the 4 floats and 3 offsets, and the call ends
  // at the dispatch with status 4.
  ASSERT_EQ(ryx_malloc_on(RYX_DEVICE_RYX2, &p, 64, RYX_MEM_GM), 0);
  EXPECT_EQ(unpad_f(&ctx, static_cast<float*>(p), static_cast<float*>(p),
                                                  static_cast<int*>(p), 2, 2, 1, false),
            4);
  EXPECT_EQ(last_report(ctx).kind, "unimplement");
  EXPECT_EQ(last_report(ctx).line, 77);
  ryx_free(p);
}

TEST(SequenceUnpad, FailedLaunchIsReportedAtLine48) {
  Context ctx(RYX3);
  Buffer<float> x(ctx, {1, 2}, 0), y(ctx, {kMark}, 0);
  Buffer<int> lod(ctx, {0, 1}, 0);
  // Failing at the configuration, at an argument or at the launch itself must give the same
  // status, line and error text.
  for (int point : {RYX_FAULT_CONFIG, RYX_FAULT_ARGUMENT, RYX_FAULT_LAUNCH}) {
    // Clearing first ensures that the report read below comes from this round.
    diag::clear(&ctx);
    ryx_inject_fault(point, RYX_ERROR_INVALID_VALUE, 0);
    EXPECT_EQ(unpad_f(&ctx, x.get(), y.get(), lod.get(), 1, 2, 1, false), 2);
    // Error 0 disarms the fault, so it cannot reach the next round or a later test.
    ryx_inject_fault(point, 0, 0);
    EXPECT_EQ(last_report(ctx).kind, "kernel_fail");
    EXPECT_EQ(last_report(ctx).line, 48);
    EXPECT_EQ(last_report(ctx).texts, std::vector<std::string>{std::to_string(RYX_ERROR_INVALID_VALUE)});
  }
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  EXPECT_EQ(y.data(), std::vector<float>{kMark});
}

TEST(SequenceUnpad, TraceRecordLeavesOutBatchAndFlag) {
  for (bool flag : {false, true}) {
    Context ctx(RYX3);
    ctx._max_debug_level = 1;
    // Batch 0 fails the shape test, yet a trace is still expected, so the record has to be made
    // before the checks.
    EXPECT_EQ(unpad_i8(&ctx, nullptr, nullptr, nullptr, 0, 3, 4, flag), 1);
    ASSERT_EQ(diag::traces(&ctx).size(), 1u);
    EXPECT_EQ(diag::traces(&ctx)[0], "sequence_unpad<int8_t, int>(\"NULL\", \"NULL\", \"NULL\", 3, 4, " +
                                         ("l3_size=" + std::to_string(ctx._l3_mgr._size)) + ")");
  }
}

}  // namespace sequence_unpad_test
