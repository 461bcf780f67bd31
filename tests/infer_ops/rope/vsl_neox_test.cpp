// vsl_rotary_embedding_neox: the check order with its report lines and the
// inputs it now refuses, the dispatch per device type and offset width, the
// trace switch and record, the table rows of every sequence, the window at
// the front or the back of a head, odd windows, the two rounding rules, the
// kernel of every member with its argument record, launch and copy failures,
// sizes the kernels cannot take, device offsets the kernels must bound, and
// calls queued without a wait. Every output has guard bytes on both sides.
#include <climits>

#include "infer_ops/rope.h"
#include "kernels/rope/vsl_rotary_embedding_neox.h"
#include "rope_test.h"

namespace vsl_neox_test {

using namespace quarn::ryx::api;
using namespace rope_test;
using op_test::expect_report;
using op_test::kMarker;
using op_test::only_report;

constexpr const char* kFile = "infer_ops/src/wrapper/rope/vsl_rotary_embedding_neox";

// Marker elements before and after every output.
constexpr size_t kGuard = 40;

struct Shape {
  std::vector<long> lod = {0, 2, 5};
  int64_t table_batch = 1, max_len = 4, q_heads = 2, head_dim = 64, rot_dim = 64;
  std::string layout = "BLHD";
  std::vector<long> pos_offset = {};
  std::string mode = "NORMAL";
  int64_t k_heads = 1;
  bool flag = false;
};

size_t at_least_one(int64_t v) { return size_t(std::max<int64_t>(v, 1)); }

// An output with kGuard marker elements on both sides.
template <class T>
struct Guarded : Buf<T> {
  Guarded(const Context& ctx, size_t n) : Buf<T>(ctx, n + 2 * kGuard), n(n) {}
  T* at() const { return this->get() + kGuard; }
  std::vector<T> inside() const {
    const std::vector<T> v = this->read();
    return {v.begin() + kGuard, v.begin() + long(kGuard + n)};
  }
  bool guards_intact() const {
    const std::vector<T> v = this->read();
    const auto* b = reinterpret_cast<const unsigned char*>(v.data());
    const size_t g = kGuard * sizeof(T), all = v.size() * sizeof(T);
    return std::all_of(b, b + g, [](unsigned char c) { return c == kMarker; }) &&
           std::all_of(b + all - g, b + all, [](unsigned char c) { return c == kMarker; });
  }
  size_t n;
};

// One member's tensors for a shape, seeded; outputs guarded.
template <class T, class TW, class TID = int, bool tail = false, bool with_k = true>
struct Call {
  static size_t q_size(const Shape& s) {
    return at_least_one(s.lod.empty() ? 1 : s.lod.back()) * at_least_one(s.q_heads) *
           at_least_one(s.head_dim);
  }
  static size_t k_size(const Shape& s) {
    return at_least_one(s.lod.empty() ? 1 : s.lod.back()) *
           at_least_one(s.k_heads == -1 ? s.q_heads : s.k_heads) * at_least_one(s.head_dim);
  }
  Call(const Context& ctx, const Shape& s)
      : s(s),
        q(ctx, q_size(s)),
        k(ctx, k_size(s)),
        table(ctx, 2 * at_least_one(s.table_batch) * at_least_one(s.max_len) *
                       at_least_one(s.rot_dim)),
        q_emb(ctx, q.size()),
        k_emb(ctx, k.size()) {
    q.put(seeded<T>(q.size(), 1));
    k.put(seeded<T>(k.size(), 2));
    table.put(seeded<TW>(table.size(), 3, -1, 1));
  }
  int run(Context* ctx, const Shape& a, const VectorParam<TID>& lod,
          const VectorParam<TID>& offsets, const T* qi, const T* ki, T* qo, T* ko) {
    return infer_ops::vsl_rotary_embedding_neox<T, TW, TID, tail, with_k>(
        ctx, qi, ki, table.get(), qo, ko, lod, a.table_batch, a.max_len, a.q_heads, a.head_dim,
        a.rot_dim, a.layout, offsets, a.mode, a.k_heads, a.flag);
  }
  int run(Context* ctx, const Shape& a, const VectorParam<TID>& lod,
          const VectorParam<TID>& offsets) {
    return run(ctx, a, lod, offsets, q.get(), k.get(), q_emb.at(), k_emb.at());
  }
  int run(Context* ctx, const Shape& a) {
    ids = std::vector<TID>(a.lod.begin(), a.lod.end());
    starts = std::vector<TID>(a.pos_offset.begin(), a.pos_offset.end());
    return run(ctx, a, {ids.data(), int64_t(ids.size()), nullptr},
               {starts.data(), int64_t(starts.size()), nullptr});
  }
  int run(Context* ctx) { return run(ctx, s); }
  bool untouched() const { return q_emb.untouched() && k_emb.untouched(); }
  bool guards_intact() const { return q_emb.guards_intact() && k_emb.guards_intact(); }

