// rotary_embedding_gptj: the check order with its report lines on both paths,
// the host path's own refusals, the worked examples of the rotation and of the
// row rule, the launches (chunks, arguments, pointer offsets, failures) and
// queued calls without a wait.
#include "infer_ops/rope.h"
#include "rope_test.h"

namespace gptj_test {

using namespace quarn::ryx::api;
using namespace rope_test;
using op_test::expect_report;
using op_test::only_report;

constexpr const char* kFile = "infer_ops/src/wrapper/rope/rotary_embedding_gptj";

// One call's arguments; pointers null stand for "the buffer of this call".
template <class T, class TW, class TID>
struct Args {
  int64_t max_pos = 4, heads = 2, k_heads = 1, head_dim = 64, tokens = 3;
  bool half = false;
  bool positions = true;
};

// Buffers for a call on ctx, large enough for `a`, and the call itself.
template <class T, class TW, class TID>
struct Call {
  using A = Args<T, TW, TID>;
  Call(const Context& ctx, const A& a)
      : a(a),
        q(ctx, size_t(a.tokens * a.heads * a.head_dim)),
        k(ctx, size_t(a.tokens * a.k_heads * a.head_dim)),
        table(ctx, size_t(2 * a.max_pos * a.head_dim)),
        q_emb(ctx, q.size()),
        k_emb(ctx, k.size()),
        pos(ctx, size_t(a.tokens)) {
    q.put(seeded<T>(q.size(), 1));
    k.put(seeded<T>(k.size(), 2));
    table.put(seeded<TW>(table.size(), 3, -1, 1));
    std::vector<TID> p(pos.size());
    for (size_t t = 0; t < p.size(); ++t) p[t] = TID(int64_t(t) % a.max_pos);
    pos.put(p);
  }
  int run(Context* ctx, const T* qp, const T* kp, const TW* tp, T* qo, T* ko, const TID* pp,
          const A& s) {
    return infer_ops::rotary_embedding_gptj<T, TW, TID>(ctx, qp, kp, tp, qo, ko, pp, s.max_pos,
                                                         s.heads, s.k_heads, s.head_dim,
                                                         s.tokens, s.half);
  }
  int run(Context* ctx) {
    return run(ctx, q.get(), k.get(), table.get(), q_emb.get(), k_emb.get(),
               a.positions ? pos.get() : nullptr, a);
  }
  bool untouched() const { return q_emb.untouched() && k_emb.untouched(); }

  A a;
  Buf<T> q, k;
  Buf<TW> table;
  Buf<T> q_emb, k_emb;
  Buf<TID> pos;
};

class GptjChecks : public op_test::CpuAndDevice {};

// Each failure in the order of the checks, at its line, with both outputs
// untouched; the device path's own limits after the regions.
TEST_F(GptjChecks, OrderAndLines) {
  using C = Call<float16, float, int>;
  const int64_t big = int64_t(1) << 40;
  struct Bad {
    const char* what;
    Args<float16, float, int> a;
    int null;  // 1 q, 2 q_emb, 3 k, 4 k_emb, 5 table
    const char* label;
    int line;
  };
  const Bad bad[] = {
      {"no tokens", {.tokens = 0}, 0, "q", 267},
      {"null q", {}, 1, "q", 267},
      {"two negative factors", {.heads = -2, .tokens = -3}, 0, "q", 267},
      {"an overflowing product", {.heads = big, .tokens = big}, 0, "q", 267},
      {"null q_emb", {}, 2, "q_emb", 268},
      {"null k", {}, 3, "k", 269},
      {"no key heads", {.k_heads = 0}, 0, "k", 269},
      {"negative key heads", {.k_heads = -1}, 0, "k", 269},
      {"null k_emb", {}, 4, "k_emb", 270},
      {"null table", {}, 5, "rotary_pos_emb", 271},
      {"empty table", {.max_pos = 0}, 0, "rotary_pos_emb", 271},
  };
  for (Context* ctx : {&cpu, &dev}) {
    for (const Bad& b : bad) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU " : "RYX3 ") + b.what);
      C c(*ctx, {});
      diag::clear(ctx);
      const int st = c.run(ctx, b.null == 1 ? nullptr : c.q.get(), b.null == 3 ? nullptr : c.k.get(),
                           b.null == 5 ? nullptr : c.table.get(),
                           b.null == 2 ? nullptr : c.q_emb.get(),
                           b.null == 4 ? nullptr : c.k_emb.get(), c.pos.get(), b.a);
      EXPECT_EQ(st, 1);
      expect_report(only_report(ctx), "invalid_memory", kFile, b.line, {b.label});
      EXPECT_TRUE(c.untouched());
    }
  }
  EXPECT_EQ((infer_ops::rotary_embedding_gptj<float, float, int>(
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 1, 1, 64, 1,
                false)),
            1);
  // Positions outside device memory; on the host only a null pointer fails,
  // and a null positions pointer is no region.
  C c(dev, {});
  diag::clear(&dev);
  EXPECT_EQ(c.run(&dev, c.q.get(), c.k.get(), c.table.get(), c.q_emb.get(), c.k_emb.get(),
                  reinterpret_cast<const int*>(0x95FFFFFEu), c.a),
            1);
  expect_report(only_report(&dev), "invalid_memory", kFile, 272, {"positions"});
  EXPECT_TRUE(c.untouched());
}

