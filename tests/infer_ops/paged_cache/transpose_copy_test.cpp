// Value-tile transposes and block copies: which tiles each form selects, the
// launches and their sequence counts, the checks in order, and the pair
// chains of qelm_copy_blocks with its refusals.
#include <algorithm>
#include <memory>
#include <numeric>
#include <random>

#include "kernels/cache/paged_cache.h"
#include "paged_test.h"

namespace {

using namespace quarn::ryx::api;
using paged_test::Buf;
namespace diag = quarn::ryx::api::diag;

// Each refusal test hands one of these names to expect_report with a line number, so a check that
// moves within its source needs its number changed here too.
constexpr const char* kDec = "infer_ops/src/wrapper/cache/transpose_cache_decoder";
constexpr const char* kEnc = "infer_ops/src/wrapper/cache/transpose_cache_encoder";
constexpr const char* kCopy = "infer_ops/src/wrapper/cache/qelm_copy_blocks";

class Tiles : public paged_test::Fixture {};

// A cache [max_batch][heads][max_len][head_dim] whose element i holds i.
struct TileCall {
  // The defaults give 3 * 2 * 48 * 16 = 4608 elements, so each index fits an int16_t and no two
  // elements are alike. One length of 32 is two tiles of 16, and it belongs to row 1, which leaves
  // rows 0 and 2 to show stray writes.
  bool encoder = false;
  int64_t max_batch = 3, heads = 2, max_len = 48, head_dim = 16, tbs = 16;
  std::vector<int> lens{32}, rows{1};
  int64_t batch = -1;  // -1: one sequence a length

  // The cache is filled and read as int16_t but passed as float16. A transpose only moves 16-bit
  // patterns, so results compare exactly, without rounding or NaN rules.
  int run(Context* ctx, Buf<int16_t>& cache) const {
    // Both lists are given by host pointer and length, with a null third member. The pointers
    // refer to this object's vectors, which must stay as they are until the call returns.
    const VectorParam<int> l{lens.data(), int64_t(lens.size()), nullptr};
    const VectorParam<int> r{rows.data(), int64_t(rows.size()), nullptr};
    // Zero is passed on as given, so a test can ask for an empty batch. Only a negative value
    // falls back to the number of lengths.
    const int64_t b = batch >= 0 ? batch : int64_t(lens.size());
    auto* v = reinterpret_cast<float16*>(cache.get());
    const int st =
        encoder ? infer_ops::transpose_cache_encoder<float16, int>(
                      ctx, v, nullptr, l, r, b, max_len, heads, head_dim, max_batch, 16, 1, tbs)
                : infer_ops::transpose_cache_decoder<float16, int>(
                      ctx, v, nullptr, l, r, b, max_len, heads, head_dim, max_batch, 16, 1, tbs);
    // The wait comes before the status is returned, so callers may read the cache at once. It runs
    // after a refused call as well, which must leave no fault behind.
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    return st;
  }
  // The starting contents also serve as the base of the expected ones, so the fill must stay the
  // same for both. The largest cache here has 1200 * 1 * 4 * 2 = 9600 elements, still within
  // int16_t.
  std::vector<int16_t> fresh() const {
    std::vector<int16_t> c(size_t(max_batch * heads * max_len * head_dim));
    std::iota(c.begin(), c.end(), int16_t(0));
    return c;
  }
  // The cache after transposing the tiles at `starts` of row r, every head.
  std::vector<int16_t> expect(std::vector<int16_t> c, int64_t r,
                              const std::vector<int64_t>& starts) const {
    // The model of the transpose: row r is the cache row named in `rows`, not the position of the
    // sequence in the batch.
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t s : starts) {
        // With the defaults, row 1 and start 16 give (2 * 48 + 16) * 16 = 1792 for head 0 and (3 *
        // 48 + 16) * 16 = 2560 for head 1.
        const size_t base = size_t(((r * heads + h) * max_len + s) * head_dim);
        // The tile is copied out first because the result goes back into the same place; writing
        // directly would overwrite elements not yet read.
        std::vector<int16_t> tile(c.begin() + int64_t(base), c.begin() + int64_t(base) + tbs * head_dim);
        // Token t, channel d moves from t * head_dim + d to d * tbs + t. For 16 tokens of 8
        // channels, token 1's channel 0 moves from offset 8 to offset 1.
        for (int64_t t = 0; t < tbs; ++t)
          for (int64_t d = 0; d < head_dim; ++d)
            c[base + size_t(d * tbs + t)] = tile[size_t(t * head_dim + d)];
      }
    return c;
  }
};

