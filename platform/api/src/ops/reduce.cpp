// reduce_sum: sums over a set of axes. Both paths add each output's terms in
// the same order (the order of x), so they agree bit for bit; the device work
// gets its speed from many outputs at once, not from reordering one sum.
#include <algorithm>
#include <string>
#include <type_traits>

// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "op_common.h"
#include "ryx/cpu_level.h"
#include "ryx/transpose16.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::api {
namespace {

using namespace ops;

constexpr const char* kFile = "platform/api/src/ops/reduce";

// int8 sums are exact in 64 bits (the int32 of the contract, without its
// overflow) and saturate into the output; the floats add in float.
template <class T>
using acc_t = std::conditional_t<std::is_same_v<T, int8_t>, int64_t, float>;

template <class T>
inline acc_t<T> term(const T* x, int64_t i) {
  if constexpr (std::is_same_v<T, int8_t>)
    return x[i];
  else
    return load(x, i);
}

// A NaN sum is stored as the positive quiet NaN: which NaN an addition
// passes on depends on its operand order, which vector code may swap.
template <class T>
inline void put(T* y, int64_t i, acc_t<T> s, Modes m) {
  if constexpr (std::is_same_v<T, int8_t>)
    y[i] = int8_t(std::clamp<int64_t>(s, -128, 127));
  else
    store(y, i, s != s ? std::bit_cast<float>(0x7FC00000u) : s, m);
}

// x's dimensions with extents of 1 dropped and neighbours of the same kind
// (reduced or kept) merged; strides are x's element strides.
struct Plan {
  int rank = 0;
  int64_t dim[kMaxRank];
  int64_t stride[kMaxRank];
  bool reduced[kMaxRank];
  int64_t x_numel = 1, y_numel = 1;
};

Plan plan_of(const Shape& s, const bool* reduced) {
  Plan p;
  int64_t stride = 1;
  int64_t dim[kMaxRank], st[kMaxRank];
  for (int d = s.rank - 1; d >= 0; --d) {
    st[d] = stride;
    dim[d] = s[d];
    stride *= s[d];
  }
  p.x_numel = s.numel;
  for (int d = 0; d < s.rank; ++d) {
    if (!reduced[d]) p.y_numel *= s[d];
    if (dim[d] == 1) continue;
    if (p.rank > 0 && p.reduced[p.rank - 1] == reduced[d]) {
      p.dim[p.rank - 1] *= dim[d];
      p.stride[p.rank - 1] = st[d];
      continue;
    }
    p.dim[p.rank] = dim[d];
    p.stride[p.rank] = st[d];
    p.reduced[p.rank] = reduced[d];
    ++p.rank;
  }
  return p;
}

// Dimensions of one kind, outermost first, for walking them by a flat index.
struct Walk {
  int rank = 0;
  int64_t dim[kMaxRank];
  int64_t stride[kMaxRank];
  int64_t count = 1;