TEST_F(GptjChecks, DevicesWithoutAPath) {
  const Unimplemented devices[] = {{RYX1, 291}, {RYX2, 291}, {RYX4, 309}, {RYX5, 309}};
  for (const Unimplemented& d : devices) {
    SCOPED_TRACE(d.type);
    Context ctx(d.type);
    diag::set_check_precision(&ctx, true);
    // RYX1 has no arena: its calls see addresses of its global memory only.
    const bool fake = d.type == RYX1;
    Call<float, float, long> c(fake ? cpu : d.type == RYX2 ? ctx : dev, {});
    auto at = [&](uintptr_t a, auto* real) { return fake ? reinterpret_cast<decltype(real)>(a) : real; };
    EXPECT_EQ(c.run(&ctx, at(0x200000000, c.q.get()), at(0x200100000, c.k.get()),
                    at(0x200200000, c.table.get()), at(0x200300000, c.q_emb.get()),
                    at(0x200400000, c.k_emb.get()), at(0x200500000, c.pos.get()), c.a),
              4);
    expect_report(only_report(&ctx), "unimplement", kFile, d.line);
    EXPECT_TRUE(c.untouched());
  }
}

// The device path serves heads of whole 64-element blocks up to 1024 and
// sizes that fit its 32-bit arguments.
TEST_F(GptjChecks, DeviceLimits) {
  struct Limit {
    Args<float, float, int> a;
    int line;
    std::vector<std::string> texts;
  };
  const Limit limits[] = {
      {{.head_dim = 100}, 207, {"36", "==", "0"}},
      {{.head_dim = 96, .half = true}, 207, {"32", "==", "0"}},
      {{.head_dim = 1088}, 208, {"1088", "<=", "1024"}},
  };
  for (const Limit& l : limits) {
    Call<float, float, int> c(dev, l.a);
    diag::clear(&dev);
    EXPECT_EQ(c.run(&dev), 1);
    expect_report(only_report(&dev), "compare_fail", kFile, l.line, l.texts);
    EXPECT_TRUE(launch_spy::launches().empty());
  }
  for (int64_t head_dim : {64, 1024}) {
    Call<float, float, int> c(dev, {.head_dim = head_dim});
    EXPECT_EQ(c.run(&dev), 0);
  }
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  // A table of 2^31 rows (one element each) lies in the device's address
  // range and is validated, but its row count does not fit the kernels.
  const Args<float, float, int> a{.max_pos = int64_t(1) << 31, .head_dim = 1, .half = true};
  Call<float, float, int> c(dev, {.head_dim = 1});
  diag::clear(&dev);
  launch_spy::clear();
  EXPECT_EQ(c.run(&dev, c.q.get(), c.k.get(), reinterpret_cast<const float*>(0x4100000000),
                  c.q_emb.get(), c.k_emb.get(), c.pos.get(), a),
            1);
  expect_report(only_report(&dev), "compare_fail", kFile, 230,
                {"2147483648", "<=", "2147483647"});
  EXPECT_TRUE(launch_spy::launches().empty());
}

