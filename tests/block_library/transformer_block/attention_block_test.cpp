// The attention-only blocks over per-slot caches against the float64
// reference on a CPU and an RYX3 context: prefill of three unequal prompts
// into slots 0, 2 and 3, one decoding step after it (which equals the last
// row of a prefill one token longer), the rotary types, the longest-slot
// count handed to the prefill attention, this rank's share of a large model,
// and the refusals before any device work.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "ryfa/ryfa.h"
#include "slot_layer_test.h"

namespace {

int64_t g_longest_q = -1, g_longest_kv = -1;

}  // namespace

// The prefill entry as the blocks call it, seen on its way to the library:
// the test executable exports this definition, which the dynamic linker
// binds the block library's call to; it records the longest lengths and
// forwards to the library's own.
namespace quarn::ryx::ryfa {
template <>
RYFA_EXPORT int flash_attention_context_qelm<float16, float16, float16, float16, float16, float16,
                                             float16, float16, int, 0>(
    api::Context* ctx, const float16* q, const float16* k, const float16* v, const float16* mask,
    float16* o, int64_t batch, int64_t max_q_len, int64_t max_kv_len, int64_t head_num,
    int64_t head_dim, int64_t kv_head_num, const float* alibi_slopes,
    const api::VectorParam<int>& q_lod, const api::VectorParam<int>& kv_lod,
    const std::vector<int64_t>& mask_shape, const std::vector<int64_t>& alibi_slopes_shape,
    bool is_causal, bool is_qkv_fusion, int64_t qkv_layout, int64_t vsl_type, const float* q_max,
    const float* k_max, const float* v_max, float* o_max, int64_t vo_head_dim,
    const float16* k_cache, const float16* v_cache, const float* k_cache_scale,
    const float* v_cache_scale, int64_t block_size, int64_t max_blocks_per_seq, int64_t prefill_len,
    const int* block_table, float scale, int64_t reserved0, int64_t reserved1) {
  using Self = decltype(&flash_attention_context_qelm<float16, float16, float16, float16, float16,
                                                      float16, float16, float16, int, 0>);
  static const Self next = [] {
    Dl_info info{};
    const Self self = &flash_attention_context_qelm<float16, float16, float16, float16, float16,
                                                    float16, float16, float16, int, 0>;
    if (dladdr(reinterpret_cast<void*>(self), &info) == 0 || info.dli_sname == nullptr)
      std::abort();
    return reinterpret_cast<Self>(dlsym(RTLD_NEXT, info.dli_sname));
  }();
  g_longest_q = max_q_len;
  g_longest_kv = max_kv_len;
  return next(ctx, q, k, v, mask, o, batch, max_q_len, max_kv_len, head_num, head_dim, kv_head_num,
              alibi_slopes, q_lod, kv_lod, mask_shape, alibi_slopes_shape, is_causal, is_qkv_fusion,
              qkv_layout, vsl_type, q_max, k_max, v_max, o_max, vo_head_dim, k_cache, v_cache,
              k_cache_scale, v_cache_scale, block_size, max_blocks_per_seq, prefill_len,
              block_table, scale, reserved0, reserved1);
}
}  // namespace quarn::ryx::ryfa

