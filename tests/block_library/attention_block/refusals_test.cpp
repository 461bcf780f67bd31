// The attention blocks' refusals: their statuses (core attention) and throws
// (the other blocks) for an mp_size below 1, tensors smaller than the call's
// sizes, forms without a path, and the element-type checks in their order;
// each before anything is enqueued (outputs and caches untouched). Then the
// encoder attention block against a float64 reference and the log-sum-exp
// entry's refusal.
#include <climits>
#include <cmath>

#include "attn_test.h"
#include "blocks/attention_block/core_attention_block.h"
#include "blocks/attention_block/core_reshape_cache_block.h"
#include "blocks/attention_block/encoder_attention.h"
#include "blocks/attention_block/lse_attention_block.h"
#include "blocks/fc_block/fc_block.h"
#include "blocks/reshape_and_cache.h"

namespace refusals_test {

using namespace attn_test;

// The two places in tensor.h that a failed type check reports, one for read-only access and one
// for mutable access. The order tests use the difference to tell which tensor was checked first.
// Both strings must be updated when that header's code moves.
const std::string kReadOnly = "tensor.h line: 264";
const std::string kMutable = "tensor.h line: 270";

// A small decoding (and prefill) problem on one context, whose pieces a test
// changes before the call.
struct Rig {
  // Shapes shared by all the tensors: 4 query heads, 2 key/value heads, 32 channels and blocks of
  // 8 tokens. A context length of 16 therefore takes two blocks per sequence.
  static constexpr int64_t H = 4, KV = 2, D = 32, BS = 8;
  api::Context& ctx;
  DMTContext dc;
  // lens holds the decoding lengths and lod the prefill offsets of the same two sequences, 5 and
  // 12 tokens. These vectors are declared before the tensors because table is initialised from
  // table_v and members are initialised in declaration order.
  std::vector<int> lens{5, 12}, lod{0, 5, 17}, table_v{0, 1, 2, 3};
  Dev<float16> q, o, dq, dout, kc, vc, rows_k, rows_v;
  Dev<int> table;
  Dev<float> slopes, distance;
  // Storage for tensors of a type that no block accepts. Tests put int64 headers on it to provoke
  // the type checks.
  Dev<int64_t> wrong;
  TransformerParam p;
  TransformerVsl vsl;

