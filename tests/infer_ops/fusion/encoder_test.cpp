// split_neox_cache_kv_encoder: the checks in order with their lines and the
// inputs it now refuses, the dispatch per instance and device type, the host
// path's failures, the sizes an empty lod gives, the int8 codes, the
// argument block and the kernel choice, launch and copy failures, and the
// device indices the kernels bound. Every output has guard bytes and nothing
// is written by a refused call.
#include <functional>

#include "fusion_test.h"

namespace encoder_test {

using namespace quarn::ryx::api;
using namespace fusion_test;
using op_test::expect_report;
using op_test::only_report;

// Every expected line number below, from 280 to 786, is a line of this source, so adding or
// removing a line above one of those checks means updating the numbers here.
constexpr const char* kFile = "infer_ops/src/wrapper/fusion/split_neox_cache_kv_encoder";

// The defaults are a call the tests expect to be accepted, and each case changes a few fields.
// Sequences of 3 and 2 tokens go to rows 1 and 0 of a table with 2 blocks per row, so the first
// fills block 0 and a slot of block 2, and the second fills block 3. Changing a default also
// changes figures in the expected report texts, such as "3 <= 2".
struct Enc {
  std::vector<int> lod{0, 3, 5}, real_batch{1, 0};
  // One table slice serves both default sequences. With a table_batch above 1 each sequence needs
  // a slice of its own, so three sequences against 2 slices are refused with "2 < 2".
  int64_t batch = 0, table_batch = 1, max_len = 4, q_heads = 2, kv_heads = 1, head_dim = 64;
  int64_t rows = 2, block_size = 2, mbps = 2;
  std::vector<int> table{3, 1, 0, 2};
  bool with_table = true;
  std::string layout = "BLHD", cache_layout = "HLD", rope = "NEOX";
  std::vector<float> scale_inv{0.25f};
  bool null_k_scale = false, null_v_scale = false;
  bool null_qkv = false, null_q = false, null_k = false, null_v = false, null_emb = false;
  // These null only the host pointer and keep the length, so the call sees a vector that claims
  // entries it cannot read.
  bool host_less_lod = false, host_less_rows = false;
  // A device pointer goes along with the host entries. The host-side checks see the host values
  // while the kernels read these, which is how a test gets a bad index past the checks.
  const int* device_lod = nullptr;
  const int* device_rows = nullptr;
  int64_t blocks = 4;

  // -1 for kv_heads means as many key heads as query heads; any other value, 0 included, is taken
  // as it is.
  int64_t K() const { return kv_heads == -1 ? q_heads : kv_heads; }
  // The token count is the last offset, or batch * max_len when there are fewer than two offsets.
  // It is at least 1, so refused shapes such as offsets {0, 0, 0} still get real buffers.
  int64_t N() const {
    if (lod.size() >= 2) return std::max(lod.back(), 1);
    return std::max<int64_t>(batch * max_len, 1);
  }
  // The clamps keep refused sizes of 0 allocatable. The upper bound matters for accepted runs:
  // 1022 query heads plus one key and one value head make exactly 1024, and more would give a qkv
  // buffer shorter than the call reads.
  size_t rows_of(int64_t heads) const {
    return size_t(N() * std::clamp<int64_t>(heads, 1, 1024) * std::clamp<int64_t>(head_dim, 1, 1024));
  }
};

// Holds all buffers of one call. The order is construct, run, wait on the stream if the call went
// to the device, and only then look at the outputs, because kernels may still be writing until the
// wait returns.
template <class T = float16, class TR = float, class TC = float16>
struct EncRun {
  // A copy, because run passes pointers into its lod and real_batch; they stay valid as long as
  // this object does.
  const Enc d;
  Buf<T> qkv;
  Buf<TR> emb;
  Buf<int> table;
  Buf<float> scales;
  Guarded<T> q, k, v;
  Guarded<TC> kc, vc;