  Shape s;
  Buf<T> q, k;
  Buf<TW> table;
  Guarded<T> q_emb, k_emb;
  std::vector<TID> ids, starts;
};

template <class F>
Shape with(F change) {
  Shape s;
  change(s);
  return s;
}

std::vector<long> sequences_of_one(size_t n) {
  std::vector<long> lod(n + 1);
  for (size_t i = 0; i <= n; ++i) lod[i] = long(i);
  return lod;
}

class VslNeoxChecks : public op_test::CpuAndDevice {};

// Each refusal reports the first failing step only, writes nothing and
// returns 1; on the CPU and on the device alike.
TEST_F(VslNeoxChecks, OrderAndLines) {
  enum Null { kNone, kQ, kQEmb, kK, kKEmb, kTable };
  struct Refusal {
    const char* what;
    Shape s;
    const char* kind;
    int line;
    std::vector<std::string> texts;
    Null null = kNone;
    bool hostless_lod = false;
  };
  const Refusal refusals[] = {
      {"lod {0}", with([](Shape& s) { s.lod = {0}; }), "invalid_memory", 292, {"q"}},
      {"lod {0, 0}", with([](Shape& s) { s.lod = {0, 0}; }), "invalid_memory", 292, {"q"}},
      {"an empty lod", with([](Shape& s) { s.lod = {}; }), "invalid_memory", 292, {"q"}},
      {"a lod without host entries", {}, "invalid_memory", 292, {"q"}, kNone, true},
      {"a negative total", with([](Shape& s) { s.lod = {0, -3}; }), "invalid_memory", 292, {"q"}},
      {"null q", {}, "invalid_memory", 292, {"q"}, kQ},
      {"null q_emb", {}, "invalid_memory", 293, {"q_emb"}, kQEmb},
      {"no q heads", with([](Shape& s) { s.q_heads = 0; }), "invalid_memory", 292, {"q"}},
      {"k_heads 0", with([](Shape& s) { s.k_heads = 0; }), "invalid_memory", 296, {"k"}},
      {"k_heads -2", with([](Shape& s) { s.k_heads = -2; }), "invalid_memory", 296, {"k"}},
      {"null k", {}, "invalid_memory", 296, {"k"}, kK},
      {"null k_emb", {}, "invalid_memory", 297, {"k_emb"}, kKEmb},
      {"1025 sequences", with([](Shape& s) {
         s.lod = sequences_of_one(1025);
         s.head_dim = 2;
         s.rot_dim = 2;
       }),
       "compare_fail", 299, {"1025", "<=", "1024"}},
      {"2000 sequences and rot_dim 512", with([](Shape& s) {
         s.lod = sequences_of_one(2000);
         s.head_dim = 2;
         s.rot_dim = 512;
       }),
       "compare_fail", 299, {"2000", "<=", "1024"}},
      {"rot_dim 257", with([](Shape& s) {
         s.head_dim = 300;
         s.rot_dim = 257;
       }),
       "compare_fail", 300, {"257", "<=", "256"}},
      {"rot_dim above head_dim", with([](Shape& s) { s.rot_dim = 128; }), "compare_fail", 301,
       {"128", "<=", "64"}},
      {"rot_dim 0", with([](Shape& s) { s.rot_dim = 0; }), "invalid_memory", 303,
       {"rotary_pos_emb"}},
      {"no table slices", with([](Shape& s) { s.table_batch = 0; }), "invalid_memory", 303,
       {"rotary_pos_emb"}},
      {"table_batch -1 with rot_dim -2", with([](Shape& s) {
         s.table_batch = -1;
         s.rot_dim = -2;
       }),
       "invalid_memory", 303, {"rotary_pos_emb"}},
      {"null table", {}, "invalid_memory", 303, {"rotary_pos_emb"}, kTable},
      {"a sequence longer than max_len", with([](Shape& s) { s.lod = {0, 5, 3}; s.max_len = 4; }),
       "compare_fail", 311, {"5", "<=", "4"}},
      {"a decreasing offset", with([](Shape& s) { s.lod = {0, 5, 3}; s.max_len = 8; }),
       "compare_fail", 312, {"-2", ">=", "0"}},
      {"a negative first offset", with([](Shape& s) { s.lod = {-2, 0, 3}; }), "compare_fail", 312,
       {"-2", ">=", "0"}},
      {"layout in lower case", with([](Shape& s) { s.layout = "blhd"; }), "compare_fail", 313,
       {"0", "==", "1"}},
      {"layout BHLD", with([](Shape& s) { s.layout = "BHLD"; }), "compare_fail", 313,
       {"0", "==", "1"}},
      {"mode HALF_HEAD_DIM", with([](Shape& s) { s.mode = "HALF_HEAD_DIM"; }), "compare_fail",
       314, {"0", "==", "1"}},
      {"one start for two sequences", with([](Shape& s) { s.pos_offset = {1}; }), "compare_fail",
       316, {"2", "==", "1"}},
      {"rows past the table", with([](Shape& s) { s.pos_offset = {0, 2}; }), "compare_fail", 316,
       {"4", "<", "4"}},
      {"a row before the table", with([](Shape& s) { s.pos_offset = {-1, 0}; }), "compare_fail",
       316, {"-1", ">=", "0"}},
      {"rows of a third slice past two", with([](Shape& s) {
         s.table_batch = 2;
         s.max_len = 3;
         s.lod = {0, 2, 5, 6};
       }),
       "compare_fail", 316, {"6", "<", "6"}},
      {"the flag with rot_dim 96", with([](Shape& s) {
         s.head_dim = 128;
         s.rot_dim = 96;
         s.flag = true;
       }),
       "compare_fail", 320, {"32", "==", "0"}},
  };
  for (Context* ctx : {&cpu, &dev}) {
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU " : "RYX3 ") + r.what);
      Call<bfloat16, float> c(*ctx, r.s);
      c.ids.assign(r.s.lod.begin(), r.s.lod.end());
      c.starts.assign(r.s.pos_offset.begin(), r.s.pos_offset.end());
      const VectorParam<int> lod{r.hostless_lod ? nullptr : c.ids.data(), int64_t(c.ids.size()),
                                 nullptr};
      const VectorParam<int> starts{c.starts.data(), int64_t(c.starts.size()), nullptr};
      diag::clear(ctx);
      launch_spy::clear();
      const auto* table = c.table.get();
      EXPECT_EQ((infer_ops::vsl_rotary_embedding_neox<bfloat16, float, int, false, true>(
                    ctx, r.null == kQ ? nullptr : c.q.get(), r.null == kK ? nullptr : c.k.get(),
                    r.null == kTable ? nullptr : table, r.null == kQEmb ? nullptr : c.q_emb.at(),
                    r.null == kKEmb ? nullptr : c.k_emb.at(), lod, r.s.table_batch, r.s.max_len,
                    r.s.q_heads, r.s.head_dim, r.s.rot_dim, r.s.layout, starts, r.s.mode,
                    r.s.k_heads, r.s.flag)),
                1);
      expect_report(only_report(ctx), r.kind, kFile, r.line, r.texts);
      EXPECT_EQ(launch_spy::attempts(), 0);
      EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
      EXPECT_TRUE(c.untouched());
    }
  }
}

