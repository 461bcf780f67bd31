// per_token_quant_unt and per_token_quant_unt2: the worked groups and rows
// on the host and the device (rows not named keep their contents), no
// mapping or no counts through quant2d on every path, the new refusals
// (group lengths outside [1, n], no blocks, entries outside the rows, counts
// above a block) in their order with their lines, the device's skipping of
// such entries with a device fault, the trace, the kernel choice and the
// launches of mapping entries, launch failures, and every kernel against the
// host through its stub.
#include "kernels/quant/per_token_quant_unt.h"

#include <gtest/gtest.h>

#include "infer_ops/quant.h"
#include "quant_test.h"

namespace per_token_quant_unt_test {

using namespace quarn::ryx::api;
using op_test::Buf;
using op_test::of_floats;
using quant_test::bits_of;
// The expected reports pair these paths with line numbers of the operators' own sources, so
// inserting or removing lines there above a check means updating the numbers used in these tests.
constexpr const char* kFile = "infer_ops/src/wrapper/quant/per_token_quant_unt";
constexpr const char* kFile2 = "infer_ops/src/wrapper/quant/per_token_quant_unt2";

// status is what the operator returned, wait is what the stream gave afterwards. They are kept
// apart because a launch can succeed (status 0) and still end in a device fault that shows in wait
// alone.
struct Out {
  int status;
  int wait;
  std::vector<int8_t> y;
  std::vector<float> scale;
};

// One call of either operator: `blocks` picks per_token_quant_unt2, whose
// index array is recv_counts (entries = num_blocks).
template <class T>
Out run(Context& ctx, bool blocks, const std::vector<T>& x, int64_t m, int64_t n,
        int64_t group_size, const std::vector<int>* index, int64_t entries) {
  Buf<T> bx(ctx, x.size());
  Buf<int8_t> by(ctx, size_t(m * n));
  // One scale per group of the whole tensor, rounded down: m = 1, n = 10 in groups of 4 gives 10 /
  // 4 = 2. The inner max keeps a group length of 0 or below from dividing by zero, the outer one
  // keeps the buffer at one element or more.
  Buf<float> bs(ctx, size_t(std::max<int64_t>(m * n / std::max<int64_t>(group_size, 1), 1)));
  // A missing or empty index still gets a one-element buffer, but a missing one reaches the
  // operator as a null pointer, which is what selects the path without a mapping or counts.
  Buf<int> bi(ctx, index ? std::max<size_t>(index->size(), 1) : 1);
  bx.put(x);
  if (index) bi.put(*index);
  int* idx = index ? bi.get() : nullptr;
  // The 0 before group_size is aux_size. The entries argument means num_rows for the first
  // operator and num_blocks for the second, which is why one helper can serve both.
  const int st = blocks ? infer_ops::per_token_quant_unt2<T>(&ctx, bx.get(), by.get(), bs.get(), m,
                                                             n, 0, group_size, entries, idx)
                        : infer_ops::per_token_quant_unt<T>(&ctx, bx.get(), by.get(), bs.get(), m,
                                                            n, 0, group_size, entries, idx);
  // The wait has to come before the reads: it lets the launched work finish, and it is where a
  // fault raised inside a kernel becomes visible.
  const int w = ryx_wait(ctx.ryx_stream);
  return {st, w, by.read(), bs.read()};
}

// The fixture supplies the contexts cpu and dev. Each test below runs once for each of the three
// element types, so expected values have to hold for the 16-bit types as well as for float.
template <class T>
class Unt : public quant_test::Fixture {};
using Types = ::testing::Types<float16, float, bfloat16>;
TYPED_TEST_SUITE(Unt, Types);

bool marker(int8_t v) { return uint8_t(v) == op_test::kMarker; }
// The bits are compared instead of the value, so the match is exact. The pattern is an ordinary
// small negative float, not a NaN.
bool marker(float f) { return std::bit_cast<uint32_t>(f) == 0xA5A5A5A5u; }

// Rows 5 and 2 of 8 (mapped), rows 0, 1, 2 and 4 (counts {3, 1} in blocks
// of 4): their groups {1, -2, 0.5} and {0, 0, 0} get scales 2 and 1e-30 and
// codes {64, -127, 32} and 0 (63.5 ties to the even 64); every other row
// keeps its contents.
TYPED_TEST(Unt, WorkedRows) {
  using T = TypeParam;
  // Six columns in groups of 3 give two scales a row, hence the row * 2 offsets into the scales
  // further down.
  const int64_t m = 8, n = 6;
  std::vector<T> x;
  for (int64_t r = 0; r < m; ++r) {
    const auto row = of_floats<T>({1, -2, 0.5f, 0, 0, -0.0f});
    x.insert(x.end(), row.begin(), row.end());
  }
  const std::vector<int> mapping = {5, 2}, counts = {3, 1};
  for (bool blocks : {false, true}) {
    // With 8 rows and 2 blocks, the second block starts at row 4. Its count of 1 therefore adds
    // row 4, and row 3 is the gap left by the first block's count of 3.
    const std::set<int64_t> rows = blocks ? std::set<int64_t>{0, 1, 2, 4} : std::set<int64_t>{2, 5};
    for (Context* ctx : {&this->cpu, &this->dev}) {
      SCOPED_TRACE(std::string(blocks ? "unt2 " : "unt ") + (ctx == &this->cpu ? "CPU" : "RYX3"));
      const Out r = run<T>(*ctx, blocks, x, m, n, 3, blocks ? &counts : &mapping, 2);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.wait, 0);
      for (int64_t row = 0; row < m; ++row) {
        SCOPED_TRACE(row);
        const std::vector<int8_t> y(r.y.begin() + row * n, r.y.begin() + (row + 1) * n);
        const std::vector<float> s(r.scale.begin() + row * 2, r.scale.begin() + row * 2 + 2);
        if (rows.count(row)) {
          // Against a maximum of 2 the factor is 127 / 2 = 63.5: 1 gives 63.5 and becomes 64, -2
          // gives -127, 0.5 gives 31.75 and becomes 32.
          EXPECT_EQ(y, (std::vector<int8_t>{64, -127, 32, 0, 0, 0}));
          // Scales are compared by their bits, so 1e-30 for the all-zero group must be the exact
          // float and not merely something close to zero.
          EXPECT_EQ(bits_of(s), bits_of(std::vector<float>{2, 1e-30f}));
        } else {
          EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](int8_t v) { return marker(v); }));
          EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](float f) { return marker(f); }));
        }
      }
    }
  }
}

