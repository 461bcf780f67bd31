// store_kv_cache, store_cache_quant and load_kv_cache: the worked examples
// (addressing, the int8 rules with their limits, truncation without scales,
// dequantisation), the refusals in their order with the host index checks,
// the device types, launch shapes and the narrowed int32 arguments, kernel
// faults at the next wait, and store-then-load round trips.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <random>

#include "framework/elem_types.h"
#include "seq_cache_test.h"

namespace {

using namespace seq_cache_test;
using op_test::CpuAndDevice;
constexpr const char* kStore = "infer_ops/src/wrapper/cache/store_kv_cache";
constexpr const char* kQuant = "infer_ops/src/wrapper/cache/store_cache_quant";
constexpr const char* kLoad = "infer_ops/src/wrapper/cache/load_kv_cache";
constexpr int64_t kD = 64;  // store_kv_cache's heads are multiples of 64

class SlotCache : public CpuAndDevice {};

// One head of kD channels per token: token i holds row[i] in channel 0 and
// i + 0.25 elsewhere.
template <class T>
std::vector<T> tokens(const std::vector<float>& first) {
  std::vector<T> v;
  for (size_t i = 0; i < first.size(); ++i)
    for (int64_t d = 0; d < kD; ++d) v.push_back(T(d == 0 ? first[i] : float(i) + 0.25f));
  return v;
}

struct Store {
  std::vector<int> lod, slot, offset;
  int64_t slots, max_seq_len;
};

template <class T, class TC>
std::vector<TC> store(Context& ctx, const Store& s, const std::vector<T>& key,
                      const std::vector<float>* scale, int* status) {
  Arr<T> k(ctx, key);
  Arr<int> lod(ctx, s.lod), slot(ctx, s.slot), off(ctx, s.offset);
  Buf<TC> cache(ctx, size_t(s.slots * s.max_seq_len * kD));
  Buf<float> sc(ctx, kD);
  if (scale) sc.put(*scale);
  diag::clear(&ctx);
  *status = infer_ops::store_kv_cache<T, TC>(
      &ctx, k.get(), nullptr, cache.get(), nullptr, slot.get(), off.get(), lod.get(),
      scale ? sc.get() : nullptr, nullptr, int64_t(s.slot.size()), int64_t(key.size() / kD),
      s.slots, s.max_seq_len, 1, kD);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  return cache.read();
}

TEST_F(SlotCache, StoreAddressing) {
  // x_lod [0, 2, 2, 5], offset [4, 7, 0], slots 2, 0, 1 of 8 positions.
  const Store s{{0, 2, 2, 5}, {2, 0, 1}, {4, 7, 0}, 3, 8};
  for (Context* ctx : {&cpu, &dev}) {
    int st;
    const auto c = store<float16, float16>(*ctx, s, tokens<float16>({10, 11, 12, 13, 14}), nullptr, &st);
    ASSERT_EQ(st, 0);
    const auto at = [&](int64_t slot, int64_t pos) { return c[size_t((slot * 8 + pos) * kD)]; };
    EXPECT_EQ(float(at(2, 4)), 10);
    EXPECT_EQ(float(at(2, 5)), 11);
    EXPECT_EQ(float(at(1, 0)), 12);
    EXPECT_EQ(float(at(1, 2)), 14);
    // The empty sequence's slot and every other position are unchanged.
    int written = 0;
    for (const float16& h : c) written += h.x != 0xA5A5;
    EXPECT_EQ(written, 5 * kD);
  }
}

TEST_F(SlotCache, StoreElementRules) {
  const Store s{{0, 8}, {0}, {0}, 1, 8};
  const std::vector<float> x = {2.5f, -0.5f, 300, 0.5f, -300, 126.5f, NAN, -2.5f};
  const std::vector<float> ones(kD, 1.0f);
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    int st;
    // A 16-bit cache with multipliers holds the int8 code as a number.
    const auto h = store<float16, float16>(*ctx, s, tokens<float16>(x), &ones, &st);
    ASSERT_EQ(st, 0);
    std::vector<float> got;
    for (int i = 0; i < 8; ++i) got.push_back(float(h[size_t(i * kD)]));
    EXPECT_EQ(got, (std::vector<float>{3, -1, 127, 1, -128, 127, 0, -3}));
    const auto b = store<bfloat16, signed char>(*ctx, s, tokens<bfloat16>(x), &ones, &st);
    ASSERT_EQ(st, 0);
    std::vector<int> codes;
    for (int i = 0; i < 8; ++i) codes.push_back(b[size_t(i * kD)]);
    EXPECT_EQ(codes, (std::vector<int>{3, -1, 127, 1, -128, 127, 0, -3}));
    // 1.3 times 10 stores 13; a multiplier of 0.5 takes 5 to 3.
    const std::vector<float> tens(kD, 10.0f), halves(kD, 0.5f);
    EXPECT_EQ(float(store<float16, float16>(*ctx, {{0, 1}, {0}, {0}, 1, 1},
                                            tokens<float16>({1.3f}), &tens, &st)[0]),
              13.0f);
    EXPECT_EQ((store<float16, signed char>(*ctx, {{0, 1}, {0}, {0}, 1, 1}, tokens<float16>({5}),
                                           &halves, &st)[0]),
              3);
    // An int8 cache without multipliers keeps the low byte of the truncation.
    const std::vector<float> raw = {3.75f, -3.75f, 200, -200, 1e30f, NAN, -0.9f, 65504};
    const auto t = store<float16, signed char>(*ctx, s, tokens<float16>(raw), nullptr, &st);
    ASSERT_EQ(st, 0);
    codes.clear();
    for (int i = 0; i < 8; ++i) codes.push_back(t[size_t(i * kD)]);
    // 1e30 is infinity in float16: beyond the 32-bit range, 0; 65504 & 0xFF = 0xE0.
    EXPECT_EQ(codes, (std::vector<int>{3, -3, -56, 56, 0, 0, 0, -32}));
  }
}

