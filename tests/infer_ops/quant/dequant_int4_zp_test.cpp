// dequant2d_int4_zp: the worked bytes of both layouts on the host and the
// device, groups of rows, the check order with its report lines (group_arg
// first), the devices without a path, the launch, and the kernel's own guard.
#include "kernels/quant/dequant_int4_zp.h"

#include <gtest/gtest.h>

#include <random>

#include "infer_ops/quant.h"
#include "quant_test.h"

namespace dequant_int4_zp_test {

using namespace quarn::ryx::api;
using op_test::Buf;
using quant_test::bits_of;
// expect_report matches a report against this path and the number of the line that raised it, so
// moving a check inside the wrapper means updating the expected lines here.
constexpr const char* kFile = "infer_ops/src/wrapper/quant/dequant_int4_zp";

// The 4 * n_packed bytes of packed row r of a buffer, in memory order.
struct Packed {
  // A row is n_packed ints, which is 4 * n_packed bytes or 8 * n_packed codes of four bits. The
  // same struct holds x, with one row per output row, and the zero points, with one row per group.
  int64_t rows, n_packed;
  std::vector<int> words;
  // Multiplying by 0x01010101 repeats fill in all four bytes of an int: 0x88 becomes 0x88888888,
  // so both nibbles of each byte read 8.
  Packed(int64_t rows, int64_t n_packed, uint8_t fill = 0)
      : rows(rows), n_packed(n_packed), words(size_t(rows * n_packed), int(0x01010101u * fill)) {}
  // Rows lie back to back: with n_packed = 8, byte (1, 0) is byte 32 of the storage. Nothing
  // checks the range, so the caller keeps b below 4 * n_packed.
  uint8_t& byte(int64_t r, int64_t b) {
    return reinterpret_cast<uint8_t*>(words.data())[size_t(r * 4 * n_packed + b)];
  }
};

template <int MODE>
struct Call {
  int status;
  std::vector<float> y;
  // Compared where the exact half matters: as floats, -0 equals +0 and a NaN differs from itself.
  std::vector<uint16_t> bits;  // of y
};
template <int MODE>
Call<MODE> run(Context& ctx, const Packed& x, const std::vector<float>& scale, const Packed& zero,
               int64_t group_arg) {
  const int64_t k = x.rows, n = 8 * x.n_packed;
  Buf<int> bx(ctx, x.words.size()), bz(ctx, zero.words.size());
  Buf<float16> bs(ctx, scale.size()), by(ctx, size_t(k * n));
  bx.put(x.words);
  bz.put(zero.words);
  bs.put(op_test::of_floats<float16>(scale));
  const int st = infer_ops::dequant2d_int4_zp<MODE, false, float16>(
      &ctx, bx.get(), bs.get(), bz.get(), by.get(), k, x.n_packed, group_arg);
  // The device may still be working when the call returns, so the stream is drained before y is
  // read and the buffers go away.
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  const auto y = by.read();
  return {st, op_test::to_floats(y), bits_of(y)};
}

class Dequant : public quant_test::Fixture {};

// MODE 0: byte 0x9C against zero points 0x88 with scales 0.5 gives
// (9 - 8) * 0.5 and (12 - 8) * 0.5; a code equal to its zero point gives 0,
// code 0 against 15 gives -15.
TEST_F(Dequant, Mode0Bytes) {
  // The high nibble comes first: 0x9C fills column 0 with 9 and column 1 with 12. Byte 2, 0x0F
  // against 0xF0, gives (0 - 15) * 1 = -15 and (15 - 0) * 3 = 45, which separates the two nibbles
  // and their scales. Byte 3 stays 0 against 0x88, so both its columns are -8 * 0.5 = -4.
  Packed x(1, 1), zero(1, 1, 0x88);
  x.byte(0, 0) = 0x9C;
  x.byte(0, 1) = 0x88;
  x.byte(0, 2) = 0x0F;
  zero.byte(0, 2) = 0xF0;
  std::vector<float> scale(8, 0.5f);
  scale[4] = 1.0f;
  scale[5] = 3.0f;
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    const auto r = run<0>(*ctx, x, scale, zero, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.y, (std::vector<float>{0.5f, 2.0f, 0, 0, -15, 45, -4, -4}));
  }
}

