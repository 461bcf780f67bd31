// Slot-mapped writes: reshape_and_cache, reshape_and_cache_cast and
// reshape_and_cache_quant. Rows land where their slots say on both paths,
// left-out tokens are skipped, refusals come in order with their lines and
// leave the caches as they were, and the launches carry the arguments and
// the kernel the sizes choose.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "kernels/cache/paged_cache.h"
#include "paged_test.h"

namespace {

using namespace quarn::ryx::api;
using paged_test::Buf;
using paged_test::kernels_started;
using paged_test::of_bits;
namespace diag = quarn::ryx::api::diag;

constexpr const char* kRac = "infer_ops/src/wrapper/cache/reshape_and_cache";
constexpr const char* kCast = "infer_ops/src/wrapper/cache/reshape_and_cache_cast";
constexpr const char* kQuant = "infer_ops/src/wrapper/cache/reshape_and_cache_quant";

class SlotWrite : public paged_test::Fixture {};

// 3 tokens of 2 heads, key rows of 3 and value rows of 2, blocks of 2
// positions, 3 blocks: slot 5 is the last row of the last block, -1 leaves
// token 1 out, slot 0 the first row.
struct Small {
  static constexpr int64_t kTokens = 3, kHeads = 2, kKd = 3, kVd = 2, kBs = 2, kBlocks = 3;
  std::vector<float> k, v;
  std::vector<long> slots{5, -1, 0};
  Small() : k(kTokens * kHeads * kKd), v(kTokens * kHeads * kVd) {
    std::iota(k.begin(), k.end(), 1.0f);
    std::iota(v.begin(), v.end(), 100.0f);
  }
  // The expected cache: the marker everywhere but the rows written.
  template <class T>
  std::vector<T> expect(const std::vector<T>& before, const std::vector<float>& x, int64_t d) const {
    std::vector<T> c = before;
    for (int64_t t = 0; t < kTokens; ++t) {
      if (slots[size_t(t)] < 0) continue;
      const int64_t s = slots[size_t(t)];
      for (int64_t h = 0; h < kHeads; ++h)
        for (int64_t j = 0; j < d; ++j)
          c[size_t(((s / kBs * kHeads + h) * kBs + s % kBs) * d + j)] =
              T(x[size_t((t * kHeads + h) * d + j)]);
    }
    return c;
  }
};

TEST_F(SlotWrite, RowsLandAtTheirSlotsOnBothPaths) {
  const Small in;
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    for (bool values : {true, false}) {
      Buf<float16> k(*ctx, in.k.size()), v(*ctx, in.v.size());
      Buf<float16> kc(*ctx, size_t(Small::kBlocks * Small::kHeads * Small::kBs * Small::kKd));
      Buf<float16> vc(*ctx, size_t(Small::kBlocks * Small::kHeads * Small::kBs * Small::kVd));
      Buf<long> slots(*ctx, 3);
      k.put(op_test::of_floats<float16>(in.k));
      v.put(op_test::of_floats<float16>(in.v));
      slots.put(in.slots);
      const auto before = kc.read(), before_v = vc.read();
      EXPECT_EQ((infer_ops::reshape_and_cache<float16, long>(
                    ctx, k.get(), values ? v.get() : nullptr, kc.get(), vc.get(), slots.get(), 3,
                    Small::kBlocks, Small::kHeads, Small::kKd, Small::kVd, Small::kBs)),
                0);
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      const auto want_k = in.expect(before, in.k, Small::kKd);
      const auto got_k = kc.read();
      for (size_t i = 0; i < got_k.size(); ++i) EXPECT_EQ(got_k[i].x, want_k[i].x) << i;
      if (values) {
        const auto want_v = in.expect(before_v, in.v, Small::kVd);
        const auto got_v = vc.read();
        for (size_t i = 0; i < got_v.size(); ++i) EXPECT_EQ(got_v[i].x, want_v[i].x) << i;
      } else {
        EXPECT_TRUE(vc.untouched()) << "v null: only keys are written";
      }
    }
  }
}

