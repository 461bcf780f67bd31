// The paged-attention layers on one context: a model's tensors, paged caches
// with shuffled block ids, a prefill of three unequal prompts and one
// decoding step of the same sequences, and what they wrote.
#pragma once

#include <memory>

#include "blocks/transformer_block/transformer_pa_block.h"
#include "layer_test.h"

namespace layer_test {

// The three prompts, and their blocks of 16 tokens: ids out of order, some
// blocks left unused (their rows must stay as they were).
struct PagedBatch {
  // Each length plus one has to fit in that sequence's blocks, because decode asks for slot(s,
  // lens[s]). 17 + 1 = 18 tokens need two blocks of 16, while 6 and 11 fit in one. A length of 16
  // with a single block would index past the end of blocks[s].
  std::vector<int64_t> lens{5, 17, 10};  // prompt lengths; decoding adds one token each
  int64_t block_size = 16;
  int64_t block_num = 8;
  std::vector<std::vector<int>> blocks{{5}, {2, 7}, {0}};
  // Has to equal the longest list in blocks. decode uses it as the width of the block table, so a
  // longer list would be cut off there.
  int64_t max_blocks() const { return 2; }
  int64_t tokens() const { return std::accumulate(lens.begin(), lens.end(), int64_t(0)); }
  // Maps token t of sequence s to its row in the cache, counted over the whole pool of blocks. For
  // sequence 1, token 15 lies in block 2 at row 2 * 16 + 15 = 47 and token 16 in block 7 at row 7
  // * 16 + 0 = 112, so neighbouring tokens need not be neighbours in the cache.
  int slot(size_t s, int64_t t) const {
    return blocks[s][size_t(t / block_size)] * int(block_size) + int(t % block_size);
  }
};

// Owns the device tensors of one model on one context and presents them to the layers through w
// and p. The pointers in w come from the Held members, so w may be used only while this object
// lives. prefill has to run before decode, which continues on the same two caches.
template <class T, class TW>
struct PaTensors {
  using Mdl = Model<T, TW>;
  static constexpr bool int8 = std::is_same_v<TW, int8_t>;

  // With mp above 1 the constructor takes the given rank's shard. The head counts and the ffn
  // width are divided as integers, so mp has to divide them evenly. The norm weights and the
  // output bias o_b have the full hidden width on each rank.
  PaTensors(api::Context& ctx_, const Mdl& m_, const PagedBatch& b_, int64_t mp = 1, int rank = 0)
      : ctx(ctx_), m(m_), b(b_), mp_size(mp) {
    const Dims& d = m.d;
    const int64_t H = d.hidden(), D = d.head_dim, lq = d.heads / mp, lkv = d.kv_heads / mp;
    const Shards<T, TW> sh(m, mp, rank);
    const Weight<TW>& wqkv = sh.wqkv;
    const int64_t g = d.ffn / mp;
    ln_w = std::make_unique<Held<float>>(ctx, std::vector<int64_t>{H}, m.ln_w);
    ln_b = std::make_unique<Held<float>>(ctx, std::vector<int64_t>{H}, m.ln_b);
    post_w = std::make_unique<Held<float>>(ctx, std::vector<int64_t>{H}, m.post_w);
    post_b = std::make_unique<Held<float>>(ctx, std::vector<int64_t>{H}, m.post_b);
    qkv_w = held_weight(ctx, wqkv);
    qkv_b = std::make_unique<Held<float>>(ctx, std::vector<int64_t>{wqkv.rows}, sh.bqkv);
    o_w = held_weight(ctx, sh.wo);
    o_b = std::make_unique<Held<float>>(ctx, std::vector<int64_t>{H}, m.bo);
    f1 = held_weight(ctx, sh.w1);
    f2 = held_weight(ctx, sh.w2);
    f_smooth = std::make_unique<Held<float16>>(ctx, std::vector<int64_t>{g}, sh.ffn_smooth);
    // Created for each form but not entered in w here: run_on sets w.attention_out_smooth from it
    // when the variant asks for smoothing.
    a_smooth = std::make_unique<Held<T>>(ctx, std::vector<int64_t>{lq * D}, sh.attn_smooth);
    table = std::make_unique<Held<T>>(ctx, m.pa_table_shape(), m.pa_table());
    // The layout is block, head, row within the block, element. cache_rows and others_untouched
    // compute their offsets from this order, so the three have to change together.
    const std::vector<int64_t> cshape{b.block_num, lkv, b.block_size, D};
    const size_t cn = size_t(b.block_num * lkv * b.block_size * D);
    // Keys start at 3 and values at -3. others_untouched is later given the same two numbers to
    // tell whether a row was written.
    k_cache = std::make_unique<Held<T>>(ctx, cshape, filled<T>(cn, 3.0f));
    v_cache = std::make_unique<Held<T>>(ctx, cshape, filled<T>(cn, -3.0f));

    w.input_layernorm_weight = ln_w->get();
    w.input_layernorm_bias = ln_b->get();
    w.attention_out_layernorm_weight = post_w->get();
    w.attention_out_layernorm_bias = post_b->get();
    w.qkv_weight = qkv_w->get();
    w.qkv_bias = qkv_b->get();
    w.attention_out_weight = o_w->get();
    w.attention_out_bias = o_b->get();
    w.ffn_inter_weight = f1->get();
    w.ffn_outer_weight = f2->get();
    w.ffn_outer_smooth = int8 ? f_smooth->get() : nullptr;
    // Without rotary embedding the table pointer stays null, although rotary_type below still
    // reads "rotary_neox", the name for everything but GPT-J.
    w.rotary_pos_embedding = m.rope == Rope::kNone ? nullptr : table->get();

    p.head_num = d.heads;
    p.kv_head_num = d.kv_heads;
    p.head_dim = D;
    p.mp_size = mp;
    p.local_rank = rank;
    p.rotary_type = m.rope == Rope::kGptj ? "rotary_gptj" : "rotary_neox";
    p.page_attn.block_size = b.block_size;
    p.page_attn.block_num = b.block_num;
    p.page_attn.max_num_blocks_per_seq = b.max_blocks();
  }