// MODE 1: byte 0 = 0x1F with zero points 0 and scales 1 gives column 0 = 1
// and column 32 = 15.
TEST_F(Dequant, Mode1Bytes) {
  // Eight ints are one chunk of 32 bytes and 64 columns. Byte b puts its high nibble in column b
  // and its low nibble in column b + 32, so byte 31 = 0x23 gives column 31 = 2 and column 63 = 3.
  Packed x(1, 8), zero(1, 8);
  x.byte(0, 0) = 0x1F;
  x.byte(0, 31) = 0x23;
  const std::vector<float> scale(64, 1.0f);
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    const auto r = run<1>(*ctx, x, scale, zero, 1);
    EXPECT_EQ(r.status, 0);
    std::vector<float> want(64, 0.0f);
    want[0] = 1, want[32] = 15, want[31] = 2, want[63] = 3;
    EXPECT_EQ(r.y, want);
  }
  // Two chunks in one row show that the pairing restarts every 32 bytes. Spreading the high
  // nibbles over the whole row instead would put the 4 in column 32, not 64.
  Packed wide(1, 16), wide_zero(1, 16);
  wide.byte(0, 32) = 0x45;  // chunk 1: columns 64 (high nibble) and 96 (low)
  const auto r = run<1>(dev, wide, std::vector<float>(128, 1.0f), wide_zero, 1);
  EXPECT_EQ(r.y[64], 4.0f);
  EXPECT_EQ(r.y[96], 5.0f);
}

// group_arg is the rows per group: with k = 6 and group_arg 2 there are
// three groups (the other reading, two groups of three rows, would differ).
TEST_F(Dequant, GroupsOfConsecutiveRows) {
  // Every code is 7, so a result depends only on its row's group. Row 2 belongs to group 1 and
  // gives 7 * 2 = 14 in column 2; with groups of three rows it would still use scale 1 and give 7.
  Packed x(6, 1, 0x77), zero(3, 1);
  std::vector<float> scale;
  for (float s : {1.0f, 2.0f, 3.0f}) scale.insert(scale.end(), 8, s);
  zero.byte(1, 0) = 0x77;  // group 1's first two columns: zero point 7
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    const auto r = run<0>(*ctx, x, scale, zero, 2);
    EXPECT_EQ(r.status, 0);
    for (int64_t row = 0; row < 6; ++row) {
      const float s = float(row / 2 + 1);
      // Only group 1 has a zero point of 7 in column 0, so rows 2 and 3 give 0 there while column
      // 2 of the same rows keeps 7 * s. This checks that zero points are chosen by group as well
      // as scales.
      EXPECT_EQ(r.y[size_t(row * 8)], row / 2 == 1 ? 0.0f : 7 * s) << row;
      EXPECT_EQ(r.y[size_t(row * 8 + 2)], 7 * s) << row;
    }
  }
}

// Without a context the call returns 1, and the 3 placed in y shows that it returned before
// writing.
TEST_F(Dequant, NullContext) {
  int x[1] = {0}, zero[1] = {0};
  float16 scale[8] = {}, y[8] = {};
  y[0] = float16(3.0f);
  EXPECT_EQ((infer_ops::dequant2d_int4_zp<0, false, float16>(nullptr, x, scale, zero, y, 1, 1, 1)),
            1);
  EXPECT_EQ(float(y[0]), 3.0f);
}