// A decoding step's write (60 tokens of 8 heads of 128, keys and values: 240
// KiB) is made by the launch's first invocation alone, a larger one (200
// tokens, 800 KiB) dealt over the invocations: both land as the host writes
// them, bit for bit, a left-out token included.
TEST_F(SlotWrite, SmallAndLargeWritesAsTheHostMakesThem) {
  const int64_t heads = 8, d = 128, bs = 16, blocks = 16;
  for (int64_t tokens : {60, 200}) {
    SCOPED_TRACE(tokens);
    std::mt19937 gen(3);
    std::vector<long> slot_of(size_t(blocks * bs));
    std::iota(slot_of.begin(), slot_of.end(), 0L);
    std::shuffle(slot_of.begin(), slot_of.end(), gen);
    slot_of.resize(size_t(tokens));
    slot_of[size_t(tokens / 2)] = -1;
    std::vector<float> x(size_t(tokens * heads * d));
    for (float& f : x) f = float(int(gen() % 2001) - 1000) / 16.0f;
    std::vector<std::vector<float16>> caches;
    for (Context* ctx : {&cpu, &dev}) {
      Buf<float16> k(*ctx, x.size()), v(*ctx, x.size());
      Buf<float16> kc(*ctx, size_t(blocks * heads * bs * d)), vc(*ctx, size_t(blocks * heads * bs * d));
      Buf<long> slots(*ctx, size_t(tokens));
      k.put(op_test::of_floats<float16>(x));
      std::vector<float> neg(x.size());
      std::transform(x.begin(), x.end(), neg.begin(), [](float f) { return -f; });
      v.put(op_test::of_floats<float16>(neg));
      slots.put(slot_of);
      ASSERT_EQ((infer_ops::reshape_and_cache<float16, long>(ctx, k.get(), v.get(), kc.get(),
                                                             vc.get(), slots.get(), tokens, blocks,
                                                             heads, d, d, bs)),
                0);
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      caches.push_back(kc.read());
      caches.push_back(vc.read());
    }
    for (size_t c = 0; c < 2; ++c)
      for (size_t i = 0; i < caches[c].size(); ++i)
        ASSERT_EQ(caches[c + 2][i].x, caches[c][i].x) << c << " " << i;
  }
}

TEST_F(SlotWrite, LaterTokenWinsARepeatedSlotOnTheHost) {
  Buf<float> k(cpu, 2), kc(cpu, 4);
  Buf<int> slots(cpu, 2);
  k.put({1.0f, 2.0f});
  slots.put({3, 3});
  EXPECT_EQ((infer_ops::reshape_and_cache<float, int>(&cpu, k.get(), nullptr, kc.get(), nullptr,
                                                      slots.get(), 2, 4, 1, 1, 1, 1)),
            0);
  EXPECT_EQ(kc.read()[3], 2.0f);
}