// What passes at the limits: 1024 sequences, rot_dim 256, rot_dim equal to
// head_dim, a sequence exactly max_len long, a single lod entry (no
// sequence), and starts without host entries but of length 0.
TEST_F(VslNeoxChecks, AcceptedAtTheLimits) {
  const Shape shapes[] = {
      with([](Shape& s) {
        s.lod = sequences_of_one(1024);
        s.head_dim = 2;
        s.rot_dim = 2;
      }),
      with([](Shape& s) {
        s.head_dim = 256;
        s.rot_dim = 256;
      }),
      with([](Shape& s) { s.lod = {0, 4, 5}; }),
      with([](Shape& s) { s.lod = {3}; }),
  };
  for (Context* ctx : {&cpu, &dev}) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU " : "RYX3 ") + std::to_string(s.lod.size()));
      Call<float16, float> c(*ctx, s);
      diag::clear(ctx);
      EXPECT_EQ(c.run(ctx), 0);
      EXPECT_TRUE(diag::reports(ctx).empty());
      EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
      EXPECT_TRUE(c.guards_intact());
      if (s.lod.size() == 1) {
        EXPECT_TRUE(c.untouched());  // no sequence: nothing rotated
      }
    }
    Call<float16, float> c(*ctx, {});
    const std::vector<int> lod = {0, 2, 5};
    EXPECT_EQ(c.run(ctx, c.s, {lod.data(), 3, nullptr}, {nullptr, 0, nullptr}), 0);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  }
}

// Only (bfloat16, float) members ask for a multiple of 64 under the flag, on
// every context and in all eight of them.
TEST_F(VslNeoxChecks, FlagOnlyForBfloat16WithAFloatTable) {
  const Shape s = with([](Shape& s) {
    s.head_dim = 128;
    s.rot_dim = 96;
    s.flag = true;
  });
  for (Context* ctx : {&cpu, &dev}) {
    const auto expect = [&](auto c, int status) {
      diag::clear(ctx);
      EXPECT_EQ(c->run(ctx), status);
      if (status == 1) expect_report(only_report(ctx), "compare_fail", kFile, 320, {"32", "==", "0"});
      EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
    };
    // 64-bit offsets are refused on a device too, but only after the checks.
    const int long_ok = ctx == &cpu ? 0 : 4;
    expect(std::make_unique<Call<bfloat16, float, int, false, true>>(*ctx, s), 1);
    expect(std::make_unique<Call<bfloat16, float, int, true, false>>(*ctx, s), 1);
    expect(std::make_unique<Call<bfloat16, float, long, false, false>>(*ctx, s), 1);
    expect(std::make_unique<Call<bfloat16, float, long, true, true>>(*ctx, s), 1);
    expect(std::make_unique<Call<float, float, int, false, true>>(*ctx, s), 0);
    expect(std::make_unique<Call<float16, float16, int, true, true>>(*ctx, s), 0);
    expect(std::make_unique<Call<float16, float, long, false, true>>(*ctx, s), long_ok);
    expect(std::make_unique<Call<bfloat16, bfloat16, int, false, false>>(*ctx, s), 0);
    Shape s128 = s;
    s128.rot_dim = 128;
    expect(std::make_unique<Call<bfloat16, float, int, false, true>>(*ctx, s128), 0);
    s128.flag = false;
    s128.rot_dim = 96;
    expect(std::make_unique<Call<bfloat16, float, int, false, true>>(*ctx, s128), 0);
  }
}

// Device contexts without a path: 4 after the scratch guard has copied lod
// and the starts to the device (the context's allocation hook counts the
// copies); the guard gives everything back. 32-bit offsets reach the device
// wrapper on RYX2 (line 259); 64-bit ones report 347 on RYX2 and RYX3.
TEST_F(VslNeoxChecks, Dispatch) {
  struct Row {
    DeviceType type;
    bool wide;
    int line;
  };
  const Row rows[] = {{RYX2, false, 259}, {RYX4, false, 369}, {RYX5, false, 369},
                      {RYX2, true, 347},  {RYX3, true, 347},  {RYX4, true, 369},
                      {RYX5, true, 369}};
  for (const Row& r : rows) {
    for (bool starts : {false, true}) {
      SCOPED_TRACE(std::to_string(int(r.type)) + (r.wide ? " long" : " int") +
                   (starts ? " with starts" : ""));
      Context ctx(r.type);
      diag::set_check_precision(&ctx, true);
      int copies = 0;
      ctx.overload_alloc_gm = [&](size_t bytes) {
        ++copies;
        return ctx._gm_mgr.alloc(ctx.impl, bytes, ctx.ryx_stream);
      };
      const size_t used = ctx._gm_mgr.used();
      Shape s;
      if (starts) s.pos_offset = {1, 0};
      const Context& mem = r.type == RYX2 ? ctx : dev;
      const auto check = [&](auto& c) {
        EXPECT_EQ(c.run(&ctx), 4);
        expect_report(only_report(&ctx), "unimplement", kFile, r.line);
        EXPECT_EQ(copies, starts ? 2 : 1);
        EXPECT_EQ(ctx._gm_mgr.used(), used);
        EXPECT_TRUE(c.untouched());
      };
      if (r.wide) {
        Call<float, float, long, true, true> c(mem, s);
        check(c);
      } else {
        Call<float, float, int, true, true> c(mem, s);
        check(c);
      }
    }
  }
  // 64-bit offsets on the CPU: the same rotation as 32-bit ones.
  Shape s;
  s.pos_offset = {1, 0};
  Call<bfloat16, bfloat16, long, true, true> wide(cpu, s);
  Call<bfloat16, bfloat16, int, true, true> narrow(cpu, s);
  ASSERT_EQ(wide.run(&cpu), 0);
  ASSERT_EQ(narrow.run(&cpu), 0);
  EXPECT_EQ(bits_of(wide.q_emb.read()), bits_of(narrow.q_emb.read()));
  EXPECT_EQ(bits_of(wide.k_emb.read()), bits_of(narrow.k_emb.read()));
}

