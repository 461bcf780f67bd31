#include "kernels/quant/per_token_quant_unt.h"

#include <algorithm>
#include <vector>

#include "kernels/quant/quant_rules.h"

namespace ryx3 {
namespace {

using quant::Spread;

// Groups [g0, g1) of row r: each group's maximum (written by the lead
// invocation) and the codes of its columns [c0, c1). `ahead`: a row coded
// later, whose groups [g0, g1) are fetched meanwhile (or null).
template <class T>
void code_groups(const T* x, int8_t* y, float* scale, int64_t n, int64_t group_size,
                 int64_t groups, int64_t r, int64_t g0, int64_t g1, const quant::Work& w,
                 bool stream, const T* ahead) {
  if (w.lead && w.c0 == 0 && w.c1 == group_size) {  // whole groups: one pass of the row
    const int64_t at = r * n + g0 * group_size;
    quant::int8_groups(x + at, g1 - g0, group_size, y + at, scale + r * groups + g0, stream,
                       ahead != nullptr ? ahead + g0 * group_size : nullptr);
    return;
  }
  for (int64_t g = g0; g < g1; ++g) {
    const int64_t at = r * n + g * group_size;
    const float a = quant::absmax(x + at, group_size, quant::kScaleFloor);
    if (w.lead) scale[r * groups + g] = a;
    if (w.c1 > w.c0) quant::int8_codes(x + at + w.c0, w.c1 - w.c0, a, y + at + w.c0, stream);
  }
}

bool groups_sound(int64_t n, int64_t group_size) { return group_size >= 1 && n >= group_size; }

// The fetches ahead of an invocation whose share is the units [r0, r1) of
// (row entry, group): only groups inside the share are fetched, since the
// units after it are run by another thread, which reads them itself.
template <class T>
struct Ahead {
  const T* x;
  int64_t n, groups, group_size;
  const quant::Work& w;