TEST_F(SlotCache, StoreValuesAndScalesOnTheirOwn) {
  const int64_t n = 2, cache = 2 * kD;
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    Arr<float16> k(*ctx, tokens<float16>({2.5f, 7})), v(*ctx, tokens<float16>({-1.5f, 3}));
    Arr<int> lod(*ctx, {0, 2}), slot(*ctx, {0}), off(*ctx, {0});
    Arr<float> ks(*ctx, std::vector<float>(kD, 2.0f));
    Buf<signed char> kc(*ctx, cache), vc(*ctx, cache);
    // value given, v_cache null: keys only, value gets no region check.
    ASSERT_EQ((infer_ops::store_kv_cache<float16, signed char>(
                  ctx, k.get(), v.get(), kc.get(), nullptr, slot.get(), off.get(), lod.get(),
                  ks.get(), nullptr, 1, n, 1, 2, 1, kD)),
              0);
    ryx_wait(ctx->ryx_stream);
    EXPECT_EQ(kc.read()[0], 5);
    // Keys quantised, values truncated: value_scale null is never read.
    ASSERT_EQ((infer_ops::store_kv_cache<float16, signed char>(
                  ctx, k.get(), v.get(), kc.get(), vc.get(), slot.get(), off.get(), lod.get(),
                  ks.get(), nullptr, 1, n, 1, 2, 1, kD)),
              0);
    ryx_wait(ctx->ryx_stream);
    EXPECT_EQ(vc.read()[0], -1);
    EXPECT_EQ(vc.read()[kD], 3);
  }
}