  void add(int64_t d, int64_t s) {
    dim[rank] = d;
    stride[rank] = s;
    ++rank;
    count *= d;
  }
  // x offset of the flat index i (row-major over these dimensions).
  int64_t offset(int64_t i) const {
    int64_t o = 0;
    for (int d = rank - 1; d >= 0; --d) {
      o += (i % dim[d]) * stride[d];
      i /= dim[d];
    }
    return o;
  }
};

// The host path: every element of x, in order, into its output's sum.
template <class T>
void reduce_host(const Plan& p, const T* x, T* y, Modes m) {
  std::vector<acc_t<T>> acc(size_t(p.y_numel), acc_t<T>(0));
  for (int64_t i = 0; i < p.x_numel; ++i) {
    int64_t rest = i, out = 0, scale = 1;
    for (int d = p.rank - 1; d >= 0; --d) {
      const int64_t c = rest % p.dim[d];
      rest /= p.dim[d];
      if (!p.reduced[d]) {
        out += c * scale;
        scale *= p.dim[d];
      }
    }
    acc[size_t(out)] += term(x, i);
  }
  for (int64_t o = 0; o < p.y_numel; ++o) put(y, o, acc[size_t(o)], m);
}

// Columns of output a work item takes at most when the innermost dimension
// is kept: its running sums stay in L1.
template <class T>
constexpr int64_t kColumns = 16384 / int64_t(sizeof(acc_t<T>));

// Innermost dimension kept: output row q (len contiguous outputs) sums the x
// rows of every reduced index, in order, column by column.
template <class T>
RYXAPI_MULTIVERSION void sum_rows(const T* x, const int64_t* offsets, int64_t count, T* y,
                                  int64_t len, Modes m) {
  constexpr int64_t kPiece = 256;  // columns between two rounds of fetches
  acc_t<T> acc[kColumns<T>];
  for (int64_t c = 0; c < len; ++c) acc[c] = 0;
  for (int64_t r = 0; r < count; ++r) {
    const T* xr = x + offsets[r];
    // The next row, fetched ahead: the rows are often pages apart, where
    // the hardware prefetcher starts again from nothing.
    const char* next = r + 1 < count ? reinterpret_cast<const char*>(x + offsets[r + 1]) : nullptr;
    for (int64_t c0 = 0; c0 < len; c0 += kPiece) {
      const int64_t n = std::min(kPiece, len - c0);
      // The same columns of that row, a piece at a time, so that the
      // requests spread over the row's work instead of queueing at its start.
      if (next) {
        const char* from = next + c0 * int64_t(sizeof(T));
        const int64_t bytes = n * int64_t(sizeof(T));
        for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(from + b);
        __builtin_prefetch(from + bytes - 1);
      }
      const T* xc = xr + c0;
      acc_t<T>* ac = acc + c0;
      if constexpr (std::is_same_v<T, float16>) {
        float row[kPiece];
        widen_f16(raw(xc), row, n);
        for (int64_t c = 0; c < n; ++c) ac[c] += row[c];
      } else if constexpr (std::is_same_v<T, bfloat16>) {
        // Widened first, as float16 is: added straight from x, the compiler
        // walked two rows at a time down each column, one scalar at a time.
        float row[kPiece];
        for (int64_t c = 0; c < n; ++c) row[c] = term(xc, c);
        for (int64_t c = 0; c < n; ++c) ac[c] += row[c];
      } else {
        for (int64_t c = 0; c < n; ++c) ac[c] += term(xc, c);
      }
    }
  }
  for (int64_t c = 0; c < len; ++c) put(y, c, acc[c], m);
}

// Outputs summed together when the innermost dimension is reduced. Their
// rows are often a power of two apart, so more of them would share one L1
// set and evict each other.
constexpr int kLanes = 8;

// Innermost dimension reduced: `lanes` outputs at once, output l starting at
// x + base[l], each summing its runs of len elements at the reduced offsets.
// A block of each run is read in order into a tile, transposed, so that one
// vector addition per column advances every output's sum by one term, each
// in its own order.
template <class T>
RYXAPI_MULTIVERSION void sum_runs(const T* x, const int64_t* base, int lanes,
                                  const int64_t* offsets, int64_t count, int64_t len, T* y,
                                  Modes m) {
  constexpr int64_t kBlock = 64;
  acc_t<T> acc[kLanes] = {};
  acc_t<T> tile[kBlock][kLanes];
  for (int64_t r = 0; r < count; ++r)
    for (int64_t j0 = 0; j0 < len; j0 += kBlock) {
      const int64_t nj = std::min(kBlock, len - j0);
      for (int l = 0; l < kLanes; ++l) {
        // Idle lanes read lane 0 again; their sums are never stored.
        const int64_t at = base[l < lanes ? l : 0] + offsets[r] + j0;
        if constexpr (std::is_same_v<T, float16>) {
          float run[kBlock];
          widen_f16(raw(x) + at, run, nj);
          for (int64_t j = 0; j < nj; ++j) tile[j][l] = run[j];
        } else {
          for (int64_t j = 0; j < nj; ++j) tile[j][l] = term(x, at + j);
        }
      }
      for (int64_t j = 0; j < nj; ++j)
        for (int l = 0; l < kLanes; ++l) acc[l] += tile[j][l];
    }
  for (int l = 0; l < lanes; ++l) put(y, l, acc[l], m);
}

// On AVX-512 the floating forms take 16 outputs at once: a line of each of
// their 16 runs, transposed in registers, gives one vector per column, and
// one addition per column advances all 16 sums by a term, each in its own
// order, as in sum_runs. Every line read is used whole.
constexpr int kWideLanes = 16;

RYX_TARGET_BEGIN("arch=x86-64-v4")

// v[0..16) hold 16 rows of 16 floats; afterwards v[k] holds column k.
inline __attribute__((always_inline)) void transpose16(__m512* v) {
  ::ryx::transpose16x16_32(reinterpret_cast<__m512i*>(v));
}

// sum_runs for float, float16 and bfloat16 with kWideLanes outputs; the
// 2-byte types widen exactly, as load and widen_f16 do.
template <class T>
void sum_runs_wide(const T* x, const int64_t* base, int lanes, const int64_t* offsets,
                   int64_t count, int64_t len, T* y, Modes m) {
  __m512 acc = _mm512_setzero_ps();
  alignas(64) float lane[kWideLanes];
  for (int64_t r = 0; r < count; ++r) {
    const T* row[kWideLanes];
    // Idle lanes read lane 0 again; their sums are never stored.
    for (int l = 0; l < kWideLanes; ++l) row[l] = x + base[l < lanes ? l : 0] + offsets[r];
    int64_t j = 0;
    for (; j + 16 <= len; j += 16) {
      __m512 v[16];
      for (int l = 0; l < 16; ++l) {
        const void* at = row[l] + j;
        if constexpr (std::is_same_v<T, float16>)
          v[l] = _mm512_cvtph_ps(_mm256_loadu_si256(static_cast<const __m256i*>(at)));
        else if constexpr (std::is_same_v<T, bfloat16>)
          v[l] = _mm512_castsi512_ps(_mm512_slli_epi32(
              _mm512_cvtepu16_epi32(_mm256_loadu_si256(static_cast<const __m256i*>(at))), 16));
        else
          v[l] = _mm512_loadu_ps(static_cast<const float*>(at));
      }
      transpose16(v);
      for (int k = 0; k < 16; ++k) acc = _mm512_add_ps(acc, v[k]);
    }
    if (j < len) {
      _mm512_store_ps(lane, acc);
      for (; j < len; ++j)
        for (int l = 0; l < kWideLanes; ++l) lane[l] += term(row[l], j);
      acc = _mm512_load_ps(lane);
    }
  }
  _mm512_store_ps(lane, acc);
  for (int l = 0; l < lanes; ++l) put(y, l, lane[l], m);
}

// 16 elements of x from p as floats, exactly as load() widens them.
template <class T>
inline __attribute__((always_inline)) __m512 widen16_at(const T* p) {
  if constexpr (std::is_same_v<T, float16>)
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  else if constexpr (std::is_same_v<T, bfloat16>)
    return _mm512_castsi512_ps(_mm512_slli_epi32(
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))), 16));
  else
    return _mm512_loadu_ps(p);
}