class VslNeoxTrace : public op_test::CpuAndDevice {};

// Traced when the device is not the CPU or one of bits 16-19 is set, and one
// of bits 0-15 or 20-23 is set.
TEST_F(VslNeoxTrace, Switch) {
  struct Level {
    bool device;
    int level;
    bool traced;
  };
  const Level levels[] = {
      {false, 0, false},       {false, 1 << 16, false},         {false, (1 << 16) | 1, true},
      {false, (1 << 16) | (1 << 20), true}, {false, 1, false},  {true, 0, false},
      {true, 1, true},         {true, 1 << 20, true},           {true, 1 << 16, false},
      {true, 1 << 24, false},
  };
  for (const Level& l : levels) {
    SCOPED_TRACE(std::to_string(l.level) + (l.device ? " RYX3" : " CPU"));
    Context& ctx = l.device ? dev : cpu;
    ctx._max_debug_level = l.level;
    diag::clear(&ctx);
    Call<float, float> c(ctx, {});
    EXPECT_EQ(c.run(&ctx), 0);
    EXPECT_EQ(diag::traces(&ctx).size(), l.traced ? 1u : 0u);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  }
}

// Five type names and seventeen texts, the record made before any check.
TEST_F(VslNeoxTrace, Records) {
  cpu._max_debug_level = (1 << 16) | 1;
  const std::string l3 = ("l3_size=" + std::to_string(cpu._l3_mgr._size));
  {
    Call<float, float> c(cpu, {});
    const std::vector<int> lod = {0, 3, 5};
    Shape s{.lod = {0, 3, 5}, .table_batch = 1, .max_len = 8, .q_heads = 4, .head_dim = 64,
            .rot_dim = 64, .k_heads = -1};
    Call<float, float> d(cpu, s);
    diag::clear(&cpu);
    EXPECT_EQ(d.run(&cpu, s, {lod.data(), 3, nullptr}, {nullptr, 0, nullptr}), 0);
    EXPECT_EQ(diag::traces(&cpu).back(),
              "vsl_rotary_embedding_neox<float, float, int, 0, 1>(\"CPU\", \"CPU\", \"CPU\", "
              "\"CPU\", \"CPU\", {0, 3, 5}, 1, 8, 4, 64, 64, BLHD, \"cpu_nullptr\", NORMAL, -1, "
              "false, " + l3 + ")");
  }
  {
    // 64-bit offsets, null k and k_emb, a refused call traced in full.
    Shape s;
    s.rot_dim = 300;
    s.pos_offset = {1, 2};
    Call<float, float, long, true, false> c(cpu, s);
    const std::vector<long> lod = {0, 2, 5}, starts = {1, 2};
    diag::clear(&cpu);
    EXPECT_EQ(c.run(&cpu, s, {lod.data(), 3, nullptr}, {starts.data(), 2, nullptr}, c.q.get(),
                    nullptr, c.q_emb.at(), nullptr),
              1);
    EXPECT_EQ(diag::traces(&cpu).back(),
              "vsl_rotary_embedding_neox<float, float, int64_t, 1, 0>(\"CPU\", \"NULL\", "
              "\"CPU\", \"CPU\", \"NULL\", {0, 2, 5}, 1, 4, 2, 64, 300, BLHD, {1, 2}, NORMAL, 1, "
              "false, " + l3 + ")");
    expect_report(only_report(&cpu), "compare_fail", kFile, 300, {"300", "<=", "256"});
  }
  {
    // In place on the device: the shared pointers get one numbered label.
    dev._max_debug_level = 1;
    Shape s;
    s.flag = true;
    Call<bfloat16, bfloat16> c(dev, s);
    const std::vector<int> lod = {0, 2, 5};
    EXPECT_EQ(c.run(&dev, s, {lod.data(), 3, nullptr}, {lod.data(), 0, nullptr},
                    c.q_emb.at(), c.k_emb.at(), c.q_emb.at(), c.k_emb.at()),
              0);
    EXPECT_EQ(diag::traces(&dev).back(),
              "vsl_rotary_embedding_neox<bfloat16, bfloat16, int, 0, 1>(\"GM_0\", \"GM_1\", "
              "\"GM\", \"GM_0\", \"GM_1\", {0, 2, 5}, 1, 4, 2, 64, 64, BLHD, {}, NORMAL, 1, "
              "true, " +
                  ("l3_size=" + std::to_string(dev._l3_mgr._size)) + ")");
  }
}

class VslNeoxExamples : public op_test::CpuAndDevice {};

