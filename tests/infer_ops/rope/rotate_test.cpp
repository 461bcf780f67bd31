// The rotary kernels' vector bodies, for every instruction set this processor
// has (the operators only ever run the best one): every lane, NaN, infinities,
// signed zeros and subnormals included, equals the scalar rule of the host,
// under each of the four narrowing modes (and bfloat16 through the
// processor's conversion instruction where it has one), for whole vectors
// and short tails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <random>
#include <vector>

#include "kernels/rope/rotate.h"
#include "rope_test.h"
#include "src/wrapper/rms_norm/rms_rules.h"
#include "ryx/cpu_level.h"

namespace rotate_test {

using namespace ryx3::rope;
using rope_test::bits_of;

// Seeded values with the awkward ones mixed in, and a share of values whose
// products fall in the half-precision subnormal range.
template <class T>
std::vector<T> awkward(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-3, 3), tiny(-3e-3f, 3e-3f);
  const float specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 3e-6f, -6e-8f,
                            1e-40f, 65504.0f, 70000.0f, 1.00390625f};
  std::vector<T> v(n);
  for (T& x : v) {
    const uint64_t r = rng();
    x = r % 6 == 0 ? T(specials[(r >> 8) % 12]) : r % 6 == 1 ? T(tiny(rng)) : T(u(rng));
  }
  return v;
}

std::vector<float> widened(const auto& v) {
  std::vector<float> f;
  for (const auto& x : v) f.push_back(widen(x));
  return f;
}

// The four narrowing modes, and where the processor has the bfloat16
// conversion instruction the two nearest-even ones through it as well.
std::vector<Modes> modes_to_check() {
  std::vector<Modes> v = {{0u, 0u}, {~0u, 0u}, {0u, 1u}, {~0u, 1u}};
  if (::ryx::cpu::runs_v4() && __builtin_cpu_supports("avx512bf16"))
    for (const uint32_t flush : {0u, ~0u}) v.push_back({flush, 0u, true});
  return v;
}
const std::vector<Modes> kModes = modes_to_check();

// The sets this processor runs, each as a function that rotates.
template <class T, Pairs F>
std::vector<std::pair<const char*, void (*)(const T*, T*, int64_t, int64_t, int, const float*,
                                            const float*, Modes)>>
pair_bodies() {
  std::vector<std::pair<const char*, void (*)(const T*, T*, int64_t, int64_t, int, const float*,
                                              const float*, Modes)>>
      b = {{"baseline", baseline::rotate_pairs<T, F>}};
  if (::ryx::cpu::runs_v3()) b.push_back({"avx2", avx2::rotate_pairs<T, F>});
  if (::ryx::cpu::runs_v4()) b.push_back({"avx512", avx512::rotate_pairs<T, F>});
  return b;
}

template <class T, Pairs F>
void check_pairs() {
  const int heads = 9, stride = 70, n = 54;  // three whole vectors of 16 and a tail
  const std::vector<T> src = awkward<T>(size_t(heads * stride), 1);
  const std::vector<float> c = widened(awkward<float>(size_t(n), 2));
  const std::vector<float> s = widened(awkward<float>(size_t(n), 3));
  const std::vector<float> x = widened(src);
  for (const Modes m : kModes) {
    std::vector<T> want = src;
    for (int h = 0; h < heads; ++h)
      for (int j = 0; j < n; ++j)
        want[size_t(h * stride + j)] =
            narrow<T>(pair_exact<T, F>(x.data() + h * stride + (j & ~1), c.data() + (j & ~1),
                                       s.data() + (j & ~1), j & 1, m),
                      m);
    for (const auto& [name, body] : pair_bodies<T, F>()) {
      SCOPED_TRACE(std::string(name) + " flush " + std::to_string(m.f16_flush != 0) + " away " +
                   std::to_string(m.bf16_away) + (m.bf16_instr ? " instr" : ""));
      std::vector<T> out = src;
      body(src.data(), out.data(), heads, stride, n, c.data(), s.data(), m);
      EXPECT_EQ(bits_of(out), bits_of(want));
      std::vector<T> in_place = src;
      body(in_place.data(), in_place.data(), heads, stride, n, c.data(), s.data(), m);
      EXPECT_EQ(bits_of(in_place), bits_of(want));
    }
  }
}

TEST(RotateBodies, InterleavedPairs) {
  check_pairs<float, Pairs::kGptj>();
  check_pairs<float16, Pairs::kGptj>();
  check_pairs<bfloat16, Pairs::kGptj>();
  check_pairs<float, Pairs::kVsl1>();
  check_pairs<float16, Pairs::kVsl1>();
  check_pairs<bfloat16, Pairs::kVsl1>();
  check_pairs<float16, Pairs::kVsl3>();
  check_pairs<bfloat16, Pairs::kVsl3>();
}