TEST_F(SlotCache, StoreRefusals) {
  struct Row {
    const char* what;
    std::vector<int> lod, slot, offset;
    int64_t token_num, slots, max_seq_len, head_dim;
    bool null_key_scale_only;
    int line;
    std::vector<std::string> texts;
    bool cpu_only;  // a check of host index arrays
  };
  const std::vector<Row> rows = {
      {"head_dim 96", {0, 1}, {0}, {0}, 1, 1, 4, 96, false, 241, {"0", "==", "1"}, false},
      {"first offset below 0", {-1, 1}, {0}, {0}, 2, 1, 4, 64, false, 267, {"-1", ">=", "0"}, true},
      {"decreasing offsets", {0, 2, 1}, {0, 1}, {0, 0}, 2, 2, 4, 64, false, 267, {"1", ">=", "2"}, true},
      {"past the rows", {0, 3}, {0}, {0}, 2, 1, 4, 64, false, 267, {"3", "<=", "2"}, true},
      {"negative slot", {0, 1}, {-1}, {0}, 1, 1, 4, 64, false, 267, {"-1", ">=", "0"}, true},
      {"slot past the cache", {0, 1}, {1}, {0}, 1, 1, 4, 64, false, 267, {"1", "<", "1"}, true},
      {"negative offset", {0, 1}, {0}, {-2}, 1, 1, 4, 64, false, 267, {"-2", ">=", "0"}, true},
      {"past the slot's end", {0, 3}, {0}, {2}, 3, 1, 4, 64, false, 267, {"5", "<=", "4"}, true},
  };
  for (Context* ctx : {&cpu, &dev}) {
    for (const Row& row : rows) {
      if (row.cpu_only && ctx == &dev) continue;
      SCOPED_TRACE(row.what);
      const int64_t batch = int64_t(row.slot.size());
      Buf<float16> k(*ctx, size_t(row.token_num * row.head_dim));
      Arr<int> lod(*ctx, row.lod), slot(*ctx, row.slot), off(*ctx, row.offset);
      Buf<float16> cache(*ctx, size_t(row.slots * row.max_seq_len * row.head_dim));
      ctx->_max_debug_level = 1;
      diag::clear(ctx);
      EXPECT_EQ((infer_ops::store_kv_cache<float16, float16>(
                    ctx, k.get(), nullptr, cache.get(), nullptr, slot.get(), off.get(), lod.get(),
                    nullptr, nullptr, batch, row.token_num, row.slots, row.max_seq_len, 1,
                    row.head_dim)),
                1);
      ctx->_max_debug_level = 0;
      expect_fail(*ctx, kStore, row.line, row.texts);
      if (row.line == 241) {
        EXPECT_TRUE(diag::traces(ctx).empty()) << "refused before its trace";
      }
      EXPECT_TRUE(cache.untouched());
    }
  }
}

// The kernel tests the device arrays itself: a sequence outside its slot is
// skipped, the others land, and the stream's next wait reports the fault.
TEST_F(SlotCache, KernelsSkipAndFault) {
  Arr<float16> k(dev, tokens<float16>({1, 2, 3}));
  Arr<int> lod(dev, {0, 1, 3}), slot(dev, {0, 5}), off(dev, {0, 0});
  Buf<float16> cache(dev, 2 * 4 * kD);
  ASSERT_EQ((infer_ops::store_kv_cache<float16, float16>(
                &dev, k.get(), nullptr, cache.get(), nullptr, slot.get(), off.get(), lod.get(),
                nullptr, nullptr, 2, 3, 2, 4, 1, kD)),
            0);
  EXPECT_NE(ryx_wait(dev.ryx_stream), 0);
  const auto c = cache.read();
  EXPECT_EQ(float(c[0]), 1.0f);
  EXPECT_EQ(c[4 * kD].x, 0xA5A5);
  // The load bounds its offsets by the output rows.
  Buf<float16> out(dev, 2 * kD);
  Arr<int> lod2(dev, {0, 3});
  ASSERT_EQ((infer_ops::load_kv_cache<float16, float16, int>(
                &dev, cache.get(), out.get(), slot.get(), off.get(), lod2.get(), nullptr, 2, 1, 2,
                4, 1, kD)),
            0);
  EXPECT_NE(ryx_wait(dev.ryx_stream), 0);
  EXPECT_TRUE(out.untouched());
}

