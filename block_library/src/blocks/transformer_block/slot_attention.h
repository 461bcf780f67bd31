// The attention steps over contiguous per-slot "BHLD" caches that the
// attention-only blocks and the parallel attention/MLP layer share. Each
// makes one call and returns its status, so that the caller checks it at its
// own source line. All sizes are this rank's (layer::Sizes); the tensors'
// element types are tested where their data is first taken.
#pragma once

#include <climits>
#include <cmath>

#include "blocks/rope_block/rotary_block_v1.h"
#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"
#include "infer_ops/seq_cache.h"
#include "layer_common.h"
#include "ryfa/ryfa.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock::layer {

// The library's codes for token-major operands and offset-array lengths.
constexpr int64_t kAttnBlhd = 16;
constexpr int64_t kAttnLvsl = 16;

// The rotary table to rotate with: null without one or when it has no data.
// A table must hold floats (throws at the tensor's typed access).
inline const Tensor* rotary_table(const Tensor* table) {
  if (table == nullptr) return nullptr;
  return table->data<float>() != nullptr ? table : nullptr;
}

// q and k rotated in place, token-major rows of this rank's heads; token t of
// sequence s (rows lod[s] ...) at table row offsets[s] + t, or t without
// offsets. The table's dimension 2 is its position count.
inline int rotate(DMTContext* xctx, Tensor* q, Tensor* k, const Tensor* table, const Sizes& s,
                  const TransformerParam& p, const VectorParam<int>& offsets,
                  const VectorParam<int>& lod) {
  return rotary_embedding_v1<float16, float>(xctx, q, k, q, k, table, s.local_q_heads,
                                             s.local_kv_heads, p.head_dim, table->get_dim(2),
                                             "BLHD", offsets, lod, p.get_pos_emb());
}

// Appends per-slot runs of head-major rows of src to a cache: slot i takes
// rows x_lods[i] .. x_lods[i + 1] at positions from offset[i].
inline int append(api::Context* ctx, const Tensor* src, Tensor* cache,
                  const VectorParam<int>& x_lods, const VectorParam<int>& offset,
                  const TransformerParam& p, const Sizes& s) {
  const float16* x = src->data<float16>();
  float16* y = cache->data<float16>();
  return infer_ops::copycache<float16, int>(ctx, x, y, x_lods, offset, p.max_batch_size,
                                            p.max_seq_len, s.local_kv_heads, p.head_dim, 0, "BHLD");
}

// Each sequence's token-major rows (usual_lod_vp) made head-major in place of
// the sequence, for append.
inline int head_major(api::Context* ctx, const Tensor* src, Tensor* dst, const TransformerParam& p,
                      const TransformerVsl& vsl, const Sizes& s) {
  const float16* x = src->data<float16>();
  float16* y = dst->data<float16>();
  return api::vsl_cache_transpose<float16, int>(ctx, x, y, vsl.usual_lod_vp, int(p.batch_size),
                                                int(p.max_seq_len), int(s.local_kv_heads),
                                                int(p.head_dim));
}

// Decoding: each sequence's query row over its slot's cached positions
// (usual_lod_vp: lengths with the new token; slot_mapping_vp: slots), scaled
// by 1/sqrt(head_dim).
inline int attend_cached(api::Context* ctx, const Tensor* q, const Tensor* k_cache,
                         const Tensor* v_cache, Tensor* out, const TransformerParam& p,
                         const TransformerVsl& vsl, const Sizes& s) {
  const float scale = 1.0f / std::sqrt(float(p.head_dim));
  const float16* kc = k_cache->data<float16>();
  const float16* vc = v_cache->data<float16>();
  const float16* qd = q->data<float16>();
  float16* o = out->data<float16>();
  return ryfa::multihead_attention_trt_llm<float16, float16, float16, float16, float16, float16,
                                           float, int, 0, false>(
      ctx, o, qd, kc, vc, vsl.usual_lod_vp, vsl.slot_mapping_vp, p.batch_size, p.max_seq_len,
      s.local_q_heads, p.head_dim, s.local_kv_heads, nullptr, scale, nullptr, nullptr, nullptr,
      nullptr, nullptr, nullptr, -1, -1);
}

// Prefill: the new tokens of each sequence (usual_lod_vp) over the sequence's
// own new keys and values, causal when the record says so. The scale
// argument 1.0 is the library's 1/sqrt(head_dim).
inline int attend_new(api::Context* ctx, const Tensor* q, const Tensor* k, const Tensor* v,
                      Tensor* out, int64_t longest, const TransformerParam& p,
                      const TransformerVsl& vsl, const Sizes& s) {
  const float16* qd = q->data<float16>();
  const float16* kd = k->data<float16>();
  const float16* vd = v->data<float16>();
  float16* o = out->data<float16>();
  const float16* no_mask = nullptr;
  const float16* no_cache = nullptr;
  return ryfa::flash_attention_context_qelm<float16, float16, float16, float16, float16, float16,
                                            float16, float16, int, 0>(
      ctx, qd, kd, vd, no_mask, o, p.batch_size, longest, longest, s.local_q_heads, p.head_dim,
      s.local_kv_heads, nullptr, vsl.usual_lod_vp, vsl.usual_lod_vp, {}, {}, p.is_casual_mask,
      false, kAttnBlhd, kAttnLvsl, nullptr, nullptr, nullptr, nullptr, -1, no_cache, no_cache,
      nullptr, nullptr, -1, -1, -1, nullptr, 1.0f, -1, -1);
}

// The checks of a per-slot attention call before any device work: rows of
// this rank's query/key/value layout, the caches, the host slots and the
// host per-slot row offsets of the step's appends (`append_lods`, into a
// source of `rows` rows), and the 32-bit counts of the re-ordering.
inline void check_slot_call(const Tensor* k_cache, const Tensor* v_cache, const Sizes& s,
                            const TransformerParam& p, const TransformerVsl& vsl,
                            const VectorParam<int>& append_lods, int64_t rows, const char* file,
                            int line) {
  check(p.batch_size >= 0 && p.batch_size <= INT_MAX && p.max_seq_len <= INT_MAX, file, line);
  check_slot_cache(k_cache, p, s.local_kv_heads, file, line);
  check_slot_cache(v_cache, p, s.local_kv_heads, file, line);
  check_host_slots(vsl.slot_mapping_vp, p.max_batch_size, file, line);
  check_slot_rows(append_lods, p.max_batch_size, rows, file, line);
}

}  // namespace quarn::ryx::dmtblock::layer
