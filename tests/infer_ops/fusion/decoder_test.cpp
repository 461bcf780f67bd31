// split_neox_cache_kv_decoder: the checks in order with their lines and the
// inputs it now refuses, the dispatch per instance and device type, the host
// path's steps and their failures, the worked cache addresses, the kernel's
// argument block and variants, launch and copy failures, the device indices
// the kernel bounds, and calls queued without a wait. Every output has
// guard bytes and nothing is written by a refused call.
#include <climits>
#include <functional>

#include "fusion_test.h"

namespace decoder_test {

using namespace quarn::ryx::api;
using namespace fusion_test;
using op_test::expect_report;
using op_test::only_report;

constexpr const char* kFile = "infer_ops/src/wrapper/fusion/split_neox_cache_kv_decoder";

struct Dec {
  std::vector<int> seq_lens{5, 1}, real_batch{2, 0};
  int64_t batch = 2, table_batch = 1, max_len = 8, q_heads = 2, kv_heads = 1, head_dim = 64;
  int64_t rows = 3, block_size = 4, mbps = 2;
  std::vector<int> table{10, 11, 12, 13, 14, 15};
  bool with_table = true, kv_out = true;
  std::string layout = "BLHD", cache_layout = "HLD", rope = "NEOX";
  int64_t blocks = 16;
  // Overrides of a pointer argument: null inputs, arrays without host entries.
  bool null_qkv = false, null_q = false, null_table_emb = false, null_v_out = false;
  bool host_less_lens = false;
  const int* device_lens = nullptr;  // a device copy the caller brings
  const int* device_table = nullptr;

  int64_t K() const { return kv_heads == -1 ? q_heads : kv_heads; }
  // Buffers for `heads` heads a token (at most 256: calls with more are
  // refused before any region).
  size_t rows_of(int64_t heads) const {
    return size_t(std::max<int64_t>(batch, 1) * std::clamp<int64_t>(heads, 1, 256) *
                  std::max<int64_t>(head_dim, 1));
  }
};

// One call's buffers on a context, outputs guarded.
template <class T = float16, class TR = float>
struct DecRun {
  const Dec d;
  Buf<T> qkv;
  Buf<TR> emb;
  Buf<int> table;
  Guarded<T> q, k, v, kc, vc;

