// concat_and_cache_mla and gather_cache: the row width limits in both size
// spellings, slot addressing and tokens without a slot, the "kv_cache" region,
// the refusals and their order, the gather's block-table walk with its host
// checks and device limits, kernel faults at the next wait, launch shapes,
// and the fused gather of a written cache against the separate one.
#include <numeric>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "framework/elem_types.h"
#include "seq_cache_test.h"

namespace {

using namespace seq_cache_test;
using op_test::CpuAndDevice;
constexpr const char* kMla = "infer_ops/src/wrapper/cache/concat_and_cache_mla";
constexpr const char* kGather = "infer_ops/src/wrapper/cache/gather_cache";

std::vector<float> iota_f(size_t n, float first) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

class Mla : public CpuAndDevice {};

// One call of the float16 form with sizes written TS.
template <class TID, class TS>
int mla(Context& ctx, const Buf<float16>& kv_c, const Buf<float16>& k_pe, const Buf<TID>& slots,
        Buf<float16>& cache, int64_t n, int64_t r, int64_t p, int64_t bs) {
  return infer_ops::concat_and_cache_mla<float16, TID, TS>(&ctx, kv_c.get(), k_pe.get(),
                                                           slots.get(), cache.get(), TS(n), TS(r),
                                                           TS(p), TS(bs));
}

TEST_F(Mla, SlotRowsAndTokensWithoutSlot) {
  // Token 0 goes to slot 37 (block 2, offset 5 of 16), token 1 has no slot,
  // token 2 goes to slot 3.
  const int64_t r = 3, p = 2, w = r + p, bs = 16, rows = 64;
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    Arr<float16> kv_c(*ctx, op_test::of_floats<float16>(iota_f(9, 1)));
    Arr<float16> k_pe(*ctx, op_test::of_floats<float16>(iota_f(6, 100)));
    Arr<long> slots(*ctx, {37, -1, 3});
    Buf<float16> cache(*ctx, size_t(rows * w));
    ASSERT_EQ((mla<long, long>(*ctx, kv_c, k_pe, slots, cache, 3, r, p, bs)), 0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    const auto c = cache.read();
    const auto row = [&](int64_t s) {
      std::vector<float> v;
      for (int64_t j = 0; j < w; ++j) v.push_back(float(c[size_t(s * w + j)]));
      return v;
    };
    EXPECT_EQ(row(37), (std::vector<float>{1, 2, 3, 100, 101}));
    EXPECT_EQ(row(3), (std::vector<float>{7, 8, 9, 104, 105}));
    // Nothing else was written: token 1's rows stay as they were.
    int written = 0;
    for (const float16& h : c) written += h.x != 0xA5A5;
    EXPECT_EQ(written, 2 * w);
  }
}

TEST_F(Mla, LaterTokenWinsOnTheHost) {
  Arr<float16> kv_c(cpu, op_test::of_floats<float16>({1, 2}));
  Arr<float16> k_pe(cpu, op_test::of_floats<float16>({3, 4}));
  Arr<int> slots(cpu, {5, 5});
  Buf<float16> cache(cpu, 8 * 2);
  ASSERT_EQ((mla<int, long>(cpu, kv_c, k_pe, slots, cache, 2, 1, 1, 8)), 0);
  EXPECT_EQ(op_test::to_floats(cache.read())[10], 2.0f);
  EXPECT_EQ(op_test::to_floats(cache.read())[11], 4.0f);
}

// Row width limits of each element type, with the sum printed in the size type's text.
template <class T, class TS>
void width_case(Context& ctx, int64_t limit) {
  SCOPED_TRACE(std::string(infer_ops::fw::type_name<T>()) + (std::is_same_v<TS, long> ? " long" : " long long"));
  for (int64_t width : {limit, limit + 1}) {
    Buf<T> kv_c(ctx, size_t(width - 1)), k_pe(ctx, 1), cache(ctx, size_t(width));
    Arr<int> slots(ctx, {0});
    diag::clear(&ctx);
    const int st = infer_ops::concat_and_cache_mla<T, int, TS>(
        &ctx, kv_c.get(), k_pe.get(), slots.get(), cache.get(), TS(1), TS(width - 1), TS(1), TS(1));
    ryx_wait(ctx.ryx_stream);
    if (width == limit) {
      EXPECT_EQ(st, 0);
    } else {
      EXPECT_EQ(st, 1);
      expect_fail(ctx, kMla, 136, {std::to_string(width), "<=", std::to_string(limit)});
      EXPECT_TRUE(cache.untouched());
    }
  }
}

TEST_F(Mla, RowWidthLimits) {
  for (Context* ctx : {&cpu, &dev}) {
    width_case<float, long>(*ctx, 1536);
    width_case<float, long long>(*ctx, 1536);
    width_case<float16, long>(*ctx, 3072);
    width_case<bfloat16, long long>(*ctx, 3072);
    width_case<signed char, long>(*ctx, 6144);
    width_case<signed char, long long>(*ctx, 6144);
  }
}

TEST_F(Mla, RefusalsInTheirOrder) {
  struct Row {
    const char* what;
    int64_t n, r, p, bs;
    bool null_cache;
    std::string region;  // the invalid region, or empty for a compare failure
    int line;
    std::vector<std::string> texts;
  };
  const std::vector<Row> rows = {
      {"no tokens", 0, 4, 2, 16, false, "kv_c", 0, {}},
      {"no latent part", 3, 0, 2, 16, false, "kv_c", 0, {}},
      {"no rotary part", 3, 4, 0, 16, false, "k_pe", 0, {}},
      {"no cache", 3, 4, 2, 16, true, "kv_cache", 0, {}},
      {"block size 0", 3, 4, 2, 0, false, "", 138, {"0", ">=", "1"}},
      {"negative block size", 3, 4, 2, -4, false, "", 138, {"-4", ">=", "1"}},
  };
  for (Context* ctx : {&cpu, &dev}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      Buf<float16> kv_c(*ctx, 12), k_pe(*ctx, 6), cache(*ctx, 64 * 6);
      Arr<int> slots(*ctx, {0, 1, 2});
      diag::clear(ctx);
      const int st = infer_ops::concat_and_cache_mla<float16, int, long>(
          ctx, kv_c.get(), k_pe.get(), slots.get(), row.null_cache ? nullptr : cache.get(), row.n,
          row.r, row.p, row.bs);
      EXPECT_EQ(st, 1);
      if (row.region.empty()) expect_fail(*ctx, kMla, row.line, row.texts);
      else expect_region(*ctx, row.region.c_str());
      EXPECT_TRUE(cache.untouched());
    }
  }
  EXPECT_EQ((infer_ops::concat_and_cache_mla<float16, int, long>(nullptr, nullptr, nullptr, nullptr,
                                                                 nullptr, 1, 1, 1, 1)),
            1);
}