TEST_F(Tiles, EachFormTransposesItsTiles) {
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    TileCall c;
    Buf<int16_t> cache(*ctx, c.fresh().size());
    // Decoder, L = 2 tiles: only positions 16 to 31.
    cache.put(c.fresh());
    ASSERT_EQ(c.run(ctx, cache), 0);
    // The whole cache is compared, so the tile at 0 to 15, the tail from 32 and the other rows
    // must all be unchanged.
    EXPECT_EQ(cache.read(), c.expect(c.fresh(), 1, {16}));
    // A second call with the tile as wide as the head restores the order.
    ASSERT_EQ(c.run(ctx, cache), 0);
    // This holds only because the tile is square, 16 tokens by 16 channels: the transpose is then
    // its own inverse. It also leaves the cache in its starting state for the calls below.
    EXPECT_EQ(cache.read(), c.fresh());
    // No length a positive multiple of the tile: nothing changes.
    c.lens = {0};
    // The three lengths run on one cache without a refill and are compared once at the end, so a
    // change by one of them would have to be undone by another to pass unseen.
    ASSERT_EQ(c.run(ctx, cache), 0);
    c.lens = {-16};
    ASSERT_EQ(c.run(ctx, cache), 0);
    c.lens = {17};
    ASSERT_EQ(c.run(ctx, cache), 0);
    EXPECT_EQ(cache.read(), c.fresh());
    // Encoder, L = 40 with tiles of 16: positions 0 and 16, not 32 to 39;
    // a second sequence of 15 has no complete tile.
    TileCall e;
    e.encoder = true;
    // Lengths and rows pair by index: the 40 tokens are in row 2 and the 15 in row 0.
    e.lens = {40, 15};
    e.rows = {2, 0};
    // Eight channels against tiles of 16 make the tile oblong, so swapping the two strides gives a
    // different result, which a square tile would hide.
    e.head_dim = 8;
    Buf<int16_t> ec(*ctx, e.fresh().size());
    ec.put(e.fresh());
    ASSERT_EQ(e.run(ctx, ec), 0);
    EXPECT_EQ(ec.read(), e.expect(e.fresh(), 2, {0, 16}));
  }
}

TEST_F(Tiles, LaunchesCoverTheirSequenceCounts) {
  // Decoder: 1000 selected sequences of 1200 give launches of 768 and 232;
  // encoder: 300 sequences give 128, 128 and 44.
  for (bool encoder : {false, true}) {
    // The spy's record carries over from one form to the next, so it is emptied before each.
    launch_spy::clear();
    TileCall c;
    c.encoder = encoder;
    c.heads = 1;
    // The smallest shapes that still hold a tile: two tokens of two channels, in rows of four
    // tokens. A length of 2 is then exactly one tile, and the 1200 rows stay small.
    c.head_dim = 2;
    c.tbs = 2;
    c.max_len = 4;
    const int n = encoder ? 300 : 1200;
    c.max_batch = n;
    c.lens.assign(size_t(n), 2);
    // Only the decoder's 1200 sequences reach this loop; with 300 for the encoder it does not run,
    // and all are selected.
    for (int i = 1000; i < n; ++i) c.lens[size_t(i)] = 3;  // not a multiple: not selected
    c.rows.resize(size_t(n));
    std::iota(c.rows.begin(), c.rows.end(), 0);
    Buf<int16_t> cache(dev, c.fresh().size());
    cache.put(c.fresh());
    ASSERT_EQ(c.run(&dev, cache), 0);
    std::vector<long> counts;
    for (const auto& l : launch_spy::launches()) {
      // Reads the sequence count at byte 24 of the launch's argument block. The offset depends on
      // the order and size of the kernel's arguments, as does the 72-byte size tested below.
      counts.push_back(l.at<long>(24));
      EXPECT_EQ(l.cores, 8);
      EXPECT_EQ(l.block.size(), 72u);
    }
    // The counts are compared as a list, so the order of launches matters too: full ones first,
    // the remainder last. 768 + 232 is the 1000 selected, and 128 + 128 + 44 is 300.
    EXPECT_EQ(counts, (encoder ? std::vector<long>{128, 128, 44} : std::vector<long>{768, 232}));
    EXPECT_EQ(launch_spy::launches()[0].kernel,
              encoder ? "ryx3::infer_transpose_cache_encoder<float16, int>"
                      : "ryx3::infer_transpose_cache_decoder<float16, int>");
  }
  // Nothing selected: no copy, no launch.
  launch_spy::clear();
  TileCall c;
  // Shorter than one tile of 16, so the call succeeds without any work.
  c.lens = {5};
  Buf<int16_t> cache(dev, c.fresh().size());
  EXPECT_EQ(c.run(&dev, cache), 0);
  EXPECT_TRUE(launch_spy::launches().empty());
  // A device list that cannot be placed: 3, no launch.
  dev.overload_alloc_gm = [](size_t) -> void* { return nullptr; };
  // One full tile, so there is a sequence to select and the call needs its list on the device; a
  // length of 5 would have nothing to place.
  c.lens = {16};
  EXPECT_EQ(c.run(&dev, cache), 3);
  EXPECT_TRUE(launch_spy::launches().empty());
  c.encoder = true;
  EXPECT_EQ(c.run(&dev, cache), 3);
  EXPECT_TRUE(launch_spy::launches().empty());
  dev.overload_alloc_gm = nullptr;
}

