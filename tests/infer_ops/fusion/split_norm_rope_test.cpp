// split_norm_rope_neox: the checks in order with their lines and the inputs
// it now refuses, the dispatch, the device limits and kernel choice, the
// argument block, launch failures, positions the kernels bound, the table
// rows of long batches on the host (one-token sequences at their positions,
// or exact derived sequences with a slice each) and the value copy. Every
// output has guard bytes; a refused call writes nothing.
#include <algorithm>
#include <functional>
#include <numeric>

#include "fusion_test.h"

namespace split_norm_rope_test {

using namespace quarn::ryx::api;
using namespace fusion_test;
using op_test::expect_report;
using op_test::only_report;

constexpr const char* kFile = "infer_ops/src/wrapper/fusion/split_norm_rope_neox";

struct Snr {
  int64_t tokens = 3, table_batch = 1, max_len = 9, q_heads = 2, kv_heads = 1, head_dim = 64,
          rot_dim = 64;
  std::vector<long> positions{4, 0, 8};
  bool null_qkv = false, null_emb = false, null_qw = false, null_kw = false, null_pos = false,
       null_q = false, null_k = false, null_v = false;
  const long* device_positions = nullptr;

  // Elements of a buffer of `heads` heads per token: exact for every shape
  // a call accepts (the qkv row of 64 key and value heads each is wider than
  // 128 heads), bounded for the sizes only refusals use.
  size_t n(int64_t heads) const {
    return size_t(std::clamp<int64_t>(tokens, 1, 4096) * std::clamp<int64_t>(heads, 1, 256) *
                  std::clamp<int64_t>(head_dim, 1, 256));
  }
};

template <class T = float16>
struct SnrRun {
  const Snr d;
  Buf<T> qkv, emb, qw, kw;
  Buf<long> pos;
  Guarded<T> q, k, v;
  SnrRun(const Context& ctx, const Snr& d)
      : d(d),
        qkv(ctx, d.n(d.q_heads + 2 * std::clamp<int64_t>(d.kv_heads, 0, 64))),
        emb(ctx, size_t(2 * std::clamp<int64_t>(d.table_batch, 1, 4096) *
                        std::clamp<int64_t>(d.max_len, 1, 4096) *
                        std::clamp<int64_t>(d.rot_dim, 1, 256))),
        qw(ctx, 256),
        kw(ctx, 256),
        pos(ctx, std::max<size_t>(d.positions.size(), 1)),
        q(ctx, d.n(d.q_heads)),
        k(ctx, d.n(d.kv_heads)),
        v(ctx, d.n(d.kv_heads)) {
    qkv.put(seeded<T>(qkv.size(), 1));
    emb.put(seeded<T>(emb.size(), 2, -1, 1));
    qw.put(seeded<T>(256, 3, 0.5, 2));
    kw.put(seeded<T>(256, 4, 0.5, 2));
    pos.put(d.positions);
  }
  int run(Context* ctx) const {
    return infer_ops::split_norm_rope_neox<T, long>(
        ctx, d.null_qkv ? nullptr : qkv.get(), d.null_emb ? nullptr : emb.get(),
        d.null_qw ? nullptr : qw.get(), d.null_kw ? nullptr : kw.get(),
        d.device_positions ? d.device_positions : d.null_pos ? nullptr : pos.get(),
        d.null_q ? nullptr : q.at(), d.null_k ? nullptr : k.at(), d.null_v ? nullptr : v.at(),
        d.tokens, d.table_batch, d.max_len, d.q_heads, d.kv_heads, d.head_dim, d.rot_dim);
  }
  bool untouched() const { return q.untouched() && k.untouched() && v.untouched(); }
};

class SplitNormRope : public fusion_test::CpuAsRyx3 {};

// The call on the host and on the device, the same bits in every output.
template <class T>
void expect_device_as_host(Context* cpu, Context* dev, const SnrRun<T>& host,
                           const SnrRun<T>& device) {
  ASSERT_EQ(host.run(cpu), 0);
  ASSERT_EQ(device.run(dev), 0);
  ASSERT_EQ(ryx_wait(dev->ryx_stream), 0);
  EXPECT_EQ(bits_of(device.q.read()), bits_of(host.q.read()));
  EXPECT_EQ(bits_of(device.k.read()), bits_of(host.k.read()));
  EXPECT_EQ(bits_of(device.v.read()), bits_of(host.v.read()));
}

struct Refusal {
  const char* what;
  std::function<void(Snr&)> change;
  const char* kind;
  int line;
  std::vector<std::string> texts;
  int status = 1;
  int on = 3;  // 1: CPU, 2: RYX3, 3: both
};

std::vector<long> run_of(int64_t n, int64_t from = 0) {
  std::vector<long> p(static_cast<size_t>(n));
  std::iota(p.begin(), p.end(), from);
  return p;
}

TEST_F(SplitNormRope, RefusalsInOrderWriteNothing) {
  std::vector<long> two_runs = run_of(600);
  const std::vector<long> rest = run_of(425);
  two_runs.insert(two_runs.end(), rest.begin(), rest.end());
  std::vector<long> three_runs = two_runs;
  for (size_t i = 700; i < three_runs.size(); ++i) three_runs[i] = long(i) - 700;
  std::vector<long> repeat = two_runs;
  repeat[301] = repeat[300];
  const std::vector<Refusal> rows = {
      {"no tokens, and no table", [](Snr& d) { d.tokens = 0; d.null_emb = true; },
       "compare_fail", 274, {"0", ">", "0"}},
      {"no slices", [](Snr& d) { d.table_batch = 0; }, "compare_fail", 275, {"0", ">", "0"}},
      {"no rows", [](Snr& d) { d.max_len = 0; }, "compare_fail", 276, {"0", ">", "0"}},
      {"no query heads", [](Snr& d) { d.q_heads = 0; }, "compare_fail", 277, {"0", ">", "0"}},
      {"heads of nothing", [](Snr& d) { d.head_dim = 0; }, "compare_fail", 278, {"0", ">", "0"}},
      {"no window", [](Snr& d) { d.rot_dim = 0; }, "compare_fail", 279, {"0", ">", "0"}},
      {"no key heads", [](Snr& d) { d.kv_heads = 0; }, "compare_fail", 280, {"0", ">", "0"}},
      {"no qkv", [](Snr& d) { d.null_qkv = true; }, "invalid_memory", 282, {"qkv"}},
      {"no table", [](Snr& d) { d.null_emb = true; }, "invalid_memory", 285, {"rotary_pos_emb"}},
      {"no query weights", [](Snr& d) { d.null_qw = true; }, "invalid_memory", 286,
       {"q_norm_weight"}},
      {"no key weights", [](Snr& d) { d.null_kw = true; }, "invalid_memory", 287,
       {"k_norm_weight"}},
      {"no positions", [](Snr& d) { d.null_pos = true; }, "invalid_memory", 289, {"positions"}},
      {"no q_emb", [](Snr& d) { d.null_q = true; }, "invalid_memory", 291, {"q_emb"}},
      {"no k_emb", [](Snr& d) { d.null_k = true; }, "invalid_memory", 292, {"k_emb"}},
      {"no v_out", [](Snr& d) { d.null_v = true; }, "invalid_memory", 293, {"v_out"}},
      {"heads of 129", [](Snr& d) { d.head_dim = 129; }, "compare_fail", 295, {"129", "<=", "128"}},
      {"a window past the head", [](Snr& d) { d.rot_dim = 65; }, "compare_fail", 296,
       {"65", "<=", "64"}},
      {"65 key heads", [](Snr& d) { d.kv_heads = 65; }, "compare_fail", 297, {"65", "<=", "64"}},
      {"more tokens than slices", [](Snr& d) { d.table_batch = 2; }, "compare_fail", 289,
       {"3", "<=", "2"}},
      {"host: a negative position", [](Snr& d) { d.positions[1] = -1; }, "compare_fail", 289,
       {"-1", ">=", "0"}, 1, 1},
      {"host: a position past the slice", [](Snr& d) { d.positions[2] = 9; }, "compare_fail",
       289, {"9", "<", "9"}, 1, 1},
      {"host: a derived sequence not from 0", [&](Snr& d) { d.tokens = 1025; d.table_batch = 2; d.max_len = 600; d.positions = two_runs; d.positions[0] = 1; },
       "compare_fail", 289, {"1", "==", "0"}, 1, 1},
      {"host: equal positions in a sequence", [&](Snr& d) { d.tokens = 1025; d.table_batch = 2; d.max_len = 600; d.positions = repeat; },
       "compare_fail", 289, {"300", "==", "301"}, 1, 1},
      {"host: more sequences than slices", [&](Snr& d) { d.tokens = 1025; d.table_batch = 2; d.max_len = 600; d.positions = three_runs; },
       "compare_fail", 289, {"3", "<=", "2"}, 1, 1},
      {"device: window of 80", [](Snr& d) { d.rot_dim = 80; d.head_dim = 128; }, "unimplement",
       209, {}, 4, 2},
      {"device: slices over more than 1024 tokens", [&](Snr& d) { d.tokens = 1025; d.table_batch = 2; d.max_len = 600; d.positions = two_runs; },
       "unimplement", 209, {}, 4, 2},
  };
  for (const Refusal& r : rows)
    for (Context* ctx : {&cpu, &dev}) {
      if (!(r.on & (ctx == &cpu ? 1 : 2))) continue;
      SCOPED_TRACE(std::string(r.what) + (ctx == &cpu ? " CPU" : " RYX3"));
      Snr d;
      r.change(d);
      SnrRun<> c(*ctx, d);
      diag::clear(ctx);
      launch_spy::clear();
      EXPECT_EQ(c.run(ctx), r.status);
      expect_report(only_report(ctx), r.kind, kFile, r.line, r.texts);
      EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
      EXPECT_TRUE(c.untouched());
      EXPECT_TRUE(launch_spy::launches().empty());
    }
  // Devices without a path check everything first.
  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  SnrRun<> c(ryx2, Snr{});
  EXPECT_EQ(c.run(&ryx2), 4);
  expect_report(only_report(&ryx2), "unimplement", kFile, 337);
  EXPECT_TRUE(c.untouched());
}

// The limits' edges pass: heads of 128, 64 key heads, a window as wide as
// the head; the trace ends with the L3 allocator's size.
TEST_F(SplitNormRope, LimitsAndTrace) {
  for (Context* ctx : {&cpu, &dev}) {
    Snr d;
    d.head_dim = 128, d.rot_dim = 128, d.kv_heads = 64;
    SnrRun<> c(*ctx, d);
    EXPECT_EQ(c.run(ctx), 0);
  }
  dev._max_debug_level = 1;
  SnrRun<bfloat16> c(dev, Snr{});
  ASSERT_EQ(c.run(&dev), 0);
  ASSERT_FALSE(diag::traces(&dev).empty());
  EXPECT_EQ(diag::traces(&dev).back(),
            "split_norm_rope_neox<bfloat16, int64_t>(\"GM\", \"GM\", \"GM\", \"GM\", \"GM\", "
            "\"GM\", \"GM\", \"GM\", 3, 1, 9, 2, 1, 64, 64, " +
                ("l3_size=" + std::to_string(dev._l3_mgr._size)) + ")");
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
}

// The kernel and its variant: 12 tokens the plain kernel, 13 the large one;
// rot_dim 96, 128 and 64 variant 0, 48 variant -1; 92 bytes of arguments
// with 32-bit sizes.
TEST_F(SplitNormRope, KernelChoiceAndArguments) {
  struct Choice {
    int64_t tokens, rot;
    const char* kernel;
  };
  for (const Choice& ch : std::vector<Choice>{
           {12, 64, "ryx3::infer_split_norm_rope_neox<float16, long, 0>"},
           {13, 64, "ryx3::infer_split_norm_rope_neox_large<float16, long, 0>"},
           {13, 96, "ryx3::infer_split_norm_rope_neox_large<float16, long, 0>"},
           {12, 128, "ryx3::infer_split_norm_rope_neox<float16, long, 0>"},
           {12, 48, "ryx3::infer_split_norm_rope_neox<float16, long, -1>"},
           {13, 33, "ryx3::infer_split_norm_rope_neox_large<float16, long, -1>"}}) {
    SCOPED_TRACE(std::to_string(ch.tokens) + " " + std::to_string(ch.rot));
    launch_spy::clear();
    Snr d;
    d.tokens = ch.tokens, d.rot_dim = ch.rot, d.head_dim = 128, d.positions = run_of(ch.tokens);
    d.max_len = 16;
    SnrRun<> c(dev, d);
    ASSERT_EQ(c.run(&dev), 0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.kernel, ch.kernel);
    EXPECT_EQ(l.block.size(), 92u);
    EXPECT_EQ(l.clusters, dev._ncluster);
    EXPECT_EQ(l.cores, 64);
    EXPECT_EQ(l.at<uintptr_t>(32), uintptr_t(c.pos.get()));
    EXPECT_EQ(l.at<uintptr_t>(56), uintptr_t(c.v.at()));
    EXPECT_EQ(l.at<int>(64), int(ch.tokens));
    EXPECT_EQ(l.at<int>(72), 16);
    EXPECT_EQ(l.at<int>(84), 128);
    EXPECT_EQ(l.at<int>(88), int(ch.rot));
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  }
  for (int point : {int(RYX_FAULT_CONFIG), int(RYX_FAULT_LAUNCH)}) {
    SnrRun<> c(dev, Snr{});
    launch_spy::clear();
    diag::clear(&dev);
    ryx_inject_fault(point, RYX_ERROR_INVALID_VALUE, 0);
    EXPECT_EQ(c.run(&dev), 2);
    op_test::disarm_faults();
    expect_report(only_report(&dev), "kernel_fail", kFile, 243,
                  {std::to_string(RYX_ERROR_INVALID_VALUE)});
    EXPECT_TRUE(launch_spy::launches().empty());
    EXPECT_EQ(launch_spy::attempts(), point == RYX_FAULT_CONFIG ? 0 : 16);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_TRUE(c.untouched());
  }
}

// A position outside its slice in device memory: that token's rows are
// left alone, the others written, a device fault at the next wait.
TEST_F(SplitNormRope, DevicePositionsOutsideTheSlice) {
  op_test::DeviceArray<long> pos(std::vector<long>{4, 9, 8});
  Snr d;
  d.device_positions = pos.p;
  SnrRun<> c(dev, d);
  ASSERT_EQ(c.run(&dev), 0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  EXPECT_TRUE(c.q.guards_intact() && c.k.guards_intact() && c.v.guards_intact());
  const std::vector<float16> q = c.q.inside(), v = c.v.inside();
  const auto marked = [](float16 x) { return x.x == 0xA5A5; };
  EXPECT_TRUE(std::all_of(q.begin() + 128, q.begin() + 256, marked));
  EXPECT_TRUE(std::none_of(q.begin(), q.begin() + 128, marked));
  EXPECT_TRUE(std::all_of(v.begin() + 64, v.begin() + 128, marked));
  EXPECT_TRUE(std::none_of(v.begin() + 128, v.end(), marked));
}

// Long batches on the host: with one table every token takes row
// positions[t] (one-token sequences at their positions), whatever the
// pattern; with a slice per sequence the sequences must be exact and take
// their slices. v_out is the value slice of qkv.
TEST_F(SplitNormRope, LongBatchesOnTheHost) {
  // 1025 tokens as 600 + 425 from position 0 give, with one table, what the
  // same tokens give in calls of at most 1024 (rows positions[t] each).
  std::vector<long> two_runs = run_of(600);
  const std::vector<long> rest = run_of(425);
  two_runs.insert(two_runs.end(), rest.begin(), rest.end());
  Snr whole;
  whole.tokens = 1025, whole.max_len = 600, whole.positions = two_runs;
  SnrRun<> a(cpu, whole);
  ASSERT_EQ(a.run(&cpu), 0);
  // Token 1024 alone at its position 424.
  Snr last = whole;
  last.tokens = 1, last.positions = {424};
  SnrRun<> b(cpu, last);
  std::vector<float16> qkv = a.qkv.read();
  const size_t row = size_t(4 * 64);
  b.qkv.put(std::vector<float16>(qkv.begin() + 1024 * row, qkv.begin() + 1025 * row));
  ASSERT_EQ(b.run(&cpu), 0);
  const std::vector<float16> qa = a.q.inside(), qb = b.q.inside();
  EXPECT_EQ(bits_of(std::vector<float16>(qa.begin() + 1024 * 128, qa.end())), bits_of(qb));
  // The value slice, unchanged.
  const std::vector<float16> va = a.v.inside();
  for (size_t t : {size_t(0), size_t(1024)})
    EXPECT_EQ(bits_of(std::vector<float16>(va.begin() + long(t) * 64, va.begin() + long(t + 1) * 64)),
              bits_of(std::vector<float16>(qkv.begin() + long(t * row + 192),
                                           qkv.begin() + long(t * row + 256))));
  // Two equal non-zero positions side by side, and 2048 tokens at position
  // 0: each token at its own row.
  Snr rep = whole;
  rep.positions[301] = rep.positions[300];
  SnrRun<> r(cpu, rep);
  EXPECT_EQ(r.run(&cpu), 0);
  Snr zeros;
  zeros.tokens = 2048, zeros.max_len = 1, zeros.positions.assign(2048, 0);
  SnrRun<> z(cpu, zeros);
  EXPECT_EQ(z.run(&cpu), 0);
  // A slice per sequence: sequence 1 (tokens 600 on) takes slice 1; its
  // first token equals a one-token call with two slices at row 0 of slice 1.
  Snr sl = whole;
  sl.table_batch = 2;
  SnrRun<> s(cpu, sl);
  ASSERT_EQ(s.run(&cpu), 0);
  Snr one;
  one.tokens = 1, one.max_len = 600, one.positions = {0};
  SnrRun<> o(cpu, one);
  o.qkv.put(std::vector<float16>(qkv.begin() + 600 * row, qkv.begin() + 601 * row));
  std::vector<float16> table = s.emb.read(), t1;
  const size_t slice = 600 * 64;
  t1.insert(t1.end(), table.begin() + slice, table.begin() + 2 * slice);        // cos, slice 1
  t1.insert(t1.end(), table.begin() + 3 * slice, table.begin() + 4 * slice);    // sin, slice 1
  o.emb.put(t1);
  ASSERT_EQ(o.run(&cpu), 0);
  const std::vector<float16> qs = s.q.inside(), qo = o.q.inside();
  EXPECT_EQ(bits_of(std::vector<float16>(qs.begin() + 600 * 128, qs.begin() + 601 * 128)),
            bits_of(qo));
}

// bfloat16 values, table entries and weights so small that products of the
// rotation, its results or values beyond the window fall among the float
// subnormals, in every head beside ordinary values: the device gives the
// host's bits (the conversion instruction, which the device may use, reads
// a subnormal as zero).
TEST_F(SplitNormRope, FloatSubnormalsOfBfloat16) {
  struct Small {
    const char* what;
    int64_t rot_dim;
    float value, table, weight;  // at the chosen elements of every head; 0: seeded
  };
  const Small cases[] = {
      {"values", 128, 0x1p-120f, 0x1p-10f, 0},
      {"table entries", 128, 0x1p-30f, 0x1p-100f, 0},
      {"weights", 128, 0, 0x1p-30f, 0x1p-100f},
      {"values beyond the window", 64, 0x1p-130f, 0, 0},
  };
  for (const Small& c : cases) {
    SCOPED_TRACE(c.what);
    Snr d;
    d.tokens = 2, d.max_len = 5, d.positions = {3, 1}, d.head_dim = 128, d.rot_dim = c.rot_dim;
    const int64_t half = d.rot_dim / 2, width = d.q_heads + 2 * d.kv_heads;
    // A pair of the window, or two elements beyond it.
    const std::vector<int64_t> at = c.rot_dim == 128 ? std::vector<int64_t>{5, 5 + half}
                                                     : std::vector<int64_t>{70, 101};
    SnrRun<bfloat16> host(cpu, d), device(dev, d);
    std::vector<bfloat16> qkv = host.qkv.read(), emb = host.emb.read(), qw = host.qw.read(),
                          kw = host.kw.read();
    for (int64_t h = 0; h < d.tokens * width; ++h)
      for (int64_t e : at)
        if (c.value != 0) qkv[size_t(h * d.head_dim + e)] = bfloat16(h % 2 ? -c.value : c.value);
    for (int64_t row = 0; row < 2 * d.max_len; ++row)
      for (int64_t e : at)
        if (c.table != 0 && e < d.rot_dim)
          emb[size_t(row * d.rot_dim + e)] = bfloat16(row % 3 ? c.table : -1.5f * c.table);
    for (int64_t e : at)
      if (c.weight != 0) qw[size_t(e)] = kw[size_t(e)] = bfloat16(c.weight);
    for (SnrRun<bfloat16>* r : {&host, &device}) {
      r->qkv.put(qkv), r->emb.put(emb), r->qw.put(qw), r->kw.put(kw);
    }
    ASSERT_EQ(host.run(&cpu), 0);
    ASSERT_EQ(device.run(&dev), 0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_EQ(bits_of(device.q.read()), bits_of(host.q.read()));
    EXPECT_EQ(bits_of(device.k.read()), bits_of(host.k.read()));
  }
}

// Batches of 64 tokens and more go in runs of tokens cut to the threads (64
// to 67: every length of the last run; 259 and 3000 in several runs a thread,
// 3000 just short of a run per invocation): the device gives the host's bits,
// and a position outside its slice in a late run leaves only that token's
// rows alone.
TEST_F(SplitNormRope, BatchesInRunsAsTheHostMakesThem) {
  for (const int64_t n : {64, 65, 66, 67, 259, 3000}) {
    SCOPED_TRACE(n);
    Snr d;
    d.tokens = n, d.max_len = std::max<int64_t>(80, n), d.head_dim = 128, d.rot_dim = 128;
    d.positions = run_of(n);
    std::reverse(d.positions.begin(), d.positions.end());
    SnrRun<> host(cpu, d), device(dev, d);
    ASSERT_NO_FATAL_FAILURE(expect_device_as_host(&cpu, &dev, host, device));

    std::vector<long> bad = d.positions;
    const int64_t late = n - 2;
    bad[size_t(late)] = long(d.max_len);
    op_test::DeviceArray<long> pos(bad);
    Snr b = d;
    b.device_positions = pos.p;
    SnrRun<> c(dev, b);
    ASSERT_EQ(c.run(&dev), 0);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
    EXPECT_TRUE(c.q.guards_intact() && c.k.guards_intact() && c.v.guards_intact());
    const std::vector<float16> q = c.q.inside(), want = host.q.inside();
    const int64_t row = d.q_heads * d.head_dim;
    for (int64_t t = 0; t < n; ++t) {
      const auto from = q.begin() + t * row, to = from + row;
      if (t == late)
        EXPECT_TRUE(std::all_of(from, to, [](float16 x) { return x.x == 0xA5A5; }));
      else
        EXPECT_TRUE(std::equal(from, to, want.begin() + t * row,
                               [](float16 x, float16 y) { return x.x == y.x; }))
            << "token " << t;
    }
  }
}

// Plain inputs (a table within one, weights about one) as a model gives
// them take the kernels' fastest forms: both types, the window the whole
// head or half of it, a decoding batch and a longer one from position 0.
TEST_F(SplitNormRope, PlainInputsOfBothTypesAsTheHost) {
  const auto check = [&]<class T>() {
    for (const int64_t rot : {128, 64})
      for (const int64_t n : {8, 70}) {
        SCOPED_TRACE(testing::Message() << (std::is_same_v<T, float16> ? "float16" : "bfloat16")
                                        << ", rot " << rot << ", " << n << " tokens");
        Snr d;
        d.tokens = n, d.max_len = n, d.q_heads = 4, d.kv_heads = 2, d.head_dim = 128,
        d.rot_dim = rot;
        d.positions = run_of(n);
        SnrRun<T> host(cpu, d), device(dev, d);
        expect_device_as_host(&cpu, &dev, host, device);
      }
  };
  check.template operator()<float16>();
  check.template operator()<bfloat16>();
}

// Calls queued back to back without a wait give what the host gives.
TEST_F(SplitNormRope, BackToBackCallsWithoutAWait) {
  Snr a, b;
  b.rot_dim = 33;
  SnrRun<> ha(cpu, a), hb(cpu, b), da(dev, a), db(dev, b);
  ASSERT_EQ(ha.run(&cpu), 0);
  ASSERT_EQ(hb.run(&cpu), 0);
  ASSERT_EQ(da.run(&dev), 0);
  ASSERT_EQ(db.run(&dev), 0);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_EQ(bits_of(da.q.read()), bits_of(ha.q.read()));
  EXPECT_EQ(bits_of(db.k.read()), bits_of(hb.k.read()));
  EXPECT_EQ(bits_of(db.v.read()), bits_of(hb.v.read()));
}

}  // namespace split_norm_rope_test