template <class T>
void check_halves() {
  const int heads = 6, stride = 100, half = 45, n = 37;
  const std::vector<T> src = awkward<T>(size_t(heads * stride), 4);
  const std::vector<float> c = widened(awkward<T>(size_t(n), 5));
  const std::vector<float> s = widened(awkward<T>(size_t(n), 6));
  using Body = void (*)(T*, int64_t, int64_t, int64_t, int, const float*, const float*, Modes,
                        bool);
  std::vector<std::pair<const char*, Body>> bodies = {{"baseline", baseline::rotate_half_pairs<T>}};
  if (::ryx::cpu::runs_v3()) bodies.push_back({"avx2", avx2::rotate_half_pairs<T>});
  if (::ryx::cpu::runs_v4())
    bodies.push_back({"avx512", avx512::rotate_half_pairs<T>});
  for (const Modes m : kModes) {
    for (bool sin_first : {false, true}) {
      std::vector<T> want = src;
      for (int h = 0; h < heads; ++h)
        for (int i = 0; i < n; ++i) {
          float ox, oy;
          half_pair_exact(widen(src[size_t(h * stride + i)]),
                          widen(src[size_t(h * stride + half + i)]), c[size_t(i)], s[size_t(i)],
                          sin_first, ox, oy);
          want[size_t(h * stride + i)] = narrow<T>(ox, m);
          want[size_t(h * stride + half + i)] = narrow<T>(oy, m);
        }
      for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(std::string(name) + (sin_first ? " sin first" : ""));
        std::vector<T> out = src;
        body(out.data(), heads, stride, half, n, c.data(), s.data(), m, sin_first);
        EXPECT_EQ(bits_of(out), bits_of(want));
      }
    }
  }
}

TEST(RotateBodies, HalfSplitPairs) {
  check_halves<float>();
  check_halves<float16>();
  check_halves<bfloat16>();
}

// The variable-length NeoX windows: a table value per element of each half,
// products rounded to T or not, out of place (aligned for streaming stores
// or not) and in place.
template <class T, bool round_products>
void check_windows(const std::vector<T>& src, const std::vector<float>& c,
                   const std::vector<float>& s, const char* table) {
  const int heads = 5, stride = 96, half = 48, n = 40;  // two whole vectors of 16 and a tail
  using Body = void (*)(const T*, T*, int64_t, int64_t, int64_t, int, const float*, const float*,
                        Modes);
  std::vector<std::pair<const char*, Body>> bodies = {
      {"baseline", baseline::rotate_windows<T, round_products>}};
  if (::ryx::cpu::runs_v3())
    bodies.push_back({"avx2", avx2::rotate_windows<T, round_products>});
  if (::ryx::cpu::runs_v4())
    bodies.push_back({"avx512", avx512::rotate_windows<T, round_products>});
  for (const Modes m : kModes) {
    // Heads start at element `shift` of the buffers.
    for (int shift : {0, 3}) {
      std::vector<T> want = src;
      for (int h = 0; h < heads; ++h)
        for (int i = 0; i < n; ++i) {
          const size_t a = size_t(shift + h * stride + i), b = a + size_t(half);
          float ox, oy;
          window_pair_exact<T, round_products>(widen(src[a]), widen(src[b]), c[size_t(i)],
                                               s[size_t(i)], c[size_t(half + i)],
                                               s[size_t(half + i)], m, ox, oy);
          want[a] = narrow<T>(ox, m);
          want[b] = narrow<T>(oy, m);
        }
      for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(std::string(name) + " " + table + " table, shift " + std::to_string(shift) +
                     " flush " + std::to_string(m.f16_flush != 0) + " away " +
                     std::to_string(m.bf16_away) + (m.bf16_instr ? " instr" : ""));
        // The output on a 64-byte boundary, where streaming stores are taken.
        std::vector<T> room(src.size() + 64);
        T* out = room.data() + (64 - uintptr_t(room.data()) % 64) / sizeof(T);
        std::copy(src.begin(), src.end(), out);
        body(src.data() + shift, out + shift, heads, stride, half, n, c.data(), s.data(), m);
        end_streaming();
        EXPECT_EQ(bits_of(std::vector<T>(out, out + src.size())), bits_of(want));
        std::vector<T> in_place = src;
        body(in_place.data() + shift, in_place.data() + shift, heads, stride, half, n, c.data(),
             s.data(), m);
        EXPECT_EQ(bits_of(in_place), bits_of(want));
      }
    }
  }
}

