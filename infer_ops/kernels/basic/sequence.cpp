#include "kernels/basic/sequence.h"

#include <algorithm>
#include <cstring>

namespace ryx3 {
namespace {

// Work is dealt out over the padded layout in slices of this many bytes, so a
// batch of one long sequence spreads over every core like many short ones.
constexpr int64_t kSliceBytes = 2048;

// The rows of a buffer that holds `rows` rows of row_bytes bytes, as far as
// they can be addressed at all.
int64_t addressable_rows(int64_t rows, int64_t row_bytes) {
  return std::clamp<int64_t>(rows, 0, INT64_MAX / row_bytes);
}

// Sequence b's length from the offsets, limited to [0, max_seq_len]. The
// offset array is the caller's; a length outside the padded slot is clamped so
// that no byte outside the slot is ever touched.
template <class TID>
int64_t clamped_length(const TID* lod, int64_t b, int64_t max_seq_len) {
  int64_t len;
  if (__builtin_sub_overflow(int64_t(lod[b + 1]), int64_t(lod[b]), &len)) return 0;
  return std::clamp<int64_t>(len, 0, max_seq_len);
}

struct Geometry {
  int64_t seq_bytes;  // bytes of one padded sequence
  ryx::Slice slice;   // this invocation's bytes of the padded layout
};

// False when the sizes cannot describe a padded buffer.
bool geometry(int64_t batch, int64_t max_seq_len, int64_t row_bytes, Geometry& g) {
  int64_t total;
  if (batch <= 0 || max_seq_len <= 0 || row_bytes <= 0) return false;
  if (__builtin_mul_overflow(max_seq_len, row_bytes, &g.seq_bytes) ||
      __builtin_mul_overflow(g.seq_bytes, batch, &total)) {
    ryx_device_fault("sequence kernel: padded size overflows 64 bits");
    return false;
  }
  g.slice = ryx::worker_slice(total, kSliceBytes);
  return g.slice.begin < g.slice.end;
}

}  // namespace

template <class TID>
void infer_sequence_pad<TID>::run(const void* x, void* y, const TID* lod, int64_t batch,
                                  int64_t max_seq_len, int64_t row_bytes) {
  Geometry g;
  if (!geometry(batch, max_seq_len, row_bytes, g)) return;
  const char* src = static_cast<const char*>(x);
  char* dst = static_cast<char*>(y);
  // x holds lod[batch] rows; a sequence is read only inside them.
  const int64_t x_rows = addressable_rows(int64_t(lod[batch]), row_bytes);
  for (int64_t b = g.slice.begin / g.seq_bytes; b < batch && b * g.seq_bytes < g.slice.end; ++b) {
    const int64_t start = int64_t(lod[b]);
    int64_t len = clamped_length(lod, b, max_seq_len);
    if (start < 0 || start >= x_rows) continue;
    len = std::min(len, x_rows - start);
    const int64_t base = b * g.seq_bytes;
    const int64_t lo = std::max(base, g.slice.begin);
    const int64_t hi = std::min(base + len * row_bytes, g.slice.end);
    if (lo < hi) std::memcpy(dst + lo, src + start * row_bytes + (lo - base), size_t(hi - lo));
  }
}

template <class TID>
void infer_sequence_unpad<TID>::run(const void* x, void* y, const TID* lod, int64_t batch,
                                    int64_t max_seq_len, int64_t row_bytes) {
  Geometry g;
  if (!geometry(batch, max_seq_len, row_bytes, g)) return;
  const char* src = static_cast<const char*>(x);
  char* dst = static_cast<char*>(y);
  // y holds lod[batch] rows and sequence b lands at row lod[b] - lod[0]; a
  // sequence is written only inside them.
  const int64_t first = int64_t(lod[0]);
  int64_t y_rows;
  if (__builtin_sub_overflow(int64_t(lod[batch]), std::max<int64_t>(first, 0), &y_rows)) y_rows = 0;
  y_rows = addressable_rows(y_rows, row_bytes);
  for (int64_t b = g.slice.begin / g.seq_bytes; b < batch && b * g.seq_bytes < g.slice.end; ++b) {
    int64_t at;
    if (__builtin_sub_overflow(int64_t(lod[b]), first, &at)) continue;
    int64_t len = clamped_length(lod, b, max_seq_len);
    if (at < 0 || at >= y_rows) continue;
    len = std::min(len, y_rows - at);
    const int64_t base = b * g.seq_bytes;
    const int64_t lo = std::max(base, g.slice.begin);
    const int64_t hi = std::min(base + len * row_bytes, g.slice.end);
    if (lo < hi) std::memcpy(dst + at * row_bytes + (lo - base), src + lo, size_t(hi - lo));
  }
}

template <class TID>
int __device_stub__infer_sequence_pad(const void* x, void* y, const TID* lod, long batch,
                                      long max_seq_len, long row_bytes) {
  return infer_ops::fw::kernel_stub<infer_sequence_pad<TID>>(x, y, lod, batch, max_seq_len,
                                                             row_bytes);
}
template <class TID>
int __device_stub__infer_sequence_pad(const void* x, void* y, const TID* lod, long long batch,
                                      long long max_seq_len, long long row_bytes) {
  return infer_ops::fw::kernel_stub<infer_sequence_pad<TID>>(x, y, lod, batch, max_seq_len,
                                                             row_bytes);
}
template <class TID>
int __device_stub__infer_sequence_unpad(const void* x, void* y, const TID* lod, long batch,
                                        long max_seq_len, long row_bytes) {
  return infer_ops::fw::kernel_stub<infer_sequence_unpad<TID>>(x, y, lod, batch, max_seq_len,
                                                               row_bytes);
}
template <class TID>
int __device_stub__infer_sequence_unpad(const void* x, void* y, const TID* lod, long long batch,
                                        long long max_seq_len, long long row_bytes) {
  return infer_ops::fw::kernel_stub<infer_sequence_unpad<TID>>(x, y, lod, batch, max_seq_len,
                                                               row_bytes);
}

// The argument block: six 8-byte fields, x at 0 through row_bytes at 40.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<infer_sequence_pad<int>>>::offsets ==
              std::array<size_t, 6>{0, 8, 16, 24, 32, 40});
static_assert(ryx::kernel::layout<ryx::kernel::params_of<infer_sequence_unpad<long>>>::offsets ==
              std::array<size_t, 6>{0, 8, 16, 24, 32, 40});

}  // namespace ryx3

#define INFER_SEQUENCE_INSTANCE(TID)                                                           \
  RYX_KERNEL(0, ryx3::infer_sequence_pad<TID>)                                                 \
  RYX_KERNEL(0, ryx3::infer_sequence_unpad<TID>)                                               \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_sequence_pad<TID>(                  \
      const void*, void*, const TID*, long, long, long);                                       \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_sequence_pad<TID>(                  \
      const void*, void*, const TID*, long long, long long, long long);                        \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_sequence_unpad<TID>(                \
      const void*, void*, const TID*, long, long, long);                                       \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_sequence_unpad<TID>(                \
      const void*, void*, const TID*, long long, long long, long long);
INFER_SEQUENCE_INSTANCE(int)
INFER_SEQUENCE_INSTANCE(long)