  DecRun(const Context& ctx, const Dec& d)
      : d(d),
        qkv(ctx, d.rows_of(d.q_heads + 2 * std::max<int64_t>(d.K(), 0))),
        emb(ctx, size_t(2 * std::max<int64_t>(d.table_batch, 1) * std::max<int64_t>(d.max_len, 1) *
                        std::max<int64_t>(d.head_dim, 1))),
        table(ctx, std::max<size_t>(d.table.size(), 1)),
        q(ctx, d.rows_of(d.q_heads)),
        k(ctx, d.rows_of(d.K())),
        v(ctx, d.rows_of(d.K())),
        kc(ctx, cache_size(d)),
        vc(ctx, cache_size(d)) {
    qkv.put(seeded<T>(qkv.size(), 1));
    emb.put(seeded<TR>(emb.size(), 2, -1, 1));
    table.put(d.table);
  }
  static size_t cache_size(const Dec& d) {
    return size_t(d.blocks * std::clamp<int64_t>(d.K(), 1, 256) * std::max<int64_t>(d.block_size, 1) *
                  std::max<int64_t>(d.head_dim, 1));
  }
  int run(Context* ctx) const {
    const VectorParam<int> lens{d.host_less_lens ? nullptr : d.seq_lens.data(),
                                int64_t(d.seq_lens.size()), const_cast<int*>(d.device_lens)};
    const VectorParam<int> rb{d.real_batch.data(), int64_t(d.real_batch.size()), nullptr};
    const int* bt = d.device_table ? d.device_table : d.with_table ? table.get() : nullptr;
    return infer_ops::split_neox_cache_kv_decoder<T, TR, T, float, int>(
        ctx, d.null_qkv ? nullptr : qkv.get(), d.null_table_emb ? nullptr : emb.get(), bt,
        d.null_q ? nullptr : q.at(), d.kv_out ? k.at() : nullptr,
        d.kv_out && !d.null_v_out ? v.at() : nullptr, kc.at(), vc.at(), lens, rb, d.batch,
        d.table_batch, d.max_len, d.q_heads, d.kv_heads, d.head_dim, d.rows, d.block_size, d.mbps,
        d.layout, d.cache_layout, d.rope, nullptr, nullptr, nullptr, nullptr);
  }
  bool untouched() const {
    return q.untouched() && k.untouched() && v.untouched() && kc.untouched() && vc.untouched();
  }
  bool guards_intact() const {
    return q.guards_intact() && k.guards_intact() && v.guards_intact() && kc.guards_intact() &&
           vc.guards_intact();
  }
  // Head h of the cache row of block blk, slot s.
  std::vector<uint16_t> cache_row(const Guarded<T>& c, int64_t blk, int64_t h, int64_t s) const {
    const std::vector<T> all = c.inside();
    const int64_t at = ((blk * d.K() + h) * d.block_size + s) * d.head_dim;
    return bits_of(std::vector<T>(all.begin() + at, all.begin() + at + d.head_dim));
  }
};

class Decoder : public fusion_test::CpuAsRyx3 {};

struct Refusal {
  const char* what;
  std::function<void(Dec&)> change;
  const char* kind;
  int line;
  std::vector<std::string> texts;
  int status = 1;
  int on = 3;  // 1: CPU, 2: RYX3, 3: both
};

TEST_F(Decoder, RefusalsInOrderWriteNothing) {
  const std::vector<Refusal> rows = {
      {"batch above the rows", [](Dec& d) { d.batch = 5; d.rows = 4; }, "compare_fail", 479,
       {"5", "<=", "4"}},
      {"rows above 1024", [](Dec& d) { d.batch = 1; d.rows = 1025; }, "compare_fail", 480,
       {"1025", "<=", "1024"}},
      {"no sequences", [](Dec& d) { d.batch = 0; }, "compare_fail", 481, {"0", ">", "0"}},
      {"no table slices", [](Dec& d) { d.table_batch = 0; }, "compare_fail", 482, {"0", ">", "0"}},
      {"no table rows", [](Dec& d) { d.max_len = 0; }, "compare_fail", 483, {"0", ">", "0"}},
      {"no query heads", [](Dec& d) { d.q_heads = 0; }, "compare_fail", 484, {"0", ">", "0"}},
      {"no head elements", [](Dec& d) { d.head_dim = 0; }, "compare_fail", 485, {"0", ">", "0"}},
      {"no key heads", [](Dec& d) { d.kv_heads = 0; }, "compare_fail", 486, {"0", ">", "0"}},
      {"key heads beyond 32 bits", [](Dec& d) { d.kv_heads = 1LL << 32; }, "compare_fail", 486,
       {"4294967296", "<=", "2147483647"}},
      {"no qkv", [](Dec& d) { d.null_qkv = true; }, "invalid_memory", 488, {"qkv"}},
      {"no q_emb", [](Dec& d) { d.null_q = true; }, "invalid_memory", 489, {"q_emb"}},
      {"k_emb without v_out", [](Dec& d) { d.null_v_out = true; }, "compare_fail", 492,
       {"1", "==", "0"}},
      {"no rows", [](Dec& d) { d.real_batch = {}; }, "compare_fail", 493, {"0", ">", "0"}},
      {"a length more", [](Dec& d) { d.seq_lens = {5, 1, 1}; }, "compare_fail", 493,
       {"3", "==", "2"}},
      {"no lengths", [](Dec& d) { d.seq_lens = {}; }, "compare_fail", 493, {"0", "==", "2"}},
      {"a row more", [](Dec& d) { d.real_batch = {2, 0, 1}; }, "compare_fail", 493,
       {"3", "==", "2"}},
      {"lengths without host entries", [](Dec& d) { d.host_less_lens = true; }, "compare_fail",
       493, {"ptr(0)", "!=", "nullptr"}},
      {"lower-case mode", [](Dec& d) { d.rope = "neox"; }, "compare_fail", 499, {"0", "==", "1"}},
      {"no table", [](Dec& d) { d.null_table_emb = true; }, "invalid_memory", 503,
       {"rotary_pos_emb"}},
      {"layout BHLD", [](Dec& d) { d.layout = "BHLD"; }, "compare_fail", 524, {"0", "==", "1"}},
      {"cache layout BHLD", [](Dec& d) { d.cache_layout = "BHLD"; }, "compare_fail", 525,
       {"0", "==", "1"}},
      {"blocks of no slots", [](Dec& d) { d.block_size = 0; }, "compare_fail", 525,
       {"0", ">=", "1"}},
      {"rows of no blocks", [](Dec& d) { d.mbps = 0; }, "compare_fail", 525, {"0", ">=", "1"}},
      {"identity of two columns", [](Dec& d) { d.with_table = false; }, "compare_fail", 525,
       {"1", "==", "2"}},
      {"a length of 0", [](Dec& d) { d.seq_lens = {0, 1}; }, "compare_fail", 525,
       {"0", ">=", "1"}},
      {"beyond the table", [](Dec& d) { d.seq_lens = {9, 1}; d.mbps = 3; d.table.resize(9); },
       "compare_fail", 525, {"9", "<=", "8"}},
      {"beyond the row's blocks", [](Dec& d) { d.seq_lens = {5, 1}; d.block_size = 2; },
       "compare_fail", 525, {"5", "<=", "4"}},
      {"a negative row", [](Dec& d) { d.real_batch = {-1, 0}; }, "compare_fail", 525,
       {"-1", ">=", "0"}},
      {"a row past the table", [](Dec& d) { d.real_batch = {3, 0}; }, "compare_fail", 525,
       {"3", "<", "3"}},
      {"a negative block id", [](Dec& d) { d.table[5] = -2; }, "compare_fail", 305,
       {"-2", ">=", "0"}, 1, 1},
      {"host: heads of 96", [](Dec& d) { d.head_dim = 96; }, "unimplement", 236, {}, 4, 1},
      {"device: pairs per value", [](Dec& d) { d.rope = "HALF_HEAD_DIM"; }, "compare_fail", 414,
       {"1", "!=", "1"}, 1, 2},
      {"device: heads of 320", [](Dec& d) { d.head_dim = 320; }, "compare_fail", 416,
       {"320", "<=", "256"}, 1, 2},
      {"device: 65 key heads", [](Dec& d) { d.kv_heads = 65; }, "compare_fail", 417,
       {"65", "<=", "64"}, 1, 2},
      {"device: heads of 96", [](Dec& d) { d.head_dim = 96; }, "unimplement", 432, {}, 4, 2},
  };
  for (const Refusal& r : rows)
    for (Context* ctx : {&cpu, &dev}) {
      if (!(r.on & (ctx == &cpu ? 1 : 2))) continue;
      SCOPED_TRACE(std::string(r.what) + (ctx == &cpu ? " CPU" : " RYX3"));
      Dec d;
      r.change(d);
      DecRun<> c(*ctx, d);
      diag::clear(ctx);
      launch_spy::clear();
      EXPECT_EQ(c.run(ctx), r.status);
      expect_report(only_report(ctx), r.kind, kFile, r.line, r.texts);
      EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
      EXPECT_TRUE(c.untouched());
      EXPECT_TRUE(launch_spy::launches().empty());
    }
}

// Limits of the first checks: 1024 sequences pass, the key head count -1
// is the query head count (the trace keeps -1).
TEST_F(Decoder, LimitsAndKeyHeadsFromQueryHeads) {
  Dec d;
  d.batch = 1024, d.rows = 1024, d.mbps = 1, d.block_size = 8, d.blocks = 1024;
  d.seq_lens.assign(1024, 3), d.real_batch.resize(1024), d.table.resize(1024);
  for (int i = 0; i < 1024; ++i) d.real_batch[size_t(i)] = i, d.table[size_t(i)] = 1023 - i;
  for (Context* ctx : {&cpu, &dev}) {
    DecRun<> c(*ctx, d);
    EXPECT_EQ(c.run(ctx), 0);
  }
  Dec a, b;
  a.q_heads = b.q_heads = 2;
  a.kv_heads = -1, b.kv_heads = 2;
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    if (ctx == &dev) dev._max_debug_level = 1;
    DecRun<> ca(*ctx, a), cb(*ctx, b);
    ASSERT_EQ(ca.run(ctx), 0);
    if (ctx == &dev) {
      ASSERT_FALSE(diag::traces(&dev).empty());
      EXPECT_EQ(diag::traces(&dev).back(),
                "split_neox_cache_kv_decoder<float16, float, float16, float, int>(\"GM\", "
                "\"GM\", \"GM\", \"GM\", \"GM\", \"GM\", \"GM\", \"GM\", {5, 1}, {2, 0}, "
                "2, 1, 8, 2, -1, 64, 3, 4, 2, BLHD, HLD, NEOX, \"NULL\", \"NULL\", \"NULL\", "
                "\"NULL\")");
      dev._max_debug_level = 0;
    }
    ASSERT_EQ(cb.run(ctx), 0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_EQ(bits_of(ca.q.read()), bits_of(cb.q.read()));
    EXPECT_EQ(bits_of(ca.kc.read()), bits_of(cb.kc.read()));
    EXPECT_EQ(bits_of(ca.vc.read()), bits_of(cb.vc.read()));
  }
}

TEST_F(Decoder, DispatchPerInstanceAndDevice) {
  {
    DecRun<bfloat16, float> c(cpu, Dec{});
    EXPECT_EQ(c.run(&cpu), 4);
    expect_report(only_report(&cpu), "unimplement", kFile, 376);
    EXPECT_TRUE(c.untouched());
  }
  for (int which = 0; which < 2; ++which) {
    diag::clear(&cpu);
    const int st = which == 0 ? DecRun<float16, float16>(cpu, Dec{}).run(&cpu)
                              : DecRun<bfloat16, bfloat16>(cpu, Dec{}).run(&cpu);
    EXPECT_EQ(st, 4);
    expect_report(only_report(&cpu), "unimplement", kFile, 197);
  }
  // Devices without a path run every check first, then refuse. RYX1 has no
  // simulated memory, so its call is refused at the first region.
  for (DeviceType type : {RYX2, RYX4, RYX5}) {
    SCOPED_TRACE(int(type));
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    Dec d;
    DecRun<> c(type == RYX2 ? ctx : dev, d);
    EXPECT_EQ(c.run(&ctx), 4);
    expect_report(only_report(&ctx), "unimplement", kFile, 593);
    EXPECT_TRUE(c.untouched());
    Dec bad = d;
    bad.layout = "BHLD";
    DecRun<> b(type == RYX2 ? ctx : dev, bad);
    diag::clear(&ctx);
    EXPECT_EQ(b.run(&ctx), 1);
    expect_report(only_report(&ctx), "compare_fail", kFile, 524, {"0", "==", "1"});
  }
}

// block_size 4, two columns, table [10, 11], [12, 13], [14, 15]: sequence 0
// (row 2, position 4) lands in block 15 slot 0, sequence 1 (row 0, position
// 0) in block 10 slot 0; without k_emb and v_out the caches are the same.
TEST_F(Decoder, WorkedAddressesOnBothPaths) {
  for (Context* ctx : {&cpu, &dev})
    for (const char* rope : {"NEOX", "NORMAL"}) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU " : "RYX3 ") + rope);
      Dec d;
      d.rope = rope;
      DecRun<> c(*ctx, d);
      ASSERT_EQ(c.run(ctx), 0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      const std::vector<float16> k = c.k.inside(), v = c.v.inside();
      const auto row = [&](const std::vector<float16>& x, int64_t b) {
        return bits_of(std::vector<float16>(x.begin() + b * 64, x.begin() + (b + 1) * 64));
      };
      EXPECT_EQ(c.cache_row(c.kc, 15, 0, 0), row(k, 0));
      EXPECT_EQ(c.cache_row(c.kc, 10, 0, 0), row(k, 1));
      EXPECT_EQ(c.cache_row(c.vc, 15, 0, 0), row(v, 0));
      EXPECT_EQ(c.cache_row(c.vc, 10, 0, 0), row(v, 1));
      // The values are qkv's own third part.
      const std::vector<float16> qkv = c.qkv.read();
      EXPECT_EQ(row(v, 1), bits_of(std::vector<float16>(qkv.begin() + 4 * 64 + 3 * 64,
                                                        qkv.begin() + 4 * 64 + 4 * 64)));
      EXPECT_TRUE(c.guards_intact());
      // Only the two rows of each cache were written.
      std::vector<float16> kc = c.kc.inside();
      for (int64_t blk : {10, 15}) std::fill_n(kc.begin() + blk * 4 * 64, 64, float16());
      EXPECT_TRUE(std::all_of(kc.begin(), kc.end(), [](float16 x) {
        return x.x == 0 || x.x == 0xA5A5;
      }));
      Dec n = d;
      n.kv_out = false;
      DecRun<> cn(*ctx, n);
      ASSERT_EQ(cn.run(ctx), 0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      EXPECT_EQ(bits_of(cn.kc.read()), bits_of(c.kc.read()));
      EXPECT_EQ(bits_of(cn.vc.read()), bits_of(c.vc.read()));
      EXPECT_EQ(bits_of(cn.q.read()), bits_of(c.q.read()));
      EXPECT_TRUE(cn.k.untouched() && cn.v.untouched());
      // A null table with one column: sequence b in block real_batch[b].
      Dec id = d;
      id.with_table = false, id.mbps = 1, id.seq_lens = {4, 1};
      DecRun<> ci(*ctx, id);
      ASSERT_EQ(ci.run(ctx), 0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      EXPECT_EQ(ci.cache_row(ci.kc, 2, 0, 3), row(ci.k.inside(), 0));
      EXPECT_EQ(ci.cache_row(ci.vc, 0, 0, 0), row(ci.v.inside(), 1));
    }
}

// The host path's steps fail as their operators do: NeoX over 320 elements
// is refused by the rotation after the split (q_emb, k_emb and v_out hold the
// unrotated heads, the caches nothing); GPT-J over 320 and 65 key heads run.
TEST_F(Decoder, HostStepsAndTheirFailures) {
  Dec d;
  d.head_dim = 320;
  DecRun<> c(cpu, d);
  diag::clear(&cpu);
  EXPECT_EQ(c.run(&cpu), 1);
  const auto lines = report_lines(&cpu);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], std::make_pair(std::string("compare_fail"), 126));
  EXPECT_EQ(lines[2], std::make_pair(std::string("compare_fail"), 301));
  expect_report(op_test::last_report(&cpu), "compare_fail", kFile, 301, {"1", "==", "SUCCESS"});
  const std::vector<float16> qkv = c.qkv.read(), q = c.q.inside();
  EXPECT_EQ(bits_of(std::vector<float16>(q.begin(), q.begin() + 640)),
            bits_of(std::vector<float16>(qkv.begin(), qkv.begin() + 640)));
  EXPECT_TRUE(c.kc.untouched() && c.vc.untouched());
  for (const char* rope : {"NORMAL", "HALF_HEAD_DIM"}) {
    Dec g = d;
    g.rope = rope;
    DecRun<> cg(cpu, g);
    EXPECT_EQ(cg.run(&cpu), 0) << rope;
  }
  Dec wide;
  wide.q_heads = 65, wide.kv_heads = 65;
  DecRun<> cw(cpu, wide);
  EXPECT_EQ(cw.run(&cpu), 0);
  // More table slices: the first one's cos and sin rows, as a one-slice table
  // of just those rows gives.
  Dec three;
  three.table_batch = 3;
  DecRun<> c3(cpu, three);
  ASSERT_EQ(c3.run(&cpu), 0);
  DecRun<> c1(cpu, Dec{});
  std::vector<float> t3 = c3.emb.read(), t1(t3.begin(), t3.begin() + 8 * 64);
  t1.insert(t1.end(), t3.begin() + 3 * 8 * 64, t3.begin() + 4 * 8 * 64);
  c1.emb.put(t1);
  ASSERT_EQ(c1.run(&cpu), 0);
  EXPECT_EQ(bits_of(c3.q.read()), bits_of(c1.q.read()));
  EXPECT_EQ(bits_of(c3.kc.read()), bits_of(c1.kc.read()));
}

// The argument block: 200 bytes, the sequence count at 112, rope_code at 184
// and heads_per_chunk at 192; the variant follows k_emb.
TEST_F(Decoder, KernelArgumentsAndVariants) {
  for (bool kv : {true, false})
    for (const char* rope : {"NEOX", "NORMAL"}) {
      launch_spy::clear();
      Dec d;
      d.kv_out = kv, d.rope = rope;
      DecRun<bfloat16, bfloat16> c(dev, d);
      ASSERT_EQ(c.run(&dev), 0);
      ASSERT_EQ(launch_spy::launches().size(), 1u);
      const launch_spy::Launch& l = launch_spy::launches()[0];
      EXPECT_EQ(l.kernel, std::string("ryx3::infer_qkv_split_neox_cache_kv_decoder<bfloat16, "
                                      "bfloat16, bfloat16, float, ") +
                              (kv ? "true>" : "false>"));
      EXPECT_EQ(l.clusters, dev._ncluster);
      EXPECT_EQ(l.cores, 64);
      EXPECT_EQ(l.block.size(), 200u);
      EXPECT_EQ(l.at<uintptr_t>(0), uintptr_t(c.qkv.get()));
      EXPECT_EQ(l.at<uintptr_t>(40), kv ? uintptr_t(c.k.at()) : 0u);
      EXPECT_EQ(l.at<uintptr_t>(64), uintptr_t(c.vc.at()));
      EXPECT_EQ(l.at<uintptr_t>(72), 0u);
      EXPECT_EQ(l.at<long>(112), 2);
      EXPECT_EQ(l.at<long>(120), 8);
      EXPECT_EQ(l.at<long>(144), 1);
      EXPECT_EQ(l.at<long>(160), 3);
      EXPECT_EQ(l.at<long>(176), 2);
      EXPECT_EQ(l.at<long>(184), std::string(rope) == "NEOX" ? 2 : 0);
      EXPECT_EQ(l.at<long>(192), 1);
      EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
    }
  struct Chunk {
    int64_t head_dim, K, chunk;
  };
  for (const Chunk& h : std::vector<Chunk>{{64, 8, 8}, {64, 12, 6}, {64, 7, 7}, {64, 9, 3},
                                           {64, 11, 1}, {64, 64, 8}, {128, 6, 3}, {128, 5, 1},
                                           {128, 2, 2}, {128, 1, 1}, {192, 4, 2}, {192, 3, 1},
                                           {256, 4, 2}, {256, 3, 1}}) {
    SCOPED_TRACE(std::to_string(h.head_dim) + " " + std::to_string(h.K));
    launch_spy::clear();
    Dec d;
    d.head_dim = h.head_dim, d.kv_heads = h.K, d.q_heads = 1;
    DecRun<> c(dev, d);
    ASSERT_EQ(c.run(&dev), 0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    EXPECT_EQ(launch_spy::launches()[0].at<long>(192), h.chunk);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  }
}

// Launch and copy failures: a failed configuration calls no stub; the
// lengths' copy gives 1, the rows' copy 3, at 421; nothing is written.
TEST_F(Decoder, LaunchAndCopyFailures) {
  struct Failure {
    int point, skip, status, line, attempts;
  };
  for (const Failure& f : std::vector<Failure>{{RYX_FAULT_CONFIG, 0, 2, 434, 0},
                                               {RYX_FAULT_ARGUMENT, 3, 2, 434, 4},
                                               {RYX_FAULT_LAUNCH, 0, 2, 434, 26},
                                               {RYX_FAULT_MEMCPY, 0, 1, 421, 0},
                                               {RYX_FAULT_MEMCPY, 1, 3, 421, 0}}) {
    SCOPED_TRACE(std::to_string(f.point) + " " + std::to_string(f.skip));
    DecRun<> c(dev, Dec{});
    launch_spy::clear();
    diag::clear(&dev);
    ryx_inject_fault(f.point, RYX_ERROR_INVALID_VALUE, f.skip);
    EXPECT_EQ(c.run(&dev), f.status);
    op_test::disarm_faults();
    if (f.status == 2)
      expect_report(only_report(&dev), "kernel_fail", kFile, f.line,
                    {std::to_string(RYX_ERROR_INVALID_VALUE)});
    else
      expect_report(only_report(&dev), "compare_fail", kFile, f.line,
                    {"ptr(0)", "!=", "nullptr"});
    EXPECT_TRUE(launch_spy::launches().empty());
    EXPECT_EQ(launch_spy::attempts(), f.attempts);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_TRUE(c.untouched());
  }
}

// Indices the kernel reads from device memory: a length past the table
// skips the whole token, a negative block id only its cache rows; both are
// device faults at the next wait, and the other sequence is written.
TEST_F(Decoder, DeviceIndicesOutsideTheirBounds) {
  op_test::DeviceArray<int> lens(std::vector<int>{9, 1});
  Dec d;
  d.device_lens = lens.p;
  DecRun<> c(dev, d);
  ASSERT_EQ(c.run(&dev), 0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  const std::vector<float16> q = c.q.inside();
  EXPECT_TRUE(std::all_of(q.begin(), q.begin() + 128, [](float16 x) { return x.x == 0xA5A5; }));
  EXPECT_FALSE(std::all_of(q.begin() + 128, q.end(), [](float16 x) { return x.x == 0xA5A5; }));
  const std::vector<float16> k = c.k.inside();
  EXPECT_EQ(c.cache_row(c.kc, 10, 0, 0), bits_of(std::vector<float16>(k.begin() + 64, k.end())));
  EXPECT_TRUE(c.guards_intact());

  op_test::DeviceArray<int> table(std::vector<int>{10, 11, 12, 13, 14, -1});
  Dec t;
  t.device_table = table.p;
  DecRun<> ct(dev, t);
  ASSERT_EQ(ct.run(&dev), 0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  EXPECT_FALSE(ct.q.untouched());
  EXPECT_FALSE(ct.k.untouched());
  std::vector<float16> kc = ct.kc.inside();
  std::fill_n(kc.begin() + 10 * 4 * 64, 64, float16(0x0000, float16::from_bits()));
  EXPECT_TRUE(std::all_of(kc.begin(), kc.end(), [](float16 x) { return x.x == 0xA5A5 || x.x == 0; }));
}

// Calls queued back to back without a wait give what the host gives.
TEST_F(Decoder, BackToBackCallsWithoutAWait) {
  Dec a, b;
  b.seq_lens = {6, 2};
  b.rope = "NORMAL";
  DecRun<> ha(cpu, a), da(dev, a);
  ASSERT_EQ(ha.run(&cpu), 0);
  ASSERT_EQ(da.run(&dev), 0);
  // The second call writes the caches of the first call's device buffers.
  DecRun<> hb(cpu, b);
  hb.kc.put(ha.kc.read());
  hb.vc.put(ha.vc.read());
  ASSERT_EQ(hb.run(&cpu), 0);
  const VectorParam<int> lens{b.seq_lens.data(), 2, nullptr}, rows{b.real_batch.data(), 2, nullptr};
  DecRun<> db(dev, b);
  ASSERT_EQ((infer_ops::split_neox_cache_kv_decoder<float16, float, float16, float, int>(
                &dev, db.qkv.get(), db.emb.get(), db.table.get(), db.q.at(), db.k.at(), db.v.at(),
                da.kc.at(), da.vc.at(), lens, rows, 2, 1, 8, 2, 1, 64, 3, 4, 2, "BLHD", "HLD",
                "NORMAL", nullptr, nullptr, nullptr, nullptr)),
            0);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_EQ(bits_of(da.q.read()), bits_of(ha.q.read()));
  EXPECT_EQ(bits_of(db.q.read()), bits_of(hb.q.read()));
  EXPECT_EQ(bits_of(da.kc.read()), bits_of(hb.kc.read()));
  EXPECT_EQ(bits_of(da.vc.read()), bits_of(hb.vc.read()));
}


// Steps of 64 tokens and more, whose tokens the kernel deals in runs of a
// few after a first invocation that holds: every token's outputs and cache
// rows as the host makes them, whatever the length of the last run, and a
// bad block id of a token in a later run reported with only that token's
// cache rows left out.
TEST_F(Decoder, StepsOfManyTokensAsTheHostMakesThem) {
  for (int64_t batch : {64, 65, 66, 67})
    for (const char* rope : {"NEOX", "NORMAL"}) {
      SCOPED_TRACE(std::to_string(batch) + " " + rope);
      Dec d;
      d.batch = batch, d.rows = batch, d.rope = rope;
      d.seq_lens.resize(size_t(batch));
      d.real_batch.resize(size_t(batch));
      d.table.resize(size_t(batch * d.mbps));
      for (int64_t b = 0; b < batch; ++b) {
        d.seq_lens[size_t(b)] = int(1 + (b * 5) % 8);
        d.real_batch[size_t(b)] = int((b * 7 + 3) % batch);  // distinct rows: batch is coprime to 7
      }
      for (int64_t i = 0; i < batch * d.mbps; ++i)
        d.table[size_t(i)] = int((i * 17 + 5) % (batch * d.mbps));  // distinct blocks: coprime to 17
      d.blocks = batch * d.mbps;
      DecRun<> h(cpu, d), c(dev, d);
      ASSERT_EQ(h.run(&cpu), 0);
      ASSERT_EQ(c.run(&dev), 0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      EXPECT_EQ(bits_of(c.q.read()), bits_of(h.q.read()));
      EXPECT_EQ(bits_of(c.k.read()), bits_of(h.k.read()));
      EXPECT_EQ(bits_of(c.v.read()), bits_of(h.v.read()));
      EXPECT_EQ(bits_of(c.kc.read()), bits_of(h.kc.read()));
      EXPECT_EQ(bits_of(c.vc.read()), bits_of(h.vc.read()));

      // Token batch - 2 (in the last run or the one before) with block id -1.
      const int64_t t = batch - 2, p = d.seq_lens[size_t(t)] - 1;
      const size_t at = size_t(d.real_batch[size_t(t)] * d.mbps + p / d.block_size);
      std::vector<int> bad_ids = d.table;
      const int64_t blk = bad_ids[at];
      bad_ids[at] = -1;
      op_test::DeviceArray<int> ids(bad_ids);
      Dec f = d;
      f.device_table = ids.p;
      DecRun<> cf(dev, f);
      ASSERT_EQ(cf.run(&dev), 0);
      EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
      EXPECT_EQ(bits_of(cf.q.read()), bits_of(h.q.read()));
      EXPECT_EQ(bits_of(cf.k.read()), bits_of(h.k.read()));
      // The host's caches with that token's rows back to the guard pattern.
      std::vector<float16> kc = h.kc.inside(), vc = h.vc.inside();
      const auto row = (blk * d.K() * d.block_size + p % d.block_size) * d.head_dim;
      std::fill_n(kc.begin() + row, d.head_dim, float16(0xA5A5, float16::from_bits()));
      std::fill_n(vc.begin() + row, d.head_dim, float16(0xA5A5, float16::from_bits()));
      EXPECT_EQ(bits_of(cf.kc.inside()), bits_of(kc));
      EXPECT_EQ(bits_of(cf.vc.inside()), bits_of(vc));
      EXPECT_TRUE(cf.guards_intact());
    }
}

}  // namespace decoder_test