// Awkward values and tables; then plain values with a table of values
// within one, where a body may round float16 products by a split in float
// arithmetic, and some of them small: beside a normal product, a subnormal
// one that the split keeps but the rounding flushes changes the result.
template <class T, bool round_products>
void check_windows() {
  const size_t size = 5 * 96 + 16, window = 96;
  check_windows<T, round_products>(awkward<T>(size, 8), widened(awkward<T>(window, 9)),
                                   widened(awkward<T>(window, 10)), "awkward");
  std::vector<T> src(size);
  for (size_t j = 0; j < size; ++j) src[j] = T(float(int(j * 37 % 61) - 30) / 7.5f);
  // A NaN and an infinity in vectors that the split takes, whose heads then
  // take the NaN repairs.
  src[96 + 3] = T(NAN);
  src[2 * 96 + 58] = T(INFINITY);
  std::vector<float> c(window), s(window);
  for (size_t i = 0; i < window; ++i) {
    // Small values past element 24 of each half alone: the vectors before
    // them take the split.
    const bool tiny = i % 48 > 24 && i % 48 % 5 == 1;
    c[i] = widen(T(tiny ? 0x1p-18f * float(1 + i % 5) : std::cos(0.37f * float(i))));
    s[i] = widen(T(tiny ? 0x1p-13f * float(4 + i % 3) / 4 : std::sin(0.37f * float(i))));
  }
  check_windows<T, round_products>(src, c, s, "plain");
}

TEST(RotateBodies, VariableLengthWindows) {
  check_windows<float, false>();
  check_windows<float16, false>();
  check_windows<bfloat16, false>();
  check_windows<float16, true>();
  check_windows<bfloat16, true>();
}

// Raw copies of head parts, aligned for streaming stores or not, by
// streaming stores or through the caches.
TEST(RotateBodies, CopiedHeads) {
  const std::vector<float16> src = awkward<float16>(1000, 11);
  using Body = void (*)(const float16*, float16*, int64_t, int64_t, int64_t, bool);
  std::vector<std::pair<const char*, Body>> bodies = {{"baseline", baseline::copy_heads<float16>}};
  if (::ryx::cpu::runs_v3()) bodies.push_back({"avx2", avx2::copy_heads<float16>});
  if (::ryx::cpu::runs_v4())
    bodies.push_back({"avx512", avx512::copy_heads<float16>});
  for (const auto& [name, body] : bodies) {
    for (int shift : {0, 1}) {
      for (bool stream : {true, false}) {
        SCOPED_TRACE(std::string(name) + " shift " + std::to_string(shift) +
                     (stream ? " streaming" : ""));
        std::vector<float16> room(src.size() + 64, float16(0.0f));
        float16* out = room.data() + (64 - uintptr_t(room.data()) % 64) / 2;
        std::vector<float16> want(src.size(), float16(0.0f));
        for (int h = 0; h < 7; ++h)
          for (int i = 0; i < 75; ++i)
            want[size_t(shift + h * 128 + i)] = src[size_t(shift + h * 128 + i)];
        body(src.data() + shift, out + shift, 7, 128, 75, stream);
        end_streaming();
        EXPECT_EQ(bits_of(std::vector<float16>(out, out + src.size())), bits_of(want));
      }
    }
  }
}

// RMS-normalised heads against the host's row rules: groups of rows fewer
// and more than a vector's lanes, rows with a tail past whole vectors, the
// awkward values (a NaN or an infinity in a row, subnormal products) in the
// rows and the weights.
template <class T>
void check_norm() {
  using Body = void (*)(const T*, T*, int64_t, int64_t, const float*, float, Modes);
  std::vector<std::pair<const char*, Body>> bodies = {{"baseline", baseline::norm_heads<T>}};
  if (::ryx::cpu::runs_v3()) bodies.push_back({"avx2", avx2::norm_heads<T>});
  if (::ryx::cpu::runs_v4()) bodies.push_back({"avx512", avx512::norm_heads<T>});
  const float eps = 1e-6f;
  // (2-byte rows take 8 x 8 blocks on AVX-512, eight rows at a time: {7, 45}
  // and {16, 33} have a tail past them.)
  for (const auto& [heads, n] : {std::pair{21, 128}, {5, 40}, {16, 33}, {1, 2}, {7, 45}}) {
    std::vector<T> src = awkward<T>(size_t(heads * n), 12);
    // Some rows of plain values only, whose sums are numbers.
    for (int r = 0; r < heads; r += 3)
      for (int j = 0; j < n; ++j) src[size_t(r * n + j)] = T(float((r * 7 + j * 13) % 17 - 8) / 4);
    const std::vector<float> g = widened(awkward<T>(size_t(n), 13));
    for (const Modes m : kModes) {
      std::vector<T> want(src.size());
      for (int r = 0; r < heads; ++r) {
        const float rstd = infer_ops::rms::row_stat(src.data() + r * n, n, eps).rstd;
        for (int j = 0; j < n; ++j)
          want[size_t(r * n + j)] = narrow<T>(
              infer_ops::rms::norm_value(widen(src[size_t(r * n + j)]), rstd, g[size_t(j)], 0.0f),
              m);
      }
      for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(std::string(name) + " heads " + std::to_string(heads) + " n " +
                     std::to_string(n) + " flush " + std::to_string(m.f16_flush != 0) +
                     " away " + std::to_string(m.bf16_away) + (m.bf16_instr ? " instr" : ""));
        std::vector<T> out(src.size());
        body(src.data(), out.data(), heads, n, g.data(), eps, m);
        EXPECT_EQ(bits_of(out), bits_of(want));
      }
    }
  }
}

