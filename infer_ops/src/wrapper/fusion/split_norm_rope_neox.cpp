/*
 * Splits a packed qkv tensor into q, k and v, RMS-normalises q and k head by head, and applies a
 * rotary embedding to both; v is only copied out. The public entry checks sizes, buffers and
 * limits first, then hands the same arguments to a host path or a device path. The host path
 * chains separate operators whose order matters, because the norms and the rotation work in place
 * on what the split wrote. The device path does the job in one kernel launch, choosing the kernel
 * by token count and rot_dim.
 */
#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/fusion.h"
#include "infer_ops/rms_norm.h"
#include "infer_ops/rope.h"
#include "kernels/fusion/split_norm_rope_neox.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using fw::text;

constexpr const char* kFile = "infer_ops/src/wrapper/fusion/split_norm_rope_neox";

// Numbers passed with kFile to the reporting calls; they only label which step or check failed and
// play no part in the computation.
constexpr int kSplitLine = 153, kQNormLine = 158, kKNormLine = 163, kRotateLine = 183;
constexpr int kRotLine = 209, kLaunchLine = 243, kPositionLine = 289, kOtherDeviceLine = 337;
// One-token sequences the rotation takes per call.
constexpr int64_t kChunk = 1024;
// Used by both host norms. The device stubs take no epsilon argument, so a change here reaches the
// host path alone.
constexpr float kEps = 1e-6f;

// Host split of x [shape[0]][sum of sizes][rest] along dimension 1: output i
// receives sizes[i] entries of dimension 1 for every index of dimension 0.
template <typename T>
int split(Context* ctx, const T* x, const std::vector<T*>& outputs,
          const std::vector<int64_t>& shape, const std::vector<int64_t>& sizes, int64_t) {
  // The copy loop indexes outputs and sizes with the same i, so the two lists must have equal
  // length.
  if (outputs.size() != sizes.size()) {
    _log_compare_fail(ctx, kFile, 52, std::to_string(outputs.size()), "==",
                      std::to_string(sizes.size()));
    return INVALID_PARAM;
  }
  if (shape.size() < 2) {
    _log_compare_fail(ctx, kFile, 54, "1", "<", std::to_string(shape.size()));
    return INVALID_PARAM;
  }
  // Entries behind one index of dimension 1; it stays 1 for a two-dimensional shape.
  int64_t rest = 1;
  for (size_t d = 2; d < shape.size(); ++d) rest *= shape[d];
  const T* src = x;
  // src runs through x once without gaps, so the sizes must add up to shape[1]. With shape {2, 4,
  // 8} and sizes {2, 1, 1}, each row hands out 16, 8 and 8 entries, and row 1 of the first output
  // lands at offset 16.
  for (int64_t o = 0; o < shape[0]; ++o)
    for (size_t i = 0; i < outputs.size(); ++i) {
      const int64_t n = sizes[i] * rest;
      std::copy(src, src + n, outputs[i] + o * n);
      src += n;
    }
  return SUCCESS;
}

// Sequences derived from the positions of more than 1024 tokens: a token
// whose position does not exceed its predecessor's starts a new one.
// Returns the offsets, or an empty vector when the positions do not run 0,
// 1, 2, ... within each sequence (then `bad` is the first token that does
// not).
template <typename TID>
std::vector<TID> derived_offsets(const TID* positions, int64_t n, int64_t& bad) {
  // Needs n >= 1, since positions[0] is read unconditionally.
  std::vector<TID> offsets{0};
  bad = -1;
  if (positions[0] != 0) {
    bad = 0;
    return {};
  }
  for (int64_t i = 1; i < n; ++i) {
    // Only a position of 0 opens a new sequence; any other value must be its predecessor plus one.
    // Positions 0 1 2 0 1 give the offsets 0 3 5, while 0 1 3 stops with bad = 2.
    if (positions[i] == 0) {
      offsets.push_back(TID(i));
    } else if (positions[i] != positions[i - 1] + 1) {
      bad = i;
      return {};
    }
  }
  // The closing offset ends the last sequence. A successful result therefore has at least two
  // entries, and an empty vector can only mean failure.
  offsets.push_back(TID(n));
  return offsets;
}