  // The groups of entry e inside the share, at once.
  template <class RowOf>
  void whole(int64_t e, int64_t g_end, RowOf&& row_of) const {
    const T* row = row_of(e);
    if (row == nullptr) return;
    const int64_t a0 = std::max(w.r0, e * groups) - e * groups;
    const int64_t a1 = std::min({w.r1 - e * groups, groups, g_end});
    if (a1 > a0)
      quant::fetch_bytes(row + a0 * group_size, (a1 - a0) * group_size * int64_t(sizeof(T)));
  }
  // The share's first `lead` entries.
  template <class RowOf>
  void first_rows(int64_t lead, RowOf&& row_of) const {
    const int64_t e0 = w.r0 / groups, last = (w.r1 - 1) / groups;
    for (int64_t e = e0; e < e0 + lead && e <= last; ++e) whole(e, groups, row_of);
  }
  // What to fetch while the groups from g0 on of an entry are coded: entry
  // e's same groups when e's row lies wholly inside the share (its groups
  // before g0 at once), null otherwise (a last, partial row fetched at once).
  template <class RowOf>
  const T* later(int64_t e, int64_t g0, RowOf&& row_of) const {
    const int64_t last = (w.r1 - 1) / groups;
    if (e > last) return nullptr;
    if ((e + 1) * groups > w.r1) {
      whole(e, groups, row_of);
      return nullptr;
    }
    if (g0 > 0) whole(e, g0, row_of);
    return row_of(e);
  }
};

// The groups of the rows slot_mapping[0, count) names, dealt out as units
// (entry, group) in entry order.
template <class T, Spread S>
void mapped_groups(const T* x, int8_t* y, float* scale, int64_t m, int64_t n, int64_t group_size,
                   int64_t count, const int* slot_mapping) {
  const int64_t groups = groups_sound(n, group_size) ? n / group_size : 0;
  int64_t units = 0;
  if (groups == 0 || count < 0 || __builtin_mul_overflow(count, groups, &units)) {
    ryx_device_fault("per_token_quant_unt: groups outside the rows");
    return;
  }
  const quant::Work w = quant::my_work(S, units, group_size, 128, group_size * int64_t(sizeof(T)));
  if (w.r0 >= w.r1 || (w.c0 >= w.c1 && !w.lead)) return;
  const bool stream = units * group_size >= quant::kStreamBytes;
  const int64_t lead = quant::rows_ahead(n * int64_t(sizeof(T)));
  const Ahead<T> fetch{x, n, groups, group_size, w};
  auto row_of = [&](int64_t e) -> const T* {
    const int64_t r = slot_mapping[e];
    return r >= 0 && r < m ? x + r * n : nullptr;
  };
  fetch.first_rows(lead, row_of);
  for (int64_t u = w.r0; u < w.r1;) {
    const int64_t g0 = u % groups, g1 = std::min(groups, g0 + (w.r1 - u));
    const int64_t entry = u / groups;
    const int64_t r = slot_mapping[entry];
    // A mapped row `lead` entries on is fetched while this one is coded (the
    // order of the rows is the caller's).
    const T* ahead = fetch.later(entry + lead, g0, row_of);
    if (r < 0 || r >= m) ryx_device_fault("per_token_quant_unt: slot_mapping entry outside the rows");
    else code_groups(x, y, scale, n, group_size, groups, r, g0, g1, w, stream, ahead);
    u += g1 - g0;
  }
  if (stream) quant::stream_fence();
}

// The groups of the received rows at the head of every block.
template <class T>
void received_groups(const T* x, int8_t* y, float* scale, int64_t m, int64_t n, int64_t group_size,
                     int64_t rows_per_block, int64_t num_blocks, const int* recv_counts) {
  int64_t block_rows = 0;
  if (!groups_sound(n, group_size) || num_blocks < 1 || rows_per_block < 0 ||
      __builtin_mul_overflow(rows_per_block, num_blocks, &block_rows) || block_rows > m) {
    ryx_device_fault("per_token_quant_unt2: blocks outside the rows");
    return;
  }
  const int64_t groups = n / group_size;
  // first[b]: received rows before block b; counts above the block are cut
  // to it (a fault), negative ones count 0.
  std::vector<int64_t> first(size_t(num_blocks) + 1, 0);
  bool over = false;
  for (int64_t b = 0; b < num_blocks; ++b) {
    int64_t c = recv_counts[b];
    if (c > rows_per_block) {
      over = true;
      c = rows_per_block;
    }
    first[size_t(b) + 1] = first[size_t(b)] + std::max<int64_t>(c, 0);
  }
  if (over && ryx::cluster_id() == 0 && ryx::core_id() == 0)
    ryx_device_fault("per_token_quant_unt2: a count above rows_per_block");
  const int64_t units = first[size_t(num_blocks)] * groups;
  const quant::Work w =
      quant::my_work(Spread::kAuto, units, group_size, 128, group_size * int64_t(sizeof(T)));
  if (w.r0 >= w.r1 || (w.c0 >= w.c1 && !w.lead)) return;
  const bool stream = units * group_size >= quant::kStreamBytes;
  // The row of received row t.
  auto row_of = [&](int64_t t) {
    const int64_t b = std::upper_bound(first.begin(), first.end(), t) - first.begin() - 1;
    return b * rows_per_block + (t - first[size_t(b)]);
  };
  const int64_t lead = quant::rows_ahead(n * int64_t(sizeof(T)));
  const Ahead<T> fetch{x, n, groups, group_size, w};
  auto start_of = [&](int64_t t) -> const T* { return x + row_of(t) * n; };
  fetch.first_rows(lead, start_of);
  for (int64_t u = w.r0; u < w.r1;) {
    const int64_t t = u / groups;
    const int64_t r = row_of(t);
    const int64_t g0 = u % groups, g1 = std::min(groups, g0 + (w.r1 - u));
    // The received row `lead` rows on is fetched while this one is coded.
    const T* ahead = fetch.later(t + lead, g0, start_of);
    code_groups(x, y, scale, n, group_size, groups, r, g0, g1, w, stream, ahead);
    u += g1 - g0;
  }
  if (stream) quant::stream_fence();
}

}  // namespace

template <class T>
void infer_quant2d_unt_smallm<T>::run(const T* x, int8_t* y, float* scale, int64_t m, int64_t n,
                                      int64_t, int64_t group_size, int64_t count,
                                      int* slot_mapping) {
  mapped_groups<T, Spread::kClusters>(x, y, scale, m, n, group_size, count, slot_mapping);
}
template <class T, int H, int K>
void infer_quant2d_unt_bigm<T, H, K>::run(const T* x, int8_t* y, float* scale, int64_t m,
                                          int64_t n, int64_t, int64_t group_size, int64_t count,
                                          int* slot_mapping) {
  mapped_groups<T, Spread::kRows>(x, y, scale, m, n, group_size, count, slot_mapping);
}
template <class T>
void infer_quant2d_unt<T>::run(const T* x, int8_t* y, float* scale, int64_t m, int64_t n, int64_t,
                               int64_t group_size, int64_t count, int* slot_mapping) {
  mapped_groups<T, Spread::kAuto>(x, y, scale, m, n, group_size, count, slot_mapping);
}
template <class T>
void infer_quant2d_unt2<T>::run(const T* x, int8_t* y, float* scale, int64_t m, int64_t n, int64_t,
                                int64_t group_size, int64_t rows_per_block, int64_t num_blocks,
                                int* recv_counts) {
  received_groups(x, y, scale, m, n, group_size, rows_per_block, num_blocks, recv_counts);
}

// Launch stubs, for `long` and for `long long` sizes.
#define INFER_UNT_STUB(NAME, I64, TEMPLATE, ...)                                              \
  template <TEMPLATE>                                                                         \
  int __device_stub__##NAME(const T* x, int8_t* y, float* scale, I64 m, I64 n, I64 aux_size, \
                            I64 group_size, I64 count, int* slot_mapping) {                   \
    return infer_ops::fw::kernel_stub<NAME<__VA_ARGS__>>(x, y, scale, m, n, aux_size,         \
                                                         group_size, count, slot_mapping);    \
  }
