// The dense layers over per-slot caches against the float64 reference layer
// on a CPU and an RYX3 context, in a process per RYX_FUSED_SPLIT_ROPE_CACHE
// value (read once; LAYER_EXPECT_FUSED says which path the value selects):
// prefill of three unequal prompts into slots 0, 2 and 3, one decoding step,
// the rotary types each path takes or refuses, the longest-slot count, the
// int8 decoder's two output projections, and the refusals before any device
// work.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "dense_layer_test.h"

namespace {

using namespace layer_test;

bool fused_expected() {
  const char* v = std::getenv("LAYER_EXPECT_FUSED");
  return v == nullptr || std::strcmp(v, "0") != 0;
}

template <class TW_>
struct DenseForm {
  using TW = TW_;
  static constexpr bool int8 = std::is_same_v<TW, int8_t>;
  static constexpr double tol = int8 ? 4e-2 : 1e-2;
};

template <class F>
class DenseLayers : public ::testing::Test {};
using Forms = ::testing::Types<DenseForm<float16>, DenseForm<int8_t>>;
TYPED_TEST_SUITE(DenseLayers, Forms);

struct DenseRun {
  std::vector<double> prefill, decode, k_all, v_all;
  int64_t max_valid_seqlen = -1;
  bool untouched = false;
};

template <class F>
void dense_matches_reference(Rope rope) {
  using TW = typename F::TW;
  using T = float16;
  SCOPED_TRACE(::testing::Message() << "rope " << int(rope));
  const Dims d;
  const Model<T, TW> m(d, rope);
  const SlotBatch b;
  const int64_t H = d.hidden();
  std::vector<int64_t> longer;
  for (int64_t n : b.lens) longer.push_back(n + 1);
  const std::vector<T> all = hidden_states<T>(b.tokens() + 3, H, 21);
  std::vector<T> prompts, news;
  split_prompts(all, H, b.lens, &prompts, &news);
  const RefOut ref = reference(m, values(all), longer, dense_spec(F::int8));
  std::vector<double> ref_pre, ref_new;
  split_prompts(ref.out, H, b.lens, &ref_pre, &ref_new);
  const double bound = F::tol * max_abs(ref.out);
  const double kb = F::tol * max_abs(ref.k), vb = F::tol * max_abs(ref.v);

  auto cpu = op_test::context(api::CPU);
  auto dev = op_test::context(api::RYX3);
  std::vector<DenseRun> runs;
  for (api::Context* ctx : {cpu.get(), dev.get()}) {
    SCOPED_TRACE(ctx == cpu.get() ? "CPU" : "RYX3");
    DenseTensors<TW> t(*ctx, m, b);
    DMTContext dc(ctx, nullptr);
    DenseRun r;
    TransformerParam seen;
    r.prefill = values(t.prefill(&dc, prompts, &seen));
    r.max_valid_seqlen = seen.max_valid_seqlen;
    r.decode = values(t.decode(&dc, news));
    r.k_all = t.cache_rows(*t.k_cache, true);
    r.v_all = t.cache_rows(*t.v_cache, true);
    r.untouched = t.others_untouched(*t.k_cache, 3.0f, true) &&
                  t.others_untouched(*t.v_cache, -3.0f, true);
    expect_within(r.prefill, ref_pre, bound, "prefill out");
    expect_within(r.decode, ref_new, bound, "decoded out");
    expect_within(r.k_all, ref.k, kb, "key rows");
    expect_within(r.v_all, ref.v, vb, "value rows");
    EXPECT_TRUE(r.untouched) << "rows beyond the sequences changed";
    EXPECT_EQ(r.max_valid_seqlen, 17);
    runs.push_back(std::move(r));
  }
  expect_within(runs[1].prefill, runs[0].prefill, bound / 2, "RYX3 vs CPU prefill");
  expect_within(runs[1].decode, runs[0].decode, bound / 2, "RYX3 vs CPU decode");
  expect_within(runs[1].k_all, runs[0].k_all, kb / 2, "RYX3 vs CPU keys");
  expect_within(runs[1].v_all, runs[0].v_all, vb / 2, "RYX3 vs CPU values");
}

TYPED_TEST(DenseLayers, PrefillAndDecodeMatchTheReference) {
  dense_matches_reference<TypeParam>(Rope::kNeox);
  dense_matches_reference<TypeParam>(Rope::kGptj);
}

// "rotary_half" always takes the separate path: rotated halves, caches
// written, whatever the switch says.
TEST(DenseLayerRotary, HalfRotationTakesTheSeparatePath) {
  dense_matches_reference<DenseForm<float16>>(Rope::kHalf);
}

// The layer's call on a fresh set of tensors, and whether it threw (before
// any device work when out and the caches are untouched).
struct Outcome {
  Thrown thrown;
  bool untouched = false;
};

template <class TW>
Outcome prefill_with(const Model<float16, TW>& m, const SlotBatch& b,
                     const std::function<void(DenseTensors<TW>&)>& edit, api::DeviceType type) {
  auto ctx = op_test::context(type);
  DenseTensors<TW> t(*ctx, m, b);
  edit(t);
  DMTContext dc(ctx.get(), nullptr);
  const std::vector<float16> prompts = hidden_states<float16>(b.tokens(), m.d.hidden(), 5);
  Outcome o;
  std::vector<float16> out;
  o.thrown = thrown_by([&] { out = t.prefill(&dc, prompts); });
  o.untouched = t.k_cache->unchanged() && t.v_cache->unchanged();
  return o;
}

// A rotary type the fused operator has no mode for ("rotary_gptj",
// "rotary_2d", other text) throws before any device work on the fused path;
// on the separate path the table-form rotary block decides: GPT-J rotates
// (it matches the reference of "rotary"), the others are refused there.
TEST(DenseLayerRotary, TypesWithoutAFusedMode) {
  const Model<float16, float16> m(Dims{}, Rope::kGptj);
  const SlotBatch b;
  for (const char* type : {"rotary_gptj", "rotary_2d", "learned"}) {
    SCOPED_TRACE(type);
    const Outcome o = prefill_with<float16>(
        m, b, [&](DenseTensors<float16>& t) { t.p.rotary_type = type; }, api::RYX3);
    if (fused_expected()) {
      EXPECT_EQ(o.thrown.file, "transformer_block.cpp") << o.thrown.what;
      EXPECT_TRUE(o.untouched);
    } else if (std::strcmp(type, "rotary_2d") == 0) {
      EXPECT_EQ(o.thrown.file, "transformer_block.cpp") << o.thrown.what;
    } else {
      EXPECT_EQ(o.thrown.what, "");
      EXPECT_FALSE(o.untouched);
    }
  }
}

// Without a table (or with a table of null data) the fused path has nothing
// to rotate with and throws first; the separate path caches unrotated keys.
TEST(DenseLayerRotary, NoTable) {
  if (fused_expected()) {
    const Model<float16, float16> m(Dims{}, Rope::kNeox);
    const SlotBatch b;
    Tensor null_table(nullptr, DT_FLOAT, {2, 1, 64, 64});
    for (Tensor* table : {static_cast<Tensor*>(nullptr), &null_table}) {
      const Outcome o = prefill_with<float16>(
          m, b, [&](DenseTensors<float16>& t) { t.w.rotary_pos_embedding = table; }, api::CPU);
      EXPECT_EQ(o.thrown.file, "transformer_block.cpp") << o.thrown.what;
      EXPECT_TRUE(o.untouched);
    }
  } else {
    dense_matches_reference<DenseForm<float16>>(Rope::kNone);
    dense_matches_reference<DenseForm<int8_t>>(Rope::kNone);
  }
}

// max_valid_seqlen: the largest token count of one slot, two sequences in
// one slot adding up, 0 without slots (written before any device work, so
// also when a later step refuses the call).
TEST(DenseLayerSlots, LongestSlot) {
  const Model<float16, float16> m(Dims{}, Rope::kNeox);
  auto ctx = op_test::context(api::RYX3);
  for (const auto& [slots, want] : std::vector<std::pair<std::vector<int>, int64_t>>{
           {{0, 2, 3}, 17}, {{1, 1, 3}, 22}, {{}, 0}}) {
    SCOPED_TRACE(::testing::Message() << "slots of " << slots.size() << " sequences, want " << want);
    SlotBatch b;
    DenseTensors<float16> t(*ctx, m, b);
    DMTContext dc(ctx.get(), nullptr);
    std::vector<int> lod{0, 5, 22, 32};
    Vp usual(*ctx, lod), slot_vp(*ctx, slots);
    TransformerParam q = t.p;
    q.batch_size = 3;
    TransformerVsl vsl;
    vsl.usual_lod_vp = usual.get();
    vsl.slot_mapping_vp = slot_vp.get();
    Held<float16> in(*ctx, {32, m.d.hidden()}, hidden_states<float16>(32, m.d.hidden(), 4));
    Held<float16> out(*ctx, {32, m.d.hidden()}, filled<float16>(size_t(32 * m.d.hidden()), 0.0f));
    try {
      dmt_context_transformer_block<float16, float16, float16, float16>(
          &dc, in.get(), nullptr, t.k_cache->get(), t.v_cache->get(), out.get(), nullptr, q, t.w,
          vsl);
    } catch (const std::exception&) {
      // The per-slot offsets of the separate path are not given here.
    }
    ASSERT_EQ(ryx_wait(ctx->get_stream()), 0);
    EXPECT_EQ(q.max_valid_seqlen, want);
  }
}

// The refusals before any device work: out and the caches untouched, the
// layer's own source named.
TEST(DenseLayerRefusals, ThrowBeforeAnyDeviceWork) {
  const Model<float16, float16> m(Dims{}, Rope::kNeox);
  const Model<float16, int8_t> m8(Dims{}, Rope::kNeox);
  const SlotBatch b;
  using Edit = std::function<void(DenseTensors<float16>&)>;
  struct Row {
    const char* what;
    Edit edit;
    bool fused_only;
  };
  const std::vector<Row> rows{
      {"a slot beyond max_batch_size", [](DenseTensors<float16>& t) { t.b.slots = {0, 2, 4}; }, false},
      {"a negative slot", [](DenseTensors<float16>& t) { t.b.slots = {-1, 2, 3}; }, false},
      {"mp_size 0", [](DenseTensors<float16>& t) { t.p.mp_size = 0; }, false},
      {"mp_size 3 does not divide the heads", [](DenseTensors<float16>& t) { t.p.mp_size = 3; }, false},
      {"sequence-parallel norms without input_norm",
       [](DenseTensors<float16>& t) { t.p.use_norm_sp = true; }, false},
      {"head size unlike the rows", [](DenseTensors<float16>& t) { t.p.head_dim = 32; }, false},
      {"table length unlike max_seq_len",
       [](DenseTensors<float16>& t) { t.p.max_seq_len = 48; }, true},
      {"caches smaller than the slots", [](DenseTensors<float16>& t) { t.p.max_batch_size = 8; }, true},
  };
  for (api::DeviceType type : {api::CPU, api::RYX3}) {
    for (const Row& row : rows) {
      if (row.fused_only && !fused_expected()) continue;
      SCOPED_TRACE(::testing::Message() << row.what << (type == api::CPU ? " (CPU)" : " (RYX3)"));
      const Outcome o = prefill_with<float16>(m, b, row.edit, type);
      EXPECT_EQ(o.thrown.file, "transformer_block.cpp") << o.thrown.what;
      EXPECT_TRUE(o.untouched);
    }
    // The int8 prefill projects the smoothed, quantised attention output:
    // without the factors it refuses at once.
    const Outcome o = prefill_with<int8_t>(
        m8, b, [](DenseTensors<int8_t>& t) { t.w.attention_out_smooth = nullptr; }, type);
    EXPECT_EQ(o.thrown.file, "transformer_block.cpp") << o.thrown.what;
    EXPECT_TRUE(o.untouched);
  }
}

// use_moe: the mixture-of-experts blocks are not built; the layer throws at
// its feed-forward step, never running a dense one instead.
TEST(DenseLayerRefusals, MixtureOfExpertsIsNotAvailable) {
  const Model<float16, float16> m(Dims{}, Rope::kNeox);
  const SlotBatch b;
  const Outcome moe = prefill_with<float16>(
      m, b, [](DenseTensors<float16>& t) { t.p.use_moe = true; }, api::RYX3);
  const Outcome slot = prefill_with<float16>(
      m, b, [](DenseTensors<float16>& t) { t.b.slots = {0, 2, 4}; }, api::RYX3);
  EXPECT_EQ(moe.thrown.file, "transformer_block.cpp") << moe.thrown.what;
  EXPECT_NE(moe.thrown.line, slot.thrown.line);
  // The fused path has written the new keys and values by then: the layer
  // ran up to its feed-forward step.
  if (fused_expected()) {
    EXPECT_FALSE(moe.untouched);
  }
}

// The int8 decoder projects the attention output from its float16 rows up
// to 31 sequences and from int8 rows from 32 on: each result lies closer to
// the reference that treats the rows the same way.
TEST(DenseLayerInt8, OutputProjectionBy31And32Sequences) {
  const Model<float16, int8_t> m(Dims{}, Rope::kNeox);
  auto ctx = op_test::context(api::RYX3);
  for (int64_t n : {31, 32}) {
    SCOPED_TRACE(::testing::Message() << n << " sequences");
    SlotBatch b;
    b.lens.assign(size_t(n), 2);
    b.slots.resize(size_t(n));
    std::iota(b.slots.begin(), b.slots.end(), 0);
    b.max_batch_size = n;
    const int64_t H = m.d.hidden();
    std::vector<int64_t> longer(size_t(n), 3);
    const std::vector<float16> all = hidden_states<float16>(3 * n, H, 31);
    std::vector<float16> prompts, news;
    split_prompts(all, H, b.lens, &prompts, &news);
    DenseTensors<int8_t> t(*ctx, m, b);
    DMTContext dc(ctx.get(), nullptr);
    t.prefill(&dc, prompts);
    const std::vector<double> got = values(t.decode(&dc, news));
    double err[2];
    for (bool quant : {false, true}) {
      RefSpec spec = dense_spec(true);
      spec.quant_attn = quant;
      const RefOut ref = reference(m, values(all), longer, spec);
      std::vector<double> p, last;
      split_prompts(ref.out, H, b.lens, &p, &last);
      double e = 0;
      for (size_t i = 0; i < got.size(); ++i) e += std::fabs(got[i] - last[i]);
      err[quant] = e;
      expect_within(got, last, 4e-2 * max_abs(ref.out), "decoded out");
    }
    if (n == 31) EXPECT_LT(err[0], err[1]);
    else EXPECT_LT(err[1], err[0]);
  }
}

// use_norm_sp on one rank: the layers read input_norm instead of normalising
// input and write out_norm, the output's normalisation with the input norm's
// (float) weights, besides out, in full, in both steps.
TEST(DenseLayerNorms, SequenceParallelNormsOnOneRank) {
  using T = float16;
  const Dims d;
  const Model<T, float16> m(d, Rope::kNeox);
  const SlotBatch b;
  const int64_t H = d.hidden();
  std::vector<int64_t> longer;
  for (int64_t n : b.lens) longer.push_back(n + 1);
  const std::vector<T> all = hidden_states<T>(b.tokens() + 3, H, 21);
  std::vector<T> prompts, news;
  split_prompts(all, H, b.lens, &prompts, &news);
  const RefOut ref = reference(m, values(all), longer, dense_spec(false));
  std::vector<double> ref_pre, ref_new;
  split_prompts(ref.out, H, b.lens, &ref_pre, &ref_new);
  const double bound = 1e-2 * max_abs(ref.out);
  for (api::DeviceType type : {api::CPU, api::RYX3}) {
    SCOPED_TRACE(type == api::CPU ? "CPU" : "RYX3");
    auto ctx = op_test::context(type);
    DenseTensors<float16> t(*ctx, m, b);
    t.p.use_norm_sp = true;
    t.w.input_layernorm_weight = t.ln_w32->get();
    DMTContext dc(ctx.get(), nullptr);
    const std::vector<T> pn = normalised_input(m, prompts), nn = normalised_input(m, news);
    std::vector<T> pre_norm, dec_norm;
    const std::vector<double> pre = values(t.prefill(&dc, prompts, nullptr, &pn, &pre_norm));
    const std::vector<double> dec = values(t.decode(&dc, news, &nn, &dec_norm));
    expect_within(pre, ref_pre, bound, "prefill out");
    expect_within(dec, ref_new, bound, "decoded out");
    expect_within(values(pre_norm), normalised(m, ref_pre), 1e-2 * max_abs(normalised(m, ref_pre)),
                  "prefill out_norm");
    expect_within(values(dec_norm), normalised(m, ref_new), 1e-2 * max_abs(normalised(m, ref_new)),
                  "decoded out_norm");
  }
}

}  // namespace