TEST_F(SlotCache, DeviceTypesAndLaunch) {
  Arr<bfloat16> k(dev, tokens<bfloat16>({1})), v(dev, tokens<bfloat16>({2}));
  Arr<int> lod(dev, {0, 1}), slot(dev, {0}), off(dev, {0});
  Arr<float> s(dev, std::vector<float>(kD, 1.0f));
  Buf<signed char> kc(dev, 4 * kD), vc(dev, 4 * kD);
  ASSERT_EQ((infer_ops::store_kv_cache<bfloat16, signed char>(
                &dev, k.get(), v.get(), kc.get(), vc.get(), slot.get(), off.get(), lod.get(),
                s.get(), s.get(), 1, 1, 1, 4, 1, kD)),
            0);
  ASSERT_EQ((infer_ops::store_cache_quant<bfloat16>(&dev, k.get(), v.get(), kc.get(), vc.get(),
                                                    s.get(), s.get(), lod.get(), off.get(), 1, 4,
                                                    1, kD)),
            0);
  Buf<bfloat16> out(dev, kD);
  ASSERT_EQ((infer_ops::load_kv_cache<signed char, bfloat16, int>(
                &dev, kc.get(), out.get(), slot.get(), off.get(), lod.get(), s.get(), 1, 1, 1, 4,
                1, kD)),
            0);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  const auto& l = launch_spy::launches();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].kernel, "ryx3::store_kv_cache<bfloat16, signed char>");
  EXPECT_EQ(l[1].kernel, "ryx3::store_cache_quant<bfloat16>");
  EXPECT_EQ(l[2].kernel, "ryx3::infer_load_kv_cache<signed char, bfloat16, int>");
  for (const auto& x : l) {
    EXPECT_EQ(x.clusters, dev._ncluster);
    EXPECT_EQ(x.cores, 64);
  }
  EXPECT_EQ(l[0].at<long>(104), kD);
  // The quantising store's four sizes are int32 at 64, 68, 72 and 76.
  EXPECT_EQ(l[1].block.size(), 80u);
  EXPECT_EQ(l[1].at<int>(64), 1);
  EXPECT_EQ(l[1].at<int>(68), 4);
  EXPECT_EQ(l[1].at<int>(72), 1);
  EXPECT_EQ(l[1].at<int>(76), kD);
  EXPECT_EQ(float(out.read()[0]), 1.0f);

  // RYX2 refuses with 4 after its checks; RYX4 has no path (4, where the
  // operator once returned 0 without work).
  for (DeviceType type : {RYX2, RYX4}) {
    SCOPED_TRACE(type);
    Context other(type);
    const int dt = type == RYX2 ? RYX_DEVICE_RYX2 : RYX_DEVICE_RYX3;
    op_test::DeviceArray<bfloat16> a(tokens<bfloat16>({1}), dt), b(4 * kD, dt);
    op_test::DeviceArray<signed char> q(4 * kD, dt);
    op_test::DeviceArray<int> il(std::vector<int>{0, 1}, dt), iz(std::vector<int>{0}, dt);
    op_test::DeviceArray<float> fs(std::vector<float>(kD, 1.0f), dt);
    const int line_store = type == RYX2 ? 211 : 280, line_quant = type == RYX2 ? 118 : 177,
              line_load = type == RYX2 ? 381 : 461;
    EXPECT_EQ((infer_ops::store_kv_cache<bfloat16, bfloat16>(&other, a.p, nullptr, b.p, nullptr,
                                                             iz.p, iz.p, il.p, nullptr, nullptr, 1,
                                                             1, 1, 4, 1, kD)),
              4);
    op_test::expect_report(&other, "unimplement", kStore, line_store);
    EXPECT_EQ((infer_ops::store_cache_quant<bfloat16>(&other, a.p, a.p, q.p, q.p, fs.p, fs.p, il.p,
                                                      iz.p, 1, 4, 1, kD)),
              4);
    op_test::expect_report(&other, "unimplement", kQuant, line_quant);
    EXPECT_EQ((infer_ops::load_kv_cache<signed char, bfloat16, int>(
                  &other, q.p, b.p, iz.p, iz.p, il.p, fs.p, 1, 1, 1, 4, 1, kD)),
              4);
    op_test::expect_report(&other, "unimplement", kLoad, line_load);
    EXPECT_TRUE(q.all_zero());
  }
}

