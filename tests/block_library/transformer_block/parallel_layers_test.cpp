// The encoder layer and the parallel attention/MLP layer on one rank against
// their float64 references on a CPU and an RYX3 context; DMT_USE_FAST_SWIGLU
// in a process per value (read once); the refusals before any device work.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "blocks/attention_block/encoder_attention.h"
#include "blocks/ffn_block/ffn_block.h"
#include "infer_ops/layer_norm.h"
#include "reduce_count.h"
#include "ryxapi/tensor_ops.h"
#include "slot_layer_test.h"

namespace {

using namespace layer_test;

// Three prompts of unequal length, 32 rows together, which the encoder tests pass to the layer as
// one packed input.
const std::vector<int64_t> kLens{5, 17, 10};

// The int64_t start value makes std::accumulate add in 64 bits, as the sum takes the type of that
// argument.
int64_t total(const std::vector<int64_t>& lens) {
  return std::accumulate(lens.begin(), lens.end(), int64_t(0));
}

// ---------------------------------------------------------------------------
// Encoder layer.

TEST(EncoderLayer, MatchesTheReference) {
  const NormModel nm(Dims{}, Rope::kNone);
  const int64_t H = nm.m.d.hidden();
  const std::vector<float16> x = hidden_states<float16>(total(kLens), H, 51);
  for (bool causal : {false, true}) {
    SCOPED_TRACE(causal ? "causal" : "bidirectional");
    // The two last arguments are the epsilons of the first and the second norm. They differ, and
    // the block-by-block test below uses the same pair, 1e-5 and 1e-6.
    const std::vector<double> ref = encoder_ref(nm, values(x), kLens, causal, 1e-5, 1e-6);
    const double bound = 1e-2 * max_abs(ref);
    // Declared outside the device loop because the CPU result is needed again once the RYX3 run
    // has finished.
    std::vector<double> got[2];
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "CPU" : "RYX3");
      auto ctx = op_test::context(i == 0 ? api::CPU : api::RYX3);
      EncoderLayer e(*ctx, nm, kLens);
      e.p.is_casual_mask = causal;
      DMTContext dc(ctx.get(), nullptr);
      // Cleared just before the run so that the check below counts this run's reductions and not
      // those of an earlier iteration.
      reduces().reset();
      got[i] = values(e.run(&dc, x));
      EXPECT_EQ(reduces().wide + reduces().narrow, 0) << "one rank sums nothing";
      expect_within(got[i], ref, bound, "output");
    }
    // A direct comparison with half the bound, since two results within the bound of the reference
    // could still be twice the bound apart.
    expect_within(got[1], got[0], bound / 2, "RYX3 vs CPU");
  }
}

