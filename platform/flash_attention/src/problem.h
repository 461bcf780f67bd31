// One attention call after its arguments were checked: the problem the tile
// kernels solve, without the caller's template types.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "tile/kv_source.h"
#include "tile/tasks.h"

namespace quarn::ryx::ryfa::detail {

struct Problem {
  int64_t heads = 0;     // query heads
  int64_t kv_heads = 0;  // heads / kv_heads query heads share a kv head
  int64_t head_dim = 0;  // of q and k
  int64_t v_dim = 0;     // of v and o
  bool causal = false;
  float scale = 1.0f;  // the score scale, already resolved

  const void* q = nullptr;  // [tokens][heads][head_dim]
  Elem q_type = Elem::F32;
  void* o = nullptr;  // [tokens][heads][v_dim]
  Elem o_type = Elem::F32;
  KvSource k, v;

  // Added to the scaled scores: element (b, h, i, j) at
  // b * mask_stride[0] + h * mask_stride[1] + i * mask_stride[2] + j * mask_stride[3],
  // i and j the positions inside the sequence.
  const void* mask = nullptr;
  Elem mask_type = Elem::F32;
  int64_t mask_stride[4] = {0, 0, 0, 0};
  // slope of (b, h) at b * slope_batch_stride + h; adds slope * (j - i - Lk + Lq).
  const float* slopes = nullptr;
  int64_t slope_batch_stride = 0;

  // The float16-compute form: value products may round the probabilities to
  // bfloat16 where the processor has bfloat16 dot products.
  bool low_precision_values = false;
};

// One tile kernel family, compiled for one instruction set.
struct KernelSet {
  const char* name;
  int tile_q;          // query rows of a task, at most
  int tile_q_grouped;  // ... when several query heads share each kv head
  int tile_k;          // keys of a tile
  // Runs one task; folds max |o| of what it wrote into abs_max (the bits of a
  // non-negative float) when that is not null. Non-zero when the task found
  // no working memory.
  int (*run_task)(const Problem& p, const Sequence& s, const Task& t,
                  std::atomic<uint32_t>* abs_max);
};

// The fastest kernels for the problem on this processor.
const KernelSet& choose_kernels(const Problem& p);
// Every compiled kernel family that can run the problem here (tests).
std::vector<const KernelSet*> usable_kernels(const Problem& p);

// Runs every task of the sequences over the runtime's threads; writes max |o|
// to *o_max when that is not null. Non-zero when a task could not get its
// working memory (its rows are then not written).
int attend(const Problem& p, const std::vector<Sequence>& seqs, const KernelSet& kernels,
           float* o_max);

}  // namespace quarn::ryx::ryfa::detail