TEST_F(SlotCache, StoreCacheQuantRules) {
  // x_lod {0, 2, 2, 5}, offset {3, 0, 1}, 1 head of kD channels, multiplier 1.
  const std::vector<float> x = {0.5f, -0.5f, 2.5f, 126.5f, -128.4f};
  const std::vector<float> ones(kD, 1.0f);
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    Arr<float> k(*ctx, tokens<float>(x)), v(*ctx, tokens<float>({127.6f, -300, 0, 1, 2}));
    Arr<float> s(*ctx, ones), zero(*ctx, std::vector<float>(kD, 0.0f));
    Arr<int> lod(*ctx, {0, 2, 2, 5}), off(*ctx, {3, 0, 1});
    Buf<signed char> kc(*ctx, 3 * 6 * kD), vc(*ctx, 3 * 6 * kD);
    ASSERT_EQ((infer_ops::store_cache_quant<float>(ctx, k.get(), v.get(), kc.get(), vc.get(),
                                                   s.get(), s.get(), lod.get(), off.get(), 3, 6,
                                                   1, kD)),
              0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    const auto kq = kc.read(), vq = vc.read();
    const auto at = [&](const std::vector<signed char>& c, int row, int pos) {
      return int(c[size_t((row * 6 + pos) * kD)]);
    };
    EXPECT_EQ((std::vector<int>{at(kq, 0, 3), at(kq, 0, 4), at(kq, 2, 1), at(kq, 2, 2), at(kq, 2, 3)}),
              (std::vector<int>{1, -1, 3, 127, -128}));
    EXPECT_EQ(at(vq, 0, 3), 127);
    EXPECT_EQ(at(vq, 0, 4), -128);
    // Row 1 has no tokens: untouched.
    EXPECT_EQ(int(kq[size_t(6 * kD)]), int(static_cast<signed char>(0xA5)));
    // A zero multiplier stores 0 for every finite element.
    ASSERT_EQ((infer_ops::store_cache_quant<float>(ctx, k.get(), v.get(), kc.get(), vc.get(),
                                                   zero.get(), zero.get(), lod.get(), off.get(), 3,
                                                   6, 1, kD)),
              0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    EXPECT_EQ(int(kc.read()[size_t(3 * kD)]), 0);
  }
}

TEST_F(SlotCache, StoreCacheQuantRefusals) {
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    Buf<float16> k(*ctx, kD);
    Buf<float> s(*ctx, kD);
    Arr<int> lod(*ctx, std::vector<int>(2049, 0));
    Buf<signed char> kc(*ctx, 2048 * kD);
    const auto call = [&](const float16* kp, const float16* vp, int64_t batch, int64_t max_seq_len) {
      diag::clear(ctx);
      return infer_ops::store_cache_quant<float16>(ctx, kp, vp, kc.get(), kc.get(), s.get(),
                                                   s.get(), lod.get(), lod.get(), batch,
                                                   max_seq_len, 1, kD);
    };
    EXPECT_EQ(call(k.get(), k.get(), 2047, 1), 0);
    ryx_wait(ctx->ryx_stream);
    EXPECT_EQ(call(k.get(), k.get(), 2048, 1), 1);
    expect_fail(*ctx, kQuant, 150, {"2048", "<", "2048"});
    EXPECT_EQ(call(nullptr, k.get(), 4, 1), 1);
    expect_fail(*ctx, kQuant, 153, {"ptr(0)", "!=", "nullptr"});
    EXPECT_EQ(call(k.get(), nullptr, 4, 1), 1);
    expect_fail(*ctx, kQuant, 154, {"ptr(0)", "!=", "nullptr"});
    EXPECT_EQ(call(k.get(), k.get(), 0, 1), 1);
    expect_region(*ctx, "k_cache");
  }
  // The kernel's sizes are int32: a longer row is refused, not cut off.
  Buf<float16> k(dev, kD);
  Buf<float> s(dev, kD);
  Arr<int> lod(dev, {0, 0}), off(dev, {0});
  Buf<signed char> kc(dev, 64);
  launch_spy::clear();
  EXPECT_EQ((infer_ops::store_cache_quant<float16>(&dev, k.get(), k.get(), kc.get(), kc.get(),
                                                   s.get(), s.get(), lod.get(), off.get(), 1,
                                                   int64_t(1) << 31, 1, 1)),
            1);
  expect_fail(dev, kQuant, 124, {"2147483648", "<=", "2147483647"});
  EXPECT_TRUE(launch_spy::launches().empty());
}