// The sums of squares under the norms, per instruction set, a vector's lanes
// of rows at a time, stored as floats (a vector return would cross the sets'
// calling conventions).
#define ROW_SUMS_INTO(ISA)                                                               \
  template <class T>                                                                     \
  void ISA##_row_sums(const T* in, int rows, int64_t n, float* xf, float* sums) {        \
    for (int r0 = 0; r0 < rows; r0 += ISA::W) {                                          \
      const int k = std::min(ISA::W, rows - r0);                                         \
      const auto v = ISA::row_sums<T>(in + r0 * n, k, n, xf + r0 * n);                   \
      for (int r = 0; r < k; ++r) sums[r0 + r] = v[r];                                   \
    }                                                                                    \
  }
RYX_TARGET_BEGIN("arch=x86-64-v4")
ROW_SUMS_INTO(avx512)
RYX_TARGET_END
RYX_TARGET_BEGIN("arch=x86-64-v3")
ROW_SUMS_INTO(avx2)
RYX_TARGET_END
ROW_SUMS_INTO(baseline)
#undef ROW_SUMS_INTO

// Those sums lane by lane against the host's order (element 0 first):
// finite rows whose sums round, so that a term added out of turn shows, in
// groups of rows that fill a vector or leave most of it empty (on AVX-512,
// 2-byte rows in one or two sets of 8 x 8 blocks, the second one full or of
// one row), rows a whole number of blocks long and with a tail; the widened
// rows come back in xf.
template <class T>
void check_row_sums() {
  using Sums = void (*)(const T*, int, int64_t, float*, float*);
  std::vector<std::pair<const char*, Sums>> bodies = {{"baseline", baseline_row_sums<T>}};
  if (::ryx::cpu::runs_v3()) bodies.push_back({"avx2", avx2_row_sums<T>});
  if (::ryx::cpu::runs_v4()) bodies.push_back({"avx512", avx512_row_sums<T>});
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<float> u(-3, 3);
  for (const auto& [rows, n] : {std::pair{16, 128}, {9, 45}, {8, 128}, {5, 45}, {1, 7}}) {
    std::vector<T> src(size_t(rows * n));
    for (T& x : src) x = T(u(rng));
    std::vector<float> want(size_t(rows), 0.0f);
    for (int r = 0; r < rows; ++r)
      for (int j = 0; j < n; ++j) {
        const float x = widen(src[size_t(r * n + j)]);
        const float sq = x * x;
        want[size_t(r)] = want[size_t(r)] + sq;
      }
    for (const auto& [name, body] : bodies) {
      SCOPED_TRACE(std::string(name) + " rows " + std::to_string(rows) + " n " +
                   std::to_string(n));
      alignas(64) float xf[16 * kMaxNormRow];
      float got[16];
      body(src.data(), rows, int64_t(n), xf, got);
      for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(std::bit_cast<uint32_t>(got[r]), std::bit_cast<uint32_t>(want[size_t(r)]))
            << "row " << r;
        for (int j = 0; j < n; ++j)
          ASSERT_EQ(std::bit_cast<uint32_t>(xf[r * n + j]),
                    std::bit_cast<uint32_t>(widen(src[size_t(r * n + j)])));
      }
    }
  }
}

TEST(RotateBodies, RowSumsInTheHostOrder) {
  check_row_sums<float16>();
  check_row_sums<bfloat16>();
}

TEST(RotateBodies, NormalisedHeads) {
  check_norm<float16>();
  check_norm<bfloat16>();
}

// The host's bits for norm_rotate_heads: each row by the RMS row rule, then
// its window's pairs rotated with the rounded products.
template <class T>
std::vector<T> host_norm_rotate(const std::vector<T>& src, int heads, int n, int half,
                                const std::vector<float>& g, const std::vector<float>& c,
                                const std::vector<float>& s, Modes m, float eps) {
  std::vector<T> want(src.size());
  for (int r = 0; r < heads; ++r) {
    T* row = want.data() + r * n;
    const float rstd = infer_ops::rms::row_stat(src.data() + r * n, n, eps).rstd;
    for (int j = 0; j < n; ++j)
      row[j] = narrow<T>(
          infer_ops::rms::norm_value(widen(src[size_t(r * n + j)]), rstd, g[size_t(j)], 0.0f), m);
    for (int i = 0; i < half; ++i) {
      float ox, oy;
      window_pair_exact<T, true>(widen(row[i]), widen(row[half + i]), c[size_t(i)], s[size_t(i)],
                                 c[size_t(half + i)], s[size_t(half + i)], m, ox, oy);
      row[i] = narrow<T>(ox, m);
      row[half + i] = narrow<T>(oy, m);
    }
  }
  return want;
}

