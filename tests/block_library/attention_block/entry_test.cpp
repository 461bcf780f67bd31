// Which attention-library instantiation each form and selection of the core
// attention blocks reaches, and with what scale, causal flag, offsets, head
// counts and sequence count, seen by an entry spy; in one process per
// DMT_RYFA_BOOST value ("1", "true", unset: BOOST_EXPECTED says which
// chooses the float16-compute prefill), read once per process.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "attn_test.h"
#include "blocks/attention_block/core_attention_block.h"
#include "entry_spy.h"

namespace {

using namespace attn_test;

// Compares with exactly "1", so an unset variable or any other text means the unboosted prefill is
// expected. The outcome comes from a variable of its own and not from DMT_RYFA_BOOST, so the test
// does not repeat the block's parsing rule.
bool boost_expected() {
  const char* v = std::getenv("BOOST_EXPECTED");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// The tests fill this by position: {0.0f, false, false, false, false} sets scale, mask, cross,
// prefix and per_channel, in that order. A field inserted before per_channel would silently shift
// those values.
struct PrefillOpts {
  float scale = 0.0f;
  bool mask = false;
  bool cross = false;
  bool prefix = false;
  bool per_channel = true;
  bool causal = true;
  // Multiplies the head counts in the parameters, while the tensors keep the 4 query heads and 2
  // key/value heads of one rank.
  int64_t mp = 1;
};

// One small prefill call on a CPU context; the call the spy saw.
template <class T, class TKV, class TGEMM>
entry_spy::Call prefill(const PrefillOpts& o) {
  using TB = std::conditional_t<std::is_same_v<T, bfloat16> || std::is_same_v<TGEMM, float>, float, T>;
  auto ctx = make_context(api::CPU);
  DMTContext dc(ctx.get(), nullptr);
  // Two sequences of 3 and 2 tokens give the 5 rows of the tensors below. The int8 caches need
  // scales, hence PerChannel; o.per_channel changes the parameter flag alone.
  Spec s{{3, 2}, {}, 4, 2, 32, 8, std::is_same_v<TKV, int8_t> ? Quant::PerChannel : Quant::None};
  const Batch<T, TKV> b(s);
  Dev<T> q(*ctx, {5, 4, 32}, b.q), out(*ctx, {5, 4, 32}, b.q);
  const auto kr = b.rows(b.k), vr = b.rows(b.v);
  Dev<TKV> k(*ctx, {5, 2, 32}, kr, b.k_scale), v(*ctx, {5, 2, 32}, vr, b.v_scale);
  const auto pg = b.paged();
  Dev<TKV> kc(*ctx, {pg.blocks, 2, 8, 32}, pg.k, b.k_scale), vc(*ctx, {pg.blocks, 2, 8, 32}, pg.v, b.v_scale);
  Dev<int> table(*ctx, {2, pg.max_blocks}, pg.table);
  // TB follows the mask type each form takes: float for bfloat16 or a float TGEMM, otherwise T.
  // Another type would fail the block's type check before an entry is reached. The 3 by 3 shape
  // matches max_valid_seqlen.
  Dev<TB> mask(*ctx, {3, 3}, std::vector<TB>(9, TB(0.0f)));
  TransformerParam p;
  p.batch_size = 2;
  // head_num and kv_head_num are totals over all ranks. With mp 2 they are 8 and 4, and the block
  // has to divide them by mp_size to get back to the 4 and 2 heads that the tensors hold.
  p.head_num = 4 * o.mp;
  p.kv_head_num = 2 * o.mp;
  p.mp_size = o.mp;
  p.head_dim = 32;
  p.max_valid_seqlen = 3;
  p.mla_param.scale = o.scale;
  p.mask = o.mask ? mask.get() : nullptr;
  p.is_cross_attn = o.cross;
  p.is_casual_mask = o.causal;
  p.use_cache_per_channel = o.per_channel;
  // The prefix mode takes its keys and values from the paged caches, so these settings go together
  // with the switch from k and v to kc and vc in the call.
  if (o.prefix) {
    p.prefill_len = 1;
    p.page_attn.block_table = table.get();
    p.page_attn.block_size = 8;
    p.page_attn.max_num_blocks_per_seq = pg.max_blocks;
  }
  TransformerVsl vsl;
  vsl.usual_lod_vp = host(b.q_off);
  // Lives until the function returns and has storage of its own, apart from b.q_off. The
  // comparison of recorded addresses after the call depends on both.
  const std::vector<int> kv_off = b.kv_off;
  vsl.kv_lod_vp = host(kv_off);
  // The spy's log is shared by the whole program, so it is emptied right before the call;
  // otherwise the size check below would count earlier calls too.
  entry_spy::clear();
  dmt_context_core_attenion_block<T, TKV, TGEMM>(&dc, q.get(), o.prefix ? kc.get() : k.get(),
                                                 o.prefix ? vc.get() : v.get(), out.get(), p, vsl);
  EXPECT_EQ(entry_spy::calls().size(), 1u);
  // EXPECT_EQ does not stop the function, so an empty log must not reach back(). A default Call is
  // returned instead, and its empty entry name then fails the caller's comparison.
  entry_spy::Call c = entry_spy::calls().empty() ? entry_spy::Call{} : entry_spy::calls().back();
  // Which offsets went second: the key/value array or the query array.
  c.kv_lod = c.kv_lod == vsl.kv_lod_vp.cpu ? reinterpret_cast<const void*>(1)
                                           : c.kv_lod == vsl.usual_lod_vp.cpu ? nullptr : c.kv_lod;
  // The recorded address points into arrays that die with this function, so it has been replaced
  // by a marker: 1 for the key/value offsets, null for the query offsets. An address that matches
  // neither is kept as it is.
  return c;
}

// Expected names are compared as whole strings, so spacing and argument order must match what the
// spy writes. The float TGEMM form differs from this one in the fourth, seventh and eighth
// arguments.
const char* const kF16 = "prefill<float16,float16,float16,float16,float16,float16,float16,float16,0>";
const char* const kF16F = "prefill<float16,float16,float16,float,float16,float16,float,float,0>";
const char* const kBf16 = "prefill<bfloat16,bfloat16,bfloat16,float,bfloat16,tfloat32,tfloat32,float,0>";
// Differs from kBf16 in the fourth argument and in the sixth to eighth, where float16 replaces
// tfloat32 and float.
const char* const kBf16Boost =
    "prefill<bfloat16,bfloat16,bfloat16,bfloat16,bfloat16,float16,float16,float16,0>";

// Each template form is called with default options, then the options that change the choice are
// varied. The double parentheses keep the commas of the template arguments from splitting the
// macro's arguments.
TEST(PrefillEntries, EachFormReachesItsInstantiation) {
  EXPECT_EQ((prefill<float16, float16, float16>({}).entry), kF16);
  EXPECT_EQ((prefill<float16, float16, float>({}).entry), kF16F);
  EXPECT_EQ((prefill<float16, int8_t, float16>({}).entry),
            "prefill<float16,int8_t,int8_t,float16,float16,float16,float16,float16,3>");
  // The fifth value turns per_channel off. The expected name then differs from the one above just
  // in its last argument, 1 in place of 3.
  EXPECT_EQ((prefill<float16, int8_t, float16>({0.0f, false, false, false, false}).entry),
            "prefill<float16,int8_t,int8_t,float16,float16,float16,float16,float16,1>");
  EXPECT_EQ((prefill<bfloat16, int8_t, float>({}).entry),
            "prefill<bfloat16,int8_t,int8_t,bfloat16,bfloat16,tfloat32,tfloat32,float,3>");
  EXPECT_EQ((prefill<bfloat16, int8_t, float>({0.0f, false, false, false, false}).entry),
            "prefill<bfloat16,int8_t,int8_t,bfloat16,bfloat16,tfloat32,tfloat32,float,1>");
  // The bfloat16 forms: boosted only without a mask, and only when the
  // switch is exactly "1"; TGEMM changes nothing.
  const char* unmasked = boost_expected() ? kBf16Boost : kBf16;
  // Both TGEMM types are held to the same name, which shows that this parameter has no part in the
  // choice for bfloat16 keys.
  EXPECT_EQ((prefill<bfloat16, bfloat16, bfloat16>({}).entry), unmasked);
  EXPECT_EQ((prefill<bfloat16, bfloat16, float>({}).entry), unmasked);
  PrefillOpts masked;
  masked.mask = true;
  const auto m = prefill<bfloat16, bfloat16, float>(masked);
  // Expected to be the unboosted name in every process, also where boost_expected() is true,
  // because a mask rules the boosted entry out.
  EXPECT_EQ(m.entry, kBf16);
  EXPECT_TRUE(m.mask);
  EXPECT_FALSE((prefill<bfloat16, bfloat16, bfloat16>({}).mask));
}

// Changes one option at a time from the defaults and checks the matching field of the recorded
// call, so a failure points to a single argument.
TEST(PrefillEntries, ScaleCausalOffsetsAndHeads) {
  using Opt = PrefillOpts;
  // Scale: 0 becomes 1.0 (the entry's 1/sqrt(head_dim)); others unchanged.
  EXPECT_EQ((prefill<float16, float16, float16>(Opt{}).scale), 1.0f);
  EXPECT_EQ((prefill<float16, float16, float16>(Opt{-0.25f}).scale), -0.25f);
  // NaN is unequal to itself, so EXPECT_EQ could not check it. The case also shows that the test
  // for a zero scale does not catch NaN.
  EXPECT_TRUE(std::isnan((prefill<float16, float16, float16>(Opt{NAN}).scale)));
  // Causal: the record's flag without a mask, false with one.
  EXPECT_TRUE((prefill<float16, float16, float16>(Opt{}).causal));
  Opt not_causal;
  not_causal.causal = false;
  EXPECT_FALSE((prefill<float16, float16, float16>(not_causal).causal));
  // causal keeps its default of true here, so the false expected below can come from nothing but
  // the mask.
  Opt masked;
  masked.mask = true;
  const auto m = prefill<float16, float16, float16>(masked);
  EXPECT_FALSE(m.causal);
  EXPECT_TRUE(m.mask);
  // Key/value offsets: the query offsets, or kv_lod_vp for cross attention
  // and in the prefix mode (from prefill_len 1).
  EXPECT_EQ((prefill<float16, float16, float16>(Opt{}).kv_lod), nullptr);
  Opt cross;
  cross.cross = true;
  // The marker 1 stands for the key/value offsets, as set at the end of prefill(); null would mean
  // that the query offsets were passed.
  EXPECT_EQ((prefill<float16, float16, float16>(cross).kv_lod), reinterpret_cast<const void*>(1));
  Opt prefix;
  prefix.prefix = true;
  EXPECT_EQ((prefill<float16, float16, float16>(prefix).kv_lod), reinterpret_cast<const void*>(1));
  // Heads per rank.
  Opt mp2;
  mp2.mp = 2;
  // The parameters hold 4 * 2 = 8 heads and 2 * 2 = 4 key/value heads. Divided by mp_size 2 they
  // give the 4 and 2 expected here.
  const auto h = prefill<float16, float16, float16>(mp2);
  EXPECT_EQ(h.heads, 4);
  EXPECT_EQ(h.kv_heads, 2);
}

// Options of one decoding call. distance wins over null_distance when both are set, and
// slot_mapping matters just for paged caches, since contiguous ones are given their slots in any
// case.
struct DecodeOpts {
  bool paged = true;
  bool distance = false;  // a distance tensor with data
  bool null_distance = false;
  bool per_channel = true;
  bool v_trans = false;
  bool slot_mapping = false;  // a non-empty slot_mapping_vp on paged caches
  float scale = 0.0f;
  bool smooth = false;
};

// Runs one decoding step and returns the last call the spy saw. The block's status is checked in
// here against expect. A refusal before any entry leaves the log empty, so the result is a default
// Call whose entry is "", which the refusal cases compare with.
template <class T, class TKV, class TGEMM>
entry_spy::Call decode(const DecodeOpts& o, int expect = 0) {
  auto ctx = make_context(api::CPU);
  DMTContext dc(ctx.get(), nullptr);
  // Three sequences with one query token each. For int8 the batch's scales follow per_channel, so
  // the data agrees with the flag put into the parameters below; the other types carry no scales.
  Spec s{{1, 1, 1}, {5, 9, 3}, 4, 2, 128, 8,
         std::is_same_v<TKV, int8_t> ? (o.per_channel ? Quant::PerChannel : Quant::PerTensor) : Quant::None};
  const Batch<T, TKV> b(s);
  Dev<T> q(*ctx, {3, 4, 128}, b.q), out(*ctx, {3, 4, 128}, b.q);
  Dev<T> smooth(*ctx, {4 * 128}, std::vector<T>(512, T(1.0f)));
  const auto pg = b.paged();
  const auto ct = b.contiguous();
  // The key scales serve the value caches as well. Nothing in this file compares output values, so
  // the scales need the right count but not the right meaning.
  const std::vector<float> scales = b.k_scale;
  Dev<TKV> kc(*ctx, {pg.blocks, 2, 8, 128}, pg.k, scales, scales), vc(*ctx, {pg.blocks, 2, 8, 128}, pg.v, scales, scales);
  Dev<TKV> ks(*ctx, {ct.count, 2, ct.max_seq_len, 128}, ct.k, scales), vs(*ctx, {ct.count, 2, ct.max_seq_len, 128}, ct.v, scales);
  // Two table rows more than sequences: what the override reads.
  std::vector<int> tv = pg.table;
  // Adds two rows of zeros, which makes 3 + 2 = 5 rows. Zero is an existing block, so the extra
  // sequences of the slot-mapping case refer to real cache memory when the call is forwarded.
  tv.insert(tv.end(), size_t(2 * pg.max_blocks), 0);
  Dev<int> table(*ctx, {5, pg.max_blocks}, tv);
  Dev<float> distance(*ctx, {4}, {1, 1, 1, 1});
  // Has the right type and a shape but no data, to separate "a distance tensor is given" from "a
  // distance tensor has data".
  Tensor null_distance(nullptr, DT_FLOAT, {4});
  TransformerParam p;
  p.batch_size = 3;
  p.head_num = 4;
  p.kv_head_num = 2;
  p.head_dim = 128;
  p.mla_param.scale = o.scale;
  p.use_page_attn = o.paged;
  p.use_cache_per_channel = o.per_channel;
  p.use_v_trans = o.v_trans;
  // Set for every call. The tests expect the entry to receive 8 with use_v_trans and -1 without
  // it, so the flag decides whether this value is passed on.
  p.v_trans_threshold = 8;
  p.max_seq_len = ct.max_seq_len;
  p.distance = o.distance ? distance.get() : o.null_distance ? &null_distance : nullptr;
  p.page_attn.block_table = table.get();
  p.page_attn.block_size = 8;
  p.page_attn.max_num_blocks_per_seq = pg.max_blocks;
  p.page_attn.max_context_len = 16;
  TransformerVsl vsl;
  std::vector<int> lens = b.lens();
  // The slot-mapping case runs five sequences, so two more lengths are needed. Each is 1, which
  // the single table rows of zeros can hold.
  lens.insert(lens.end(), {1, 1});
  vsl.usual_lod_vp = host(lens);
  // Contiguous caches need the slots to find their sequences. On paged caches a non-empty array
  // changes the sequence count to the block table's rows, so it is set there on request alone.
  if (!o.paged || o.slot_mapping) vsl.slot_mapping_vp = host(ct.slots);
  entry_spy::clear();
  // Room for five sequences: 5 * 4 * 128 = 2560 values. The three-row q and out would be too small
  // once the block table's rows set the count.
  Dev<T> big_q(*ctx, {5, 4, 128}, std::vector<T>(2560, T(0.1f))), big_o(*ctx, {5, 4, 128}, std::vector<T>(2560, T(0.1f)));
  const int ret = dmt_decoder_core_attenion_block<T, TKV, TGEMM>(
      &dc, o.slot_mapping ? big_q.get() : q.get(), o.paged ? kc.get() : ks.get(), o.paged ? vc.get() : vs.get(),
      o.slot_mapping ? big_o.get() : out.get(), p, vsl, o.smooth ? smooth.get() : nullptr);
  EXPECT_EQ(ret, expect);
  return entry_spy::calls().empty() ? entry_spy::Call{} : entry_spy::calls().back();
}

// Goes through the type forms and, within each, through paged, distance and contiguous caches and
// the int8 flags. Wherever a second argument is given to decode(), it is the status expected from
// the block.
TEST(DecodeEntries, EachSelectionReachesItsInstantiation) {
  using O = DecodeOpts;
  O contiguous;
  contiguous.paged = false;
  O dist;
  dist.distance = true;
  // 16-bit forms.
  for (int i = 0; i < 2; ++i) {
    // The index tells the two TGEMM types apart in a failure: 0 is float16, 1 is float. The paged
    // and distance names must be the same for both.
    SCOPED_TRACE(i);
    const auto paged = i == 0 ? decode<float16, float16, float16>({}) : decode<float16, float16, float>({});
    EXPECT_EQ(paged.entry, "paged<float16,float16,float16,float16,float16,float16,float,false,0>");
    // The distance entry is reached and the block still returns 4. The status alone therefore does
    // not separate this from a refusal without a call; the recorded name does.
    EXPECT_EQ((i == 0 ? decode<float16, float16, float16>(dist, 4) : decode<float16, float16, float>(dist, 4)).entry,
              "distance<float16,float16,float16,float16,float16,float16,float,0>");
  }
  // Contiguous caches do depend on TGEMM: it shows up as the seventh argument, float16 here and
  // float in the next check.
  EXPECT_EQ((decode<float16, float16, float16>(contiguous).entry),
            "slots<float16,float16,float16,float16,float16,float16,float16,0,false>");
  EXPECT_EQ((decode<float16, float16, float>(contiguous).entry),
            "slots<float16,float16,float16,float16,float16,float16,float,0,false>");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Runs the same options with TGEMM float, then bfloat16. The three expectations below are
    // shared, so TGEMM must not change any of the bfloat16 selections.
    auto run = [&](const O& o, int e = 0) {
      return i == 0 ? decode<bfloat16, bfloat16, float>(o, e) : decode<bfloat16, bfloat16, bfloat16>(o, e);
    };
    EXPECT_EQ(run({}).entry, "paged<bfloat16,bfloat16,bfloat16,float,tfloat32,tfloat32,float,false,0>");
    EXPECT_EQ(run(dist, 4).entry, "distance<bfloat16,bfloat16,bfloat16,float,tfloat32,tfloat32,float,0>");
    EXPECT_EQ(run(contiguous).entry, "slots<bfloat16,bfloat16,bfloat16,float,tfloat32,tfloat32,float,0,false>");
  }
  // float16 over int8: paged ignores the per-channel and transposed flags.
  O pc_vt;
  // per_channel keeps its default of true, so this is the per-channel and transposed combination;
  // one, below, is the single-scale one.
  pc_vt.v_trans = true;
  O one;
  one.per_channel = false;
  EXPECT_EQ((decode<float16, int8_t, float16>(dist, 4).entry),
            "distance<float16,int8_t,float16,float16,float16,float16,float,0>");
  EXPECT_EQ((decode<float16, int8_t, float16>(pc_vt).entry),
            "paged<float16,int8_t,float16,float16,float16,float16,float,false,0>");
  O c_vt = contiguous, c_one = contiguous;
  c_vt.v_trans = true;
  c_one.per_channel = false;
  // With per-channel scales the fifth and sixth arguments are int8_wo_t and the eighth is 3. The
  // last argument follows v_trans.
  EXPECT_EQ((decode<float16, int8_t, float16>(c_vt).entry),
            "slots<float16,int8_t,float16,float16,int8_wo_t,int8_wo_t,float16,3,true>");
  EXPECT_EQ((decode<float16, int8_t, float16>(c_vt).v_trans_threshold), 8);
  EXPECT_EQ((decode<float16, int8_t, float16>(contiguous).entry),
            "slots<float16,int8_t,float16,float16,int8_wo_t,int8_wo_t,float16,3,false>");
  // Without transposed values the threshold of 8 in the parameters is not handed on; the entry
  // gets -1.
  EXPECT_EQ((decode<float16, int8_t, float16>(contiguous).v_trans_threshold), -1);
  // With a single scale the int8_wo_t arguments become float16 and the last two are 0 and false.
  EXPECT_EQ((decode<float16, int8_t, float16>(c_one).entry),
            "slots<float16,int8_t,float16,float16,float16,float16,float16,0,false>");
  // bfloat16 over int8: four paged selections, two contiguous ones.
  O one_vt = one;
  one_vt.v_trans = true;
  // In these four names the eighth argument is true for transposed values, and the ninth is 3 for
  // per-channel scales and 0 for a single one. The fourth is bfloat16 just for per-channel scales
  // without transposing, otherwise float.
  EXPECT_EQ((decode<bfloat16, int8_t, bfloat16>(pc_vt).entry),
            "paged<bfloat16,int8_t,bfloat16,float,int8_wo_t,int8_wo_t,float,true,3>");
  EXPECT_EQ((decode<bfloat16, int8_t, bfloat16>({}).entry),
            "paged<bfloat16,int8_t,bfloat16,bfloat16,int8_wo_t,int8_wo_t,float,false,3>");
  EXPECT_EQ((decode<bfloat16, int8_t, bfloat16>(one_vt).entry),
            "paged<bfloat16,int8_t,bfloat16,float,int8_wo_t,int8_wo_t,float,true,0>");
  EXPECT_EQ((decode<bfloat16, int8_t, bfloat16>(one).entry),
            "paged<bfloat16,int8_t,bfloat16,float,int8_wo_t,int8_wo_t,float,false,0>");
  EXPECT_EQ((decode<bfloat16, int8_t, bfloat16>(c_vt).entry),
            "slots<bfloat16,int8_t,bfloat16,float,int8_wo_t,int8_wo_t,float,3,true>");
  EXPECT_EQ((decode<bfloat16, int8_t, bfloat16>(contiguous).entry),
            "slots<bfloat16,int8_t,bfloat16,bfloat16,int8_wo_t,int8_wo_t,float,3,false>");
  // Refused without a call: the distance (4), a contiguous cache with one
  // scale (1).
  EXPECT_EQ((decode<bfloat16, int8_t, bfloat16>(dist, 4).entry), "");
  // The empty name is the default Call's, so it proves that no entry ran. The float16 form accepts
  // the same single-scale contiguous options.
  EXPECT_EQ((decode<bfloat16, int8_t, bfloat16>(c_one, 1).entry), "");
}

// Checks the arguments of the reached entry rather than its name, together with the cases where a
// distance tensor must not change the choice.
TEST(DecodeEntries, ScaleDistanceAndSeqNum) {
  using O = DecodeOpts;
  // Scale 0: 1/sqrtf(head_dim) of head_dim 128.
  EXPECT_EQ((decode<float16, float16, float16>({}).scale), 1.0f / sqrtf(128.0f));
  // Repeats the check against a literal value, 1 / sqrt(128) = 0.0883883, so it does not rest on
  // the same formula as the block.
  EXPECT_NEAR((decode<float16, float16, float16>({}).scale), 0.0883883, 1e-7);
  O explicit_scale;
  // Decoding passes 1.0 on as a plain factor. In prefill the same value stands for the default
  // 1/sqrt(head_dim), so the two blocks' scales cannot be swapped.
  explicit_scale.scale = 1.0f;
  EXPECT_EQ((decode<float16, float16, float16>(explicit_scale).scale), 1.0f);
  // A distance tensor without data: the paged entry.
  O null_distance;
  null_distance.null_distance = true;
  EXPECT_EQ((decode<float16, float16, float16>(null_distance).entry),
            "paged<float16,float16,float16,float16,float16,float16,float,false,0>");
  // Contiguous caches with a distance tensor: type-tested, then ignored.
  O contiguous_distance;
  contiguous_distance.paged = false;
  contiguous_distance.distance = true;
  EXPECT_EQ((decode<float16, float16, float16>(contiguous_distance).entry),
            "slots<float16,float16,float16,float16,float16,float16,float16,0,false>");
  // seq_num: the query's rows, or the block table's with a slot mapping.
  EXPECT_EQ((decode<float16, float16, float16>({}).seq_num), 3);
  O override_rows;
  override_rows.slot_mapping = true;
  // The query has five rows here too, but batch_size is still 3, so the count is not taken from
  // batch_size.
  EXPECT_EQ((decode<float16, float16, float16>(override_rows).seq_num), 5);
  // The contiguous entry gets batch_size sequences and the smoothing factors.
  O smooth;
  smooth.paged = false;
  smooth.smooth = true;
  const auto c = decode<float16, float16, float16>(smooth);
  EXPECT_EQ(c.seq_num, 3);
  EXPECT_TRUE(c.smooth);
}

// Two choices are varied: one cache or two, and a query that comes joined or in separate parts.
// Two caches lead to the four-input entry and one cache to the two-input entry.
TEST(LatentEntries, FourAndTwoInputs) {
  auto ctx = make_context(api::CPU);
  DMTContext dc(ctx.get(), nullptr);
  const int64_t H = 2, R = 32, P = 16;
  std::vector<int> lens{4};
  // tag is used for its type alone. two selects a rotary cache beside the main one, and separate
  // says that the query's two parts come in different tensors.
  auto run = [&](auto tag, bool two, bool separate) {
    using T = decltype(tag);
    // A joined query is R + P = 48 wide and a separate one 32. The data vector is sized for the
    // wider case in both.
    Dev<T> qc(*ctx, {1, H, separate ? R : R + P}, std::vector<T>(size_t(H * (R + P)), T(0.1f)));
    Dev<T> qr(*ctx, {1, H, P}, std::vector<T>(size_t(H * P), T(0.1f)));
    Dev<T> kv(*ctx, {2, 1, 8, two ? R : R + P}, std::vector<T>(size_t(16 * (R + P)), T(0.1f)));
    Dev<T> pe(*ctx, {2, 1, 8, P}, std::vector<T>(size_t(16 * P), T(0.1f)));
    // A tensor without data in the rotary cache's place is how the call says that there is one
    // combined cache.
    Tensor no_pe(nullptr, DataTypeToEnum<T>::value, {1});
    Dev<T> o(*ctx, {1, H, R}, std::vector<T>(size_t(H * R), T(0.0f)));
    Dev<int> table(*ctx, {1, 2}, {0, 1});
    TransformerParam p;
    p.head_num = H;
    // Deliberately not R + P, which is 48. The scale expected at the end is 1/sqrt(64) = 0.125, so
    // it must come from head_dim and not from the tensor widths.
    p.head_dim = 64;
    p.mla_param.kv_lora_rank = R;
    p.mla_param.qk_rope_head_dim = P;
    p.mla_param.qc_qr_separat = separate;
    p.use_page_attn = true;
    p.page_attn.block_table = table.get();
    p.page_attn.block_size = 8;
    p.page_attn.max_num_blocks_per_seq = 2;
    p.page_attn.max_context_len = 16;
    TransformerVsl vsl;
    vsl.usual_lod_vp = host(lens);
    entry_spy::clear();
    // The condition is resolved at compile time, so each instantiation of the lambda compiles the
    // call whose tensor types fit its T.
    if constexpr (std::is_same_v<T, bfloat16>)
      EXPECT_EQ((dmt_decoder_core_attenion_block<bfloat16, bfloat16, float>(&dc, qc.get(), qr.get(), kv.get(), two ? pe.get() : &no_pe, o.get(), p, vsl, nullptr)), 0);
    else
      EXPECT_EQ((dmt_decoder_core_attenion_block<float16, float16, float>(&dc, qc.get(), qr.get(), kv.get(), two ? pe.get() : &no_pe, o.get(), p, vsl, nullptr)), 0);
    return entry_spy::calls().empty() ? entry_spy::Call{} : entry_spy::calls().back();
  };
  EXPECT_EQ(run(bfloat16{}, true, true).entry, "latent4<bfloat16,bfloat16,bfloat16,bfloat16,tfloat32,tfloat32,float>");
  EXPECT_EQ(run(bfloat16{}, false, true).entry, "latent2<bfloat16,bfloat16,bfloat16,tfloat32,float>");
  EXPECT_EQ(run(float16{}, true, true).entry, "latent4<float16,float16,float16,float16,float16,float16,float>");
  // The joined query goes straight to the two-input entry. The bfloat16 case above reaches the
  // same kind of entry from separate parts.
  EXPECT_EQ(run(float16{}, false, false).entry, "latent2<float16,float16,float16,float16,float>");
  EXPECT_EQ(run(float16{}, false, true).scale, 1.0f / sqrtf(64.0f));
}

}  // namespace
