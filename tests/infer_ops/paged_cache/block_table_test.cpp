// Block-table operators: reshape_and_cached_lod (positions through the
// block table, both input layouts, int8 codes, the running maxima on both
// paths, its checks in order) and cache_quant_static (the end mark, the
// rounding, the checks and their texts).
#include <cmath>
#include <numeric>

#include "kernels/cache/paged_cache.h"
#include "paged_test.h"

namespace {

using namespace quarn::ryx::api;
using paged_test::Buf;
namespace diag = quarn::ryx::api::diag;

// Drives two operators that find cache blocks through a block table, on a CPU and a device
// context. LodCall and StaticCall each describe one valid call in their default members; a test
// changes a few fields, and run builds the buffers, calls, waits and returns the status with the
// caches read back. Cache elements that were not written still hold the byte 0xA5, which is how
// the tests tell skipped blocks from written ones. The refusal tests clear a context's reports
// before each call so that exactly one report can be matched. Cases that run cannot express, such
// as a null host array or an expected device fault, call the operator directly.
constexpr const char* kLod = "infer_ops/src/wrapper/cache/reshape_and_cache_lod";
constexpr const char* kStatic = "infer_ops/src/wrapper/cache/cache_quant_static";

class BlockTable : public paged_test::Fixture {};

// One call of the float16 or int8 form on either context; the caches and
// maxima come back.
struct LodCall {
  // lod holds running totals, so sequence i has lod[i + 1] - lod[i] tokens. The default is one
  // sequence of 3 tokens that starts at position 15 and uses table row 1.
  std::vector<int> lod{0, 3}, start{15}, rows{1};
  // The table has max_batch rows of mbps columns, and a row covers mbps * block_size = 48
  // positions.
  int64_t heads = 1, head_dim = 4, max_batch = 2, block_size = 16, mbps = 3;
  std::vector<int> table{9, 9, 9, 4, 2, 9};  // row 1: blocks 4, 2, 9
  std::string layout = "BLHD", cache_layout = "HLD";
  std::vector<float> k, v, scales{4.0f};
  bool maxima = false;
  int64_t batch = -1;  // -1: one sequence a start
  // Starts empty; a test that sets maxima must also size this to the context's maxima size times
  // max_batch.
  std::vector<float> batch_max;  // [mps][max_batch]
  // Ids run from 0 to 9, so the 9s in the table name a real block.
  int64_t blocks = 10;