TEST_F(SlotCache, LoadExamplesAndRoundTrip) {
  // slot_id {2, 0}, offset {5, 0}, x_lod {0, 3, 4}: rows 0-2 from slot 2 at
  // positions 5-7, row 3 from slot 0 at position 0, for each of 2 heads.
  const int64_t heads = 2, L = 8, slots = 3, row = heads * kD;
  std::vector<float> cache(size_t(slots * L * row));
  for (size_t i = 0; i < cache.size(); ++i) cache[i] = float(i % 2039) - 1000.0f;
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    Arr<bfloat16> c(*ctx, op_test::of_floats<bfloat16>(cache));
    Arr<int> slot(*ctx, {2, 0}), off(*ctx, {5, 0}), lod(*ctx, {0, 3, 4});
    Buf<bfloat16> out(*ctx, size_t(5 * row));
    ASSERT_EQ((infer_ops::load_kv_cache<bfloat16, bfloat16, int>(
                  ctx, c.get(), out.get(), slot.get(), off.get(), lod.get(), nullptr, 5, 2, slots,
                  L, heads, kD)),
              0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    const auto o = out.read();
    const auto src = [&](int64_t s, int64_t h, int64_t p) {
      return float(bfloat16(cache[size_t(((s * heads + h) * L + p) * kD + 7)]));
    };
    for (int64_t h = 0; h < heads; ++h) {
      for (int t = 0; t < 3; ++t) EXPECT_EQ(float(o[size_t((t * heads + h) * kD + 7)]), src(2, h, 5 + t));
      EXPECT_EQ(float(o[size_t((3 * heads + h) * kD + 7)]), src(0, h, 0));
    }
    EXPECT_EQ(o[size_t(4 * row)].x, 0xA5A5) << "rows past x_lod[batch] stay";
    // int8: -128 x 0.5 = -64, 127 x 0.25 = 31.75.
    Arr<signed char> q(*ctx, std::vector<signed char>{-128, 127});
    std::vector<float> inv(2, 0.5f);
    inv[1] = 0.25f;
    Arr<float> si(*ctx, inv);
    Arr<int> one_lod(*ctx, {0, 1}), zero(*ctx, {0});
    Buf<float16> h(*ctx, 2);
    // A head of two channels: the load has no head_dim rule.
    ASSERT_EQ((infer_ops::load_kv_cache<signed char, float16, int>(
                  ctx, q.get(), h.get(), zero.get(), zero.get(), one_lod.get(), si.get(), 1, 1, 1,
                  1, 1, 2)),
              0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    EXPECT_EQ(op_test::to_floats(h.read()), (std::vector<float>{-64, 31.75f}));
    // An int8 load without multipliers fails its region; a 16-bit one takes none.
    diag::clear(ctx);
    EXPECT_EQ((infer_ops::load_kv_cache<signed char, float16, int>(
                  ctx, q.get(), h.get(), zero.get(), zero.get(), one_lod.get(), nullptr, 1, 1, 1,
                  1, 1, 2)),
              1);
    expect_region(*ctx, "k_scale_inv");
    EXPECT_EQ((infer_ops::load_kv_cache<float16, float16, int>(
                  ctx, h.get(), h.get() + 1, zero.get(), zero.get(), one_lod.get(), nullptr, 0, 0,
                  1, 1, 1, 1)),
              1);
    expect_region(*ctx, "k");
  }
}

// Store then load with the same places returns the stored rows bit for bit,
// two calls back to back with no wait between them.
TEST_F(SlotCache, StoreThenLoad) {
  const int64_t heads = 3, L = 16, slots = 5;
  const std::vector<int> lod = {0, 4, 4, 13}, slot = {3, 1, 0}, off = {12, 2, 3};
  std::mt19937 rng(3);
  std::vector<uint16_t> bits(size_t(13 * heads * kD));
  for (auto& b : bits) b = uint16_t(rng());
  std::vector<float16> key;
  for (uint16_t b : bits) key.push_back(float16(b, float16::from_bits_t{}));
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    Arr<float16> k(*ctx, key);
    Arr<int> l(*ctx, lod), s(*ctx, slot), o(*ctx, off);
    Buf<float16> cache(*ctx, size_t(slots * heads * L * kD)), out(*ctx, key.size());
    ASSERT_EQ((infer_ops::store_kv_cache<float16, float16>(
                  ctx, k.get(), nullptr, cache.get(), nullptr, s.get(), o.get(), l.get(), nullptr,
                  nullptr, 3, 13, slots, L, heads, kD)),
              0);
    ASSERT_EQ((infer_ops::load_kv_cache<float16, float16, int>(
                  ctx, cache.get(), out.get(), s.get(), o.get(), l.get(), nullptr, 13, 3, slots, L,
                  heads, kD)),
              0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    const auto back = out.read();
    for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i].x, bits[i]) << i;
  }
}

}  // namespace

