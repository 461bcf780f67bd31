// store_paged_kv_cache and load_paged_kv_cache: the element rules with and
// without scales, the check order (the head-size test before the trace),
// slots beyond the cache refused on the host and faulted on the device, and
// the load's chunks of 8192 tokens.
#include <cmath>
#include <numeric>

#include "kernels/cache/paged_cache.h"
#include "paged_test.h"

namespace {

using namespace quarn::ryx::api;
using paged_test::Buf;
namespace diag = quarn::ryx::api::diag;

constexpr const char* kStore = "infer_ops/src/wrapper/cache/store_paged_kv_cache";
constexpr const char* kLoad = "infer_ops/src/wrapper/cache/load_paged_kv_cache";

class StoreLoad : public paged_test::Fixture {};

// One token of one head of 64 channels into slot 1 of a 2-block cache of
// block size 1; returns the stored row.
template <class T, class TC>
std::vector<TC> store_row(Context* ctx, const std::vector<float>& x, const float* scale,
                          bool value_side, int* status = nullptr) {
  Buf<T> key(*ctx, 64), value(*ctx, 64);
  Buf<TC> kc(*ctx, 128), vc(*ctx, 128);
  Buf<float> s(*ctx, 64);
  Buf<int32_t> slots(*ctx, 1);
  std::vector<float> row = x;
  row.resize(64, 0.0f);
  key.put(op_test::of_floats<T>(row));
  value.put(op_test::of_floats<T>(row));
  if (scale) s.put(std::vector<float>(64, *scale));
  slots.put({1});
  const int st = infer_ops::store_paged_kv_cache<T, TC>(
      ctx, key.get(), value_side ? value.get() : nullptr, kc.get(), vc.get(), slots.get(),
      scale ? s.get() : nullptr, nullptr, 1, 1, 64, 2, 1);
  EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
  if (status) *status = st;
  else EXPECT_EQ(st, 0);
  const auto c = kc.read();
  EXPECT_EQ(value_side, !vc.untouched());
  return std::vector<TC>(c.begin() + 64, c.begin() + 64 + int64_t(x.size()));
}

TEST_F(StoreLoad, StoreRulesByCacheTypeAndScale) {
  const float half = 0.5f;
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    // int8 with scale 0.5: halves away from zero, -128 reachable, NaN 0.
    EXPECT_EQ((store_row<float16, int8_t>(ctx, {3, -3, 255, -600, NAN, 1, -1}, &half, true)),
              (std::vector<int8_t>{2, -2, 127, -128, 0, 1, -1}));
    // int8 without scale: truncated, the low eight bits kept.
    EXPECT_EQ((store_row<bfloat16, int8_t>(ctx, {200, -1.75f, INFINITY, -INFINITY, NAN, 3e9f, -129},
                                           nullptr, false)),
              (std::vector<int8_t>{-56, -1, 0, 0, 0, 0, 127}));
    // A cache of the token type: the rounded product as a float, or the bits.
    const float s = 100.4f;
    auto r = store_row<float16, float16>(ctx, {1.0f, NAN, -2.0f}, &s, true);
    EXPECT_EQ(float(r[0]), 100.0f);
    EXPECT_EQ(r[1].x, 0x0000) << "a NaN product stores +0";
    EXPECT_EQ(float(r[2]), -128.0f);
    auto b = store_row<bfloat16, bfloat16>(ctx, {1.5f, -0.0f}, nullptr, false);
    EXPECT_EQ(b[0].x, bfloat16(1.5f).x);
    EXPECT_EQ(b[1].x, 0x8000);
  }
}

TEST_F(StoreLoad, StoreRefusalsInOrder) {
  // head_dim not a multiple of 64: before the trace and the regions.
  for (Context* ctx : {&cpu, &dev}) {
    diag::clear(ctx);
    ctx->_max_debug_level = 0xF0FFFF;
    Buf<float16> x(*ctx, 96), c(*ctx, 96);
    Buf<int32_t> slots(*ctx, 1);
    EXPECT_EQ((infer_ops::store_paged_kv_cache<float16, float16>(
                  ctx, x.get(), nullptr, c.get(), nullptr, slots.get(), nullptr, nullptr, 1, 1, 96,
                  1, 1)),
              1);
    op_test::expect_report(op_test::only_report(ctx), "compare_fail", kStore, 142, {"0", "==", "1"});
    EXPECT_TRUE(diag::traces(ctx).empty());
    ctx->_max_debug_level = 0;
  }
  struct Row {
    const char* what;
    int64_t tokens;
    bool scale_alone_null;  // a key scale outside the device's memory, no value scale
    int32_t slot;
    bool cpu_only;
    const char* kind;
    int line;
    std::vector<std::string> texts;
  };
  const std::vector<Row> rows = {
      {"no tokens", 0, false, 0, false, "invalid_memory", 150, {"key"}},
      {"a key scale of its own", 1, true, 0, false, "invalid_memory", 150, {"key_scale"}},
      {"a slot at the bound", 1, false, 8, true, "compare_fail", 163, {"8", "<", "8"}},
  };
  for (const Row& r : rows)
    for (Context* ctx : {&cpu, &dev}) {
      if (r.cpu_only && ctx == &dev) continue;
      // A scale's region on the host is only its pointer: the device's map
      // refuses an address outside its memory.
      if (r.scale_alone_null && ctx == &cpu) continue;
      SCOPED_TRACE(std::string(r.what) + (ctx == &cpu ? " CPU" : " RYX3"));
      diag::clear(ctx);
      Buf<float16> x(*ctx, 64);
      Buf<int8_t> c(*ctx, 512);
      Buf<int32_t> slots(*ctx, 1);
      slots.put({r.slot});
      // The key scale is checked on its own: the value side gives none.
      const float* ks = r.scale_alone_null ? reinterpret_cast<const float*>(0x1000) : nullptr;
      EXPECT_EQ((infer_ops::store_paged_kv_cache<float16, int8_t>(
                    ctx, x.get(), x.get(), c.get(), c.get(), slots.get(), ks, nullptr, r.tokens, 1,
                    64, 4, 2)),
                1);
      op_test::expect_report(op_test::only_report(ctx), r.kind, kStore, r.line, r.texts);
      EXPECT_TRUE(c.untouched());
    }
  paged_test::expect_unimplemented(kStore, 170, [](Context* ctx, void* p) {
    auto* f = static_cast<float16*>(p);
    return infer_ops::store_paged_kv_cache<float16, float16>(
        ctx, f, nullptr, f, nullptr, static_cast<int32_t*>(p), nullptr, nullptr, 1, 1, 64, 1, 1);
  });
}