  template <class TC>
  struct Result {
    // Returned unchecked, because the refusal tests expect it to be nonzero.
    int status;
    // Both caches come back whole, including blocks the call did not name.
    std::vector<TC> k_cache, v_cache;
    // kb holds the running maxima after the call and km what was written to k_maxptrs.
    std::vector<float> kb, km;
  };
  template <class TC>
  Result<TC> run(Context* ctx, bool with_scales = true) const {
    // lod must not be empty here, even in a test of a wrong lod.
    const int64_t total = lod.back();
    // At least one token's worth is allocated, so a call without tokens still passes a real buffer
    // and is refused for its sizes.
    const size_t n = size_t(std::max<int64_t>(total, 1) * heads * head_dim);
    Buf<float16> bk(*ctx, n), bv(*ctx, n);
    // Cuts the values to the buffer's length. The lod {2, 3, 1} ends in 1, which leaves room for 4
    // values while the test supplies 12.
    auto fit = [n](std::vector<float> x) {
      x.resize(std::min(x.size(), n));
      return op_test::of_floats<float16>(x);
    };
    bk.put(fit(k));
    bv.put(fit(v));
    Buf<TC> kc(*ctx, size_t(blocks * heads * block_size * head_dim));
    Buf<TC> vc(*ctx, size_t(blocks * heads * block_size * head_dim));
    Buf<int> bt(*ctx, table.size());
    bt.put(table);
    // One element is added so that kb is not empty when batch_max is; km has room for more than
    // the 4 maxima the tests use.
    Buf<float> ks(*ctx, scales.size()), kb(*ctx, batch_max.size() + 1), km(*ctx, 8);
    ks.put(scales);
    kb.put(batch_max);
    // These borrow the vectors' host memory and carry no device pointer, so the vectors must
    // outlive the call.
    const VectorParam<int> l{lod.data(), int64_t(lod.size()), nullptr};
    const VectorParam<int> s{start.data(), int64_t(start.size()), nullptr};
    const VectorParam<int> r{rows.data(), int64_t(rows.size()), nullptr};
    // An explicit batch lets a test disagree with the length of start. Only the key side gets
    // maxima pointers; the two other maxima arguments stay null.
    const int st = infer_ops::reshape_and_cached_lod<float16, TC, int>(
        ctx, bk.get(), bv.get(), kc.get(), vc.get(), bt.get(), l, s, r, batch >= 0 ? batch : int64_t(start.size()),
        heads, head_dim, max_batch, block_size, mbps, layout, cache_layout,
        with_scales ? ks.get() : nullptr, with_scales ? ks.get() : nullptr,
        maxima ? kb.get() : nullptr, nullptr, maxima ? km.get() : nullptr, nullptr);
    // Results are read after the stream has finished, and the local buffers must not go away while
    // work on them is pending.
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    return {st, kc.read(), vc.read(), kb.read(), km.read()};
  }
};

// Element (block, offset, channel) of a one-head cache of head_dim 4.
template <class TC>
float at(const std::vector<TC>& c, int64_t block, int64_t offset, int64_t d) {
  // With 16 positions a block and 4 channels, (4, 15, 0) is element (64 + 15) * 4 = 316.
  return float(c[size_t((block * 16 + offset) * 4 + d)]);
}

TEST_F(BlockTable, PositionsAcrossABlockBoundaryInBothLayouts) {
  LodCall c;
  c.k = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  c.v = c.k;
  // The value cache gets negated keys, so writing one input to the wrong cache changes a sign.
  for (float& x : c.v) x = -x;
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    const auto r = c.run<float16>(ctx);
    ASSERT_EQ(r.status, 0);
    // Position 15 in block 4 at offset 15; 16 and 17 in block 2 at 0 and 1.
    EXPECT_EQ(at(r.k_cache, 4, 15, 0), 1.0f);
    // Token 1 holds 5 to 8 and lands at position 16, which is column 1 of the row and offset 0;
    // its channel 1 is 6.
    EXPECT_EQ(at(r.k_cache, 2, 0, 1), 6.0f);
    EXPECT_EQ(at(r.k_cache, 2, 1, 3), 12.0f);
    EXPECT_EQ(at(r.v_cache, 2, 1, 3), -12.0f);
    EXPECT_EQ(r.k_cache[0].x, 0xA5A5) << "blocks not named keep their contents";
    // Two heads, the same tokens head-major per sequence: the same caches.
    LodCall a = c, b = c;
    a.heads = b.heads = 2;
    a.scales = b.scales = {4.0f, 4.0f};  // one per head
    a.k.clear();
    // Each value spells its place: head 1, token 2, channel 3 gives 123. Here the token is the
    // outer index, as BLHD has it; the second fill below puts the head outside for BHLD.
    for (int t = 0; t < 3; ++t)
      for (int h = 0; h < 2; ++h)
        for (int d = 0; d < 4; ++d) a.k.push_back(float(100 * h + 10 * t + d));
    a.v = a.k;
    b.layout = "BHLD";
    b.k.clear();
    for (int h = 0; h < 2; ++h)
      for (int t = 0; t < 3; ++t)
        for (int d = 0; d < 4; ++d) b.k.push_back(float(100 * h + 10 * t + d));
    b.v = b.k;
    // The int8 form also takes the per-head scales, and the two results are compared with each
    // other, so no code is written out by hand.
    const auto ra = a.run<int8_t>(ctx), rb = b.run<int8_t>(ctx);
    EXPECT_EQ(ra.status, 0);
    EXPECT_EQ(rb.status, 0);
    EXPECT_EQ(ra.k_cache, rb.k_cache);
    EXPECT_EQ(ra.v_cache, rb.v_cache);
  }
}