// DMT_USE_FAST_SWIGLU (a process per value): the switch is on for exactly
// "1", and the layer's result is, bit for bit, that of its blocks called in
// turn with the fast SwiGLU off: the GELU feed-forward never reads it.
TEST(EncoderLayer, FastSwigluSwitchChangesNothing) {
  const char* v = std::getenv("DMT_USE_FAST_SWIGLU");
  // The null check has to come first, as std::strcmp may not be given a null pointer. An unset
  // variable thus counts as off.
  EXPECT_EQ(dmt_use_fast_swiglu(), v != nullptr && std::strcmp(v, "1") == 0);
  const NormModel nm(Dims{}, Rope::kNone);
  const int64_t H = nm.m.d.hidden(), m = total(kLens);
  const std::vector<float16> x = hidden_states<float16>(m, H, 52);
  auto ctx = op_test::context(api::RYX3);
  EncoderLayer e(*ctx, nm, kLens);
  DMTContext dc(ctx.get(), nullptr);
  const std::vector<float16> got = e.run(&dc, x);

  Held<float16> in(*ctx, {m, H}, x);
  // One buffer for each stage: a is the attention output, la its norm, h the sum of the input and
  // la, f the feed-forward output, lf its norm and y the sum of h and lf. Each norm is thus
  // applied to a block's output before the residual is added.
  Held<float16> a(*ctx, {m, H}, filled<float16>(size_t(m * H), 0.0f)),
      la(*ctx, {m, H}, filled<float16>(size_t(m * H), 0.0f)),
      h(*ctx, {m, H}, filled<float16>(size_t(m * H), 0.0f)),
      f(*ctx, {m, H}, filled<float16>(size_t(m * H), 0.0f)),
      lf(*ctx, {m, H}, filled<float16>(size_t(m * H), 0.0f)),
      y(*ctx, {m, H}, filled<float16>(size_t(m * H), 0.0f));
  api::Context* c = ctx.get();
  auto d16 = [](Held<float16>& t) { return t->data<float16>(); };
  // An ASSERT inside the lambda leaves only the lambda. After a failed stage the test goes on to
  // the comparison, where y may still hold its zeros.
  run_and_wait(*ctx, &dc, [&] {
    ASSERT_EQ(
        (encoder_attention<float16, float16, float16>(&dc, in.get(), e.w, e.p, e.vsl(), a.get())),
        0);
    ASSERT_EQ((infer_ops::nn_layer_norm<float16, float16>(c, d16(a), d16(la), m, H, 1e-5f,
                                                          d16(*e.t.ln1_w), d16(*e.t.ln1_b), nullptr,
                                                          nullptr, false)),
              0);
    ASSERT_EQ(api::add<float16>(c, d16(in), d16(la), d16(h), m * H), 0);
    // The feed-forward block reads h, the sum after the first residual, and not the normalised
    // attention output la.
    ASSERT_EQ((dmt_ffn_block<float16, float16, float16, float16>(
                  &dc, h.get(), e.w.ffn_inter_weight, e.w.ffn_outer_weight, f.get(), nullptr, false,
                  e.w.ffn_inter_bias, api::Activation_t(api::GELU, 0.0f), false, true,
                  e.w.ffn_outer_bias, true, false, false)),
              0);
    // This epsilon is 1e-6, not the 1e-5 of the first norm. With the same value in both places the
    // bitwise comparison could fail.
    ASSERT_EQ((infer_ops::nn_layer_norm<float16, float16>(c, d16(f), d16(lf), m, H, 1e-6f,
                                                          d16(*e.t.ln2_w), d16(*e.t.ln2_b), nullptr,
                                                          nullptr, false)),
              0);
    ASSERT_EQ(api::add<float16>(c, d16(h), d16(lf), d16(y), m * H), 0);
  });
  const std::vector<float16> want = y.read();
  // Has to stop the test on a mismatch, because the memcmp below reads got.size() elements from
  // both vectors.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float16)), 0);
}

