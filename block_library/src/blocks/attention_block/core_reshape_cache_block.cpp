// The cache-write block: the slot form on the paged-cache operator, the
// block-table form on the operator-API library's block-table writer, the
// contiguous form on the per-sequence cache copy (prefill after a head-major
// regrouping). The 2-byte forms share one body: every write is a bit copy.
#include "blocks/attention_block/core_reshape_cache_block.h"

#include <algorithm>
#include <climits>
#include <string>
#include <type_traits>
#include <vector>

#include "attention_sizes.h"
#include "core/check.h"
#include "framework/scratch.h"
#include "infer_ops/paged_cache.h"
#include "infer_ops/seq_cache.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

namespace {

namespace line = reshape_cache_line;
using api::Context;
using attn_sizes::holds;
using attn_sizes::host_rows;
using attn_sizes::product;

bool fits32(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// The sizes every form derives from the record.
struct Sizes {
  int64_t kv_heads;  // this rank's key/value heads
  int64_t head_dim;
  int64_t row;       // kv_heads * head_dim: one token's elements
};

Sizes sizes_of(const TransformerParam& p) {
  check(p.mp_size >= 1, __FILE__, line::kMpSize);
  Sizes s;
  s.kv_heads = p.kv_head_num / p.mp_size;
  s.head_dim = p.head_dim;
  // The writers and the regrouping take these as 32-bit sizes.
  check(fits32(s.kv_heads) && fits32(s.head_dim), __FILE__, line::kSize32);
  s.row = product({s.kv_heads, s.head_dim});
  check(s.row >= 0 && fits32(s.row), __FILE__, line::kSize32);
  return s;
}

void check_tensors(const Tensor* k_buf, const Tensor* v_buf, const Tensor* k_cache,
                   const Tensor* v_cache) {
  check(k_buf != nullptr && v_buf != nullptr && k_cache != nullptr && v_cache != nullptr,
        __FILE__, line::kNullTensor);
}

// A 2-byte element type's data as float16, the type the writers move.
template <class T>
const float16* as_f16(const T* p) {
  static_assert(sizeof(T) == 2);
  return reinterpret_cast<const float16*>(p);
}
template <class T>
float16* as_f16(T* p) {
  static_assert(sizeof(T) == 2);
  return reinterpret_cast<float16*>(p);
}

// Both caches hold `entries` entries of kv heads x `len` positions.
void check_caches(const Tensor* k_cache, const Tensor* v_cache, int64_t entries, int64_t len,
                  const Sizes& s) {
  const int64_t need = product({entries, len, s.row});
  check(holds(k_cache, need) && holds(v_cache, need), __FILE__, line::kCacheSize);
}

// k_buf and v_buf hold `rows` token rows.
void check_inputs(const Tensor* k_buf, const Tensor* v_buf, int64_t rows, const Sizes& s) {
  const int64_t need = product({rows, s.row});
  check(holds(k_buf, need) && holds(v_buf, need), __FILE__, line::kInputRows);
}

// The contiguous form's key copy and value copy read the same two host
// arrays: their device copies are made once, for both, where each call would
// make its own. An array without host entries is handed on as it is (the
// copy reports it).
class SharedArrays {
 public:
  SharedArrays(Context* ctx, const VectorParam<int>& a, const VectorParam<int>& b)
      : guard_(ctx), a_(on_device(a)), b_(on_device(b)) {}
  const VectorParam<int>& a() const { return a_; }
  const VectorParam<int>& b() const { return b_; }

 private:
  VectorParam<int> on_device(const VectorParam<int>& v) {
    if (v.ryx != nullptr || v.cpu == nullptr || v.len < 1) return v;
    const VectorParam<int> d = v.to_ryx(guard_);
    return d.ryx != nullptr ? d : v;
  }
  api::ctx_guard guard_;
  VectorParam<int> a_, b_;
};

// The host arrays of the block-table writer: sequence s brings the rows
// offsets[s] .. offsets[s+1] - 1 to positions start[s] onward of table row
// rows[s] = s. One buffer holds all three (offsets, then start, then rows):
// the block builds them on every decoding step, where three arrays cost
// three allocations and their frees. The buffer is the calling thread's,
// kept from call to call (the writer copies the arrays before it returns):
// a step's arrays have the same length every step, and a buffer of its own
// cost each call an allocation, its zeroing and its free.
class TableWrite {
 public:
  TableWrite(const TransformerParam& p, const TransformerVsl& vsl, bool is_context);
  VectorParam<int> offsets() const { return {a_.data(), batch_ + 1, nullptr}; }
  VectorParam<int> start() const { return {a_.data() + batch_ + 1, batch_, nullptr}; }
  VectorParam<int> rows() const { return {a_.data() + 2 * batch_ + 1, batch_, nullptr}; }

 private:
  static std::vector<int>& kept() {
    thread_local std::vector<int> a;
    return a;
  }

  int64_t batch_;
  std::vector<int>& a_;
};

TableWrite::TableWrite(const TransformerParam& p, const TransformerVsl& vsl, bool is_context)
    : batch_(p.batch_size), a_(kept()) {
  check(batch_ >= 1 && batch_ < INT_MAX, __FILE__, line::kHostArrays);
  const VectorParam<int>& lod = vsl.usual_lod_vp;
  check(lod.cpu != nullptr && lod.len >= (is_context ? batch_ + 1 : batch_), __FILE__,
        line::kHostArrays);
  const size_t b = size_t(batch_);
  a_.resize(3 * b + 1);
  int* offsets = a_.data();
  int* start = offsets + b + 1;
  int* rows = start + b;
  for (size_t s = 0; s < b; ++s) rows[s] = int(s);
  if (is_context) {
    std::copy(lod.cpu, lod.cpu + b + 1, offsets);
    std::fill(start, start + b, 0);
    return;
  }
  // Decoding: one token per sequence, the last position of its sequence.
  check(*std::min_element(lod.cpu, lod.cpu + b) >= 1, __FILE__, line::kHostArrays);
  for (size_t s = 0; s <= b; ++s) offsets[s] = int(s);
  for (size_t s = 0; s < b; ++s) start[s] = lod.cpu[s] - 1;
}

template <class T>
int write_through_table(Context* ctx, const Tensor* k_buf, const Tensor* v_buf, Tensor* k_cache,
                        Tensor* v_cache, const TransformerParam& p, const TransformerVsl& vsl,
                        bool is_context, const Sizes& s) {
  const Tensor* table_t = p.page_attn.block_table;
  check(table_t != nullptr, __FILE__, line::kNullTensor);
  const int* table = table_t->data<int>();
  T* vc = v_cache->data<T>();
  T* kc = k_cache->data<T>();
  const T* v = v_buf->data<T>();
  const T* k = k_buf->data<T>();
  const TableWrite w(p, vsl, is_context);
  const int64_t mbps = p.page_attn.max_num_blocks_per_seq;
  // The writer reads row r < the table's rows, max_num_blocks_per_seq ids
  // each.
  const int64_t table_rows = table_t->shape().empty() ? 0 : table_t->get_dim(0);
  check(holds(table_t, product({table_rows, mbps})), __FILE__, line::kTableShape);
  const VectorParam<int> offsets = w.offsets();
  check_inputs(k_buf, v_buf, host_rows(offsets, p.batch_size), s);
  // k_buf is token-major: "BLHD".
  const int ret = api::reshape_cached_kv_v2<float16, float16, int>(
      ctx, as_f16(k), as_f16(v), as_f16(kc), as_f16(vc), table, offsets, w.start(), w.rows(),
      p.batch_size, s.kv_heads, s.head_dim, table_rows, p.page_attn.block_size, mbps, "BLHD",
      "HLD", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  check(ret == 0, __FILE__, is_context ? line::kContextTable : line::kDecoderTable);
  return ret;
}

template <class T>
int context_write(DMTContext* xctx, const Tensor* k_buf, const Tensor* v_buf, Tensor* k_cache,
                  Tensor* v_cache, const TransformerParam& p, const TransformerVsl& vsl) {
  check_tensors(k_buf, v_buf, k_cache, v_cache);
  const int64_t seq_sum = k_buf->get_dim(0);
  check(fits32(seq_sum), __FILE__, line::kSize32);
  const Sizes s = sizes_of(p);
  Context* ctx = xctx->get_context();
  if (p.use_page_attn) return write_through_table<T>(ctx, k_buf, v_buf, k_cache, v_cache, p, vsl, true, s);

  check(fits32(p.batch_size) && fits32(p.max_seq_len) && fits32(p.max_batch_size), __FILE__,
        line::kSize32);
  // Every element type is tested before anything is enqueued.
  float16* vc = as_f16(v_cache->data<T>());
  float16* kc = as_f16(k_cache->data<T>());
  const float16* v = as_f16(v_buf->data<T>());
  const float16* k = as_f16(k_buf->data<T>());
  check_caches(k_cache, v_cache, p.max_batch_size, p.max_seq_len, s);
  check_inputs(k_buf, v_buf, seq_sum, s);
  // The regrouping writes, and the copies read, rows the offsets name: they
  // must lie within the seq_sum rows of the scratch.
  const int64_t lod_rows = host_rows(vsl.usual_lod_vp, p.batch_size);
  const int64_t copy_rows = host_rows(vsl.slot_seq_lod_vp, p.max_batch_size);
  check(lod_rows <= seq_sum && copy_rows <= seq_sum, __FILE__, line::kInputRows);
  RuntimeGuard* guard = xctx->get_rt_guard();
  Tensor k_t(guard, k_buf->dtype(), {seq_sum, s.row}, false, false, GM, "");
  Tensor v_t(guard, v_buf->dtype(), {seq_sum, s.row}, false, false, GM, "");
  check(seq_sum == 0 || (k_t.raw_data() != nullptr && v_t.raw_data() != nullptr), __FILE__,
        line::kScratch);
  const int batch = int(p.batch_size), msl = int(p.max_seq_len), heads = int(s.kv_heads),
            hd = int(s.head_dim);
  float16* kt = as_f16(k_t.unsafe_data<T>());
  float16* vt = as_f16(v_t.unsafe_data<T>());
  int ret = api::vsl_cache_transpose<float16, int>(ctx, k, kt, vsl.usual_lod_vp, batch, msl,
                                                   heads, hd);
  check(ret == 0, __FILE__, line::kContextTransposeK);
  ret = api::vsl_cache_transpose<float16, int>(ctx, v, vt, vsl.usual_lod_vp, batch, msl, heads,
                                               hd);
  check(ret == 0, __FILE__, line::kContextTransposeV);
  const SharedArrays arrays(ctx, vsl.slot_seq_lod_vp, vsl.input_or_offset_vp);
  ret = infer_ops::copycache<float16, int>(ctx, kt, kc, arrays.a(), arrays.b(), p.max_batch_size,
                                           p.max_seq_len, s.kv_heads, s.head_dim, 0, "BHLD");
  check(ret == 0, __FILE__, line::kContextCopyK);
  ret = infer_ops::copycache<float16, int>(ctx, vt, vc, arrays.a(), arrays.b(), p.max_batch_size,
                                           p.max_seq_len, s.kv_heads, s.head_dim, 0, "BHLD");
  check(ret == 0, __FILE__, line::kContextCopyV);
  return ret;
}

template <class T>
int decoder_write(DMTContext* xctx, const Tensor* k_buf, const Tensor* v_buf, Tensor* k_cache,
                  Tensor* v_cache, const TransformerParam& p, const TransformerVsl& vsl) {
  check_tensors(k_buf, v_buf, k_cache, v_cache);
  const Sizes s = sizes_of(p);
  Context* ctx = xctx->get_context();
  if (p.use_page_attn) return write_through_table<T>(ctx, k_buf, v_buf, k_cache, v_cache, p, vsl, false, s);

  check(fits32(p.max_seq_len) && fits32(p.max_batch_size), __FILE__, line::kSize32);
  float16* vc = as_f16(v_cache->data<T>());
  float16* kc = as_f16(k_cache->data<T>());
  const float16* v = as_f16(v_buf->data<T>());
  const float16* k = as_f16(k_buf->data<T>());
  check_caches(k_cache, v_cache, p.max_batch_size, p.max_seq_len, s);
  // The "BHLD" copy reads an entry's rows head-major, which is a token-major
  // row only for a single token: more than one token per entry would land
  // scrambled. The offsets are checked on the host.
  const VectorParam<int>& rows = vsl.input_or_offset_vp;
  const int64_t entries = p.max_batch_size;
  check(entries >= 0 && rows.cpu != nullptr && rows.len >= entries + 1, __FILE__,
        line::kHostArrays);
  for (int64_t i = 0; i < entries; ++i)
    check(rows.cpu[i + 1] - rows.cpu[i] <= 1, __FILE__, line::kMultiToken);
  check_inputs(k_buf, v_buf, host_rows(rows, entries), s);
  const SharedArrays arrays(ctx, rows, vsl.slot_seq_lod_vp);
  int ret = infer_ops::copycache<float16, int>(ctx, k, kc, arrays.a(), arrays.b(), entries,
                                               p.max_seq_len, s.kv_heads, s.head_dim, 0, "BHLD");
  check(ret == 0, __FILE__, line::kDecoderCopyK);
  ret = infer_ops::copycache<float16, int>(ctx, v, vc, arrays.a(), arrays.b(), entries,
                                           p.max_seq_len, s.kv_heads, s.head_dim, 0, "BHLD");
  check(ret == 0, __FILE__, line::kDecoderCopyV);
  return ret;
}

// The slot form: every token to its slot, whatever the phase.
template <class TX, class TKV>
inline int apply_slot_reshape_cache(DMTContext* xctx, const Tensor* k_buf, const Tensor* v_buf,
                                    Tensor* k_cache, Tensor* v_cache, const TransformerParam& p) {
  static_assert(std::is_same_v<TX, TKV>, "the slot write copies bit for bit");
  if (!p.use_page_attn) return 1;
  check_tensors(k_buf, v_buf, k_cache, v_cache);
  const int64_t num_tokens = k_buf->get_dim(0);
  check(fits32(num_tokens), __FILE__, line::kSize32);
  const Sizes s = sizes_of(p);
  TKV* vc = v_cache->data<TKV>();
  TKV* kc = k_cache->data<TKV>();
  const TX* v = v_buf->data<TX>();
  const TX* k = k_buf->data<TX>();
  check_caches(k_cache, v_cache, p.page_attn.block_num, p.page_attn.block_size, s);
  check_inputs(k_buf, v_buf, num_tokens, s);
  const int ret = infer_ops::reshape_and_cache<TX, int>(
      xctx->get_context(), k, v, kc, vc, p.page_attn.slot_mapping, num_tokens,
      p.page_attn.block_num, s.kv_heads, s.head_dim, s.head_dim, p.page_attn.block_size);
  check(ret == 0, __FILE__, line::kSlot);
  return ret;
}

}  // namespace

template <typename T, typename TKV>
int apply_context_reshape_cache(DMTContext* xctx, const Tensor* k_buf, const Tensor* v_buf,
                                Tensor* k_cache, Tensor* v_cache, const TransformerParam& param,
                                const TransformerVsl& vsl) {
  static_assert(std::is_same_v<T, TKV>);
  return context_write<T>(xctx, k_buf, v_buf, k_cache, v_cache, param, vsl);
}

template <typename T, typename TKV>
int apply_decoder_reshape_cache(DMTContext* xctx, const Tensor* k_buf, const Tensor* v_buf,
                                Tensor* k_cache, Tensor* v_cache, const TransformerParam& param,
                                const TransformerVsl& vsl) {
  static_assert(std::is_same_v<T, TKV>);
  return decoder_write<T>(xctx, k_buf, v_buf, k_cache, v_cache, param, vsl);
}

template <typename TX, typename TKV>
int dmt_core_reshape_cache_block(DMTContext* xctx, const Tensor* k_buf, const Tensor* v_buf,
                                 Tensor* k_cache, Tensor* v_cache, bool is_context,
                                 const TransformerParam& param, const TransformerVsl& vsl) {
  if (param.page_attn.slot_mapping != nullptr)
    return apply_slot_reshape_cache<TX, TKV>(xctx, k_buf, v_buf, k_cache, v_cache, param);
  return is_context ? context_write<TX>(xctx, k_buf, v_buf, k_cache, v_cache, param, vsl)
                    : decoder_write<TX>(xctx, k_buf, v_buf, k_cache, v_cache, param, vsl);
}

template DMT_EXPORT int dmt_core_reshape_cache_block<float16, float16>(
    DMTContext*, const Tensor*, const Tensor*, Tensor*, Tensor*, bool, const TransformerParam&,
    const TransformerVsl&);
template DMT_EXPORT int dmt_core_reshape_cache_block<bfloat16, bfloat16>(
    DMTContext*, const Tensor*, const Tensor*, Tensor*, Tensor*, bool, const TransformerParam&,
    const TransformerVsl&);
template DMT_EXPORT int apply_context_reshape_cache<float16, float16>(
    DMTContext*, const Tensor*, const Tensor*, Tensor*, Tensor*, const TransformerParam&,
    const TransformerVsl&);
template DMT_EXPORT int apply_decoder_reshape_cache<float16, float16>(
    DMTContext*, const Tensor*, const Tensor*, Tensor*, Tensor*, const TransformerParam&,
    const TransformerVsl&);

}  // namespace quarn::ryx::dmtblock