TEST_F(Tiles, RefusalsInOrderForBothForms) {
  struct Row {
    const char* what;
    std::function<void(TileCall&)> change;
    // The two forms make the same checks in the same order, the decoder's lines each 15 below the
    // encoder's in their sources.
    int dec_line, enc_line;
    const char* kind;
    std::vector<std::string> texts;
  };
  // Each row must pass every check before its own. Four sequences therefore bring four lengths and
  // four rows, and "lengths too few" sets the batch to 1, since the fallback would make it 0 and
  // fail the earlier test for no sequences. The texts are the left value, the operator and the
  // right value of the comparison that failed.
  const std::vector<Row> rows = {
      {"batch beyond the rows", [](TileCall& c) { c.batch = 4; c.lens = {1, 1, 1, 1}; c.rows = {0, 0, 0, 0}; },
       139, 124, "compare_fail", {"4", "<=", "3"}},
      {"no sequences", [](TileCall& c) { c.batch = 0; }, 140, 125, "compare_fail", {"0", ">", "0"}},
      {"no heads", [](TileCall& c) { c.heads = 0; }, 143, 128, "compare_fail", {"0", ">", "0"}},
      {"rows of none", [](TileCall& c) { c.rows = {}; }, 144, 129, "compare_fail", {"0", "==", "1"}},
      {"a tile of none", [](TileCall& c) { c.tbs = 0; }, 150, 135, "compare_fail", {"0", ">", "0"}},
      {"lengths too few", [](TileCall& c) { c.lens = {}; c.batch = 1; }, 151, 136, "compare_fail",
       {"0", ">=", "1"}},
      {"a row beyond the cache", [](TileCall& c) { c.rows = {3}; }, 153, 138, "compare_fail",
       {"3", "<", "3"}},
      {"a tile beyond the row", [](TileCall& c) { c.lens = {64}; }, 154, 139, "compare_fail",
       {"64", "<=", "48"}},
  };
  for (const Row& r : rows)
    for (bool encoder : {false, true})
      for (Context* ctx : {&cpu, &dev}) {
        SCOPED_TRACE(std::string(r.what) + (encoder ? " encoder" : " decoder") +
                     (ctx == &cpu ? " CPU" : " RYX3"));
        diag::clear(ctx);
        TileCall c;
        c.encoder = encoder;
        r.change(c);
        // Sized from the default shape rather than from fresh(), which would be empty in the row
        // without heads.
        Buf<int16_t> cache(*ctx, 3 * 2 * 48 * 16);
        EXPECT_EQ(c.run(ctx, cache), 1);
        EXPECT_TRUE(cache.untouched());
        op_test::expect_report(op_test::only_report(ctx), r.kind, encoder ? kEnc : kDec,
                               encoder ? r.enc_line : r.dec_line, r.texts);
      }
  // A null cache fails its region.
  for (bool encoder : {false, true}) {
    diag::clear(&cpu);
    // One length of 16 and row 0 fit the one-row cache passed below, so the null pointer is the
    // only thing left to refuse.
    const std::vector<int> l{16}, rw{0};
    const VectorParam<int> a{l.data(), 1, nullptr}, b{rw.data(), 1, nullptr};
    const int st = encoder ? infer_ops::transpose_cache_encoder<int8_t, int>(
                                 &cpu, nullptr, nullptr, a, b, 1, 16, 1, 4, 1, 16, 1, 16)
                           : infer_ops::transpose_cache_decoder<int8_t, int>(
                                 &cpu, nullptr, nullptr, a, b, 1, 16, 1, 4, 1, 16, 1, 16);
    EXPECT_EQ(st, 1);
    op_test::expect_report(op_test::only_report(&cpu), "invalid_memory", encoder ? kEnc : kDec,
                           encoder ? 132 : 147, {"v_cache"});
  }
  for (bool encoder : {false, true}) {
    const std::vector<int> l{16}, rw{0};
    paged_test::expect_unimplemented(
        encoder ? kEnc : kDec, encoder ? 167 : 182,
        [&](Context* ctx, void* p) {
          const VectorParam<int> a{l.data(), 1, nullptr}, b{rw.data(), 1, nullptr};
          auto* v = static_cast<bfloat16*>(p);
          return encoder ? infer_ops::transpose_cache_encoder<bfloat16, int>(
                               ctx, v, nullptr, a, b, 1, 16, 1, 4, 1, 16, 1, 16)
                         : infer_ops::transpose_cache_decoder<bfloat16, int>(
                               ctx, v, nullptr, a, b, 1, 16, 1, 4, 1, 16, 1, 16);
        });
  }
}