template <class T>
using NormRotateBody = void (*)(const T*, T*, int64_t, int64_t, int64_t, const float*, float,
                                const float*, const float*, Modes, bool, bool);
// norm_rotate_heads of every instruction set this processor runs.
template <class T>
std::vector<std::pair<const char*, NormRotateBody<T>>> norm_rotate_bodies() {
  std::vector<std::pair<const char*, NormRotateBody<T>>> bodies = {
      {"baseline", baseline::norm_rotate_heads<T>}};
  if (::ryx::cpu::runs_v3()) bodies.push_back({"avx2", avx2::norm_rotate_heads<T>});
  if (::ryx::cpu::runs_v4()) bodies.push_back({"avx512", avx512::norm_rotate_heads<T>});
  return bodies;
}

// Heads normalised and rotated in one pass against the host's row rules and
// its rotation of the rows of T: windows as wide as the row and narrower
// (odd ones too), halves of whole vectors and not, rows with NaN values,
// the output aligned for streaming stores or not.
template <class T>
void check_norm_rotate() {
  const auto bodies = norm_rotate_bodies<T>();
  const float eps = 1e-6f;
  struct Shape {
    int heads, n, rot;
  };
  for (const Shape& sh : {Shape{21, 128, 128}, {5, 128, 64}, {6, 64, 40}, {3, 40, 33}}) {
    const int heads = sh.heads, n = sh.n, half = sh.rot / 2;
    std::vector<T> src = awkward<T>(size_t(heads * n), 14);
    for (int r = 0; r < heads; r += 2)
      for (int j = 0; j < n; ++j) src[size_t(r * n + j)] = T(float((r * 5 + j * 11) % 19 - 9) / 4);
    const std::vector<float> c = widened(awkward<T>(size_t(2 * half), 16));
    const std::vector<float> s = widened(awkward<T>(size_t(2 * half), 17));
    // Plain weights leave the plain rows' values numbers; awkward ones do not.
    std::vector<float> plain(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) plain[size_t(j)] = widen(T(0.5f + float(j % 7) / 8));
    const std::vector<std::vector<float>> weights = {plain, widened(awkward<T>(size_t(n), 15))};
    for (size_t k = 0; k < 2 * std::size(kModes); ++k) {
      const std::vector<float>& g = weights[k % 2];
      const Modes m = kModes[k / 2];
      const std::vector<T> want = host_norm_rotate(src, heads, n, half, g, c, s, m, eps);
      for (const auto& [name, body] : bodies) {
        for (bool stream : {true, false}) {
          SCOPED_TRACE(std::string(name) + " heads " + std::to_string(heads) + " n " +
                       std::to_string(n) + " rot " + std::to_string(sh.rot) + " flush " +
                       std::to_string(m.f16_flush != 0) + " away " +
                       std::to_string(m.bf16_away) + (m.bf16_instr ? " instr" : "") +
                       (stream ? " streaming" : ""));
          std::vector<T> room(src.size() + 64);
          T* out = room.data() + (64 - uintptr_t(room.data()) % 64) / sizeof(T);
          body(src.data(), out, heads, n, half, g.data(), eps, c.data(), s.data(), m, stream,
               paired_table(c.data(), s.data(), 2 * half) && paired_weights(g.data(), n));
          end_streaming();
          EXPECT_EQ(bits_of(std::vector<T>(out, out + src.size())), bits_of(want));
        }
      }
    }
  }
}

TEST(RotateBodies, NormalisedAndRotatedHeads) {
  check_norm_rotate<float16>();
  check_norm_rotate<bfloat16>();
}

