// The paged-attention layers against the float64 reference layer, on a CPU
// and an RYX3 context: every form prefills three unequal prompts into paged
// caches with shuffled block ids and decodes one more token of each, which
// must equal the last row of a prefill one token longer. Then the optional
// steps (no table, smoothing, GPT-J rotary) and the refusals, each before any
// device work with outputs and caches untouched.
#include <gtest/gtest.h>

#include "pa_layer_test.h"

namespace {

using namespace layer_test;

template <class F>
class PaLayers : public ::testing::Test {};
using Forms = ::testing::Types<PaForm<float16, float16>, PaForm<float16, int8_t>,
                               PaForm<bfloat16, bfloat16>, PaForm<bfloat16, float16>>;
TYPED_TEST_SUITE(PaLayers, Forms);

TYPED_TEST(PaLayers, PrefillAndDecodeMatchTheReference) {
  // The int8 form runs with the smoothing factors (its attention output is
  // quantised for the projection either way).
  matches_reference<TypeParam>({Rope::kNeox, TypeParam::int8});
}

TYPED_TEST(PaLayers, WithoutATableKeysAreCachedUnrotated) {
  matches_reference<TypeParam>({Rope::kNone, TypeParam::int8});
}

TEST(PaLayerSteps, GptjRotaryAndSmoothing) {
  matches_reference<PaForm<float16, float16>>({Rope::kGptj, false});
  matches_reference<PaForm<float16, float16>>({Rope::kNeox, true});
  matches_reference<PaForm<bfloat16, bfloat16>>({Rope::kGptj, true});
}

// A table object without data counts as none.
TEST(PaLayerSteps, TableWithNullDataIsNoTable) {
  using T = float16;
  const Dims d;
  const Model<T, T> plain(d, Rope::kNone);
  const PagedBatch b;
  const std::vector<T> prompts = hidden_states<T>(b.tokens(), d.hidden(), 5);
  auto ctx = op_test::context(api::RYX3);
  PaTensors<T, T> none(*ctx, plain, b), null_data(*ctx, plain, b);
  Tensor empty_table(nullptr, DT_FLOAT16, plain.pa_table_shape());
  null_data.w.rotary_pos_embedding = &empty_table;
  DMTContext dc(ctx.get(), nullptr);
  const std::vector<T> a = none.prefill(&dc, nullptr, prompts, pa_prefill_call(none));
  const std::vector<T> c = null_data.prefill(&dc, nullptr, prompts, pa_prefill_call(null_data));
  EXPECT_EQ(bytes_of(a), bytes_of(c));
  EXPECT_EQ(bytes_of(none.k_cache->read()), bytes_of(null_data.k_cache->read()));
}

// The refusals: each throws before any device work, leaving out and the
// caches as they were, and names this layer's source.
struct Refusal {
  const char* what;
  bool decoding;
  std::function<void(TransformerParam&, TransformerWeight&, int64_t& rows, int64_t& cols)> edit;
};

TEST(PaLayerRefusals, ThrowBeforeAnyDeviceWork) {
  using T = float16;
  const Dims d;
  const Model<T, T> m(d, Rope::kNeox);
  const PagedBatch b;
  const int64_t H = d.hidden();
  const std::vector<Refusal> rows{
      {"zero rows (refused by the first norm)", false,
       [](TransformerParam&, TransformerWeight&, int64_t& r, int64_t&) { r = 0; }},
      {"zero rows, decoding", true,
       [](TransformerParam& p, TransformerWeight&, int64_t& r, int64_t&) {
         r = 0;
         p.batch_size = 0;
       }},
      {"mp_size 0", false, [](TransformerParam& p, TransformerWeight&, int64_t&, int64_t&) { p.mp_size = 0; }},
      {"mp_size 3 does not divide the heads", true,
       [](TransformerParam& p, TransformerWeight&, int64_t&, int64_t&) { p.mp_size = 3; }},
      {"input narrower than the heads", false,
       [](TransformerParam&, TransformerWeight&, int64_t&, int64_t& c) { c -= 1; }},
      {"batch_size unlike the rows", true,
       [](TransformerParam& p, TransformerWeight&, int64_t&, int64_t&) { p.batch_size = 2; }},
      {"a table without position ids", false,
       [](TransformerParam& p, TransformerWeight&, int64_t&, int64_t&) { p.position = nullptr; }},
      {"no input norm bias object", true,
       [](TransformerParam&, TransformerWeight& w, int64_t&, int64_t&) { w.input_layernorm_bias = nullptr; }},
      {"no post-attention norm weight object", false,
       [](TransformerParam&, TransformerWeight& w, int64_t&, int64_t&) {
         w.attention_out_layernorm_weight = nullptr;
       }},
  };
  for (api::DeviceType type : {api::CPU, api::RYX3}) {
    auto ctx = op_test::context(type);
    for (const Refusal& row : rows) {
      SCOPED_TRACE(::testing::Message() << row.what << (type == api::CPU ? " (CPU)" : " (RYX3)"));
      PaTensors<T, T> t(*ctx, m, b);
      DMTContext dc(ctx.get(), nullptr);
      int64_t nrows = row.decoding ? int64_t(b.lens.size()) : b.tokens(), cols = H;
      TransformerParam q = t.p;
      q.batch_size = int64_t(b.lens.size());
      Held<long> pos(*ctx, {nrows > 0 ? nrows : 1}, std::vector<long>(size_t(std::max<int64_t>(nrows, 1)), 0));
      q.position = pos.get();
      TransformerWeight w = t.w;
      std::vector<int> slots(size_t(std::max<int64_t>(nrows, 1)), 0);
      Held<int> slot_mapping(*ctx, {int64_t(slots.size())}, slots);
      q.page_attn.slot_mapping = static_cast<int32_t*>(slot_mapping.get()->raw_data());
      row.edit(q, w, nrows, cols);
      Held<T> in(*ctx, {nrows, cols}, hidden_states<T>(nrows, cols, 3));
      Held<T> out(*ctx, {nrows, cols}, filled<T>(size_t(nrows * cols), 0.5f));
      TransformerVsl vsl;
      const Thrown th = thrown_by([&] {
        if (row.decoding)
          dmt_decoder_transformer_pa_block<T, T, T>(&dc, nullptr, in.get(), t.k_cache->get(),
                                                    t.v_cache->get(), out.get(), q, w, vsl);
        else
          dmt_context_transformer_pa_block<T, T, T>(&dc, nullptr, in.get(), t.k_cache->get(),
                                                    t.v_cache->get(), out.get(), q, w, vsl);
      });
      EXPECT_EQ(th.file, "transformer_pa_block.cpp") << th.what;
      ASSERT_EQ(ryx_wait(ctx->get_stream()), 0);
      EXPECT_TRUE(out.unchanged());
      EXPECT_TRUE(t.k_cache->unchanged());
      EXPECT_TRUE(t.v_cache->unchanged());
    }
  }
}

// A rotary type the position-id rotary block refuses ("rotary" with a
// table): the layer throws at its rotary step, after the QKV projection and
// before the cache write, at a later line than the first norm's refusal.
TEST(PaLayerRefusals, RefusedRotaryTypeThrowsAtTheRotaryStep) {
  using T = float16;
  const Dims d;
  const Model<T, T> m(d, Rope::kNeox);
  const PagedBatch b;
  auto ctx = op_test::context(api::RYX3);
  const std::vector<T> prompts = hidden_states<T>(b.tokens(), d.hidden(), 5);
  PaTensors<T, T> t(*ctx, m, b);
  DMTContext dc(ctx.get(), nullptr);
  t.p.rotary_type = "rotary";
  const Thrown rotary = thrown_by([&] { t.prefill(&dc, nullptr, prompts, pa_prefill_call(t)); });
  EXPECT_EQ(rotary.file, "transformer_pa_block.cpp") << rotary.what;
  EXPECT_TRUE(t.k_cache->unchanged());
  EXPECT_TRUE(t.v_cache->unchanged());
  dc.reset_rt_guard();
  Held<T> in(*ctx, {0, d.hidden()}, {});
  Held<T> out(*ctx, {0, d.hidden()}, {});
  TransformerVsl vsl;
  const Thrown norm = thrown_by([&] {
    dmt_context_transformer_pa_block<T, T, T>(&dc, nullptr, in.get(), t.k_cache->get(),
                                              t.v_cache->get(), out.get(), t.p, t.w, vsl);
  });
  EXPECT_EQ(norm.file, "transformer_pa_block.cpp") << norm.what;
  EXPECT_LT(norm.line, rotary.line);
}

}  // namespace