  // Position ids of the rotary operators: int64 for NeoX, int32 for GPT-J.
  std::unique_ptr<Tensor> positions(const std::vector<int64_t>& pos) {
    // The ids are kept in a member because the returned Tensor is built on their raw pointer and
    // is used after this function returns. A later call replaces the buffer, so a tensor from an
    // earlier call must no longer be in use by then.
    if (m.rope == Rope::kGptj) {
      pos32 = std::make_unique<Held<int>>(ctx, std::vector<int64_t>{int64_t(pos.size())},
                                          std::vector<int>(pos.begin(), pos.end()));
      return std::make_unique<Tensor>(pos32->get()->raw_data(), DT_INT32,
                                      std::vector<int64_t>{int64_t(pos.size())});
    }
    // Held<long> is labelled DT_INT64 below, which relies on a platform where long has 64 bits.
    pos64 = std::make_unique<Held<long>>(ctx, std::vector<int64_t>{int64_t(pos.size())},
                                         std::vector<long>(pos.begin(), pos.end()));
    return std::make_unique<Tensor>(pos64->get()->raw_data(), DT_INT64,
                                    std::vector<int64_t>{int64_t(pos.size())});
  }

  // The prefill of every prompt: x holds the prompts' rows.
  template <class Call>
  std::vector<T> prefill(DMTContext* dc, RYXCLContext_t comm, const std::vector<T>& x, Call&& call) {
    const int64_t H = m.d.hidden(), n = b.tokens();
    Held<T> in(ctx, {n, H}, x);
    // Filled with NaN so that an element the layer leaves unwritten reads back as NaN and not as a
    // plausible number.
    Held<T> out(ctx, {n, H}, filled<T>(size_t(n * H), NAN));
    // lod collects running offsets and therefore starts with 0: lengths 5, 17 and 10 give {0, 5,
    // 22, 32}, one entry more than there are prompts.
    std::vector<int> lod{0}, slots;
    std::vector<int64_t> pos;
    for (size_t s = 0; s < b.lens.size(); ++s) {
      lod.push_back(lod.back() + int(b.lens[s]));
      for (int64_t t = 0; t < b.lens[s]; ++t) {
        slots.push_back(b.slot(s, t));
        // Positions restart at 0 with each prompt, whereas the slots follow the shuffled blocks.
        pos.push_back(t);
      }
    }
    Vp usual(ctx, lod);
    Held<int> slot_mapping(ctx, {n}, slots);
    std::unique_ptr<Tensor> position = positions(pos);
    // A copy, so that the pointers to this call's local tensors do not remain in p for the next
    // call.
    TransformerParam q = p;
    q.batch_size = int64_t(b.lens.size());
    q.max_valid_seqlen = *std::max_element(b.lens.begin(), b.lens.end());
    q.position = position.get();
    q.page_attn.slot_mapping = static_cast<int32_t*>(slot_mapping.get()->raw_data());
    TransformerVsl vsl;
    vsl.usual_lod_vp = usual.get();
    run_and_wait(ctx, dc, [&] { call(dc, comm, in.get(), out.get(), q, vsl); });
    return out.read();
  }