// Refusals in check order, each before any write, on both contexts where
// the case reaches them there.
TEST_F(SlotWrite, RefusalsInOrderWithTheirLines) {
  struct Row {
    const char* what;
    int64_t tokens, blocks, heads, kd, vd, bs;
    bool null_slots, give_v;
    long slot;  // every token's slot
    bool cpu_only;
    int status;
    const char* kind;
    int line;
    std::vector<std::string> texts;
  };
  const std::vector<Row> rows = {
      {"no tokens", 0, 2, 1, 4, 4, 2, false, true, 0, false, 1, "invalid_memory", 84, {"k"}},
      {"value rows of none", 2, 2, 1, 4, 0, 2, false, true, 0, false, 1, "invalid_memory", 84, {"v"}},
      {"no slots", 2, 2, 1, 4, 4, 2, true, true, 0, false, 1, "invalid_memory", 84, {"slot_mapping"}},
      {"no cache blocks", 2, 0, 1, 4, 4, 2, false, true, 0, false, 1, "invalid_memory", 84, {"k_cache"}},
      {"a row width beyond 32 bits", 1, 1, 65536, 65536, 1, 1, false, false, 0, true, 1,
       "compare_fail", 90, {"4294967296", "<=", "2147483647"}},
      {"a slot at the bound", 2, 2, 1, 4, 4, 2, false, true, 4, true, 1, "compare_fail", 96,
       {"4", "<", "4"}},
  };
  for (const Row& r : rows) {
    for (Context* ctx : {&cpu, &dev}) {
      if (r.cpu_only && ctx == &dev) continue;
      SCOPED_TRACE(std::string(r.what) + (ctx == &cpu ? " CPU" : " RYX3"));
      diag::clear(ctx);
      Buf<float> k(*ctx, 16), v(*ctx, 16), kc(*ctx, 64), vc(*ctx, 64);
      Buf<long> slots(*ctx, 4);
      slots.put(std::vector<long>(4, r.slot));
      EXPECT_EQ((infer_ops::reshape_and_cache<float, long>(
                    ctx, k.get(), r.give_v ? v.get() : nullptr, kc.get(), r.give_v ? vc.get() : nullptr,
                    r.null_slots ? nullptr : slots.get(), r.tokens, r.blocks, r.heads, r.kd, r.vd,
                    r.bs)),
                r.status);
      op_test::expect_report(op_test::only_report(ctx), r.kind, kRac, r.line, r.texts);
      EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
      EXPECT_TRUE(kc.untouched() && vc.untouched());
    }
  }
  // Device types without a path, after the regions.
  paged_test::expect_unimplemented(kRac, 104, [](Context* ctx, void* p) {
    auto* f = static_cast<float*>(p);
    return infer_ops::reshape_and_cache<float, int>(ctx, f, nullptr, f, nullptr,
                                                    static_cast<int*>(p), 2, 2, 1, 2, 2, 2);
  });
}

// A negative slot is a token left out on both paths; the kernel gets the
// sizes as 32-bit values behind the five pointers, on all clusters.
TEST_F(SlotWrite, LaunchCarriesTheSizesAndSkipsLeftOutTokens) {
  Buf<bfloat16> k(dev, 8), kc(dev, 32);
  Buf<long> slots(dev, 2);
  k.put(op_test::of_floats<bfloat16>({1, 2, 3, 4, 5, 6, 7, 8}));
  slots.put({-7, 6});
  EXPECT_EQ((infer_ops::reshape_and_cache<bfloat16, long>(&dev, k.get(), nullptr, kc.get(),
                                                          nullptr, slots.get(), 2, 4, 1, 4, 9, 2)),
            0);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  const launch_spy::Launch& l = launch_spy::launches()[0];
  EXPECT_EQ(l.kernel, "ryx3::infer_reshape_and_cache<bfloat16, long>");
  EXPECT_EQ(l.clusters, dev._ncluster);
  EXPECT_EQ(l.cores, 64);
  EXPECT_EQ(l.block.size(), 60u);
  EXPECT_EQ(l.at<void*>(8), nullptr);
  EXPECT_EQ(l.at<int32_t>(40), 2);
  EXPECT_EQ(l.at<int32_t>(48), 4);
  EXPECT_EQ(l.at<int32_t>(52), 9);
  EXPECT_EQ(l.at<int32_t>(56), 2);
  const auto c = op_test::to_floats(kc.read());
  for (int j = 0; j < 4; ++j) EXPECT_EQ(c[size_t(24 + j)], float(5 + j));  // slot 6: block 3, offset 0
  int written = 0;
  for (size_t i = 0; i < c.size(); ++i) written += kc.read()[i].x != 0xA5A5;
  EXPECT_EQ(written, 4) << "token 0 is left out";
}