class CopyBlocks : public paged_test::Fixture {};

// Two layers of 5 blocks of 3 elements; block b of layer l of the key cache
// holds 100 l + 10 b + i, the value cache its negative.
struct CopyCall {
  int64_t layers = 2, blocks = 5, numel = 3;
  // Flat pairs of source and destination block: {0, 1, 1, 2} copies block 0 to 1, then block 1 to
  // 2.
  std::vector<int32_t> map;
  // Counts entries, not pairs. Setting it apart from the map lets a test pass a length of zero
  // with a valid pointer.
  int64_t mapping_len = -1;  // -1: map.size()
  int64_t key_layers = -1;   // -1: layers

  struct Result {
    int status;
    std::vector<std::vector<float>> keys, values;
  };
  // Each call builds its caches anew, so results of separate runs can be compared with each other.
  Result run(Context* ctx) const {
    std::vector<std::unique_ptr<Buf<float>>> k, v;
    std::vector<float*> kp, vp;
    for (int64_t l = 0; l < layers; ++l) {
      std::vector<float> x(size_t(blocks * numel));
      // For three elements a block, element 7 of layer 1 is block 2, offset 1, and holds 100 + 20
      // + 1 = 121.
      for (int64_t i = 0; i < blocks * numel; ++i) x[size_t(i)] = float(100 * l + 10 * (i / numel) + i % numel);
      k.push_back(std::make_unique<Buf<float>>(*ctx, x.size()));
      v.push_back(std::make_unique<Buf<float>>(*ctx, x.size()));
      k.back()->put(x);
      // The sign tells the two caches apart, so a copy from a key cache into a value cache would
      // show.
      for (float& f : x) f = -f;
      v.back()->put(x);
      // With key_layers below layers the key list comes out short while the value list stays
      // complete, which is the mismatch the refusal test needs.
      if (l < (key_layers >= 0 ? key_layers : layers)) kp.push_back(k.back()->get());
      vp.push_back(v.back()->get());
    }
    // At least one entry is allocated, so an empty map still has a buffer behind its pointer.
    Buf<int32_t> m(*ctx, std::max<size_t>(map.size(), 1));
    m.put(map);
    const int st = infer_ops::qelm_copy_blocks<float>(
        ctx, kp, vp, m.get(), blocks, mapping_len >= 0 ? mapping_len : int64_t(map.size()),
        layers, numel);
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    Result r{st, {}, {}};
    for (int64_t l = 0; l < layers; ++l) {
      r.keys.push_back(k[size_t(l)]->read());
      r.values.push_back(v[size_t(l)]->read());
    }
    return r;
  }
};