// Host path: checks all positions, splits into the three outputs, normalises q and k in place,
// then rotates them in place. It relies on the entry for positive sizes and for table_batch >=
// token_num when each token has its own slice.
template <typename T, typename TID>
int cpu_wrapper(Context* ctx, const T* qkv, const T* rotary_pos_emb, const T* q_norm_weight,
                const T* k_norm_weight, const TID* positions, T* q_emb, T* k_emb, T* v_out,
                int64_t token_num, int64_t table_batch, int64_t max_len, int64_t q_heads,
                int64_t kv_heads, int64_t head_dim, int64_t rot_dim) {
  // Every position names a row of its slice, before anything is written.
  for (int64_t t = 0; t < token_num; ++t) {
    const int64_t p = positions[t];
    if (p < 0) return fw::compare_fail(ctx, kFile, kPositionLine, text(p), ">=", "0");
    if (p >= max_len) return fw::compare_fail(ctx, kFile, kPositionLine, text(p), "<", text(max_len));
  }
  // More than 1024 tokens with a slice per sequence: the sequences come from
  // the positions, and must be exact.
  std::vector<TID> derived;
  // With a single table, long inputs need no sequences and are simply rotated in chunks below.
  // With several slices, chunking would restart the slice numbering at each call, so the whole
  // input has to go through as real sequences.
  const bool per_sequence = table_batch != 1 && token_num > kChunk;
  if (per_sequence) {
    int64_t bad = -1;
    derived = derived_offsets(positions, token_num, bad);
    if (derived.empty())
      return fw::compare_fail(ctx, kFile, kPositionLine, text(int64_t(positions[bad])), "==",
                              bad == 0 ? "0" : text(int64_t(positions[bad - 1]) + 1));
    // There is one more offset than there are sequences. Each sequence takes its own slice, so
    // 2000 tokens with table_batch 20 may form at most 20 sequences.
    const int64_t count = int64_t(derived.size()) - 1;
    const int64_t most = std::min(table_batch, kChunk);
    if (count > most) return fw::compare_fail(ctx, kFile, kPositionLine, text(count), "<=", text(most));
  }
  if (split<T>(ctx, qkv, {q_emb, k_emb, v_out}, {token_num, q_heads + 2 * kv_heads, head_dim},
               {q_heads, kv_heads, kv_heads}, 1) != 0)
    return fw::compare_fail(ctx, kFile, kSplitLine, "1", "==", "SUCCESS");
  // Each head of each token is one row of head_dim entries, so all rows share the same head_dim
  // weights. Input and output are the same buffer.
  INFER_OPS_NESTED(ctx, kFile, kQNormLine,
                   (rms_layer_norm<T, T>(ctx, q_emb, q_emb, token_num * q_heads, head_dim, kEps,
                                         q_norm_weight, nullptr, nullptr, false)));
  INFER_OPS_NESTED(ctx, kFile, kKNormLine,
                   (rms_layer_norm<T, T>(ctx, k_emb, k_emb, token_num * kv_heads, head_dim, kEps,
                                         k_norm_weight, nullptr, nullptr, false)));
  // Moves q and k forward to token `first` but leaves the table pointer alone, because positions
  // are absolute rows of the table and not relative to the chunk.
  const auto rotate = [&](int64_t first, const VectorParam<TID>& lod,
                          const VectorParam<TID>& pos_offset) {
    T* q = q_emb + first * q_heads * head_dim;
    T* k = k_emb + first * kv_heads * head_dim;
    return vsl_rotary_embedding_neox<T, T, TID, false, true>(
        ctx, q, k, rotary_pos_emb, q, k, lod, table_batch, max_len, q_heads, head_dim, rot_dim,
        "BLHD", pos_offset, "NORMAL", kv_heads, false);
  };
  if (per_sequence) {
    // No position offsets are passed: derived_offsets has already established that every sequence
    // starts at 0 and counts up by one.
    const VectorParam<TID> lod{derived.data(), int64_t(derived.size()), nullptr};
    INFER_OPS_NESTED(ctx, kFile, kRotateLine, rotate(0, lod, {nullptr, 0, nullptr}));
    return SUCCESS;
  }
  // One-token sequences at their positions, at most 1024 a call. A slice
  // per token needs every token in one call (token t reads slice t), which
  // the entry has made sure of.
  std::vector<TID> offsets(size_t(std::min(token_num, kChunk)) + 1);
  // Offsets 0, 1, 2, ... make each token a sequence of length one. The values are relative to the
  // chunk, so one array serves every call.
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = TID(i);
  for (int64_t first = 0; first < token_num; first += kChunk) {
    // 2500 tokens are rotated as 1024, 1024 and 452; the last call uses only the first 453
    // offsets.
    const int64_t n = std::min(kChunk, token_num - first);
    const VectorParam<TID> lod{offsets.data(), n + 1, nullptr};
    const VectorParam<TID> pos{positions + first, n, nullptr};
    INFER_OPS_NESTED(ctx, kFile, kRotateLine, rotate(first, lod, pos));
  }
  return SUCCESS;
}