// Slots beyond the cache on the device: the row is skipped, the fault comes
// at the next wait; negative slots are skipped quietly on both kernels.
TEST_F(StoreLoad, DeviceSkipsSlotsOutsideTheCache) {
  Buf<float16> x(dev, 128), c(dev, 256), y(dev, 128);
  Buf<int32_t> slots(dev, 2);
  x.put(op_test::of_floats<float16>(std::vector<float>(128, 1.0f)));
  slots.put({-1, 3});
  EXPECT_EQ((infer_ops::store_paged_kv_cache<float16, float16>(
                &dev, x.get(), nullptr, c.get(), nullptr, slots.get(), nullptr, nullptr, 2, 1, 64,
                2, 1)),
            0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  EXPECT_TRUE(c.untouched());
  EXPECT_EQ((infer_ops::load_paged_kv_cache<float16, float16, int32_t>(
                &dev, c.get(), y.get(), slots.get(), nullptr, 2, 1, 64, 2, 1)),
            0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  EXPECT_TRUE(y.untouched());
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
}

TEST_F(StoreLoad, LoadRulesChecksAndChunks) {
  // int8 entries times the inverse scale; a cache of the token type copied.
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    Buf<int8_t> c(*ctx, 2 * 96);
    Buf<float16> y(*ctx, 96);
    Buf<float> inv(*ctx, 96);
    Buf<int32_t> slots(*ctx, 1);
    std::vector<int8_t> row(192);
    for (int i = 0; i < 192; ++i) row[size_t(i)] = int8_t(i - 96);
    c.put(row);
    inv.put(std::vector<float>(96, 0.25f));
    slots.put({1});
    // head_dim 96: the load has no multiple-of-64 test.
    EXPECT_EQ((infer_ops::load_paged_kv_cache<int8_t, float16, int32_t>(
                  ctx, c.get(), y.get(), slots.get(), inv.get(), 1, 1, 96, 2, 1)),
              0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    const auto got = op_test::to_floats(y.read());
    for (int d = 0; d < 96; ++d) EXPECT_EQ(got[size_t(d)], float(d) * 0.25f);
    diag::clear(ctx);
    EXPECT_EQ((infer_ops::load_paged_kv_cache<int8_t, float16, int32_t>(
                  ctx, c.get(), y.get(), slots.get(), nullptr, 1, 1, 96, 2, 1)),
              1);
    op_test::expect_report(op_test::only_report(ctx), "invalid_memory", kLoad, 118,
                           {"k_scale_inv"});
  }
  diag::clear(&cpu);
  Buf<float16> c(cpu, 64), y(cpu, 64);
  Buf<int32_t> slots(cpu, 1);
  slots.put({1});
  EXPECT_EQ((infer_ops::load_paged_kv_cache<float16, float16, int32_t>(
                &cpu, c.get(), y.get(), slots.get(), nullptr, 1, 1, 64, 1, 1)),
            1);
  op_test::expect_report(op_test::only_report(&cpu), "compare_fail", kLoad, 126, {"1", "<", "1"});
  EXPECT_TRUE(y.untouched());
  // 20000 tokens: launches of 8192, 8192 and 3616 at offsets 0, 8192, 16384.
  const int64_t n = 20000;
  Buf<bfloat16> dc(dev, size_t(n)), dy(dev, size_t(n));
  Buf<int32_t> ds(dev, size_t(n));
  std::vector<int32_t> s(static_cast<size_t>(n));
  std::iota(s.begin(), s.end(), 0);
  ds.put(s);
  launch_spy::clear();
  EXPECT_EQ((infer_ops::load_paged_kv_cache<bfloat16, bfloat16, int32_t>(
                &dev, dc.get(), dy.get(), ds.get(), nullptr, n, 1, 1, n, 1)),
            0);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  const auto& l = launch_spy::launches();
  ASSERT_EQ(l.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(l[i].kernel, "ryx3::infer_load_paged_kv_cache<bfloat16, bfloat16, int>");
    EXPECT_EQ(l[i].at<long>(32), i < 2 ? 8192 : 3616);
    EXPECT_EQ(l[i].at<bfloat16*>(8), dy.get() + 8192 * i);
    EXPECT_EQ(l[i].at<int32_t*>(16), ds.get() + 8192 * i);
  }
  EXPECT_EQ(dy.read()[19999].x, dc.read()[19999].x);
  paged_test::expect_unimplemented(kLoad, 133, [](Context* ctx, void* p) {
    auto* f = static_cast<float16*>(p);
    return infer_ops::load_paged_kv_cache<float16, float16, int32_t>(
        ctx, f, f, static_cast<int32_t*>(p), nullptr, 1, 1, 64, 1, 1);
  });
}

}  // namespace