namespace {

using namespace layer_test;

struct Case {
  std::vector<float16> all, prompts, news;  // q | k | v rows of lens + 1 tokens
  AttnRef ref;
  std::vector<double> ref_pre, ref_new, k_pre, v_pre;
  double bound = 0, kb = 0, vb = 0;
};

Case make_case(const F16Model& m, const SlotBatch& b, int64_t mp = 1, uint32_t seed = 41) {
  const Dims& d = m.d;
  const int64_t W = (d.heads + 2 * d.kv_heads) / mp * d.head_dim, HD = d.heads / mp * d.head_dim;
  const int64_t KVD = d.kv_heads / mp * d.head_dim;
  std::vector<int64_t> longer;
  for (int64_t n : b.lens) longer.push_back(n + 1);
  Case c;
  c.all = hidden_states<float16>(b.tokens() + b.seqs(), W, seed);
  split_prompts(c.all, W, b.lens, &c.prompts, &c.news);
  c.ref = attention_block_ref(m, values(c.all), longer, mp);
  split_prompts(c.ref.out, HD, b.lens, &c.ref_pre, &c.ref_new);
  std::vector<double> k_new, v_new;
  split_prompts(c.ref.k, KVD, b.lens, &c.k_pre, &k_new);
  split_prompts(c.ref.v, KVD, b.lens, &c.v_pre, &v_new);
  c.bound = 1e-2 * max_abs(c.ref.out);
  c.kb = 1e-2 * max_abs(c.ref.k);
  c.vb = 1e-2 * max_abs(c.ref.v);
  return c;
}

struct Outputs {
  std::vector<double> pre, dec, k, v;
};

// Prefill then one decoding step on a fresh set of caches; every output and
// cache row checked against the reference, the rows no sequence owns kept.
Outputs prefill_then_decode(api::Context& ctx, const F16Model& m, const SlotBatch& b, const Case& c,
                            const std::function<void(AttnBlocks&)>& edit = {}, int64_t mp = 1) {
  AttnBlocks t(ctx, m, b, mp);
  if (edit) edit(t);
  DMTContext dc(&ctx, nullptr);
  Outputs r;
  r.pre = values(t.prefill(&dc, c.prompts));
  expect_within(r.pre, c.ref_pre, c.bound, "prefill output");
  expect_within(t.caches.k_rows(b, false), c.k_pre, c.kb, "prefill key rows");
  expect_within(t.caches.v_rows(b, false), c.v_pre, c.vb, "prefill value rows");
  r.dec = values(t.decode(&dc, c.news));
  expect_within(r.dec, c.ref_new, c.bound, "decoded output");
  r.k = t.caches.k_rows(b, true);
  r.v = t.caches.v_rows(b, true);
  expect_within(r.k, c.ref.k, c.kb, "key rows");
  expect_within(r.v, c.ref.v, c.vb, "value rows");
  EXPECT_TRUE(t.caches.others_untouched(b, true)) << "rows no sequence owns changed";
  return r;
}

TEST(AttentionBlocks, PrefillAndDecodeMatchTheReference) {
  const F16Model m(Dims{}, Rope::kNeox);
  const SlotBatch b;
  const Case c = make_case(m, b);
  auto cpu = op_test::context(api::CPU);
  auto dev = op_test::context(api::RYX3);
  Outputs runs[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "CPU" : "RYX3");
    runs[i] = prefill_then_decode(i == 0 ? *cpu : *dev, m, b, c);
  }
  expect_within(runs[1].pre, runs[0].pre, c.bound / 2, "RYX3 vs CPU prefill");
  expect_within(runs[1].dec, runs[0].dec, c.bound / 2, "RYX3 vs CPU decode");
  expect_within(runs[1].k, runs[0].k, c.kb / 2, "RYX3 vs CPU keys");
  expect_within(runs[1].v, runs[0].v, c.vb / 2, "RYX3 vs CPU values");

  // Decoding token n + 1 after a prefill of n is the last row of a prefill
  // of n + 1 tokens.
  SlotBatch longer = b;
  for (int64_t& n : longer.lens) ++n;
  AttnBlocks whole(*dev, m, longer);
  DMTContext dc(dev.get(), nullptr);
  const std::vector<double> all = values(whole.prefill(&dc, c.all));
  std::vector<double> heads, last;
  split_prompts(all, whole.out_width, b.lens, &heads, &last);
  expect_within(runs[1].dec, last, c.bound, "decoded vs prefill of n + 1");
}