// NaN and infinity in a group; columns past the last group are never
// written (n = 10 in groups of 4).
TYPED_TEST(Unt, AwkwardGroupsAndColumnsPastTheLastGroup) {
  using T = TypeParam;
  const float nan = NAN, inf = INFINITY;
  // Ten columns in groups of 4 make two whole groups. The two 9s behind them belong to no group,
  // so they affect neither a code nor a scale.
  auto x = of_floats<T>({nan, 2, -1, 0.5f, inf, 1, -3, 0, 9, 9});
  // Both branches put a NaN with its sign bit set in x[0]; bfloat16 takes it from the raw bits.
  // The sign matters because the expected code for this element is -127.
  if constexpr (std::is_same_v<T, bfloat16>) x[0] = bfloat16(0xFFC0, bfloat16::from_bits());
  else x[0] = T(-nan);
  const std::vector<int> mapping = {0}, counts = {1};
  for (bool blocks : {false, true}) {
    for (Context* ctx : {&this->cpu, &this->dev}) {
      const Out r = run<T>(*ctx, blocks, x, 1, 10, 4, blocks ? &counts : &mapping, 1);
      ASSERT_EQ(r.status, 0);
      // In the first group the NaN does not count towards the maximum, which stays 2: -1 gives
      // -63.5 and becomes -64, 0.5 becomes 32. In the second the maximum is infinity, so infinity
      // itself codes as 127 and the finite values as 0.
      EXPECT_EQ(std::vector<int8_t>(r.y.begin(), r.y.begin() + 8),
                (std::vector<int8_t>{-127, 127, -64, 32, 127, 0, 0, 0}));
      EXPECT_TRUE(marker(r.y[8]) && marker(r.y[9]));
      EXPECT_EQ(r.scale, (std::vector<float>{2, inf}));
    }
  }
}