// Calls queued without a wait between them run in order.
TEST_F(SlotWrite, BackToBackCallsWithoutAWait) {
  std::vector<float> x(64);
  std::iota(x.begin(), x.end(), -20.0f);
  std::vector<std::vector<float16>> result;
  for (Context* ctx : {&cpu, &dev}) {
    Buf<float16> k(*ctx, 64), kc(*ctx, 256);
    Buf<int> s1(*ctx, 4), s2(*ctx, 4);
    k.put(op_test::of_floats<float16>(x));
    s1.put({0, 5, 9, 14});
    s2.put({5, 1, -1, 15});  // rewrites slot 5
    for (Buf<int>* s : {&s1, &s2})
      EXPECT_EQ((infer_ops::reshape_and_cache<float16, int>(ctx, k.get(), nullptr, kc.get(), nullptr,
                                                           s->get(), 4, 4, 2, 8, 8, 4)),
                0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    result.push_back(kc.read());
  }
  for (size_t i = 0; i < result[0].size(); ++i) EXPECT_EQ(result[0][i].x, result[1][i].x) << i;
}

// bfloat16 to float16, rounding to nearest even, overflow to infinity, NaN
// to 0x7E00 with its sign; 2^-15 flushes to +0 unless the float16 mode is
// "ryx3", which this test reads as the process has it.
TEST_F(SlotWrite, CastBitPatternsUnderTheProcessModes) {
  const bool keep = infer_ops::fp::fp16_keeps_subnormals();
  const std::vector<std::pair<uint16_t, uint16_t>> pairs = {
      {0x3FC0, 0x3E00}, {0x477F, 0x7BF8}, {0x4780, 0x7C00}, {0x3800, keep ? 0x0200 : 0x0000},
      {0x7FC1, 0x7E00}, {0xFFC0, 0xFE00}, {0x8000, 0x8000}, {0xB800, keep ? 0x8200 : 0x8000}};
  std::vector<bfloat16> in;
  for (auto [b, h] : pairs) in.push_back(of_bits<bfloat16>(b));
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    const size_t n = pairs.size();
    Buf<bfloat16> k(*ctx, n), v(*ctx, n);
    Buf<float16> kc(*ctx, 2 * n), vc(*ctx, 2 * n);
    Buf<int> slots(*ctx, 1);
    k.put(in);
    v.put(in);
    slots.put({1});
    EXPECT_EQ((infer_ops::reshape_and_cache_cast<bfloat16, float16, int>(
                  ctx, k.get(), v.get(), kc.get(), vc.get(), slots.get(), 1, 1, 1, int64_t(n),
                  int64_t(n), 2)),
              0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    const auto ck = kc.read(), cv = vc.read();
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(ck[n + i].x, pairs[i].second) << std::hex << pairs[i].first;
      EXPECT_EQ(cv[n + i].x, pairs[i].second) << std::hex << pairs[i].first;
      EXPECT_EQ(ck[i].x, 0xA5A5) << "slot 0 keeps its contents";
    }
  }
  diag::clear(&cpu);
  Buf<bfloat16> k(cpu, 2);
  Buf<float16> kc(cpu, 8);
  Buf<long> slots(cpu, 2);
  slots.put({7, 8});
  EXPECT_EQ((infer_ops::reshape_and_cache_cast<bfloat16, float16, long>(
                &cpu, k.get(), nullptr, kc.get(), nullptr, slots.get(), 2, 4, 1, 1, 1, 2)),
            1);
  op_test::expect_report(op_test::only_report(&cpu), "compare_fail", kCast, 100, {"8", "<", "8"});
  EXPECT_TRUE(kc.untouched());
}

