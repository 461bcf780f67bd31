/*
 * A token is picked from one row of logits, either as the plain maximum or by a weighted draw over
 * the best candidates. Only the draw advances a sampler's random state, by one uniform number per
 * call, so a sequence's tokens depend on the order of its calls.
 */
#include "sampling.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tiny_lm {

int argmax(const float* logits, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (logits[i] > logits[best]) best = i;
  return best;
}

float top2_margin(const float* logits, int n) {
  if (n < 2) return INFINITY;
  float a = -INFINITY, b = -INFINITY;
  for (int i = 0; i < n; ++i) {
    if (logits[i] > a) {
      // The old maximum becomes the runner-up: 1, 4, 3 ends with a = 4, b = 3. A repeated maximum
      // goes to b, giving margin 0.
      b = a;
      a = logits[i];
    } else if (logits[i] > b) {
      b = logits[i];
    }
  }
  return a - b;
}

Sampler::Sampler(const SamplingOptions& o, uint64_t sequence) : o_(o) {
  infer_ops::cpu_ops::curand_init(o.seed, sequence, 0, &state_);
}

int Sampler::next(const float* logits, int n) {
  if (!o_.sample) return argmax(logits, n);
  // The candidates by falling logit (lower index first on ties), cut to top-k.
  std::vector<int> idx(static_cast<size_t>(n));
  std::iota(idx.begin(), idx.end(), 0);
  const int k = o_.top_k > 0 ? std::min(o_.top_k, n) : n;
  std::partial_sort(idx.begin(), idx.begin() + k, idx.end(), [&](int a, int b) {
    return logits[a] > logits[b] || (logits[a] == logits[b] && a < b);
  });
  std::vector<double> p(static_cast<size_t>(k));
  const double top = logits[idx[0]];
  double sum = 0;
  // Subtracting the top logit makes the largest exponent 0, so exp cannot overflow for finite
  // logits and the first weight is 1.
  for (int i = 0; i < k; ++i) sum += p[size_t(i)] = std::exp((logits[idx[size_t(i)]] - top) / o_.temperature);
  // u in (0, 1]: the first candidate whose running sum reaches u * sum.
  const double u = double(infer_ops::cpu_ops::curand_uniform(&state_)) * sum;
  double run = 0;
  for (int i = 0; i < k; ++i) {
    run += p[size_t(i)];
    if (run >= u) return idx[size_t(i)];
  }
  // Reached when no comparison held, as when an infinite top logit turns the sum into NaN.
  return idx[size_t(k - 1)];
}

}  // namespace tiny_lm