TEST_F(CopyBlocks, PairsTakeEffectInOrder) {
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    CopyCall c;
    // (0, 1) then (1, 2): block 0's old contents in 1 and 2; (3, 3) leaves
    // block 3; the odd last entry is ignored.
    c.map = {0, 1, 1, 2, 3, 3, 4};
    testing::internal::CaptureStdout();
    const auto r = c.run(ctx);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing on standard output";
    ASSERT_EQ(r.status, 0);
    for (int64_t l = 0; l < 2; ++l)
      for (int64_t i = 0; i < 15; ++i) {
        // Block 2 must hold block 0's contents because the second pair reads what the first has
        // just written. Its first element in layer 1 is 100; reading the original block 1 would
        // give 110.
        const int64_t b = i / 3, src = (b == 1 || b == 2) ? 0 : b;
        EXPECT_EQ(r.keys[size_t(l)][size_t(i)], float(100 * l + 10 * src + i % 3)) << l << " " << i;
        EXPECT_EQ(r.values[size_t(l)][size_t(i)], -float(100 * l + 10 * src + i % 3));
      }
    // No layer: nothing to copy.
    CopyCall none;
    none.layers = 0;
    none.map = {0, 1};
    EXPECT_EQ(none.run(ctx).status, 0);
  }
}

// Caches that may share memory: layer l's key cache starts `key_at[l]`
// elements into buffer `key_buf[l]` (value caches alike). Element i of
// buffer b holds 1000 b + i.
struct SharedCopy {
  const char* what;
  int64_t layers, blocks, numel;
  std::vector<int> key_buf, key_at, value_buf, value_at;
  std::vector<int32_t> map;
  int launches;  // copy launches on RYX3; -1: not counted

  // Returns whole buffers rather than caches, so overlapping caches are compared once and writes
  // outside them show as well.
  std::vector<std::vector<float>> run(Context* ctx) const {
    const int nbuf = 1 + std::max(*std::max_element(key_buf.begin(), key_buf.end()),
                                  *std::max_element(value_buf.begin(), value_buf.end()));
    // One block more than a cache holds, which leaves room for a cache that starts up to a block
    // into its buffer, such as offset 5 with blocks of 5.
    const size_t len = size_t((blocks + 1) * numel);
    std::vector<std::unique_ptr<Buf<float>>> bufs;
    for (int b = 0; b < nbuf; ++b) {
      std::vector<float> x(len);
      // The largest buffer has 129 * 65540 = 8454660 elements, below 2^24, so a float still holds
      // each value exactly and neighbours stay distinct.
      std::iota(x.begin(), x.end(), float(1000 * b));
      bufs.push_back(std::make_unique<Buf<float>>(*ctx, len));
      bufs.back()->put(x);
    }
    std::vector<float*> kp, vp;
    for (int64_t l = 0; l < layers; ++l) {
      kp.push_back(bufs[size_t(key_buf[size_t(l)])]->get() + key_at[size_t(l)]);
      vp.push_back(bufs[size_t(value_buf[size_t(l)])]->get() + value_at[size_t(l)]);
    }
    Buf<int32_t> m(*ctx, map.size());
    m.put(map);
    // Emptied right before the call, so only its own launches count against the expected number.
    launch_spy::clear();
    EXPECT_EQ(infer_ops::qelm_copy_blocks<float>(ctx, kp, vp, m.get(), blocks,
                                                 int64_t(map.size()), layers, numel),
              0);
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    if (ctx->_dev.type_ == RYX3 && launches >= 0) {
      int copies = 0;
      for (const std::string& k : paged_test::kernels_started())
        copies += k == "ryx3::paged::copy_blocks";
      EXPECT_EQ(copies, launches);
      EXPECT_EQ(int(launch_spy::launches().size()), launches) << "no other kernel";
    }
    std::vector<std::vector<float>> out;
    for (const auto& b : bufs) out.push_back(b->read());
    return out;
  }
};