  // Every problem starts out valid, so a refusal is caused by the test's own change. Both outputs
  // are filled with 7.0, which untouched() looks for later.
  explicit Rig(api::Context& c)
      : ctx(c),
        dc(&c, nullptr),
        q(c, {17, H, D}, std::vector<float16>(17 * H * D, float16(0.5f))),
        o(c, {17, H, D}, std::vector<float16>(17 * H * D, float16(7.0f))),
        dq(c, {2, H, D}, std::vector<float16>(2 * H * D, float16(0.5f))),
        dout(c, {2, H, D}, std::vector<float16>(2 * H * D, float16(7.0f))),
        kc(c, {4, KV, BS, D}, std::vector<float16>(4 * KV * BS * D, float16(0.25f))),
        vc(c, {4, KV, BS, D}, std::vector<float16>(4 * KV * BS * D, float16(0.25f))),
        rows_k(c, {17, KV, D}, std::vector<float16>(17 * KV * D, float16(1.0f))),
        rows_v(c, {17, KV, D}, std::vector<float16>(17 * KV * D, float16(1.0f))),
        table(c, {2, 2}, table_v),
        slopes(c, {H}, std::vector<float>(H, 0.1f)),
        distance(c, {1}, {1.0f}),
        wrong(c, {64}, std::vector<int64_t>(64, 0)) {
    p.batch_size = 2;
    p.head_num = H;
    p.kv_head_num = KV;
    p.head_dim = D;
    p.max_valid_seqlen = 12;
    p.use_page_attn = true;
    p.page_attn.block_size = BS;
    p.page_attn.max_num_blocks_per_seq = 2;
    p.page_attn.max_context_len = 16;
    p.page_attn.block_table = table.get();
    p.page_attn.block_num = 4;
    // Refers to the Rig's own lens, just as p refers to its table, so changes to the vector's
    // elements are seen by the call. A Rig must stay where it was built, as a copy would still
    // point at the first one.
    vsl.usual_lod_vp = host(lens);
  }
  // Uses p and vsl as the test left them, so a change made beforehand reaches the block unaltered.
  int decode() {
    return dmt_decoder_core_attenion_block<float16, float16, float16>(
        &dc, dq.get(), kc.get(), vc.get(), dout.get(), p, vsl, nullptr);
  }
  // Builds its own offsets because prefill takes cumulative positions where decoding takes
  // lengths. lod is read at call time, so a test may replace it first. The other settings come
  // from the shared p.
  int prefill() {
    TransformerVsl v;
    v.usual_lod_vp = host(lod);
    return dmt_context_core_attenion_block<float16, float16, float16>(
        &dc, q.get(), rows_k.get(), rows_v.get(), o.get(), p, v);
  }
  // Waits first, since work enqueued by mistake could otherwise still be running while the outputs
  // are read. Both outputs are checked, whichever call was made.
  bool untouched() {
    EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
    for (float16 x : o.read())
      if (float(x) != 7.0f) return false;
    for (float16 x : dout.read())
      if (float(x) != 7.0f) return false;
    return true;
  }
};

// Each row breaks one thing in a valid Rig and names the status expected. After the call both
// outputs must still hold their fill value, so the refusal came before any write.
TEST(CoreAttentionRefusals, StatusesBeforeAnythingIsEnqueued) {
  auto dev = make_context(api::RYX3);
  struct Row {
    const char* name;
    std::function<void(Rig&)> change;
    bool prefill;
    int status;
  };
  // The sizes are just past what exists: slot 4 where the caches have slots 0 to 3, 18 rows where
  // the query has 17, and a 2 by 3 block table where there are 4 entries. Halving the query's
  // width leaves 128 values for the 256 needed, and 4 key/value heads need twice the rows stored.
  const std::vector<Row> rows{
      {"mp_size 0", [](Rig& s) { s.p.mp_size = 0; }, false, 1},
      {"mp_size 0 in prefill", [](Rig& s) { s.p.mp_size = 0; }, true, 1},
      {"mp_size -1", [](Rig& s) { s.p.mp_size = -1; }, false, 1},
      {"query smaller than the sequences", [](Rig& s) { *s.dq.get() = Tensor(s.dq->raw_data(), DT_FLOAT16, {2, Rig::H, Rig::D / 2}); }, false, 1},
      {"contiguous slot beyond the caches", [](Rig& s) { s.p.use_page_attn = false; s.p.max_seq_len = 8; s.table_v = {3, 4}; s.vsl.slot_mapping_vp = host(s.table_v); }, false, 1},
      {"output smaller than the sequences", [](Rig& s) { s.p.vo_head_dim = 600; }, false, 1},
      {"block table narrower", [](Rig& s) { s.p.page_attn.max_num_blocks_per_seq = 3; }, false, 1},
      {"no block table", [](Rig& s) { s.p.page_attn.block_table = nullptr; }, false, 1},
      {"prefill rows beyond the query", [](Rig& s) { s.lod = {0, 5, 18}; }, true, 1},
      {"prefill keys beyond k_buf", [](Rig& s) { s.p.kv_head_num = 4; }, true, 1},
      {"paged distance with data", [](Rig& s) { s.p.distance = s.distance.get(); }, false, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new Rig for every row, because the changes overwrite tensors and parameters and would add
    // up.
    Rig s(*dev);
    r.change(s);
    EXPECT_EQ(r.prefill ? s.prefill() : s.decode(), r.status);
    EXPECT_TRUE(s.untouched());
  }
}

// Most cases give two tensors a wrong type at once. The message shows which check threw, so the
// pair proves which tensor is looked at first.
TEST(CoreAttentionRefusals, ElementTypesInTheirOrder) {
  auto dev = make_context(api::RYX3);
  // Applies the change to a fresh Rig, runs the chosen phase and returns where it threw. The
  // outputs are checked as well, so a type error may not leave work behind.
  auto throws = [&](const std::function<void(Rig&)>& change, bool prefill) {
    Rig s(*dev);
    change(s);
    const std::string where = thrown_from([&] { prefill ? s.prefill() : s.decode(); });
    EXPECT_TRUE(s.untouched());
    return where;
  };
  auto bad = [](Rig& s) { return Tensor(s.wrong->raw_data(), DT_INT64, {64}); };
  // Prefill: slopes, mask, keys, values, block table, output, query.
  EXPECT_EQ(throws([&](Rig& s) { static Tensor t; t = bad(s); s.p.slopes = &t; *s.rows_k.get() = Tensor(s.wrong->raw_data(), DT_INT64, {17, 2, 32}); }, true), kMutable);
  // Keys and output are both wrong. Keys are opened read-only and the output mutable, so the
  // read-only message means that the keys came first.
  EXPECT_EQ(throws([&](Rig& s) { *s.rows_k.get() = Tensor(s.wrong->raw_data(), DT_INT64, {17, 2, 32}); *s.o.get() = Tensor(s.o->raw_data(), DT_INT64, {17, 4, 32}); }, true), kReadOnly);
  // Output and query are both wrong, and the mutable message shows that the output is checked
  // before the query. Decoding has it the other way round.
  EXPECT_EQ(throws([&](Rig& s) { *s.o.get() = Tensor(s.o->raw_data(), DT_INT64, {17, 4, 32}); *s.q.get() = Tensor(s.q->raw_data(), DT_INT64, {17, 4, 32}); }, true), kMutable);
  // Decoding: smooth, slopes, distance, block table, value and key caches,
  // queries, output.
  EXPECT_EQ(throws([&](Rig& s) { static Tensor t; t = bad(s); s.p.slopes = &t; *s.dq.get() = Tensor(s.dq->raw_data(), DT_INT64, {2, 4, 32}); }, false), kMutable);
  // In decoding the query is checked before the output, so the same pair of wrong tensors gives
  // the read-only message here.
  EXPECT_EQ(throws([&](Rig& s) { *s.dq.get() = Tensor(s.dq->raw_data(), DT_INT64, {2, 4, 32}); *s.dout.get() = Tensor(s.dout->raw_data(), DT_INT64, {2, 4, 32}); }, false), kReadOnly);
  // The value cache is opened mutable even though decoding reads it, which is why this message
  // differs from the one for a wrong query.
  EXPECT_EQ(throws([&](Rig& s) { *s.vc.get() = Tensor(s.vc->raw_data(), DT_INT64, {4, 2, 8, 32}); *s.dq.get() = Tensor(s.dq->raw_data(), DT_INT64, {2, 4, 32}); }, false), kMutable);
  // t is static because the parameters keep its address after the change function has returned.
  // Paging is off, so this also shows that the distance type is checked where the tensor is not
  // used.
  EXPECT_EQ(throws([&](Rig& s) { static Tensor t; t = bad(s); s.p.distance = &t; s.p.use_page_attn = false; }, false), kMutable);
  // No dimensions: std::out_of_range before any check.
  EXPECT_EQ(throws([&](Rig& s) { *s.dq.get() = Tensor(s.dq->raw_data(), DT_INT64, {}); }, false), "out_of_range");
  // The tensor also has a wrong type, yet out_of_range is thrown: the dimensions are read before
  // the type is checked.
  EXPECT_EQ(throws([&](Rig& s) { *s.q.get() = Tensor(s.q->raw_data(), DT_INT64, {}); }, true), "out_of_range");
}

// A mask on the int8 prefill forms: the entries take none (4), after the
// type checks (a mask of the wrong type still throws).
TEST(CoreAttentionRefusals, Int8PrefillWithAMask) {
  auto dev = make_context(api::RYX3);
  DMTContext dc(dev.get(), nullptr);
  std::vector<int> lod{0, 4};
  Dev<float16> q(*dev, {4, 2, 32}, std::vector<float16>(256, float16(0.1f)));
  Dev<float16> o(*dev, {4, 2, 32}, std::vector<float16>(256, float16(7.0f)));
  // 64 scales, one for each of the 2 heads times 32 channels.
  Dev<int8_t> k(*dev, {4, 2, 32}, std::vector<int8_t>(256, 3), std::vector<float>(64, 100.0f));
  Dev<int8_t> v(*dev, {4, 2, 32}, std::vector<int8_t>(256, 3), std::vector<float>(64, 100.0f));
  Dev<float16> mask(*dev, {4, 4}, std::vector<float16>(16, float16(0.0f)));
  // float is the wrong mask type for this form, whose mask is float16.
  Dev<float> wrong_mask(*dev, {4, 4}, std::vector<float>(16, 0.0f));
  TransformerParam p;
  p.batch_size = 1;
  p.head_num = 2;
  p.kv_head_num = 2;
  p.head_dim = 32;
  p.max_valid_seqlen = 4;
  TransformerVsl vsl;
  vsl.usual_lod_vp = host(lod);
  p.mask = mask.get();
  // The mask has the right type and a fitting shape, so its mere presence is what gives status 4.
  EXPECT_EQ((dmt_context_core_attenion_block<float16, int8_t, float16>(&dc, q.get(), k.get(), v.get(), o.get(), p, vsl)), 4);
  p.mask = wrong_mask.get();
  // The same call with a mistyped mask throws instead of returning 4, which places the type check
  // before the refusal.
  EXPECT_EQ(thrown_from([&] { dmt_context_core_attenion_block<float16, int8_t, float16>(&dc, q.get(), k.get(), v.get(), o.get(), p, vsl); }), kMutable);
  p.mask = nullptr;
  // Without the mask the call succeeds and writes, so nothing else in this setup was the reason
  // for the refusals above.
  EXPECT_EQ((dmt_context_core_attenion_block<float16, int8_t, float16>(&dc, q.get(), k.get(), v.get(), o.get(), p, vsl)), 0);
  EXPECT_EQ(ryx_wait(dev->get_stream()), 0);
  EXPECT_NE(float(o.read()[0]), 7.0f);
}

// Decoding: the bfloat16 int8 form has no distance entry (4) and no
// one-scale contiguous path (1); a distance tensor without paging is only
// type-tested; a non-empty slot_mapping_vp on paged caches makes seq_num the
// block table's rows.
TEST(DecodeForms, DistanceContiguousAndSeqNumOverride) {
  auto dev = make_context(api::RYX3);
  DMTContext dc(dev.get(), nullptr);
  // Three lengths and three slots for the three query rows. The block table further down has two
  // rows on purpose, so the sequence count taken from it can be told apart from batch_size.
  std::vector<int> lens{3, 3, 3}, slots{0, 1, 2};
  Dev<bfloat16> q(*dev, {3, 2, 32}, std::vector<bfloat16>(192, bfloat16(0.1f)));
  Dev<bfloat16> o(*dev, {3, 2, 32}, std::vector<bfloat16>(192, bfloat16(7.0f)));
  Dev<int8_t> kc(*dev, {3, 2, 8, 32}, std::vector<int8_t>(1536, 2), std::vector<float>(64, 50.0f));
  Dev<int8_t> vc(*dev, {3, 2, 8, 32}, std::vector<int8_t>(1536, 2), std::vector<float>(64, 50.0f));
  Dev<int> table(*dev, {2, 1}, {0, 1});
  Dev<float> distance(*dev, {1}, {1.0f});
  TransformerParam p;
  p.batch_size = 3;
  p.head_num = 2;
  p.kv_head_num = 2;
  p.head_dim = 32;
  p.max_seq_len = 8;
  p.use_page_attn = true;
  p.page_attn.block_size = 8;
  p.page_attn.max_num_blocks_per_seq = 1;
  p.page_attn.max_context_len = 8;
  p.page_attn.block_table = table.get();
  TransformerVsl vsl;
  vsl.usual_lod_vp = host(lens);
  // Captures by reference, so each call sees the current p and vsl. The steps below build on one
  // another and cannot be reordered freely.
  auto call = [&] {
    return dmt_decoder_core_attenion_block<bfloat16, int8_t, bfloat16>(&dc, q.get(), kc.get(), vc.get(), o.get(), p, vsl, nullptr);
  };
  p.distance = distance.get();
  EXPECT_EQ(call(), 4);
  p.use_page_attn = false;
  p.use_cache_per_channel = false;
  // distance is still set, but with paging off it no longer gives 4. The status 1 comes from the
  // single scale on a contiguous cache.
  EXPECT_EQ(call(), 1);
  EXPECT_EQ(ryx_wait(dev->get_stream()), 0);
  // Covers both refusals above at once. It has to stand before the first successful call, which
  // overwrites the output.
  for (bfloat16 x : o.read()) ASSERT_EQ(float(x), 7.0f);
  // Contiguous with a distance tensor: it is ignored.
  p.use_cache_per_channel = true;
  vsl.slot_mapping_vp = host(slots);
  // The distance tensor and paging are as they were; per-channel scales and valid slots are what
  // make the call succeed.
  EXPECT_EQ(call(), 0);
  // A host slot beyond the caches' three slots.
  slots[2] = 3;
  // vsl refers to the memory of slots, so the new value is seen without setting the parameter
  // again. Valid slots are 0 to 2.
  EXPECT_EQ(call(), 1);
  // Paged, slot_mapping_vp given: two sequences (the table's rows), row 2 of
  // the output is not written.
  EXPECT_EQ(ryx_wait(dev->get_stream()), 0);
  // The contiguous call has written the output, so it is refilled, after the wait, before the next
  // check for unwritten rows.
  o.put(std::vector<bfloat16>(192, bfloat16(7.0f)));
  p.use_page_attn = true;
  p.distance = nullptr;
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(ryx_wait(dev->get_stream()), 0);
  const auto out = o.read();
  EXPECT_NE(float(out[0]), 7.0f);
  // A row is 2 * 32 = 64 values, so index 64 starts row 1 and index 128 starts row 2. The first
  // two rows must change and the third must not.
  EXPECT_NE(float(out[64]), 7.0f);
  EXPECT_EQ(float(out[128]), 7.0f);
}

// ---------------------------------------------------------------------------
// Latent attention.

TEST(LatentRefusals, StatusesAndMessages) {
  // The latent form is checked one change at a time, and a row with status 0 is included to show
  // that the unchanged setup works.
  auto dev = make_context(api::RYX3);
  DMTContext dc(dev.get(), nullptr);
  const int64_t H = 2, R = 32, P = 16;
  std::vector<int> lens{4};
  Dev<float16> qc(*dev, {1, H, R}, std::vector<float16>(H * R, float16(0.1f)));
  Dev<float16> qr(*dev, {1, H, P}, std::vector<float16>(H * P, float16(0.1f)));
  // The combined cache, R + P = 48 wide. For the rows with two caches the same storage is viewed
  // with width 32 as kv2, beside the rotary cache pe.
  Dev<float16> kv(*dev, {2, 1, 8, R + P}, std::vector<float16>(16 * (R + P), float16(0.1f)));
  Dev<float16> pe(*dev, {2, 1, 8, P}, std::vector<float16>(16 * P, float16(0.1f)));
  Tensor no_pe(nullptr, DT_FLOAT16, {1});
  Dev<float16> o(*dev, {1, H, R}, std::vector<float16>(H * R, float16(7.0f)));
  Dev<int> table(*dev, {1, 2}, {0, 1});
  Dev<float> distance(*dev, {1}, {1.0f});
  // Given but without data. The last row expects it to be accepted, while a distance tensor with
  // data is refused with 1.
  Tensor null_distance(nullptr, DT_FLOAT, {1});
  Dev<int64_t> wrong(*dev, {1}, {0});
  struct Row {
    const char* name;
    std::function<void(TransformerParam&)> change;
    bool two_caches;
    int status;
  };
  // Statuses show the order too: with unseparated parts and speculative decoding together, the
  // result is 1 and not 4, so the parts are checked first. The size rows ask for more than exists:
  // 4 heads need 128 output values where there are 64, and a rotary width of 32 needs 64 query
  // values where there are 32.
  const std::vector<Row> rows{
      {"no paging", [](TransformerParam& p) { p.use_page_attn = false; }, true, 4},
      {"distance with data", [&](TransformerParam& p) { p.distance = distance.get(); }, true, 1},
      {"rank 0", [](TransformerParam& p) { p.mla_param.kv_lora_rank = 0; }, true, 1},
      {"rope width unset", [](TransformerParam& p) { p.mla_param.qk_rope_head_dim = -1; }, true, 1},
      {"mp_size 0", [](TransformerParam& p) { p.mp_size = 0; }, true, 1},
      {"two caches, parts not separate", [](TransformerParam& p) { p.mla_param.qc_qr_separat = false; }, true, 1},
      {"two caches, parts not separate, speculative", [](TransformerParam& p) { p.mla_param.qc_qr_separat = false; p.is_speculative = true; }, true, 1},
      {"two caches, speculative", [](TransformerParam& p) { p.is_speculative = true; }, true, 4},
      {"one cache, speculative", [](TransformerParam& p) { p.is_speculative = true; }, false, 4},
      {"output smaller", [](TransformerParam& p) { p.head_num = 4; }, true, 1},
      {"rotary query smaller", [](TransformerParam& p) { p.mla_param.qk_rope_head_dim = 32; }, true, 1},
      {"block table narrower", [](TransformerParam& p) { p.page_attn.max_num_blocks_per_seq = 3; }, false, 1},
      {"distance without data", [&](TransformerParam& p) { p.distance = &null_distance; }, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TransformerParam p;
    p.head_num = H;
    p.head_dim = 48;
    p.mla_param.kv_lora_rank = R;
    p.mla_param.qk_rope_head_dim = P;
    p.use_page_attn = true;
    p.page_attn.block_table = table.get();
    p.page_attn.block_size = 8;
    p.page_attn.max_num_blocks_per_seq = 2;
    p.page_attn.max_context_len = 16;
    r.change(p);
    TransformerVsl vsl;
    vsl.usual_lod_vp = host(lens);
    // Refilled for every row, because the output tensor is shared and an accepted row writes to
    // it.
    o.put(std::vector<float16>(H * R, float16(7.0f)));
    Tensor kv2 = Tensor(kv->raw_data(), DT_FLOAT16, {2, 1, 8, R});
    EXPECT_EQ((dmt_decoder_core_attenion_block<float16, float16, float16>(
                  &dc, qc.get(), qr.get(), r.two_caches ? &kv2 : kv.get(), r.two_caches ? pe.get() : &no_pe,
                  o.get(), p, vsl, nullptr)),
              r.status);
    EXPECT_EQ(ryx_wait(dev->get_stream()), 0);
    // The accepted row is expected to write, so the fill value is checked for refused rows alone.
    if (r.status != 0) {
      for (float16 x : o.read()) ASSERT_EQ(float(x), 7.0f);
    }
  }
  // The int8 forms refuse before looking at anything.
  TransformerParam p;
  TransformerVsl vsl;
  // All pointers are null, the context included. The call can return 4 just because the form is
  // rejected before anything is dereferenced.
  EXPECT_EQ((dmt_decoder_core_attenion_block<float16, int8_t, float16>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, p, vsl, nullptr)), 4);
  EXPECT_EQ((dmt_decoder_core_attenion_block<bfloat16, int8_t, float>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, p, vsl, nullptr)), 4);
  // No paging: the distance tensor is still type-tested first.
  p.distance = wrong.get();
  // p is otherwise at its defaults. A throw in place of the status 4 shows that the distance type
  // is checked before the missing paging is reported.
  EXPECT_EQ(thrown_from([&] { dmt_decoder_core_attenion_block<float16, float16, float16>(&dc, qc.get(), qr.get(), kv.get(), pe.get(), o.get(), p, vsl, nullptr); }), kMutable);
}

// The joined query of a combined cache that scratch cannot hold: a throw
// before the join runs.
TEST(LatentRefusals, JoinScratchWithoutMemory) {
  // The tensors below claim huge shapes over tiny buffers, so the test depends on the scratch
  // request failing before any value is read.
  auto dev = make_context(api::RYX3);
  DMTContext dc(dev.get(), nullptr);
  Dev<float16> buf(*dev, {64}, std::vector<float16>(64, float16(0.0f)));
  Dev<int> tbuf(*dev, {4}, {0, 0, 0, 0});
  // The joined query would take 2^24 sequences * 4 heads * 80 channels * 2 bytes, which is 10 GiB.
  const int64_t seqs = int64_t(1) << 24;
  Tensor qc(buf->raw_data(), DT_FLOAT16, {seqs, 4, 64}), qr(buf->raw_data(), DT_FLOAT16, {seqs, 4, 16});
  Tensor kv(buf->raw_data(), DT_FLOAT16, {1, 1, 8, 80}), o(buf->raw_data(), DT_FLOAT16, {seqs, 4, 64});
  Tensor no_pe(nullptr, DT_FLOAT16, {1});
  Tensor table(tbuf->raw_data(), DT_INT32, {seqs, 1});
  TransformerParam p;
  p.head_num = 4;
  p.head_dim = 80;
  p.mla_param.kv_lora_rank = 64;
  p.mla_param.qk_rope_head_dim = 16;
  p.use_page_attn = true;
  p.page_attn.block_table = &table;
  p.page_attn.block_size = 8;
  p.page_attn.max_num_blocks_per_seq = 1;
  p.page_attn.max_context_len = 8;
  TransformerVsl vsl;
  // The expected place comes from a constant of the block's own header, so this check follows the
  // block's source when code moves.
  EXPECT_EQ(thrown_from([&] { dmt_decoder_core_attenion_block<float16, float16, float16>(&dc, &qc, &qr, &kv, &no_pe, &o, p, vsl, nullptr); }),
            "core_attention_block.cpp line: " + std::to_string(core_attention_line::kLatentScratch));
}

// ---------------------------------------------------------------------------
// Cache-write block.

std::string at_line(int line) { return "core_reshape_cache_block.cpp line: " + std::to_string(line); }

// Each row changes a valid problem in one respect and names the place that must throw. Using
// constants for the places shows that the intended check fired and not a later one.
TEST(CacheBlockRefusals, ThrowsBeforeWriting) {
  namespace L = reshape_cache_line;
  auto dev = make_context(api::RYX3);
  // change may edit the Rig, the offsets passed to the block and the slot mapping it receives as a
  // raw pointer. is_context chooses between the prefill and decoding phases.
  struct Row {
    const char* name;
    std::function<void(Rig&, TransformerVsl&, int32_t*)> change;
    bool is_context;
    std::string where;
  };
  // The caches hold 4 blocks of 8 tokens, which equals 2 contiguous slots of 16, so block_num 5
  // and max_batch_size 3 are both too large. In the row past max_seq_len the second sequence has
  // 17 - 5 = 12 tokens and starts at 6, so it would end at 18, beyond 16.
  const std::vector<Row> rows{
      {"mp_size 0", [](Rig& s, TransformerVsl&, int32_t*) { s.p.mp_size = 0; }, true, at_line(L::kMpSize)},
      {"kv heads beyond 32 bits", [](Rig& s, TransformerVsl&, int32_t*) { s.p.kv_head_num = int64_t(1) << 33; }, false, at_line(L::kSize32)},
      {"slot form: caches below block_num", [](Rig& s, TransformerVsl&, int32_t* sm) { s.p.page_attn.slot_mapping = sm; s.p.page_attn.block_num = 5; }, true, at_line(L::kCacheSize)},
      {"slot form: bfloat16 caches", [](Rig& s, TransformerVsl&, int32_t* sm) { s.p.page_attn.slot_mapping = sm; *s.vc.get() = Tensor(s.vc->raw_data(), DT_BFLOAT16, {4, 2, 8, 32}); }, true, kMutable},
      {"table form: no host offsets", [](Rig&, TransformerVsl& v, int32_t*) { v.usual_lod_vp = VectorParam<int>{}; }, true, at_line(L::kHostArrays)},
      {"table form: decoding length 0", [](Rig& s, TransformerVsl& v, int32_t*) { s.lens = {0, 3}; v.usual_lod_vp = host(s.lens); }, false, at_line(L::kHostArrays)},
      {"table form: a later decoding length below 1", [](Rig& s, TransformerVsl& v, int32_t*) { s.lens = {3, INT_MIN}; v.usual_lod_vp = host(s.lens); }, false, at_line(L::kHostArrays)},
      {"table form: fewer decoding lengths than sequences", [](Rig& s, TransformerVsl& v, int32_t*) { s.lens = {3}; v.usual_lod_vp = host(s.lens); }, false, at_line(L::kHostArrays)},
      {"table form: rows beyond k_buf", [](Rig& s, TransformerVsl& v, int32_t*) { s.lod = {0, 5, 18}; v.usual_lod_vp = host(s.lod); }, true, at_line(L::kInputRows)},
      {"table form: table narrower", [](Rig& s, TransformerVsl&, int32_t*) { s.p.page_attn.max_num_blocks_per_seq = 3; }, true, at_line(L::kTableShape)},
      {"table form: no table", [](Rig& s, TransformerVsl&, int32_t*) { s.p.page_attn.block_table = nullptr; }, false, at_line(L::kNullTensor)},
      {"contiguous: caches below max_batch_size", [](Rig& s, TransformerVsl&, int32_t*) { s.p.use_page_attn = false; s.p.max_batch_size = 3; s.p.max_seq_len = 16; }, true, at_line(L::kCacheSize)},
      {"contiguous decoding: two tokens in an entry", [](Rig& s, TransformerVsl& v, int32_t*) { s.p.use_page_attn = false; s.p.max_batch_size = 2; s.p.max_seq_len = 16; s.lod = {0, 2, 3}; v.input_or_offset_vp = host(s.lod); v.slot_seq_lod_vp = host(s.table_v); }, false, at_line(L::kMultiToken)},
      {"contiguous decoding: no host rows", [](Rig& s, TransformerVsl&, int32_t*) { s.p.use_page_attn = false; s.p.max_batch_size = 2; s.p.max_seq_len = 16; }, false, at_line(L::kHostArrays)},
      {"contiguous prefill: past max_seq_len", [](Rig& s, TransformerVsl& v, int32_t*) { s.p.use_page_attn = false; s.p.max_batch_size = 2; s.p.max_seq_len = 16; s.table_v = {0, 5, 17}; v.slot_seq_lod_vp = host(s.table_v); s.lens = {0, 6}; v.input_or_offset_vp = host(s.lens); }, true, at_line(L::kContextCopyK)},
      {"contiguous prefill: regrouping scratch without memory", [](Rig& s, TransformerVsl&, int32_t*) { s.p.use_page_attn = false; s.p.max_batch_size = 2; s.p.max_seq_len = 16; *s.rows_k.get() = Tensor(s.rows_k->raw_data(), DT_FLOAT16, {int64_t(1) << 24, 2, 32}); *s.rows_v.get() = Tensor(s.rows_v->raw_data(), DT_FLOAT16, {int64_t(1) << 24, 2, 32}); }, true, at_line(L::kScratch)},
      {"no k_buf dimensions", [](Rig& s, TransformerVsl&, int32_t*) { *s.rows_k.get() = Tensor(s.rows_k->raw_data(), DT_FLOAT16, {}); }, true, "out_of_range"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rig s(*dev);
    Dev<int> slots(*dev, {17}, std::vector<int>(17, 1));
    TransformerVsl vsl;
    // The phases read this array differently: prefill takes the offsets {0, 5, 17}, decoding the
    // lengths {5, 12}. It is set before the change so that a row can replace it.
    vsl.usual_lod_vp = host(r.is_context ? s.lod : s.lens);
    r.change(s, vsl, slots->data<int>());
    // Taken after the change and before the call, so the comparison covers what the block itself
    // did.
    const auto before = s.kc.bytes();
    EXPECT_EQ(thrown_from([&] {
                dmt_core_reshape_cache_block<float16, float16>(&s.dc, s.rows_k.get(), s.rows_v.get(), s.kc.get(), s.vc.get(), r.is_context, s.p, vsl);
              }),
              r.where);
    EXPECT_EQ(ryx_wait(dev->get_stream()), 0);
    // The row expecting kContextCopyK is exempt from the comparison of the key cache. It is
    // recognised by the text of its name, so renaming the row would bring the comparison back.
    if (std::string(r.name).find("past max_seq_len") == std::string::npos) {
      EXPECT_EQ(s.kc.bytes(), before);
    }
  }
}

// A slot mapping without paged attention: 1, nothing written, in both
// phases; the standalone slot write returns the operator's status and
// throws on a slot mapping of the wrong type.
TEST(CacheBlockRefusals, SlotMappingWithoutPaging) {
  auto dev = make_context(api::RYX3);
  Rig s(*dev);
  Dev<int> slots(*dev, {17}, std::vector<int>(17, 1));
  // Set while paging is off, a pair of settings the block answers with status 1 and no throw, in
  // contrast to the refusals above.
  s.p.page_attn.slot_mapping = slots->data<int>();
  s.p.use_page_attn = false;
  const auto before = s.kc.bytes();
  for (bool is_context : {true, false})
    EXPECT_EQ((dmt_core_reshape_cache_block<float16, float16>(&s.dc, s.rows_k.get(), s.rows_v.get(), s.kc.get(), s.vc.get(), is_context, s.p, s.vsl)), 1);
  EXPECT_EQ(s.kc.bytes(), before);
  // The same storage under an int64 header: the standalone write checks the type and throws, where
  // a bad size gives a status.
  Tensor wrong(slots->raw_data(), DT_INT64, {8});
  EXPECT_EQ(thrown_from([&] { dmt_reshape_and_cache<float16>(dev.get(), s.rows_k.get(), s.rows_v.get(), s.kc.get(), s.vc.get(), &wrong, 17, 4, 2, 32, 32, 8); }), kMutable);
  // This call and the next differ just in the last argument: 0 gives status 1, while 8, the block
  // size of the caches, gives 0.
  EXPECT_EQ((dmt_reshape_and_cache<float16>(dev.get(), s.rows_k.get(), s.rows_v.get(), s.kc.get(), s.vc.get(), slots.get(), 17, 4, 2, 32, 32, 0)), 1);
  EXPECT_EQ((dmt_reshape_and_cache<float16>(dev.get(), s.rows_k.get(), s.rows_v.get(), s.kc.get(), s.vc.get(), slots.get(), 17, 4, 2, 32, 32, 8)), 0);
  EXPECT_EQ(ryx_wait(dev->get_stream()), 0);
  // The successful write must change the key cache, which shows that the earlier unchanged
  // comparison could have noticed a write.
  EXPECT_NE(s.kc.bytes(), before);
}

// ---------------------------------------------------------------------------
// Encoder attention and the log-sum-exp entry.

TEST(EncoderAttention, MatchesTheReferenceOnBothContexts) {
  // Computes the whole block in double precision step by step, then runs it on both contexts. Nine
  // tokens form two sequences of 4 and 5.
  const int64_t m = 9, hidden = 64, H = 4, KV = 2, D = 16;
  // One projection yields queries, keys and values side by side: (4 + 2 * 2) * 16 = 128 channels
  // per token.
  const int64_t qkv = (H + 2 * KV) * D;
  // A fixed seed, and the draws happen in a fixed order, so every run has the same inputs and
  // weights.
  std::mt19937 g(11);
  std::uniform_real_distribution<float> u(-1, 1);
  auto rnd = [&](int64_t n, float scale) {
    std::vector<float16> v;
    for (int64_t i = 0; i < n; ++i) v.push_back(float16(u(g) * scale));
    return v;
  };
  const auto x = rnd(m * hidden, 1.0f), wqkv = rnd(qkv * hidden, 0.2f), wo = rnd(hidden * H * D, 0.2f);
  std::vector<float> bqkv, bo;
  for (int64_t i = 0; i < qkv; ++i) bqkv.push_back(u(g) * 0.1f);
  for (int64_t i = 0; i < hidden; ++i) bo.push_back(u(g) * 0.1f);
  const std::vector<int> lod{0, 4, 9};
  // The float64 meaning: projections of the stored values, rounded to
  // float16 where the block stores them, then causal attention.
  auto f16 = [](double v) { return double(float(float16(float(v)))); };
  std::vector<double> proj(size_t(m * qkv));
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < qkv; ++j) {
      // Row j of the weight holds the factors for output channel j, so the weight's shape is
      // outputs by inputs. The bias starts the sum.
      double s = bqkv[size_t(j)];
      for (int64_t k = 0; k < hidden; ++k) s += double(float(x[size_t(i * hidden + k)])) * double(float(wqkv[size_t(j * hidden + k)]));
      // Rounded to float16 because the block stores the projection in that type; the attention
      // below has to start from the rounded values.
      proj[size_t(i * qkv + j)] = f16(s);
    }
  // Starts at zero since the weighted values are added up in place before they are divided by the
  // sum of the weights.
  std::vector<double> att(size_t(m * H * D), 0.0);
  for (size_t b = 0; b + 1 < lod.size(); ++b)
    for (int64_t h = 0; h < H; ++h)
      for (int64_t i = lod[b]; i < lod[b + 1]; ++i) {
        std::vector<double> l;
        double mx = -kInf;
        // Starts at the sequence's own first token and stops at i, so a token sees neither another
        // sequence nor later tokens.
        for (int64_t j = lod[b]; j <= i; ++j) {
          double d = 0;
          // The 4 query heads fill channels 0 to 63 and the 2 key heads 64 to 95. Two query heads
          // share a key head, hence h / 2: heads 2 and 3 both use key head 1.
          for (int64_t e = 0; e < D; ++e) d += proj[size_t(i * qkv + h * D + e)] * proj[size_t(j * qkv + H * D + (h / 2) * D + e)];
          l.push_back(d / std::sqrt(double(D)));
          mx = std::max(mx, l.back());
        }
        double sum = 0;
        for (int64_t j = lod[b]; j <= i; ++j) {
          // The largest logit is subtracted first, so the biggest exponential is 1 and none
          // overflows. The division by sum cancels the shift.
          const double w = std::exp(l[size_t(j - lod[b])] - mx);
          sum += w;
          // Values follow queries and keys, so they begin at channel (4 + 2) * 16 = 96 and use the
          // same shared head index.
          for (int64_t e = 0; e < D; ++e) att[size_t((i * H + h) * D + e)] += w * proj[size_t(j * qkv + (H + KV) * D + (h / 2) * D + e)];
        }
        // Normalised first and rounded afterwards, matching the float16 attention output that the
        // last projection reads.
        for (int64_t e = 0; e < D; ++e) att[size_t((i * H + h) * D + e)] = f16(att[size_t((i * H + h) * D + e)] / sum);
      }
  std::vector<double> ref(size_t(m * hidden));
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < hidden; ++j) {
      double s = bo[size_t(j)];
      for (int64_t k = 0; k < H * D; ++k) s += att[size_t(i * H * D + k)] * double(float(wo[size_t(j * H * D + k)]));
      ref[size_t(i * hidden + j)] = s;
    }
  // The largest output magnitude sets the tolerance, so the allowed error of 4e-3 is relative to
  // the size of the results as a whole and not to each element.
  double scale = 0;
  for (double r : ref) scale = std::max(scale, std::abs(r));
  for (auto type : {api::CPU, api::RYX3}) {
    SCOPED_TRACE(type);
    auto ctx = make_context(type);
    DMTContext dc(ctx.get(), nullptr);
    Dev<float16> in(*ctx, {m, hidden}, x), w1(*ctx, {qkv, hidden}, wqkv), w2(*ctx, {hidden, H * D}, wo);
    Dev<float> b1(*ctx, {qkv}, bqkv), b2(*ctx, {hidden}, bo);
    // NaN as the fill value makes an unwritten element fail the comparison, because NaN is near
    // nothing.
    Dev<float16> out(*ctx, {m, hidden}, std::vector<float16>(size_t(m * hidden), float16(NAN)));
    TransformerWeight w;
    w.qkv_weight = w1.get();
    w.qkv_bias = b1.get();
    w.attention_out_weight = w2.get();
    w.attention_out_bias = b2.get();
    TransformerParam p;
    p.batch_size = 2;
    p.head_num = H;
    p.kv_head_num = KV;
    p.head_dim = D;
    // The longer of the two sequences, 9 - 4 = 5 tokens.
    p.max_valid_seqlen = 5;
    TransformerVsl vsl;
    vsl.usual_lod_vp = host(lod);
    EXPECT_EQ((encoder_attention<float16, float16, float16>(&dc, in.get(), w, p, vsl, out.get())), 0);
    EXPECT_EQ(ryx_wait(ctx->get_stream()), 0);
    const auto got = values_of(out.read());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], ref[i], 4e-3 * scale) << i;
    p.mp_size = 0;
    EXPECT_EQ(thrown_from([&] { encoder_attention<float16, float16, float16>(&dc, in.get(), w, p, vsl, out.get()); }),
              "encoder_attention.cpp line: " + std::to_string(encoder_attention_line::kMpSize));
    // Put back so that the checks below fail for their own reasons and not at the mp_size check.
    p.mp_size = 1;
    // Scratch the device's guard cannot hold: a throw before any step runs.
    if (type == api::RYX3) {
      // A header of 2^23 rows over the nine stored ones. The projected rows alone would take 2^23
      // * 128 * 2 bytes = 2 GiB, so the call must throw before it reads the input.
      Tensor huge(in->raw_data(), DT_FLOAT16, {int64_t(1) << 23, hidden});
      EXPECT_EQ(thrown_from([&] { encoder_attention<float16, float16, float16>(&dc, &huge, w, p, vsl, out.get()); }),
                "encoder_attention.cpp line: " + std::to_string(encoder_attention_line::kScratch));
      // dc is used again below, so the guard behind the failed scratch request is reset first.
      dc.reset_rt_guard();
    }
    Dev<bfloat16> bin(*ctx, {m, hidden}, std::vector<bfloat16>(size_t(m * hidden), bfloat16(0.0f)));
    // Requires merely that some exception is thrown for an input of the wrong type, on either
    // context, without fixing its place.
    EXPECT_NE(thrown_from([&] { encoder_attention<float16, float16, float16>(&dc, bin.get(), w, p, vsl, out.get()); }), "");
  }
}