  // One decoding step: xn holds each sequence's new token.
  template <class Call>
  std::vector<T> decode(DMTContext* dc, RYXCLContext_t comm, const std::vector<T>& xn, Call&& call,
                        TransformerParam* seen = nullptr) {
    const int64_t H = m.d.hidden(), nseq = int64_t(b.lens.size());
    Held<T> in(ctx, {nseq, H}, xn);
    Held<T> out(ctx, {nseq, H}, filled<T>(size_t(nseq * H), NAN));
    std::vector<int> lens, slots, table_rows;
    std::vector<int64_t> pos;
    for (size_t s = 0; s < b.lens.size(); ++s) {
      // Here the vector holds plain lengths including the new token, {6, 18, 11}, and not offsets
      // as in prefill, though both go into usual_lod_vp.
      lens.push_back(int(b.lens[s] + 1));
      // The new token's index is the old length, as indices start at 0. The slots are 5 * 16 + 5 =
      // 85, 7 * 16 + 1 = 113 and 0 * 16 + 10 = 10, and the positions below are 5, 17 and 10.
      slots.push_back(b.slot(s, b.lens[s]));
      pos.push_back(b.lens[s]);
      // Short block lists are padded with 0, giving the rows {5, 0}, {2, 7} and {0, 0}. Block 0
      // also belongs to sequence 2, so the table alone does not tell padding from data; the
      // lengths are needed for that.
      for (int64_t j = 0; j < b.max_blocks(); ++j)
        table_rows.push_back(size_t(j) < b.blocks[s].size() ? b.blocks[s][size_t(j)] : 0);
    }
    Vp usual(ctx, lens);
    Held<int> slot_mapping(ctx, {nseq}, slots);
    Held<int> block_table(ctx, {nseq, b.max_blocks()}, table_rows);
    std::unique_ptr<Tensor> position = positions(pos);
    TransformerParam q = p;
    q.batch_size = nseq;
    q.position = position.get();
    q.page_attn.slot_mapping = static_cast<int32_t*>(slot_mapping.get()->raw_data());
    q.page_attn.block_table = block_table.get();
    q.page_attn.block_batch = nseq;
    q.page_attn.max_context_len = *std::max_element(lens.begin(), lens.end());
    TransformerVsl vsl;
    vsl.usual_lod_vp = usual.get();
    run_and_wait(ctx, dc, [&] { call(dc, comm, in.get(), out.get(), q, vsl); });
    // Copied after the call so that the caller sees fields the layer has set. The tensor pointers
    // in the copy refer to locals of this function, so the caller may read only its plain values.
    if (seen != nullptr) *seen = q;
    return out.read();
  }

  // The rows of a cache at the slots of all tokens (decoding's included
  // when `with_new`), and whether every other row kept its fill.
  std::vector<double> cache_rows(const Held<T>& cache, bool with_new) const {
    // Returns the rows token by token and, within a token, head by head, which is the order of the
    // reference's key and value rows. That lets the result be compared with them directly,
    // wherever the blocks lie.
    const int64_t D = m.d.head_dim, lkv = m.d.kv_heads / mp_size;
    const std::vector<T> c = cache.read();
    std::vector<double> r;
    for (size_t s = 0; s < b.lens.size(); ++s)
      for (int64_t t = 0; t < b.lens[s] + (with_new ? 1 : 0); ++t) {
        const int slot = b.slot(s, t);
        // Undoes slot(): row 112 gives block 7 and offset 0. The head index lies between the two
        // in memory, so a token's heads are block_size * D elements apart.
        const int64_t blk = slot / b.block_size, off = slot % b.block_size;
        for (int64_t h = 0; h < lkv; ++h)
          for (int64_t e = 0; e < D; ++e)
            r.push_back(blas_test::value_of(c[size_t(((blk * lkv + h) * b.block_size + off) * D + e)]));
      }
    return r;
  }
  bool others_untouched(const Held<T>& cache, float fill, bool with_new) const {
    const int64_t D = m.d.head_dim, lkv = m.d.kv_heads / mp_size;
    // One flag for each of the 8 * 16 = 128 rows. The prompts mark 32 of them, and 35 are marked
    // once the new tokens count too.
    std::vector<bool> written(size_t(b.block_num * b.block_size), false);
    for (size_t s = 0; s < b.lens.size(); ++s)
      for (int64_t t = 0; t < b.lens[s] + (with_new ? 1 : 0); ++t) written[size_t(b.slot(s, t))] = true;
    const std::vector<T> c = cache.read();
    // The fill is converted to T once and compared byte for byte, so even a tiny change in an
    // unused row is noticed.
    const T f(fill);
    for (int64_t slot = 0; slot < b.block_num * b.block_size; ++slot) {
      if (written[size_t(slot)]) continue;
      const int64_t blk = slot / b.block_size, off = slot % b.block_size;
      for (int64_t h = 0; h < lkv; ++h)
        for (int64_t e = 0; e < D; ++e)
          if (std::memcmp(&c[size_t(((blk * lkv + h) * b.block_size + off) * D + e)], &f, sizeof(T)) != 0)
            return false;
    }
    return true;
  }

