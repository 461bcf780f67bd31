// The library's hot loops, compiled once per instruction set (kernels.cpp with
// RYBLAS_ISA naming the copy); kernels() picks the copy the processor runs.
#pragma once

#include <cstdint>

#include "core.h"

namespace quarn::ryx::ryblas::core {

// Whether few rows (up to kStreamRows) of x packed as float rows ldx apart
// stay in a core's second-level cache beside the weights streaming through
// it. The float kernel takes few rows of a weight stored [n, k] slice by
// slice of k over a piece (by_slices in kernels.cpp), reading all of x once
// per piece: x that does not stay goes in pieces wide enough that it is read
// from beyond the core's caches only a few times.
inline constexpr int64_t kXCacheBytes = int64_t(512) << 10;
inline bool few_rows_x_cached(int64_t m, int64_t ldx) {
  return m * ldx * int64_t(sizeof(float)) <= kXCacheBytes;
}

struct KernelTable {
  // acc[i][j] for i < m, j in [n0, n1): see stream_product. xf rows are
  // ldx >= k floats apart, zero from k to ldx; acc rows ldacc apart.
  void (*stream_cols)(int64_t m, int64_t n0, int64_t n1, int64_t k, const float* xf, int64_t ldx,
                      const Matrix& w, float* acc, int64_t ldacc);
  // The same for int8 x int8, exactly in int32: xq int16 rows ldx apart, zero
  // from k to ldx (a multiple of 32); w int8 stored [n, k].
  void (*stream_cols_i8)(int64_t m, int64_t n0, int64_t n1, int64_t k, const int16_t* xq,
                         int64_t ldx, const Matrix& w, int32_t* acc, int64_t ldacc);
  // The same with AVX512-VNNI, or null where the processor lacks it: x8 the
  // int8 rows ldx apart, zero from k to ldx (a multiple of 64), xsum their
  // sums over k.
  void (*stream_cols_vnni)(int64_t m, int64_t n0, int64_t n1, int64_t k, const int8_t* x8,
                           int64_t ldx, const int32_t* xsum, const Matrix& w, int32_t* acc,
                           int64_t ldacc);
  // Stored row r of `src` (cols elements from src.ptr + r * src.ld) into dst
  // + (r - r0) * ldd, as float, for r in [r0, r1).
  void (*convert_rows)(const Matrix& src, int64_t r0, int64_t r1, int64_t cols, float* dst,
                       int64_t ldd);
  // `codes` packed signed 4-bit codes at src (two per byte, the low nibble
  // first) into int8.
  void (*unpack_int4)(const void* src, int64_t codes, int8_t* dst);
  void (*scale_row)(const Epilogue& ep, int64_t i, int64_t n, const void* acc, bool acc_int,
                    float* out);
  float (*finish_row)(const Epilogue& ep, int64_t n, float* v, void* y_row, const void* res_row);
  // acc[i][j] for bfloat16 x bfloat16 with AVX512-BF16 pair products, or
  // null where the processor lacks them: xb bfloat16 rows ldx apart, zero
  // from k to ldx (a multiple of 32); w bfloat16 stored [n, k]. Pairs are
  // summed as the instruction does (denormal operands as zero).
  void (*stream_cols_bf16)(int64_t m, int64_t n0, int64_t n1, int64_t k, const uint16_t* xb,
                           int64_t ldx, const Matrix& w, float* acc, int64_t ldacc);
  // dst (rows x cols, rows ldd apart) = the transpose of src (cols x rows,
  // rows lds apart), for 4-byte elements of any type (the bits are moved).
  void (*transpose4)(const void* src, int64_t lds, int64_t rows, int64_t cols, void* dst,
                     int64_t ldd);
};

namespace isa_base { const KernelTable& kernel_table(); }
namespace isa_v3 { const KernelTable& kernel_table(); }
namespace isa_v4 { const KernelTable& kernel_table(); }

const KernelTable& kernels();
// "base", "v3" or "v4".
const char* kernel_isa();

}  // namespace quarn::ryx::ryblas::core
