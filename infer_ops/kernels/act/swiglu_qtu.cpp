/*
 * Computes SwiGLU on the data rows of experts, for two layouts: rows packed at the front of x, or
 * fixed-size blocks of which only the leading rows hold data. Both kernels check their shape
 * arguments, count the outputs of the data rows as one flat range, take this invocation's slice of
 * it and hand that to the shared row walk. The packed form passes its slice on directly, while the
 * block form first maps it back onto the blocks it crosses. The stubs launch the kernels, and the
 * macro at the end instantiates both per element type.
 */
#include "kernels/act/swiglu_qtu.h"

#include "kernels/act/swiglu_rows.h"

namespace ryx3 {
namespace {

// Rows of the expert forms are dealt out in whole cache lines of z.
constexpr int64_t kGranule = 64;

// The product is wanted only for its overflow flag; once it fits, later products of row counts and
// half rows fit too. For example, m = 4 with n = 6 passes and gives halves of 3, while n = 7 is
// refused.
bool bad_geometry(int64_t m, int64_t n) {
  int64_t count;
  return m <= 0 || n <= 0 || n % 2 != 0 || __builtin_mul_overflow(m, n, &count);
}

}  // namespace

template <class T>
void infer_swiglu_qtu<T>::run(const T* x, T* z, int64_t m, int64_t n, const float*, int,
                              const int* sorted_token_num_lod, int64_t expert_num, const float*,
                              float*) {
  if (bad_geometry(m, n)) {
    ryx_device_fault("infer_swiglu_qtu: m and n must be positive, n even, m * n in range");
    return;
  }
  int64_t rows = m;
  if (sorted_token_num_lod != nullptr) {
    if (expert_num < 0) {
      ryx_device_fault("infer_swiglu_qtu: negative expert_num");
      return;
    }
    // The index is expert_num itself, so the array must hold expert_num + 1 entries.
    rows = sorted_token_num_lod[expert_num];
    if (rows < 0 || rows > m) {
      ryx_device_fault("infer_swiglu_qtu: row count outside [0, m]");
      // The run goes on with the nearest valid count: with m = 8, an entry of 10 gives 8 rows and
      // an entry of -1 gives none.
      rows = rows < 0 ? 0 : m;
    }
  }
  const int64_t half = n / 2;
  // The granule counts elements, not bytes: 64 outputs are 128 bytes for the 2-byte types and 256
  // for float.
  const auto s = ryx::worker_slice(rows * half, kGranule);
  if (s.begin >= s.end) return;
  // With y null the walk reads the second operand half values further along the same row, and turn
  // = true applies silu to the first half. Streaming depends on the whole output size, not on the
  // slice, so the invocations of one launch decide alike.
  act::swiglu_rows<T>(x, nullptr, z, n, half, true, s.begin, s.end, act::narrow_mode(),
                      act::table_for<T>(), rows * half >= act::kStreamBytes / int64_t(sizeof(T)));
}

template <class T>
void infer_swiglu_unt2_qtu<T>::run(const T* x, T* z, int64_t m, int64_t n, const float*, int,
                                   int64_t rows_per_expert, int64_t expert_num, int* recv_counts,
                                   const float*, float*) {
  int64_t covered;
  // The order matters: the product is formed only from non-negative factors, and covered is read
  // only after the multiplication has set it. A null recv_counts is accepted when there are no
  // blocks, because neither loop then reads it.
  if (bad_geometry(m, n) || expert_num < 0 || rows_per_expert < 0 ||
      __builtin_mul_overflow(rows_per_expert, expert_num, &covered) || covered > m ||
      (expert_num > 0 && recv_counts == nullptr)) {
    ryx_device_fault("infer_swiglu_unt2_qtu: blocks outside x and z");
    return;
  }
  const int64_t half = n / 2;
  // Every invocation walks the counts, so it can find its share of the data
  // rows without waiting for the others.
  auto rows_of = [&](int64_t e) {
    const int64_t c = recv_counts[e];
    // Both passes must use this clamped count. With the raw one in either, the flat positions
    // would no longer match the total that was sliced, and rows of a neighbouring block could be
    // touched.
    return c < 0 ? 0 : (c > rows_per_expert ? rows_per_expert : c);
  };
  int64_t total = 0;
  bool bad = false;
  for (int64_t e = 0; e < expert_num; ++e) {
    const int64_t c = recv_counts[e];
    bad |= c < 0 || c > rows_per_expert;
    total += rows_of(e) * half;
  }
  // Reported after the loop, so an invocation raises one fault however many counts are bad.
  if (bad) ryx_device_fault("infer_swiglu_unt2_qtu: count outside [0, rows_per_expert]");
  const auto s = ryx::worker_slice(total, kGranule);
  if (s.begin >= s.end) return;
  const act::Narrow mode = act::narrow_mode();
  const float* table = act::table_for<T>();
  const bool stream = total >= act::kStreamBytes / int64_t(sizeof(T));
  int64_t at = 0;  // flat index of the first output of block e among all data rows
  // Intersects the slice with each block. With half = 64, rows_per_expert = 4 and counts {1, 3},
  // total is 256; for the slice [64, 192), block 0 gives lo = hi = 64 and is skipped, and block 1
  // starts at 64 and gives [0, 128), its first two rows.
  for (int64_t e = 0; e < expert_num && at < s.end; ++e) {
    const int64_t outputs = rows_of(e) * half;
    const int64_t lo = s.begin > at ? s.begin - at : 0;
    const int64_t hi = s.end - at < outputs ? s.end - at : outputs;
    if (lo < hi) {
      // Blocks lie rows_per_expert rows apart in x and z whatever their counts, so rows of z past
      // a count are left unwritten.
      const int64_t first_row = e * rows_per_expert;
      act::swiglu_rows<T>(x + first_row * n, nullptr, z + first_row * half, n, half, true, lo, hi,
                          mode, table, stream);
    }
    at += outputs;
  }
}

template <class T>
int __device_stub__infer_swiglu_qtu(const T* x, T* z, long m, long n, const float* sigmoid_table,
                                    int sigmoid_table_len, const int* sorted_token_num_lod,
                                    long expert_num, const float* unused_in, float* unused_out) {
  return infer_ops::fw::kernel_stub<infer_swiglu_qtu<T>>(x, z, m, n, sigmoid_table,
                                                         sigmoid_table_len, sorted_token_num_lod,
                                                         expert_num, unused_in, unused_out);
}
// long and long long are distinct types even at equal width, so callers built with either spelling
// need their own symbol.
template <class T>
int __device_stub__infer_swiglu_qtu(const T* x, T* z, long long m, long long n,
                                    const float* sigmoid_table, int sigmoid_table_len,
                                    const int* sorted_token_num_lod, long long expert_num,
                                    const float* unused_in, float* unused_out) {
  return infer_ops::fw::kernel_stub<infer_swiglu_qtu<T>>(x, z, m, n, sigmoid_table,
                                                         sigmoid_table_len, sorted_token_num_lod,
                                                         expert_num, unused_in, unused_out);
}
template <class T>
int __device_stub__infer_swiglu_unt2_qtu(const T* x, T* z, long m, long n,
                                         const float* sigmoid_table, int sigmoid_table_len,
                                         long rows_per_expert, long expert_num, int* recv_counts,
                                         const float* unused_in, float* unused_out) {
  return infer_ops::fw::kernel_stub<infer_swiglu_unt2_qtu<T>>(
      x, z, m, n, sigmoid_table, sigmoid_table_len, rows_per_expert, expert_num, recv_counts,
      unused_in, unused_out);
}
template <class T>
int __device_stub__infer_swiglu_unt2_qtu(const T* x, T* z, long long m, long long n,
                                         const float* sigmoid_table, int sigmoid_table_len,
                                         long long rows_per_expert, long long expert_num,
                                         int* recv_counts, const float* unused_in,
                                         float* unused_out) {
  return infer_ops::fw::kernel_stub<infer_swiglu_unt2_qtu<T>>(
      x, z, m, n, sigmoid_table, sigmoid_table_len, rows_per_expert, expert_num, recv_counts,
      unused_in, unused_out);
}

}  // namespace ryx3

