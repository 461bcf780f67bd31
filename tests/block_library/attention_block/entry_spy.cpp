// The spy's definitions: one per instantiation of the attention library that
// the blocks call. The program exports them, so the block library's calls
// bind here first.
#include "entry_spy.h"

#include <dlfcn.h>

#include <mutex>

#include "ryfa/ryfa.h"

namespace entry_spy {
namespace {
// record and clear hold this lock while they change recorded, so spies entered from several
// threads at once append whole entries one after another. calls() doesn't take it, which leaves
// the reader to choose a moment when nothing is being recorded.
std::mutex mu;
// Entries stand in the order in which their record calls got the lock, and they stay until clear
// runs. The list belongs to the whole process and not to one test, so code that counts entries or
// looks at the first one has to clear beforehand, or it also sees what earlier blocks left behind.
std::vector<Call> recorded;
}  // namespace

// Returns the live vector and not a snapshot. A later clear empties what the caller is looking at,
// and a later record may reallocate the storage, which invalidates references and iterators to its
// elements. Finish reading, or copy the vector, before running the next block. The spies record on
// the calling thread before they forward, so an entry is in place once the spied call has
// returned, without a wait on the device stream.
const std::vector<Call>& calls() { return recorded; }
// Run this right before the block under test. It forgets recorded calls only: the library pointers
// that the spies have looked up are kept in their own statics and remain valid for later calls.
void clear() {
  std::lock_guard<std::mutex> lock(mu);
  recorded.clear();
}
// Takes the entry by value. The spies pass a named Call, so the copy is made before the lock is
// taken, and under the lock there is just a move into the vector, plus a reallocation when it is
// full.
void record(Call c) {
  std::lock_guard<std::mutex> lock(mu);
  recorded.push_back(std::move(c));
}

// The library's definition of the symbol whose spy lies at `self`.
template <class F>
F next(F self) {
  // Works in two steps: dladdr turns the spy's own address into its mangled symbol name, and dlsym
  // then looks for that name in the objects loaded later. Taking the name from the address saves
  // writing out mangled names by hand. Since the name encodes the template arguments, each
  // instantiation finds its own counterpart, and a spy for one set of types can't forward to the
  // library's code for another.
  Dl_info info{};
  // dladdr returns 0 when the address lies in no loaded object, and leaves dli_sname null when no
  // symbol in the dynamic table matches the address. The second happens if the spy isn't exported,
  // so this lookup depends on SPY_EXPORT and on the program being linked with its symbols
  // exported.
  if (dladdr(reinterpret_cast<void*>(self), &info) == 0 || info.dli_sname == nullptr) return nullptr;
  // RTLD_NEXT starts the search after the object that contains this call. A default search would
  // find the program's own spy first, and the spy would then call itself without end. For the same
  // reason this function has to live in the same object as the spies. The result is null if no
  // later object exports the name. The cast back to F holds because the spy specializes the very
  // template that the library instantiates, so both have one signature.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, info.dli_sname));
}

}  // namespace entry_spy

