// copycache: the H 2, D 1, L 4 examples in both layouts, packed and padded,
// the checks in their order (host arrays included), a row filled to its last
// position, empty sequences, the device copies of the offsets and the
// refusal of RYX2 after them, the tensor-engine launch and kernel faults on
// the caller's own device offsets.
#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "framework/elem_types.h"
#include "seq_cache_test.h"

namespace {

using namespace seq_cache_test;
using op_test::CpuAndDevice;
constexpr const char* kFile = "infer_ops/src/wrapper/cache/copycache";

class Copycache : public CpuAndDevice {};

struct Out {
  int status;
  std::vector<float> y;
};

template <class TID = int>
Out run(Context& ctx, const std::vector<float>& x, const std::vector<TID>& lods,
        const std::vector<TID>& offset, int64_t batch, int64_t L, int64_t H, int64_t D,
        int64_t fixed_len, const std::string& layout, const TID* device_lods = nullptr) {
  Arr<float> bx(ctx, x);
  Buf<float> by(ctx, size_t(std::max<int64_t>(batch, 1) * L * H * D));
  diag::clear(&ctx);
  const VectorParam<TID> xl{lods.empty() ? nullptr : lods.data(), int64_t(lods.size()),
                            const_cast<TID*>(device_lods)};
  const VectorParam<TID> of{offset.empty() ? nullptr : offset.data(), int64_t(offset.size()),
                            nullptr};
  const int st = infer_ops::copycache<float, TID>(&ctx, bx.get(), by.get(), xl, of, batch, L, H,
                                                  D, fixed_len, layout);
  ryx_wait(ctx.ryx_stream);
  return {st, op_test::to_floats(by.read())};
}

bool marker(float f) { return std::bit_cast<uint32_t>(f) == 0xA5A5A5A5u; }

// The positions of y that hold values (others keep the marker), with them.
std::vector<std::pair<int, float>> written(const std::vector<float>& y) {
  std::vector<std::pair<int, float>> w;
  for (size_t i = 0; i < y.size(); ++i)
    if (!marker(y[i])) w.push_back({int(i), y[i]});
  return w;
}

TEST_F(Copycache, ExamplesInBothLayouts) {
  // a0, a1 of sequence 0 at offset 1, b0 of sequence 1 at offset 0; heads h0, h1.
  const float a0h0 = 1, a0h1 = 2, a1h0 = 3, a1h1 = 4, b0h0 = 5, b0h1 = 6, pad = -9;
  using W = std::vector<std::pair<int, float>>;
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    const Out blhd = run(*ctx, {a0h0, a0h1, a1h0, a1h1, b0h0, b0h1}, {0, 2, 3}, {1, 0}, 2, 4, 2, 1,
                         0, "BLHD");
    ASSERT_EQ(blhd.status, 0);
    EXPECT_EQ(written(blhd.y), (W{{2, a0h0}, {3, a0h1}, {4, a1h0}, {5, a1h1}, {8, b0h0}, {9, b0h1}}));
    const W bhld_cache = {{1, a0h0}, {2, a1h0}, {5, a0h1}, {6, a1h1}, {8, b0h0}, {12, b0h1}};
    const Out bhld = run(*ctx, {a0h0, a1h0, a0h1, a1h1, b0h0, b0h1}, {0, 2, 3}, {1, 0}, 2, 4, 2, 1,
                         0, "BHLD");
    ASSERT_EQ(bhld.status, 0);
    EXPECT_EQ(written(bhld.y), bhld_cache);
    // Padded to 3 tokens a sequence: the same cache.
    const Out padded = run(*ctx, {a0h0, a1h0, pad, a0h1, a1h1, pad, b0h0, pad, pad, b0h1, pad, pad},
                           {0, 2, 3}, {1, 0}, 2, 4, 2, 1, 3, "BHLD");
    ASSERT_EQ(padded.status, 0);
    EXPECT_EQ(written(padded.y), bhld_cache);
    // fixed_len 3 with x_lods {0, 2, 4}: sequence 1 starts at source row 3.
    const Out rows = run<long>(*ctx, {10, 11, 12, 13, 14, 15}, {0, 2, 4}, {0, 0}, 2, 2, 1, 1, 3,
                               "BLHD");
    ASSERT_EQ(rows.status, 0);
    EXPECT_EQ(rows.y, (std::vector<float>{10, 11, 13, 14}));
    // offset = L - len fills the row to its last position; an empty sequence
    // between writes nothing.
    const Out full = run(*ctx, {1, 2, 3}, {0, 2, 2, 3}, {2, 0, 3}, 3, 4, 1, 1, 0, "BLHD");
    ASSERT_EQ(full.status, 0);
    EXPECT_EQ(written(full.y), (W{{2, 1}, {3, 2}, {11, 3}}));
  }
}

