// What the decoder layers share: their switches, the sizes of one call with
// the tests that keep the callees inside the caller's buffers, the host scans
// of the per-slot batch descriptions, and the row-parallel bias that must
// enter a rank sum once.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/check.h"
#include "core/dist/distribution.h"
#include "core/param.h"
#include "core/tensor.h"
#include "ryxcl/ryxcl.h"

namespace quarn::ryx::dmtblock::layer {

// The variable holds exactly `want`; unset is false.
inline bool env_is(const char* name, const char* want) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, want) == 0;
}

// a * b, throwing (at the caller's line) when it leaves int64.
inline int64_t mul(int64_t a, int64_t b, const char* file, int line) {
  int64_t r = 0;
  check(!__builtin_mul_overflow(a, b, &r), file, line);
  return r;
}

// The widths of one call. The local ones are this rank's share; mp_size
// divides both head counts, so every local width is exact.
struct Sizes {
  int64_t m = 0;               // token rows
  int64_t q_hidden = 0;        // head_num * head_dim: the residual width
  int64_t kv_hidden = 0;       // kv_head_num * head_dim
  int64_t local_qkv = 0;       // this rank's QKV projection width
  int64_t local_q = 0;
  int64_t local_kv = 0;
  int64_t local_q_heads = 0;
  int64_t local_kv_heads = 0;
};

// The sizes of param for m rows; throws at `line` of `file` for head counts
// or a head size below 1, an mp_size below 1 or not dividing both head
// counts, or widths that leave the 32-bit sizes the row operators take.
inline Sizes sizes_of(int64_t m, const TransformerParam& p, const char* file, int line) {
  check(m >= 0 && m <= INT_MAX, file, line);
  check(p.head_num >= 1 && p.kv_head_num >= 1 && p.head_dim >= 1, file, line);
  check(p.mp_size >= 1 && p.head_num % p.mp_size == 0 && p.kv_head_num % p.mp_size == 0, file,
        line);
  Sizes s;
  s.m = m;
  s.q_hidden = mul(p.head_num, p.head_dim, file, line);
  s.kv_hidden = mul(p.kv_head_num, p.head_dim, file, line);
  check(s.q_hidden <= INT_MAX && s.kv_hidden <= INT_MAX / 2, file, line);
  s.local_q_heads = p.head_num / p.mp_size;
  s.local_kv_heads = p.kv_head_num / p.mp_size;
  s.local_q = s.local_q_heads * p.head_dim;
  s.local_kv = s.local_kv_heads * p.head_dim;
  s.local_qkv = s.local_q + 2 * s.local_kv;
  mul(m, s.q_hidden + 2 * s.kv_hidden, file, line);
  return s;
}

// t is a matrix of exactly rows x cols.
inline void check_matrix(const Tensor* t, int64_t rows, int64_t cols, const char* file, int line) {
  check(t != nullptr && t->shape() == std::vector<int64_t>{rows, cols}, file, line);
}

// A table or smoothing tensor counts as given when it has data.
inline bool has_data(const Tensor* t) {
  return t != nullptr && t->unsafe_data<void>() != nullptr;
}

// The float data of a tensor object that must exist (null data: the
// operator's default, scale 1 or bias 0); at least n values when it has data.
inline const float* float_data(const Tensor* t, int64_t n, const char* file, int line) {
  check(t != nullptr, file, line);
  const float* d = t->data<float>();
  if (d != nullptr) check(t->numel() >= n, file, line);
  return d;
}

// Every host entry of a slot array names one of max_batch_size cache slots.
// A slot array without a host copy is the callee's to check.
inline void check_host_slots(const VectorParam<int>& slots, int64_t max_batch_size,
                             const char* file, int line) {
  check(slots.len >= 0, file, line);
  if (slots.cpu == nullptr) return;
  for (int64_t i = 0; i < slots.len; ++i)
    check(slots.cpu[i] >= 0 && slots.cpu[i] < max_batch_size, file, line);
}

// Prefill: the largest token count of one cache slot, several sequences in
// one slot adding up (0 without sequences). Every slot must be a slot of the
// caches and every sequence must have its two offsets, before anything is
// written at a slot.
inline int64_t longest_slot(const TransformerParam& p, const TransformerVsl& vsl,
                            const char* file, int line) {
  const VectorParam<int>& slots = vsl.slot_mapping_vp;
  const VectorParam<int>& lod = vsl.usual_lod_vp;
  check(p.max_batch_size >= 0 && slots.len >= 0, file, line);
  if (slots.len == 0) return 0;
  check(slots.cpu != nullptr && lod.cpu != nullptr && lod.len >= slots.len + 1, file, line);
  check_host_slots(slots, p.max_batch_size, file, line);
  std::vector<int64_t> context_len(size_t(p.max_batch_size), 0);
  for (int64_t i = 0; i < slots.len; ++i)
    context_len[size_t(slots.cpu[i])] += int64_t(lod.cpu[i + 1]) - lod.cpu[i];
  int64_t longest = 0;
  for (int64_t n : context_len) longest = std::max(longest, n);
  return longest;
}

// The per-slot row offsets of a cache append (max_batch_size + 1 entries)
// stay within the `rows` rows the source buffer holds, when they are on the
// host; a short array is the append's to refuse.
inline void check_slot_rows(const VectorParam<int>& x_lods, int64_t max_batch_size, int64_t rows,
                            const char* file, int line) {
  if (x_lods.cpu == nullptr || x_lods.len < max_batch_size + 1) return;
  for (int64_t i = 0; i <= max_batch_size; ++i)
    check(x_lods.cpu[i] >= 0 && x_lods.cpu[i] <= rows, file, line);
}

// A per-slot "BHLD" cache: max_batch_size slots of kv_heads x max_seq_len x
// head_dim float16 values, all of which the attention may read.
inline void check_slot_cache(const Tensor* cache, const TransformerParam& p, int64_t kv_heads,
                             const char* file, int line) {
  check(cache != nullptr && p.max_batch_size >= 0 && p.max_seq_len >= 0, file, line);
  int64_t need = mul(p.max_batch_size, kv_heads, file, line);
  need = mul(mul(need, p.max_seq_len, file, line), p.head_dim, file, line);
  check(cache->numel() >= need, file, line);
}

// The tensor holds at least rows x cols elements.
inline void check_holds(const Tensor* t, int64_t rows, int64_t cols, const char* file, int line) {
  check(t != nullptr && t->numel() >= mul(rows, cols, file, line), file, line);
}

// An optional vector (null: absent) holds at least n values.
inline void check_vector(const Tensor* t, int64_t n, const char* file, int line) {
  check(t == nullptr || t->numel() >= n, file, line);
}

// A row-parallel projection's bias for a rank sum made after the GEMM: every
// rank's product would add it, so only rank 0 of the communicator that sums
// passes it. A sum fused into the GEMM (or no sum) adds it once by itself.
inline const Tensor* bias_for_sum(const Tensor* bias, const Distribution& dist, int64_t mp_size,
                                  const char* file, int line) {
  if (bias == nullptr || mp_size <= 1) return bias;
  int rank = -1;
  check(dist.ctx != nullptr && ryxcl_comm_rank(dist.ctx, &rank) == RYXCL_SUCCESS, file, line);
  return rank == 0 ? bias : nullptr;
}

}  // namespace quarn::ryx::dmtblock::layer