// Device path: refuses the shapes the kernels do not take, then launches one of four stub
// instances that does the split, the norms and the rotation together.
template <typename T, typename TID>
int ryx3_wrapper(Context* ctx, const T* qkv, const T* rotary_pos_emb, const T* q_norm_weight,
                 const T* k_norm_weight, const TID* positions, T* q_emb, T* k_emb, T* v_out,
                 int64_t token_num, int64_t table_batch, int64_t max_len, int64_t q_heads,
                 int64_t kv_heads, int64_t head_dim, int64_t rot_dim) {
  // Up to 64 any rot_dim is accepted, above that only multiples of 32: 33 and 96 pass, 100 is
  // refused.
  if (rot_dim > 64 && rot_dim % 32 != 0) {
    _log_unimplement(ctx, kFile, kRotLine);
    return NOT_IMPLEMENT;
  }
  // A slice per sequence over more than 1024 tokens has no sequences the
  // kernel could read.
  if (table_batch != 1 && token_num > kChunk) {
    _log_unimplement(ctx, kFile, kRotLine);
    return NOT_IMPLEMENT;
  }
  // The kernel takes the sizes as 32-bit ints.
  for (int64_t v : {token_num, table_batch, max_len, q_heads, kv_heads, head_dim, rot_dim})
    if (v > INT_MAX) return fw::compare_fail(ctx, kFile, kLaunchLine, text(v), "<=", "2147483647");
  const bool aligned = rot_dim % 32 == 0;
  // 12 tokens still go to the plain kernel, 13 is the first count for the large one.
  const bool plain = token_num < 13;
  return fw::launch(ctx, kFile, kLaunchLine, ctx->_ncluster, 64, [&] {
    using Stub = int (*)(const T*, const T*, const T*, const T*, const TID*, T*, T*, T*, int, int,
                         int, int, int, int, int);
    // The initial choice covers many tokens with an unaligned rot_dim; the branches replace it in
    // the other three cases. 13 tokens with rot_dim 96 take the large kernel with 0, 9 tokens with
    // rot_dim 33 the plain one with -1.
    Stub stub = ryx3::__device_stub__infer_split_norm_rope_neox_large<T, TID, -1>;
    if (plain && aligned) stub = ryx3::__device_stub__infer_split_norm_rope_neox<T, TID, 0>;
    else if (plain) stub = ryx3::__device_stub__infer_split_norm_rope_neox<T, TID, -1>;
    else if (aligned) stub = ryx3::__device_stub__infer_split_norm_rope_neox_large<T, TID, 0>;
    return stub(qkv, rotary_pos_emb, q_norm_weight, k_norm_weight, positions, q_emb, k_emb,
                v_out, int(token_num), int(table_batch), int(max_len), int(q_heads),
                int(kv_heads), int(head_dim), int(rot_dim));
  });
}

}  // namespace