// The refusals: an input without dimensions (std::out_of_range), shapes and
// rank counts the layer cannot take (this layer's source, before any device
// work), and norm weights of another element type (the tensor header, at
// the norm that reads them); the output untouched in each.
TEST(EncoderLayer, Refusals) {
  const NormModel nm(Dims{}, Rope::kNone);
  const int64_t H = nm.m.d.hidden(), m = total(kLens);
  const std::vector<float16> x = hidden_states<float16>(m, H, 53);
  auto ctx = op_test::context(api::RYX3);
  // Has the right length and only the wrong element type, so the shape checks let it pass and the
  // refusal comes from the typed access in the tensor header.
  Held<float> ln_f32(*ctx, {H}, std::vector<float>(size_t(H), 1.0f));
  Held<float16> scalar(*ctx, {}, {float16(1.0f)});
  Held<float16> short_vec(*ctx, {H / 2}, filled<float16>(size_t(H / 2), 1.0f));
  // The row count is right and only the width is off by 64, so the refusal concerns the columns.
  Held<float16> wide(*ctx, {m, H + 64}, filled<float16>(size_t(m * (H + 64)), 0.5f));
  // One row short, 31 instead of 32. It is shared by the whole table, so a stray write would also
  // show in the rows that follow.
  Held<float16> small_out(*ctx, {m - 1, H}, filled<float16>(size_t((m - 1) * H), 0.5f));
  using Edit = std::function<void(EncoderLayer&)>;
  // One refusal: how to spoil the layer and which source file must throw. A null edit, input or
  // output leaves the regular one in place, and the file "other" stands for an exception that
  // names no source file of its own.
  struct Row {
    const char* what;
    Edit edit;
    std::string file;
    const Tensor* input = nullptr;  // the layer's input instead of x
    Tensor* output = nullptr;
  };
  const std::vector<Row> rows{
      {"an input without dimensions", nullptr, "other", scalar.get()},
      {"an input wider than the heads", nullptr, "encoder_transformer_block.cpp", wide.get()},
      {"an output of other rows", nullptr, "encoder_transformer_block.cpp", nullptr,
       small_out.get()},
      {"mp_size 0", [](EncoderLayer& e) { e.p.mp_size = 0; }, "encoder_transformer_block.cpp"},
      {"mp_size 3", [](EncoderLayer& e) { e.p.mp_size = 3; }, "encoder_transformer_block.cpp"},
      {"a short norm bias",
       [&](EncoderLayer& e) { e.w.attention_out_layernorm_bias = short_vec.get(); },
       "encoder_transformer_block.cpp"},
      {"float LN1 weights", [&](EncoderLayer& e) { e.w.input_layernorm_weight = ln_f32.get(); },
       "tensor.h"},
      {"float LN2 weights",
       [&](EncoderLayer& e) { e.w.attention_out_layernorm_weight = ln_f32.get(); }, "tensor.h"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Built anew for each row, so one row's edits to the weights or parameters do not reach the
    // next.
    EncoderLayer e(*ctx, nm, kLens);
    // Calling an empty std::function throws std::bad_function_call, so rows without an edit have
    // to skip this.
    if (row.edit) row.edit(e);
    DMTContext dc(ctx.get(), nullptr);
    Held<float16> in(*ctx, {m, H}, x);
    Held<float16> out(*ctx, {m, H}, filled<float16>(size_t(m * H), NAN));
    const Tensor* input = row.input ? row.input : in.get();
    Tensor* output = row.output ? row.output : out.get();
    const Thrown th = thrown_by([&] {
      run_and_wait(*ctx, &dc, [&] {
        encoder_transformer_block<float16, float16, float16>(&dc, input, e.w, e.p, e.vsl(), output);
      });
    });
    // rfind with position 0 can match only at the start of the string, so this is a prefix test: 0
    // means that the message begins with "other: ".
    if (row.file == "other") {
      EXPECT_EQ(th.what.rfind("other: ", 0), 0u) << th.what;
    } else {
      EXPECT_EQ(th.file, row.file) << th.what;
    }
    // Both outputs are checked in each row, whichever of them the layer was given.
    EXPECT_TRUE(out.unchanged());
    EXPECT_TRUE(small_out.unchanged());
  }
}

// ---------------------------------------------------------------------------
// Parallel attention/MLP layer.

struct ParallelCase {
  // all holds each prompt followed directly by its new token; prompts and news are the same rows
  // taken apart, for the two steps of the layer.
  std::vector<float16> all, prompts, news;
  ParallelRef ref;
  std::vector<double> ref_pre, ref_new, k_pre, v_pre;
  // Absolute bounds, each 1e-2 of the largest magnitude in the reference output, keys or values.
  double bound = 0, kb = 0, vb = 0;
};

// Computes the reference once over n + 1 tokens per sequence and cuts it up like the input. A
// caller can therefore use one case for several contexts, as long as it keeps the same model and
// batch.
ParallelCase parallel_case(const NormModel& nm, const SlotBatch& b, uint32_t seed = 61) {
  const int64_t H = nm.m.d.hidden(), KVD = nm.m.d.kv_hidden();
  std::vector<int64_t> longer;
  for (int64_t n : b.lens) longer.push_back(n + 1);
  ParallelCase c;
  c.all = hidden_states<float16>(b.tokens() + b.seqs(), H, seed);
  split_prompts(c.all, H, b.lens, &c.prompts, &c.news);
  c.ref = parallel_ref(nm, values(c.all), longer, 1e-5);
  split_prompts(c.ref.out, H, b.lens, &c.ref_pre, &c.ref_new);
  // The new tokens' key and value rows are split off and dropped, because after decoding the
  // caches are compared with the complete c.ref.k and c.ref.v.
  std::vector<double> kn, vn;
  split_prompts(c.ref.k, KVD, b.lens, &c.k_pre, &kn);
  split_prompts(c.ref.v, KVD, b.lens, &c.v_pre, &vn);
  c.bound = 1e-2 * max_abs(c.ref.out);
  c.kb = 1e-2 * max_abs(c.ref.k);
  c.vb = 1e-2 * max_abs(c.ref.v);
  return c;
}

struct ParallelRun {
  std::vector<double> pre, dec, k, v;
};

// Runs both steps on one layer and checks each against the case. The edit is applied after the
// layer is built and before the first step, so it holds for prefill and decoding alike. The
// results are returned so that callers can compare two devices.
ParallelRun parallel_prefill_then_decode(api::Context& ctx, const NormModel& nm, const SlotBatch& b,
                                         const ParallelCase& c,
                                         const std::function<void(ParallelLayer&)>& edit = {}) {
  ParallelLayer l(ctx, nm, b);
  if (edit) edit(l);
  DMTContext dc(&ctx, nullptr);
  ParallelRun r;
  r.pre = values(l.prefill(&dc, c.prompts));
  expect_within(r.pre, c.ref_pre, c.bound, "prefill out");
  // These reads have to come before decode, so that they show what prefill alone left in the
  // caches.
  expect_within(l.caches.k_rows(b, false), c.k_pre, c.kb, "prefill key rows");
  expect_within(l.caches.v_rows(b, false), c.v_pre, c.vb, "prefill value rows");
  r.dec = values(l.decode(&dc, c.news));
  expect_within(r.dec, c.ref_new, c.bound, "decoded out");
  r.k = l.caches.k_rows(b, true);
  r.v = l.caches.v_rows(b, true);
  expect_within(r.k, c.ref.k, c.kb, "key rows");
  expect_within(r.v, c.ref.v, c.vb, "value rows");
  // One check after both steps is enough to find a stray row from either, since what prefill wrote
  // by mistake would normally still be there.
  EXPECT_TRUE(l.caches.others_untouched(b, true)) << "rows no sequence owns changed";
  return r;
}

TEST(ParallelLayer, PrefillAndDecodeMatchTheReference) {
  const NormModel nm(Dims{}, Rope::kNeox);
  const SlotBatch b;
  const ParallelCase c = parallel_case(nm, b);
  ParallelRun runs[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "CPU" : "RYX3");
    auto ctx = op_test::context(i == 0 ? api::CPU : api::RYX3);
    reduces().reset();
    runs[i] = parallel_prefill_then_decode(*ctx, nm, b, c);
    EXPECT_EQ(reduces().wide + reduces().narrow, 0) << "one rank sums nothing";
  }
  expect_within(runs[1].pre, runs[0].pre, c.bound / 2, "RYX3 vs CPU prefill");
  expect_within(runs[1].dec, runs[0].dec, c.bound / 2, "RYX3 vs CPU decode");
  expect_within(runs[1].k, runs[0].k, c.kb / 2, "RYX3 vs CPU keys");
  expect_within(runs[1].v, runs[0].v, c.vb / 2, "RYX3 vs CPU values");

  // Decoding token n + 1 after a prefill of n is the last row of a prefill
  // of n + 1.
  SlotBatch longer = b;
  // Lengthens the copy, so the layer below treats each new token as part of its prompt and takes
  // c.all unsplit.
  for (int64_t& n : longer.lens) ++n;
  auto dev = op_test::context(api::RYX3);
  ParallelLayer whole(*dev, nm, longer);
  DMTContext dc(dev.get(), nullptr);
  std::vector<double> heads, last;
  // Split by the old lengths b.lens: from each n + 1 output rows the last one goes to last, which
  // is the row decoding should have produced.
  split_prompts(values(whole.prefill(&dc, c.all)), nm.m.d.hidden(), b.lens, &heads, &last);
  expect_within(runs[1].dec, last, c.bound, "decoded vs prefill of n + 1");
}