// The rotary type picks the pairs the table rotates; "rotary_2d" is refused
// by the rotary block; without a table, or with a table without data, q and
// k are used as they are.
TEST(AttentionBlocks, RotaryTypes) {
  auto dev = op_test::context(api::RYX3);
  const SlotBatch b;
  const std::vector<std::pair<const char*, Rope>> types{{"rotary_neox", Rope::kNeox},
                                                        {"rotary_half", Rope::kHalf},
                                                        {"rotary", Rope::kGptj},
                                                        {"rotary_gptj", Rope::kGptj},
                                                        {"learned", Rope::kGptj}};
  for (const auto& [name, rope] : types) {
    const char* type = name;  // captured below
    SCOPED_TRACE(type);
    const F16Model m(Dims{}, rope);
    prefill_then_decode(*dev, m, b, make_case(m, b),
                        [&](AttnBlocks& t) { t.p.rotary_type = type; });
  }
  {
    SCOPED_TRACE("no table");
    const F16Model m(Dims{}, Rope::kNone);
    prefill_then_decode(*dev, m, b, make_case(m, b),
                        [](AttnBlocks& t) { t.p.rotary_type = "rotary_neox"; });
  }
  {
    SCOPED_TRACE("a table without data");
    const F16Model none(Dims{}, Rope::kNone);
    Tensor empty(nullptr, DT_FLOAT, {2, 1, 64, 64});
    prefill_then_decode(*dev, none, b, make_case(none, b),
                        [&](AttnBlocks& t) { t.w.rotary_pos_embedding = &empty; });
  }
  const F16Model neox(Dims{}, Rope::kNeox);
  const Case c = make_case(neox, b);
  for (bool prefill : {true, false}) {
    SCOPED_TRACE(prefill ? "prefill" : "decode");
    for (const char* why : {"rotary_2d", "a float16 table"}) {
      SCOPED_TRACE(why);
      AttnBlocks t(*dev, neox, b);
      Held<float16> table16(*dev, {2, 1, 64, 64}, filled<float16>(2 * 64 * 64, 0.5f));
      if (std::strcmp(why, "rotary_2d") == 0)
        t.p.rotary_type = why;
      else
        t.w.rotary_pos_embedding = table16.get();
      DMTContext dc(dev.get(), nullptr);
      const Thrown th = thrown_by([&] {
        if (prefill)
          t.prefill(&dc, c.prompts);
        else
          t.decode(&dc, c.news);
      });
      EXPECT_EQ(th.file, std::strcmp(why, "rotary_2d") == 0 ? "attention_block.cpp" : "tensor.h")
          << th.what;
      EXPECT_TRUE(t.caches.unchanged());
      EXPECT_TRUE(t.output->unchanged());
    }
  }
}

// The longest token count of one slot goes to the prefill attention as the
// longest query and key run: sequences in one slot add up; no slots give 0,
// which the attention refuses for prompts that have tokens.
TEST(AttentionBlocks, LongestSlot) {
  const F16Model none(Dims{}, Rope::kNone);
  auto dev = op_test::context(api::RYX3);
  for (const auto& [slots, want] : std::vector<std::pair<std::vector<int>, int64_t>>{
           {{0, 2, 3}, 17}, {{1, 1, 3}, 22}, {{3, 3, 3}, 32}, {{}, 0}}) {
    SCOPED_TRACE(::testing::Message() << slots.size() << " slots, want " << want);
    SlotBatch b;
    b.slots = slots;
    const Case c = make_case(none, SlotBatch{});
    // No table: without slots the per-slot rows are empty, and the rotary
    // block would refuse to rotate nothing before the attention.
    AttnBlocks t(*dev, none, b);
    DMTContext dc(dev.get(), nullptr);
    g_longest_q = g_longest_kv = -1;
    std::vector<double> out;
    const Thrown th = thrown_by([&] { out = values(t.prefill(&dc, c.prompts)); });
    EXPECT_EQ(g_longest_q, want);
    EXPECT_EQ(g_longest_kv, want);
    if (want == 0) {
      EXPECT_EQ(th.file, "attention_block.cpp") << th.what;
      EXPECT_TRUE(t.output->unchanged());
    } else {
      // Attention reads the new tokens only: each prompt attends to itself
      // whatever slot it shares.
      EXPECT_EQ(th.what, "");
      expect_within(out, c.ref_pre, c.bound, "output");
    }
  }
}

// One rank's share of 32 query and 8 key/value heads of 128 over two ranks:
// rows of 16 * 128 + 2 * 4 * 128 = 3072 values split into 2048, 512 and 512.
TEST(AttentionBlocks, RankShareOfALargeModel) {
  Dims d;
  d.heads = 32;
  d.kv_heads = 8;
  d.head_dim = 128;
  d.ffn = 16;
  d.max_pos = 16;
  const F16Model m(d, Rope::kNeox);
  SlotBatch b;
  b.lens = {3, 6};
  b.slots = {0, 1};
  b.max_batch_size = 2;
  b.max_seq_len = 16;
  auto dev = op_test::context(api::RYX3);
  const Case c = make_case(m, b, 2);
  ASSERT_EQ(c.prompts.size(), size_t(9 * 3072));
  prefill_then_decode(*dev, m, b, c, {}, 2);
}