// The device queues the block copies in waves, each one launch of copies
// that meet no earlier copy of their wave; the caches must end as the pairs
// one by one leave them on the host.
TEST_F(CopyBlocks, WavesKeepThePairOrder) {
  std::vector<int32_t> many;
  {
    // The fixed seed gives the same pairs on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int j = 0; j < 40; ++j) {
      // The bound of 64 must match the block count of the row that uses this map; a larger one
      // would be refused.
      many.push_back(int32_t(rng() % 64));
      // Every fourth pair copies an earlier destination on.
      many.push_back(int32_t(rng() % 64));
      // The new pair's source sits at size - 2, and size - 5 is the destination of the pair two
      // before it. For j = 3 entry 6 takes the value of entry 3, so pair 3 reads what pair 1
      // wrote.
      if (j % 4 == 3) many[many.size() - 2] = many[many.size() - 5];
    }
  }
  // 36 pairs apart, then a chain: a first wave of 18 MiB, which streams.
  std::vector<int32_t> large;
  // Sources 0 to 35 and destinations 64 to 99 never meet, so all 72 copies of both caches can
  // share one wave: 72 * 262160 bytes is about 18 MiB.
  for (int32_t j = 0; j < 36; ++j) large.insert(large.end(), {j, 64 + j});
  // 64 to 100 reads the first pair's destination and needs a second wave; 100 to 101 reads that
  // result and needs a third. 3 to 64 overwrites a block the second wave reads, but can join the
  // third, giving the three launches expected below.
  large.insert(large.end(), {64, 100, 100, 101, 3, 64});
  // Two copies meet when one writes what the other reads or writes. Layers with caches of their
  // own add no launches: the first row has 2 layers * 2 pairs * 2 caches = 8 copies in one. Three
  // layers naming the same caches repeat the same writes and need three, and a cache used for both
  // keys and values is written twice by one pair, so it needs two.
  const std::vector<SharedCopy> rows = {
      {"pairs apart: one launch", 2, 6, 4, {0, 1}, {0, 0}, {2, 3}, {0, 0}, {0, 1, 2, 3}, 1},
      {"a pair reads an earlier destination", 2, 6, 4, {0, 1}, {0, 0}, {2, 3}, {0, 0},
       {0, 1, 1, 2}, 2},
      {"a pair overwrites an earlier source", 2, 6, 4, {0, 1}, {0, 0}, {2, 3}, {0, 0},
       {1, 2, 0, 1}, 2},
      {"two pairs write one block", 1, 6, 4, {0}, {0}, {1}, {0}, {0, 2, 1, 2}, 2},
      {"a swap through a spare block", 1, 6, 4, {0}, {0}, {1}, {0}, {0, 3, 1, 0, 3, 1}, 3},
      {"every layer names the same caches", 3, 6, 4, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0},
       {0, 1, 2, 3}, 3},
      {"key and value caches the same", 1, 6, 4, {0}, {0}, {0}, {0}, {0, 1}, 2},
      // Each copy there meets the one before it.
      {"value cache half a block into the key cache", 1, 6, 4, {0}, {0}, {0}, {2},
       {0, 1, 2, 3}, 4},
      {"blocks copied onto themselves", 2, 6, 4, {0, 1}, {0, 0}, {2, 3}, {0, 0}, {3, 3, 1, 1},
       0},
      {"forty pairs with chains over shared layers", 4, 64, 5, {0, 1, 0, 1}, {0, 0, 5, 0},
       {2, 2, 3, 2}, {0, 0, 0, 3}, many, -1},
      // Blocks of 262160 bytes: one in four starts on a line boundary, in
      // the key cache; the value cache starts 16 bytes into its buffer.
      {"waves of 8 MiB and more", 1, 128, 65540, {0}, {0}, {1}, {4}, large, 3},
  };
  for (const SharedCopy& r : rows) {
    SCOPED_TRACE(r.what);
    const auto want = r.run(&cpu);
    EXPECT_EQ(r.run(&dev), want);
    // The host side's own order, applied to plain arrays.
    std::vector<std::vector<float>> ref;
    // The reference starts from the same fill as the run: element i of buffer b is 1000 b + i.
    for (size_t b = 0; b < want.size(); ++b) {
      ref.emplace_back(want[b].size());
      std::iota(ref.back().begin(), ref.back().end(), float(1000 * b));
    }
    // Layers are outermost, then pairs, then the key cache before the value cache. With shared
    // memory this nesting decides the result, so it must match the host's.
    for (int64_t l = 0; l < r.layers; ++l)
      for (size_t j = 0; j + 1 < r.map.size(); j += 2)
        for (auto [b, at] : {std::pair{r.key_buf[size_t(l)], r.key_at[size_t(l)]},
                             std::pair{r.value_buf[size_t(l)], r.value_at[size_t(l)]}})
          for (int64_t i = 0; i < r.numel; ++i)
            ref[size_t(b)][size_t(at + r.map[j + 1] * r.numel + i)] =
                ref[size_t(b)][size_t(at + r.map[j] * r.numel + i)];
    // The device was compared with the host above, so this ties both to the reference.
    EXPECT_EQ(want, ref);
  }
}