// Rotary types as the attention-only blocks take them; the MLP biases and
// the attention mask are not read.
TEST(ParallelLayer, RotaryTypesAndIgnoredWeights) {
  auto dev = op_test::context(api::RYX3);
  const SlotBatch b;
  // Several type names share a reference: "rotary", "rotary_gptj" and "alibi" are compared with
  // the GPT-J form, while "rotary_half" has one of its own.
  for (const auto& [name, rope] :
       std::vector<std::pair<const char*, Rope>>{{"rotary_neox", Rope::kNeox},
                                                 {"rotary_half", Rope::kHalf},
                                                 {"rotary", Rope::kGptj},
                                                 {"rotary_gptj", Rope::kGptj},
                                                 {"alibi", Rope::kGptj}}) {
    // Before C++20 a lambda cannot capture a structured binding, so the name is copied into an
    // ordinary variable first.
    const char* type = name;  // captured below
    SCOPED_TRACE(type);
    const NormModel nm(Dims{}, rope);
    parallel_prefill_then_decode(*dev, nm, b, parallel_case(nm, b),
                                 [&](ParallelLayer& l) { l.p.rotary_type = type; });
  }
  const NormModel nm(Dims{}, Rope::kNeox);
  const ParallelCase c = parallel_case(nm, b);
  for (bool prefill : {true, false}) {
    SCOPED_TRACE(prefill ? "prefill" : "decode");
    ParallelLayer l(*dev, nm, b);
    l.p.rotary_type = "rotary_2d";
    DMTContext dc(dev.get(), nullptr);
    // The decode case runs without a prefill before it, which is enough here because the type is
    // refused before the cache contents matter.
    const Thrown th = thrown_by([&] { l.step(&dc, prefill ? c.prompts : c.news, prefill); });
    EXPECT_EQ(th.file, "falcon_transformer_block.cpp") << th.what;
    EXPECT_TRUE(l.output->unchanged());
  }
  // Values this large would push the result far beyond the bound if the layer added them, so a
  // passing comparison shows that the biases were not used. The mask of -1e4 below works the same
  // way.
  Held<float> junk(*dev, {int64_t(nm.ffn)}, std::vector<float>(size_t(nm.ffn), 1e4f));
  Held<float16> mask(*dev, {64, 64}, filled<float16>(64 * 64, -1e4f));
  parallel_prefill_then_decode(*dev, nm, b, c, [&](ParallelLayer& l) {
    l.w.mlp_inter_bias = junk.get();
    l.w.mlp_outer_bias = junk.get();
    l.w.attention_mask = mask.get();
  });
}

