// The general tensor operators of the operator-API library, as the blocks
// call them. Every operator takes the context first and returns an Error_t:
// 0 on success, 1 on a bad argument (with a _log_* report naming the source
// and line), 2 when the work could not be queued, 4 on a device type without
// a path (_log_unimplement).
//
// On a CPU context an operator first waits for the context's stream (earlier
// device work, such as a collective, may still be writing its inputs), then
// runs at once on the caller's thread. On an RYX3 context it copies every
// host-side argument (shape lists included), queues one work item on the
// context's stream and returns; the work spreads over all kernel threads.
// Pointers are the context's memory: host memory for a CPU context, device
// memory otherwise. A count of elements, and the product of a shape, is at
// most 2^60: no larger array fits in memory.
//
// Only the listed type combinations exist (explicit instantiations).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ryxapi/context.h"
#include "ryxapi/records.h"

struct float16;
struct bfloat16;

namespace quarn::ryx::api {

// ---------------------------------------------------------------------------
// Element-wise arithmetic. 2-byte types compute in float and round once with
// the process-wide conversion modes.
//
// Broadcasting aligns the two shapes at their last dimension; each aligned
// pair of dimensions is equal or one of them is 1 (a missing dimension counts
// as 1). z has the full shape. z may be an input that has the full shape; an
// output overlapping a broadcast input, or partly overlapping any input, is
// refused.

// z[i] = x[i] + y[i] (f32, f16, bf16); z may be x or y.
template <typename T>
int add(Context* ctx, const T* x, const T* y, T* z, int64_t n);
// z[i] = x[i] * y[i] (f32, f16, bf16); z may be x or y.
template <typename T>
int mul(Context* ctx, const T* x, const T* y, T* z, int64_t n);
// z = x * y broadcast (f32, f16, bf16).
template <typename T>
int broadcast_mul(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                  const std::vector<int64_t>& yshape);
// z = x + y broadcast (f32).
template <typename T>
int broadcast_add(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                  const std::vector<int64_t>& yshape);
// z = x / y broadcast, by IEEE rules (f16, bf16).
template <typename T>
int broadcast_div(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                  const std::vector<int64_t>& yshape);

// ---------------------------------------------------------------------------
// Activations. y may be x. x_max is accepted for the calling convention and
// not read; a non-null y_max receives the largest |y| (NaN ignored) at [0].

// y = 1 / (1 + e^-x) (f32).
template <typename T>
int sigmoid(Context* ctx, const T* x, T* y, int64_t n, const float* x_max, float* y_max);
// y = x / (1 + e^-x) (f16, bf16).
template <typename T>
int silu(Context* ctx, const T* x, T* y, int64_t n, const float* x_max, float* y_max);
// y = x / 2 * (1 + erf(x / sqrt 2)) (f16).
template <typename T>
int gelu(Context* ctx, const T* x, T* y, int64_t n, const float* x_max, float* y_max);

// SwiGLU along `axis` of x (negative counts from the end): the axis extent 2h
// splits into halves a (first) and b, y has x's shape with that extent h and
// y[.., j, ..] = silu(a_j) * b_j. gate_first false takes the gate from the
// second half. A non-null bias (x's axis extent, float) is added to x along
// the axis first. The extent must be even. y and x must not overlap.
// f32, f16, bf16; both entries give identical results.
template <typename T>
int swiglu(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape, int64_t axis,
           bool gate_first, const float* x_max, float* y_max, const float* bias);
template <typename T>
int fast_swiglu(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape, int64_t axis,
                bool gate_first, const float* x_max, float* y_max);

// Softmax along `axis`, the row maximum subtracted first (f32). A row with no
// value above -infinity gives zeros; a row holding NaN gives NaN. y may be x.
template <typename T>
int softmax(Context* ctx, const T* x, T* y, const std::vector<int64_t>& shape, int64_t axis);

// ---------------------------------------------------------------------------
// Reductions and norms.

// y = x summed over the axes rdims (negative counts from the end; each at
// most once), in the order of x's remaining axes (f32, f16, bf16 in float;
// int8 in int32, saturated to [-128, 127]). An empty rdims copies x.
template <typename T>
int reduce_sum(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
               const std::vector<int64_t>& rdims);

// Layer norm of the m rows of n values: y = (x - mean) / sqrt(var + eps) *
// scale + bias (scale 1 and bias 0 when null). Non-null mean and rstd receive
// each row's mean and 1 / sqrt(var + eps). eps > 0. `flag` true has no path
// and returns 4. y may be x. TX: f32, f16, bf16; TS: float.
template <typename TX, typename TS>
int layer_norm(Context* ctx, const TX* x, TX* y, int64_t m, int64_t n, float eps, const TS* scale,
               const TS* bias, float* mean, float* rstd, bool flag);

// Group norm of N images of C channels of H x W: channels form `groups`
// groups of C / groups consecutive channels; each (image, group) is
// normalised over its channels and positions, then channel c is scaled by
// scale[c] and shifted by bias[c] (1 and 0 when null). channel_first true
// reads and writes NCHW, false NHWC. Non-null mean and rstd receive N x groups
// values, image-major. eps > 0. y may be x. TX: f32, f16, bf16; TS: float.
template <typename TX, typename TS>
int group_norm(Context* ctx, const TX* x, TX* y, int64_t N, int64_t C, int64_t H, int64_t W,
               int64_t groups, float eps, const TS* scale, const TS* bias, float* mean, float* rstd,
               bool channel_first);

// max[0] = the largest |x| of the n elements, NaN ignored; 0 for n = 0. Only
// element 0 is written (f32, f16, bf16).
template <typename T>
int findmax(Context* ctx, const T* x, float* max, int64_t n);

// ---------------------------------------------------------------------------
// Conversions and quantisation.

// y = x converted (f16->f32, bf16->f32, f32->f16, f32->bf16), with the
// process-wide conversion modes.
template <typename TX, typename TY>
int cast(Context* ctx, const TX* x, TY* y, int64_t n);

// Symmetric int8 codes with one scale: absmax = max[0] when max is given,
// else the largest |x| (NaN ignored); either way at least 1e-30. y =
// x * 127 / absmax rounded to nearest, ties to even, clamped to +-127; NaN
// gives 0 (float16 -> int8_t).
template <typename TX, typename TY>
int quantization(Context* ctx, const TX* x, TY* y, int64_t n, const float* max);

// y = q * scale[r] / 127, r the row of `row_width` elements that holds the
// element; n a multiple of row_width (int8_t -> f32, f16).
template <typename TX, typename TY>
int dequantization(Context* ctx, const TX* x, TY* y, int64_t n, const float* scale,
                   int64_t row_width);

// bfloat16 to float16 with one power-of-two scale derived from max[0] (as
// findmax leaves it): e = ceil(log2(max[0] + 1e-12)), y = f16(x * 2^(15-e)),
// scale[0] = 2^(e-15), so x ~ y * scale[0]. A max[0] that is not a positive
// finite value gives scale 1.
RYXAPI_EXPORT int cast_te(Context* ctx, const bfloat16* x, const float* max, float16* y,
                          float* scale, int64_t n);

// ---------------------------------------------------------------------------
// Layout and copy operators. They move elements without computing on them,
// so every output element has the bits of an input element (or of the pad
// value). Tensors are dense and row-major unless strides are given. Outputs
// must not share memory with inputs. A shape has at most 8 dimensions, none
// negative, with a product of at most 2^60 elements.

// Cuts x along `axis` (negative counts from the end) into consecutive pieces
// of sizes[j] (each >= 0, together the axis extent); piece j, x's shape with
// that extent, is written densely to y[j]. An empty piece may have a null
// pointer. f32, f16, bf16.
template <typename T>
int split(Context* ctx, const T* x, const std::vector<T*>& y, const std::vector<int64_t>& xshape,
          const std::vector<int64_t>& sizes, int64_t axis);

// Writes the inputs x[j] of shapes xshapes[j] one after another along `axis`
// into y. The shapes have equal ranks and agree but for the axis. f32, f16,
// bf16.
template <typename T>
int concat(Context* ctx, const std::vector<const T*>& x, T* y,
           const std::vector<std::vector<int64_t>>& xshapes, int64_t axis);

// y = the dense block [starts[i], ends[i]) of every dimension i of x,
// 0 <= starts[i] <= ends[i] <= xshape[i]. f16, bf16.
template <typename T>
int slice(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
          const std::vector<int64_t>& starts, const std::vector<int64_t>& ends);

// y has dimension i of before[i] + xshape[i] + after[i] (amounts >= 0) and
// holds x at offset before[i] of each dimension, `value` everywhere else.
// f16, bf16.
template <typename T>
int pad(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
        const std::vector<int64_t>& before, const std::vector<int64_t>& after, T value);

// y dimension i is xshape[i] * repeats[i] (repeats >= 1) and y[.., j, ..] =
// x[.., j mod xshape[i], ..]. f16, bf16 (the same 2-byte copy).
template <typename T>
int tile(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
         const std::vector<int64_t>& repeats);

// Fills y of yshape by tiling x: the shapes align at their last dimension
// (missing dimensions of x count as 1), each y dimension is a whole multiple
// of x's and y[.., j, ..] = x[.., j mod xdim, ..]. f16.
template <typename T>
int broadcast(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
              const std::vector<int64_t>& yshape);

// y's dimension i is x's dimension perm[i], written densely; ranks 1 to 6.
// f32, f16, bf16.
template <typename T>
int transpose(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
              const std::vector<int64_t>& perm);

// Row r of y (at y + r * ldy) receives elements [0, cols) of row r of x (at
// x + r * ldx), for r < rows; ldx, ldy >= cols. y may be x with ldy = ldx
// (nothing moves). f32, f16, bf16.
template <typename T>
int copy2d(Context* ctx, const T* x, T* y, int64_t rows, int64_t ldx, int64_t ldy, int64_t cols);

// ---------------------------------------------------------------------------
// Cache re-orderings.

// Per sequence b of a variable-length batch, the rows [lod[b], lod[b+1]) of
// x, token-major [len][heads][head_dim], are written head-major,
// [heads][len][head_dim], at row lod[b] of y. x and y hold the rows lod
// names (batch * max_seq_len rows each when lod is device-only), so lod (at
// least batch + 1 entries) starts at 0, does not decrease and gives no
// sequence more than max_seq_len rows. A host
// array (lod.cpu) is checked at the call (status 1); on the device a lod
// given only as a device array (lod.ryx) is checked as the work runs: a
// sequence that breaks the rules is skipped and the stream reports a device
// fault. Rows of y outside the sequences are left alone.
// <float16, int>.
template <typename T, typename TID>
int vsl_cache_transpose(Context* ctx, const T* x, T* y, const VectorParam<TID>& lod, int batch,
                        int max_seq_len, int heads, int head_dim);

// Writes the keys and values of a variable-length batch into paged caches
// [blocks][num_heads][block_size][head_dim] through a block table
// [max_batch][max_blocks_per_seq]: sequence m brings kv_seq_lod[m+1] -
// kv_seq_lod[m] tokens (rows of k and v from kv_seq_lod[m]), which go to
// positions start_tokens[m], start_tokens[m] + 1, ... of block-table row
// real_batch[m]; position p lies in block table[row][p / block_size] at
// offset p % block_size. `layout` "BLHD" reads k and v token-major, "BHLD"
// head-major per sequence ([num_heads][len][head_dim] from element
// kv_seq_lod[m] * num_heads * head_dim); `cache_layout` must be "HLD". The
// three arrays are host arrays, with batch + 1, batch and batch entries; the
// offsets must not decrease, a writing sequence needs 0 <= start, start +
// length <= max_blocks_per_seq * block_size and 0 <= real_batch[m] <
// max_batch (status 1). Block ids must be >= 0: a CPU context checks the
// table at the call (status 1); on the device a sequence that names a
// negative id is skipped and the stream reports a device fault. The number
// of cache blocks is not an argument, so ids above it are the caller's to
// keep out. The scales are not read; the maxima have no path: a non-null
// maximum pointer gives 4. <float16, float16, int>.
template <typename T, typename TC, typename TID>
int reshape_cached_kv_v2(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                         const TID* block_table, const VectorParam<int>& kv_seq_lod,
                         const VectorParam<int>& start_tokens, const VectorParam<int>& real_batch,
                         int64_t batch, int64_t num_heads, int64_t head_dim, int64_t max_batch,
                         int64_t block_size, int64_t max_blocks_per_seq, const std::string& layout,
                         const std::string& cache_layout, const float* k_scale,
                         const float* v_scale, float* k_batch_maxptrs, float* v_batch_maxptrs,
                         float* k_maxptrs, float* v_maxptrs);

}  // namespace quarn::ryx::api