// float16 rows whose least normalised value lies about the smallest normal
// half, 2^-14 (row r's value at element 5 + r is factor * 2^-14), where the
// body decides per row whether the values round by a split in float
// arithmetic; weights up to 4096, above it (element 0's value, which holds
// most of its row, then passes 65504 and rounds to infinity), and with
// zeros. The table multiplies element 0 by about 1/16 and the others by
// 1000 (sin 0), so that a value rounded amiss shows in the results (factors
// that are not powers of two: a power of two keeps the rounding of a
// value that was not rounded).
TEST(RotateBodies, NormalisedValuesAboutTheSmallestNormalHalf) {
  const auto bodies = norm_rotate_bodies<float16>();
  const float eps = 1e-6f;
  const int n = 128, half = 64;
  const float factors[] = {0.25f, 0.5f, 0.9f, 0.999f, 1.0f, 1.002f, 1.004f, 1.01f,
                           1.1f,  1.5f, 2.0f, 4.0f,   0.75f, 1.25f, 3.0f,  1.0f / 1024};
  const int heads = int(std::size(factors));
  struct Weights {
    const char* name;
    float first;  // element 0's weight
    bool zeros;   // every seventh weight zero
  };
  std::vector<float> c(size_t(2 * half), 1000.0f), s(size_t(2 * half), 0.0f);
  c[0] = c[size_t(half)] = widen(float16(0.06f));
  for (const Weights& wt : {Weights{"plain", 1.0f, false}, {"up to 4096", 4096.0f, false},
                            {"8192", 8192.0f, false}, {"with zeros", 1.0f, true}}) {
    std::vector<float> g(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j)
      g[size_t(j)] = wt.zeros && j % 7 == 3 ? 0.0f : widen(float16(0.5f + float(j % 5) / 8));
    g[0] = wt.first;
    std::vector<float16> src(size_t(heads * n));
    for (int r = 0; r < heads; ++r) {
      float16* row = src.data() + r * n;
      for (int j = 0; j < n; ++j) row[j] = float16(float(j % 2 ? 1 : -1) * (1 + float(j % 9) / 8));
      row[0] = float16(1000.0f);
      const float rstd = infer_ops::rms::row_stat(row, n, eps).rstd;
      const int j = 5 + r;
      row[j] = float16(factors[r] * 0x1p-14f / (rstd * g[size_t(j)]));
    }
    for (const Modes m : kModes) {
      const std::vector<float16> want = host_norm_rotate(src, heads, n, half, g, c, s, m, eps);
      for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(std::string(name) + " weights " + wt.name + " flush " +
                     std::to_string(m.f16_flush != 0));
        std::vector<float16> out(src.size());
        body(src.data(), out.data(), heads, n, half, g.data(), eps, c.data(), s.data(), m, false,
             false);
        for (int r = 0; r < heads; ++r)
          EXPECT_EQ(bits_of(std::vector<float16>(out.begin() + r * n, out.begin() + (r + 1) * n)),
                    bits_of(std::vector<float16>(want.begin() + r * n, want.begin() + (r + 1) * n)))
              << "row " << r << " factor " << factors[r];
      }
    }
  }
}

// Rows of plain values (alternating signs, magnitudes 1 to 2), a little
// different in each row.
template <class T>
std::vector<T> plain_rows(int heads, int n) {
  std::vector<T> src(size_t(heads * n));
  for (int r = 0; r < heads; ++r)
    for (int j = 0; j < n; ++j)
      src[size_t(r * n + j)] = T(float(j % 2 ? 1 : -1) * (1 + float((j + r) % 9) / 8));
  return src;
}

// Every float16 body against the host's bits in both modes (eps 1e-6, no
// streaming stores, no pairs asked for).
void expect_norm_rotate_as_host(const std::vector<float16>& src, int heads, int n, int half,
                                const std::vector<float>& g, const std::vector<float>& c,
                                const std::vector<float>& s, const std::string& what) {
  const float eps = 1e-6f;
  for (const Modes m : kModes) {
    const std::vector<float16> want = host_norm_rotate(src, heads, n, half, g, c, s, m, eps);
    for (const auto& [name, body] : norm_rotate_bodies<float16>()) {
      SCOPED_TRACE(std::string(name) + " " + what + " flush " + std::to_string(m.f16_flush != 0));
      std::vector<float16> out(src.size());
      body(src.data(), out.data(), heads, n, half, g.data(), eps, c.data(), s.data(), m, false,
           false);
      EXPECT_EQ(bits_of(out), bits_of(want));
    }
  }
}

// float16 rotations whose products lie about the smallest normal half,
// with a table of values within one, where a body may round the products by
// a split in float arithmetic: the first quarter of each half of the window
// holds plain table values (every product normal), the rest values that
// put the products on both sides of 2^-14 and zeros, so that vectors of
// both kinds meet in each row.
TEST(RotateBodies, RotatedProductsAboutTheSmallestNormalHalf) {
  const int n = 128, half = 64, heads = 16;
  const float factors[] = {0.25f, 0.5f, 0.9f, 0.999f, 1.0f, 1.002f, 1.01f, 1.5f,
                           2.0f,  4.0f, 0.0f, 0.75f,  1.25f, 3.0f, 0.1f,  8.0f};
  std::vector<float> c(size_t(2 * half)), s(size_t(2 * half));
  for (int i = 0; i < 2 * half; ++i) {
    const bool plain = i % half < half / 4;
    const float sign = i % 3 ? 1.0f : -1.0f;
    c[size_t(i)] = widen(float16(plain ? std::cos(0.3f * float(i))
                                       : sign * factors[i % 16] * 0x1p-14f));
    s[size_t(i)] = widen(float16(plain ? std::sin(0.3f * float(i))
                                       : -sign * factors[(i + 5) % 16] * 0x1p-14f));
  }
  c[1] = 1.0f;
  s[2] = -1.0f;
  std::vector<float> g(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) g[size_t(j)] = widen(float16(0.5f + float(j % 5) / 8));
  const std::vector<float16> src = plain_rows<float16>(heads, n);
  expect_norm_rotate_as_host(src, heads, n, half, g, c, s, "");
}