// Row r0(s) + j for token j of sequence s. Row r of the table holds cos 0,
// sin r + 1 in the first half and 2 (r + 1) in the second, so the pair
// (x0, x1) of a token at row r becomes (-(r + 1) x1, 2 (r + 1) x0); the
// window of head_dim 128 with rot_dim 32 is elements 0..31, or 96..127 with
// tail, the rest of the head copied.
TEST_F(VslNeoxExamples, RowsOfEachSequence) {
  struct Example {
    const char* what;
    Shape s;
    std::vector<long> row_of;  // per packed token, -1 for none
  };
  const auto shape = [](std::vector<long> lod, int64_t table_batch, int64_t max_len,
                        std::vector<long> starts) {
    return Shape{.lod = lod, .table_batch = table_batch, .max_len = max_len, .q_heads = 2,
                 .head_dim = 128, .rot_dim = 32, .pos_offset = starts, .k_heads = 3};
  };
  const Example examples[] = {
      {"three slices with starts", shape({0, 3, 8, 10}, 3, 100, {2, 0, 5}),
       {2, 3, 4, 100, 101, 102, 103, 104, 205, 206}},
      {"one slice with starts", shape({0, 3, 8, 10}, 1, 100, {2, 0, 5}),
       {2, 3, 4, 0, 1, 2, 3, 4, 5, 6}},
      {"one slice", shape({0, 3, 8, 10}, 1, 100, {}), {0, 1, 2, 0, 1, 2, 3, 4, 0, 1}},
      {"an empty sequence keeps its index", shape({0, 2, 2, 5}, 3, 4, {}), {0, 1, 8, 9, 10}},
      {"a first offset above 0", shape({1, 1, 3}, 2, 2, {}), {-1, 2, 3}},
  };
  for (const Example& e : examples) {
    const int64_t rows = e.s.table_batch * e.s.max_len, rot = e.s.rot_dim, half = rot / 2;
    std::vector<float> table(size_t(2 * rows * rot), 0.0f);
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < rot; ++c)
        table[size_t((rows + r) * rot + c)] = float(c < half ? r + 1 : 2 * (r + 1));
    for (bool tail : {false, true}) {
      for (Context* ctx : {&cpu, &dev}) {
        SCOPED_TRACE(std::string(e.what) + (tail ? " tail" : "") +
                     (ctx == &cpu ? " CPU" : " RYX3"));
        const auto check = [&](auto& c) {
          c.table.put(table);
          ASSERT_EQ(c.run(ctx), 0);
          ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
          EXPECT_TRUE(c.guards_intact());
          const auto check_tensor = [&](const std::vector<float>& in,
                                        const std::vector<float>& out, int64_t heads) {
            const int64_t w = tail ? 128 - rot : 0;
            for (size_t t = 0; t < e.row_of.size(); ++t)
              for (int64_t h = 0; h < heads; ++h) {
                const size_t at = size_t((int64_t(t) * heads + h) * 128);
                for (int64_t d = 0; d < 128; ++d) {
                  const size_t i = at + size_t(d);
                  if (e.row_of[t] < 0) {
                    EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), 0xA5A5A5A5u) << t;  // no token
                  } else if (d < w || d >= w + rot) {
                    EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(in[i]));
                  } else {
                    const float f = float(e.row_of[t] + 1);
                    const int64_t l = (d - w) % half;
                    const float x0 = in[at + size_t(w + l)], x1 = in[at + size_t(w + l + half)];
                    EXPECT_EQ(out[i], d - w < half ? -(f * x1) : 2 * f * x0) << t << " " << d;
                  }
                }
              }
          };
          check_tensor(c.q.read(), c.q_emb.inside(), 2);
          check_tensor(c.k.read(), c.k_emb.inside(), 3);
        };
        if (tail) {
          Call<float, float, int, true, true> c(*ctx, e.s);
          check(c);
        } else {
          Call<float, float, int, false, true> c(*ctx, e.s);
          check(c);
        }
      }
    }
  }
}

