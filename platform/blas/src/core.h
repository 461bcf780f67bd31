// The type-erased core every entry of the library is a shim onto. An entry
// checks its records (check.cpp), fills one Problem and calls run(); the core
// forms the raw product, then applies the library's own epilogue.
//
// Products: float x float of more than kFloatStreamRows rows (kStreamRows in
// the stable entry), bfloat16 x bfloat16 of more than kStreamRows rows, and
// int8 x int8 of more rows (or w not transposed), run on oneDNN's plain
// matmul; outside the stable entry and batches, in pieces cut by the
// thread count (product_split.h), each multiplied and finished on one of the
// runtime's threads. Every other pair
// runs on the library's own kernel, which reads the weight in its stored type
// (float16, bfloat16, int8, int16, float) and x packed as float rows, up to
// kConvertRows rows; from there on, on oneDNN in pieces, each converting its
// columns' weights to float. Few rows of int8 x int8 run on the kernel's
// exact integer twin.
//
// The pieces are separate so that the grouped GEMMs can reuse them with rows
// of their own choosing: pack_rows_f32 gathers and converts x rows (by index),
// stream_product / stream_product_i8 multiply packed rows by a weight,
// onednn_product runs a dense product, and scale_row / finish_row turn one row
// of the product into any output row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ryxapi/activation.h"
#include "ryxapi/context.h"
#include "ryx/stream.h"
#include "ryxcl/ryxcl.h"

namespace quarn::ryx::ryblas::core {

enum class Elem : uint8_t { F32, F16, BF16, I8, I16, I32 };

constexpr size_t elem_size(Elem e) {
  return e == Elem::F32 || e == Elem::I32 ? 4 : e == Elem::I8 ? 1 : 2;
}
constexpr bool is_int(Elem e) { return e == Elem::I8 || e == Elem::I16 || e == Elem::I32; }

// A logical rows x cols matrix: element (r, c) is at ptr + (trans ? c * ld + r
// : r * ld + c) elements.
struct Matrix {
  Elem type = Elem::F32;
  const void* ptr = nullptr;
  int64_t ld = 0;
  bool trans = false;
};

// An operand's scale factors: f(i) = ptr[per_index ? i : 0] / qmax, or 1 when
// ptr is null. qmax is 127 or 32767 for integer operands, 1 for float ones.
struct Scale {
  const float* ptr = nullptr;
  bool per_index = false;
  float qmax = 1.0f;
  float at(int64_t i) const { return ptr == nullptr ? 1.0f : ptr[per_index ? i : 0] / qmax; }
};

// y = act(alpha * fx(i) * fw(j) * P(i, j) + bias(j)) + beta * R(i, j); with
// swiglu the product is 2n wide and y(i, j) = silu(g(i, j)) * u(i, j + n),
// g and u being the pre-activations of columns j and j + n.
struct Epilogue {
  float alpha = 1.0f;
  float beta = 0.0f;
  const float* bias = nullptr;  // one per product column, or null
  Scale sx, sw;
  api::act_enum act = api::LINEAR;
  bool swiglu = false;
  Elem out_type = Elem::F32;
  Elem res_type = Elem::F32;
};

// One GEMM, or `batch` of them with every operand `stride_*` elements on.
struct Problem {
  int64_t m = 0, n = 0, k = 0;  // n: the product's width (2 x y's with swiglu)
  Matrix x, w;
  void* y = nullptr;
  int64_t ldy = 0;
  const void* r = nullptr;  // residual, read only when beta != 0
  int64_t ldr = 0;
  Epilogue ep;
  float* max_out[2] = {nullptr, nullptr};  // each non-null one receives max |y|
  int64_t batch = 1;
  int64_t stride_x = 0, stride_w = 0, stride_y = 0;  // elements
  bool stable = false;
  RYXCLContext_t all_reduce = nullptr;  // sum the scaled products over its ranks
};

// Runs the problem on the context: enqueued on its stream, or at once on a
// CPU context. The problem has passed its checks. Returns the status.
int run(api::Context* ctx, const Problem& p);

// ---- pieces -------------------------------------------------------------

// Host scratch that grows to the largest request and is kept for the next.
class Buffer {
 public:
  float* floats(size_t count);  // uninitialised; throws std::bad_alloc