// The argument blocks of the two kernels.
static_assert(
    ryx::kernel::layout<ryx::kernel::params_of<ryx3::infer_swiglu_qtu<float>>>::offsets ==
    std::array<size_t, 10>{0, 8, 16, 24, 32, 40, 48, 56, 64, 72});
// The 4-byte sigmoid_table_len sits at 40 and is padded, so the next argument starts at 48.
static_assert(
    ryx::kernel::layout<ryx::kernel::params_of<ryx3::infer_swiglu_unt2_qtu<float>>>::offsets ==
    std::array<size_t, 11>{0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80});

// The template bodies are visible only in this source, so an element type without an instance here
// has no stub to link against.
#define INFER_SWIGLU_QTU_INSTANCE(T)                                                            \
  RYX_KERNEL(1, ryx3::infer_swiglu_qtu<T>)                                                      \
  RYX_KERNEL(1, ryx3::infer_swiglu_unt2_qtu<T>)                                                 \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_swiglu_qtu<T>(                        \
      const T*, T*, long, long, const float*, int, const int*, long, const float*, float*);      \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_swiglu_qtu<T>(                        \
      const T*, T*, long long, long long, const float*, int, const int*, long long,              \
      const float*, float*);                                                                     \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_swiglu_unt2_qtu<T>(                   \
      const T*, T*, long, long, const float*, int, long, long, int*, const float*, float*);      \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_swiglu_unt2_qtu<T>(                   \
      const T*, T*, long long, long long, const float*, int, long long, long long, int*,         \
      const float*, float*);
INFER_SWIGLU_QTU_INSTANCE(float16)
INFER_SWIGLU_QTU_INSTANCE(float)
INFER_SWIGLU_QTU_INSTANCE(bfloat16)