  // The context and the model are held by reference and must outlive this object, while the batch
  // is a copy.
  api::Context& ctx;
  const Mdl& m;
  PagedBatch b;
  int64_t mp_size;
  std::unique_ptr<Held<float>> ln_w, ln_b, post_w, post_b, qkv_b, o_b;
  std::unique_ptr<Held<TW>> qkv_w, o_w, f1, f2;
  std::unique_ptr<Held<float16>> f_smooth;
  std::unique_ptr<Held<T>> a_smooth, table, k_cache, v_cache;
  std::unique_ptr<Held<int>> pos32;
  std::unique_ptr<Held<long>> pos64;
  TransformerWeight w;
  TransformerParam p;
};

// The paged layers' calls, as functions of the test's tensors.
template <class T, class TW>
auto pa_prefill_call(PaTensors<T, TW>& t) {
  // Captures t by reference: the weights are read when the call is made, so later edits to t.w
  // take effect, and t must still exist then.
  return [&t](DMTContext* dc, RYXCLContext_t comm, Tensor* in, Tensor* out, TransformerParam& q,
              TransformerVsl& vsl) {
    // The extra parentheses keep the commas of the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((dmt_context_transformer_pa_block<T, TW, T>(dc, comm, in, t.k_cache->get(),
                                                          t.v_cache->get(), out, q, t.w, vsl)),
              0);
  };
}
template <class T, class TW>
auto pa_decode_call(PaTensors<T, TW>& t) {
  return [&t](DMTContext* dc, RYXCLContext_t comm, Tensor* in, Tensor* out, TransformerParam& q,
              TransformerVsl& vsl) {
    EXPECT_EQ((dmt_decoder_transformer_pa_block<T, TW, T>(dc, comm, in, t.k_cache->get(),
                                                          t.v_cache->get(), out, q, t.w, vsl)),
              0);
  };
}

// ---------------------------------------------------------------------------
// One form's prefill and decoding against the reference on both contexts.

template <class T_, class TW_>
struct PaForm {
  using T = T_;
  using TW = TW_;
  static constexpr bool int8 = std::is_same_v<TW, int8_t>;
  // A relative tolerance: matches_reference multiplies it by the largest magnitude in the
  // reference output, keys or values.
  static constexpr double tol = int8 ? 4e-2 : 1e-2;
};


struct Variant {
  Rope rope;
  bool smooth;
};

// What one context's run gave.
struct Run {
  // The _pre fields are taken between prefill and decoding, the _all fields after decoding. Both
  // stages write to the same caches, so the earlier state has to be copied out in time.
  std::vector<double> prefill, decode, k_pre, v_pre, k_all, v_all;
  bool untouched_pre = false, untouched_all = false, page_attn_set = false;
};

// Runs prefill and then decoding on one PaTensors, so decoding finds the keys and values prefill
// wrote. The cache reads have to stay between the two calls, or the new tokens' rows would be
// counted as stray writes.
template <class F>
inline Run run_on(api::Context& ctx, const Model<typename F::T, typename F::TW>& m, const PagedBatch& b,
           const std::vector<typename F::T>& prompts, const std::vector<typename F::T>& news,
           bool smooth, RYXCLContext_t comm) {
  using T = typename F::T;
  using TW = typename F::TW;
  PaTensors<T, TW> t(ctx, m, b);
  if (smooth) t.w.attention_out_smooth = t.a_smooth->get();
  DMTContext dc(&ctx, comm);
  Run r;
  r.prefill = values(t.prefill(&dc, comm, prompts, pa_prefill_call(t)));
  r.k_pre = t.cache_rows(*t.k_cache, false);
  r.v_pre = t.cache_rows(*t.v_cache, false);
  r.untouched_pre = t.others_untouched(*t.k_cache, 3.0f, false) &&
                    t.others_untouched(*t.v_cache, -3.0f, false);
  TransformerParam seen;
  r.decode = values(t.decode(&dc, comm, news, pa_decode_call(t), &seen));
  r.page_attn_set = seen.use_page_attn;
  r.k_all = t.cache_rows(*t.k_cache, true);
  r.v_all = t.cache_rows(*t.v_cache, true);
  r.untouched_all = t.others_untouched(*t.k_cache, 3.0f, true) &&
                    t.others_untouched(*t.v_cache, -3.0f, true);
  return r;
}