// A prompt that runs past max_seq_len in its slot: out is complete, then the
// key append refuses and the layer throws; the caches keep what they held.
TEST(ParallelLayer, PromptPastTheSlotEnd) {
  const NormModel nm(Dims{}, Rope::kNeox);
  const SlotBatch b;
  const ParallelCase c = parallel_case(nm, b);
  for (api::DeviceType type : {api::CPU, api::RYX3}) {
    SCOPED_TRACE(type == api::CPU ? "CPU" : "RYX3");
    auto ctx = op_test::context(type);
    ParallelLayer l(*ctx, nm, b);
    // Static, so the lambda below can name it without a capture and the pointer it stores stays
    // valid throughout the call. The start of slot 2 becomes 50, which leaves too little room for
    // its prompt; the other slots start at 0.
    static std::vector<int> starts{0, 0, 50, 0};
    l.edit_vsl = [](TransformerVsl& v) { v.input_or_offset_vp.cpu = starts.data(); };
    DMTContext dc(ctx.get(), nullptr);
    const Thrown th = thrown_by([&] { l.prefill(&dc, c.prompts); });
    EXPECT_EQ(th.file, "falcon_transformer_block.cpp") << th.what;
    expect_within(values(l.output->read()), c.ref_pre, c.bound, "out");
    EXPECT_TRUE(l.caches.unchanged());
  }
}

