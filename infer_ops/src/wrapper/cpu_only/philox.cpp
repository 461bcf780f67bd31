// Philox4x32-10: a keyed bijection of a 128-bit counter giving four 32-bit
// words per counter value, with a small stream interface on top. A stream is
// addressed by (key, subsequence in counter words 2-3, block in words 0-1,
// word within the block); the same coordinates always give the same numbers.
#include <cstdint>

#include "src/wrapper/cpu_only/cpu_ops.h"

namespace infer_ops::cpu_ops {
namespace {

constexpr uint32_t kM0 = 0xD2511F53u;  // round multipliers
constexpr uint32_t kM1 = 0xCD9E8D57u;
constexpr uint32_t kW0 = 0x9E3779B9u;  // key schedule increments
constexpr uint32_t kW1 = 0xBB67AE85u;

}  // namespace

uint32_t mulhilo32(uint32_t a, uint32_t b, uint32_t* hi) {
  const uint64_t p = uint64_t(a) * b;
  *hi = uint32_t(p >> 32);
  return uint32_t(p);
}

uint_v4 _philox4x32round(uint_v4 c, uint_v2 k) {
  uint32_t hi0, hi1;
  const uint32_t lo0 = mulhilo32(kM0, c[0], &hi0);
  const uint32_t lo1 = mulhilo32(kM1, c[2], &hi1);
  return {{hi1 ^ c[1] ^ k[0], lo1, hi0 ^ c[3] ^ k[1], lo0}};
}

uint_v4 curand_Philox4x32_10(uint_v4 c, uint_v2 k) {
  c = _philox4x32round(c, k);
  for (int round = 1; round < 10; ++round) {
    k[0] += kW0;
    k[1] += kW1;
    c = _philox4x32round(c, k);
  }
  return c;
}

void Philox_State_Incr(curandStatePhilox4_32_10* s) {
  if (++s->counter[0] != 0) return;
  if (++s->counter[1] != 0) return;
  if (++s->counter[2] != 0) return;
  ++s->counter[3];
}

void Philox_State_Incr(curandStatePhilox4_32_10* s, uint64_t n) {
  // Words 0-1 as one 64-bit number, the carry out of it into words 2-3.
  const uint64_t low = (uint64_t(s->counter[0]) | (uint64_t(s->counter[1]) << 32)) + n;
  s->counter[0] = uint32_t(low);
  s->counter[1] = uint32_t(low >> 32);
  if (low < n && ++s->counter[2] == 0) ++s->counter[3];
}

void Philox_State_Incr_hi(curandStatePhilox4_32_10* s, uint64_t n) {
  uint64_t sub = uint64_t(s->counter[2]) | (uint64_t(s->counter[3]) << 32);
  sub += n;
  s->counter[2] = uint32_t(sub);
  s->counter[3] = uint32_t(sub >> 32);
}

void curand_init(uint64_t seed, uint64_t subsequence, uint64_t offset,
                 curandStatePhilox4_32_10* s) {
  s->key = {{uint32_t(seed), uint32_t(seed >> 32)}};
  const uint64_t block = offset / 4;
  s->counter = {{uint32_t(block), uint32_t(block >> 32), uint32_t(subsequence),
                 uint32_t(subsequence >> 32)}};
  s->output_index = uint32_t(offset % 4);
  s->reserved[0] = s->reserved[1] = s->reserved[2] = 0;
  s->reserved64 = 0;
  s->output = curand_Philox4x32_10(s->counter, s->key);
}

uint32_t curand(curandStatePhilox4_32_10* s) {
  const uint32_t i = s->output_index;
  const uint32_t r = s->output[int(i)];
  s->output_index = i + 1;
  if (i == 3) {
    Philox_State_Incr(s);
    s->output = curand_Philox4x32_10(s->counter, s->key);
    s->output_index = 0;
  }
  return r;
}

uint_v4 curand4(curandStatePhilox4_32_10* s) {
  const uint_v4 old = s->output;
  Philox_State_Incr(s);
  s->output = curand_Philox4x32_10(s->counter, s->key);
  const uint_v4& now = s->output;
  // The four words that follow in the stream; output_index stays, so the next
  // single draw continues right after them in the new block.
  uint_v4 r;
  const int k = int(s->output_index);
  for (int j = 0; j < 4; ++j) r[j] = k + j < 4 ? old[k + j] : now[k + j - 4];
  return r;
}

void skipahead(uint64_t n, curandStatePhilox4_32_10* s) {
  uint32_t k = s->output_index + uint32_t(n % 4);
  uint64_t blocks = n / 4;
  if (k >= 4) {
    k -= 4;
    ++blocks;
  }
  s->output_index = k;
  Philox_State_Incr(s, blocks);
  s->output = curand_Philox4x32_10(s->counter, s->key);
}

void skipahead_sequence(uint64_t n, curandStatePhilox4_32_10* s) {
  Philox_State_Incr_hi(s, n);
  s->output = curand_Philox4x32_10(s->counter, s->key);
}

float _curand_uniform(uint32_t u) {
  // The product by 2^-32 is exact; the sum rounds once, so 0xFFFFFFFF gives
  // exactly 1 and 0 gives 2^-33: the result is never 0.
  return float(u) * 0x1.0p-32f + 0x1.0p-33f;
}

float_v4 _curand_uniform4(uint_v4 v) {
  return {{_curand_uniform(v[0]), _curand_uniform(v[1]), _curand_uniform(v[2]),
           _curand_uniform(v[3])}};
}

float curand_uniform(curandStatePhilox4_32_10* s) { return _curand_uniform(curand(s)); }

}  // namespace infer_ops::cpu_ops
