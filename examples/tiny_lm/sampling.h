// Choosing the next token from a row of logits.
#pragma once

#include <cstdint>
#include <vector>

#include "src/wrapper/cpu_only/cpu_ops.h"

namespace tiny_lm {

// The index of the largest logit; the lowest such index on ties.
int argmax(const float* logits, int n);
// The largest logit minus the second largest.
float top2_margin(const float* logits, int n);

struct SamplingOptions {
  bool sample = false;      // else greedy
  float temperature = 1.0f;  // > 0
  int top_k = 0;             // 0: the whole vocabulary
  uint32_t seed = 0;
};

// One sampler per sequence: greedy, or a draw from softmax(logits / T) over
// the top-k logits with its own Philox stream (subsequence = the sequence's
// index), so one seed always gives the same tokens.
class Sampler {
 public:
  Sampler(const SamplingOptions& o, uint64_t sequence);
  int next(const float* logits, int n);

 private:
  SamplingOptions o_;
  infer_ops::cpu_ops::curandStatePhilox4_32_10 state_;
};

}  // namespace tiny_lm