  // Each token of qkv holds the query heads followed by the key and value heads, by default 2 + 1
  // + 1 = 4 heads of 64. The leading 2 in the size of emb doubles the table: 2 * 1 * 4 * 64 = 512
  // elements by default.
  EncRun(const Context& ctx, const Enc& d)
      : d(d),
        qkv(ctx, d.rows_of(d.q_heads + 2 * std::clamp<int64_t>(d.K(), 0, 64))),
        emb(ctx, size_t(2 * std::clamp<int64_t>(d.table_batch, 1, 8) *
                        std::clamp<int64_t>(d.max_len, 1, 2048) *
                        std::clamp<int64_t>(d.head_dim, 1, 1024))),
        table(ctx, std::max<size_t>(d.table.size(), 1)),
        scales(ctx, std::max<size_t>(d.scale_inv.size(), 1)),
        q(ctx, d.rows_of(d.q_heads)),
        k(ctx, d.rows_of(d.K())),
        v(ctx, d.rows_of(d.K())),
        kc(ctx, cache_size(d)),
        vc(ctx, cache_size(d)) {
    // The seeds are fixed, so two runs of the same shape on different contexts get identical
    // inputs and their outputs can be compared bit for bit.
    qkv.put(seeded<T>(qkv.size(), 1));
    emb.put(seeded<TR>(emb.size(), 2, -1, 1));
    table.put(d.table);
    scales.put(d.scale_inv);
  }
  // Sized by the number of physical blocks, not by rows * mbps, so the ids in table must stay
  // below blocks for an accepted call.
  static size_t cache_size(const Enc& d) {
    return size_t(d.blocks * std::clamp<int64_t>(d.K(), 1, 64) *
                  std::clamp<int64_t>(d.block_size, 1, 2048) *
                  std::clamp<int64_t>(d.head_dim, 1, 1024));
  }
  // Callable on a refused shape too: the null flags replace single pointers while the buffers
  // behind them still exist, so untouched can check all five outputs afterwards.
  int run(Context* ctx) const {
    const VectorParam<int> lod{d.host_less_lod ? nullptr : d.lod.data(), int64_t(d.lod.size()),
                               const_cast<int*>(d.device_lod)};
    const VectorParam<int> rb{d.host_less_rows ? nullptr : d.real_batch.data(),
                              int64_t(d.real_batch.size()), const_cast<int*>(d.device_rows)};
    return infer_ops::split_neox_cache_kv_encoder<T, TR, TC, int>(
        ctx, d.null_qkv ? nullptr : qkv.get(), d.null_emb ? nullptr : emb.get(),
        d.with_table ? table.get() : nullptr, d.null_q ? nullptr : q.at(),
        d.null_k ? nullptr : k.at(), d.null_v ? nullptr : v.at(), kc.at(), vc.at(), lod, rb,
        d.batch, d.table_batch, d.max_len, d.q_heads, d.kv_heads, d.head_dim, d.rows,
        d.block_size, d.mbps, d.layout, d.cache_layout, d.rope,
        d.null_k_scale ? nullptr : scales.get(), d.null_v_scale ? nullptr : scales.get(), nullptr,
        nullptr, nullptr, nullptr);
  }
  bool untouched() const {
    return q.untouched() && k.untouched() && v.untouched() && kc.untouched() && vc.untouched();
  }
  bool guards_intact() const {
    return q.guards_intact() && k.guards_intact() && v.guards_intact() && kc.guards_intact() &&
           vc.guards_intact();
  }
};

class Encoder : public fusion_test::CpuAsRyx3 {};

// One bad input and the single report it must cause. The rows follow the order of the checks, and
// a case that breaks several rules must name the first one reached.
struct Refusal {
  const char* what;
  std::function<void(Enc&)> change;
  const char* kind;
  int line;
  // The two operands and the operator as the report prints them, or the argument's name for
  // invalid_memory.
  std::vector<std::string> texts;
  bool int8 = false;
  int status = 1;
  int on = 3;  // 1: CPU, 2: RYX3, 3: both
};

// TC is the cache type; int8_t is what makes the call ask for scales. The call runs on ctx, while
// dev is the device context whose stream is waited on in either case.
template <class TC>
void check_refusal(const Refusal& r, Context* ctx, Context& dev) {
  Enc d;
  r.change(d);
  EncRun<float16, float, TC> c(*ctx, d);
  // Reports and launches from earlier rows must go first, since exactly one report and no launch
  // are expected.
  diag::clear(ctx);
  launch_spy::clear();
  EXPECT_EQ(c.run(ctx), r.status);
  expect_report(only_report(ctx), r.kind, kFile, r.line, r.texts);
  // Any kernel queued by mistake has finished after this wait, so its writes would show in the
  // check that follows.
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_TRUE(c.untouched());
  EXPECT_TRUE(launch_spy::launches().empty());
}

TEST_F(Encoder, RefusalsInOrderWriteNothing) {
  std::vector<int> long_lod(514);
  // Offsets rise from 0 to 5 in steps of at most 1, so the 513 sequences stay ordered, fit max_len
  // and keep the buffers small; the count is what gets refused.
  for (int i = 0; i < 514; ++i) long_lod[size_t(i)] = i / 100;
  const std::vector<Refusal> rows = {
      {"513 sequences", [&](Enc& d) { d.lod = long_lod; }, "compare_fail", 653,
       {"513", "<=", "512"}},
      {"no sequences", [](Enc& d) { d.lod = {}; }, "compare_fail", 654, {"0", ">", "0"}},
      {"no table slices", [](Enc& d) { d.table_batch = 0; }, "compare_fail", 655, {"0", ">", "0"}},
      {"no table rows", [](Enc& d) { d.max_len = 0; }, "compare_fail", 656, {"0", ">", "0"}},
      {"no query heads", [](Enc& d) { d.q_heads = 0; }, "compare_fail", 657, {"0", ">", "0"}},
      {"heads of nothing", [](Enc& d) { d.head_dim = 0; }, "compare_fail", 658, {"0", ">", "0"}},
      {"heads of 513", [](Enc& d) { d.head_dim = 513; }, "compare_fail", 660,
       {"513", "<=", "512"}},
      {"a lone offset", [](Enc& d) { d.lod = {4}; d.batch = 1; }, "compare_fail", 663,
       {"1", "!=", "1"}},
      {"offsets without host entries", [](Enc& d) { d.host_less_lod = true; }, "compare_fail",
       663, {"ptr(0)", "!=", "nullptr"}},
      {"no tokens", [](Enc& d) { d.lod = {0, 0, 0}; }, "compare_fail", 663, {"0", ">", "0"}},
      {"no key heads", [](Enc& d) { d.kv_heads = 0; }, "compare_fail", 664, {"0", ">", "0"}},
      {"no qkv", [](Enc& d) { d.null_qkv = true; }, "invalid_memory", 666, {"qkv"}},
      {"no q_emb", [](Enc& d) { d.null_q = true; }, "invalid_memory", 667, {"q_emb"}},
      {"no k_emb", [](Enc& d) { d.null_k = true; }, "invalid_memory", 668, {"k_emb"}},
      {"no v_out", [](Enc& d) { d.null_v = true; }, "invalid_memory", 669, {"v_out"}},
      {"lower-case mode", [](Enc& d) { d.rope = "neox"; }, "compare_fail", 678, {"0", "==", "1"}},
      {"no table", [](Enc& d) { d.null_emb = true; }, "invalid_memory", 682, {"rotary_pos_emb"}},
      {"int8 without key scales", [](Enc& d) { d.null_k_scale = d.null_v_scale = true; },
       "compare_fail", 688, {"nullptr", "!=", "ptr(0)"}, true},
      {"int8 without value scales", [](Enc& d) { d.null_v_scale = true; }, "compare_fail", 689,
       {"nullptr", "!=", "ptr(0)"}, true},
      {"33 heads of 512", [](Enc& d) { d.head_dim = 512; d.kv_heads = 33; d.q_heads = 1; },
       "compare_fail", 704, {"33792", "<=", "32768"}},
      {"a sequence past the table", [](Enc& d) { d.lod = {0, 5, 6}; }, "compare_fail", 711,
       {"5", "<=", "4"}},
      {"decreasing offsets", [](Enc& d) { d.lod = {0, 3, 1}; }, "compare_fail", 712,
       {"-2", ">=", "0"}},
      {"offsets before the first token", [](Enc& d) { d.lod = {-1, 2, 3}; }, "compare_fail", 712,
       {"-1", ">=", "0"}},
      {"layout BHLD", [](Enc& d) { d.layout = "BHLD"; }, "compare_fail", 714, {"0", "==", "1"}},
      {"cache layout BHLD", [](Enc& d) { d.cache_layout = "BHLD"; }, "compare_fail", 715,
       {"0", "==", "1"}},
      {"rows without host entries", [](Enc& d) { d.host_less_rows = true; }, "compare_fail", 715,
       {"ptr(0)", "!=", "nullptr"}},
      {"blocks of no slots", [](Enc& d) { d.block_size = 0; }, "compare_fail", 715,
       {"0", ">=", "1"}},
      {"rows of no blocks", [](Enc& d) { d.mbps = 0; d.with_table = false; }, "compare_fail", 715, {"0", ">=", "1"}},
      {"a row short", [](Enc& d) { d.real_batch = {1}; }, "compare_fail", 715, {"1", ">=", "2"}},
      {"a negative row", [](Enc& d) { d.real_batch = {-1, 0}; }, "compare_fail", 715,
       {"-1", ">=", "0"}},
      {"a row past the table", [](Enc& d) { d.real_batch = {1, 2}; }, "compare_fail", 715,
       {"2", "<", "2"}},
      {"beyond the row's blocks", [](Enc& d) { d.block_size = 1; }, "compare_fail", 715,
       {"3", "<=", "2"}},
      {"a sequence without its slice", [](Enc& d) { d.lod = {0, 1, 2, 3}; d.real_batch = {0, 1, 1}; d.table_batch = 2; },
       "compare_fail", 715, {"2", "<", "2"}},
      {"a negative block id", [](Enc& d) { d.table[2] = -1; }, "compare_fail", 715,
       {"-1", ">=", "0"}, false, 1, 1},
      {"device: heads of 96", [](Enc& d) { d.head_dim = 96; }, "unimplement", 565, {}, false, 4,
       2},
  };
  // Fresh buffers are made for every row and context, so one case cannot hide or cause a write
  // seen in another.
  for (const Refusal& r : rows)
    for (Context* ctx : {&cpu, &dev}) {
      // Bit 1 stands for the CPU and bit 2 for RYX3. The negative block id is tried on the host
      // only, and heads of 96 on the device only.
      if (!(r.on & (ctx == &cpu ? 1 : 2))) continue;
      SCOPED_TRACE(std::string(r.what) + (ctx == &cpu ? " CPU" : " RYX3"));
      if (r.int8) check_refusal<int8_t>(r, ctx, dev);
      else check_refusal<float16>(r, ctx, dev);
    }
}

// An empty lod: batch sequences of max_len tokens (3 x 4 = 12), each output
// exactly that long; a lod overrides batch; sequences without tokens need
// no valid row; heads of 96 run on the host.
TEST_F(Encoder, SizesFromTheOffsets) {
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    Enc d;
    // Three rows of 2 blocks with 2 slots hold 4 tokens each, exactly max_len, so the 6 blocks are
    // filled completely.
    d.lod = {}, d.batch = 3, d.real_batch = {1, 0, 2}, d.rows = 3, d.blocks = 6;
    d.table = {5, 4, 3, 2, 1, 0};
    EncRun<> c(*ctx, d);
    ASSERT_EQ(c.q.n, 12u * 2 * 64);
    ASSERT_EQ(c.run(ctx), 0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_TRUE(c.guards_intact());
    const std::vector<float16> k = c.k.inside(), v = c.v.inside();
    // 0xA5A5 marks an element that was not written, so finding none shows that all 12 tokens
    // reached k and v.
    EXPECT_TRUE(std::none_of(k.begin(), k.end(), [](float16 x) { return x.x == 0xA5A5; }));
    EXPECT_TRUE(std::none_of(v.begin(), v.end(), [](float16 x) { return x.x == 0xA5A5; }));
    Enc e;
    // Taken as the sequence count, 1000 would break the limit of 512, so success shows that the
    // offsets decide.
    e.batch = 1000;
    // The middle sequence spans 3 to 3 and has no tokens, which is why its row -7 is accepted.
    e.lod = {0, 3, 3, 5}, e.real_batch = {1, -7, 0};
    EncRun<> ce(*ctx, e);
    EXPECT_EQ(ce.run(ctx), 0);
    Enc h;
    h.head_dim = 96, h.rope = "NORMAL";
    if (ctx == &cpu) {
      EncRun<> ch(*ctx, h);
      EXPECT_EQ(ch.run(ctx), 0);
    }
  }
}

// int8 codes: value heads of 1, 8 and -1 against scale_inv 1/4 (bound 4)
// are 32 (31.75 to even), 127 and -32, on both paths.
TEST_F(Encoder, Int8CodesOfTheBound) {
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    Enc d;
    // Three tokens in blocks of 2 slots need both blocks of the row, and the table {1, 0} puts
    // them in reverse order, so a write that ignored the table would land in the wrong block.
    d.lod = {0, 3}, d.real_batch = {0}, d.rows = 1, d.mbps = 2, d.table = {1, 0};
    d.block_size = 2, d.blocks = 2;
    EncRun<float16, float, int8_t> c(*ctx, d);
    std::vector<float16> qkv(size_t(3 * 4 * 64));
    // With bound 4 a value x becomes x / 4 * 127: 1 gives 31.75 and so 32, -1 gives -32, and 8
    // lies beyond the bound and saturates at 127.
    const float values[3] = {1.0f, 8.0f, -1.0f};
    // Head 3 of the 4 in each token is the value head; the query and key heads stay zero.
    for (int t = 0; t < 3; ++t)
      for (int j = 0; j < 64; ++j) qkv[size_t((t * 4 + 3) * 64 + j)] = float16(values[t]);
    c.qkv.put(qkv);
    ASSERT_EQ(c.run(ctx), 0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    const std::vector<int8_t> vc = c.vc.inside();
    // Positions 0 and 1 in block 1 (slots 0, 1), position 2 in block 0.
    EXPECT_EQ(vc[size_t((1 * 2 + 0) * 64)], 32);
    // The index is (block * block_size + slot) * head_dim + element; it needs no head term because
    // there is a single key head.
    EXPECT_EQ(vc[size_t((1 * 2 + 1) * 64 + 5)], 127);
    EXPECT_EQ(vc[size_t((0 * 2 + 0) * 64 + 63)], -32);
    EXPECT_TRUE(c.guards_intact());
  }
}

TEST_F(Encoder, DispatchAndHostFailures) {
  {
    EncRun<bfloat16, float, bfloat16> c(cpu, Enc{});
    EXPECT_EQ(c.run(&cpu), 4);
    expect_report(only_report(&cpu), "unimplement", kFile, 280);
    EXPECT_TRUE(c.untouched());
    // only_report expects a single report, so the first refusal is cleared before the second call.
    diag::clear(&cpu);
    EncRun<bfloat16, bfloat16, bfloat16> c2(cpu, Enc{});
    EXPECT_EQ(c2.run(&cpu), 4);
    expect_report(only_report(&cpu), "unimplement", kFile, 280);
  }
  for (DeviceType type : {RYX2, RYX4, RYX5}) {
    SCOPED_TRACE(int(type));
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    EncRun<> c(type == RYX2 ? ctx : dev, Enc{});
    EXPECT_EQ(c.run(&ctx), 4);
    expect_report(only_report(&ctx), "unimplement", kFile, 786);
    EXPECT_TRUE(c.untouched());
  }
  // NeoX over 320 elements: the host's rotation refuses after the split has
  // filled v_out; the device rotates it.
  Enc d;
  d.head_dim = 320;
  EncRun<> h(cpu, d), g(dev, d);
  diag::clear(&cpu);
  EXPECT_EQ(h.run(&cpu), 1);
  // The text shows a callee's status 1 compared with SUCCESS. Taking the last report allows for
  // others logged before it.
  expect_report(op_test::last_report(&cpu), "compare_fail", kFile, 399, {"1", "==", "SUCCESS"});
  EXPECT_FALSE(h.v.untouched());
  EXPECT_TRUE(h.q.untouched() && h.kc.untouched() && h.vc.untouched());
  EXPECT_EQ(g.run(&dev), 0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  // Values are split off but not rotated, so the device must give the same bits as the host, even
  // though the host call failed afterwards.
  EXPECT_EQ(bits_of(g.v.read()), bits_of(h.v.read()));
}

// The argument block (172 bytes, rope_code an int at 168) and the kernel
// each token count takes on 8 clusters.
TEST_F(Encoder, ArgumentsAndKernelChoice) {
  {
    Enc d;
    d.rope = "HALF_HEAD_DIM";
    EncRun<> c(dev, d);
    ASSERT_EQ(c.run(&dev), 0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.block.size(), 172u);
    EXPECT_EQ(l.clusters, dev._ncluster);
    EXPECT_EQ(l.cores, 64);
    EXPECT_EQ(l.at<uintptr_t>(16), uintptr_t(c.table.get()));
    EXPECT_EQ(l.at<uintptr_t>(64), uintptr_t(c.scales.get()));
    // The offsets are handed over as a copy, so only a non-null pointer can be expected here,
    // unlike the table and scales, which are passed through as given.
    EXPECT_NE(l.at<uintptr_t>(80), 0u);
    EXPECT_EQ(l.at<long>(96), 2);
    EXPECT_EQ(l.at<long>(120), 1);
    EXPECT_EQ(l.at<long>(160), 2);
    // HALF_HEAD_DIM is code 1 and NORMAL, checked below, is code 0. The int at 168 ends at 172, so
    // the block has no tail padding.
    EXPECT_EQ(l.at<int>(168), 1);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
    // No lod: the kernel gets null, never a block of no bytes.
    launch_spy::clear();
    Enc e;
    e.lod = {}, e.batch = 2, e.rope = "NORMAL";
    EncRun<> ce(dev, e);
    ASSERT_EQ(ce.run(&dev), 0);
    EXPECT_EQ(launch_spy::launches()[0].at<uintptr_t>(80), 0u);
    EXPECT_EQ(launch_spy::launches()[0].at<int>(168), 0);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  }
  dev._ncluster = 8;
  struct Choice {
    int tokens, q_heads;
    bool long_seq;
  };
  // The choice does not simply follow length: 384 tokens take the short kernel, 385 and 512 the
  // long one, 600 and 640 the short one again and 641 the long one. Head count matters as well, as
  // 1000 tokens go long with 2 query heads and short with 1022.
  for (const Choice& ch : std::vector<Choice>{{384, 2, false}, {385, 2, true}, {512, 2, true},
                                              {641, 2, true}, {600, 2, false}, {640, 2, false},
                                              {1000, 1022, false}, {1000, 2, true}}) {
    SCOPED_TRACE(std::to_string(ch.tokens) + " " + std::to_string(ch.q_heads));
    launch_spy::clear();
    Enc d;
    // max_len follows the token count, since a sequence longer than the table would be refused
    // before any kernel is chosen.
    d.lod = {0, ch.tokens}, d.real_batch = {0}, d.rows = 1, d.max_len = ch.tokens;
    // A single block of 1024 slots holds even the 1000 tokens, so the capacity check passes
    // without a block table.
    d.q_heads = ch.q_heads, d.block_size = 1024, d.mbps = 1, d.blocks = 1, d.with_table = false;
    EncRun<> c(dev, d);
    ASSERT_EQ(c.run(&dev), 0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    EXPECT_EQ(launch_spy::launches()[0].kernel,
              std::string(ch.long_seq ? "ryx3::qkv_split_neox_reshape_kv_encoder"
                                      : "ryx3::qkv_split_neox_reshape_kv_encoder_short_seq") +
                  "<float16, float, float16>");
    EXPECT_EQ(launch_spy::launches()[0].clusters, 8);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  }
}

// A failed configuration calls no stub; the copies of the offsets and of
// the rows give 3; nothing is written.
TEST_F(Encoder, LaunchAndCopyFailures) {
  struct Failure {
    int point, skip, status, attempts;
  };
  // skip lets that many calls through before the fault: with RYX_FAULT_MEMCPY, 0 hits the copy of
  // the offsets and 1 the copy of the rows. A launch that keeps failing is tried 23 times before
  // the call gives up with 2.
  for (const Failure& f : std::vector<Failure>{{RYX_FAULT_CONFIG, 0, 2, 0},
                                               {RYX_FAULT_LAUNCH, 0, 2, 23},
                                               {RYX_FAULT_MEMCPY, 0, 3, 0},
                                               {RYX_FAULT_MEMCPY, 1, 3, 0}}) {
    SCOPED_TRACE(std::to_string(f.point) + " " + std::to_string(f.skip));
    EncRun<> c(dev, Enc{});
    launch_spy::clear();
    diag::clear(&dev);
    // Armed only after the buffers are built and filled, so the fault cannot hit the test's own
    // setup.
    ryx_inject_fault(f.point, RYX_ERROR_INVALID_VALUE, f.skip);
    EXPECT_EQ(c.run(&dev), f.status);
    // Disarmed before the checks, so the wait and the reads of the outputs run without the fault.
    op_test::disarm_faults();
    if (f.status == 2)
      expect_report(only_report(&dev), "kernel_fail", kFile, 597,
                    {std::to_string(RYX_ERROR_INVALID_VALUE)});
    else
      expect_report(only_report(&dev), "compare_fail", kFile, 597, {"ptr(0)", "!=", "nullptr"});
    EXPECT_TRUE(launch_spy::launches().empty());
    EXPECT_EQ(launch_spy::attempts(), f.attempts);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_TRUE(c.untouched());
  }
}

// Device offsets and rows the kernels must bound: a sequence longer than
// the table skips its tokens, a row past the block table skips the cache
// rows only; device faults at the next wait, nothing outside the buffers.
TEST_F(Encoder, DeviceIndicesOutsideTheirBounds) {
  // The host offsets {0, 3, 5} pass the checks with lengths 3 and 2, but the kernel sees a second
  // sequence of 5 tokens against a table of 4.
  op_test::DeviceArray<int> lod(std::vector<int>{0, 0, 5});
  Enc d;
  d.device_lod = lod.p;
  EncRun<> c(dev, d);
  ASSERT_EQ(c.run(&dev), 0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  EXPECT_TRUE(c.guards_intact());
  const std::vector<float16> q = c.q.inside();
  // A token of q is 2 * 64 = 128 elements, so this covers the fifth token, the one with no table
  // position.
  EXPECT_TRUE(std::all_of(q.begin() + 4 * 128, q.end(), [](float16 x) { return x.x == 0xA5A5; }));
  // Row 2 is one past the 2 rows of the table and belongs to the second sequence; the first keeps
  // its valid row 1.
  op_test::DeviceArray<int> rows(std::vector<int>{1, 2});
  Enc r;
  r.device_rows = rows.p;
  EncRun<> cr(dev, r);
  ASSERT_EQ(cr.run(&dev), 0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  EXPECT_TRUE(cr.guards_intact());
  EXPECT_FALSE(cr.k.untouched());
  EXPECT_FALSE(cr.kc.untouched());  // the first sequence's rows
}

}  // namespace encoder_test