template <class T, int MODE>
std::vector<int8_t> quant_once(Context* ctx, const std::vector<float>& x, int64_t heads,
                               int64_t d, const std::vector<float>& maxima) {
  const int64_t tokens = int64_t(x.size()) / (heads * d);
  Buf<T> k(*ctx, x.size()), v(*ctx, x.size());
  Buf<int8_t> kc(*ctx, x.size()), vc(*ctx, x.size());
  Buf<float> mk(*ctx, maxima.size()), mv(*ctx, maxima.size());
  Buf<int32_t> slots(*ctx, size_t(tokens));
  k.put(op_test::of_floats<T>(x));
  v.put(op_test::of_floats<T>(x));
  mk.put(maxima);
  mv.put(maxima);
  std::vector<int32_t> s(static_cast<size_t>(tokens));
  std::iota(s.begin(), s.end(), 0);
  slots.put(s);
  EXPECT_EQ((infer_ops::reshape_and_cache_quant<T, int8_t, MODE>(
                ctx, k.get(), v.get(), kc.get(), vc.get(), slots.get(), mk.get(), mv.get(), tokens,
                heads, d, d, 1)),
            0);
  EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
  const auto a = kc.read(), b = vc.read();
  EXPECT_EQ(a, b);
  return a;
}

// quant_fp32 against the scale: halves to even, the scale itself 127, a
// negative per-head scale flips the sign in mode 0; mode 2 takes the largest
// magnitude of twelve entries whatever the head count, NaN passed over.
TEST_F(SlotWrite, QuantCodesByMode) {
  std::vector<float> row = {2.5f, 3.5f, 127.0f, -127.0f, -2.5f, 300.0f, 0.0f, -0.0f, 1.0f,
                            -1.0f, 63.5f, 0.4f};
  std::vector<float> x = row;
  for (float f : row) x.push_back(f);  // head 1
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    const std::vector<int8_t> want = {2, 4, 127, -127, -2, 127, 0, 0, 1, -1, 64, 0};
    auto m0 = quant_once<float, 0>(ctx, x, 2, 12, {127.0f, -127.0f});
    for (size_t j = 0; j < 12; ++j) {
      EXPECT_EQ(m0[j], want[j]) << j;
      EXPECT_EQ(m0[12 + j], int8_t(-want[j])) << "negative scale, " << j;
    }
    // Four heads read all twelve entries: entry 11 (-127) is the scale.
    std::vector<float> four;
    for (int h = 0; h < 4; ++h) four.insert(four.end(), row.begin(), row.end());
    std::vector<float> twelve(12, 1.0f);
    twelve[5] = NAN;
    twelve[11] = -127.0f;
    auto m2 = quant_once<float16, 2>(ctx, four, 4, 12, twelve);
    for (size_t j = 0; j < 48; ++j) EXPECT_EQ(m2[j], want[j % 12]) << j;
  }
}

// Negative per-head bounds on long rows (600 elements, a partial vector at
// the end) and on every kind of element: NaN of either sign, infinities,
// zeros of both signs, subnormals, ties at the code boundaries and values
// past the clamp. The device codes them as the host does, both in a small
// write and in one large enough (2400 tokens, over 8 MiB of codes) that its
// rows go past the processor's caches.
template <class T>
void expect_negative_bounds_agree(Context* cpu, Context* dev, int64_t tokens) {
  constexpr int64_t kHeads = 3, kD = 600;
  const std::vector<float> maxima = {-3.0f, -0.02f, -127.0f};
  const std::vector<float> special = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-6f, -1e-6f,
                                      1e-40f, -1e-40f, 2.5f, -2.5f, 0.5f, -0.5f, 300.0f, -300.0f};
  std::vector<float> x(size_t(tokens * kHeads * kD));
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  for (size_t i = 0; i < x.size(); ++i) x[i] = i % 7 == 3 ? special[(i / 7) % special.size()] : u(rng);
  const auto want = quant_once<T, 0>(cpu, x, kHeads, kD, maxima);
  const auto got = quant_once<T, 0>(dev, x, kHeads, kD, maxima);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "element " << i;
}