// float16 windows narrower than the row with a table within one, where a
// body may round the window's values and products by splits in float
// arithmetic and store the rest of the row as it goes: weights past the
// window that are plain, past the bound of 4096, infinite or NaN.
TEST(RotateBodies, NarrowFloat16WindowsWithWeightsPastThem) {
  const int n = 128, heads = 9;
  const std::vector<float16> src = plain_rows<float16>(heads, n);
  for (const int rot : {64, 32}) {
    const int half = rot / 2;
    std::vector<float> c(static_cast<size_t>(rot)), s(static_cast<size_t>(rot));
    for (int i = 0; i < rot; ++i) {
      c[size_t(i)] = widen(float16(std::cos(0.7f * float(i % half))));
      s[size_t(i)] = widen(float16(std::sin(0.7f * float(i % half))));
    }
    for (const float past : {1.5f, 8192.0f, INFINITY, NAN}) {
      std::vector<float> g(static_cast<size_t>(n));
      for (int j = 0; j < n; ++j) g[size_t(j)] = widen(float16(0.5f + float(j % 5) / 8));
      g[size_t(rot + 3)] = past;
      expect_norm_rotate_as_host(src, heads, n, half, g, c, s,
                                 "rot " + std::to_string(rot) + " weight " + std::to_string(past));
    }
  }
}

// bfloat16 rows rotated with a plain table (values within one, zero or at
// least 2^-59: cos and sin with a sin of 0), where a body may round the
// values, products and results two vectors at a time or by a split in float
// arithmetic, under conditions on the inputs: rows of plain values, one with
// a zero value, rows whose least value lies about the bound below which
// neither may be taken and one far below it; plain weights, and with one
// weight of 2^115, whose values lie past the split's range.
TEST(RotateBodies, NormalisedAndRotatedBfloat16WithAPlainTable) {
  const auto bodies = norm_rotate_bodies<bfloat16>();
  const float eps = 1e-6f;
  const int n = 128, heads = 12;
  std::vector<bfloat16> src = plain_rows<bfloat16>(heads, n);
  src[size_t(3 * n + 7)] = bfloat16(0.0f);
  // Values whose products come out subnormal, in pairs of both windows.
  for (int j : {9, 9 + 32, 9 + 64}) src[size_t(8 * n + j)] = bfloat16(0x1p-125f);
  const float near_bound[] = {0.5f, 1.0f, 2.0f};
  for (int k = 0; k < 3; ++k) {
    const int r = 5 + k;
    const float rstd = infer_ops::rms::row_stat(src.data() + r * n, n, eps).rstd;
    src[size_t(r * n + 9)] = bfloat16(near_bound[k] * 0x1p-38f / rstd);
  }
  std::vector<float> plain(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) plain[size_t(j)] = widen(bfloat16(0.5f + float(j % 7) / 8));
  std::vector<float> large = plain;
  large[1] = 0x1p115f;
  for (const int rot : {128, 64}) {
    const int half = rot / 2;
    std::vector<float> c(size_t(2 * half)), s(size_t(2 * half));
    for (int i = 0; i < 2 * half; ++i) {
      c[size_t(i)] = widen(bfloat16(std::cos(0.7f * float(i))));
      s[size_t(i)] = widen(bfloat16(std::sin(0.7f * float(i))));
    }
    s[3] = 0.0f;
    c[5] = 1.0f;
    for (const auto& [weights, g] : {std::pair{"plain", plain}, std::pair{"2^115", large}}) {
      for (const Modes m : kModes) {
        const std::vector<bfloat16> want = host_norm_rotate(src, heads, n, half, g, c, s, m, eps);
        for (const auto& [name, body] : bodies) {
          for (bool stream : {true, false}) {
            SCOPED_TRACE(std::string(name) + " rot " + std::to_string(rot) + " weights " +
                         weights + " away " + std::to_string(m.bf16_away) +
                         (m.bf16_instr ? " instr" : "") + (stream ? " streaming" : ""));
            std::vector<bfloat16> room(src.size() + 64);
            bfloat16* out = room.data() + (64 - uintptr_t(room.data()) % 64) / sizeof(bfloat16);
            body(src.data(), out, heads, n, half, g.data(), eps, c.data(), s.data(), m, stream,
                 paired_table(c.data(), s.data(), 2 * half) && paired_weights(g.data(), n));
            end_streaming();
            EXPECT_EQ(bits_of(std::vector<bfloat16>(out, out + src.size())), bits_of(want));
          }
        }
      }
    }
  }
}