 private:
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char[], Free> data_;
  size_t size_ = 0;
};

// Rows up to which float x float, bfloat16 x bfloat16 and int8 x int8 take
// the library's own kernel rather than oneDNN.
inline constexpr int64_t kStreamRows = 16;
// From this many rows on, a pair oneDNN has no kernel for (float16, or
// integer weights with float rows) runs on oneDNN on operands converted to
// float: converting them costs a few percent of the product, and oneDNN's
// large-product kernel wins.
inline constexpr int64_t kConvertRows = 1024;
// Float x float products of more rows than this run on oneDNN but in the
// stable entry: oneDNN's kernel reads a float weight once for all rows, the
// library's own once per block of six rows (per core at 16 rows about 80% of
// oneDNN's speed, at 8 rows even, at 4 rows 25% ahead). The stable entry
// keeps its fixed sums on the library's kernel up to kStreamRows.
inline constexpr int64_t kFloatStreamRows = 8;

// Runs f(i) for every i in [0, n) over the runtime's threads, for work of a
// few long items, one or more per thread, that make up `work` multiply-adds.
// Run index 0 holds the caller until the run is shared (item i is run index
// 1 + i): as an item of real work it would run alone while the other
// threads wait. Work too small to be worth waking them for (some tens of
// microseconds on one thread) goes without, so that it may end before the
// caller shares it.
inline constexpr double kHoldWork = double(1 << 20);
template <class F>
void for_each_held(int64_t n, double work, F&& f) {
  const int64_t first = work >= kHoldWork ? 1 : 0;
  ::ryx::parallel_for(n + first, [&](int64_t index) {
    if (index < first) {
      ::ryx::hold_alone_phase();
      return;
    }
    f(index - first);
  });
}

// Converts rows [row0, row0 + rows) x cols of `src` into float rows of `dst`
// (ld cols). With `row_ids`, row i is src row row_ids[i].
void pack_rows_f32(const Matrix& src, int64_t row0, int64_t rows, int64_t cols, float* dst,
                   const int64_t* row_ids = nullptr);

// acc[i][j] = sum_k xf[i][k] * w(k, j) for i < m, j < n: xf packed float
// rows, ldx apart and zero from k to ldx (a multiple of 16), w read in its
// stored type. Each sum runs in an order fixed by k alone, so its bits do not
// depend on the thread count. Tiles of rows and columns are spread over the
// runtime's threads.
void stream_product(int64_t m, int64_t n, int64_t k, const float* xf, int64_t ldx, const Matrix& w,
                    float* acc);

// The same for int8 x int8 and few rows, summed exactly in int32: xq the int8
// rows as int16, ldx apart and zero from k to ldx (a multiple of 32); w
// stored [n, k].
void stream_product_i8(int64_t m, int64_t n, int64_t k, const int16_t* xq, int64_t ldx,
                       const Matrix& w, int32_t* acc);

// acc (m x n, ld n, float or int32 for int8 x int8) = x * w over oneDNN, `batch`
// times with the given element strides. x and w are F32, BF16 or both I8.
// stable: the output is cut into fixed tiles, each multiplied on one thread,
// so that no sum depends on the thread count. false when oneDNN refused.
bool onednn_product(int64_t batch, int64_t m, int64_t n, int64_t k, const Matrix& x,
                    int64_t stride_x, const Matrix& w, int64_t stride_w, void* acc,
                    int64_t stride_acc, int64_t ldacc, bool stable);

// x * w (m x n, F32, BF16 or both I8) into acc (ld ldacc; float, or int32
// for int8) over oneDNN on the calling thread alone: for work that is already
// spread over the runtime's threads. false when oneDNN refused.
bool onednn_product_here(int64_t m, int64_t n, int64_t k, const Matrix& x, const Matrix& w, void* acc,
                         int64_t ldacc);

// The raw product of the problem's first batch entry, as run() forms it, into
// acc (m x n, ld n): float sums, or int32 ones for int8 x int8 (acc_int).
// false when oneDNN refused. Runs on the calling thread and the runtime's.
bool raw_product(const Problem& p, void* acc, bool& acc_int);

// Stage 1 of the epilogue: the scaled product alpha * fx(i) * fw(j) * P(i, j)
// of row i into float `out` (n values). acc is float or int32.
void scale_row(const Epilogue& ep, int64_t i, int64_t n, const void* acc, bool acc_int, float* out);
// Stage 2: bias, activation and residual on a scaled row v (product width n,
// y width n or n / 2), written as the output type into y_row; returns max |y|
// of the row. res_row is read only when beta != 0.
float finish_row(const Epilogue& ep, int64_t n, float* v, void* y_row, const void* res_row);

}  // namespace quarn::ryx::ryblas::core
