// The core attention blocks: prefill, decoding and latent-attention
// decoding, each one call of the flash-attention library (the latent block's
// one-cache form joins its two query parts first).
#include "blocks/attention_block/core_attention_block.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <type_traits>
#include <vector>

#include "attention_sizes.h"
#include "core/check.h"
#include "ryfa/ryfa.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

namespace {

namespace ryfa = quarn::ryx::ryfa;
using api::Context;
using attn_sizes::holds;
using attn_sizes::host_rows;
using attn_sizes::product;

// Both codes are given back before the library call is made. Past that point the blocks return the
// library's own result unchanged, so a caller can also see codes that are not listed here.
constexpr int kInvalid = 1;      // INVALID_PARAM
constexpr int kNotComputed = 4;  // NOT_IMPLEMENT

// The operator-API enumerators of the prefill call's layout and length
// arguments.
constexpr int64_t ATTN_BLHD = 16;
// This has the same number as the layout above but goes into a different argument of the prefill
// call, so the two constants are not interchangeable.
constexpr int64_t ATTN_LVSL = 16;
constexpr int64_t ATTN_DVSL = 1;

template <class T>
constexpr bool is_bf16 = std::is_same_v<T, bfloat16>;
template <class T>
constexpr bool is_int8 = std::is_same_v<T, int8_t>;

// The mask's element type: float when the queries are bfloat16 or the layer
// computes in float, else the queries' own type.
template <class T, class TGEMM>
struct attn_type_traits {
  using TBIAS =
      std::conditional_t<is_bf16<T> || std::is_same_v<TGEMM, float>, float, T>;
};

// DMT_RYFA_BOOST is exactly "1": the unmasked bfloat16 prefill computes in
// float16. Read once per process into a flag.
bool use_ryfa_boost() {
  // The static local is initialised on the first call, and the language makes that step
  // thread-safe. Changing the variable later in the process has no effect, and values such as
  // "true" or "01" leave the flag off.
  static const bool on = [] {
    const char* v = std::getenv("DMT_RYFA_BOOST");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

// The value head size the library uses.
int64_t value_dim(const TransformerParam& p) {
  // Zero or a negative vo_head_dim means that values are as wide as keys. The result serves the
  // size checks only: the library calls get the raw vo_head_dim.
  return p.vo_head_dim > 0 ? p.vo_head_dim : p.head_dim;
}

// ---------------------------------------------------------------------------
// Prefill.

// The prefill call's arguments other than the typed pointers.
struct PrefillCall {
  // The struct owns only the two shape vectors. Its pointers borrow from the block's arguments, so
  // it must not outlive the block call that fills it.
  Context* ctx;
  const TransformerParam* p;
  // Head counts are per device, already divided by mp_size.
  int64_t heads, kv_heads, max_kv_len;
  const float* slopes;
  const VectorParam<int>* q_lod;
  const VectorParam<int>* kv_lod;
  // Both shapes stay empty when the matching tensor is not given.
  std::vector<int64_t> mask_shape, slopes_shape;
  // True only when no mask tensor is given, because an explicit mask replaces the causal flag.
  bool causal;
  // Per-channel scales of int8 keys and values; null for the other element types.
  const float *k_scale, *v_scale;
  // Set only when a cached prefix is used, otherwise null.
  const int* block_table;
  float scale;
};

// Puts the collected arguments in the library's order, so that each typed branch of the block
// differs only in its template arguments. Of the pairs k/v and k_cache/v_cache the caller fills
// exactly one and leaves the other null.
template <class TQ, class TK, class TV, class TB, class TO, class G0, class G1, class TEW, int MODE>
int prefill(const PrefillCall& c, const TQ* q, const TK* k, const TV* v, const TB* mask, TO* o,
            const TK* k_cache, const TV* v_cache) {
  const TransformerParam& p = *c.p;
  return ryfa::flash_attention_context_qelm<TQ, TK, TV, TB, TO, G0, G1, TEW, int, MODE>(
      c.ctx, q, k, v, mask, o, p.batch_size, p.max_valid_seqlen, c.max_kv_len, c.heads,
      p.head_dim, c.kv_heads, c.slopes, *c.q_lod, *c.kv_lod, c.mask_shape, c.slopes_shape,
      c.causal, false, ATTN_BLHD, p.is_lvsl ? ATTN_LVSL : ATTN_DVSL, nullptr, nullptr, nullptr,
      nullptr, p.vo_head_dim, k_cache, v_cache, c.k_scale, c.v_scale, p.page_attn.block_size,
      p.page_attn.max_num_blocks_per_seq, p.prefill_len, c.block_table, c.scale, -1, -1);
}

// The sizes the prefill call reads, against its tensors; false refuses.
bool prefill_fits(const TransformerParam& p, const PrefillCall& c, bool prefix,
                  const Tensor* q_buf, const Tensor* k_buf, const Tensor* v_buf,
                  const Tensor* output) {
  const int64_t d = p.head_dim, dv = value_dim(p);
  // A result of -1 means the offsets cannot be read on the host. The query and output checks are
  // then skipped and the call goes on to the library.
  const int64_t rows = host_rows(*c.q_lod, p.batch_size);
  // With host offsets {0, 3, 7} and a batch of 2, rows is 7; 4 heads of size 64 then need 7 * 4 *
  // 64 = 1792 query elements. The output is measured with the value head size instead. A product
  // that overflows becomes -1, which holds() refuses.
  if (rows >= 0 && (!holds(q_buf, product({rows, c.heads, d})) ||
                    !holds(output, product({rows, c.heads, dv}))))
    return false;
  // With a prefix, keys and values are reached through the block table, so the table is measured
  // instead of k_buf and v_buf: one row of max_num_blocks_per_seq entries per sequence. The table
  // is dereferenced here, so the caller has to rule out null first.
  if (prefix) {
    const Tensor* table = p.page_attn.block_table;
    return p.batch_size < 0 ||
           holds(table, product({p.batch_size, p.page_attn.max_num_blocks_per_seq}));
  }
  // For plain self-attention kv_lod is the same array as q_lod, so kv_rows equals rows. The key
  // and value sizes use kv_heads, which may differ from the query head count.
  const int64_t kv_rows = host_rows(*c.kv_lod, p.batch_size);
  return kv_rows < 0 || (holds(k_buf, product({kv_rows, c.kv_heads, d})) &&
                         holds(v_buf, product({kv_rows, c.kv_heads, dv})));
}

}  // namespace

// Fills a PrefillCall from the parameters, checks the sizes, then picks one library entry at
// compile time from T, TKV and TGEMM, and at run time from the per-channel and boost flags. T is
// the element type of queries and output, TKV that of keys and values.
template <typename T, typename TKV, typename TGEMM>
int dmt_context_core_attenion_block(DMTContext* xctx, const Tensor* q_buf, const Tensor* k_buf,
                                    const Tensor* v_buf, Tensor* output,
                                    const TransformerParam& param, const TransformerVsl& vsl) {
  using TBIAS = typename attn_type_traits<T, TGEMM>::TBIAS;
  if (xctx == nullptr || q_buf == nullptr || k_buf == nullptr || v_buf == nullptr ||
      output == nullptr)
    return kInvalid;
  // The scalar and pointer fields start out indeterminate, so each one must be assigned before
  // prefill() reads it. A field added to the struct needs an assignment here too.
  PrefillCall c;
  c.ctx = xctx->get_context();
  c.p = &param;
  (void)q_buf->get_dim(0);
  c.slopes = param.slopes != nullptr ? param.slopes->data<float>() : nullptr;
  const TBIAS* mask = param.mask != nullptr ? param.mask->data<TBIAS>() : nullptr;
  if (param.mask != nullptr) c.mask_shape = param.mask->shape();
  if (param.slopes != nullptr) c.slopes_shape = param.slopes->shape();
  // Zero stands for "not set" and becomes 1 here, whereas the decoding blocks turn the same zero
  // into 1 / sqrt(head_dim).
  c.scale = param.mla_param.scale == 0.0f ? 1.0f : param.mla_param.scale;
  c.causal = param.mask == nullptr ? param.is_casual_mask : false;
  // Without a key/value length of its own, the call uses the queries' longest sequence for both
  // sides.
  c.max_kv_len = param.max_kv_valid_seqlen > 0 ? param.max_kv_valid_seqlen : param.max_valid_seqlen;

  const bool prefix = param.prefill_len > 0;
  // With a cached prefix or in cross-attention, the keys cover other rows than the queries and
  // need their own offsets. Plain self-attention shares one array.
  const bool diff_kv_lod = prefix || param.is_cross_attn;
  c.q_lod = &vsl.usual_lod_vp;
  c.kv_lod = diff_kv_lod ? &vsl.kv_lod_vp : &vsl.usual_lod_vp;
  const TKV *k = nullptr, *v = nullptr, *k_cache = nullptr, *v_cache = nullptr;
  c.block_table = nullptr;
  // The same two buffers are read in one of two ways: as block caches addressed through the table
  // when there is a prefix, or as contiguous keys and values. The pointers of the unused way stay
  // null.
  if (prefix) {
    k_cache = k_buf->data<TKV>();
    v_cache = v_buf->data<TKV>();
    if (param.page_attn.block_table == nullptr) return kInvalid;
    c.block_table = param.page_attn.block_table->data<int>();
  } else {
    k = k_buf->data<TKV>();
    v = v_buf->data<TKV>();
  }
  bool boost = false;
  // A mask rules the boost out because the boosted entry below is handed a null mask. The
  // environment is consulted only in the bfloat16 instantiations.
  if constexpr (is_bf16<T>) boost = use_ryfa_boost() && mask == nullptr;
  T* o = output->data<T>();
  const T* q = q_buf->data<T>();

  // Guards the two divisions below against zero and negative device counts. With 32 heads and an
  // mp_size of 4, each device works on 8.
  if (param.mp_size < 1) return kInvalid;
  c.heads = param.head_num / param.mp_size;
  c.kv_heads = param.kv_head_num / param.mp_size;
  // The int8 entries take no mask: running without it would attend over
  // positions the caller masked out.
  if (is_int8<TKV> && param.mask != nullptr) return kNotComputed;
  // Has to run after the offsets, the head counts and the block table check, since it reads all of
  // them. The scales set below are not part of it.
  if (!prefill_fits(param, c, prefix, q_buf, k_buf, v_buf, output)) return kInvalid;
  c.k_scale = is_int8<TKV> ? k_buf->perchannel_scale() : nullptr;
  c.v_scale = is_int8<TKV> ? v_buf->perchannel_scale() : nullptr;

  // The branches are resolved at compile time, so the pointers q, k, v and o must match the types
  // spelled out in the chosen call. An instantiation with a new element type would need a branch
  // of its own.
  if constexpr (is_int8<TKV>) {
    // The mask type of these entries is the queries' (never given: see above).
    const T* no_mask = nullptr;
    if constexpr (is_bf16<T>) {
      // The per-channel flag selects only the last template argument, 3 with it and 1 without;
      // types and arguments are otherwise the same.
      return param.use_cache_per_channel
                 ? prefill<bfloat16, int8_t, int8_t, bfloat16, bfloat16, tfloat32, tfloat32, float,
                           3>(c, q, k, v, no_mask, o, k_cache, v_cache)
                 : prefill<bfloat16, int8_t, int8_t, bfloat16, bfloat16, tfloat32, tfloat32, float,
                           1>(c, q, k, v, no_mask, o, k_cache, v_cache);
    } else {
      return param.use_cache_per_channel
                 ? prefill<float16, int8_t, int8_t, float16, float16, float16, float16, float16, 3>(
                       c, q, k, v, no_mask, o, k_cache, v_cache)
                 : prefill<float16, int8_t, int8_t, float16, float16, float16, float16, float16, 1>(
                       c, q, k, v, no_mask, o, k_cache, v_cache);
    }
  } else if constexpr (is_bf16<T>) {
    // Only the three computation types change to float16; queries, keys, values and output stay
    // bfloat16. This entry's mask type is bfloat16 while TBIAS is float here, hence the separate
    // typed null pointer.
    if (boost) {
      const bfloat16* no_mask = nullptr;
      return prefill<bfloat16, bfloat16, bfloat16, bfloat16, bfloat16, float16, float16, float16,
                     0>(c, q, k, v, no_mask, o, k_cache, v_cache);
    }
    // The mask is float because attn_type_traits gives float for bfloat16 queries, whatever TGEMM
    // is.
    return prefill<bfloat16, bfloat16, bfloat16, float, bfloat16, tfloat32, tfloat32, float, 0>(
        c, q, k, v, mask, o, k_cache, v_cache);
  } else if constexpr (std::is_same_v<TGEMM, float>) {
    // A float TGEMM makes TBIAS float, so the mask pointer fits this entry. In the last branch
    // TBIAS is float16 and the mask type changes with it.
    return prefill<float16, float16, float16, float, float16, float16, float, float, 0>(
        c, q, k, v, mask, o, k_cache, v_cache);
  } else {
    return prefill<float16, float16, float16, float16, float16, float16, float16, float16, 0>(
        c, q, k, v, mask, o, k_cache, v_cache);
  }
}

namespace {

// ---------------------------------------------------------------------------
// Decoding.

struct DecodeCall {
  // As with PrefillCall, the pointers are borrowed and the fields have no defaults, so the
  // decoding block must set them all before it passes the struct on.
  Context* ctx;
  const TransformerParam* p;
  const TransformerVsl* vsl;
  // seq_num starts as the first dimension of the input and may be replaced by the row count of the
  // block table. Contiguous decoding does not use it and counts by batch_size.
  int64_t heads, kv_heads, seq_num;
  float scale;
  float* slopes;
  const int* block_table;
  // The cache tensors are kept for the slot check in decode_fits; the input tensor also supplies
  // max_data() for the paged call.
  const Tensor *input, *k_tensor, *v_tensor;
};

// Paged decoding with slot mapping. k_aux and v_aux carry per-channel scales when bfloat16 queries
// meet int8 caches, and the caches' max_data() in the other cases. VT and MODE must agree with the
// flags the caller tested.
template <class T, class TKV, class TO, class TACC, class G0, class G1, class TEW, bool VT, int MODE>
int paged_dmt(const DecodeCall& c, TO* o, const T* q, const TKV* k, const TKV* v,
              const float* k_aux, const float* v_aux) {
  const TransformerParam& p = *c.p;
  return ryfa::paged_attention_dmt<T, TKV, TO, TACC, G0, G1, TEW, int, VT, MODE>(
      c.ctx, o, q, static_cast<const T*>(nullptr), static_cast<const T*>(nullptr), k, v,
      c.kv_heads, c.scale, c.block_table, c.vsl->usual_lod_vp, c.vsl->slot_mapping_vp,
      p.page_attn.block_size, p.page_attn.max_context_len, c.slopes, c.seq_num, c.heads,
      p.head_dim, p.page_attn.max_num_blocks_per_seq, nullptr, nullptr, c.input->max_data(),
      k_aux, v_aux, nullptr, nullptr, nullptr, nullptr, nullptr, p.vo_head_dim);
}

// Decoding over caches laid out as whole slots, addressed by slot_mapping_vp instead of a block
// table. The value threshold is forwarded only when VT is set; otherwise the library gets -1.
template <class T, class TKV, class TO, class TACC, class G0, class G1, class TEW, int MODE, bool VT>
int contiguous(const DecodeCall& c, TO* o, const T* q, const TKV* k, const TKV* v,
               const T* smooth, float* k_aux, float* v_aux) {
  const TransformerParam& p = *c.p;
  return ryfa::multihead_attention_trt_llm<T, TKV, TO, TACC, G0, G1, TEW, int, MODE, VT>(
      c.ctx, o, q, k, v, c.vsl->usual_lod_vp, c.vsl->slot_mapping_vp, p.batch_size,
      p.max_seq_len, c.heads, p.head_dim, c.kv_heads, c.slopes, c.scale, nullptr, smooth, nullptr,
      k_aux, v_aux, nullptr, -1, VT ? p.v_trans_threshold : -1);
}

// Paged decoding with a distance array. This entry takes no slot mapping and no value head size,
// and its context limit is the capacity of one table row: blocks of 128 with 8 per sequence give
// 1024.
template <class T, class TKV, class TO, class TACC, class G0, class G1, class TEW, int MODE>
int with_distance(const DecodeCall& c, TO* o, const T* q, const TKV* k, const TKV* v,
                  const float* distance) {
  const TransformerParam& p = *c.p;
  return ryfa::paged_attention<T, TKV, TO, TACC, G0, G1, TEW, int, MODE>(
      c.ctx, o, q, k, v, c.kv_heads, c.scale, c.block_table, c.vsl->usual_lod_vp.ryx,
      p.page_attn.block_size, p.page_attn.block_size * p.page_attn.max_num_blocks_per_seq,
      c.slopes, c.seq_num, c.heads, p.head_dim, p.page_attn.max_num_blocks_per_seq, nullptr,
      nullptr, nullptr, nullptr, distance, -1);
}

// The sizes the decoding call reads, against its tensors; false refuses.
bool decode_fits(const DecodeCall& c, bool paged, const Tensor* output, const Tensor* smooth) {
  const TransformerParam& p = *c.p;
  const int64_t d = p.head_dim;
  // The count must match the one the chosen call passes on: seq_num for the paged calls,
  // batch_size for the contiguous one.
  const int64_t seqs = paged ? c.seq_num : p.batch_size;
  if (seqs < 0) return true;  // the library refuses a negative count
  if (!holds(c.input, product({seqs, c.heads, d}))) return false;
  // Only the paged output is measured with the value head size, because contiguous() passes
  // head_dim and no separate value size.
  if (!holds(output, product({seqs, c.heads, paged ? value_dim(p) : d}))) return false;
  // The paged check ends here, so smooth and the slot numbers are examined for contiguous caches
  // only.
  if (paged) return holds(p.page_attn.block_table, product({seqs, p.page_attn.max_num_blocks_per_seq}));
  if (smooth != nullptr && !holds(smooth, product({c.heads, d}))) return false;
  // Every host slot names one of the slots both caches hold.
  const VectorParam<int>& slots = c.vsl->slot_mapping_vp;
  // Elements of one slot in either cache. For example, 8 heads * 1024 positions * 64 = 524288, so
  // a cache of 2097152 elements has 4 slots and the slot numbers 0 to 3 pass.
  const int64_t slot = product({c.kv_heads, p.max_seq_len, d});
  // Without a long enough host copy the slots cannot be checked here and the library decides. A
  // slot size of zero, or -1 from an overflow, also leaves here, which keeps the division below
  // from dividing by zero.
  if (slots.cpu == nullptr || slots.len < seqs || slot <= 0) return true;
  // One slot number addresses both caches, so the smaller one sets the limit.
  const int64_t capacity = std::min(c.k_tensor->numel(), c.v_tensor->numel()) / slot;
  for (int64_t s = 0; s < seqs; ++s)
    if (slots.cpu[s] < 0 || slots.cpu[s] >= capacity) return false;
  return true;
}

}  // namespace

// Decodes over separate key and value caches. The path is chosen in a fixed order: distance, then
// paged, then contiguous, with the element types settled at compile time. Only the contiguous path
// hands smooth to the library.
template <typename T, typename TKV, typename TGEMM>
int dmt_decoder_core_attenion_block(DMTContext* xctx, const Tensor* input, Tensor* p_k_cache,
                                    Tensor* p_v_cache, Tensor* output,
                                    const TransformerParam& param, const TransformerVsl& vsl,
                                    const Tensor* smooth) {
  if (xctx == nullptr || input == nullptr || p_k_cache == nullptr || p_v_cache == nullptr ||
      output == nullptr)
    return kInvalid;
  constexpr bool bf16_int8 = is_bf16<T> && is_int8<TKV>;
  DecodeCall c;
  c.ctx = xctx->get_context();
  c.p = &param;
  c.vsl = &vsl;
  c.input = input;
  c.k_tensor = p_k_cache;
  c.v_tensor = p_v_cache;
  c.seq_num = input->get_dim(0);
  if (param.mp_size < 1) return kInvalid;
  c.heads = param.head_num / param.mp_size;
  c.kv_heads = param.kv_head_num / param.mp_size;
  // Zero means "not set" and gives the usual attention scale: a head size of 64 yields 1 / 8 =
  // 0.125.
  c.scale = param.mla_param.scale == 0.0f ? 1.0f / sqrtf(float(param.head_dim))
                                          : param.mla_param.scale;
  const T* smooth_ptr = smooth != nullptr ? smooth->data<T>() : nullptr;
  c.slopes = param.slopes != nullptr ? param.slopes->data<float>() : nullptr;
  float* distance = param.distance != nullptr ? param.distance->data<float>() : nullptr;

  const bool paged = param.use_page_attn;
  // True only together with paging, so the branches below must test it before paged; otherwise the
  // distance would be dropped.
  const bool by_distance = paged && distance != nullptr;
  if constexpr (bf16_int8) {
    // No distance entry exists for these caches; attending without the
    // distance would compute something else than was asked for.
    if (by_distance) return kNotComputed;
    // The contiguous entries for this type pair are both per-channel ones, so a cache without
    // per-channel scales has nothing to run on.
    if (!paged && !param.use_cache_per_channel) return kInvalid;
  }
  // With a slot mapping the library is given the row count of the block table instead of that of
  // the input, and decode_fits measures input and output against it. If the input has 3 rows and
  // the table 8, seq_num becomes 8. The distance entry takes no mapping and keeps the input's
  // count.
  if (paged && !by_distance && vsl.slot_mapping_vp.len > 0) {
    if (param.page_attn.block_table == nullptr) return kInvalid;
    c.seq_num = param.page_attn.block_table->get_dim(0);
  }
  c.block_table = nullptr;
  if (paged) {
    if (param.page_attn.block_table == nullptr) return kInvalid;
    c.block_table = param.page_attn.block_table->data<int>();
  }
  TKV* v = p_v_cache->data<TKV>();
  TKV* k = p_k_cache->data<TKV>();
  const T* q = input->data<T>();
  T* o = output->data<T>();
  // Placed after seq_num has its final value and the block table is known to exist, because the
  // check depends on both.
  if (!decode_fits(c, paged, output, smooth)) return kInvalid;

  if constexpr (bf16_int8) {
    const float *ks = p_k_cache->perchannel_scale(), *vs = p_v_cache->perchannel_scale();
    // In the paged case the two flags pick one of four entries: pc sets the mode to 3 or 0, vt
    // sets the VT argument. The accumulated type TACC is bfloat16 only for pc without vt. The
    // combined test comes first, so each later test can rely on the other flag being off.
    const bool pc = param.use_cache_per_channel, vt = param.use_v_trans;
    if (paged) {
      if (vt && pc)
        return paged_dmt<bfloat16, int8_t, bfloat16, float, int8_wo_t, int8_wo_t, float, true, 3>(
            c, o, q, k, v, ks, vs);
      if (pc)
        return paged_dmt<bfloat16, int8_t, bfloat16, bfloat16, int8_wo_t, int8_wo_t, float, false,
                         3>(c, o, q, k, v, ks, vs);
      if (vt)
        return paged_dmt<bfloat16, int8_t, bfloat16, float, int8_wo_t, int8_wo_t, float, true, 0>(
            c, o, q, k, v, ks, vs);
      return paged_dmt<bfloat16, int8_t, bfloat16, float, int8_wo_t, int8_wo_t, float, false, 0>(
          c, o, q, k, v, ks, vs);
    }
    // Looked up again without const, since contiguous() takes writable scale pointers. Per-channel
    // use is certain here, as the other case was refused above, so both calls use mode 3.
    float *kw = p_k_cache->perchannel_scale(), *vw = p_v_cache->perchannel_scale();
    if (vt)
      return contiguous<bfloat16, int8_t, bfloat16, float, int8_wo_t, int8_wo_t, float, 3, true>(
          c, o, q, k, v, smooth_ptr, kw, vw);
    return contiguous<bfloat16, int8_t, bfloat16, bfloat16, int8_wo_t, int8_wo_t, float, 3, false>(
        c, o, q, k, v, smooth_ptr, kw, vw);
  } else if constexpr (is_int8<TKV>) {
    // float16 queries over int8 caches.
    if (by_distance)
      return with_distance<float16, int8_t, float16, float16, float16, float16, float, 0>(
          c, o, q, k, v, distance);
    // Here the caches' max_data() goes along, not the per-channel scales, and the mode stays 0.
    if (paged)
      return paged_dmt<float16, int8_t, float16, float16, float16, float16, float, false, 0>(
          c, o, q, k, v, p_k_cache->max_data(), p_v_cache->max_data());
    float *kw = p_k_cache->perchannel_scale(), *vw = p_v_cache->perchannel_scale();
    // Without per-channel caches the mode is 0, the matrix types are float16 and use_v_trans is
    // not consulted. The two calls below use mode 3 with int8_wo_t and differ in VT, which decides
    // whether the threshold is forwarded.
    if (!param.use_cache_per_channel)
      return contiguous<float16, int8_t, float16, float16, float16, float16, float16, 0, false>(
          c, o, q, k, v, smooth_ptr, kw, vw);
    if (param.use_v_trans)
      return contiguous<float16, int8_t, float16, float16, int8_wo_t, int8_wo_t, float16, 3, true>(
          c, o, q, k, v, smooth_ptr, kw, vw);
    return contiguous<float16, int8_t, float16, float16, int8_wo_t, int8_wo_t, float16, 3, false>(
        c, o, q, k, v, smooth_ptr, kw, vw);
  } else if constexpr (is_bf16<T>) {
    if (by_distance)
      return with_distance<bfloat16, bfloat16, bfloat16, float, tfloat32, tfloat32, float, 0>(
          c, o, q, k, v, distance);
    if (paged)
      return paged_dmt<bfloat16, bfloat16, bfloat16, float, tfloat32, tfloat32, float, false, 0>(
          c, o, q, k, v, p_k_cache->max_data(), p_v_cache->max_data());
    // Caches that are not quantised have no scales to pass, hence the two nulls.
    return contiguous<bfloat16, bfloat16, bfloat16, float, tfloat32, tfloat32, float, 0, false>(
        c, o, q, k, v, smooth_ptr, nullptr, nullptr);
  } else {
    if (by_distance)
      return with_distance<float16, float16, float16, float16, float16, float16, float, 0>(
          c, o, q, k, v, distance);
    if (paged)
      return paged_dmt<float16, float16, float16, float16, float16, float16, float, false, 0>(
          c, o, q, k, v, p_k_cache->max_data(), p_v_cache->max_data());
    using TEW = std::conditional_t<std::is_same_v<TGEMM, float>, float, float16>;
    // TGEMM matters for float16 caches only on this path, where it chooses float or float16 for
    // TEW. The distance and paged calls above use float in both cases.
    return contiguous<float16, float16, float16, float16, float16, float16, TEW, 0, false>(
        c, o, q, k, v, smooth_ptr, nullptr, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Latent-attention decoding.

template <typename T, typename TKV, typename TGEMM>
int dmt_decoder_core_attenion_block(DMTContext* xctx, const Tensor* q_c, const Tensor* q_r,
                                    Tensor* kv_cache, Tensor* pe_cache, Tensor* output,
                                    const TransformerParam& param, const TransformerVsl& vsl,
                                    const Tensor* smooth) {
  // Int8 caches have no latent path. The whole body is compiled out and the answer is the same for
  // any arguments, null ones included.
  if constexpr (is_int8<TKV>) {
    return kNotComputed;
  } else {
    // pe_cache and q_r may be null at this point: pe_cache decides between the two-cache and
    // one-cache forms, and q_r is required only where the query parts come separately.
    if (xctx == nullptr || q_c == nullptr || kv_cache == nullptr || output == nullptr)
      return kInvalid;
    Context* ctx = xctx->get_context();
    RuntimeGuard* guard = xctx->get_rt_guard();
    const int64_t seq_num = q_c->get_dim(0);
    const MLAParam& mla = param.mla_param;
    const float scale =
        mla.scale == 0.0f ? 1.0f / sqrtf(float(param.head_dim)) : mla.scale;
    if (smooth != nullptr) (void)smooth->data<T>();
    if (param.slopes != nullptr) (void)param.slopes->data<float>();
    // Latent decoding runs on paged caches only and has no distance entry. A distance tensor
    // without data counts as no distance and lets the call go on.
    if (param.distance != nullptr) {
      const float* distance = param.distance->data<float>();
      if (!param.use_page_attn) return kNotComputed;
      if (distance != nullptr) return kInvalid;
    } else if (!param.use_page_attn) {
      return kNotComputed;
    }
    if (param.mp_size < 1) return kInvalid;
    const int64_t heads = param.head_num / param.mp_size;
    const T* pe = pe_cache != nullptr ? pe_cache->data<T>() : nullptr;
    // rank and rope are the sizes of the two query parts per head. The first part must exist,
    // while the second may be empty.
    const int64_t rank = mla.kv_lora_rank, rope = mla.qk_rope_head_dim;
    if (rank < 1 || rope < 0) return kInvalid;
    const PageAttnParam& pa = param.page_attn;
    if (pa.block_table == nullptr) return kInvalid;
    // A negative sequence count skips the size checks and is left to the library.
    const bool table_fits = seq_num < 0 || holds(pa.block_table, product({seq_num, pa.max_num_blocks_per_seq}));
    // The output has the width of the first part alone. With 2 sequences, 4 heads, rank 512 and
    // rope 64 it needs 2 * 4 * 512 = 4096 elements, while the full query has 2 * 4 * 576 = 4608.
    const bool out_fits = seq_num < 0 || holds(output, product({seq_num, heads, rank}));

    // The data pointer decides, not the tensor: a pe_cache that holds no data takes the one-cache
    // path below.
    if (pe != nullptr) {
      // Each cache is matched with its own query part, so a query that already contains both parts
      // cannot be used here.
      if (!mla.qc_qr_separat) {
        std::cerr << "q_c and q_r should be passed separately" << std::endl;
        return kInvalid;
      }
      if (param.is_speculative) {
        std::cerr << "Speculative multi-latent attention does not support separate cache yet"
                  << std::endl;
        return kNotComputed;
      }
      if (q_r == nullptr) return kInvalid;
      const int* table = pa.block_table->data<int>();
      T* pe_w = pe_cache->data<T>();
      T* kv = kv_cache->data<T>();
      const T* qr = q_r->data<T>();
      const T* qc = q_c->data<T>();
      T* o = output->data<T>();
      // The pointers above are only fetched; all sizes are settled here, before the library call
      // is made.
      if (!table_fits || !out_fits ||
          (seq_num >= 0 && (!holds(q_c, product({seq_num, heads, rank})) ||
                            !holds(q_r, product({seq_num, heads, rope})))))
        return kInvalid;
      // An empty slot mapping: latent decoding passes only the block table and the offsets.
      const VectorParam<int> none{nullptr, 0, nullptr};
      if constexpr (is_bf16<T>) {
        return ryfa::multi_latent_attention<bfloat16, bfloat16, bfloat16, bfloat16, tfloat32,
                                            tfloat32, float, int, 0>(
            ctx, o, qc, qr, kv, pe_w, table, vsl.usual_lod_vp, none, seq_num, pa.max_context_len,
            heads, rank, rope, nullptr, scale, pa.block_size, pa.max_num_blocks_per_seq, 0,
            nullptr, nullptr, nullptr, nullptr);
      } else {
        return ryfa::multi_latent_attention<float16, float16, float16, float16, float16, float16,
                                            float, int, 0>(
            ctx, o, qc, qr, kv, pe_w, table, vsl.usual_lod_vp, none, seq_num, pa.max_context_len,
            heads, rank, rope, nullptr, scale, pa.block_size, pa.max_num_blocks_per_seq, 0,
            nullptr, nullptr, nullptr, nullptr);
      }
    }

    // One cache holds both parts. Speculative decoding has no path here:
    // refusing keeps the caller from reading an output nothing wrote.
    if (param.is_speculative) return kNotComputed;
    const bool join = mla.qc_qr_separat;
    if (join && q_r == nullptr) return kInvalid;
    const int64_t width = rank + rope;
    // Separate parts are measured each by its own width, a combined q_c by the full width of rank
    // plus rope.
    const bool q_fits =
        seq_num < 0 || (join ? holds(q_c, product({seq_num, heads, rank})) &&
                                   holds(q_r, product({seq_num, heads, rope}))
                             : holds(q_c, product({seq_num, heads, width})));
    if (!table_fits || !out_fits || !q_fits) return kInvalid;
    // Scratch for the joined query in global memory. It is a local of this branch, so it lives
    // until the attention call below has returned. Only the join fills it; a combined q_c is read
    // directly.
    Tensor q_out(guard, q_c->dtype(), {seq_num, heads, width}, false, false, GM, "");
    check(q_out.raw_data() != nullptr, __FILE__, core_attention_line::kLatentScratch);
    if (join) {
      // Joins along the last axis of q_c, so each head's first part is followed directly by its
      // second: 512 and 64 elements become 576. The order has to stay q_c, then q_r, to match the
      // rank and rope arguments of the call below.
      const int ret = api::concat<T>(ctx, {q_c->data<T>(), q_r->data<T>()}, q_out.data<T>(),
                                     {q_c->shape(), q_r->shape()},
                                     int64_t(q_c->shape().size()) - 1);
      check(ret == 0, __FILE__, core_attention_line::kLatentConcat);
    }
    const int* table = pa.block_table->data<int>();
    T* kv = kv_cache->data<T>();
    const T* q = join ? q_out.data<T>() : q_c->data<T>();
    T* o = output->data<T>();
    const VectorParam<int> none{nullptr, 0, nullptr};
    if constexpr (is_bf16<T>) {
      // This entry differs from the two-cache one: it takes one query and one cache and has one
      // cache type fewer among its template arguments.
      return ryfa::multi_latent_attention<bfloat16, bfloat16, bfloat16, tfloat32, float, int, 0>(
          ctx, o, q, kv, table, vsl.usual_lod_vp, none, seq_num, pa.max_context_len, heads, rank,
          rope, nullptr, scale, pa.block_size, pa.max_num_blocks_per_seq, 0, nullptr, nullptr,
          nullptr);
    } else {
      return ryfa::multi_latent_attention<float16, float16, float16, float16, float, int, 0>(
          ctx, o, q, kv, table, vsl.usual_lod_vp, none, seq_num, pa.max_context_len, heads, rank,
          rope, nullptr, scale, pa.block_size, pa.max_num_blocks_per_seq, 0, nullptr, nullptr,
          nullptr);
    }
  }
}

// The templates are defined in this source file, so other units can link only the combinations
// instantiated here. None of the three types appears in the parameter list, so callers have to
// name them explicitly.
#define DMT_CONTEXT_ATTENTION(T, TKV, TGEMM)                                              \
  template DMT_EXPORT int dmt_context_core_attenion_block<T, TKV, TGEMM>(                 \
      DMTContext*, const Tensor*, const Tensor*, const Tensor*, Tensor*,                  \
      const TransformerParam&, const TransformerVsl&);
#define DMT_DECODER_ATTENTION(T, TKV, TGEMM)                                              \
  template DMT_EXPORT int dmt_decoder_core_attenion_block<T, TKV, TGEMM>(                 \
      DMTContext*, const Tensor*, Tensor*, Tensor*, Tensor*, const TransformerParam&,     \
      const TransformerVsl&, const Tensor*);
// Shares its function name with the decoder macro above; the extra tensor in the parameter list
// selects the latent overload.
#define DMT_LATENT_ATTENTION(T, TKV, TGEMM)                                               \
  template DMT_EXPORT int dmt_decoder_core_attenion_block<T, TKV, TGEMM>(                 \
      DMTContext*, const Tensor*, const Tensor*, Tensor*, Tensor*, Tensor*,               \
      const TransformerParam&, const TransformerVsl&, const Tensor*);

// A new type combination needs a line in this list, and its types must fit one of the branches
// above. For bfloat16 queries both TGEMM choices lead to the same calls. The int8 latent entries
// exist so that callers link, and they return kNotComputed.
DMT_CONTEXT_ATTENTION(bfloat16, int8_t, float)
DMT_CONTEXT_ATTENTION(float16, int8_t, float16)
DMT_CONTEXT_ATTENTION(float16, float16, float16)
DMT_CONTEXT_ATTENTION(float16, float16, float)
DMT_CONTEXT_ATTENTION(bfloat16, bfloat16, bfloat16)
DMT_CONTEXT_ATTENTION(bfloat16, bfloat16, float)

DMT_DECODER_ATTENTION(bfloat16, bfloat16, float)
DMT_DECODER_ATTENTION(bfloat16, bfloat16, bfloat16)
DMT_DECODER_ATTENTION(float16, float16, float16)
DMT_DECODER_ATTENTION(float16, float16, float)
DMT_DECODER_ATTENTION(float16, int8_t, float16)
DMT_DECODER_ATTENTION(bfloat16, int8_t, bfloat16)

DMT_LATENT_ATTENTION(bfloat16, bfloat16, float)
DMT_LATENT_ATTENTION(float16, float16, float16)
DMT_LATENT_ATTENTION(float16, float16, float)
DMT_LATENT_ATTENTION(float16, int8_t, float16)
DMT_LATENT_ATTENTION(bfloat16, int8_t, float)

}  // namespace quarn::ryx::dmtblock
