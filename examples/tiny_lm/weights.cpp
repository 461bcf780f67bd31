/*
 * Fills a ModelFile with pseudo-random tensors: it walks the names and shapes from
 * expected_tensors, opens a new generator state for each one, draws the elements and stores them
 * as raw bytes. The map's order decides the draws, because subsequence rises by one per tensor, so
 * an added name shifts the values of those sorted after it.
 */
#include "weights.h"

#include <cmath>
#include <cstring>

#include "framework/float16.h"
#include "src/wrapper/cpu_only/cpu_ops.h"

namespace tiny_lm {

namespace cpu_ops = infer_ops::cpu_ops;

ModelFile make_weights(const ModelDims& dims, uint32_t seed) {
  ModelFile f;
  f.seed = seed;
  f.dims = dims;
  uint64_t subsequence = 0;
  for (const auto& [name, spec] : expected_tensors(dims)) {
    FileTensor t;
    t.type = spec.first;
    t.shape = spec.second;
    const uint64_t n = t.numel();
    cpu_ops::curandStatePhilox4_32_10 state;
    cpu_ops::curand_init(seed, subsequence++, 0, &state);
    if (t.type == ElemType::kFloat32) {
      // Norm weights: 1 +- 0.1.
      std::vector<float> v(n);
      for (float& e : v) e = 1.0f + 0.1f * (2.0f * cpu_ops::curand_uniform(&state) - 1.0f);
      t.bytes.resize(n * 4);
      std::memcpy(t.bytes.data(), v.data(), n * 4);
    } else {
      // A uniform draw in +-bound has variance bound^2 / 3, here 1 / row width: 512 columns give a
      // bound of about 0.077.
      const float bound = std::sqrt(3.0f / float(t.shape.back()));
      std::vector<uint16_t> v(n);
      // Subnormal halves kept whatever the process's conversion mode: the
      // file depends on the seed alone.
      for (uint16_t& e : v)
        e = infer_ops::fp::f32_to_f16(bound * (2.0f * cpu_ops::curand_uniform(&state) - 1.0f),
                                      true);
      t.bytes.resize(n * 2);
      std::memcpy(t.bytes.data(), v.data(), n * 2);
    }
    f.tensors.emplace(name, std::move(t));
  }
  return f;
}

}  // namespace tiny_lm