// The cache region covers max(num_tokens, block_size) rows: 64 rows for 3
// tokens and blocks of 64, 100 rows for 100 tokens.
TEST_F(Mla, CacheRegionRows) {
  for (int64_t n : {3, 100}) {
    const int64_t rows = std::max<int64_t>(n, 64);
    Buf<float> kv_c(dev, size_t(n * 2)), k_pe(dev, size_t(n));
    std::vector<int> ids(static_cast<size_t>(n));
    std::iota(ids.begin(), ids.end(), 0);
    Arr<int> slots(dev, ids);
    // A cache one row short sits at the end of the device arena's valid
    // range only by accident, so the test reads the logged region instead.
    Buf<float> cache(dev, size_t(rows * 3));
    dev._max_debug_level = 1;
    diag::set_check_precision(&dev, true);
    diag::clear(&dev);
    ASSERT_EQ((infer_ops::concat_and_cache_mla<float, int, long>(
                  &dev, kv_c.get(), k_pe.get(), slots.get(), cache.get(), n, 2, 1, 64)),
              0);
    dev._max_debug_level = 0;
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    const auto traces = diag::traces(&dev);
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back(), "concat_and_cache_mla<float, int>(\"GM\", \"GM\", \"GM\", \"GM\", " +
                                 std::to_string(n) + ", 2, 1, 64)");
  }
  // On the CPU a null cache with those rows fails its region; a cache of
  // max(n, block_size) rows is enough.
  Buf<float> kv_c(cpu, 6), k_pe(cpu, 3), cache(cpu, 64 * 3);
  Arr<long long> slots(cpu, {63, 0, 5});
  EXPECT_EQ((infer_ops::concat_and_cache_mla<float, long long, long long>(
                &cpu, kv_c.get(), k_pe.get(), slots.get(), cache.get(), 3LL, 2LL, 1LL, 64LL)),
            0);
}