// With k_maxptrs and a maxima size of 4: the sequence's column first takes
// the largest of its four rows (rows 1 to 3 become 0), then the new rows'
// largest magnitude (NaN not counted), and k_maxptrs ends {m, 0, 0, 0}; a
// sequence without tokens is folded too. Size 1 folds nothing.
TEST_F(BlockTable, RunningMaximaOnBothPaths) {
  for (int mps : {4, 1}) {
    for (Context* ctx : {&cpu, &dev}) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU" : "RYX3") + " mps " + std::to_string(mps));
      // The maxima size lives on the context and sets how many rows batch_max has, so it must be
      // set before the call.
      ctx->_max_ptr_size = mps;
      LodCall c;
      // The first sequence has two tokens and the second none, since its two totals are equal.
      c.lod = {0, 2, 2};
      c.start = {0, 5};
      c.rows = {0, 1};
      c.maxima = true;
      // The largest magnitude is 3.5, from a negative value, so taking the plain maximum would
      // give 2.
      c.k = {-3.5f, 2, NAN, 1, 0.5f, 0, 0, 0};
      c.v = c.k;
      // Row r of column c is element r * 2 + c, two being max_batch.
      c.batch_max.assign(size_t(mps * 2), 0.0f);
      c.batch_max[0] = 1.0f;
      c.batch_max[1] = 2.0f;
      if (mps == 4) {
        c.batch_max[2 * 2 + 0] = 3.0f;  // row 2 of column 0
        c.batch_max[3 * 2 + 1] = 9.0f;  // row 3 of column 1: the sequence with no tokens
      }
      const auto r = c.run<float16>(ctx);
      ASSERT_EQ(r.status, 0);
      // With size 4, column 0 folds 1 and 3 to 3 and then meets 3.5; with size 1, 1 meets 3.5.
      // Both end at 3.5.
      EXPECT_EQ(r.kb[0], 3.5f);
      EXPECT_EQ(r.kb[1], mps == 4 ? 9.0f : 2.0f);
      // The result is the largest over the sequences: 9 against 3.5 when the fourth row was folded
      // in, otherwise 3.5 against 2.
      EXPECT_EQ(r.km[0], mps == 4 ? 9.0f : 3.5f);
      // With size 1 there are no further rows, and the loop does nothing.
      for (int j = 1; j < mps; ++j) {
        EXPECT_EQ(r.km[size_t(j)], 0.0f);
        EXPECT_EQ(r.kb[size_t(2 * j)], 0.0f);
        EXPECT_EQ(r.kb[size_t(2 * j + 1)], 0.0f);
      }
      ctx->_max_ptr_size = 4;
    }
  }
}