// group_arg first (it sizes the scale and zero regions), then the regions,
// the column limit and the MODE 1 chunks.
TEST_F(Dequant, ChecksInOrder) {
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    // Rows of 8200 ints exceed the 8193 used below, so the regions are large enough for that case
    // to get past the memory checks and reach the column limit.
    Buf<int> x(*ctx, 4 * 8200), zero(*ctx, 4 * 8200);
    Buf<float16> scale(*ctx, 4 * 8 * 8200), y(*ctx, 4 * 8 * 8200);
    struct Bad {
      const char* kind;
      int line;
      std::vector<std::string> texts;
      const int* x;
      const float16* scale;
      const int* zero;
      float16* y;
      int64_t k, n_packed, group;
      int mode = 0;
    };
    // Each case breaks one rule while the checks before it pass, except the second: its pointers
    // are all null and the report is still about group_arg, which proves that check runs first.
    // The compared values are remainders or products: 4 % 3 = 1 for the groups, 8 * 8193 = 65544
    // columns, and 12 % 8 = 4 for the MODE 1 chunks.
    const Bad cases[] = {
        {"compare_fail", 132, {"0", ">=", "1"}, x.get(), scale.get(), zero.get(), y.get(), 4, 8, 0},
        {"compare_fail", 132, {"-2", ">=", "1"}, nullptr, nullptr, nullptr, nullptr, 4, 8, -2},
        {"compare_fail", 133, {"1", "==", "0"}, x.get(), scale.get(), zero.get(), y.get(), 4, 8, 3},
        {"invalid_memory", 135, {"x"}, nullptr, scale.get(), zero.get(), y.get(), 4, 8, 2},
        {"invalid_memory", 135, {"x"}, x.get(), scale.get(), zero.get(), y.get(), 0, 8, 2},
        {"invalid_memory", 135, {"x"}, x.get(), scale.get(), zero.get(), y.get(), 4, 0, 2},
        {"invalid_memory", 136, {"scale"}, x.get(), nullptr, zero.get(), y.get(), 4, 8, 2},
        {"invalid_memory", 137, {"zero"}, x.get(), scale.get(), nullptr, y.get(), 4, 8, 2},
        {"invalid_memory", 138, {"y"}, x.get(), scale.get(), zero.get(), nullptr, 4, 8, 2},
        {"compare_fail",
         141,
         {"65544", "<=", "65536"},
         x.get(),
         scale.get(),
         zero.get(),
         y.get(),
         4,
         8193,
         4},
        {"compare_fail",
         144,
         {"4", "==", "0"},
         x.get(),
         scale.get(),
         zero.get(),
         y.get(),
         4,
         12,
         4,
         1},
    };
    for (const Bad& b : cases) {
      SCOPED_TRACE(std::to_string(b.line) + " group " + std::to_string(b.group));
      diag::clear(ctx);
      const int st = b.mode == 0 ? infer_ops::dequant2d_int4_zp<0, false, float16>(
                                       ctx, b.x, b.scale, b.zero, b.y, b.k, b.n_packed, b.group)
                                 : infer_ops::dequant2d_int4_zp<1, false, float16>(
                                       ctx, b.x, b.scale, b.zero, b.y, b.k, b.n_packed, b.group);
      EXPECT_EQ(st, 1);
      op_test::expect_report(op_test::only_report(ctx), b.kind, kFile, b.line, b.texts);
    }
    // All refused calls share this y, so one look after the loop covers every one of them.
    EXPECT_TRUE(y.untouched());
    // The widest rows pass; MODE 0 takes any n_packed.
    for (int64_t n_packed : {int64_t(8192), int64_t(1), int64_t(3)}) {
      diag::clear(ctx);
      EXPECT_EQ((infer_ops::dequant2d_int4_zp<0, false, float16>(
                    ctx, x.get(), scale.get(), zero.get(), y.get(), 4, n_packed, 4)),
                0);
      EXPECT_TRUE(diag::reports(ctx).empty());
    }
    // One row per group makes four groups, the case that needs all four rows of scale and zero.
    // 8192 is a multiple of 8, so the chunk check passes at the widest row too.
    EXPECT_EQ((infer_ops::dequant2d_int4_zp<1, false, float16>(ctx, x.get(), scale.get(),
                                                               zero.get(), y.get(), 4, 8192, 1)),
              0);
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
  }
}

TEST_F(Dequant, DevicesWithoutAPath) {
  for (DeviceType type : {RYX2, RYX4, RYX5}) {
    SCOPED_TRACE(type);
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    // The buffers come from memory chosen to suit the context, and the shape is valid for MODE 1,
    // so the report is about the device type and not about a region or the geometry.
    const DeviceType memory = type == RYX2 ? RYX2 : RYX3;
    Buf<int> x(memory, 8), zero(memory, 8);
    Buf<float16> scale(memory, 64), y(memory, 64);
    EXPECT_EQ((infer_ops::dequant2d_int4_zp<1, false, float16>(&ctx, x.get(), scale.get(),
                                                               zero.get(), y.get(), 1, 8, 1)),
              4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kFile, 110);
    EXPECT_TRUE(y.untouched());
  }
}