// Without a mapping (counts), every group of x is a row of quant2d on every
// path: all 8 rows, whatever num_rows says.
TYPED_TEST(Unt, NoIndexGoesThroughQuant2d) {
  using T = TypeParam;
  const int64_t m = 8, n = 12;
  const auto x = quant_test::seeded<T>(size_t(m * n), 4, n);
  for (bool blocks : {false, true}) {
    // The 3 is passed as num_rows or num_blocks and must have no effect without an index. As a
    // block count it would not even divide the 8 rows evenly.
    const Out h = run<T>(this->cpu, blocks, x, m, n, 4, nullptr, 3);
    launch_spy::clear();
    const Out d = run<T>(this->dev, blocks, x, m, n, 4, nullptr, 3);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    EXPECT_NE(launch_spy::launches()[0].kernel.find("ryx3::infer_quant2d_"), std::string::npos);
    // The argument 24 is a byte offset into the launch's argument block. The expected value is 8 *
    // 12 / 4, which happens to be 24 as well.
    EXPECT_EQ(launch_spy::launches()[0].at<int64_t>(24), m * n / 4);  // rows of quant2d
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(h.y, d.y);
    EXPECT_EQ(bits_of(h.scale), bits_of(d.scale));
    // This relies on no real code being equal to the marker byte, so a different seed or shape for
    // x can make it fail although every row was written.
    EXPECT_TRUE(std::none_of(h.y.begin(), h.y.end(), [](int8_t v) { return marker(v); }));
  }
}

TYPED_TEST(Unt, NullContext) {
  using T = TypeParam;
  T x[1] = {T(1.0f)};
  int8_t y[1] = {5};
  float s[1] = {7};
  int idx[1] = {0};
  // With no context there is nowhere to look for a report, so only the return value 1 and the
  // unchanged output can be checked.
  EXPECT_EQ(infer_ops::per_token_quant_unt<T>(nullptr, x, y, s, 1, 1, 0, 1, 1, idx), 1);
  EXPECT_EQ(infer_ops::per_token_quant_unt2<T>(nullptr, x, y, s, 1, 1, 0, 1, 1, idx), 1);
  EXPECT_EQ(y[0], 5);
}

// The checks in their order with their lines; nothing is written.
TYPED_TEST(Unt, ChecksInOrder) {
  using T = TypeParam;
  for (Context* ctx : {&this->cpu, &this->dev}) {
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    Buf<T> x(*ctx, 24);
    Buf<int8_t> y(*ctx, 24);
    Buf<float> s(*ctx, 24);
    Buf<int> idx(*ctx, 4);
    idx.put({0, 1, 2, 3});
    // The trailing flags default to false, so a case names them only when it passes a null index
    // or a null x. Some cases break two rules at once; the line they expect tells which check
    // comes first.
    struct Bad {
      bool blocks;
      const char* kind;
      int line;
      std::vector<std::string> texts;
      int64_t m, n, group_size, entries;
      bool null_index = false, null_x = false;
    };
    const Bad cases[] = {
        {false, "compare_fail", 148, {"0", ">=", "1"}, 4, 6, 0, 4},
        {false, "compare_fail", 148, {"-3", ">=", "1"}, 4, 6, -3, 4, true},
        {false, "compare_fail", 149, {"7", "<=", "6"}, 4, 6, 7, 4},
        {false, "invalid_memory", 151, {"x"}, 4, 6, 3, 4, false, true},
        {false, "invalid_memory", 151, {"x"}, 0, 6, 3, 4},
        {false, "invalid_memory", 155, {"slot_mapping"}, 4, 6, 3, -1},
        {true, "compare_fail", 93, {"0", ">=", "1"}, 4, 6, 0, 2, true},  // before the null branch
        {true, "compare_fail", 94, {"7", "<=", "6"}, 4, 6, 7, 2, true},
        {true, "compare_fail", 101, {"0", ">=", "1"}, 4, 6, 3, 0},
        {true, "compare_fail", 101, {"-2", ">=", "1"}, 4, 6, 3, -2},
        {true, "invalid_memory", 103, {"x"}, 4, 6, 3, 2, false, true},
    };
    for (const Bad& b : cases) {
      SCOPED_TRACE(b.line);
      // only_report expects a single report, so the one left by the previous case has to go first.
      diag::clear(ctx);
      int* i = b.null_index ? nullptr : idx.get();
      const T* xp = b.null_x ? nullptr : x.get();
      const int st =
          b.blocks ? infer_ops::per_token_quant_unt2<T>(ctx, xp, y.get(), s.get(), b.m, b.n, 0,
                                                        b.group_size, b.entries, i)
                   : infer_ops::per_token_quant_unt<T>(ctx, xp, y.get(), s.get(), b.m, b.n, 0,
                                                       b.group_size, b.entries, i);
      EXPECT_EQ(st, 1);
      op_test::expect_report(op_test::only_report(ctx), b.kind, b.blocks ? kFile2 : kFile, b.line,
                             b.texts);
    }
    // One pair of outputs serves all cases, so a single look at the end covers every refused call.
    EXPECT_TRUE(y.untouched() && s.untouched());
  }
  // The test does not clear the spy itself, so this also needs the record of launches to be empty
  // when the test starts.
  EXPECT_TRUE(launch_spy::launches().empty());
}