// sum_rows for the floating types: four x rows per pass over the running
// sums, which stay in registers for the four additions (each column still
// adds its rows in order), so that four rows are read side by side and the
// sums are loaded and stored a quarter as often. Pieces shorter than a page
// (many threads over few columns) ask for the rows kAheadRows further on
// into the second-level cache, a line of each of four rows per step: each
// piece lies in another page, where the hardware prefetcher starts again
// from nothing, and the next four rows alone (into the first level) left
// too few lines on their way to keep memory busy. Longer pieces leave it to
// the hardware, which streams them faster alone.
constexpr int64_t kAheadRows = 32;

template <class T>
void sum_rows_wide(const T* x, const int64_t* offsets, int64_t count, T* y, int64_t len, Modes m) {
  alignas(64) float acc[kColumns<T>];
  for (int64_t c = 0; c < len; ++c) acc[c] = 0;
  const int64_t whole = len / 16 * 16;
  const bool short_rows = len * int64_t(sizeof(T)) < 4096;
  int64_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const T* x0 = x + offsets[r];
    const T* x1 = x + offsets[r + 1];
    const T* x2 = x + offsets[r + 2];
    const T* x3 = x + offsets[r + 3];
    const int64_t a = r + kAheadRows;
    const bool fetch = short_rows && a + 4 <= count;
    const char* n0 = fetch ? reinterpret_cast<const char*>(x + offsets[a]) : nullptr;
    const char* n1 = fetch ? reinterpret_cast<const char*>(x + offsets[a + 1]) : nullptr;
    const char* n2 = fetch ? reinterpret_cast<const char*>(x + offsets[a + 2]) : nullptr;
    const char* n3 = fetch ? reinterpret_cast<const char*>(x + offsets[a + 3]) : nullptr;
    for (int64_t c = 0; c < whole; c += 16) {
      if (fetch && (c * int64_t(sizeof(T))) % 64 == 0) {
        const int64_t b = c * int64_t(sizeof(T));
        _mm_prefetch(n0 + b, _MM_HINT_T1);
        _mm_prefetch(n1 + b, _MM_HINT_T1);
        _mm_prefetch(n2 + b, _MM_HINT_T1);
        _mm_prefetch(n3 + b, _MM_HINT_T1);
      }
      __m512 a = _mm512_load_ps(acc + c);
      a = _mm512_add_ps(a, widen16_at(x0 + c));
      a = _mm512_add_ps(a, widen16_at(x1 + c));
      a = _mm512_add_ps(a, widen16_at(x2 + c));
      a = _mm512_add_ps(a, widen16_at(x3 + c));
      _mm512_store_ps(acc + c, a);
    }
    for (int64_t c = whole; c < len; ++c)
      acc[c] = (((acc[c] + term(x0, c)) + term(x1, c)) + term(x2, c)) + term(x3, c);
  }
  for (; r < count; ++r) {
    const T* xr = x + offsets[r];
    for (int64_t c = 0; c < whole; c += 16)
      _mm512_store_ps(acc + c, _mm512_add_ps(_mm512_load_ps(acc + c), widen16_at(xr + c)));
    for (int64_t c = whole; c < len; ++c) acc[c] += term(xr, c);
  }
  for (int64_t c = 0; c < len; ++c) put(y, c, acc[c], m);
}