namespace {

// Every half between -128.5 and 127.5, its two float neighbours, the
// integers and the awkward values, quantised by the host and by the kernel
// (whose row tail past a multiple of 16 takes the scalar rule): the same
// codes.
TEST_F(SlotCache, QuantisationAtEveryTie) {
  // The limits, NaN and products far outside the int32 range (whose plain
  // conversion is the integer indefinite), first in whole vectors and again
  // in the row's tail.
  const std::vector<float> outside{NAN, -NAN, INFINITY, -INFINITY, 2147483648.0f,
                                   -2147483648.0f, 2147483520.0f, -2147483520.0f, 3e9f, -3e9f,
                                   FLT_MAX, -FLT_MAX, 1e20f, -1e20f, 128.0f, -129.0f};
  std::vector<float> x = outside;
  for (int k = -129; k <= 128; ++k) {
    const float h = float(k) + 0.5f;
    x.insert(x.end(), {float(k), h, std::nextafter(h, -1e9f), std::nextafter(h, 1e9f)});
  }
  x.insert(x.end(), {0.49999997f, -0.49999997f, 1e-40f, -0.0f, 3});
  x.insert(x.end(), outside.begin(), outside.end());
  const int64_t d = int64_t(x.size());  // not a multiple of 16
  std::vector<std::vector<signed char>> got;
  for (Context* ctx : {&cpu, &dev}) {
    Arr<float> k(*ctx, x), s(*ctx, std::vector<float>(size_t(d), 1.0f));
    Arr<int> lod(*ctx, {0, 1}), off(*ctx, {0});
    Buf<signed char> kc(*ctx, size_t(d)), vc(*ctx, size_t(d));
    ASSERT_EQ(infer_ops::store_cache_quant<float>(ctx, k.get(), k.get(), kc.get(), vc.get(),
                                                   s.get(), s.get(), lod.get(), off.get(), 1, 1, 1,
                                                   d),
              0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    got.push_back(kc.read());
  }
  for (size_t i = 0; i < x.size(); ++i) {
    const float c = std::isnan(x[i]) ? 0 : std::min(127.0f, std::max(-128.0f, x[i]));
    const int want = std::isnan(x[i]) ? 0 : int(std::round(c));
    EXPECT_EQ(int(got[0][i]), want) << x[i];
    EXPECT_EQ(int(got[1][i]), want) << x[i];
  }
}

}  // namespace