// Table values widened exactly, or rounded to T as the device converts a
// table (bfloat16 ties away from zero, NaN the conversion's own).
template <class T, class TW>
void check_rows() {
  const int n = 41;
  const std::vector<TW> row = awkward<TW>(size_t(n), 7);
  using Body = void (*)(const TW*, int, float*, bool);
  std::vector<std::pair<const char*, Body>> bodies = {{"baseline", baseline::row_values<T, TW>}};
  if (::ryx::cpu::runs_v3()) bodies.push_back({"avx2", avx2::row_values<T, TW>});
  if (::ryx::cpu::runs_v4()) bodies.push_back({"avx512", avx512::row_values<T, TW>});
  for (bool to_t : {false, true}) {
    std::vector<float> want;
    for (const TW& v : row) want.push_back(to_t ? round_to<T>(widen(v), device_table_modes()) : widen(v));
    for (const auto& [name, body] : bodies) {
      SCOPED_TRACE(std::string(name) + (to_t ? " to T" : ""));
      std::vector<float> out(static_cast<size_t>(n));
      body(row.data(), n, out.data(), to_t);
      EXPECT_EQ(bits_of(out), bits_of(want));
    }
  }
}

TEST(RotateBodies, TableRows) {
  check_rows<float16, float>();
  check_rows<bfloat16, float>();
  check_rows<float16, float16>();
  check_rows<bfloat16, bfloat16>();
  check_rows<float, float>();
}

// How a launch's invocations share its tokens: over every invocation of a
// geometry, the pieces cover each (token, head group) exactly once and in
// order, and an invocation past the last piece is followed only by such
// invocations. With fewer pieces than invocations, invocation i holds piece
// i and every invocation tells the runtime at once where the idle ones
// start: never before an invocation with a piece (the runtime would leave
// that piece out), and from the first invocation on (else the runtime starts
// the idle ones and counts them as work left).
TEST(RotateDealing, PiecesCoverTheLaunchOnceAndAnnounceTheIdle) {
  struct Geometry {
    int clusters, cores;
  };
  const ryx::Place saved = ryx::detail::place;
  std::atomic<int64_t> idle_from{INT64_MAX};
  for (const Geometry g :
       {Geometry{12, 64}, Geometry{1, 1}, Geometry{3, 5}, Geometry{8, 64}, Geometry{1024, 64}}) {
    const int64_t workers = int64_t(g.clusters) * g.cores;
    for (const int64_t tokens : {int64_t(0), int64_t(1), int64_t(7), int64_t(63), int64_t(64),
                                 int64_t(65), workers - 1, workers, workers + 1, int64_t(5000)}) {
      for (const int64_t heads : {int64_t(1), int64_t(48), int64_t(64)}) {
        SCOPED_TRACE(testing::Message() << g.clusters << "x" << g.cores << " tokens " << tokens
                                        << " heads " << heads);
        std::vector<int> seen(size_t(std::max<int64_t>(tokens, 0) * heads), 0);
        int64_t next = 0, pieces = 0;
        bool past = false;
        idle_from.store(INT64_MAX);
        for (int64_t i = 0; i < workers; ++i) {
          ryx::detail::place = ryx::Place{int(i / g.cores), int(i % g.cores), g.clusters, g.cores,
                                          nullptr, &idle_from, false};
          const Pieces p = pieces_of(tokens, heads);
          pieces = p.total;
          if (p.total < workers) {
            ASSERT_EQ(idle_from.load(), p.total) << "invocation " << i;
            ASSERT_EQ(ryx::detail::place.idle, i >= p.total) << "invocation " << i;
          } else {
            ASSERT_EQ(idle_from.load(), INT64_MAX) << "invocation " << i;
          }
          ASSERT_FALSE(past && !p.past_last()) << "invocation " << i;
          past = past || p.past_last();
          ASSERT_EQ(p.empty(), p.past_last()) << "invocation " << i;
          if (p.empty()) continue;
          ASSERT_LT(i, idle_from.load());
          // The pieces come in order, each invocation's a run of them.
          ASSERT_EQ(p.slice.begin, next) << "invocation " << i;
          if (p.total < workers) {
            ASSERT_EQ(p.slice.begin, i);
          }
          next = p.slice.end;
          for_each_piece(p, heads, [&](int64_t t, int64_t h0, int64_t h1) {
            ASSERT_LT(h0, h1);
            for (int64_t h = h0; h < h1; ++h) ++seen[size_t(t * heads + h)];
          });
        }
        EXPECT_EQ(next, tokens > 0 ? pieces : 0);
        for (size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k], 1) << "head " << k;
      }
    }
  }
  ryx::detail::place = saved;
}

}  // namespace rotate_test