TEST_F(Mla, TraceNamesAndDeviceTypes) {
  Buf<bfloat16> kv_c(dev, 4), k_pe(dev, 2), cache(dev, 16 * 3);
  Arr<long long> slots(dev, {1, 2});
  dev._max_debug_level = 1;
  diag::clear(&dev);
  ASSERT_EQ((infer_ops::concat_and_cache_mla<bfloat16, long long, long long>(
                &dev, kv_c.get(), k_pe.get(), slots.get(), cache.get(), 2LL, 2LL, 1LL, 16LL)),
            0);
  dev._max_debug_level = 0;
  EXPECT_EQ(diag::traces(&dev).back(),
            "concat_and_cache_mla<bfloat16, unknown>(\"GM\", \"GM\", \"GM\", \"GM\", 2, 2, 1, 16)");
  // One tensor-engine launch of the kernel of 64-bit ids.
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  const auto& l = launch_spy::launches()[0];
  EXPECT_EQ(l.kernel, "ryx3::infer_concat_and_cache_mla<bfloat16, long, long>");
  EXPECT_EQ(l.clusters, dev._nqtu);
  EXPECT_EQ(l.cores, 8);
  EXPECT_EQ(l.at<long>(56), 16);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);

  // RYX2 refuses at the start of its device path; RYX4 (whose address map
  // takes these buffers as global memory) has no path.
  Context ryx2(RYX2);
  Buf<bfloat16> a(RYX2, 4), b(RYX2, 2), c(RYX2, 48);
  Buf<long long> s(RYX2, 2);
  EXPECT_EQ((infer_ops::concat_and_cache_mla<bfloat16, long long, long long>(
                &ryx2, a.get(), b.get(), s.get(), c.get(), 2LL, 2LL, 1LL, 16LL)),
            1);
  expect_fail(ryx2, kMla, 92, {"0", "==", "1"});
  EXPECT_TRUE(c.untouched());
  Context ryx4(RYX4);
  EXPECT_EQ((infer_ops::concat_and_cache_mla<bfloat16, long long, long long>(
                &ryx4, kv_c.get(), k_pe.get(), slots.get(), cache.get(), 2LL, 2LL, 1LL, 16LL)),
            4);
  op_test::expect_report(&ryx4, "unimplement", kMla, 152);
}

TEST_F(Mla, DeviceSkipsNegativeSlotsWithoutFault) {
  Arr<float> kv_c(dev, {1, 2}), k_pe(dev, {3, 4});
  Arr<int> slots(dev, {-5, 1});
  Buf<float> cache(dev, 8 * 2);
  ASSERT_EQ((infer_ops::concat_and_cache_mla<float, int, long long>(
                &dev, kv_c.get(), k_pe.get(), slots.get(), cache.get(), 2LL, 1LL, 1LL, 8LL)),
            0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  const auto c = cache.read();
  EXPECT_EQ(c[2], 2.0f);
  EXPECT_EQ(c[3], 4.0f);
}

// ---------------------------------------------------------------------------
// gather_cache

class Gather : public CpuAndDevice {};

struct GatherOut {
  int status;
  std::vector<float> kv_c, k_pe;
};

// Separate caches of `blocks` blocks of B rows, row i holding latent values
// 10 i, 10 i + 1 and rotary value -i.
GatherOut gather(Context& ctx, const std::vector<int>& lod, const std::vector<int>& table,
                 int64_t b, int64_t m, bool fused, int64_t blocks = 8) {
  const int64_t rows = blocks * b, r = 2, p = 1;
  std::vector<float> latent, rotary, both;
  for (int64_t i = 0; i < rows; ++i) {
    latent.insert(latent.end(), {float(10 * i), float(10 * i + 1)});
    rotary.push_back(float(-i));
    both.insert(both.end(), {float(10 * i), float(10 * i + 1), float(-i)});
  }
  Arr<float> lc(ctx, latent), pc(ctx, rotary), fc(ctx, both);
  Arr<int> bt(ctx, table);
  const int64_t total = lod.empty() ? 0 : lod.back();
  Buf<float> kv_c(ctx, size_t(std::max<int64_t>(total, 1) * r)),
      k_pe(ctx, size_t(std::max<int64_t>(total, 1) * p));
  const VectorParam<int> seq_lod{lod.data(), int64_t(lod.size()), nullptr};
  diag::clear(&ctx);
  const int st =
      fused ? infer_ops::gather_cache<float, int>(&ctx, fc.get(), kv_c.get(), k_pe.get(), r, p,
                                                  seq_lod, bt.get(), b, m)
            : infer_ops::gather_cache<float, int>(&ctx, lc.get(), pc.get(), kv_c.get(), k_pe.get(),
                                                  r, p, seq_lod, bt.get(), b, m);
  ryx_wait(ctx.ryx_stream);
  return {st, op_test::to_floats(kv_c.read()), op_test::to_floats(k_pe.read())};
}

TEST_F(Gather, BlockTableWalk) {
  // B 2, M 3, lod {0, 3, 4}, rows {5, 1, u} and {7, u, u}: output rows 0-1
  // from cache rows 10-11, row 2 from cache row 2, row 3 from cache row 14.
  const int u = 1000;
  for (Context* ctx : {&cpu, &dev}) {
    for (bool fused : {false, true}) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU" : "RYX3") + (fused ? " fused" : " separate"));
      const GatherOut o = gather(*ctx, {0, 3, 4}, {5, 1, u, 7, u, u}, 2, 3, fused);
      ASSERT_EQ(o.status, 0);
      EXPECT_EQ(o.k_pe, (std::vector<float>{-10, -11, -2, -14}));
      EXPECT_EQ(o.kv_c, (std::vector<float>{100, 101, 110, 111, 20, 21, 140, 141}));
    }
  }
}

