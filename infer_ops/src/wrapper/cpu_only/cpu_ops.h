// Host-only building blocks of the CPU reference paths: broadcast arithmetic,
// concatenation and split, gather and strided copy, element-wise math, work
// partitioning, quantisation and Philox4x32-10 random numbers.
//
// These functions are internal to the operator library (hidden, not
// exported) and run no operator call sequence: no trace, no region check.
// They return Error_t codes as int. Pointers are host pointers.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops::cpu_ops {

using quarn::ryx::api::Context;

// ---------------------------------------------------------------------------
// Broadcast arithmetic (float, float16, bfloat16). The context is never read.
// Shapes are right-aligned; a dim of 1 broadcasts, and a smaller dim that is
// not 1 repeats its input cyclically along that axis (callers rely on it).
// z may be x or y. Returns 0; 1 for a negative dim, a zero dim facing a
// non-zero one, or an output of 2^31 elements or more.

enum CAL_TYPE { ADD = 0, MUL = 1 };

template <typename T, CAL_TYPE C>
int broadcast_op(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                 const std::vector<int64_t>& yshape);
template <typename T>
int broadcast_add(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                  const std::vector<int64_t>& yshape);
template <typename T>
int broadcast_mul(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                  const std::vector<int64_t>& yshape);
// z[i] = x[i] + y[i] (add) or x[i] * y[i] (mul) for i in [0, len).
template <typename T>
int add(Context* ctx, const T* x, const T* y, T* z, int64_t len);
template <typename T>
int mul(Context* ctx, const T* x, const T* y, T* z, int64_t len);

// ---------------------------------------------------------------------------
// Concatenation along `axis` (not counted from the end). One input is handed
// to the copy operator; two or more run on a CPU context only.
template <typename T>
int concat(Context* ctx, const std::vector<const T*>& xs, T* y,
           const std::vector<std::vector<int64_t>>& shapes, int64_t axis);

// Split of x along `axis` into ys.size() pieces of split_sizes[k] slices each;
// a null ys[k] skips its piece. Returns 0; 1 when the shape, the axis or the
// sizes would read outside x or split_sizes.
template <typename T>
int split(Context* ctx, const T* x, const std::vector<T*>& ys, const std::vector<int64_t>& xshape,
          const std::vector<int64_t>& split_sizes, int64_t axis);

// ---------------------------------------------------------------------------
// y = the slices of x along `axis` (negative counts from the end) picked by
// index; an index counts once from the end when negative, and an index still
// outside the axis gives a zero element rather than an error.
template <typename T, typename TID>
int gather(Context* ctx, const T* x, const TID* index, T* y, const std::vector<long>& xshape,
           int64_t index_len, int64_t axis);

// rows rows of cols elements from src + r*src_stride to dst + r*dst_stride.
template <typename T>
int copy2d(Context* ctx, const T* src, T* dst, int64_t rows, int64_t src_stride,
           int64_t dst_stride, int64_t cols);

// ---------------------------------------------------------------------------
// Element-wise host math. Each refuses a non-CPU context (4). y may be x.

// y = x*scale + bias (bias_after_scale) or (x + bias)*scale. Integer Ts wraps
// in the width of T; float Ts with an integer T truncates toward zero,
// saturating at the limits of T (NaN gives 0).
template <typename T, typename Ts>
int scale(Context* ctx, const T* x, T* y, int64_t len, bool bias_after_scale, Ts scale, Ts bias);

// y = 1 / (1 + exp(-x)) through the type conversion operator in and out; 2
// when a conversion fails (an empty range among them).
template <typename T>
int sigmoid(Context* ctx, const T* x, T* y, int64_t len);

// y = x / (1 + exp(-x)); aux_in and aux_out are not used.
template <typename T>
int silu(Context* ctx, const T* x, T* y, int64_t len, const float* aux_in, float* aux_out);

// Softmax of each of `rows` rows of `cols` elements.
template <typename T>
int softmax2d(Context* ctx, const T* x, T* y, int64_t rows, int64_t cols);

// *out = the largest |x[i]| (0 for an empty input); NaN never wins.
template <typename T>
int findmax(Context* ctx, const T* x, float* out, int64_t len);

// ---------------------------------------------------------------------------
// Work partitioning and quantisation.

// The half-open item range [*start, *end) of worker `worker` when `total`
// items are cut into blocks of `block` and the blocks dealt out evenly, the
// first (blocks mod workers) workers taking one more. No workers, a negative
// worker index or a negative total give the empty range [0, 0).
template <typename T>
void partition(int worker, int workers, T total, int block, T* start, T* end);

// Symmetric integer codes of x against its absolute maximum (or *max when
// given). Tout = int stores 31-bit codes as two 16-bit planes: len values
// c & 0x7FFF, then len values c >> 15. Returns 0; 1 on a non-CPU context or a
// null buffer with len > 0.
template <typename Tin, typename Tout>
int quantization(Context* ctx, const Tin* x, Tout* y, int64_t len, const float* max);

// ---------------------------------------------------------------------------
// Philox4x32-10 counter-based random numbers: one state per stream.

struct uint_v4 {
  uint32_t x[4];
  uint32_t& operator[](int i) { return x[i]; }
  uint32_t operator[](int i) const { return x[i]; }
};
struct uint_v2 {
  uint32_t x[2];
  uint32_t& operator[](int i) { return x[i]; }
  uint32_t operator[](int i) const { return x[i]; }
};

struct curandStatePhilox4_32_10 {
  uint_v4 counter;        // word 0 least significant; words 2-3 are the subsequence
  uint_v4 output;         // always the block of (counter, key)
  uint_v2 key;            // the seed
  uint32_t output_index;  // next word of output to hand out, 0..3
  uint32_t reserved[3];
  uint64_t reserved64;
};

uint32_t mulhilo32(uint32_t a, uint32_t b, uint32_t* hi);
uint_v4 _philox4x32round(uint_v4 c, uint_v2 k);
uint_v4 curand_Philox4x32_10(uint_v4 c, uint_v2 k);

void Philox_State_Incr(curandStatePhilox4_32_10* state);
void Philox_State_Incr(curandStatePhilox4_32_10* state, uint64_t n);
void Philox_State_Incr_hi(curandStatePhilox4_32_10* state, uint64_t n);

void curand_init(uint64_t seed, uint64_t subsequence, uint64_t offset,
                 curandStatePhilox4_32_10* state);
uint32_t curand(curandStatePhilox4_32_10* state);
uint_v4 curand4(curandStatePhilox4_32_10* state);
void skipahead(uint64_t n, curandStatePhilox4_32_10* state);
void skipahead_sequence(uint64_t n, curandStatePhilox4_32_10* state);

struct float_v4 {
  float x[4];
  float& operator[](int i) { return x[i]; }
  float operator[](int i) const { return x[i]; }
};

// u * 2^-32 + 2^-33: a float in (0, 1], never 0.
float _curand_uniform(uint32_t u);
float_v4 _curand_uniform4(uint_v4 v);
float curand_uniform(curandStatePhilox4_32_10* state);

}  // namespace infer_ops::cpu_ops