// What the host path cannot serve it refuses at line 75, before it allocates
// or writes anything; no exception leaves the operator.
TEST_F(GptjChecks, HostPathRefusals) {
  struct Refusal {
    const char* what;
    Args<float16, float16, long> a;
    int status, line;
    std::vector<std::string> texts;
  };
  const int64_t big = int64_t(1) << 30;
  const Refusal refusals[] = {
      {"odd head", {.head_dim = 3}, 1, 75, {"1", "==", "0"}},
      {"odd half", {.head_dim = 6, .half = true}, 1, 75, {"2", "==", "0"}},
      {"odd head, even half", {.head_dim = 5, .half = true}, 1, 75, {"1", "==", "0"}},
      {"a pass of 2^33 elements", {.heads = 4, .head_dim = 2, .tokens = big}, 1, 75,
       {"8589934592", "<=", "2147483647"}},
      {"a table too large for the heap", {.max_pos = int64_t(1) << 44, .head_dim = 2}, 3, 75,
       {"ptr(0)", "!=", "nullptr"}},
      // Nothing to rotate: the conversion of the empty rows refuses.
      {"a half of no elements", {.head_dim = 1, .half = true}, 1, 95, {"1", "==", "SUCCESS"}},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    Call<float16, float16, long> c(cpu, {});
    diag::clear(&cpu);
    EXPECT_EQ(c.run(&cpu, c.q.get(), c.k.get(), c.table.get(), c.q_emb.get(), c.k_emb.get(),
                    c.pos.get(), r.a),
              r.status);
    expect_report(op_test::last_report(&cpu), "compare_fail", kFile, r.line, r.texts);
    EXPECT_TRUE(c.untouched());
  }
}

// Host vectors in, q_emb and k_emb out.
template <class T, class TW, class TID>
struct Run {
  int status;
  std::vector<T> q, k;
};
template <class T, class TW, class TID>
Run<T, TW, TID> rotate(Context& ctx, const std::vector<T>& q, const std::vector<T>& k,
                       const std::vector<TW>& table, const std::vector<TID>* positions,
                       Args<T, TW, TID> a) {
  Filled<T> bq(ctx, q), bk(ctx, k);
  Filled<TW> bt(ctx, table);
  Filled<TID> bp(ctx, positions ? *positions : std::vector<TID>(1));
  Buf<T> qo(ctx, q.size()), ko(ctx, k.size());
  const int st = infer_ops::rotary_embedding_gptj<T, TW, TID>(
      &ctx, bq.get(), bk.get(), bt.get(), qo.get(), ko.get(), positions ? bp.get() : nullptr,
      a.max_pos, a.heads, a.k_heads, a.head_dim, a.tokens, a.half);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  return {st, qo.read(), ko.read()};
}

class GptjExamples : public op_test::CpuAndDevice {
 protected:
  void SetUp() override {
    CpuAndDevice::SetUp();
    cpu._dev.type_compared_to_cpu = RYX3;
  }
};

// One token, one head of 64 elements, the first pair (x0, x1) against row
// (c0, c1, ..., s0, s1, ...): out0 = x0 c0 - x1 s0, out1 = x1 c1 + x0 s1.
TEST_F(GptjExamples, ThePairRule) {
  const float x0 = 0.75f, x1 = -1.25f, c0 = 0.5f, c1 = -0.25f, s0 = 0.375f, s1 = 2.0f;
  std::vector<float> q(64, 0.0f), k(64, 0.0f), table(128, 0.0f);
  q[0] = k[0] = x0;
  q[1] = k[1] = x1;
  table[0] = c0;
  table[1] = c1;
  table[64] = s0;
  table[65] = s1;
  for (Context* ctx : {&cpu, &dev}) {
    const auto r = rotate<float, float, int>(*ctx, q, k, table, nullptr,
                                             {.max_pos = 1, .heads = 1, .k_heads = 1,
                                              .tokens = 1});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.q[0], x0 * c0 - x1 * s0);
    EXPECT_EQ(r.q[1], x1 * c1 + x0 * s1);
    EXPECT_EQ(r.k[0], r.q[0]);
    EXPECT_EQ(r.k[1], r.q[1]);
    // Pairs with zero cos and sin come out as zeros.
    EXPECT_EQ(r.q[2], 0.0f);
  }
}