// The sum of n int8 values, exact: each byte plus 128 as an unsigned byte,
// summed eight at a time into 64-bit lanes.
int64_t sum_i8(const int8_t* p, int64_t n) {
  const __m512i bias = _mm512_set1_epi8(int8_t(-128));
  __m512i acc = _mm512_setzero_si512();
  int64_t i = 0;
  for (; i + 64 <= n; i += 64)
    acc = _mm512_add_epi64(acc, _mm512_sad_epu8(_mm512_xor_si512(_mm512_loadu_si512(p + i), bias),
                                                _mm512_setzero_si512()));
  int64_t s = _mm512_reduce_add_epi64(acc) - 128 * i;
  for (; i < n; ++i) s += p[i];
  return s;
}

RYX_TARGET_END

template <class T>
void reduce_device(const Plan& p, const T* x, T* y, Modes m) {
  if (p.x_numel == 0) {
    for (int64_t o = 0; o < p.y_numel; ++o) put(y, o, acc_t<T>(0), m);
    return;
  }
  const int last = p.rank - 1;
  const bool inner_kept = p.rank == 0 || !p.reduced[last];
  const int64_t len = p.rank == 0 ? 1 : p.dim[last];
  // The reduced dimensions (those before the innermost when it is reduced)
  // and the kept ones (those before it when it is kept).
  Walk red, kept;
  for (int d = 0; d < p.rank; ++d) {
    if (d == last) continue;  // the innermost run itself
    (p.reduced[d] ? red : kept).add(p.dim[d], p.stride[d]);
  }
  // Every block sums 16384 terms or more, microseconds of work: long blocks,
  // shared from the start of the run.
  std::vector<int64_t> offsets(size_t(red.count));
  for (int64_t r = 0; r < red.count; ++r) offsets[size_t(r)] = red.offset(r);
  if (inner_kept) {
    // Rows of outputs, cut into column blocks: as wide as a long run of
    // each x row wants, narrow enough that every thread gets one when there
    // are few rows (splitting a sum itself would change its order), but at
    // least 512 bytes of each x row. With the rows fetched only four ahead
    // narrow pieces streamed slowly (a 16384 x 4096 bfloat16 sum over its
    // rows cut for 13 threads, 640 bytes of every 8 KiB row, ran slower than
    // four threads with 2 KiB each); fetched kAheadRows ahead, 13 pieces of
    // 640 bytes run faster than four of 2 KiB.
    //
    // The floating types on x86-64-v4 (sum_rows_wide, which fetches so far
    // ahead) then cut pieces shorter than a page to two lines of each row:
    // pieces of four lines or more ran at half the rate (16384 x 4096 over
    // its rows, 13 threads, all three types: 640- and 256-byte pieces
    // 35-50% of a copy, 128- and 192-byte ones 75-90%), most likely because
    // the hardware prefetcher, seeing a thread walk along its piece, fetches
    // on past its end into lines that another thread reads in its own time.
    // (int8 sums, by sum_rows, ran a third slower so cut.)
    const int64_t threads = std::max(1, ryx_hw_threads());
    constexpr int64_t kLeast = 512 / int64_t(sizeof(T));
    int64_t width = (len * kept.count + threads - 1) / threads;
    width = std::clamp<int64_t>((width + 63) / 64 * 64, std::min<int64_t>(kLeast, len), kColumns<T>);
    const bool wide = !std::is_same_v<T, int8_t> && ::ryx::cpu::runs_v4();
    if (wide && width < len && width * int64_t(sizeof(T)) < 4096) width = 128 / int64_t(sizeof(T));
    const int64_t blocks = (len + width - 1) / width;
    const int64_t cost = red.count * std::min(width, len);
    parallel_blocks(
        kept.count * blocks, std::max<int64_t>(1, 16384 / cost),
        [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) {
            const int64_t q = i / blocks, c = (i % blocks) * width;
            if constexpr (!std::is_same_v<T, int8_t>) {
              if (::ryx::cpu::runs_v4()) {
                sum_rows_wide(x + kept.offset(q) + c, offsets.data(), red.count, y + q * len + c,
                              std::min(width, len - c), m);
                continue;
              }
            }
            sum_rows(x + kept.offset(q) + c, offsets.data(), red.count, y + q * len + c,
                     std::min(width, len - c), m);
          }
        },
        1, true);
  } else if (::ryx::cpu::runs_v4()) {
    if constexpr (std::is_same_v<T, int8_t>) {
      // Integer sums are exact in any order: each output's runs, one by one.
      parallel_blocks(
          kept.count, std::max<int64_t>(1, 16384 / (red.count * len)),
          [&](int64_t b, int64_t e) {
            for (int64_t q = b; q < e; ++q) {
              int64_t sum = 0;
              const int64_t at = kept.offset(q);
              for (int64_t r = 0; r < red.count; ++r) sum += sum_i8(x + at + offsets[size_t(r)], len);
              put(y, q, sum, m);
            }
          },
          1, true);
    } else {
      const int64_t groups = (kept.count + kWideLanes - 1) / kWideLanes;
      parallel_blocks(
          groups, std::max<int64_t>(1, 16384 / (kWideLanes * red.count * len)),
          [&](int64_t b, int64_t e) {
            for (int64_t g = b; g < e; ++g) {
              int64_t base[kWideLanes];
              const int lanes = int(std::min<int64_t>(kWideLanes, kept.count - g * kWideLanes));
              for (int l = 0; l < lanes; ++l) base[l] = kept.offset(g * kWideLanes + l);
              sum_runs_wide(x, base, lanes, offsets.data(), red.count, len, y + g * kWideLanes, m);
            }
          },
          1, true);
    }
  } else {
    const int64_t groups = (kept.count + kLanes - 1) / kLanes;
    parallel_blocks(
        groups, std::max<int64_t>(1, 16384 / (kLanes * red.count * len)),
        [&](int64_t b, int64_t e) {
          for (int64_t g = b; g < e; ++g) {
            int64_t base[kLanes];
            const int lanes = int(std::min<int64_t>(kLanes, kept.count - g * kLanes));
            for (int l = 0; l < lanes; ++l) base[l] = kept.offset(g * kLanes + l);
            sum_runs(x, base, lanes, offsets.data(), red.count, len, y + g * kLanes, m);
          }
        },
        1, true);
  }
}

}  // namespace