// A prompt that runs past max_seq_len in its slot: the attention output is
// complete, then the key append refuses and the block throws; the caches keep
// what they held.
TEST(AttentionBlocks, PromptPastTheSlotEnd) {
  const F16Model m(Dims{}, Rope::kNeox);
  const SlotBatch b;
  const Case c = make_case(m, b);
  for (api::DeviceType type : {api::CPU, api::RYX3}) {
    SCOPED_TRACE(type == api::CPU ? "CPU" : "RYX3");
    auto ctx = op_test::context(type);
    AttnBlocks t(*ctx, m, b);
    static std::vector<int> starts{0, 0, 50, 0};  // slot 2: 50 + 17 > 64
    t.edit_vsl = [](TransformerVsl& v) { v.input_or_offset_vp.cpu = starts.data(); };
    DMTContext dc(ctx.get(), nullptr);
    const Thrown th = thrown_by([&] { t.prefill(&dc, c.prompts); });
    EXPECT_EQ(th.file, "attention_block.cpp") << th.what;
    expect_within(values(t.output->read()), c.ref_pre, c.bound, "output");
    EXPECT_TRUE(t.caches.unchanged());
  }
}

// The refusals before any device work: output and caches untouched.
TEST(AttentionBlocks, RefusalsBeforeAnyDeviceWork) {
  const F16Model m(Dims{}, Rope::kNeox);
  const SlotBatch b;
  const Case c = make_case(m, b);
  static std::vector<int> wide_rows{0, 5, 5, 22, 40}, wide_one{0, 1, 1, 2, 5};
  using Edit = std::function<void(AttnBlocks&)>;
  struct Row {
    const char* what;
    bool prefill;
    Edit edit;
    int64_t narrow = 0;  // input columns short of the block's width
  };
  const std::vector<Row> rows{
      {"prefill: a slot beyond max_batch_size", true,
       [](AttnBlocks& t) {
         t.b.slots = {0, 2, 4};
       }},
      {"prefill: a negative slot", true,
       [](AttnBlocks& t) {
         t.b.slots = {-1, 2, 3};
       }},
      {"prefill: usual_lod_vp without a pair for every slot", true,
       [](AttnBlocks& t) { t.edit_vsl = [](TransformerVsl& v) { v.usual_lod_vp.len = 3; }; }},
      {"prefill: more rows than batch_size x max_seq_len", true,
       [](AttnBlocks& t) { t.p.max_seq_len = 8; }},
      {"prefill: mp_size 0", true, [](AttnBlocks& t) { t.p.mp_size = 0; }},
      {"prefill: mp_size 3 does not divide the heads", true,
       [](AttnBlocks& t) { t.p.mp_size = 3; }},
      {"prefill: input narrower than q | k | v", true, nullptr, 64},
      {"prefill: caches smaller than their slots", true,
       [](AttnBlocks& t) { t.p.max_batch_size = 8; }},
      {"prefill: per-slot rows beyond the input", true,
       [](AttnBlocks& t) {
         t.edit_vsl = [](TransformerVsl& v) { v.slot_seq_lod_vp.cpu = wide_rows.data(); };
       }},
      {"decode: a slot beyond max_batch_size", false,
       [](AttnBlocks& t) {
         t.b.slots = {0, 2, 4};
       }},
      {"decode: a negative slot", false,
       [](AttnBlocks& t) {
         t.b.slots = {0, -2, 3};
       }},
      {"decode: mp_size 0", false, [](AttnBlocks& t) { t.p.mp_size = 0; }},
      {"decode: kv heads not divisible", false, [](AttnBlocks& t) { t.p.mp_size = 4; }},
      {"decode: input narrower than q | k | v", false, nullptr, 64},
      {"decode: per-slot rows beyond the batch", false,
       [](AttnBlocks& t) {
         t.edit_vsl = [](TransformerVsl& v) { v.input_or_offset_vp.cpu = wide_one.data(); };
       }},
  };
  for (api::DeviceType type : {api::CPU, api::RYX3}) {
    auto ctx = op_test::context(type);
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::Message() << row.what << (type == api::CPU ? " (CPU)" : " (RYX3)"));
      AttnBlocks t(*ctx, m, b);
      if (row.edit) row.edit(t);
      DMTContext dc(ctx.get(), nullptr);
      const int64_t w = t.width - row.narrow;
      std::vector<float16> in = row.prefill ? c.prompts : c.news;
      in.resize(in.size() / size_t(t.width) * size_t(w));
      const Thrown th = thrown_by([&] {
        if (row.prefill)
          t.prefill(&dc, in, w);
        else
          t.decode(&dc, in, w);
      });
      EXPECT_EQ(th.file, "attention_block.cpp") << th.what;
      EXPECT_TRUE(t.caches.unchanged());
      if (t.output) {
        EXPECT_TRUE(t.output->unchanged());
      }
    }
  }
}

}  // namespace