// Rows: -1 is the last row, max_pos and -max_pos - 1 are outside (zeros);
// without positions tokens at and past max_pos get zeros too.
TEST_F(GptjExamples, RowRule) {
  const int64_t max_pos = 3;
  std::vector<float> table(size_t(2 * max_pos * 64));
  for (int64_t r = 0; r < max_pos; ++r)
    for (int64_t j = 0; j < 64; ++j) table[size_t(r * 128 + j)] = float(r + 1);  // cos r + 1, sin 0
  const std::vector<float> q(4 * 64, 1.0f), k(4 * 64, 1.0f);
  const std::vector<long> positions = {-1, max_pos, -max_pos - 1, -max_pos};
  for (Context* ctx : {&cpu, &dev}) {
    const Args<float, float, long> a{.max_pos = max_pos, .heads = 1, .k_heads = 1, .tokens = 4};
    auto r = rotate<float, float, long>(*ctx, q, k, table, &positions, a);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.q[0], 3.0f);    // row 2
    EXPECT_EQ(r.q[64], 0.0f);   // outside
    EXPECT_EQ(r.q[128], 0.0f);  // outside
    EXPECT_EQ(r.q[192], 1.0f);  // row 0
    r = rotate<float, float, long>(*ctx, q, k, table, nullptr, a);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.k[0], 1.0f);
    EXPECT_EQ(r.k[128], 3.0f);
    EXPECT_EQ(r.k[192], 0.0f);  // token 3 >= max_pos
  }
}

// The table enters the products as T: 0.1 is float16 0x2E66; 1.00390625, a
// bfloat16 tie, is 1.0 on an ordinary CPU context and 1.0078125 on a CPU
// context that reproduces the device, as on the device itself.
TEST_F(GptjExamples, TableValuesConvertedToT) {
  {
    std::vector<float> table(128, 0.0f);
    table[0] = 0.1f;
    const auto q = std::vector<float16>(64, float16(1.0f));
    for (Context* ctx : {&cpu, &dev}) {
      const auto r = rotate<float16, float, int>(*ctx, q, q, table, nullptr,
                                                 {.max_pos = 1, .heads = 1, .k_heads = 1,
                                                  .tokens = 1});
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.q[0].x, 0x2E66);
      EXPECT_EQ(float(r.q[0]), 0.0999755859375f);
    }
  }
  std::vector<float> table(128, 0.0f);
  table[0] = 1.00390625f;
  const auto q = std::vector<bfloat16>(64, bfloat16(1.0f));
  const Args<bfloat16, float, int> a{.max_pos = 1, .heads = 1, .k_heads = 1, .tokens = 1};
  Context plain(CPU);
  EXPECT_EQ(float(rotate<bfloat16, float, int>(plain, q, q, table, nullptr, a).q[0]), 1.0f);
  EXPECT_EQ(float(rotate<bfloat16, float, int>(cpu, q, q, table, nullptr, a).q[0]), 1.0078125f);
  EXPECT_EQ(float(rotate<bfloat16, float, int>(dev, q, q, table, nullptr, a).q[0]), 1.0078125f);
}