TEST_F(BlockTable, LodRefusalsInOrder) {
  struct Row {
    const char* what;
    std::function<void(LodCall&)> change;
    // int8 picks the cache type; the other two flags limit a case to the context that makes the
    // check.
    bool int8, cpu_only, dev_only;
    const char* kind;
    int line;
    std::vector<std::string> texts;
  };
  // Each case breaks one rule and names the report it must cause. A start of 46 with 3 tokens ends
  // at 49, beyond the 48 positions of a row. In the lod {2, 3, 1} the first step is fine and the
  // second, 1 >= 3, fails. The negative block id is expected from the CPU alone, and the tile
  // limits from the device alone.
  const std::vector<Row> rows = {
      {"lod of batch entries", [](LodCall& c) { c.lod = {0}; }, false, false, false,
       "compare_fail", 292, {"2", "==", "1"}},
      {"start of none", [](LodCall& c) { c.start = {}; c.batch = 1; }, false, false, false,
       "compare_fail", 293, {"1", "==", "0"}},
      {"rows of two", [](LodCall& c) { c.rows = {1, 1}; }, false, false, false, "compare_fail",
       294, {"1", "==", "2"}},
      {"no tokens", [](LodCall& c) { c.lod = {0, 0}; }, false, false, false, "invalid_memory",
       299, {"k"}},
      {"layout HLD", [](LodCall& c) { c.layout = "HLD"; }, false, false, false, "compare_fail",
       318, {"1", "==", "0"}},
      {"layout bhld", [](LodCall& c) { c.layout = "bhld"; }, false, false, false, "compare_fail",
       318, {"1", "==", "0"}},
      {"cache layout BLHD", [](LodCall& c) { c.cache_layout = "BLHD"; }, false, false, false,
       "compare_fail", 319, {"1", "==", "0"}},
      {"a decreasing lod", [](LodCall& c) { c.lod = {2, 3, 1}; c.start = {0, 0}; c.rows = {0, 1}; },
       false, false, false, "compare_fail", 332, {"1", ">=", "3"}},
      {"a row beyond the table", [](LodCall& c) { c.rows = {2}; }, false, false, false,
       "compare_fail", 333, {"2", "<", "2"}},
      {"a negative start", [](LodCall& c) { c.start = {-1}; }, false, false, false,
       "compare_fail", 334, {"-1", ">=", "0"}},
      {"beyond the row's positions", [](LodCall& c) { c.start = {46}; }, false, false, false,
       "compare_fail", 334, {"49", "<=", "48"}},
      {"a negative block id", [](LodCall& c) { c.table[4] = -3; }, false, true, false,
       "compare_fail", 335, {"-3", ">=", "0"}},
      {"float16 tile of 785 rows", [](LodCall& c) { c.block_size = 785; c.head_dim = 128; c.k.resize(384); c.v.resize(384); c.start = {0}; c.blocks = 1; c.table = {0, 0, 0, 0, 0, 0}; },
       false, false, true, "compare_fail", 355, {"1", "==", "0"}},
      {"int8 tile of 1569 rows", [](LodCall& c) { c.block_size = 1569; c.head_dim = 128; c.k.resize(384); c.v.resize(384); c.start = {0}; c.blocks = 1; c.table = {0, 0, 0, 0, 0, 0}; },
       true, false, true, "compare_fail", 355, {"1", "==", "0"}},
  };
  for (const Row& r : rows)
    for (Context* ctx : {&cpu, &dev}) {
      if ((r.cpu_only && ctx == &dev) || (r.dev_only && ctx == &cpu)) continue;
      SCOPED_TRACE(std::string(r.what) + (ctx == &cpu ? " CPU" : " RYX3"));
      diag::clear(ctx);
      LodCall c;
      c.k.assign(12, 1.0f);
      c.v = c.k;
      // Applied after the defaults are filled in, so a case can resize the inputs as well as the
      // shape.
      r.change(c);
      c.k.resize(std::max<size_t>(c.k.size(), 12));
      c.v.resize(c.k.size());
      int st;
      bool untouched;
      // The two results have different types, so each branch passes on just the status and whether
      // the key cache kept its fill.
      if (r.int8) {
        const auto res = c.run<int8_t>(ctx);
        st = res.status;
        untouched = std::all_of(res.k_cache.begin(), res.k_cache.end(), [](int8_t x) { return uint8_t(x) == 0xA5; });
      } else {
        const auto res = c.run<float16>(ctx);
        st = res.status;
        untouched = std::all_of(res.k_cache.begin(), res.k_cache.end(), [](float16 x) { return x.x == 0xA5A5; });
      }
      EXPECT_EQ(st, 1);
      EXPECT_TRUE(untouched);
      op_test::expect_report(op_test::only_report(ctx), r.kind, kLod, r.line, r.texts);
    }
  // The largest tiles the device takes: 784 float16 rows, 1568 int8 rows of 128.
  for (bool int8 : {false, true}) {
    LodCall c;
    // Both limits come to the same tile size: 784 * 128 * 2 and 1568 * 128 * 1 are each 200704
    // bytes.
    c.block_size = int8 ? 1568 : 784;
    c.head_dim = 128;
    c.k.assign(384, 1.0f);
    c.v = c.k;
    c.start = {0};
    c.blocks = 1;
    // The table names block 0 throughout, since the cache is a single block here.
    c.table = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(int8 ? c.run<int8_t>(&dev).status : c.run<float16>(&dev).status, 0);
  }
  // An int8 cache needs both scales; float16 takes none.
  diag::clear(&cpu);
  LodCall c;
  c.k.assign(12, 1.0f);
  c.v = c.k;
  // Runs without scales, which the int8 form must refuse; the same call with a float16 cache
  // succeeds below.
  EXPECT_EQ(c.run<int8_t>(&cpu, false).status, 1);
  op_test::expect_report(op_test::only_report(&cpu), "compare_fail", kLod, 321,
                         {"nullptr", "!=", "ptr(0)"});
  EXPECT_EQ(c.run<float16>(&cpu, false).status, 0);
  // k_maxptrs needs k_batch_maxptrs.
  diag::clear(&cpu);
  Buf<float> km(cpu, 4);
  // The cache holds 10 blocks of 16 positions and 4 channels, 640 elements, matching the defaults
  // in c that the parameters below point into.
  Buf<float16> x(cpu, 12), cache(cpu, 640);
  Buf<int> bt(cpu, 6);
  bt.put(c.table);
  const VectorParam<int> l{c.lod.data(), 2, nullptr}, s{c.start.data(), 1, nullptr},
      r{c.rows.data(), 1, nullptr};
  EXPECT_EQ((infer_ops::reshape_and_cached_lod<float16, float16, int>(
                &cpu, x.get(), x.get(), cache.get(), cache.get(), bt.get(), l, s, r, 1, 1, 4, 2,
                16, 3, "BLHD", "HLD", nullptr, nullptr, nullptr, nullptr, km.get(), nullptr)),
            1);
  op_test::expect_report(op_test::only_report(&cpu), "compare_fail", kLod, 331,
                         {"ptr(0)", "!=", "nullptr"});
  // A null host array, before the total is read.
  diag::clear(&dev);
  // The length of 2 is right, so the count check passes and the missing array is what gets
  // refused. The buffers belong to the CPU context, which does not matter because the refusal
  // comes before they are examined.
  const VectorParam<int> no_host{nullptr, 2, nullptr};
  EXPECT_EQ((infer_ops::reshape_and_cached_lod<float16, float16, int>(
                &dev, x.get(), x.get(), cache.get(), cache.get(), bt.get(), no_host, s, r, 1, 1, 4,
                2, 16, 3, "BLHD", "HLD", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)),
            1);
  op_test::expect_report(op_test::only_report(&dev), "compare_fail", kLod, 296,
                         {"ptr(0)", "!=", "nullptr"});
  // int4 and uint4 caches: not implemented anywhere; a null context is 1.
  for (Context* ctx : {&cpu, &dev}) {
    // With null pointers throughout, status 4 shows that the cache type is refused before the
    // arguments are checked.
    EXPECT_EQ((infer_ops::reshape_and_cached_lod<float16, int4_t, int>(
                  ctx, nullptr, nullptr, nullptr, nullptr, nullptr, l, s, r, 1, 1, 4, 2, 16, 3,
                  "BLHD", "HLD", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)),
              4);
    // Earlier reports may still be on the context, so the latest one is taken instead of demanding
    // a single one.
    op_test::expect_report(op_test::last_report(ctx), "unimplement", kLod, 393);
  }
  // The context comes first even here: a null one gives 1, not the 4 of an unimplemented type.
  EXPECT_EQ((infer_ops::reshape_and_cached_lod<float16, uint4_t, int>(
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, l, s, r, 1, 1, 4, 2, 16, 3,
                "BLHD", "HLD", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)),
            1);
  std::vector<int> lod{0, 1}, st{0}, rw{0};
  paged_test::expect_unimplemented(
      kLod, 393,
      [&](Context* ctx, void* p) {
        // One memory region stands in for every buffer, as the call must be refused before it uses
        // them.
        auto* f = static_cast<float16*>(p);
        const VectorParam<int> a{lod.data(), 2, nullptr}, b{st.data(), 1, nullptr},
            d{rw.data(), 1, nullptr};
        return infer_ops::reshape_and_cached_lod<float16, float16, int>(
            ctx, f, f, f, f, static_cast<int*>(p), a, b, d, 1, 1, 4, 1, 16, 1, "BLHD", "HLD",
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      },
      {RYX1, RYX4, RYX5});
}

// cache_quant_static: three sequences of blocks of 4 positions, one head of
// 4 channels, scale 1 on every channel.
struct StaticCall {
  int64_t batch = 3, heads = 1, head_dim = 4, max_batch = 3, max_seq_len = 12, bs = 4, mbps = 3;
  // Row by row this is {0, 1, 2}, {3, -1, 5} and {-1, 7, 8}. Blocks 5, 7 and 8 stand after an end
  // mark and must stay unwritten.
  std::vector<int> table{0, 1, 2, 3, -1, 5, -1, 7, 8};
  // Empty means no lengths are given, and the end marks alone limit a sequence.
  std::vector<int> lod;
  std::vector<float> x;  // the float cache; position p of block b at ((b * 4) + p) * 4
  std::vector<float> scale{1, 1, 1, 1};

  struct Result {
    int status;
    std::vector<int8_t> q;
  };
  template <class T>
  Result run(Context* ctx) const {
    // There are max_batch * mbps blocks, so the defaults give 9 blocks of 16 elements, 144 in all.
    const size_t n = size_t(heads * head_dim * max_batch * bs * mbps);
    Buf<T> k(*ctx, n);
    std::vector<float> xs = x;
    // The trim matters when a case makes a size zero: with no heads the buffer is empty while x
    // still has one value.
    xs.resize(std::min(xs.size(), n));
    k.put(op_test::of_floats<T>(xs));
    Buf<float> s(*ctx, size_t(heads * head_dim));
    std::vector<float> ss = scale;
    ss.resize(std::min(ss.size(), s.size()));
    s.put(ss);
    Buf<int> bt(*ctx, table.size());
    bt.put(table);
    Buf<int8_t> kq(*ctx, n), vq(*ctx, n);
    const VectorParam<int> l{lod.data(), int64_t(lod.size()), nullptr};
    // Keys and values share one input and one scale, so the two outputs must be equal, which is
    // checked after the wait.
    const int st = infer_ops::cache_quant_static<T, int>(ctx, k.get(), k.get(), s.get(), s.get(),
                                                         bt.get(), kq.get(), vq.get(), l, batch,
                                                         heads, head_dim, max_batch, max_seq_len,
                                                         bs, mbps);
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    EXPECT_EQ(kq.read(), vq.read());
    return {st, kq.read()};
  }
};

TEST_F(BlockTable, StaticQuantEndMarksAndRounding) {
  const std::vector<float> values = {2.5f, -2.5f, 126.5f, 127.6f, 200, -128.6f, -300, NAN};
  // Halves round away from zero and the result is held to -128 to 127: 2.5 gives 3, 127.6 rounds
  // to 128 and is held at 127, -128.6 ends at -128, and NaN gives 0.
  const std::vector<int8_t> codes = {3, -3, 127, 127, 127, -128, -128, 0};
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    StaticCall c;
    c.x.resize(9 * 16);
    // The 8 values repeat twice in a block of 16, so each written block shows the same codes.
    for (size_t i = 0; i < c.x.size(); ++i) c.x[i] = values[i % values.size()];
    const auto r = c.run<float>(ctx);
    ASSERT_EQ(r.status, 0);
    // Sequence 0: blocks 0, 1, 2 all; sequence 1: block 3, then -1 ends it;
    // sequence 2: -1 in column 0, nothing.
    for (int64_t b = 0; b < 9; ++b)
      for (int64_t i = 0; i < 16; ++i) {
        const int8_t q = r.q[size_t(b * 16 + i)];
        if (b <= 3) EXPECT_EQ(q, codes[size_t(b * 16 + i) % codes.size()]) << b << " " << i;
        else EXPECT_EQ(uint8_t(q), 0xA5) << "block " << b;
      }
    // With a lod: one block a sequence, offsets below its length written.
    StaticCall d = c;
    // The lengths are 3, 0 and 1, and the sequences use blocks 2, 0 and 1. Four channels a
    // position make 12 written elements in block 2 and 4 in block 1.
    d.max_seq_len = d.bs = 4;
    d.mbps = 1;
    d.table = {2, 0, 1};
    d.lod = {0, 3, 3, 4};
    d.x.resize(3 * 16);
    const auto rl = d.run<float16>(ctx);
    ASSERT_EQ(rl.status, 0);
    for (int64_t i = 0; i < 16; ++i) {
      // As a signed code 0xA5 is -91, which is not among the expected codes, so a different byte
      // means the element was written.
      EXPECT_EQ(uint8_t(rl.q[size_t(32 + i)]) != 0xA5, i < 12) << "block 2, sequence 0";
      EXPECT_EQ(uint8_t(rl.q[size_t(i)]), 0xA5) << "block 0, sequence 1 of length 0";
      EXPECT_EQ(uint8_t(rl.q[size_t(16 + i)]) != 0xA5, i < 4) << "block 1, sequence 2";
    }
  }
}