// Entries outside the rows and counts above a block: the host refuses them
// before it writes; the kernels skip the entry (cut the count), report a
// device fault, and write the rest.
TYPED_TEST(Unt, IndicesOutsideTheRows) {
  using T = TypeParam;
  const int64_t m = 4, n = 6;
  const auto x = quant_test::seeded<T>(size_t(m * n), 8, n);
  const std::vector<int> good = {1, 3};
  // The host's result for the two valid entries alone is what the device must produce when a bad
  // entry stands between them.
  const Out want = run<T>(this->cpu, false, x, m, n, 3, &good, 2);
  // 4 is the first row past the end, -1 lies below the range, and 1 << 30 is so large that its
  // product with n = 6 no longer fits in 32 bits.
  for (int bad : {4, -1, 1 << 30}) {
    SCOPED_TRACE(bad);
    // The bad entry sits in the middle: row 1 shows that the host checks the whole mapping before
    // its first write, row 3 that the device carries on after the skipped entry.
    const std::vector<int> mapping = {1, bad, 3};
    diag::clear(&this->cpu);
    const Out h = run<T>(this->cpu, false, x, m, n, 3, &mapping, 3);
    EXPECT_EQ(h.status, 1);
    // A negative entry breaks the lower bound and is reported against 0; the other two break the
    // upper bound and are reported against m = 4.
    op_test::expect_report(op_test::only_report(&this->cpu), "compare_fail", kFile, 157,
                           {std::to_string(bad), bad < 0 ? ">=" : "<", bad < 0 ? "0" : "4"});
    EXPECT_TRUE(std::all_of(h.y.begin(), h.y.end(), [](int8_t v) { return marker(v); }));
    const Out d = run<T>(this->dev, false, x, m, n, 3, &mapping, 3);
    // The operator returns 0 because the launch itself went through. The host context refuses the
    // same mapping with 1, so callers on the device learn of the entry only from the wait.
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.wait, RYX_ERROR_DEVICE_FAULT);
    EXPECT_EQ(d.y, want.y);
    EXPECT_EQ(bits_of(d.scale), bits_of(want.scale));
  }
  // Blocks of 2 rows: a count of 3 runs into the next block.
  const std::vector<int> over = {3, 1}, cut = {2, 1};
  diag::clear(&this->cpu);
  const Out h = run<T>(this->cpu, true, x, m, n, 3, &over, 2);
  EXPECT_EQ(h.status, 1);
  op_test::expect_report(op_test::only_report(&this->cpu), "compare_fail", kFile2, 109,
                         {"3", "<=", "2"});
  EXPECT_TRUE(std::all_of(h.y.begin(), h.y.end(), [](int8_t v) { return marker(v); }));
  const Out d = run<T>(this->dev, true, x, m, n, 3, &over, 2);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.wait, RYX_ERROR_DEVICE_FAULT);
  // Cutting the first count from 3 to 2 leaves rows 0 and 1 of the first block and row 2 of the
  // second; row 3 keeps its marker on both sides.
  const Out c = run<T>(this->cpu, true, x, m, n, 3, &cut, 2);
  EXPECT_EQ(d.y, c.y);
  EXPECT_EQ(bits_of(d.scale), bits_of(c.scale));
}

