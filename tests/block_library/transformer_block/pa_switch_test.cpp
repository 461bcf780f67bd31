// The paged-attention layers' switches, each read once per process: every
// test runs in a process of its own whose environment CTest sets (the
// filter picks the test that belongs to it), and counts the all-reduces the
// libraries issue.
#include <gtest/gtest.h>

#include "pa_layer_test.h"
#include "reduce_count.h"

namespace {

using namespace layer_test;

// The line a refused call threw from, and whether out and the caches kept
// their contents.
template <class T, class TW>
Thrown refused_prefill(bool decoding, int64_t rows, bool* untouched) {
  const Dims d;
  const Model<T, TW> m(d, Rope::kNeox);
  const PagedBatch b;
  auto ctx = op_test::context(api::RYX3);
  PaTensors<T, TW> t(*ctx, m, b);
  DMTContext dc(ctx.get(), nullptr);
  Held<T> in(*ctx, {rows, d.hidden()}, hidden_states<T>(rows, d.hidden(), 3));
  Held<T> out(*ctx, {rows, d.hidden()}, filled<T>(size_t(rows * d.hidden()), 0.5f));
  Held<long> pos(*ctx, {std::max<int64_t>(rows, 1)}, std::vector<long>(size_t(std::max<int64_t>(rows, 1)), 0));
  Held<int> slots(*ctx, {std::max<int64_t>(rows, 1)}, std::vector<int>(size_t(std::max<int64_t>(rows, 1)), 0));
  TransformerParam q = t.p;
  q.batch_size = rows;
  q.position = pos.get();
  q.page_attn.slot_mapping = static_cast<int32_t*>(slots.get()->raw_data());
  TransformerVsl vsl;
  const Thrown th = thrown_by([&] {
    if (decoding)
      dmt_decoder_transformer_pa_block<T, TW, T>(&dc, nullptr, in.get(), t.k_cache->get(),
                                                 t.v_cache->get(), out.get(), q, t.w, vsl);
    else
      dmt_context_transformer_pa_block<T, TW, T>(&dc, nullptr, in.get(), t.k_cache->get(),
                                                 t.v_cache->get(), out.get(), q, t.w, vsl);
  });
  EXPECT_EQ(ryx_wait(ctx->get_stream()), 0);
  *untouched = out.unchanged() && t.k_cache->unchanged() && t.v_cache->unchanged();
  return th;
}

// DMT_STABLE "1": the float16 forms run their GEMMs through the stable entry;
// the bfloat16 forms have none and throw at the QKV projection, after the
// first norm (a later line than its refusal) and before the cache write.
TEST(PaSwitch, StableRunsFloat16AndRefusesBfloat16) {
  matches_reference<PaForm<float16, float16>>({Rope::kNeox, false});
  matches_reference<PaForm<float16, int8_t>>({Rope::kNeox, true});
  for (bool decoding : {false, true}) {
    SCOPED_TRACE(decoding ? "decoding" : "prefill");
    bool untouched = false;
    const Thrown norm = refused_prefill<bfloat16, bfloat16>(decoding, 0, &untouched);
    for (const Thrown& th : {refused_prefill<bfloat16, bfloat16>(decoding, 3, &untouched),
                             refused_prefill<bfloat16, float16>(decoding, 3, &untouched)}) {
      EXPECT_EQ(th.file, "transformer_pa_block.cpp") << th.what;
      EXPECT_GT(th.line, norm.line);
      EXPECT_TRUE(untouched);
    }
  }
}

// DMT_STABLE other than exactly "1" (here "true") leaves the bfloat16 forms
// running.
TEST(PaSwitch, StableOnlyForExactlyOne) {
  matches_reference<PaForm<bfloat16, bfloat16>>({Rope::kNeox, false});
  matches_reference<PaForm<bfloat16, float16>>({Rope::kNeox, false});
}

// USE_FAST_BF16_FC "true" (float16 compute in the bfloat16 prefill) and "1"
// (off): both agree with the reference.
TEST(PaSwitch, FastBfloat16Projections) {
  matches_reference<PaForm<bfloat16, bfloat16>>({Rope::kNeox, false});
  matches_reference<PaForm<bfloat16, float16>>({Rope::kGptj, false});
}

// DMT_FA_ACCUM_FP16 "1": float16 attention compute in the float16 prefill.
TEST(PaSwitch, Float16AttentionCompute) {
  matches_reference<PaForm<float16, float16>>({Rope::kNeox, false});
  matches_reference<PaForm<float16, int8_t>>({Rope::kNeox, true});
  matches_reference<PaForm<bfloat16, bfloat16>>({Rope::kNeox, false});
}

// DMT_FC_ALL_REDUCE "1" on one rank: the prefill's two GEMM blocks sum
// their products over the context's communicator (two float sums per
// prefill, none of the hidden state); decoding never fuses and, on one rank,
// reduces nothing.
TEST(PaSwitch, FusedSumsOnOneRank) {
  RYXCLContext_t world = nullptr;
  ASSERT_EQ(ryxcl_comm_init_world(&world), RYXCL_SUCCESS);
  reduces().reset();
  matches_reference<PaForm<float16, float16>>({Rope::kNeox, false}, world);
  // Two contexts, a prefill each.
  EXPECT_EQ(reduces().wide.load(), 4);
  EXPECT_EQ(reduces().narrow.load(), 0);
  reduces().reset();
  matches_reference<PaForm<bfloat16, bfloat16>>({Rope::kNeox, false}, world);
  EXPECT_EQ(reduces().wide.load(), 4);
  EXPECT_EQ(reduces().narrow.load(), 0);
}

// Unset: nothing is summed on one rank.
TEST(PaSwitch, NoSumsOnOneRank) {
  reduces().reset();
  matches_reference<PaForm<float16, float16>>({Rope::kNeox, false});
  EXPECT_EQ(reduces().wide.load() + reduces().narrow.load(), 0);
}

}  // namespace