// The refusals before any device work: out and the caches untouched.
TEST(ParallelLayer, RefusalsBeforeAnyDeviceWork) {
  const NormModel nm(Dims{}, Rope::kNeox);
  const SlotBatch b;
  const ParallelCase c = parallel_case(nm, b);
  const int64_t H = nm.m.d.hidden();
  auto ctx = op_test::context(api::RYX3);
  // Offsets by slot, where slot i owns the rows from entry i up to entry i + 1. In wide_rows slot
  // 3 runs from 22 to 40 though the prompts have only 32 rows; in wide_one it runs from 2 to 5
  // though a decoding step has 3.
  static std::vector<int> wide_rows{0, 5, 5, 22, 40}, wide_one{0, 1, 1, 2, 5};
  const std::string kFile = "falcon_transformer_block.cpp";
  struct Row {
    const char* what;
    // Chooses the layer under test and its input: the prompts for the context layer, the new
    // tokens for the decoder layer.
    bool prefill;
    std::function<void(ParallelLayer&)> edit;
    std::string file;
    // An empty shape sends the row through ParallelLayer::step; otherwise the test builds the
    // input itself and calls the layer directly.
    std::vector<int64_t> shape;  // the input's shape, when not [rows, hidden]
  };
  const std::vector<Row> rows{
      {"prefill: a one-dimensional input", true, nullptr, "other", {32 * H}},
      {"decode: a one-dimensional input", false, nullptr, "other", {3 * H}},
      {"prefill: an input narrower than the heads", true, nullptr, kFile, {64, H / 2}},
      {"decode: rows other than batch_size", false, nullptr, kFile, {2, H}},
      {"prefill: a slot beyond max_batch_size",
       true,
       [](ParallelLayer& l) {
         // Changes the layer's own batch after construction, so the caches keep the size they were
         // built with. The offsets above describe four slots, 0 to 3, which puts slot 4 just past
         // the end.
         l.b.slots = {0, 2, 4};
       },
       kFile,
       {}},
      {"prefill: a negative slot",
       true,
       [](ParallelLayer& l) {
         l.b.slots = {-1, 2, 3};
       },
       kFile,
       {}},
      {"decode: a slot beyond max_batch_size",
       false,
       [](ParallelLayer& l) {
         l.b.slots = {0, 2, 4};
       },
       kFile,
       {}},
      {"prefill: usual_lod_vp without a pair for every slot",
       true,
       [](ParallelLayer& l) { l.edit_vsl = [](TransformerVsl& v) { v.usual_lod_vp.len = 2; }; },
       kFile,
       {}},
      {"prefill: mp_size 0", true, [](ParallelLayer& l) { l.p.mp_size = 0; }, kFile, {}},
      {"decode: mp_size 3", false, [](ParallelLayer& l) { l.p.mp_size = 3; }, kFile, {}},
      {"prefill: caches smaller than their slots",
       true,
       [](ParallelLayer& l) { l.p.max_seq_len = 128; },
       kFile,
       {}},
      {"prefill: per-slot rows beyond the input",
       true,
       [](ParallelLayer& l) {
         // Replaces only the host pointer and leaves the length field alone, so what is refused is
         // the offsets' content and not their count.
         l.edit_vsl = [](TransformerVsl& v) { v.slot_seq_lod_vp.cpu = wide_rows.data(); };
       },
       kFile,
       {}},
      {"decode: per-slot rows beyond the batch",
       false,
       [](ParallelLayer& l) {
         l.edit_vsl = [](TransformerVsl& v) { v.input_or_offset_vp.cpu = wide_one.data(); };
       },
       kFile,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ParallelLayer l(*ctx, nm, b);
    if (row.edit) row.edit(l);
    DMTContext dc(ctx.get(), nullptr);
    const std::vector<float16>& x = row.prefill ? c.prompts : c.news;
    Thrown th;
    if (row.shape.empty()) {
      th = thrown_by([&] { l.step(&dc, x, row.prefill); });
    } else {
      // The layer on an input of another shape, out as the batch needs it.
      Held<float16> in(*ctx, row.shape, x);
      // The output keeps the row count the batch calls for, so the input's shape is the one thing
      // wrong in these rows.
      const int64_t n = row.prefill ? b.tokens() : b.seqs();
      Held<float16> out(*ctx, {n, H}, filled<float16>(size_t(n * H), NAN));
      const SlotArrays arrays(*ctx, l.b, row.prefill);
      // The direct path bypasses step, so batch_size has to be set here, on a copy that leaves l.p
      // as it was.
      TransformerParam q = l.p;
      q.batch_size = b.seqs();
      th = thrown_by([&] {
        run_and_wait(*ctx, &dc, [&] {
          if (row.prefill)
            dmt_falcon_context_transformer_block<float16, float16, float16, float16>(
                &dc, in.get(), l.caches.k->get(), l.caches.v->get(), out.get(), q, l.w,
                arrays.vsl());
          else
            dmt_falcon_decoder_transformer_block<float16, float16, float16, float16>(
                &dc, in.get(), l.caches.k->get(), l.caches.v->get(), out.get(), q, l.w,
                arrays.vsl());
        });
      });
      EXPECT_TRUE(out.unchanged());
    }
    if (row.file == "other") {
      EXPECT_EQ(th.what.rfind("other: ", 0), 0u) << th.what;
    } else {
      EXPECT_EQ(th.file, row.file) << th.what;
    }
    EXPECT_TRUE(l.caches.unchanged());
    // Null when the row took the direct path, because step, which sets up the layer's own output,
    // did not run. Those rows have checked their local out already.
    if (l.output) {
      EXPECT_TRUE(l.output->unchanged());
    }
  }
}

}  // namespace