// An odd window rotates rot_dim / 2 pairs and copies its last element; a
// window as wide as the head gives the same with tail as without; without
// with_k, null k and k_emb and any k_heads are fine.
TEST_F(VslNeoxExamples, OddWholeAndQueryOnlyWindows) {
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    const Shape odd{.lod = {0, 2, 3}, .max_len = 2, .q_heads = 3, .head_dim = 8, .rot_dim = 5};
    std::vector<float> table(2 * 2 * 5);
    for (size_t i = 0; i < table.size(); ++i) table[i] = i < 10 ? 0.0f : 1.0f;  // cos 0, sin 1
    for (bool tail : {false, true}) {
      const auto check = [&](auto& c) {
        c.table.put(table);
        ASSERT_EQ(c.run(ctx), 0);
        ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
        const auto in = c.q.read(), out = c.q_emb.inside();
        const size_t w = tail ? 3 : 0;
        for (size_t head = 0; head < 9; ++head) {
          const size_t a = head * 8 + w;
          for (size_t l = 0; l < 2; ++l) {
            EXPECT_EQ(out[a + l], -in[a + l + 2]) << head << " " << l;
            EXPECT_EQ(out[a + l + 2], in[a + l]) << head << " " << l;
          }
          for (size_t d = 0; d < 8; ++d) {
            if (d < w || d >= w + 4) {  // the pass-through part and the unpaired element
              EXPECT_EQ(std::bit_cast<uint32_t>(out[head * 8 + d]),
                        std::bit_cast<uint32_t>(in[head * 8 + d]))
                  << head << " " << d;
            }
          }
        }
      };
      if (tail) {
        Call<float, float, int, true, true> c(*ctx, odd);
        check(c);
      } else {
        Call<float, float, int, false, true> c(*ctx, odd);
        check(c);
      }
    }
    Shape whole{.head_dim = 64, .rot_dim = 64};
    Call<float16, float16, int, false, true> front(*ctx, whole);
    Call<float16, float16, int, true, true> back(*ctx, whole);
    ASSERT_EQ(front.run(ctx), 0);
    ASSERT_EQ(back.run(ctx), 0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_EQ(bits_of(front.q_emb.read()), bits_of(back.q_emb.read()));
    EXPECT_EQ(bits_of(front.k_emb.read()), bits_of(back.k_emb.read()));

    Shape q_only;
    q_only.k_heads = -7;
    Call<bfloat16, float, int, true, false> c(*ctx, q_only);
    const std::vector<int> lod = {0, 2, 5};
    ASSERT_EQ(c.run(ctx, q_only, {lod.data(), 3, nullptr}, {nullptr, 0, nullptr}, c.q.get(),
                    nullptr, c.q_emb.at(), nullptr),
              0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_TRUE(c.q_emb.guards_intact());
    EXPECT_FALSE(c.q_emb.untouched());
  }
}

// With a table in the data's own 2-byte type each product is rounded to T
// before the difference or the sum; with a float table only the result is.
// With e the type's spacing above 1, x0 = 1 + e, x1 = 1, C = 1 - e/2 and
// S = -e/4 in the first half (S = 1 - e/2, C = e/4 in the second), both
// outputs are 1 under the first rule and 1 + e under the second.
TEST_F(VslNeoxExamples, TheTwoRoundingRules) {
  for (Context* ctx : {&cpu, &dev}) {
    const auto check = [&](auto tag, auto table_tag, float e, float want) {
      using T = decltype(tag);
      using TW = decltype(table_tag);
      SCOPED_TRACE(std::string(infer_ops::fw::type_name<T>()) + "," +
                   infer_ops::fw::type_name<TW>() + (ctx == &cpu ? " CPU" : " RYX3"));
      const Shape s{.lod = {0, 1}, .max_len = 1, .q_heads = 1, .head_dim = 2, .rot_dim = 2,
                    .k_heads = 1};
      Call<T, TW> c(*ctx, s);
      c.q.put({T(1 + e), T(1.0f)});
      c.k.put({T(1 + e), T(1.0f)});
      // cos row, then sin row.
      c.table.put({TW(1 - e / 2), TW(e / 4), TW(-e / 4), TW(1 - e / 2)});
      ASSERT_EQ(c.run(ctx), 0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      for (const auto& out : {c.q_emb.inside(), c.k_emb.inside()}) {
        EXPECT_EQ(float(out[0]), want);
        EXPECT_EQ(float(out[1]), want);
      }
    };
    const float e16 = 1.0f / 1024, e8 = 1.0f / 128;
    check(float16{}, float16{}, e16, 1.0f);
    check(float16{}, float{}, e16, 1 + e16);
    check(bfloat16{}, bfloat16{}, e8, 1.0f);
    check(bfloat16{}, float{}, e8, 1 + e8);
  }
}

// A head whose vectors hold a NaN beside an infinity: the results that come
// out NaN are worked out again lane by lane out of line, and every other
// lane keeps its value. (The repair once took its vectors as arguments, which
// a clang build read back as halves of other registers.)
TEST_F(VslNeoxExamples, NanLanesRepairedAloneOnTheDevice) {
  const auto check = [&](auto tag, auto table_tag) {
    using T = decltype(tag);
    using TW = decltype(table_tag);
    SCOPED_TRACE(std::string(infer_ops::fw::type_name<T>()) + "," +
                 infer_ops::fw::type_name<TW>());
    const Shape s{.lod = {0, 1}, .max_len = 1, .q_heads = 3, .head_dim = 64, .rot_dim = 64,
                  .k_heads = 1};
    std::vector<std::vector<T>> outs;
    for (Context* ctx : {&cpu, &dev}) {
      Call<T, TW> c(*ctx, s);
      std::vector<T> q = seeded<T>(c.q.size(), 1);
      for (size_t at : {5, 6, 70, 133, 166}) q[at] = T(at % 2 ? INFINITY : NAN);
      c.q.put(q);
      ASSERT_EQ(c.run(ctx), 0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      outs.push_back(c.q_emb.inside());
    }
    EXPECT_EQ(bits_of(outs[1]), bits_of(outs[0]));
  };
  check(float{}, float{});
  check(float16{}, float16{});
  check(bfloat16{}, float{});
}

// 2-byte data with a table of its type: the device rounds float16 products
// by a split in float arithmetic where they are normal halves and converts
// two bfloat16 vectors at a time where none holds a subnormal (small_heads),
// against the host's bits.
TEST_F(VslNeoxExamples, SmallValuesOfTwoByteTypes) {
  const Shape s{.lod = {0, 3}, .max_len = 3, .q_heads = 4, .head_dim = 64, .rot_dim = 64,
                .k_heads = 1};
  expect_small_values_alike(
      cpu, dev,
      [&](Context& ctx, auto tag) { return Call<decltype(tag), decltype(tag)>(ctx, s); },
      [](const auto& c) { return c.q_emb.inside(); });
}

class VslNeoxLaunches : public op_test::CpuAndDevice {};

// One launch on (_ncluster, 64) per call with the member's kernel: pointers
// at 0..40, batch, max_len, q_heads, head_dim, rot_dim and table_batch at
// 48..68, the starts at 72, the resolved k_heads at 80 and the flag at 84
// (85 bytes); the float16 kernels end at 84 without the flag.
template <class T, class TW, bool tail, bool with_k>
void check_launch(Context& dev, const char* kernel) {
  SCOPED_TRACE(kernel);
  const Shape s{.lod = {0, 1, 3, 3, 4}, .table_batch = 4, .max_len = 2, .q_heads = 3,
                .head_dim = 96, .rot_dim = 64, .pos_offset = {0, 1, 0, 0}, .k_heads = -1,
                .flag = true};
  Call<T, TW, int, tail, with_k> c(dev, s);
  launch_spy::clear();
  ASSERT_EQ(c.run(&dev), 0);
  ASSERT_EQ(kernels(), std::vector<std::string>{kernel});
  const auto& l = launch_spy::launches()[0];
  EXPECT_EQ(l.clusters, dev._ncluster);
  EXPECT_EQ(l.cores, 64);
  const bool fp16 = std::is_same_v<T, float16>;
  EXPECT_EQ(l.block.size(), fp16 ? 84u : 85u);
  EXPECT_EQ(l.at<uintptr_t>(0), address(c.q.get()));
  EXPECT_EQ(l.at<uintptr_t>(8), address(c.k.get()));
  EXPECT_EQ(l.at<uintptr_t>(16), address(c.table.get()));
  EXPECT_EQ(l.at<uintptr_t>(24), address(c.q_emb.at()));
  EXPECT_EQ(l.at<uintptr_t>(32), address(c.k_emb.at()));
  EXPECT_NE(l.at<uintptr_t>(40), 0u);
  const int ints[] = {4, 2, 3, 96, 64, 4};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(l.at<int>(48 + 4 * i), ints[i]) << i;
  EXPECT_NE(l.at<uintptr_t>(72), 0u);
  EXPECT_EQ(l.at<int>(80), 3);
  if (!fp16) {
    EXPECT_EQ(l.at<bool>(84), true);
  }
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_TRUE(c.guards_intact());
}

TEST_F(VslNeoxLaunches, KernelOfEachMember) {
#define VSL_NEOX_LAUNCH(T, TW, TAIL, WITH_K, KERNEL)                                  \
  check_launch<T, TW, TAIL, WITH_K>(dev, "ryx3::infer_vsl_rotary_embedding_neox_" KERNEL \
                                         "<" #TW ", " #TAIL ", " #WITH_K ">")
#define VSL_NEOX_LAUNCH2(T, TW, TAIL, WITH_K)                                           \
  check_launch<T, TW, TAIL, WITH_K>(dev, "ryx3::infer_vsl_rotary_embedding_neox_blhd<" #T \
                                         ", " #TW ", " #TAIL ", " #WITH_K ">")
#define VSL_NEOX_FLAGS(M, ...) \
  M(__VA_ARGS__, false, false);  \
  M(__VA_ARGS__, false, true);   \
  M(__VA_ARGS__, true, false);   \
  M(__VA_ARGS__, true, true)
#define VSL_NEOX_FP16(T, TW, TAIL, WITH_K) VSL_NEOX_LAUNCH(T, TW, TAIL, WITH_K, "blhd_fp16")
  VSL_NEOX_FLAGS(VSL_NEOX_LAUNCH2, float, float);
  VSL_NEOX_FLAGS(VSL_NEOX_LAUNCH2, bfloat16, bfloat16);
  VSL_NEOX_FLAGS(VSL_NEOX_LAUNCH2, bfloat16, float);
  VSL_NEOX_FLAGS(VSL_NEOX_FP16, float16, float16);
  VSL_NEOX_FLAGS(VSL_NEOX_FP16, float16, float);
#undef VSL_NEOX_FP16
#undef VSL_NEOX_FLAGS
#undef VSL_NEOX_LAUNCH2
#undef VSL_NEOX_LAUNCH
  // No starts: null, not a block of no bytes.
  Call<float, float> c(dev, {});
  launch_spy::clear();
  ASSERT_EQ(c.run(&dev), 0);
  EXPECT_EQ(launch_spy::launches()[0].at<uintptr_t>(72), 0u);
}

// A failed configuration never calls the stub, a failed first argument makes
// no further call, a failed start is reported the same way: 2 at line 256,
// 237 for float16 data. A device copy that could not be made is 3 at the
// same line. Nothing is started or written.
TEST_F(VslNeoxLaunches, Failures) {
  struct Failure {
    bool fp16;
    int point, skip;
    bool starts;
    int status, line, attempts;
  };
  const Failure failures[] = {
      {false, RYX_FAULT_CONFIG, 0, false, 2, 256, 0},
      {true, RYX_FAULT_CONFIG, 0, true, 2, 237, 0},
      {false, RYX_FAULT_ARGUMENT, 0, false, 2, 256, 1},
      {true, RYX_FAULT_ARGUMENT, 0, false, 2, 237, 1},
      {true, RYX_FAULT_LAUNCH, 0, false, 2, 237, 15},
      {false, RYX_FAULT_LAUNCH, 0, true, 2, 256, 16},
      {false, RYX_FAULT_MEMCPY, 0, true, 3, 256, 0},  // the lod copy
      {true, RYX_FAULT_MEMCPY, 1, true, 3, 237, 0},   // the copy of the starts
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(std::to_string(f.point) + " " + std::to_string(f.skip) +
                 (f.fp16 ? " fp16" : ""));
    Shape s;
    if (f.starts) s.pos_offset = {1, 0};
    launch_spy::clear();
    diag::clear(&dev);
    const auto fail = [&](auto& c) {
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
    };
    if (f.fp16) {
      Call<float16, float16> c(dev, s);
      fail(c);
    } else {
      Call<float, float> c(dev, s);
      fail(c);
    }
  }
}

// Sizes the 32-bit kernel arguments cannot hold are refused before any
// launch. The tensors lie in the device's address range and are validated,
// but never read.
TEST_F(VslNeoxLaunches, SizesBeyondThirtyTwoBits) {
  const auto big = reinterpret_cast<float16*>(0x4100000000);
  const auto bigf = reinterpret_cast<float*>(0x4100000000);
  const std::vector<int> lod = {0, 1};
  {
    const Shape s{.lod = {0, 1}, .max_len = 1, .q_heads = int64_t(1) << 31, .head_dim = 2,
                  .rot_dim = 2};
    Call<float16, float16, int, false, false> c(dev, {.lod = {0, 1}, .max_len = 1, .q_heads = 1,
                                                      .head_dim = 2, .rot_dim = 2});
    diag::clear(&dev);
    launch_spy::clear();
    EXPECT_EQ(c.run(&dev, s, {lod.data(), 2, nullptr}, {nullptr, 0, nullptr}, big, nullptr, big,
                    nullptr),
              1);
    expect_report(only_report(&dev), "compare_fail", kFile, 237,
                  {"2147483648", "<=", "2147483647"});
  }
  {
    const Shape s{.lod = {0, 1}, .max_len = 1, .q_heads = 1, .head_dim = 2, .rot_dim = 2,
                  .k_heads = int64_t(1) << 31};
    Call<float, float, int, false, true> c(dev, {.lod = {0, 1}, .max_len = 1, .q_heads = 1,
                                                 .head_dim = 2, .rot_dim = 2});
    diag::clear(&dev);
    EXPECT_EQ(c.run(&dev, s, {lod.data(), 2, nullptr}, {nullptr, 0, nullptr}, c.q.get(), bigf,
                    c.q_emb.at(), bigf),
              1);
    expect_report(only_report(&dev), "compare_fail", kFile, 256,
                  {"2147483648", "<=", "2147483647"});
    // Without k the same count is not the kernel's concern.
    Call<float, float, int, false, false> q_only(dev, {.lod = {0, 1}, .max_len = 1,
                                                       .q_heads = 1, .head_dim = 2, .rot_dim = 2});
    EXPECT_EQ(q_only.run(&dev, s, {lod.data(), 2, nullptr}, {nullptr, 0, nullptr},
                         q_only.q.get(), nullptr, q_only.q_emb.at(), nullptr),
              0);
  }
  EXPECT_EQ(launch_spy::launches().size(), 1u);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
}

// Offsets the caller already holds on the device reach the kernel unchanged;
// a sequence whose rows leave the table there, or tokens before the first
// one, are skipped and reported at the next wait.
TEST_F(VslNeoxLaunches, DeviceOffsetsAreBounded) {
  cpu._dev.type_compared_to_cpu = RYX3;
  const std::vector<int> lod = {0, 2, 5}, host_starts = {0, 0};
  Call<float, float> h(cpu, {});
  ASSERT_EQ(h.run(&cpu), 0);
  const auto hq = bits_of(h.q_emb.read());
  const size_t per = 2 * 64;  // elements of a token's q heads
  {
    Call<float, float> d(dev, {});
    Filled<int> starts(dev, {0, 2});  // the host copy says {0, 0}: rows 2..4 of 4
    ASSERT_EQ(d.run(&dev, d.s, {lod.data(), 3, nullptr}, {host_starts.data(), 2, starts.get()}),
              0);
    EXPECT_EQ(launch_spy::launches()[0].at<uintptr_t>(72), address(starts.get()));
    EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
    const auto dq = bits_of(d.q_emb.read());
    for (size_t i = 0; i < dq.size(); ++i) {
      if (i < kGuard || i >= kGuard + 2 * per) EXPECT_EQ(dq[i], 0xA5A5A5A5u) << i;
      else EXPECT_EQ(dq[i], hq[i]) << i;  // sequence 0 as on the host
    }
  }
  {
    Call<float, float> d(dev, {});
    Filled<int> device_lod(dev, {-1, 2, 5});  // the host copy says {0, 2, 5}
    ASSERT_EQ(d.run(&dev, d.s, {lod.data(), 3, device_lod.get()}, {nullptr, 0, nullptr}), 0);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
    EXPECT_TRUE(d.untouched());
  }
}

// Calls queued one behind the other without a wait, the second reading the
// first one's outputs, give what the host gives; the offsets' copies of the
// first call stay intact although its guard gave them back.
TEST_F(VslNeoxLaunches, QueuedCallsWithoutAWait) {
  cpu._dev.type_compared_to_cpu = RYX3;
  const Shape a{.lod = {0, 3, 3, 7}, .table_batch = 3, .max_len = 4, .q_heads = 3,
                .head_dim = 80, .rot_dim = 48, .pos_offset = {1, 0, 0}, .k_heads = 2};
  const Shape b{.lod = {0, 5, 9}, .max_len = 6, .q_heads = 1, .head_dim = 64, .rot_dim = 33,
                .pos_offset = {1, 0}, .k_heads = 4};
  Call<bfloat16, bfloat16, int, true, true> h(cpu, a), d(dev, a);
  Call<bfloat16, float, int, false, true> h2(cpu, b), d2(dev, b);
  const auto twice = [](auto& c, Context* ctx) {
    const std::vector<int> lod(c.s.lod.begin(), c.s.lod.end());
    const std::vector<int> starts(c.s.pos_offset.begin(), c.s.pos_offset.end());
    const VectorParam<int> l{lod.data(), int64_t(lod.size()), nullptr};
    const VectorParam<int> p{starts.data(), int64_t(starts.size()), nullptr};
    EXPECT_EQ(c.run(ctx, c.s, l, p), 0);
    EXPECT_EQ(c.run(ctx, c.s, l, p, c.q_emb.at(), c.k_emb.at(), c.q_emb.at(), c.k_emb.at()), 0);
  };
  twice(d, &dev);
  twice(d2, &dev);
  twice(h, &cpu);
  twice(h2, &cpu);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_EQ(bits_of(d.q_emb.read()), bits_of(h.q_emb.read()));
  EXPECT_EQ(bits_of(d.k_emb.read()), bits_of(h.k_emb.read()));
  EXPECT_EQ(bits_of(d2.q_emb.read()), bits_of(h2.q_emb.read()));
  EXPECT_EQ(bits_of(d2.k_emb.read()), bits_of(h2.k_emb.read()));
}

}  // namespace vsl_neox_test