TEST_F(Dequant, TraceAndLaunch) {
  dev._max_debug_level = 1;
  dev._ncluster = 3;
  // Four rows in groups of two need two rows of zero points and two rows of 64 scales.
  Buf<int> x(dev, 4 * 8), zero(dev, 2 * 8);
  Buf<float16> scale(dev, 2 * 64), y(dev, 4 * 64);
  launch_spy::clear();
  EXPECT_EQ((infer_ops::dequant2d_int4_zp<1, false, float16>(&dev, x.get(), scale.get(), zero.get(),
                                                             y.get(), 4, 8, 2)),
            0);
  ASSERT_FALSE(diag::traces(&dev).empty());
  EXPECT_EQ(diag::traces(&dev).back(),
            "dequant2d_int4_zp<1, 0, float16>(\"GM\", \"GM\", \"GM\", \"GM\", 4, 8, 2)");
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  const launch_spy::Launch& l = launch_spy::launches()[0];
  EXPECT_EQ(l.kernel, "ryx3::infer_dequant_int4_zp<1, false, float16>");
  EXPECT_EQ(l.clusters, 3);
  EXPECT_EQ(l.cores, 64);
  // The argument block is four 8-byte pointers at offsets 0 to 24, then k, n_packed and group_arg
  // as 64-bit integers at 32, 40 and 48, 56 bytes in all. A change in the kernel's parameter order
  // shows up here.
  EXPECT_EQ(l.at<const void*>(0), x.get());
  EXPECT_EQ(l.at<const void*>(8), scale.get());
  EXPECT_EQ(l.at<const void*>(16), zero.get());
  EXPECT_EQ(l.at<const void*>(24), y.get());
  EXPECT_EQ(l.at<int64_t>(32), 4);
  EXPECT_EQ(l.at<int64_t>(40), 8);
  EXPECT_EQ(l.at<int64_t>(48), 2);
  EXPECT_EQ(l.block.size(), 56u);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);

  dev._max_debug_level = 0;
  // A failure while configuring, passing an argument or launching ends in the same report and
  // status 2. The final 0 of ryx_inject_fault lets no step of that kind succeed first.
  for (int point : {RYX_FAULT_CONFIG, RYX_FAULT_ARGUMENT, RYX_FAULT_LAUNCH}) {
    diag::clear(&dev);
    ryx_inject_fault(point, RYX_ERROR_OUT_OF_MEMORY, 0);
    EXPECT_EQ((infer_ops::dequant2d_int4_zp<0, false, float16>(&dev, x.get(), scale.get(),
                                                               zero.get(), y.get(), 4, 8, 2)),
              2);
    op_test::expect_report(op_test::only_report(&dev), "kernel_fail", kFile, 114,
                           {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
    op_test::disarm_faults();
  }
}

// Scales set by their bits, a block of 2048 columns at a time: a block with
// one subnormal scale, one with an infinity and a NaN, and plain blocks
// around them, in two groups. Every row gives the host's halves (the
// zeros, subnormals and NaN of the products as the conversion rules set
// them), one invocation walking all the blocks, and several.
TEST_F(Dequant, BlocksOfOddAndPlainScales) {
  // Each row has 4096 columns, two blocks of 2048, and the eight rows form two groups, so there
  // are four blocks of scales.
  const int64_t k = 8, n_packed = 512, n = 8 * n_packed, group = 4;
  Packed x(k, n_packed), zero(k / group, n_packed);
  std::mt19937_64 rng(9);
  for (int& w : x.words) w = int(uint32_t(rng()));
  for (int& w : zero.words) w = int(uint32_t(rng()));
  std::vector<float16> scale(size_t(k / group * n));
  // Bits 0x3000 to 0x3FFF are the normal halves from 0.125 up to just below 2, so blocks left
  // alone hold no zero, subnormal, infinity or NaN.
  for (float16& s : scale) s = float16(uint16_t(0x3000 + rng() % 0x1000), float16::from_bits());
  scale[size_t(2048 + 77)] = float16(uint16_t(0x8003), float16::from_bits());  // group 0, block 1
  // An infinite scale gives NaN wherever the code equals its zero point, since infinity times 0 is
  // NaN, and a signed infinity elsewhere.
  scale[size_t(n + 5)] = float16(uint16_t(0x7C00), float16::from_bits());      // group 1, block 0
  scale[size_t(n + 900)] = float16(uint16_t(0xFE00), float16::from_bits());
  scale[size_t(n + 901)] = float16(uint16_t(0x0000), float16::from_bits());
  // Returns the bits of y for one run. On the device it calls the stub directly to choose the
  // geometry; on the host it goes through the operator and ignores clusters and cores.
  auto start = [&](Context& ctx, int mode, int clusters, int cores) {
    Buf<int> bx(ctx, x.words.size()), bz(ctx, zero.words.size());
    Buf<float16> bs(ctx, scale.size()), by(ctx, size_t(k * n));
    bx.put(x.words);
    bz.put(zero.words);
    bs.put(scale);
    int st;
    if (&ctx == &dev) {
      // The stub launches with the geometry last configured on the stream, so this has to come
      // before it.
      EXPECT_EQ(ryx_launch_config(clusters, cores, ctx.ryx_stream), 0);
      st = mode == 0 ? ryx3::__device_stub__infer_dequant_int4_zp<0, false, float16>(
                           bx.get(), bs.get(), bz.get(), by.get(), long(k), long(n_packed), long(group))
                     : ryx3::__device_stub__infer_dequant_int4_zp<1, false, float16>(
                           bx.get(), bs.get(), bz.get(), by.get(), long(k), long(n_packed), long(group));
    } else {
      st = mode == 0 ? infer_ops::dequant2d_int4_zp<0, false, float16>(
                           &ctx, bx.get(), bs.get(), bz.get(), by.get(), k, n_packed, group)
                     : infer_ops::dequant2d_int4_zp<1, false, float16>(
                           &ctx, bx.get(), bs.get(), bz.get(), by.get(), k, n_packed, group);
    }
    EXPECT_EQ(st, 0);
    EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
    return bits_of(by.read());
  };
  for (int mode : {0, 1}) {
    const auto want = start(cpu, mode, 0, 0);
    // The geometries run from a single invocation to 15, more than the eight rows.
    for (auto [clusters, cores] : {std::pair{1, 1}, {2, 3}, {3, 5}}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " geometry " + std::to_string(clusters) + "x" +
                   std::to_string(cores));
      EXPECT_EQ(start(dev, mode, clusters, cores), want);
    }
  }
}

