#include "kernels/basic/sequence.h"

#include <algorithm>
#include <cstring>

namespace ryx3 {
namespace {

// Work is dealt out in slices of this many bytes, so a batch of one long
// sequence spreads over every core like many short ones.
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

// Up to this many sequences, the bytes that move are dealt out rather than the
// padded layout, so invocations over padding do not sit idle; every
// invocation then walks all the offsets, which beyond this costs more than the
// idle invocations do.
constexpr int64_t kDealMovedBatch = 1024;

// bytes(b): how many bytes of sequence b's padded slot move (a prefix of the
// slot, at most seq_bytes); copy(b, lo, hi) moves bytes [lo, hi) of it. Runs
// copy for this invocation's share. False when the sizes cannot describe a
// padded buffer.
template <class Bytes, class Copy>
bool for_my_bytes(int64_t batch, int64_t max_seq_len, int64_t row_bytes, Bytes&& bytes,
                  Copy&& copy) {
  int64_t seq_bytes, total;
  if (batch <= 0 || max_seq_len <= 0 || row_bytes <= 0) return false;
  if (__builtin_mul_overflow(max_seq_len, row_bytes, &seq_bytes) ||
      __builtin_mul_overflow(seq_bytes, batch, &total)) {
    ryx_device_fault("sequence kernel: padded size overflows 64 bits");
    return false;
  }
  if (batch <= kDealMovedBatch) {
    int64_t moved = 0;  // at most the padded size
    for (int64_t b = 0; b < batch; ++b) moved += bytes(b);
    const ryx::Slice mine = ryx::worker_slice(moved, kSliceBytes);
    int64_t at = 0;  // the first moving byte of sequence b among all of them
    for (int64_t b = 0; b < batch && at < mine.end; ++b) {
      const int64_t n = bytes(b);
      const int64_t lo = std::max<int64_t>(mine.begin - at, 0);
      const int64_t hi = std::min(mine.end - at, n);
      if (lo < hi) copy(b, lo, hi);
      at += n;
    }
    return true;
  }
  const ryx::Slice mine = ryx::worker_slice(total, kSliceBytes);
  for (int64_t b = mine.begin / seq_bytes; b < batch && b * seq_bytes < mine.end; ++b) {
    const int64_t base = b * seq_bytes;
    const int64_t lo = std::max(base, mine.begin) - base;
    const int64_t hi = std::min(base + bytes(b), mine.end) - base;
    if (lo < hi) copy(b, lo, hi);
  }
  return true;
}

}  // namespace

template <class TID>
void infer_sequence_pad<TID>::run(const void* x, void* y, const TID* lod, int64_t batch,
                                  int64_t max_seq_len, int64_t row_bytes) {
  if (batch <= 0 || max_seq_len <= 0 || row_bytes <= 0) return;
  const char* src = static_cast<const char*>(x);
  char* dst = static_cast<char*>(y);
  // x holds lod[batch] rows; a sequence is read only inside them.
  const int64_t x_rows = addressable_rows(int64_t(lod[batch]), row_bytes);
  int64_t seq_bytes;  // for_my_bytes moves nothing when this overflows
  (void)__builtin_mul_overflow(max_seq_len, row_bytes, &seq_bytes);
  for_my_bytes(
      batch, max_seq_len, row_bytes,
      [&](int64_t b) {
        const int64_t start = int64_t(lod[b]);
        if (start < 0 || start >= x_rows) return int64_t(0);
        return std::min(clamped_length(lod, b, max_seq_len), x_rows - start) * row_bytes;
      },
      [&](int64_t b, int64_t lo, int64_t hi) {
        std::memcpy(dst + b * seq_bytes + lo, src + int64_t(lod[b]) * row_bytes + lo,
                    size_t(hi - lo));
      });
}

template <class TID>
void infer_sequence_unpad<TID>::run(const void* x, void* y, const TID* lod, int64_t batch,
                                    int64_t max_seq_len, int64_t row_bytes) {
  if (batch <= 0 || max_seq_len <= 0 || row_bytes <= 0) return;
  const char* src = static_cast<const char*>(x);
  char* dst = static_cast<char*>(y);
  // y holds lod[batch] rows and sequence b lands at row lod[b] - lod[0]; a
  // sequence is written only inside them.
  const int64_t first = int64_t(lod[0]);
  int64_t y_rows;
  if (__builtin_sub_overflow(int64_t(lod[batch]), std::max<int64_t>(first, 0), &y_rows)) y_rows = 0;
  y_rows = addressable_rows(y_rows, row_bytes);
  int64_t seq_bytes;  // for_my_bytes moves nothing when this overflows
  (void)__builtin_mul_overflow(max_seq_len, row_bytes, &seq_bytes);
  const auto row_of = [&](int64_t b, int64_t& at) {
    return !__builtin_sub_overflow(int64_t(lod[b]), first, &at) && at >= 0 && at < y_rows;
  };
  for_my_bytes(
      batch, max_seq_len, row_bytes,
      [&](int64_t b) {
        int64_t at;
        if (!row_of(b, at)) return int64_t(0);
        return std::min(clamped_length(lod, b, max_seq_len), y_rows - at) * row_bytes;
      },
      [&](int64_t b, int64_t lo, int64_t hi) {
        int64_t at;
        row_of(b, at);
        std::memcpy(dst + at * row_bytes + lo, src + b * seq_bytes + lo, size_t(hi - lo));
      });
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