TEST_F(Gather, Refusals) {
  struct Row {
    const char* what;
    std::vector<int> lod, table;
    int64_t b, m;
    std::string region;
    int line;
    std::vector<std::string> texts;
  };
  const std::vector<Row> rows = {
      {"one offset: no rows", {0}, {1}, 2, 1, "kv_c", 0, {}},
      {"no block-table entries", {0, 2}, {1}, 2, 0, "block_table", 0, {}},
      {"block size 0", {0, 2}, {1}, 0, 1, "", 716, {"0", ">=", "1"}},
      {"first offset below 0", {-2, 2}, {1, 2}, 2, 2, "", 717, {"-2", ">=", "0"}},
      {"decreasing offsets", {0, 3, 2}, {1, 2, 3, 4}, 2, 2, "", 720, {"2", ">=", "3"}},
      {"more blocks than a table row", {0, 5}, {1, 2}, 2, 2, "", 723, {"3", "<=", "2"}},
  };
  for (Context* ctx : {&cpu, &dev}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      const GatherOut o = gather(*ctx, row.lod, row.table, row.b, row.m, false);
      EXPECT_EQ(o.status, 1);
      if (row.region.empty()) expect_fail(*ctx, kGather, row.line, row.texts);
      else expect_region(*ctx, row.region.c_str());
      for (float f : o.kv_c) EXPECT_EQ(std::bit_cast<uint32_t>(f), 0xA5A5A5A5u);
    }
  }
  // A negative block id: refused on the host before any copy; skipped by
  // the kernel, which reports a fault at the next wait.
  const GatherOut o = gather(cpu, {0, 2, 4}, {1, -3}, 2, 1, false);
  EXPECT_EQ(o.status, 1);
  expect_fail(cpu, kGather, 732, {"-3", ">=", "0"});
  for (float f : o.kv_c) EXPECT_EQ(std::bit_cast<uint32_t>(f), 0xA5A5A5A5u);
  // No host entries.
  Buf<float> c(cpu, 8), kv_c(cpu, 8), k_pe(cpu, 8);
  Arr<int> bt(cpu, {0});
  EXPECT_EQ((infer_ops::gather_cache<float, int>(&cpu, c.get(), kv_c.get(), k_pe.get(), 2, 1,
                                                VectorParam<int>{nullptr, 2, nullptr}, bt.get(), 2,
                                                1)),
            1);
  expect_fail(cpu, kGather, 705, {"ptr(0)", "!=", "nullptr"});
  const std::vector<int> none;
  EXPECT_EQ((infer_ops::gather_cache<float, int>(&cpu, c.get(), kv_c.get(), k_pe.get(), 2, 1,
                                                VectorParam<int>{none.data(), 0, nullptr}, bt.get(),
                                                2, 1)),
            1);
}