// Started through its stub with a group_arg the operator refuses, the kernel
// writes nothing and faults the launch; on any geometry it otherwise gives
// the host's values.
TEST_F(Dequant, KernelThroughItsStub) {
  // 24 ints are three MODE 1 chunks, and twelve rows in groups of four match the three rows of
  // zero points and scales.
  const int64_t k = 12, n_packed = 24, n = 8 * n_packed;
  Packed x(k, n_packed), zero(3, n_packed);
  std::mt19937_64 rng(5);
  for (int& w : x.words) w = int(uint32_t(rng()));
  for (int& w : zero.words) w = int(uint32_t(rng()));
  std::vector<float> scale(size_t(3 * n));
  // Multiples of 1/8 from -4 to 3.875. Times a difference of at most 15 in size, each product is
  // exact in a half, so rounding plays no part in this comparison.
  for (float& s : scale) s = float(int(rng() % 64) - 32) / 8.0f;
  const auto want = run<1>(cpu, x, scale, zero, 4);
  Buf<int> bx(dev, x.words.size()), bz(dev, zero.words.size());
  Buf<float16> bs(dev, scale.size());
  bx.put(x.words);
  bz.put(zero.words);
  bs.put(op_test::of_floats<float16>(scale));
  using namespace ryx3;
  for (auto [clusters, cores] : {std::pair{1, 1}, {3, 5}, {2, 64}}) {
    Buf<float16> y(dev, size_t(k * n));
    ASSERT_EQ(ryx_launch_config(clusters, cores, dev.ryx_stream), 0);
    ASSERT_EQ((__device_stub__infer_dequant_int4_zp<1, false, float16>(
                  bx.get(), bs.get(), bz.get(), y.get(), long(k), long(n_packed), 4L)),
              0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_EQ(bits_of(y.read()), want.bits);
  }
  // 0 and -1 are no row count, and 5 does not divide 12. The stub bypasses the operator's checks,
  // so only the kernel itself can refuse them.
  for (long long group : {0LL, -1LL, 5LL}) {
    Buf<float16> y(dev, size_t(k * n));
    ASSERT_EQ(ryx_launch_config(2, 4, dev.ryx_stream), 0);
    ASSERT_EQ((__device_stub__infer_dequant_int4_zp<0, false, float16>(
                  bx.get(), bs.get(), bz.get(), y.get(), (long long)k, (long long)n_packed, group)),
              0);
    // The launch is accepted and the stub returns 0; the fault surfaces only when the stream is
    // waited on. The new y of each round shows that nothing was written before it.
    EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
    EXPECT_TRUE(y.untouched());
  }
}

}  // namespace dequant_int4_zp_test