// The partner of +0 or -0 is +0, so (-1) * 0 + (+0) * 1 is +0; and with
// rotary_half the second half of every head keeps its bits, NaN included.
TEST_F(GptjExamples, ZeroPartnersAndThePassThroughHalf) {
  std::vector<float> table(2 * 64, 0.0f);
  for (int j = 0; j < 64; ++j) table[size_t(64 + j)] = 1.0f;  // cos 0, sin 1 (half: rot 64)
  std::vector<float> q(128);
  for (int j = 0; j < 128; j += 2) {
    q[size_t(j)] = -1.0f;
    q[size_t(j) + 1] = j % 4 == 0 ? 0.0f : -0.0f;
  }
  q[100] = std::bit_cast<float>(0x7FA00001u);  // a signalling NaN in the copied half
  for (Context* ctx : {&cpu, &dev}) {
    const auto r = rotate<float, float, int>(*ctx, q, q, table, nullptr,
                                             {.max_pos = 1, .heads = 1, .k_heads = 1,
                                              .head_dim = 128, .tokens = 1, .half = true});
    ASSERT_EQ(r.status, 0);
    for (int j = 0; j < 64; j += 2) {
      EXPECT_EQ(std::bit_cast<uint32_t>(r.q[size_t(j)]), 0u) << j;  // -0 + (+0) * 1
      EXPECT_EQ(r.q[size_t(j) + 1], -1.0f) << j;                     // x1 * 0 + x0 * 1
    }
    for (int j = 64; j < 128; ++j)
      EXPECT_EQ(std::bit_cast<uint32_t>(r.q[size_t(j)]), std::bit_cast<uint32_t>(q[size_t(j)]));
  }
}

class GptjLaunches : public op_test::CpuAndDevice {};