namespace quarn::ryx::ryfa {

using entry_spy::Call;
using entry_spy::next;
using entry_spy::record;

// Keeps a spy in the dynamic symbol table even when the build hides symbols by default. Two things
// rest on that: the loader can bind the block library's calls to the spy, and dladdr in next can
// find its name. A hidden spy would still compile, but it would record nothing from the blocks.
#define SPY_EXPORT __attribute__((visibility("default")))

// Defines a full specialization, which is an ordinary function with a symbol of its own, so its
// parameter list must match the primary template exactly. The call is recorded before it is
// forwarded, so one that returns an error is still listed. The library pointer is a function-local
// static: it is looked up on the first call, once per instantiation, with the thread-safe
// initialization of C++11. Arguments and return value pass through unchanged, so the block
// computes as it would without the spy. The macros further down follow the same pattern for the
// other entry points.
#define SPY_PREFILL(TQ, TK, TV, TB, TO, G0, G1, TEW, MODE)                                       \
  template <>                                                                                   \
  SPY_EXPORT int flash_attention_context_qelm<TQ, TK, TV, TB, TO, G0, G1, TEW, int, MODE>(      \
      api::Context * ctx, const TQ* q, const TK* k, const TV* v, const TB* mask, TO* o,         \
      int64_t batch, int64_t max_q_len, int64_t max_kv_len, int64_t head_num, int64_t head_dim, \
      int64_t kv_head_num, const float* alibi_slopes, const api::VectorParam<int>& q_lod,       \
      const api::VectorParam<int>& kv_lod, const std::vector<int64_t>& mask_shape,              \
      const std::vector<int64_t>& alibi_slopes_shape, bool is_causal, bool is_qkv_fusion,       \
      int64_t qkv_layout, int64_t vsl_type, const float* q_max, const float* k_max,             \
      const float* v_max, float* o_max, int64_t vo_head_dim, const TK* k_cache,                 \
      const TV* v_cache, const float* k_cache_scale, const float* v_cache_scale,                \
      int64_t block_size, int64_t max_blocks_per_seq, int64_t prefill_len,                      \
      const int* block_table, float scale, int64_t r0, int64_t r1) {                            \
    auto self = &flash_attention_context_qelm<TQ, TK, TV, TB, TO, G0, G1, TEW, int, MODE>;      \
    Call c;                                                                                     \
    c.entry = "prefill<" #TQ "," #TK "," #TV "," #TB "," #TO "," #G0 "," #G1 "," #TEW "," #MODE ">"; \
    c.scale = scale;                                                                            \
    c.causal = is_causal;                                                                       \
    c.mask = mask != nullptr;                                                                   \
    c.kv_lod = kv_lod.cpu;                                                                      \
    c.heads = head_num;                                                                         \
    c.kv_heads = kv_head_num;                                                                   \
    record(c);                                                                                  \
    static const auto real = next(self);                                                        \
    return real(ctx, q, k, v, mask, o, batch, max_q_len, max_kv_len, head_num, head_dim,        \
                kv_head_num, alibi_slopes, q_lod, kv_lod, mask_shape, alibi_slopes_shape,       \
                is_causal, is_qkv_fusion, qkv_layout, vsl_type, q_max, k_max, v_max, o_max,     \
                vo_head_dim, k_cache, v_cache, k_cache_scale, v_cache_scale, block_size,        \
                max_blocks_per_seq, prefill_len, block_table, scale, r0, r1);                   \
  }

// Each line makes one spy, and its arguments, as spelled here, become the entry text: this one
// records "prefill<bfloat16,int8_t,int8_t,bfloat16,bfloat16,tfloat32,tfloat32,float,1>". The fixed
// int index type isn't part of the text. Renaming a type here changes the strings that tests
// compare. An instantiation without a line goes straight to the library and leaves no entry. The
// macros also fill different fields: prefill sets no seq_num, and the distance spy sets just scale
// and seq_num, so its heads keep whatever a fresh Call holds.
SPY_PREFILL(bfloat16, int8_t, int8_t, bfloat16, bfloat16, tfloat32, tfloat32, float, 1)
SPY_PREFILL(bfloat16, int8_t, int8_t, bfloat16, bfloat16, tfloat32, tfloat32, float, 3)
SPY_PREFILL(float16, int8_t, int8_t, float16, float16, float16, float16, float16, 1)
SPY_PREFILL(float16, int8_t, int8_t, float16, float16, float16, float16, float16, 3)
SPY_PREFILL(float16, float16, float16, float16, float16, float16, float16, float16, 0)
SPY_PREFILL(float16, float16, float16, float, float16, float16, float, float, 0)
SPY_PREFILL(bfloat16, bfloat16, bfloat16, float, bfloat16, tfloat32, tfloat32, float, 0)
SPY_PREFILL(bfloat16, bfloat16, bfloat16, bfloat16, bfloat16, float16, float16, float16, 0)

#define SPY_PAGED(T, TKV, TO, TACC, G0, G1, TEW, VT, MODE)                                       \
  template <>                                                                                   \
  SPY_EXPORT int paged_attention_dmt<T, TKV, TO, TACC, G0, G1, TEW, int, VT, MODE>(             \
      api::Context * ctx, TO* o, const T* q, const T* k, const T* v, const TKV* k_cache,        \
      const TKV* v_cache, int64_t kv_head_num, float scale, const int* block_table,             \
      const api::VectorParam<int>& seq_lens, const api::VectorParam<int>& slot_mapping,         \
      int64_t block_size, int64_t max_context_len, const float* alibi_slopes, int64_t seq_num,  \
      int64_t head_num, int64_t head_dim, int64_t max_blocks_per_seq, const T* r0, const T* r1, \
      const float* q_max, const float* k_aux, const float* v_aux, const T* r2, const T* r3,     \
      const T* r4, const T* r5, float* o_max, int64_t vo_head_dim) {                            \
    auto self = &paged_attention_dmt<T, TKV, TO, TACC, G0, G1, TEW, int, VT, MODE>;             \
    Call c;                                                                                     \
    c.entry = "paged<" #T "," #TKV "," #TO "," #TACC "," #G0 "," #G1 "," #TEW "," #VT "," #MODE ">"; \
    c.scale = scale;                                                                            \
    c.seq_num = seq_num;                                                                        \
    c.heads = head_num;                                                                         \
    c.kv_heads = kv_head_num;                                                                   \
    record(c);                                                                                  \
    static const auto real = next(self);                                                        \
    return real(ctx, o, q, k, v, k_cache, v_cache, kv_head_num, scale, block_table, seq_lens,   \
                slot_mapping, block_size, max_context_len, alibi_slopes, seq_num, head_num,     \
                head_dim, max_blocks_per_seq, r0, r1, q_max, k_aux, v_aux, r2, r3, r4, r5,      \
                o_max, vo_head_dim);                                                            \
  }

SPY_PAGED(bfloat16, bfloat16, bfloat16, float, tfloat32, tfloat32, float, false, 0)
SPY_PAGED(bfloat16, int8_t, bfloat16, bfloat16, int8_wo_t, int8_wo_t, float, false, 3)
SPY_PAGED(bfloat16, int8_t, bfloat16, float, int8_wo_t, int8_wo_t, float, false, 0)
SPY_PAGED(bfloat16, int8_t, bfloat16, float, int8_wo_t, int8_wo_t, float, true, 0)
SPY_PAGED(bfloat16, int8_t, bfloat16, float, int8_wo_t, int8_wo_t, float, true, 3)
SPY_PAGED(float16, float16, float16, float16, float16, float16, float, false, 0)
SPY_PAGED(float16, int8_t, float16, float16, float16, float16, float, false, 0)

#define SPY_SLOTS(T, TKV, TO, TACC, G0, G1, TEW, MODE, VT)                                       \
  template <>                                                                                   \
  SPY_EXPORT int multihead_attention_trt_llm<T, TKV, TO, TACC, G0, G1, TEW, int, MODE, VT>(     \
      api::Context * ctx, TO* o, const T* q, const TKV* k_cache, const TKV* v_cache,            \
      const api::VectorParam<int>& seq_lens, const api::VectorParam<int>& slot_mapping,         \
      int64_t batch, int64_t max_seq_len, int64_t head_num, int64_t head_dim,                   \
      int64_t kv_head_num, const float* alibi_slopes, float scale, const T* r0,                 \
      const T* smooth, const float* r1, float* k_aux, float* v_aux, float* r2, int64_t r3,      \
      int64_t v_trans_threshold) {                                                              \
    auto self = &multihead_attention_trt_llm<T, TKV, TO, TACC, G0, G1, TEW, int, MODE, VT>;     \
    Call c;                                                                                     \
    c.entry = "slots<" #T "," #TKV "," #TO "," #TACC "," #G0 "," #G1 "," #TEW "," #MODE "," #VT ">"; \
    c.scale = scale;                                                                            \
    c.seq_num = batch;                                                                          \
    c.heads = head_num;                                                                         \
    c.kv_heads = kv_head_num;                                                                   \
    c.v_trans_threshold = v_trans_threshold;                                                    \
    c.smooth = smooth != nullptr;                                                               \
    record(c);                                                                                  \
    static const auto real = next(self);                                                        \
    return real(ctx, o, q, k_cache, v_cache, seq_lens, slot_mapping, batch, max_seq_len,        \
                head_num, head_dim, kv_head_num, alibi_slopes, scale, r0, smooth, r1, k_aux,    \
                v_aux, r2, r3, v_trans_threshold);                                              \
  }

SPY_SLOTS(bfloat16, bfloat16, bfloat16, float, tfloat32, tfloat32, float, 0, false)
SPY_SLOTS(bfloat16, int8_t, bfloat16, bfloat16, int8_wo_t, int8_wo_t, float, 3, false)
SPY_SLOTS(bfloat16, int8_t, bfloat16, float, int8_wo_t, int8_wo_t, float, 3, true)
SPY_SLOTS(float16, float16, float16, float16, float16, float16, float, 0, false)
SPY_SLOTS(float16, float16, float16, float16, float16, float16, float16, 0, false)
SPY_SLOTS(float16, int8_t, float16, float16, float16, float16, float16, 0, false)
SPY_SLOTS(float16, int8_t, float16, float16, int8_wo_t, int8_wo_t, float16, 3, false)
SPY_SLOTS(float16, int8_t, float16, float16, int8_wo_t, int8_wo_t, float16, 3, true)

#define SPY_DISTANCE(T, TKV, TO, TACC, G0, G1, TEW, MODE)                                        \
  template <>                                                                                   \
  SPY_EXPORT int paged_attention<T, TKV, TO, TACC, G0, G1, TEW, int, MODE>(                     \
      api::Context * ctx, TO* o, const T* q, const TKV* k_cache, const TKV* v_cache,            \
      int64_t kv_head_num, float scale, const int* block_table, const int* seq_lens,            \
      int64_t block_size, int64_t max_context_len, const float* alibi_slopes, int64_t seq_num,  \
      int64_t head_num, int64_t head_dim, int64_t max_blocks_per_seq, const float* q_max,       \
      const float* k_max, const float* v_max, float* o_max, const float* distance,              \
      int64_t reserved) {                                                                       \
    auto self = &paged_attention<T, TKV, TO, TACC, G0, G1, TEW, int, MODE>;                     \
    Call c;                                                                                     \
    c.entry = "distance<" #T "," #TKV "," #TO "," #TACC "," #G0 "," #G1 "," #TEW "," #MODE ">";  \
    c.scale = scale;                                                                            \
    c.seq_num = seq_num;                                                                        \
    record(c);                                                                                  \
    static const auto real = next(self);                                                        \
    return real(ctx, o, q, k_cache, v_cache, kv_head_num, scale, block_table, seq_lens,         \
                block_size, max_context_len, alibi_slopes, seq_num, head_num, head_dim,         \
                max_blocks_per_seq, q_max, k_max, v_max, o_max, distance, reserved);            \
  }

SPY_DISTANCE(bfloat16, bfloat16, bfloat16, float, tfloat32, tfloat32, float, 0)
SPY_DISTANCE(float16, float16, float16, float16, float16, float16, float, 0)
SPY_DISTANCE(float16, int8_t, float16, float16, float16, float16, float, 0)

#define SPY_LATENT4(TQ, TKV, TPE, TO, G0, G1, TEW)                                               \
  template <>                                                                                   \
  SPY_EXPORT int multi_latent_attention<TQ, TKV, TPE, TO, G0, G1, TEW, int, 0>(                 \
      api::Context * ctx, TO* o, const TQ* q_c, const TQ* q_r, const TKV* kv_cache,             \
      const TPE* pe_cache, const int* block_table, const api::VectorParam<int>& seq_lens,       \
      const api::VectorParam<int>& reserved_lens, int64_t seq_num, int64_t max_context_len,     \
      int64_t head_num, int64_t kv_lora_rank, int64_t rope_dim, const float* r0, float scale,   \
      int64_t block_size, int64_t max_blocks_per_seq, int64_t r1, const float* r2,              \
      const float* r3, const float* r4, float* r5) {                                            \
    auto self = &multi_latent_attention<TQ, TKV, TPE, TO, G0, G1, TEW, int, 0>;                 \
    Call c;                                                                                     \
    c.entry = "latent4<" #TQ "," #TKV "," #TPE "," #TO "," #G0 "," #G1 "," #TEW ">";            \
    c.scale = scale;                                                                            \
    c.seq_num = seq_num;                                                                        \
    c.heads = head_num;                                                                         \
    record(c);                                                                                  \
    static const auto real = next(self);                                                        \
    return real(ctx, o, q_c, q_r, kv_cache, pe_cache, block_table, seq_lens, reserved_lens,     \
                seq_num, max_context_len, head_num, kv_lora_rank, rope_dim, r0, scale,          \
                block_size, max_blocks_per_seq, r1, r2, r3, r4, r5);                            \
  }

SPY_LATENT4(bfloat16, bfloat16, bfloat16, bfloat16, tfloat32, tfloat32, float)
SPY_LATENT4(float16, float16, float16, float16, float16, float16, float)

#define SPY_LATENT2(TQ, TKV, TO, G, TEW)                                                         \
  template <>                                                                                   \
  SPY_EXPORT int multi_latent_attention<TQ, TKV, TO, G, TEW, int, 0>(                           \
      api::Context * ctx, TO* o, const TQ* q, const TKV* kv_cache, const int* block_table,      \
      const api::VectorParam<int>& seq_lens, const api::VectorParam<int>& reserved_lens,        \
      int64_t seq_num, int64_t max_context_len, int64_t head_num, int64_t kv_lora_rank,         \
      int64_t rope_dim, const float* r0, float scale, int64_t block_size,                       \
      int64_t max_blocks_per_seq, int64_t r1, const float* r2, const float* r3, float* r4) {    \
    auto self = &multi_latent_attention<TQ, TKV, TO, G, TEW, int, 0>;                           \
    Call c;                                                                                     \
    c.entry = "latent2<" #TQ "," #TKV "," #TO "," #G "," #TEW ">";                              \
    c.scale = scale;                                                                            \
    c.seq_num = seq_num;                                                                        \
    c.heads = head_num;                                                                         \
    record(c);                                                                                  \
    static const auto real = next(self);                                                        \
    return real(ctx, o, q, kv_cache, block_table, seq_lens, reserved_lens, seq_num,             \
                max_context_len, head_num, kv_lora_rank, rope_dim, r0, scale, block_size,       \
                max_blocks_per_seq, r1, r2, r3, r4);                                            \
  }

SPY_LATENT2(bfloat16, bfloat16, bfloat16, tfloat32, float)
SPY_LATENT2(float16, float16, float16, float16, float)

}  // namespace quarn::ryx::ryfa