#define INFER_UNT_HK class T, int H, int K
INFER_UNT_STUB(infer_quant2d_unt_smallm, long, class T, T)
INFER_UNT_STUB(infer_quant2d_unt_smallm, long long, class T, T)
INFER_UNT_STUB(infer_quant2d_unt_bigm, long, INFER_UNT_HK, T, H, K)
INFER_UNT_STUB(infer_quant2d_unt_bigm, long long, INFER_UNT_HK, T, H, K)
INFER_UNT_STUB(infer_quant2d_unt, long, class T, T)
INFER_UNT_STUB(infer_quant2d_unt, long long, class T, T)
#undef INFER_UNT_HK
#undef INFER_UNT_STUB

#define INFER_UNT2_STUB(I64)                                                                 \
  template <class T>                                                                         \
  int __device_stub__infer_quant2d_unt2(const T* x, int8_t* y, float* scale, I64 m, I64 n,   \
                                        I64 aux_size, I64 group_size, I64 rows_per_block,    \
                                        I64 num_blocks, int* recv_counts) {                  \
    return infer_ops::fw::kernel_stub<infer_quant2d_unt2<T>>(                                \
        x, y, scale, m, n, aux_size, group_size, rows_per_block, num_blocks, recv_counts);   \
  }
INFER_UNT2_STUB(long)
INFER_UNT2_STUB(long long)
#undef INFER_UNT2_STUB

}  // namespace ryx3

// One descriptor and two exported stubs per kernel.
#define INFER_UNT_KERNEL(T, NAME, ...)                                                         \
  RYX_KERNEL(0, ryx3::NAME<__VA_ARGS__>)                                                       \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>(                      \
      const T*, int8_t*, float*, long, long, long, long, long, int*);                          \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>(                      \
      const T*, int8_t*, float*, long long, long long, long long, long long, long long, int*);

#define INFER_UNT_FAMILY(T, K1, K2, K3, K4)                  \
  INFER_UNT_KERNEL(T, infer_quant2d_unt_smallm, T)           \
  INFER_UNT_KERNEL(T, infer_quant2d_unt_bigm, T, 1536, K1)   \
  INFER_UNT_KERNEL(T, infer_quant2d_unt_bigm, T, 6144, K2)   \
  INFER_UNT_KERNEL(T, infer_quant2d_unt_bigm, T, 12288, K3)  \
  INFER_UNT_KERNEL(T, infer_quant2d_unt_bigm, T, 24576, K4)  \
  INFER_UNT_KERNEL(T, infer_quant2d_unt, T)                  \
  RYX_KERNEL(0, ryx3::infer_quant2d_unt2<T>)                 \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_quant2d_unt2<T>(                    \
      const T*, int8_t*, float*, long, long, long, long, long, long, int*);                    \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_quant2d_unt2<T>(                    \
      const T*, int8_t*, float*, long long, long long, long long, long long, long long,        \
      long long, int*);

INFER_UNT_FAMILY(float16, 1, 4, 8, 16)
INFER_UNT_FAMILY(float, 4, 8, 16, 32)
INFER_UNT_FAMILY(bfloat16, 1, 4, 8, 16)