TEST_F(Gather, DeviceFaultOnNegativeBlockId) {
  Arr<float> cache(dev, iota_f(16 * 3, 0));
  Buf<float> kv_c(dev, 8), k_pe(dev, 4);
  Arr<int> bt(dev, {1, -3});
  const std::vector<int> lod = {0, 2, 4};
  ASSERT_EQ((infer_ops::gather_cache<float, int>(&dev, cache.get(), kv_c.get(), k_pe.get(), 2, 1,
                                                VectorParam<int>{lod.data(), 3, nullptr}, bt.get(),
                                                2, 1)),
            0);
  EXPECT_NE(ryx_wait(dev.ryx_stream), 0);
  // The first sequence landed; the second's rows were skipped.
  const auto out = kv_c.read();
  EXPECT_EQ(out[0], 6.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(out[4]), 0xA5A5A5A5u);
}

TEST_F(Gather, DeviceLimits) {
  // 4096 offsets pass, 4097 do not; 4 x 15360 table entries pass, 15361 do not.
  for (int entries : {4096, 4097}) {
    std::vector<int> lod(size_t(entries), 0);
    lod.back() = 1;
    std::vector<int> table(size_t(entries - 1), 0);
    const GatherOut o = gather(dev, lod, table, 2, 1, true);
    if (entries == 4096) {
      EXPECT_EQ(o.status, 0);
    } else {
      EXPECT_EQ(o.status, 1);
      expect_fail(dev, kGather, 741, {"16388", "<=", "16384"});
    }
  }
  for (int64_t m : {15360, 15361}) {
    std::vector<int> table(size_t(4 * m), 0);
    const GatherOut o = gather(dev, {0, 1, 2, 3, 4}, table, 2, m, false);
    if (m == 15360) {
      EXPECT_EQ(o.status, 0);
    } else {
      EXPECT_EQ(o.status, 1);
      expect_fail(dev, kGather, 743, {std::to_string(4 * m * 4), "<=", "245760"});
    }
  }
  // The host has no such limit.
  std::vector<int> lod(4097, 0);
  lod.back() = 1;
  EXPECT_EQ(gather(cpu, lod, std::vector<int>(4096, 0), 2, 1, true).status, 0);
}

TEST_F(Gather, LaunchAndTrace) {
  dev._max_debug_level = 1;
  const GatherOut o = gather(dev, {0, 3}, {2, 3}, 2, 2, true);
  dev._max_debug_level = 0;
  ASSERT_EQ(o.status, 0);
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  const auto& l = launch_spy::launches()[0];
  EXPECT_EQ(l.kernel, "ryx3::infer_gather_cache_fused<float, int, 2048>");
  EXPECT_EQ(l.clusters, dev._ncluster);
  EXPECT_EQ(l.cores, 64);
  EXPECT_EQ(l.at<long>(48), 1);  // batch
  EXPECT_EQ(diag::traces(&dev).back(),
            "gather_cache<float, int>(\"GM\", \"GM\", \"GM\", \"GM\", {0, 3}, 2, 1, 2, 2, " +
                ("l3_size=" + std::to_string(dev._l3_mgr._size)) + ")");
  // Other device types: 4 after the regions.
  Context ryx2(RYX2);
  Buf<float> c(RYX2, 8), kv_c(RYX2, 8), k_pe(RYX2, 8);
  Buf<int> bt(RYX2, 2);
  const std::vector<int> lod = {0, 3};
  EXPECT_EQ((infer_ops::gather_cache<float, int>(&ryx2, c.get(), kv_c.get(), k_pe.get(), 2, 1,
                                                VectorParam<int>{lod.data(), 2, nullptr}, bt.get(),
                                                2, 2)),
            4);
  op_test::expect_report(&ryx2, "unimplement", kGather, 738);
}