TEST_F(BlockTable, StaticQuantRefusals) {
  struct Row {
    const char* what;
    std::function<void(StaticCall&)> change;
    bool cpu_only;
    const char* kind;
    int line;
    std::vector<std::string> texts;
  };
  // The table has 9 blocks, so id 9 is the first one out of range; the device's answer to such an
  // id is tested further down. The lod {0, 1, 2, 8} gives its last sequence 6 positions where 4
  // are allowed.
  const std::vector<Row> rows = {
      {"no heads", [](StaticCall& c) { c.heads = 0; }, false, "invalid_memory", 208, {"k_cache"}},
      {"no sequences", [](StaticCall& c) { c.batch = 0; }, false, "invalid_memory", 208,
       {"block_table"}},
      {"a lod with two blocks a row",
       [](StaticCall& c) { c.lod = {0, 1, 2, 3}; c.max_seq_len = 4; }, false, "compare_fail", 220,
       {"3", "==", "1"}},
      {"a sequence beyond max_seq_len",
       [](StaticCall& c) { c.lod = {0, 1, 2, 8}; c.max_seq_len = 4; c.mbps = 1; c.table.resize(3); },
       false, "compare_fail", 221, {"6", "<=", "4"}},
      {"no positions", [](StaticCall& c) { c.max_seq_len = 0; }, false, "compare_fail", 225,
       {"0", ">", "0"}},
      {"33 heads", [](StaticCall& c) { c.heads = 33; }, false, "compare_fail", 227,
       {"33", "<=", "32"}},
      {"385 channels", [](StaticCall& c) { c.head_dim = 385; }, false, "compare_fail", 229,
       {"385", "<=", "384"}},
      {"a block id beyond the caches", [](StaticCall& c) { c.table[1] = 9; }, true,
       "compare_fail", 233, {"9", "<", "9"}},
  };
  for (const Row& r : rows)
    for (Context* ctx : {&cpu, &dev}) {
      if (r.cpu_only && ctx == &dev) continue;
      SCOPED_TRACE(std::string(r.what) + (ctx == &cpu ? " CPU" : " RYX3"));
      diag::clear(ctx);
      StaticCall c;
      r.change(c);
      // Sized after the change, because the shape may have grown; the floor of 1 keeps a zero
      // shape from giving an empty vector.
      c.x.assign(size_t(std::max<int64_t>(c.heads * c.head_dim * c.max_batch * c.bs * c.mbps, 1)), 1.0f);
      c.scale.assign(size_t(std::max<int64_t>(c.heads * c.head_dim, 1)), 1.0f);
      const auto res = c.run<float>(ctx);
      EXPECT_EQ(res.status, 1);
      // With no heads the output is empty and this holds trivially; the status and the report
      // carry that case.
      EXPECT_TRUE(std::all_of(res.q.begin(), res.q.end(), [](int8_t q) { return uint8_t(q) == 0xA5; }));
      op_test::expect_report(op_test::only_report(ctx), r.kind, kStatic, r.line, r.texts);
    }
  // The 2-byte caches take heads of 768 channels, not 769; the batch fits
  // the table's rows.
  for (auto [hd, st] : {std::pair{768, 0}, std::pair{769, 1}}) {
    diag::clear(&cpu);
    StaticCall c;
    c.head_dim = hd;
    // 36 is the number of positions: 3 rows of 3 blocks of 4.
    c.x.assign(size_t(hd * 36), 1.0f);
    c.scale.assign(size_t(hd), 1.0f);
    EXPECT_EQ(c.run<bfloat16>(&cpu).status, st);
    if (st) op_test::expect_report(op_test::only_report(&cpu), "compare_fail", kStatic, 229,
                                   {"769", "<=", "768"});
  }
  // On the device a block id beyond the caches is skipped with a fault.
  StaticCall c;
  c.table[1] = 40;
  c.x.assign(36 * 4, 1.0f);
  Buf<float> k(dev, c.x.size()), s(dev, 4);
  Buf<int> bt(dev, 9);
  Buf<int8_t> q(dev, c.x.size());
  k.put(c.x);
  s.put(c.scale);
  bt.put(c.table);
  const VectorParam<int> none{nullptr, 0, nullptr};
  // Called directly because run expects a clean wait. The call itself returns 0, since the bad id
  // is met while the kernel runs, and the fault appears when the stream is waited for.
  EXPECT_EQ((infer_ops::cache_quant_static<float, int>(&dev, k.get(), k.get(), s.get(), s.get(),
                                                      bt.get(), q.get(), q.get(), none, 3, 1, 4, 3,
                                                      12, 4, 3)),
            0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  paged_test::expect_unimplemented(kStatic, 250, [](Context* ctx, void* p) {
    auto* f = static_cast<float*>(p);
    // A null array of length 0 is the direct form of an empty lod.
    const VectorParam<int> none{nullptr, 0, nullptr};
    return infer_ops::cache_quant_static<float, int>(ctx, f, f, f, f, static_cast<int*>(p),
                                                     static_cast<int8_t*>(p),
                                                     static_cast<int8_t*>(p), none, 1, 1, 4, 1, 4,
                                                     4, 1);
  });
}

}  // namespace
