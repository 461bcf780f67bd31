// rotary_embedding_neox_mrope: the check order with its report lines, the
// segment rule of the worked offset arrays, an odd rot_dim, the kernel each
// shape takes, the chunks with their offsets, the device copy of the offsets
// and device arrays the kernels must bound.
#include <optional>

#include "infer_ops/rope.h"
#include "rope_test.h"

namespace mrope_test {

using namespace quarn::ryx::api;
using namespace rope_test;
using op_test::expect_report;
using op_test::only_report;

constexpr const char* kFile = "infer_ops/src/wrapper/rope/rotary_embedding_neox_mrope";

struct Shape {
  int64_t rot_dim = 16, heads = 2, kv_heads = 1, head_size = 16, tokens = 6, max_pos = 4;
  std::vector<int> lod = {0, 2, 6};
};

template <class T>
struct Call : InPlaceHeads<T> {
  Call(const Context& ctx, const Shape& s)
      : InPlaceHeads<T>(ctx, size_t(s.tokens * s.heads * s.head_size),
                        size_t(s.tokens * s.kv_heads * s.head_size)),
        s(s),
        pos(ctx, size_t(s.tokens)),
        table(ctx, size_t((int64_t(s.lod.size()) - 1) * s.max_pos * s.rot_dim)) {
    std::vector<int64_t> p(pos.size());
    for (size_t t = 0; t < p.size(); ++t) p[t] = int64_t(t) % s.max_pos;
    pos.put(p);
    table.put(seeded<T>(table.size(), 3, -1, 1));
  }
  int run(Context* ctx, const Shape& a, const VectorParam<int>& lod, const int64_t* p, T* q, T* k,
          const T* t) {
    return infer_ops::rotary_embedding_neox_mrope<T>(ctx, p, q, k, t, a.rot_dim, a.heads,
                                                     a.kv_heads, a.head_size, a.tokens, a.max_pos,
                                                     int64_t(a.lod.size()) - 1, lod);
  }
  int run(Context* ctx, const Shape& a) {
    return run(ctx, a, {a.lod.data(), int64_t(a.lod.size()), nullptr}, pos.get(),
               this->query.get(), this->key.get(), table.get());
  }
  int run(Context* ctx) { return run(ctx, s); }
  Shape s;
  Buf<int64_t> pos;
  Buf<T> table;
};

class MropeChecks : public op_test::CpuAndDevice {};

TEST_F(MropeChecks, OrderAndLines) {
  static const int lod2[] = {0, 2, 6};
  for (Context* ctx : {&cpu, &dev}) {
    // A failure: status 1, one report, nothing written. lod: none for the
    // shape's own offsets.
    const auto refused = [&](const char* what, const Shape& s,
                             std::optional<VectorParam<int>> lod, const char* kind, int line,
                             const std::vector<std::string>& texts) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU " : "RYX3 ") + what);
      Call<float16> c(*ctx, {});
      diag::clear(ctx);
      const VectorParam<int> own{s.lod.data(), int64_t(s.lod.size()), nullptr};
      EXPECT_EQ(c.run(ctx, s, lod ? *lod : own, c.pos.get(), c.query.get(), c.key.get(),
                      c.table.get()),
                1);
      expect_report(only_report(ctx), kind, kFile, line, texts);
      EXPECT_TRUE(c.unchanged());
    };
    refused("one offset too many", {}, VectorParam<int>{lod2, 4, nullptr}, "compare_fail", 264,
            {"4", "==", "3"});
    Shape none;
    none.lod.clear();  // -1 sections
    refused("an empty array for -1 sections", none, VectorParam<int>{nullptr, 0, nullptr},
            "compare_fail", 264, {"-1", ">=", "0"});
    refused("offsets without host entries", {}, VectorParam<int>{nullptr, 3, nullptr},
            "compare_fail", 264, {"ptr(0)", "!=", "nullptr"});
    Shape seven;
    seven.tokens = 7;
    refused("a last offset short of token_num", seven, std::nullopt, "compare_fail", 265,
            {"6", "==", "7"});
    Shape wide;
    wide.rot_dim = 32;
    refused("rot_dim above head_size", wide, std::nullopt, "compare_fail", 266,
            {"16", ">=", "32"});
    Shape empty;
    empty.tokens = 0;
    empty.lod = {0, 0};
    refused("no tokens", empty, std::nullopt, "compare_fail", 267, {"0", ">", "0"});
    Shape no_rot;
    no_rot.rot_dim = 0;
    refused("rot_dim 0", no_rot, std::nullopt, "compare_fail", 268, {"0", ">", "0"});
    Shape no_rows;
    no_rows.max_pos = 0;
    refused("no rows", no_rows, std::nullopt, "compare_fail", 269, {"0", ">", "0"});
    Shape no_heads;
    no_heads.heads = 0;
    refused("no query heads", no_heads, std::nullopt, "invalid_memory", 278, {"input_query"});
    Shape no_kv;
    no_kv.kv_heads = 0;
    refused("no key heads", no_kv, std::nullopt, "invalid_memory", 279, {"input_key"});
    Shape no_sections;
    no_sections.lod = {6};
    refused("no sections", no_sections, std::nullopt, "invalid_memory", 280, {"cos_sin_cache"});
    // The regions in order: positions, both inputs, the table, both outputs.
    Call<float16> c(*ctx, {});
    const VectorParam<int> lod{c.s.lod.data(), 3, nullptr};
    diag::clear(ctx);
    EXPECT_EQ(c.run(ctx, c.s, lod, nullptr, c.query.get(), c.key.get(), c.table.get()), 1);
    expect_report(only_report(ctx), "invalid_memory", kFile, 277, {"positions"});
    diag::clear(ctx);
    EXPECT_EQ(c.run(ctx, c.s, lod, c.pos.get(), c.query.get(), c.key.get(), nullptr), 1);
    expect_report(only_report(ctx), "invalid_memory", kFile, 280, {"cos_sin_cache"});
    EXPECT_TRUE(c.unchanged());
  }
  // On the host every id must name a row of its block.
  for (int64_t bad_id : {-1, 4}) {
    Call<float> c(cpu, {});
    std::vector<int64_t> p = {0, 1, 2, bad_id, 0, 1};
    c.pos.put(p);
    diag::clear(&cpu);
    EXPECT_EQ(c.run(&cpu), 1);
    expect_report(only_report(&cpu), "compare_fail", kFile, 277,
                  bad_id < 0 ? std::vector<std::string>{"-1", ">=", "0"}
                             : std::vector<std::string>{"4", "<", "4"});
    EXPECT_TRUE(c.unchanged());
  }
}