// With positions: launches of at most 32768 tokens, each with q, k, their
// outputs and positions advanced by its first token, the table never; without
// positions one launch over every token.
TEST_F(GptjLaunches, ChunksAndArguments) {
  const int64_t heads = 1, k_heads = 2, head_dim = 64, max_pos = 8;
  for (int64_t tokens : {32768, 32769, 70000}) {
    Buf<float16> q(dev, size_t(tokens * heads * head_dim)), k(dev, size_t(tokens * k_heads * head_dim));
    Buf<float16> qo(dev, q.size()), ko(dev, k.size());
    Buf<float> table(dev, size_t(2 * max_pos * head_dim));
    Buf<long> pos(dev, size_t(tokens));
    pos.put(std::vector<long>(size_t(tokens), 1));
    for (bool with_positions : {true, false}) {
      SCOPED_TRACE(std::to_string(tokens) + (with_positions ? " with positions" : ""));
      launch_spy::clear();
      ASSERT_EQ((infer_ops::rotary_embedding_gptj<float16, float, long>(
                    &dev, q.get(), k.get(), table.get(), qo.get(), ko.get(),
                    with_positions ? pos.get() : nullptr, max_pos, heads, k_heads, head_dim,
                    tokens, false)),
                0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      const auto& l = launch_spy::launches();
      const int64_t chunk = with_positions ? 32768 : tokens;
      ASSERT_EQ(int64_t(l.size()), (tokens + chunk - 1) / chunk);
      for (size_t i = 0; i < l.size(); ++i) {
        const int64_t start = int64_t(i) * chunk;
        EXPECT_EQ(l[i].kernel, std::string("ryx3::rotary_pos_embedding_gptj<float16, float, long, ") +
                                   (with_positions ? "true>" : "false>"));
        EXPECT_EQ(l[i].clusters, dev._ncluster);
        EXPECT_EQ(l[i].cores, 64);
        EXPECT_EQ(l[i].block.size(), 69u);
        EXPECT_EQ(l[i].at<uintptr_t>(0), address(q.get() + start * heads * head_dim));
        EXPECT_EQ(l[i].at<uintptr_t>(8), address(k.get() + start * k_heads * head_dim));
        EXPECT_EQ(l[i].at<uintptr_t>(16), address(table.get()));
        EXPECT_EQ(l[i].at<uintptr_t>(24), address(qo.get() + start * heads * head_dim));
        EXPECT_EQ(l[i].at<uintptr_t>(32), address(ko.get() + start * k_heads * head_dim));
        EXPECT_EQ(l[i].at<uintptr_t>(40), with_positions ? address(pos.get() + start) : 0u);
        EXPECT_EQ(l[i].at<int>(48), max_pos);
        EXPECT_EQ(l[i].at<int>(52), heads);
        EXPECT_EQ(l[i].at<int>(56), k_heads);
        EXPECT_EQ(l[i].at<int>(60), head_dim);
        EXPECT_EQ(l[i].at<int>(64), std::min(chunk, tokens - start));
        EXPECT_EQ(l[i].at<bool>(68), false);
      }
    }
  }
}

// A refused configuration, argument or start returns 2 at line 230; the
// launches made before it stay enqueued.
TEST_F(GptjLaunches, Failures) {
  const int64_t tokens = 70000;
  Buf<float> q(dev, size_t(tokens * 64)), qo(dev, q.size()), table(dev, 128);
  Buf<int> pos(dev, size_t(tokens));
  pos.put(std::vector<int>(size_t(tokens), 0));
  struct Fault {
    int point, skip;
    size_t launched;
  };
  for (const Fault& f : {Fault{RYX_FAULT_CONFIG, 0, 0}, Fault{RYX_FAULT_ARGUMENT, 0, 0},
                         Fault{RYX_FAULT_LAUNCH, 2, 2}}) {
    SCOPED_TRACE(f.point);
    launch_spy::clear();
    diag::clear(&dev);
    ryx_inject_fault(f.point, RYX_ERROR_INVALID_VALUE, f.skip);
    EXPECT_EQ((infer_ops::rotary_embedding_gptj<float, float, int>(
                  &dev, q.get(), q.get(), table.get(), qo.get(), qo.get(), pos.get(), 1, 1, 1,
                  64, tokens, false)),
              2);
    op_test::disarm_faults();
    expect_report(only_report(&dev), "kernel_fail", kFile, 230,
                  {std::to_string(RYX_ERROR_INVALID_VALUE)});
    EXPECT_EQ(launch_spy::launches().size(), f.launched);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  }
}

// Calls queued back to back, with no wait between them, give what the host
// gives for each.
TEST_F(GptjLaunches, QueuedCallsWithoutAWait) {
  cpu._dev.type_compared_to_cpu = RYX3;
  const Args<bfloat16, bfloat16, int> a{.max_pos = 5, .heads = 3, .k_heads = 2, .head_dim = 128,
                                        .tokens = 9};
  Call<bfloat16, bfloat16, int> h(cpu, a), d(dev, a);
  Call<bfloat16, bfloat16, int> h2(cpu, {.max_pos = 9, .heads = 1, .k_heads = 4, .tokens = 20}),
      d2(dev, h2.a);
  ASSERT_EQ(h.run(&cpu), 0);
  ASSERT_EQ(h2.run(&cpu), 0);
  ASSERT_EQ(d.run(&dev), 0);
  // The second call reads the first one's outputs as its inputs.
  ASSERT_EQ(d.run(&dev, d.q_emb.get(), d.k_emb.get(), d.table.get(), d.q_emb.get(),
                  d.k_emb.get(), d.pos.get(), a),
            0);
  ASSERT_EQ(d2.run(&dev), 0);
  ASSERT_EQ(h.run(&cpu, h.q_emb.get(), h.k_emb.get(), h.table.get(), h.q_emb.get(),
                  h.k_emb.get(), h.pos.get(), a),
            0);
  EXPECT_EQ(bits_of(d.q_emb.read()), bits_of(h.q_emb.read()));
  EXPECT_EQ(bits_of(d.k_emb.read()), bits_of(h.k_emb.read()));
  EXPECT_EQ(bits_of(d2.k_emb.read()), bits_of(h2.k_emb.read()));
}

TEST_F(GptjLaunches, TraceRecord) {
  dev._max_debug_level = 1;
  Call<float16, float16, long> c(dev, {.positions = false});
  ASSERT_EQ(c.run(&dev), 0);
  ASSERT_FALSE(diag::traces(&dev).empty());
  EXPECT_EQ(diag::traces(&dev).back(),
            "rotary_embedding_gptj<float16, float16, int64_t>(\"GM\", \"GM\", \"GM\", \"GM\", "
            "\"GM\", \"NULL\", 4, 2, 1, 64, 3, false)");
}

}  // namespace gptj_test