TEST_F(SlotWrite, NegativeBoundsCodeAsTheHostDoes) {
  for (int64_t tokens : {2, 2400}) {
    SCOPED_TRACE(tokens);
    {
      SCOPED_TRACE("float16");
      expect_negative_bounds_agree<float16>(&cpu, &dev, tokens);
    }
    {
      SCOPED_TRACE("bfloat16");
      expect_negative_bounds_agree<bfloat16>(&cpu, &dev, tokens);
    }
    {
      SCOPED_TRACE("float");
      expect_negative_bounds_agree<float>(&cpu, &dev, tokens);
    }
  }
}

TEST_F(SlotWrite, QuantHeadSizeChecksAndKernelChoice) {
  // The host path needs rows of twelve: keys first.
  for (auto [kd, vd, texts] : {std::tuple{11, 12, std::vector<std::string>{"11", ">=", "12"}},
                               std::tuple{12, 11, std::vector<std::string>{"11", ">=", "12"}}}) {
    diag::clear(&cpu);
    Buf<float> k(cpu, 12), v(cpu, 12), mk(cpu, 1), mv(cpu, 1);
    Buf<int8_t> kc(cpu, 12), vc(cpu, 12);
    Buf<int32_t> slots(cpu, 1);
    slots.put({0});
    EXPECT_EQ((infer_ops::reshape_and_cache_quant<float, int8_t, 0>(
                  &cpu, k.get(), v.get(), kc.get(), vc.get(), slots.get(), mk.get(), mv.get(), 1, 1,
                  kd, vd, 1)),
              1);
    op_test::expect_report(op_test::only_report(&cpu), "compare_fail", kQuant, kd == 11 ? 58 : 59,
                           texts);
    EXPECT_TRUE(kc.untouched() && vc.untouched());
  }
  // The device has no head-size check; 65280 tokens take the small kernel.
  for (int64_t tokens : {int64_t(65280), int64_t(65281)}) {
    launch_spy::clear();
    Buf<float16> k(dev, size_t(tokens)), v(dev, size_t(tokens));
    Buf<int8_t> kc(dev, size_t(tokens)), vc(dev, size_t(tokens));
    Buf<float> mk(dev, 12), mv(dev, 12);
    Buf<int32_t> slots(dev, size_t(tokens));
    std::vector<int32_t> s(static_cast<size_t>(tokens));
    std::iota(s.rbegin(), s.rend(), 0);
    slots.put(s);
    mk.put(std::vector<float>(12, 1.0f));
    mv.put(std::vector<float>(12, 1.0f));
    EXPECT_EQ((infer_ops::reshape_and_cache_quant<float16, int8_t, 2>(
                  &dev, k.get(), v.get(), kc.get(), vc.get(), slots.get(), mk.get(), mv.get(),
                  tokens, 1, 1, 1, 1)),
              0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_EQ(kernels_started(),
              std::vector<std::string>{tokens == 65280
                                           ? "ryx3::infer_reshape_and_cache_quant_small<float16, signed char, 2>"
                                           : "ryx3::infer_reshape_and_cache_quant<float16, signed char, 2>"});
    EXPECT_EQ(launch_spy::launches()[0].block.size(), 96u);
  }
  // A block size below one is refused after the regions.
  diag::clear(&dev);
  Buf<float> k(dev, 12), mk(dev, 12);
  Buf<int8_t> kc(dev, 12);
  Buf<int32_t> slots(dev, 1);
  EXPECT_EQ((infer_ops::reshape_and_cache_quant<float, int8_t, 2>(
                &dev, k.get(), k.get(), kc.get(), kc.get(), slots.get(), mk.get(), mk.get(), 1, 1,
                12, 12, 0)),
            1);
  op_test::expect_report(op_test::only_report(&dev), "compare_fail", kQuant, 155, {"0", ">=", "1"});
}

}  // namespace