TEST_F(Copycache, ChecksInTheirOrder) {
  struct Row {
    const char* what;
    std::vector<int> lods, offset;
    int64_t batch, fixed_len;
    std::string layout;
    int line;
    std::vector<std::string> texts;  // empty: the "x" region
  };
  const std::vector<Row> rows = {
      {"no sequences", {0}, {}, 0, 0, "BLHD", 628, {"0", ">", "0"}},
      {"negative fixed_len", {0, 1}, {0}, 1, -1, "BLHD", 629, {"-1", ">=", "0"}},
      {"x_lods one short", {0, 1}, {0, 0}, 2, 0, "BLHD", 630, {"3", "==", "2"}},
      {"offset one long", {0, 1, 2}, {0, 0, 0}, 2, 0, "BLHD", 631, {"2", "==", "3"}},
      {"layout HLD", {0, 1}, {0}, 1, 0, "HLD", 633, {"0", "==", "1"}},
      {"no tokens at all", {0, 0}, {0}, 1, 0, "BLHD", 640, {}},
      {"first offset below 0", {-1, 1}, {0}, 1, 0, "BLHD", 642, {"-1", ">=", "0"}},
      {"offset = L", {0, 1}, {4}, 1, 0, "BLHD", 645, {"4", ">", "4"}},
      {"negative offset", {0, 1}, {-1}, 1, 0, "BLHD", 646, {"-1", ">=", "0"}},
      {"negative length", {0, 2, 1}, {0, 0}, 2, 0, "BLHD", 647, {"-1", ">=", "0"}},
      {"longer than its padded block", {0, 3}, {0}, 1, 2, "BHLD", 649, {"3", "<=", "2"}},
      {"past the row", {0, 3}, {2}, 1, 0, "BHLD", 650, {"5", "<=", "4"}},
  };
  for (Context* ctx : {&cpu, &dev}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      const Out o = run(*ctx, std::vector<float>(8, 1), row.lods, row.offset, row.batch, 4, 1, 1,
                        row.fixed_len, row.layout);
      EXPECT_EQ(o.status, 1);
      if (row.texts.empty()) expect_region(*ctx, "x");
      else expect_fail(*ctx, kFile, row.line, row.texts);
      for (float f : o.y) EXPECT_TRUE(marker(f));
    }
    // Arrays without host entries are refused before x_lods[batch] is read.
    Arr<float> x(*ctx, {1}), y(*ctx, {0});
    const std::vector<int> lods = {0, 1}, offs = {0};
    diag::clear(ctx);
    EXPECT_EQ((infer_ops::copycache<float, int>(ctx, x.get(), y.get(), {nullptr, 2, nullptr},
                                                {offs.data(), 1, nullptr}, 1, 1, 1, 1, 0, "BLHD")),
              1);
    expect_fail(*ctx, kFile, 635, {"ptr(0)", "!=", "nullptr"});
    EXPECT_EQ((infer_ops::copycache<float, int>(ctx, x.get(), y.get(), {lods.data(), 2, nullptr},
                                                {nullptr, 1, nullptr}, 1, 1, 1, 1, 0, "BLHD")),
              1);
    expect_fail(*ctx, kFile, 636, {"ptr(0)", "!=", "nullptr"});
  }
}