template <typename T, typename TID>
int split_norm_rope_neox(Context* ctx, const T* qkv, const T* rotary_pos_emb,
                         const T* q_norm_weight, const T* k_norm_weight, const TID* positions,
                         T* q_emb, T* k_emb, T* v_out, int64_t token_num, int64_t table_batch,
                         int64_t max_len, int64_t q_heads, int64_t kv_heads, int64_t head_dim,
                         int64_t rot_dim) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  // Traced ahead of the checks, so a call rejected below still appears in the trace.
  call.trace<T, TID>("split_norm_rope_neox", qkv, rotary_pos_emb, q_norm_weight, k_norm_weight,
                     positions, q_emb, k_emb, v_out, token_num, table_batch, max_len, q_heads,
                     kv_heads, head_dim, rot_dim, fw::l3_size);
  // The sizes must be positive before they are multiplied into the buffer sizes below.
  if (token_num <= 0) return call.fail(274, text(token_num), ">", "0");
  if (table_batch <= 0) return call.fail(275, text(table_batch), ">", "0");
  if (max_len <= 0) return call.fail(276, text(max_len), ">", "0");
  if (q_heads <= 0) return call.fail(277, text(q_heads), ">", "0");
  if (head_dim <= 0) return call.fail(278, text(head_dim), ">", "0");
  if (rot_dim <= 0) return call.fail(279, text(rot_dim), ">", "0");
  if (kv_heads <= 0) return call.fail(280, text(kv_heads), ">", "0");
  const int64_t width = q_heads > INT64_MAX - 2 * std::min<int64_t>(kv_heads, INT64_MAX / 4)
                            ? -1
                            : q_heads + 2 * kv_heads;
  if (int s = call.in<T>("qkv", qkv, fw::region_count({token_num, head_dim, width}), 282))
    return s;
  // Each table row holds rot_dim cos and rot_dim sin entries, hence the factor 2.
  if (int s = call.in<T>("rotary_pos_emb", rotary_pos_emb,
                         fw::region_count({table_batch, max_len, rot_dim, 2}), 285))
    return s;
  if (int s = call.in<T>("q_norm_weight", q_norm_weight, head_dim, 286)) return s;
  if (int s = call.in<T>("k_norm_weight", k_norm_weight, head_dim, 287)) return s;
  if (int s = call.in<TID>("positions", positions, token_num, 289)) return s;
  if (int s = call.out<T>("q_emb", q_emb, fw::region_count({token_num, head_dim, q_heads}), 291))
    return s;
  // k and v have the same number of heads, so one count serves both outputs.
  const int64_t kv_count = fw::region_count({token_num, head_dim, kv_heads});
  if (int s = call.out<T>("k_emb", k_emb, kv_count, 292)) return s;
  if (int s = call.out<T>("v_out", v_out, kv_count, 293)) return s;
  // These limits come after the buffer checks, so a call that breaks both reports the buffer
  // first.
  if (head_dim > 128) return call.fail(295, text(head_dim), "<=", "128");
  if (rot_dim > head_dim) return call.fail(296, text(rot_dim), "<=", text(head_dim));
  if (kv_heads > 64) return call.fail(297, text(kv_heads), "<=", "64");
  // A slice per token: token t reads slice t.
  if (table_batch != 1 && token_num <= kChunk && token_num > table_batch)
    return call.fail(kPositionLine, text(token_num), "<=", text(table_batch));
  switch (ctx->_dev.type_) {
    case CPU:
      return fw::guarded(ctx, kFile, kOtherDeviceLine, [&] { return cpu_wrapper<T, TID>(ctx, qkv, rotary_pos_emb, q_norm_weight, k_norm_weight,
                                 positions, q_emb, k_emb, v_out, token_num, table_batch, max_len,
                                 q_heads, kv_heads, head_dim, rot_dim); });
    case RYX3:
      return ryx3_wrapper<T, TID>(ctx, qkv, rotary_pos_emb, q_norm_weight, k_norm_weight,
                                  positions, q_emb, k_emb, v_out, token_num, table_batch, max_len,
                                  q_heads, kv_heads, head_dim, rot_dim);
    default: return call.unimplemented(kOtherDeviceLine);
  }
}

// The template is defined in this source file, so callers can link only against the type pairs
// instantiated here; a new pair needs its own line.
#define INFER_OPS_SPLIT_NORM_ROPE_NEOX(T, TID)                                                  \
  template INFER_OPS_EXPORT int split_norm_rope_neox<T, TID>(                                   \
      Context*, const T*, const T*, const T*, const T*, const TID*, T*, T*, T*, int64_t, int64_t, \
      int64_t, int64_t, int64_t, int64_t, int64_t);
INFER_OPS_SPLIT_NORM_ROPE_NEOX(float16, int)
INFER_OPS_SPLIT_NORM_ROPE_NEOX(float16, long)
INFER_OPS_SPLIT_NORM_ROPE_NEOX(bfloat16, int)
INFER_OPS_SPLIT_NORM_ROPE_NEOX(bfloat16, long)

}  // namespace infer_ops