// Compares both contexts with a single reference run over the lengthened prompts. This works
// because, under causal attention, the first n rows do not depend on token n + 1: they check
// prefill, and the last row checks decoding.
template <class F>
inline void matches_reference(const Variant& var, RYXCLContext_t comm = nullptr) {
  using T = typename F::T;
  using TW = typename F::TW;
  SCOPED_TRACE(::testing::Message() << "rope " << int(var.rope) << " smooth " << var.smooth);
  const Dims d;
  const Model<T, TW> m(d, var.rope);
  const PagedBatch b;
  const int64_t H = d.hidden(), KVH = d.kv_hidden();
  std::vector<int64_t> longer;
  for (int64_t n : b.lens) longer.push_back(n + 1);
  // The 3 is the number of sequences, one new token for each: 32 + 3 = 35 rows. It has to follow
  // if lens gains or loses an entry.
  const std::vector<T> all = hidden_states<T>(b.tokens() + 3, H, 11);
  std::vector<T> prompts, news;
  // Separates each run of n + 1 rows into its first n, for prefill, and its last, for decoding: 32
  // and 3 rows here. The reference is split the same way below, which keeps the rows aligned.
  split_prompts(all, H, b.lens, &prompts, &news);
  RefSpec spec;
  spec.int8 = F::int8;
  spec.quant_attn = F::int8;
  spec.smooth = var.smooth;
  const RefOut ref = reference(m, values(all), longer, spec);
  std::vector<double> ref_pre, ref_new, k_pre, k_new, v_pre, v_new;
  split_prompts(ref.out, H, b.lens, &ref_pre, &ref_new);
  split_prompts(ref.k, KVH, b.lens, &k_pre, &k_new);
  split_prompts(ref.v, KVH, b.lens, &v_pre, &v_new);
  const double bound = F::tol * max_abs(ref.out);
  const double kb = F::tol * max_abs(ref.k), vb = F::tol * max_abs(ref.v);

  auto cpu = op_test::context(api::CPU);
  auto dev = op_test::context(api::RYX3);
  std::vector<Run> runs;
  // The order matters: the comparisons after the loop take runs[0] as the CPU and runs[1] as the
  // device.
  for (api::Context* ctx : {cpu.get(), dev.get()}) {
    SCOPED_TRACE(ctx == cpu.get() ? "CPU" : "RYX3");
    runs.push_back(run_on<F>(*ctx, m, b, prompts, news, var.smooth, comm));
    const Run& r = runs.back();
    expect_within(r.prefill, ref_pre, bound, "prefill out");
    expect_within(r.k_pre, k_pre, kb, "prefill key rows");
    expect_within(r.v_pre, v_pre, vb, "prefill value rows");
    EXPECT_TRUE(r.untouched_pre) << "cache rows beyond the prompts' slots changed";
    // Token n + 1 after a prefill of n: the last row of a prefill of n + 1.
    expect_within(r.decode, ref_new, bound, "decoded out");
    expect_within(r.k_all, ref.k, kb, "key rows after decoding");
    expect_within(r.v_all, ref.v, vb, "value rows after decoding");
    EXPECT_TRUE(r.untouched_all) << "cache rows beyond the sequences' slots changed";
    EXPECT_TRUE(r.page_attn_set);
  }
  // Half the bound is stricter than the checks above imply, since two results that each lie within
  // the bound of the reference may differ by twice the bound.
  expect_within(runs[1].prefill, runs[0].prefill, bound / 2, "RYX3 vs CPU prefill");
  expect_within(runs[1].decode, runs[0].decode, bound / 2, "RYX3 vs CPU decode");
  expect_within(runs[1].k_all, runs[0].k_all, kb / 2, "RYX3 vs CPU keys");
  expect_within(runs[1].v_all, runs[0].v_all, vb / 2, "RYX3 vs CPU values");
}

}  // namespace layer_test