// Types without a path: 4 after the checks (RYX2 without a mapping goes to
// quant2d, which has none either).
TYPED_TEST(Unt, DevicesWithoutAPath) {
  using T = TypeParam;
  for (DeviceType type : {RYX2, RYX1, RYX4, RYX5}) {
    SCOPED_TRACE(type);
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    // Apart from RYX2, these contexts get their buffers from RYX3 memory, so the address checks
    // pass and the call gets as far as the missing path.
    const DeviceType memory = type == RYX2 ? RYX2 : RYX3;
    Buf<T> x(memory, 24);
    Buf<int8_t> y(memory, 24);
    Buf<float> s(memory, 8);
    Buf<int> idx(memory, 2);
    if (type == RYX1) continue;  // no arena for its global memory here
    // idx is left unfilled on purpose of the order tested: the call must end with 4 whatever the
    // entries hold.
    EXPECT_EQ(infer_ops::per_token_quant_unt<T>(&ctx, x.get(), y.get(), s.get(), 4, 6, 0, 3, 2,
                                                idx.get()),
              4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kFile, 97);
    diag::clear(&ctx);
    EXPECT_EQ(infer_ops::per_token_quant_unt2<T>(&ctx, x.get(), y.get(), s.get(), 4, 6, 0, 3, 2,
                                                 idx.get()),
              4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kFile2, 70);
    EXPECT_TRUE(y.untouched() && s.untouched());
  }
}

TYPED_TEST(Unt, TraceRecords) {
  using T = TypeParam;
  // The calls are recorded once the level is raised. The 9 passed as aux_size differs from the
  // other arguments, so its place in the record can be told.
  this->dev._max_debug_level = 1;
  Buf<T> x(this->dev, 24);
  Buf<int8_t> y(this->dev, 24);
  Buf<float> s(this->dev, 8);
  Buf<int> idx(this->dev, 2);
  idx.put({0, 1});
  const std::string t = infer_ops::fw::type_name<T>();
  EXPECT_EQ(infer_ops::per_token_quant_unt<T>(&this->dev, x.get(), y.get(), s.get(), 4, 6, 9, 3, 2,
                                              idx.get()),
            0);
  EXPECT_EQ(diag::traces(&this->dev).back(),
            "per_token_quant_unt<" + t + ">(\"GM\", \"GM\", \"GM\", 4, 6, 9, 3, 2, \"GM\")");
  EXPECT_EQ(infer_ops::per_token_quant_unt2<T>(&this->dev, x.get(), y.get(), s.get(), 4, 6, 9, 3, 2,
                                               nullptr),
            0);
  // Without counts the call goes on to quant2d, so its record need not be the last one. It is
  // searched for, where the mapped call above can rely on back().
  const auto& traces = diag::traces(&this->dev);
  EXPECT_NE(std::find(traces.begin(), traces.end(),
                      "per_token_quant_unt2<" + t + ">(\"GM\", \"GM\", \"GM\", 4, 6, 9, 3, 2, \"NULL\")"),
            traces.end());
}

