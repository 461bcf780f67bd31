// Appends into contiguous "BLHD" and per-sequence "BHLD" caches. In "BLHD"
// a stretch of one sequence's tokens is one block copy of all their heads; in
// "BHLD" a stretch of one head's tokens is one block copy.
#include <algorithm>
#include <cstring>

#include "kernels/cache/first_alone.h"
#include "kernels/cache/latent_seq_cache.h"
#include "kernels/cache/seq_rows.h"

namespace ryx3 {
namespace {

// The common checks of both layouts; the place of sequence s (its first
// position) when its tokens fit its row and, with fixed_len, its block.
template <class TID>
bool sizes_served(const TID* x_lods, const TID* offset, int64_t max_seq_len, int64_t num_heads,
                  int64_t head_dim, int64_t fixed_len) {
  return x_lods != nullptr && offset != nullptr && max_seq_len >= 0 && num_heads >= 0 &&
         head_dim >= 0 && fixed_len >= 0 && int64_t(x_lods[0]) >= 0;
}

template <class TID>
bool fits(const TID* offset, int64_t s, int64_t len, int64_t max_seq_len, int64_t fixed_len) {
  const int64_t first = int64_t(offset[s]);
  return first >= 0 && len >= 0 && first <= max_seq_len - len && (fixed_len == 0 || len <= fixed_len);
}

// Sequences that no row walk meets: a negative length. With `all`, those of
// the whole batch.
template <class TID>
bool lengths_ordered(const TID* x_lods, int64_t batch, bool all) {
  const ryx::Slice share = all ? ryx::Slice{0, batch} : seq_rows::sequence_share(batch);
  for (int64_t b = share.begin; b < share.end; ++b)
    if (x_lods[b + 1] < x_lods[b]) return false;
  return true;
}

// A batch of up to this many sequences whose write is small (a decoding
// step's) is the first invocation's alone (first_alone), its checks
// included: the walks then deal all the units as one granule, which is the
// first invocation's.
constexpr int64_t kAloneBatch = 1024;

template <class T>
bool first_takes_all(int64_t batch, int64_t units, int64_t unit_values) {
  return batch <= kAloneBatch && first_alone::takes_all(units, unit_values, int64_t(sizeof(T)));
}

}  // namespace

template <class T, class TID>
void copycache_qtu_blhd<T, TID>::run(const T* x, T* y, const TID* x_lods, const TID* offset,
                                     int64_t batch, int64_t max_seq_len, int64_t num_heads,
                                     int64_t head_dim, int64_t fixed_len) {
  if (batch <= 0) return;
  if (!sizes_served(x_lods, offset, max_seq_len, num_heads, head_dim, fixed_len)) {
    ryx_device_fault("copycache_qtu_blhd: sizes or offsets the kernel does not serve");
    return;
  }
  const int64_t rows = int64_t(x_lods[batch]) - x_lods[0];
  const int64_t row = num_heads * head_dim;
  const bool alone = first_takes_all<T>(batch, rows, row);
  if (alone ? !first_alone::first() : seq_rows::idle_past(batch, rows, 8)) return;
  bool ok = lengths_ordered(x_lods, batch, alone);
  const bool walked = seq_rows::for_each_row_run(
      x_lods, batch, alone ? std::max<int64_t>(rows, 1) : 8, [&](int64_t s, int64_t t, int64_t n) {
        const int64_t start = x_lods[s], len = int64_t(x_lods[s + 1]) - start;
        if (!fits(offset, s, len, max_seq_len, fixed_len)) {
          ok = false;
          return;
        }
        const int64_t src = (fixed_len > 0 ? s * fixed_len : start) + (t - start);
        const int64_t dst = s * max_seq_len + int64_t(offset[s]) + (t - start);
        std::memcpy(y + dst * row, x + src * row, size_t(n * row) * sizeof(T));
      });
  if (!(ok && walked)) ryx_device_fault("copycache_qtu_blhd: a sequence outside its cache row");
}

template <class T, class TID>
void copycache_qtu_bhld<T, TID>::run(const T* x, T* y, const TID* x_lods, const TID* offset,
                                     int64_t batch, int64_t max_seq_len, int64_t num_heads,
                                     int64_t head_dim, int64_t fixed_len) {
  if (batch <= 0) return;
  if (!sizes_served(x_lods, offset, max_seq_len, num_heads, head_dim, fixed_len)) {
    ryx_device_fault("copycache_qtu_bhld: sizes or offsets the kernel does not serve");
    return;
  }
  const int64_t units = (int64_t(x_lods[batch]) - x_lods[0]) * num_heads;
  const int64_t hd = head_dim;
  const bool alone = first_takes_all<T>(batch, units, hd);
  if (alone ? !first_alone::first() : seq_rows::idle_past(batch, units, 32)) return;
  bool ok = lengths_ordered(x_lods, batch, alone);
  // Rows [t, t + n) of sequence s's head h, once the sequence is known to fit
  // its cache row: sequence s's block starts at row s_i; its heads lie S
  // tokens apart.
  const auto copy_run = [&](int64_t s, int64_t h, int64_t t, int64_t n) {
    const int64_t start = x_lods[s], len = int64_t(x_lods[s + 1]) - start;
    const int64_t first_row = fixed_len > 0 ? s * fixed_len : start;
    const int64_t span = fixed_len > 0 ? fixed_len : len;
    const int64_t src = first_row * num_heads * hd + (h * span + (t - start)) * hd;
    const int64_t dst = ((s * num_heads + h) * max_seq_len + int64_t(offset[s]) + (t - start)) * hd;
    std::memcpy(y + dst, x + src, size_t(n * hd) * sizeof(T));
  };
  if (alone && ok && num_heads > 0) {
    // Ordered offsets: the walk below would meet each sequence's heads in
    // turn, each a run of all its rows; taken so, by sequence, its place
    // checked once.
    for (int64_t s = 0; s < batch; ++s) {
      const int64_t start = x_lods[s], len = int64_t(x_lods[s + 1]) - start;
      if (len == 0) continue;
      if (!fits(offset, s, len, max_seq_len, fixed_len)) {
        ok = false;
        continue;
      }
      for (int64_t h = 0; h < num_heads; ++h) copy_run(s, h, start, len);
    }
    if (!ok) ryx_device_fault("copycache_qtu_bhld: a sequence outside its cache row");
    return;
  }
  const bool walked = seq_rows::for_each_head_run(
      x_lods, batch, num_heads, alone ? std::max<int64_t>(units, 1) : 32,
      [&](int64_t s, int64_t h, int64_t t, int64_t n) {
        const int64_t start = x_lods[s], len = int64_t(x_lods[s + 1]) - start;
        if (!fits(offset, s, len, max_seq_len, fixed_len)) {
          ok = false;
          return;
        }
        copy_run(s, h, t, n);
      });
  if (!(ok && walked)) ryx_device_fault("copycache_qtu_bhld: a sequence outside its cache row");
}

#define RYX3_COPYCACHE_STUBS(I64)                                                              \
  template <class T, class TID>                                                                \
  int __device_stub__copycache_qtu_blhd(const T* x, T* y, const TID* x_lods, const TID* offset, \
                                        I64 batch, I64 max_seq_len, I64 num_heads,            \
                                        I64 head_dim, I64 fixed_len) {                        \
    using Id = std::conditional_t<sizeof(TID) == 8, long, int>;                                \
    return infer_ops::fw::kernel_stub<copycache_qtu_blhd<T, Id>>(                              \
        x, y, reinterpret_cast<const Id*>(x_lods), reinterpret_cast<const Id*>(offset), batch, \
        max_seq_len, num_heads, head_dim, fixed_len);                                          \
  }                                                                                            \
  template <class T, class TID>                                                                \
  int __device_stub__copycache_qtu_bhld(const T* x, T* y, const TID* x_lods, const TID* offset, \
                                        I64 batch, I64 max_seq_len, I64 num_heads,            \
                                        I64 head_dim, I64 fixed_len) {                        \
    using Id = std::conditional_t<sizeof(TID) == 8, long, int>;                                \
    return infer_ops::fw::kernel_stub<copycache_qtu_bhld<T, Id>>(                              \
        x, y, reinterpret_cast<const Id*>(x_lods), reinterpret_cast<const Id*>(offset), batch, \
        max_seq_len, num_heads, head_dim, fixed_len);                                          \
  }
RYX3_COPYCACHE_STUBS(long)
RYX3_COPYCACHE_STUBS(long long)
#undef RYX3_COPYCACHE_STUBS

// Nine 8-byte arguments at 0 .. 64.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<
                  copycache_qtu_bhld<float, long>>>::offsets[8] == 64);

}  // namespace ryx3

// 64-bit index stubs spell the index like the sizes in each name.
#define RYX3_COPYCACHE_STUB(NAME, T, TID, I64)                                                 \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, TID>(                           \
      const T*, T*, const TID*, const TID*, I64, I64, I64, I64, I64);
#define RYX3_COPYCACHE(NAME, T)                        \
  RYX_KERNEL(1, ryx3::NAME<T, long>)                   \
  RYX_KERNEL(1, ryx3::NAME<T, int>)                    \
  RYX3_COPYCACHE_STUB(NAME, T, long, long)             \
  RYX3_COPYCACHE_STUB(NAME, T, long long, long long)   \
  RYX3_COPYCACHE_STUB(NAME, T, int, long)              \
  RYX3_COPYCACHE_STUB(NAME, T, int, long long)
RYX3_COPYCACHE(copycache_qtu_blhd, float16)
RYX3_COPYCACHE(copycache_qtu_blhd, float)
RYX3_COPYCACHE(copycache_qtu_bhld, float16)
RYX3_COPYCACHE(copycache_qtu_bhld, float)