TEST_F(CopyBlocks, Refusals) {
  struct Row {
    const char* what;
    std::function<void(CopyCall&)> change;
    const char* kind;
    int line;
    std::vector<std::string> texts;
  };
  // Each change is applied to a call with the valid map {0, 1}. In "a block beyond the caches" the
  // first pair is valid and yet must not be copied: the whole map is tested before the first copy.
  const std::vector<Row> rows = {
      {"a key list one short", [](CopyCall& c) { c.key_layers = 1; }, "compare_fail", 91,
       {"1", "==", "2"}},
      {"no mapping", [](CopyCall& c) { c.mapping_len = 0; }, "invalid_memory", 97,
       {"block_mapping"}},
      {"a block beyond the caches", [](CopyCall& c) { c.map = {0, 1, 2, 5}; }, "compare_fail",
       106, {"5", "<", "5"}},
      {"a negative block", [](CopyCall& c) { c.map = {-1, 1}; }, "compare_fail", 106,
       {"-1", ">=", "0"}},
  };
  for (const Row& r : rows)
    for (Context* ctx : {&cpu, &dev}) {
      SCOPED_TRACE(std::string(r.what) + (ctx == &cpu ? " CPU" : " RYX3"));
      diag::clear(ctx);
      CopyCall c;
      c.map = {0, 1};
      r.change(c);
      const CopyCall::Result res = c.run(ctx);
      EXPECT_EQ(res.status, 1);
      CopyCall fresh;
      // Copying block 0 onto itself changes nothing, so this run returns the starting contents to
      // compare with.
      fresh.map = {0, 0};
      const auto want = fresh.run(&cpu);
      EXPECT_EQ(res.keys, want.keys) << "nothing copied";
      // Read after the comparison run, so in the CPU case that run must not have added a report of
      // its own.
      op_test::expect_report(op_test::only_report(ctx), r.kind, kCopy, r.line, r.texts);
    }
  // RYX2's copies between blocks are not implemented; RYX1, RYX4 and RYX5
  // have no path.
  {
    Context ryx2(RYX2);
    diag::set_check_precision(&ryx2, true);
    Buf<float> k(RYX2, 8), v(RYX2, 8);
    Buf<int32_t> map(RYX2, 2);
    map.put({0, 1});
    std::vector<float*> kp{k.get()}, vp{v.get()};
    // The status 4 comes from the inner copy and is passed on unchanged, not turned into the 1 of
    // a failed check.
    EXPECT_EQ(infer_ops::qelm_copy_blocks<float>(&ryx2, kp, vp, map.get(), 2, 2, 1, 4), 4);
    const auto reports = diag::reports(&ryx2);
    // Asserted, not expected, because the next statement indexes the second report from the end.
    // The inner copy reports first, and the caller then adds its own for the failed status.
    ASSERT_GE(reports.size(), 2u);
    op_test::expect_report(reports[reports.size() - 2], "unimplement",
                           "infer_ops/src/wrapper/basic/copy", 46);
    op_test::expect_report(reports.back(), "compare_fail", kCopy, 61, {"4", "==", "SUCCESS"});
    EXPECT_TRUE(k.untouched() && v.untouched());
  }
  paged_test::expect_unimplemented(
      kCopy, 117,
      [](Context* ctx, void* p) {
        std::vector<float*> k{static_cast<float*>(p)}, v{static_cast<float*>(p)};
        return infer_ops::qelm_copy_blocks<float>(ctx, k, v, static_cast<int32_t*>(p), 2, 2, 1,
                                                  4);
      },
      {RYX1, RYX4, RYX5});
}

}  // namespace