// Other devices make the device copy of the offsets, then report that they
// have no path; on RYX3 a copy that could not be made is reported before any
// launch.
TEST_F(MropeChecks, DeviceCopyAndDevicesWithoutAPath) {
  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  Call<bfloat16> c2(ryx2, {});
  const size_t used = ryx2._gm_mgr.used();
  EXPECT_EQ(c2.run(&ryx2), 4);
  expect_report(only_report(&ryx2), "unimplement", kFile, 318);
  EXPECT_EQ(ryx2._gm_mgr.used(), used);  // the copy lived in the call's guard
  EXPECT_TRUE(c2.unchanged());

  Call<bfloat16> c(dev, {});
  diag::clear(&dev);
  ryx_inject_fault(RYX_FAULT_MEMCPY, RYX_ERROR_INVALID_VALUE, 0);
  EXPECT_EQ(c.run(&dev), 3);
  op_test::disarm_faults();
  expect_report(only_report(&dev), "compare_fail", kFile, 238, {"ptr(0)", "!=", "nullptr"});
  EXPECT_TRUE(launch_spy::launches().empty());
  EXPECT_TRUE(c.unchanged());
}

class MropeExamples : public op_test::CpuAndDevice {};

// Token m belongs to the first segment s with m < lod[s + 1]; block b of the
// table holds cos b + 1 and sin 0 in every row, so each output element is its
// input times its block's number.
TEST_F(MropeExamples, SegmentsAndAnOddRotDim) {
  struct Example {
    std::vector<int> lod;
    std::vector<int> block_of;  // per token
  };
  const Example examples[] = {
      {{5, 10, 20}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {{0, 4, 4, 10}, {0, 0, 0, 0, 2, 2, 2, 2, 2, 2}},
  };
  // rot_dim 5 in heads of 8: pairs (0, 2) and (1, 3); 4 to 7 keep their
  // bits, and the fifth value of a row (NaN here) is never read.
  const int64_t rot_dim = 5, head_size = 8, max_pos = 3;
  for (const Example& e : examples) {
    const int64_t sections = int64_t(e.lod.size()) - 1, tokens = e.lod.back();
    std::vector<float> table(size_t(sections * max_pos * rot_dim));
    for (int64_t b = 0; b < sections; ++b)
      for (int64_t r = 0; r < max_pos; ++r) {
        float* row = table.data() + (b * max_pos + r) * rot_dim;
        row[0] = row[1] = float(b + 1);
        row[2] = row[3] = 0.0f;
        row[4] = NAN;
      }
    const std::vector<float> q = seeded<float>(size_t(tokens * head_size), 5);
    std::vector<int64_t> positions(static_cast<size_t>(tokens));
    for (int64_t m = 0; m < tokens; ++m) positions[size_t(m)] = m % max_pos;
    for (Context* ctx : {&cpu, &dev}) {
      Filled<int64_t> p(*ctx, positions);
      Filled<float> bq(*ctx, q), bk(*ctx, q), bt(*ctx, table);
      const VectorParam<int> lod{e.lod.data(), int64_t(e.lod.size()), nullptr};
      ASSERT_EQ(infer_ops::rotary_embedding_neox_mrope<float>(
                    ctx, p.get(), bq.get(), bk.get(), bt.get(), rot_dim, 1, 1, head_size, tokens,
                    max_pos, sections, lod),
                0);
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      const std::vector<float> r = bq.read();
      for (int64_t m = 0; m < tokens; ++m) {
        const float f = float(e.block_of[size_t(m)] + 1);
        for (int64_t d = 0; d < head_size; ++d) {
          const float x = q[size_t(m * head_size + d)];
          const float want = d < 4 ? x * f : x;
          EXPECT_EQ(r[size_t(m * head_size + d)], want) << "token " << m << " element " << d;
        }
      }
      EXPECT_EQ(bits_of(bk.read()), bits_of(r));
    }
  }
}

class MropeLaunches : public op_test::CpuAndDevice {};

std::string mrope_kernel(const std::string& variant) {
  return "ryx3::infer_rotary_embedding_neox_mrope" + variant + "<float16>";
}

// With 8 clusters (512 cores): the Part's five shapes, and 341 and 342 tokens.
TEST_F(MropeLaunches, KernelChoice) {
  dev._ncluster = 8;
  struct Choice {
    int64_t tokens, heads, kv_heads, rot_dim;
    const char* variant;
  };
  const Choice choices[] = {
      {100, 4, 1, 128, "_small_case_gqa"}, {100, 4, 1, 256, "_small_case"},
      {400, 4, 1, 128, "_small_case"},     {341, 6, 1, 64, "_small_case_gqa"},
      {342, 6, 1, 64, "_small_case"},      {100, 7, 1, 64, "_small_case"},
      {100, 1, 1, 64, "_small_case"},      {512, 32, 8, 64, "_gqa"},
      {512, 32, 32, 64, ""},
  };
  for (const Choice& ch : choices) {
    SCOPED_TRACE(std::string(ch.variant) + " " + std::to_string(ch.tokens));
    const int t = int(ch.tokens);
    const Shape s{.rot_dim = ch.rot_dim, .heads = ch.heads, .kv_heads = ch.kv_heads,
                  .head_size = ch.rot_dim, .tokens = ch.tokens, .lod = {0, t / 2, t}};
    Call<float16> c(dev, s);
    launch_spy::clear();
    ASSERT_EQ(c.run(&dev), 0);
    ASSERT_EQ(kernels(), std::vector<std::string>{mrope_kernel(ch.variant)});
    EXPECT_EQ(launch_spy::launches()[0].block.size(), 112u);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  }
}

// One cluster: chunks of 16384 tokens; 2 x 16384 + 1 tokens make three
// launches, each told its offset and the size of the whole batch, with
// positions, query and key advanced and the table and offsets not.
TEST_F(MropeLaunches, ChunksAndArguments) {
  dev._ncluster = 1;
  const int64_t tokens = 2 * 16384 + 1;
  const Shape s{.rot_dim = 16, .heads = 1, .kv_heads = 2, .head_size = 16, .tokens = tokens,
                .max_pos = 4, .lod = {0, 100, int(tokens)}};
  Call<float16> c(dev, s);
  ASSERT_EQ(c.run(&dev), 0);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  const auto& l = launch_spy::launches();
  ASSERT_EQ(l.size(), 3u);
  const uintptr_t lod_copy = l[0].at<uintptr_t>(32);
  EXPECT_NE(lod_copy, 0u);
  for (size_t i = 0; i < 3; ++i) {
    const int64_t offset = int64_t(i) * 16384;
    EXPECT_EQ(l[i].kernel, mrope_kernel("_gqa"));
    EXPECT_EQ(l[i].at<uintptr_t>(0), address(c.pos.get() + offset));
    EXPECT_EQ(l[i].at<uintptr_t>(8), address(c.query.get() + offset * 16));
    EXPECT_EQ(l[i].at<uintptr_t>(16), address(c.key.get() + offset * 32));
    EXPECT_EQ(l[i].at<uintptr_t>(24), address(c.table.get()));
    EXPECT_EQ(l[i].at<uintptr_t>(32), lod_copy);
    const int64_t want[] = {16, 1, 2, 16, std::min<int64_t>(16384, tokens - offset), 4, 2,
                            offset, tokens};
    for (size_t a = 0; a < 9; ++a) EXPECT_EQ(l[i].at<int64_t>(40 + 8 * a), want[a]) << a;
  }
  // A failure at the second launch leaves the first one enqueued.
  launch_spy::clear();
  diag::clear(&dev);
  ryx_inject_fault(RYX_FAULT_LAUNCH, RYX_ERROR_INVALID_VALUE, 1);
  EXPECT_EQ(c.run(&dev), 2);
  op_test::disarm_faults();
  expect_report(only_report(&dev), "kernel_fail", kFile, 238,
                {std::to_string(RYX_ERROR_INVALID_VALUE)});
  EXPECT_EQ(launch_spy::launches().size(), 1u);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
}

// Offsets the caller already has on the device are passed on unchanged; the
// kernels bound them: tokens past the last segment are skipped and reported.
TEST_F(MropeLaunches, DeviceOffsetsAreBounded) {
  cpu._dev.type_compared_to_cpu = RYX3;
  Call<float> d(dev, {}), h(cpu, {});
  const std::vector<int> short_lod = {0, 2, 4};  // tokens 4 and 5 in no segment
  Filled<int> on_device(dev, short_lod);
  const std::vector<int> lod = {0, 2, 6};
  ASSERT_EQ(d.run(&dev, d.s, {lod.data(), 3, on_device.get()}, d.pos.get(), d.query.get(),
                  d.key.get(), d.table.get()),
            0);
  EXPECT_EQ(launch_spy::launches()[0].at<uintptr_t>(32), address(on_device.get()));
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  ASSERT_EQ(h.run(&cpu), 0);
  const auto dq = bits_of(d.query.read()), hq = bits_of(h.query.read());
  const auto orig = bits_of(seeded<float>(d.query.size(), 1));
  const size_t per = 2 * 16;
  for (size_t i = 0; i < dq.size(); ++i) EXPECT_EQ(dq[i], i / per >= 4 ? orig[i] : hq[i]) << i;
}

TEST_F(MropeLaunches, TraceRecord) {
  dev._max_debug_level = 1;
  Call<float> c(dev, {});
  ASSERT_EQ(c.run(&dev), 0);
  ASSERT_FALSE(diag::traces(&dev).empty());
  EXPECT_EQ(diag::traces(&dev).back(),
            "rotary_embedding_neox_mrope<float>(\"GM\", \"GM\", \"GM\", \"GM\", 16, 2, 1, 16, 6, "
            "4, 2, {0, 2, 6}, " +
                ("l3_size=" + std::to_string(dev._l3_mgr._size)) + ")");
}

}  // namespace mrope_test