// The kernel for the groups in all and the group length, with 8 clusters;
// entries in launches of _ncluster * min(12288 / G, 8192), at least one a
// cluster.
TYPED_TEST(Unt, KernelChoiceAndLaunches) {
  using T = TypeParam;
  const std::string t = infer_ops::fw::type_name<T>();
  const bool f32 = std::is_same_v<T, float>;
  // These are the last template arguments in the expected kernel names. They differ between float
  // and the 16-bit types, while the sizes 1536 and 6144 do not.
  const std::string k1 = f32 ? "4" : "1", k2 = f32 ? "8" : "4";
  this->dev._ncluster = 8;
  struct Choice {
    int64_t rows, n, group_size;
    std::string kernel;
  };
  // The number of groups is compared with the 8 clusters first: 1 * 4096 / 1024 = 4 groups take
  // smallm, 2 * 8192 / 2048 = 8 do not. From there the group length decides, with 1536 and 1537 on
  // the two sides of one limit and 24577 beyond the largest size.
  const Choice choices[] = {
      {1, 4096, 1024, "unt_smallm<" + t + ">"},
      {2, 8192, 2048, "unt_bigm<" + t + ", 6144, " + k2 + ">"},
      {8, 1536, 1536, "unt_bigm<" + t + ", 1536, " + k1 + ">"},
      {8, 1537, 1537, "unt_bigm<" + t + ", 6144, " + k2 + ">"},
      {8, 24577, 24577, "unt<" + t + ">"},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.kernel);
    Buf<T> x(this->dev, size_t(c.rows * c.n));
    Buf<int8_t> y(this->dev, size_t(c.rows * c.n));
    Buf<float> s(this->dev, size_t(c.rows * c.n / c.group_size));
    std::vector<int> rows(size_t(c.rows));
    std::iota(rows.begin(), rows.end(), 0);
    Buf<int> idx(this->dev, rows.size());
    idx.put(rows);
    launch_spy::clear();
    ASSERT_EQ(infer_ops::per_token_quant_unt<T>(&this->dev, x.get(), y.get(), s.get(), c.rows, c.n,
                                                5, c.group_size, c.rows, idx.get()),
              0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    // The block holds nine arguments of 8 bytes, 72 in all. Byte 40 is aux_size, byte 56 the
    // number of entries in this launch and byte 64 the mapping pointer.
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.kernel, "ryx3::infer_quant2d_" + c.kernel);
    EXPECT_EQ(l.clusters, 8);
    EXPECT_EQ(l.cores, 64);
    EXPECT_EQ(l.at<int64_t>(40), 5);  // aux_size passed through
    EXPECT_EQ(l.block.size(), 72u);
    // The kernel must be done before this turn's buffers go out of scope.
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
  // n = 4096 in groups of 128 (G = 32): 8 * 384 = 3072 entries a launch.
  struct Chunks {
    // counts lists the entries expected in each launch, in order, and adds up to entries.
    int64_t entries, n, group_size;
    int clusters;
    std::vector<int64_t> counts;
  };
  // For the first case 12288 / 32 = 384 entries a cluster, so 5000 entries split into 3072 and the
  // remaining 1928. In the second 12288 / 13000 is 0 and is raised to 1, so two clusters take 2
  // entries and then the last one.
  for (const Chunks& c : {Chunks{5000, 4096, 128, 8, {3072, 1928}},
                          Chunks{3, 13000, 1, 2, {2, 1}}}) {  // G > 12288: one entry a cluster
    this->dev._ncluster = c.clusters;
    // m is at least as large as either case's number of entries, so the mapping 0, 1, 2, ... stays
    // inside the rows.
    const int64_t m = 5000;
    Buf<T> x(this->dev, size_t(m * c.n));
    Buf<int8_t> y(this->dev, size_t(m * c.n));
    Buf<float> s(this->dev, size_t(m * c.n / c.group_size));
    Buf<int> idx(this->dev, size_t(c.entries));
    std::vector<int> rows(size_t(c.entries));
    std::iota(rows.begin(), rows.end(), 0);
    idx.put(rows);
    launch_spy::clear();
    ASSERT_EQ(infer_ops::per_token_quant_unt<T>(&this->dev, x.get(), y.get(), s.get(), m, c.n, 0,
                                                c.group_size, c.entries, idx.get()),
              0);
    ASSERT_EQ(launch_spy::launches().size(), c.counts.size());
    int64_t first = 0;
    for (size_t k = 0; k < c.counts.size(); ++k) {
      const launch_spy::Launch& l = launch_spy::launches()[k];
      EXPECT_EQ(l.at<int64_t>(56), c.counts[k]);
      // Later launches move only the mapping pointer: the second one of the first case starts at
      // idx + 3072. The entries are row numbers of the whole tensor, so x must not move with them.
      EXPECT_EQ(l.at<const int*>(64), idx.get() + first);
      EXPECT_EQ(l.at<const T*>(0), x.get());  // every launch takes the whole tensors
      first += c.counts[k];
    }
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
  // No entries: nothing launched; no clusters: refused; unt2: one launch.
  Buf<T> x(this->dev, 24);
  Buf<int8_t> y(this->dev, 24);
  Buf<float> s(this->dev, 8);
  Buf<int> idx(this->dev, 2);
  // The same two values serve both operators: as a mapping they name row 1 twice, as counts they
  // take one row from each block.
  idx.put({1, 1});
  launch_spy::clear();
  // Zero entries are valid here and return 0, whereas per_token_quant_unt2 refuses zero blocks.
  EXPECT_EQ(infer_ops::per_token_quant_unt<T>(&this->dev, x.get(), y.get(), s.get(), 4, 6, 0, 3, 0,
                                              idx.get()),
            0);
  EXPECT_TRUE(launch_spy::launches().empty());
  // A cluster count of 0 or below is not an argument error: the call returns 2 and reports a
  // failed kernel, where the refused arguments above return 1.
  for (int units : {0, -1}) {
    this->dev._ncluster = units;
    diag::clear(&this->dev);
    EXPECT_EQ(infer_ops::per_token_quant_unt<T>(&this->dev, x.get(), y.get(), s.get(), 4, 6, 0, 3,
                                                2, idx.get()),
              2);
    op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", kFile, 127,
                           {std::to_string(RYX_ERROR_INVALID_VALUE)});
    EXPECT_EQ(infer_ops::per_token_quant_unt2<T>(&this->dev, x.get(), y.get(), s.get(), 4, 6, 0, 3,
                                                 2, idx.get()),
              2);
    // The diagnostics were not cleared between the two calls, so two reports are present and the
    // last one is looked at.
    EXPECT_EQ(op_test::last_report(&this->dev).line, 75);
  }
  this->dev._ncluster = 3;
  launch_spy::clear();
  // The two blocks go out in one launch with three clusters. Its argument block is 8 bytes longer
  // than the other operator's because it carries rows_per_block, 4 / 2 = 2, in front of
  // num_blocks, which moves the counts pointer to byte 72.
  EXPECT_EQ(infer_ops::per_token_quant_unt2<T>(&this->dev, x.get(), y.get(), s.get(), 4, 6, 11, 3,
                                               2, idx.get()),
            0);
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  const launch_spy::Launch& l = launch_spy::launches()[0];
  EXPECT_EQ(l.kernel, "ryx3::infer_quant2d_unt2<" + t + ">");
  EXPECT_EQ(l.clusters, 3);
  EXPECT_EQ(l.at<int64_t>(40), 11);
  EXPECT_EQ(l.at<int64_t>(56), 2);  // rows_per_block
  EXPECT_EQ(l.at<int64_t>(64), 2);  // num_blocks
  EXPECT_EQ(l.at<const int*>(72), idx.get());
  EXPECT_EQ(l.block.size(), 80u);
  for (bool blocks : {false, true}) {
    diag::clear(&this->dev);
    // The fault is armed anew for each operator and disarmed at the end of the turn, so it cannot
    // reach a later launch.
    ryx_inject_fault(RYX_FAULT_LAUNCH, RYX_ERROR_OUT_OF_MEMORY, 0);
    const int st = blocks ? infer_ops::per_token_quant_unt2<T>(&this->dev, x.get(), y.get(),
                                                               s.get(), 4, 6, 0, 3, 2, idx.get())
                          : infer_ops::per_token_quant_unt<T>(&this->dev, x.get(), y.get(),
                                                              s.get(), 4, 6, 0, 3, 2, idx.get());
    EXPECT_EQ(st, 2);
    op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", blocks ? kFile2 : kFile,
                           blocks ? 75 : 127, {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
    op_test::disarm_faults();
  }
}

// Every kernel through its stub on geometries the operator never uses.
// Every element coded against its own group's maximum: the products come
// within a rounding of +-127 and must code as the host's clamped rule does,
// for groups of whole 64-element steps, of 32-element steps and of neither.
TYPED_TEST(Unt, CodesOfGroupsThatCrowdTheirMaximum) {
  using T = TypeParam;
  // 3840 is a multiple of 128, 96 and 40, so no column is left outside a group, and 48 rows split
  // evenly into the 4 blocks.
  constexpr int64_t m = 48, n = 3840;
  std::vector<int> reversed(static_cast<size_t>(m));
  // The mapping runs from row 47 down to 0. It still names every row once, so the output must not
  // depend on the order of the entries.
  for (int64_t r = 0; r < m; ++r) reversed[size_t(r)] = int(m - 1 - r);
  // Each count is 12, the full block, so both operators write all 48 rows.
  const std::vector<int> counts(4, int(m / 4));
  // 128 is two steps of 64, 96 is three steps of 32 but not a multiple of 64, and 40 is a multiple
  // of neither.
  for (int64_t group : {128, 96, 40}) {
    const auto x = quant_test::crowding<T>(size_t(m * n), size_t(group), 21);
    for (bool blocks : {false, true}) {
      SCOPED_TRACE(std::string(blocks ? "unt2" : "unt") + " group " + std::to_string(group));
      const std::vector<int>& index = blocks ? counts : reversed;
      const int64_t entries = blocks ? 4 : m;
      const Out host = run<T>(this->cpu, blocks, x, m, n, group, &index, entries);
      const Out dev = run<T>(this->dev, blocks, x, m, n, group, &index, entries);
      ASSERT_EQ(host.status, 0);
      ASSERT_EQ(dev.status, 0);
      EXPECT_EQ(dev.y, host.y);
      EXPECT_EQ(bits_of(dev.scale), bits_of(host.scale));
    }
  }
}

template <class T>
void check_every_kernel(Context& cpu, Context& dev) {
  using namespace ryx3;
  constexpr bool f32 = std::is_same_v<T, float>;
  // The values go with the sizes 1536, 6144, 12288 and 24576 in that order, and the pairs have to
  // stay matched in the table below.
  constexpr int K1 = f32 ? 4 : 1, K2 = f32 ? 8 : 4, K3 = f32 ? 16 : 8, K4 = f32 ? 32 : 16;
  using Stub = int (*)(const T*, int8_t*, float*, long, long, long, long, long, int*);
  const std::pair<const char*, Stub> stubs[] = {
      {"smallm", __device_stub__infer_quant2d_unt_smallm<T>},
      {"bigm 1536", __device_stub__infer_quant2d_unt_bigm<T, 1536, K1>},
      {"bigm 6144", __device_stub__infer_quant2d_unt_bigm<T, 6144, K2>},
      {"bigm 12288", __device_stub__infer_quant2d_unt_bigm<T, 12288, K3>},
      {"bigm 24576", __device_stub__infer_quant2d_unt_bigm<T, 24576, K4>},
      {"general", __device_stub__infer_quant2d_unt<T>},
  };
  const int64_t m = 9, n = 3000;
  // Groups of 3000 and 600 fill the row. Groups of 7 leave 4 columns (428 * 7 = 2996) and groups
  // of 96 leave 24 (31 * 96 = 2976); those keep their markers, so comparing whole buffers also
  // catches a write past the last group.
  for (int64_t gs : {int64_t(3000), int64_t(600), int64_t(7), int64_t(96)}) {
    const auto x = quant_test::seeded<T>(size_t(m * n), 31, n);
    // The mapping is out of order, covers the first and the last row and names row 4 twice. The
    // repeat is harmless because both entries produce the same codes and scales.
    const std::vector<int> mapping = {8, 0, 4, 4, 2};
    // Nine rows in 3 blocks make blocks of 3: the counts take rows 0 and 1, nothing from the
    // middle block, and rows 6 to 8.
    const std::vector<int> counts = {2, 0, 3};
    const Out mapped = run<T>(cpu, false, x, m, n, gs, &mapping, 5);
    const Out received = run<T>(cpu, true, x, m, n, gs, &counts, 3);
    Buf<T> bx(dev, x.size());
    bx.put(x);
    Buf<int> bm(dev, 5), bc(dev, 3);
    bm.put(mapping);
    bc.put(counts);
    // From a single core to 2 clusters of 64, the way the work is divided must not change a byte
    // of the output.
    for (auto [clusters, cores] : {std::pair{1, 1}, {3, 5}, {2, 64}}) {
      const std::string g = " group " + std::to_string(gs) + " on " + std::to_string(clusters) +
                            "x" + std::to_string(cores);
      for (const auto& [what, stub] : stubs) {
        SCOPED_TRACE(what + g);
        // Fresh outputs for each kernel, so that rows written correctly by one cannot hide rows
        // that the next one misses.
        Buf<int8_t> y(dev, size_t(m * n));
        Buf<float> s(dev, size_t(m * n / gs));
        // The configuration is set on the stream before each stub call, because the stub has no
        // arguments for clusters and cores.
        ASSERT_EQ(ryx_launch_config(clusters, cores, dev.ryx_stream), 0);
        ASSERT_EQ(stub(bx.get(), y.get(), s.get(), m, n, 0, gs, 5, bm.get()), 0);
        ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
        EXPECT_EQ(y.read(), mapped.y);
        EXPECT_EQ(bits_of(s.read()), bits_of(mapped.scale));
      }
      SCOPED_TRACE("unt2" + g);
      Buf<int8_t> y(dev, size_t(m * n));
      Buf<float> s(dev, size_t(m * n / gs));
      ASSERT_EQ(ryx_launch_config(clusters, cores, dev.ryx_stream), 0);
      // The arguments after n are aux_size 0, the group length, rows_per_block 9 / 3 = 3 and
      // num_blocks 3.
      ASSERT_EQ(__device_stub__infer_quant2d_unt2<T>(bx.get(), y.get(), s.get(), (long long)m,
                                                     (long long)n, 0LL, (long long)gs, 3LL, 3LL,
                                                     bc.get()),
                0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      EXPECT_EQ(y.read(), received.y);
      EXPECT_EQ(bits_of(s.read()), bits_of(received.scale));
    }
  }
}

TYPED_TEST(Unt, EveryKernelMatchesTheHostThroughItsStub) {
  check_every_kernel<TypeParam>(this->cpu, this->dev);
}

}  // namespace per_token_quant_unt_test