template <typename T>
int reduce_sum(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
               const std::vector<int64_t>& rdims) {
  if (ctx == nullptr) return INVALID_PARAM;
  Shape s;
  if (!read_shape(ctx, kFile, 20, xshape, &s)) return INVALID_PARAM;
  bool reduced[kMaxRank] = {};
  for (int64_t r : rdims) {
    int ax;
    if (!read_axis(ctx, kFile, 21, r, s.rank, &ax)) return INVALID_PARAM;
    if (reduced[ax]) {
      _log_compare_fail(ctx, kFile, 22, std::to_string(r), "appears once in", "rdims");
      return INVALID_PARAM;
    }
    reduced[ax] = true;
  }
  const Plan p = plan_of(s, reduced);
  if ((p.x_numel > 0 && !present(ctx, kFile, 23, x, "x")) ||
      (p.y_numel > 0 && !present(ctx, kFile, 24, y, "y")))
    return INVALID_PARAM;
  if (overlaps(y, size_t(p.y_numel) * sizeof(T), x, size_t(p.x_numel) * sizeof(T))) {
    _log_compare_fail(ctx, kFile, 25, "y", "does not overlap", "x");
    return INVALID_PARAM;
  }
  const Modes m = modes();
  return run(
      ctx, kFile, 26,
      [&] {
        reduce_host(p, x, y, m);
        return 0;
      },
      [=] {
        reduce_device(p, x, y, m);
        return 0;
      });
}

#define RYXAPI_REDUCE_INSTANCE(T)                                                               \
  template RYXAPI_EXPORT int reduce_sum<T>(Context*, const T*, T*, const std::vector<int64_t>&, \
                                           const std::vector<int64_t>&);
RYXAPI_REDUCE_INSTANCE(float)
RYXAPI_REDUCE_INSTANCE(float16)
RYXAPI_REDUCE_INSTANCE(bfloat16)
RYXAPI_REDUCE_INSTANCE(int8_t)

}  // namespace quarn::ryx::api