// Three instantiations are tried, one with real outputs and two with every pointer null. All
// return 1, so the refusal depends on neither the types nor the arguments.
TEST(LseAttention, RefusesWritingNothing) {
  auto dev = make_context(api::RYX3);
  DMTContext dc(dev.get(), nullptr);
  Dev<float16> o(*dev, {4}, std::vector<float16>(4, float16(7.0f)));
  Dev<float> lse(*dev, {4}, std::vector<float>(4, 7.0f));
  TransformerParam p;
  TransformerVsl vsl;
  EXPECT_EQ((dmt_context_lse_attenion_block<float16, float16, float16, float16, false>(&dc, nullptr, nullptr, nullptr, o.get(), lse.get(), p, vsl)), 1);
  // Even the context is null here, so the status must be returned without touching any argument.
  EXPECT_EQ((dmt_context_lse_attenion_block<bfloat16, int8_t, float, tfloat32, false>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, p, vsl)), 1);
  EXPECT_EQ((dmt_context_lse_attenion_block<bfloat16, bfloat16, float, float, true>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, p, vsl)), 1);
  // Both output tensors of the first call must keep their fill value, the attention result as well
  // as the log-sum-exp one.
  for (float16 x : o.read()) EXPECT_EQ(float(x), 7.0f);
  for (float x : lse.read()) EXPECT_EQ(x, 7.0f);
}

}  // namespace refusals_test