// The fused gather of a cache that concat_and_cache_mla wrote equals the
// separate gather of the two parts, with permuted slots and block ids. Part
// widths below, across and at whole 64-byte vectors; nothing is written past
// the output rows.
TEST_F(Gather, FusedOnAWrittenCacheEqualsSeparate) {
  struct Widths {
    int64_t r, p;
  };
  for (Widths w : {Widths{8, 4}, Widths{37, 33}, Widths{96, 32}, Widths{65, 1}}) {
    const int64_t r = w.r, p = w.p, b = 4, blocks = 12, m = 3, slack = 40;
    const std::vector<int> lens = {5, 0, 12, 1};
    std::vector<int> lod{0};
    for (int n : lens) lod.push_back(lod.back() + n);
    const int total = lod.back();
    std::vector<int> perm(blocks);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), std::mt19937(7));
    std::vector<int> table(size_t(lens.size() * m)), slots;
    for (size_t i = 0; i < table.size(); ++i) table[i] = perm[i];
    for (size_t s = 0; s < lens.size(); ++s)
      for (int t = 0; t < lens[s]; ++t)
        slots.push_back(table[s * m + size_t(t / b)] * int(b) + t % int(b));
    std::vector<float> lat, rot;
    for (int i = 0; i < total * r; ++i) lat.push_back(float(i % 256) * 0.5f);
    for (int i = 0; i < total * p; ++i) rot.push_back(-float(i % 256));
    // Output rows and the untouched elements after them.
    auto rows_of = [](const Buf<bfloat16>& out, size_t n) {
      std::vector<bfloat16> v = out.read();
      const bool rest = std::all_of(v.begin() + std::ptrdiff_t(n), v.end(), [](bfloat16 x) {
        uint16_t bits;
        std::memcpy(&bits, &x, 2);
        return bits == (op_test::kMarker << 8 | op_test::kMarker);
      });
      EXPECT_TRUE(rest) << "written past the output rows";
      v.resize(n);
      return op_test::to_floats(v);
    };
    for (Context* ctx : {&cpu, &dev}) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU" : "RYX3") + " r " + std::to_string(r) +
                   " p " + std::to_string(p));
      Arr<bfloat16> kv_c_in(*ctx, op_test::of_floats<bfloat16>(lat)),
          k_pe_in(*ctx, op_test::of_floats<bfloat16>(rot));
      Arr<int> slot(*ctx, slots), bt(*ctx, table);
      Buf<bfloat16> cache(*ctx, size_t(blocks * b * (r + p)));
      ASSERT_EQ((infer_ops::concat_and_cache_mla<bfloat16, int, long>(
                    ctx, kv_c_in.get(), k_pe_in.get(), slot.get(), cache.get(), total, r, p, b)),
                0);
      // No wait between the write and the gather: both are ordered on the stream.
      Buf<bfloat16> lc(*ctx, size_t(blocks * b * r)), pc(*ctx, size_t(blocks * b * p));
      const VectorParam<int> seq_lod{lod.data(), int64_t(lod.size()), nullptr};
      Buf<bfloat16> a1(*ctx, size_t(total * r + slack)), a2(*ctx, size_t(total * p + slack));
      ASSERT_EQ((infer_ops::gather_cache<bfloat16, int>(ctx, cache.get(), a1.get(), a2.get(), r,
                                                       p, seq_lod, bt.get(), b, m)),
                0);
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      EXPECT_EQ(rows_of(a1, size_t(total * r)), lat);
      EXPECT_EQ(rows_of(a2, size_t(total * p)), rot);
      // The separate overload over caches holding the same parts.
      std::vector<bfloat16> rows = cache.read(), lrows, prows;
      for (int64_t i = 0; i < blocks * b; ++i) {
        lrows.insert(lrows.end(), rows.begin() + i * (r + p), rows.begin() + i * (r + p) + r);
        prows.insert(prows.end(), rows.begin() + i * (r + p) + r,
                     rows.begin() + (i + 1) * (r + p));
      }
      lc.put(lrows);
      pc.put(prows);
      Buf<bfloat16> b1(*ctx, size_t(total * r + slack)), b2(*ctx, size_t(total * p + slack));
      ASSERT_EQ((infer_ops::gather_cache<bfloat16, int>(ctx, lc.get(), pc.get(), b1.get(),
                                                       b2.get(), r, p, seq_lod, bt.get(), b, m)),
                0);
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      EXPECT_EQ(rows_of(b1, size_t(total * r)), lat);
      EXPECT_EQ(rows_of(b2, size_t(total * p)), rot);
    }
  }
}

}  // namespace