TEST_F(Copycache, DeviceLaunchAndDeviceTypes) {
  dev._max_debug_level = 1;
  const Out o = run<long>(dev, {1, 2, 3, 4}, {0, 2}, {1}, 1, 4, 2, 1, 0, "BHLD");
  dev._max_debug_level = 0;
  ASSERT_EQ(o.status, 0);
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  const auto& l = launch_spy::launches()[0];
  EXPECT_EQ(l.kernel, "ryx3::copycache_qtu_bhld<float, long>");
  EXPECT_EQ(l.clusters, dev._nqtu);
  EXPECT_EQ(l.cores, 8);
  EXPECT_EQ(l.at<long>(32), 1);
  EXPECT_NE(l.at<uintptr_t>(16), 0u);  // the device copy of x_lods
  EXPECT_EQ(diag::traces(&dev).back(),
            "copycache<float, int64_t>(\"GM\", \"GM\", {0, 2}, {1}, 1, 4, 2, 1, 0, BHLD)");
  // RYX2 passes every check, makes the device copies, then refuses.
  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  op_test::DeviceArray<float> x(std::vector<float>{1, 2}, RYX_DEVICE_RYX2), y(8, RYX_DEVICE_RYX2);
  const std::vector<int> lods = {0, 2}, offs = {0};
  EXPECT_EQ((infer_ops::copycache<float, int>(&ryx2, x.p, y.p, {lods.data(), 2, nullptr},
                                              {offs.data(), 1, nullptr}, 1, 4, 1, 1, 0, "BLHD")),
            4);
  op_test::expect_report(&ryx2, "unimplement", kFile, 532);
  const auto regions = diag::logged_regions(&ryx2);
  ASSERT_GE(regions.size(), 2u);
  EXPECT_EQ(regions[regions.size() - 2], "x_lods_ryx.ryx");
  EXPECT_EQ(regions.back(), "offset_ryx.ryx");
  EXPECT_TRUE(y.all_zero());
}

// The caller's own device offsets are not the host entries that were
// checked: the kernel tests them again, skips what leaves the row and
// reports the fault at the next wait.
TEST_F(Copycache, KernelChecksDeviceOffsets) {
  op_test::DeviceArray<int> bad(std::vector<int>{0, 9});
  for (const char* layout : {"BLHD", "BHLD"}) {
    SCOPED_TRACE(layout);
    const Out o = run(dev, {1, 2}, {0, 2}, {0}, 1, 4, 1, 1, 0, layout, bad.p);
    EXPECT_EQ(o.status, 0);
    for (float f : o.y) EXPECT_TRUE(marker(f));
    // The failed wait was taken by run(); the stream works again afterwards.
    EXPECT_EQ(run(dev, {1, 2}, {0, 2}, {0}, 1, 4, 1, 1, 0, layout).status, 0);
  }
}

// A decoding step's write (64 sequences of one token, 8 heads of 128: 256
// KiB) is made by the launch's first invocation alone, a larger one (three
// tokens each, 768 KiB) dealt over the invocations: both land as the host
// writes them, bit for bit, in both layouts.
TEST_F(Copycache, SmallAndLargeWritesAsTheHostMakesThem) {
  const int64_t batch = 64, L = 8, H = 8, D = 128;
  for (const char* layout : {"BHLD", "BLHD"})
    for (int64_t per_seq : {1, 3}) {
      SCOPED_TRACE(std::string(layout) + " tokens " + std::to_string(per_seq));
      std::mt19937 gen(7);
      std::vector<int> lods(static_cast<size_t>(batch + 1)), offset(static_cast<size_t>(batch));
      for (int64_t s = 0; s <= batch; ++s) lods[size_t(s)] = int(s * per_seq);
      for (int& o : offset) o = int(gen() % uint32_t(L - per_seq + 1));
      std::vector<float> x(size_t(batch * per_seq * H * D));
      for (float& f : x) f = float(int(gen() % 20001) - 10000) / 64.0f;
      const Out want = run(cpu, x, lods, offset, batch, L, H, D, 0, layout);
      const Out got = run(dev, x, lods, offset, batch, L, H, D, 0, layout);
      ASSERT_EQ(want.status, 0);
      ASSERT_EQ(got.status, 0);
      ASSERT_EQ(got.y.size(), want.y.size());
      for (size_t i = 0; i < got.y.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got.y[i]), std::bit_cast<uint32_t>(want.y[i])) << i;
    }
}

}  // namespace
