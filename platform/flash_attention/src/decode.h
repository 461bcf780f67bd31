// One decoding call after its arguments were checked: one new query token
// per sequence attends over the cached keys and values of its sequence. The
// same problem describes grouped-query attention over paged or slot caches
// (kv_heads groups of heads / kv_heads query heads) and latent attention (one
// group of every head, keys in two parts: latent and rotary).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "tile/kv_source.h"

namespace quarn::ryx::ryfa::detail {

// One part of every query row: token s, head h starts at element
// s * token_stride + h * head_stride of base and holds dim elements.
struct QueryPart {
  const void* base = nullptr;
  Elem type = Elem::F32;
  int64_t dim = 0;
  int64_t token_stride = 0;
  int64_t head_stride = 0;
};

struct DecodeProblem {
  int64_t heads = 0;     // query heads
  int64_t kv_heads = 0;  // heads / kv_heads consecutive query heads share a kv head
  float scale = 1.0f;    // of the scores, before the slopes

  // A key row is the concatenation of its parts, each matched by the same
  // part of the query rows.
  int parts = 1;
  QueryPart q[2];
  KvSource k[2];  // int8 keys hold their codes: quant None here, see k_quant
  KvSource v;     // dim = the output head size
  // > 0: value tiles of v_tile positions of one head that the sequence has
  // filled are stored transposed, [dim][v_tile]; the last incomplete tile
  // is stored by rows.
  int64_t v_tile = 0;

  // How int8 codes mean values: the kernels multiply codes and apply the
  // scales to the query (keys) and to the result (values), which the
  // products are linear in.
  Quant k_quant = Quant::None, v_quant = Quant::None;
  const float* k_scale = nullptr;  // [0] or [kv_heads * k dim]
  const float* v_scale = nullptr;  // [0] or [kv_heads * v.dim]

  const float* slopes = nullptr;  // [heads]: adds slope * (j - len + 1) to score j

  void* o = nullptr;  // [sequences][heads][v.dim]
  Elem o_type = Elem::F32;
  const void* smooth = nullptr;  // [heads * v.dim] of o_type: multiplies the output by column

  // The value products may round the probabilities to bfloat16 where the
  // processor has bfloat16 dot products (bfloat16 values, by rows).
  bool low_precision_values = false;
};

// One sequence: its index in the batch (query and output row, block-table
// row or slot entry) and how many cached positions it sees.
struct DecodeSeq {
  int64_t index = 0;
  int64_t len = 0;
};

// Query heads [head_begin, head_end) of kv heads [kv_head, kv_end) of one
// sequence over its keys [key_begin, key_end). Its rows' states go to
// entries entry, entry + 1, ... of the partial states. A task spans several
// kv heads only where the kernels said they take such tasks, and then holds
// every query head of each.
struct DecodeTask {
  int32_t seq = 0;  // index into the call's sequences
  int32_t kv_head = 0, kv_end = 1;
  int64_t head_begin = 0, head_end = 0;  // absolute query heads
  int64_t key_begin = 0, key_end = 0;
  int64_t entry = 0;
};

// The softmax state and unnormalised output of rows over a key range.
struct Partials {
  float* acc = nullptr;  // [entries][ld]
  float* max = nullptr;  // [entries]
  float* sum = nullptr;
  int64_t ld = 0;
};

struct DecodeKernels {
  const char* name;
  int tile_k;  // keys of a tile
  // Runs one task. Non-zero when the task found no working memory.
  int (*run_task)(const DecodeProblem& p, const DecodeSeq& s, const DecodeTask& t,
                  const Partials& out);
  // Whether run_task takes tasks over several kv heads of the problem.
  bool (*spans_kv_heads)(const DecodeProblem& p);
  // Stores n floats as elements of type t (not int8), rounded as the host
  // path rounds them: the merge pass's output rows.
  void (*store_row)(const float* x, int64_t n, Elem t, void* dst);
};

// The fastest kernels for the problem on this processor; every compiled
// family that can run it here (tests).
const DecodeKernels& choose_decode_kernels(const DecodeProblem& p);
std::vector<const DecodeKernels*> usable_decode_kernels(const DecodeProblem& p);

// Query heads of one task, at most.
inline constexpr int64_t kDecodeRows = 64;

// Runs the sequences over the runtime's threads: splits them into tasks,
// merges the partial states of split sequences and writes every row of
// every given sequence (zeros for a sequence of length 0). Non-zero when
// working memory could not be had: nothing of the call is then written, or,
// when a task found none, at most the rows of sequences whose tasks had all
// run.
int decode(const DecodeProblem& p, const std::vector<DecodeSeq>& seqs, const DecodeKernels& k);

}  // namespace quarn::ryx::ryfa::detail
