#include "strided.h"

// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "ryx/cpu_level.h"
#include "ryx/transpose16.h"

// How the device path moves a walk. Dimensions of extent 1 are dropped and
// neighbours that both sides walk as one are merged, so the innermost
// dimension is as long as it can be. Then:
// - the innermost dimension contiguous on both sides: runs, copied whole
//   (long runs in pieces of a block each), several rows to a block;
// - contiguous in the destination but repeated from one source element
//   (a broadcast column): runs filled with that element;
// - contiguous in the destination and some other dimension contiguous in the
//   source (a transpose): square tiles of that pair, each moved through
//   16-byte registers, K = 16 / esize elements square at a time (4-byte
//   elements on AVX-512: 16 x 16 in 64-byte registers);
// - anything else: element by element.
// Large outputs are written past the cache.

namespace quarn::ryx::api::ops {
namespace {

constexpr int64_t kBlockBytes = int64_t(64) << 10;   // bytes of one block of work
constexpr int64_t kTileSide = 64;                    // elements per side of a transpose tile

// Whether parallel_blocks(items, grain, ...) cuts blocks that each move
// 128 KiB or more: far longer than the runtime's alone phase, so they are
// shared from the start (long_blocks) rather than the caller running the
// first alone.
bool long_moves(int64_t items, int64_t grain, int64_t item_bytes) {
  const int64_t threads = std::max(1, ryx_hw_threads());
  return std::max(grain, items / (4 * threads)) * item_bytes >= (int64_t(128) << 10);
}

Walk collapse(const Walk& in) {
  Walk out;
  for (int d = 0; d < in.rank; ++d) {
    if (in.dim[d] == 1) continue;
    if (out.rank > 0) {
      const int p = out.rank - 1;
      if (out.src[p] == in.src[d] * in.dim[d] && out.dst[p] == in.dst[d] * in.dim[d]) {
        out.dim[p] *= in.dim[d];
        out.src[p] = in.src[d];
        out.dst[p] = in.dst[d];
        continue;
      }
    }
    out.push(in.dim[d], in.src[d], in.dst[d]);
  }
  return out;
}

// A position in the first n dimensions of a walk, with its source and
// destination offsets; next() steps the last of them, carrying outwards.
struct Cursor {
  const Walk& w;
  int n;
  int64_t idx[kWalkRank] = {};
  int64_t s = 0, t = 0;

  Cursor(const Walk& walk, int dims, int64_t linear) : w(walk), n(dims) {
    for (int k = n - 1; k >= 0; --k) {
      idx[k] = linear % w.dim[k];
      linear /= w.dim[k];
      s += idx[k] * w.src[k];
      t += idx[k] * w.dst[k];
    }
  }
  void next() {
    for (int k = n - 1; k >= 0; --k) {
      s += w.src[k];
      t += w.dst[k];
      if (++idx[k] < w.dim[k]) return;
      s -= w.src[k] * w.dim[k];
      t -= w.dst[k] * w.dim[k];
      idx[k] = 0;
    }
  }
};

// ---------------------------------------------------------------------------
// Runs.

RYX_TARGET_BEGIN("avx512f")
// copy_run's streamed form on AVX-512 machines: one 64-byte store per line
// from d's first line boundary, where 16-byte stores took four (a tile row
// built in the first-level cache is bound by its stores).
void stream_lines(char* d, const char* s, int64_t bytes) {
  const int64_t head = int64_t((64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63);
  std::memcpy(d, s, size_t(head));
  d += head, s += head, bytes -= head;
  int64_t i = 0;
  for (; i + 64 <= bytes; i += 64)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + i),
                        _mm512_loadu_si512(reinterpret_cast<const void*>(s + i)));
  std::memcpy(d + i, s + i, size_t(bytes - i));
}
RYX_TARGET_END

void copy_run(char* d, const char* s, int64_t bytes, bool stream) {
  if (!stream || bytes < 64) {
    std::memcpy(d, s, size_t(bytes));
    return;
  }
  static const bool v4 = ::ryx::cpu::runs_v4();
  if (v4 && bytes >= 128) return stream_lines(d, s, bytes);
  const int64_t head = int64_t((16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15);
  std::memcpy(d, s, size_t(head));
  d += head, s += head, bytes -= head;
  int64_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
  }
  for (; i + 16 <= bytes; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
  std::memcpy(d + i, s + i, size_t(bytes - i));
}

RYXAPI_MULTIVERSION void fill_words(uint16_t* d, uint16_t v, int64_t n) {
  for (int64_t i = 0; i < n; ++i) d[i] = v;
}
RYXAPI_MULTIVERSION void fill_words(uint32_t* d, uint32_t v, int64_t n) {
  for (int64_t i = 0; i < n; ++i) d[i] = v;
}

// n elements of esize bytes, each a copy of the element at v.
void fill_run(char* d, const void* v, int64_t n, int64_t esize, bool stream) {
  if (stream && (esize == 2 || esize == 4) && n * esize >= 64 &&
      reinterpret_cast<uintptr_t>(d) % uintptr_t(esize) == 0) {
    uint32_t word;
    if (esize == 2) {
      uint16_t h;
      std::memcpy(&h, v, 2);
      word = uint32_t(h) * 0x10001u;
    } else {
      std::memcpy(&word, v, 4);
    }
    const __m128i pattern = _mm_set1_epi32(int(word));
    const int64_t head = int64_t((16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15) / esize;
    fill_run(d, v, head, esize, false);
    d += head * esize, n -= head;
    int64_t i = 0;
    const int64_t per = 16 / esize;
    for (; i + per <= n; i += per) _mm_stream_si128(reinterpret_cast<__m128i*>(d + i * esize), pattern);
    fill_run(d + i * esize, v, n - i, esize, false);
    return;
  }
  switch (esize) {
    case 1: std::memset(d, *static_cast<const unsigned char*>(v), size_t(n)); return;
    case 2: {
      uint16_t u;
      std::memcpy(&u, v, 2);
      fill_words(reinterpret_cast<uint16_t*>(d), u, n);
      return;
    }
    case 4: {
      uint32_t u;
      std::memcpy(&u, v, 4);
      fill_words(reinterpret_cast<uint32_t*>(d), u, n);
      return;
    }
    default:
      for (int64_t i = 0; i < n; ++i) std::memcpy(d + i * esize, v, size_t(esize));
  }
}

// A short run repeated back to back (the last dimension tiled): each row of
// the outer dimensions is one contiguous stretch of `reps` copies of its
// source run. A pattern of whole copies is made in the first-level cache
// once per row and written out in long pieces.
void repeated_runs(const char* src, char* dst, const Walk& w, int64_t esize, bool stream) {
  const int last = w.rank - 1;
  const int64_t run = w.dim[last] * esize, reps = w.dim[last - 1];
  const int64_t stretch = run * reps, rows = w.numel() / (w.dim[last] * reps);
  constexpr int64_t kPattern = 8192;
  const int64_t copies = std::min(reps, kPattern / run);
  const int64_t grain = std::max<int64_t>(1, kBlockBytes / stretch);
  parallel_blocks(
      rows, grain,
      [&](int64_t b, int64_t e) {
        alignas(64) char pattern[kPattern];
        Cursor c(w, last - 1, b);
        for (int64_t r = b; r < e; ++r, c.next()) {
          for (int64_t k = 0; k < copies; ++k)
            std::memcpy(pattern + k * run, src + c.s * esize, size_t(run));
          char* d = dst + c.t * esize;
          for (int64_t at = 0; at < stretch; at += copies * run)
            copy_run(d + at, pattern, std::min(copies * run, stretch - at), stream);
        }
        if (stream) _mm_sfence();
      },
      1, long_moves(rows, grain, stretch));
}

void runs(const char* src, char* dst, const Walk& w, int64_t esize, bool stream) {
  const int last = w.rank - 1;
  const int64_t len = w.dim[last];
  const int64_t rows = w.numel() / len;
  const bool repeat = w.src[last] == 0;
  if (!repeat && w.rank >= 2 && w.src[last - 1] == 0 && w.dst[last - 1] == len &&
      len * esize <= 1024)
    return repeated_runs(src, dst, w, esize, stream);
  // Long rows are cut into pieces of about a block each.
  const int64_t pieces = std::max<int64_t>(1, len * esize / kBlockBytes);
  const int64_t piece = (len + pieces - 1) / pieces;
  const int64_t grain = std::max<int64_t>(1, kBlockBytes / (piece * esize));
  parallel_blocks(
      rows * pieces, grain,
      [&](int64_t b, int64_t e) {
        Cursor c(w, last, b / pieces);
        int64_t p = b % pieces;
        for (int64_t i = b; i < e; ++i) {
          const int64_t from = p * piece, n = std::min(len, from + piece) - from;
          char* d = dst + (c.t + from) * esize;
          if (repeat) fill_run(d, src + c.s * esize, n, esize, stream);
          else copy_run(d, src + (c.s + from) * esize, n * esize, stream);
          if (++p == pieces) p = 0, c.next();
        }
        if (stream) _mm_sfence();
      },
      1, long_moves(rows * pieces, grain, piece * esize));
}

// Whole rows moved in a transposed order: the rows are contiguous along the
// next-to-last dimension b in the destination and along dimension a in the
// source, and b's source stride jumps pages. Walking the destination in
// order would touch a new source page with every row; square tiles of
// side x side rows of (a, b) keep both sides within a few pages.
void row_tiles(const char* src, char* dst, const Walk& w, int a, int64_t esize, bool stream) {
  const int last = w.rank - 1, b = last - 1;
  Walk outer;
  for (int k = 0; k < b; ++k)
    if (k != a) outer.push(w.dim[k], w.src[k], w.dst[k]);
  const int64_t row = w.dim[last] * esize;
  int64_t side = 1;
  while (side < 64 && (2 * side) * (2 * side) * row <= kBlockBytes) side *= 2;
  const int64_t na = w.dim[a], nb = w.dim[b];
  const int64_t ta = (na + side - 1) / side, tb = (nb + side - 1) / side, per = ta * tb;
  parallel_blocks(
      outer.numel() * per, 1,
      [&](int64_t p0, int64_t p1) {
        Cursor c(outer, outer.rank, p0 / per);
        int64_t r = p0 % per;
        for (int64_t p = p0; p < p1; ++p) {
          const int64_t a0 = r / tb * side, b0 = r % tb * side;
          const int64_t a1 = std::min(na, a0 + side), b1 = std::min(nb, b0 + side);
          for (int64_t ia = a0; ia < a1; ++ia) {
            const char* s = src + (c.s + ia * w.src[a] + b0 * w.src[b]) * esize;
            char* d = dst + (c.t + ia * w.dst[a] + b0 * w.dst[b]) * esize;
            for (int64_t ib = b0; ib < b1; ++ib, s += w.src[b] * esize, d += w.dst[b] * esize)
              copy_run(d, s, row, stream);
          }
          if (++r == per) r = 0, c.next();
        }
        if (stream) _mm_sfence();
      },
      1);
}

// The dimension along which whole rows are contiguous in the source, when
// the destination walks rows whose source lies pages apart (row_tiles);
// else -1.
int row_tile_dim(const Walk& w, int64_t esize) {
  const int last = w.rank - 1, b = last - 1;
  const int64_t len = w.dim[last];
  if (w.rank < 3 || w.src[last] != 1 || w.dst[b] != len || w.src[b] * esize < 4096) return -1;
  for (int a = 0; a < b; ++a)
    if (w.src[a] == len) return a;
  return -1;
}

// ---------------------------------------------------------------------------
// Transposed tiles.

template <int E>
inline __m128i unpack_lo(__m128i a, __m128i b) {
  if constexpr (E == 2) return _mm_unpacklo_epi16(a, b);
  else return _mm_unpacklo_epi32(a, b);
}
template <int E>
inline __m128i unpack_hi(__m128i a, __m128i b) {
  if constexpr (E == 2) return _mm_unpackhi_epi16(a, b);
  else return _mm_unpackhi_epi32(a, b);
}

// r[0..K) hold K rows of K elements; afterwards r[k] holds column k. Each
// round interleaves row i with row i + K/2; log2(K) rounds transpose.
template <int E>
inline void transpose_regs(__m128i* r) {
  constexpr int K = 16 / E;
  for (int round = 1; round < K; round *= 2) {
    __m128i t[K];
    for (int i = 0; i < K / 2; ++i) {
      t[2 * i] = unpack_lo<E>(r[i], r[i + K / 2]);
      t[2 * i + 1] = unpack_hi<E>(r[i], r[i + K / 2]);
    }
    for (int i = 0; i < K; ++i) r[i] = t[i];
  }
}

// One tile: d[a * da + b] = s[b * sb + a] for a < na, b < nb (offsets in
// elements of E bytes).
template <int E>
inline __attribute__((always_inline)) void tile_regs(const char* s, char* d, int64_t na,
                                                     int64_t nb, int64_t sb, int64_t da) {
  constexpr int K = 16 / E;
  int64_t b = 0;
  for (; b + K <= nb; b += K) {
    int64_t a = 0;
    for (; a + K <= na; a += K) {
      __m128i r[K];
      for (int k = 0; k < K; ++k)
        r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + ((b + k) * sb + a) * E));
      transpose_regs<E>(r);
      for (int k = 0; k < K; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + ((a + k) * da + b) * E), r[k]);
    }
    for (; a < na; ++a)
      for (int k = 0; k < K; ++k)
        std::memcpy(d + (a * da + b + k) * E, s + ((b + k) * sb + a) * E, E);
  }
  for (; b < nb; ++b)
    for (int64_t a = 0; a < na; ++a) std::memcpy(d + (a * da + b) * E, s + (b * sb + a) * E, E);
}

RYXAPI_MULTIVERSION void tile_regs2(const char* s, char* d, int64_t na, int64_t nb, int64_t sb,
                                    int64_t da) {
  tile_regs<2>(s, d, na, nb, sb, da);
}
RYXAPI_MULTIVERSION void tile_regs4(const char* s, char* d, int64_t na, int64_t nb, int64_t sb,
                                    int64_t da) {
  tile_regs<4>(s, d, na, nb, sb, da);
}

// On AVX-512, 2- and 4-byte elements go by tiles of a line square (32 x 32
// or 16 x 16) in 64-byte registers: every line of the source read is used
// whole and every line of the destination written whole by one store. With
// 16-byte blocks a tile writes a quarter line to each of its destination
// rows in turn and comes back for the rest, and rows a whole number of pages
// apart all share one set of the first-level cache, so the line has often
// left it in between.
RYX_TARGET_BEGIN("avx512f,avx512bw")

// One tile of 64 / E source lines of E-byte elements at s (src_row bytes
// apart) into as many destination lines at d (dst_row bytes apart), streamed
// when `Stream` (d and dst_row then whole lines).
template <int E, bool Stream>
inline __attribute__((always_inline)) void line_tile(const char* s, char* d, int64_t src_row,
                                                     int64_t dst_row) {
  if constexpr (E == 2) {
    ::ryx::line_tile32x32_16<Stream>(s, d, src_row, dst_row);
  } else {
    __m512i r[16];
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(s + i * src_row);
    ::ryx::transpose16x16_32(r);
    for (int k = 0; k < 16; ++k) {
      if constexpr (Stream) _mm512_stream_si512(reinterpret_cast<__m512i*>(d + k * dst_row), r[k]);
      else _mm512_storeu_si512(d + k * dst_row, r[k]);
    }
  }
}

// tile_regs<E> with the whole line tiles of the block moved as above and
// the rest, a strip shorter than a tile, by tile_regs. With `stream` the
// line tiles are streamed when their lines are whole lines of memory.
template <int E>
void tile_lines(const char* s, char* d, int64_t na, int64_t nb, int64_t sb, int64_t da,
                bool stream, const char* next) {
  constexpr int64_t C = 64 / E;
  const int64_t af = na / C * C, bf = nb / C * C;
  stream = stream && reinterpret_cast<uintptr_t>(d) % 64 == 0 && (da * E) % 64 == 0;
  for (int64_t b = 0; b < bf; b += C)
    for (int64_t a = 0; a < af; a += C) {
      const char* from = s + (b * sb + a) * E;
      char* to = d + (a * da + b) * E;
      // The next tile's source lines (one in each of as many rows, which the
      // hardware prefetcher does not follow), asked for while this one moves,
      // into the second-level cache: rows a multiple of 4 KiB apart (a
      // transpose's usual case) all fall in one set of the first-level
      // cache, which holds 8 of the tile's lines, so lines asked for there
      // pushed each other out, and the tile's own lines, before their loads.
      // After the block's last line tile, the first of the next block.
      {
        int64_t na = a + C, nb = b;
        if (na >= af) na = 0, nb = b + C;
        const char* f = nb < bf ? s + (nb * sb + na) * E : next;
        if (f)
          for (int64_t i = 0; i < C; ++i) _mm_prefetch(f + i * sb * E, _MM_HINT_T1);
      }
      if (stream) line_tile<E, true>(from, to, sb * E, da * E);
      else line_tile<E, false>(from, to, sb * E, da * E);
    }
  if (bf < nb) tile_regs<E>(s + bf * sb * E, d + bf * E, na, nb - bf, sb, da);
  if (af < na && bf > 0) tile_regs<E>(s + af * E, d + af * da * E, na - af, bf, sb, da);
}

RYX_TARGET_END

// `next`: the source of the block moved after this one (null if none), whose
// first line tile the line tiles ask for.
void tile_bytes(const char* s, char* d, int64_t na, int64_t nb, int64_t sb, int64_t da,
                int64_t esize, bool stream, const char* next) {
  static const bool v4 = ::ryx::cpu::runs_v4();
  if (v4 && esize == 4 && na >= 16 && nb >= 16)
    return tile_lines<4>(s, d, na, nb, sb, da, stream, next);
  if (v4 && esize == 2 && na >= 32 && nb >= 32)
    return tile_lines<2>(s, d, na, nb, sb, da, stream, next);
  switch (esize) {
    case 2: tile_regs2(s, d, na, nb, sb, da); return;
    case 4: tile_regs4(s, d, na, nb, sb, da); return;
    default:
      for (int64_t b = 0; b < nb; ++b)
        for (int64_t a = 0; a < na; ++a)
          std::memcpy(d + (a * da + b) * esize, s + (b * sb + a) * esize, size_t(esize));
  }
}

// Dimension a is contiguous in the source, the last in the destination.
void tiles(const char* src, char* dst, const Walk& w, int a, int64_t esize, bool stream) {
  const int last = w.rank - 1;
  Walk outer;
  for (int k = 0; k < last; ++k)
    if (k != a) outer.push(w.dim[k], w.src[k], w.dst[k]);
  const int64_t na = w.dim[a], nb = w.dim[last];
  const int64_t sb = w.src[last], da = w.dst[a];
  const int64_t ta = (na + kTileSide - 1) / kTileSide, tb = (nb + kTileSide - 1) / kTileSide;
  const int64_t per = ta * tb;
  // Tile t of a slice lies at tiles (t / tb, t % tb) of (a, b): the tiles
  // go along the destination's rows. A streamed destination's go along the
  // source's rows, (t % ta, t / ta): each run of ta tiles reads its 64
  // source rows whole, where along the destination's rows each tile read a
  // few lines of each of 64 rows that later tiles came back to (float
  // [16, 4096, 512] from memory: about 15% less time on 13 threads, a few
  // percent on one). Streamed lines need no order. (A destination that
  // stays in the caches gained nothing.)
  const auto tile_at = [&](int64_t t, int64_t* a0, int64_t* b0) {
    *a0 = (stream ? t % ta : t / tb) * kTileSide;
    *b0 = (stream ? t / ta : t % tb) * kTileSide;
  };
  parallel_blocks(
      outer.numel() * per, 4,
      [&](int64_t b, int64_t e) {
        Cursor c(outer, outer.rank, b / per);
        int64_t r = b % per;
        // The source of tile r of the cursor's slice.
        const auto from = [&](const Cursor& at, int64_t t) {
          int64_t a0, b0;
          tile_at(t, &a0, &b0);
          return src + (at.s + a0 + b0 * sb) * esize;
        };
        for (int64_t i = b; i < e; ++i) {
          int64_t a0, b0;
          tile_at(r, &a0, &b0);
          const char* next = nullptr;
          if (i + 1 < e) {
            if (r + 1 < per) {
              next = from(c, r + 1);
            } else {
              Cursor n = c;
              n.next();
              next = from(n, 0);
            }
          }
          tile_bytes(src + (c.s + a0 + b0 * sb) * esize, dst + (c.t + a0 * da + b0) * esize,
                     std::min(kTileSide, na - a0), std::min(kTileSide, nb - b0), sb, da, esize,
                     stream, next);
          if (++r == per) r = 0, c.next();
        }
        if (stream) _mm_sfence();
      },
      1);
}

void elements(const char* src, char* dst, const Walk& w, int64_t esize) {
  parallel_blocks(
      w.numel(), 16384,
      [&](int64_t b, int64_t e) {
        Cursor c(w, w.rank, b);
        for (int64_t i = b; i < e; ++i, c.next())
          std::memcpy(dst + c.t * esize, src + c.s * esize, size_t(esize));
      },
      1);
}

}  // namespace

void move_host(const void* src, void* dst, const Walk& w, int esize) {
  const int64_t n = w.numel();
  if (n == 0) return;
  const auto* s = static_cast<const char*>(src);
  auto* d = static_cast<char*>(dst);
  Cursor c(w, w.rank, 0);
  for (int64_t i = 0; i < n; ++i, c.next())
    std::memcpy(d + c.t * esize, s + c.s * esize, size_t(esize));
}

void copy_bytes(void* d, const void* s, int64_t bytes, bool stream) {
  copy_run(static_cast<char*>(d), static_cast<const char*>(s), bytes, stream);
}
void stream_fence() { _mm_sfence(); }

void move_device(const void* src, void* dst, const Walk& w, int esize, bool stream) {
  if (w.numel() == 0) return;
  const auto* s = static_cast<const char*>(src);
  auto* d = static_cast<char*>(dst);
  const Walk c = collapse(w);
  if (c.rank == 0) {
    std::memcpy(d, s, size_t(esize));
    return;
  }
  const int last = c.rank - 1;
  if (c.dst[last] == 1 && c.src[last] == 1) {
    if (const int a = row_tile_dim(c, esize); a >= 0) return row_tiles(s, d, c, a, esize, stream);
  }
  if (c.dst[last] == 1 && (c.src[last] == 1 || c.src[last] == 0)) return runs(s, d, c, esize, stream);
  if (c.dst[last] == 1)
    for (int a = 0; a < last; ++a)
      if (c.src[a] == 1) return tiles(s, d, c, a, esize, stream);
  elements(s, d, c, esize);
}

// ---------------------------------------------------------------------------
// Padding.

namespace {

// The source offset of a destination position, or -1 when it lies in the
// padding. idx holds the position in the first n dimensions.
int64_t pad_source(const PadPlan& p, const int64_t* idx, int n, const int64_t* xstride) {
  int64_t off = 0;
  for (int k = 0; k < n; ++k) {
    const int64_t i = idx[k] - p.before[k];
    if (i < 0 || i >= p.xdim[k]) return -1;
    off += i * xstride[k];
  }
  return off;
}

void pad_strides(const PadPlan& p, int64_t* xstride, Walk* ywalk) {
  int64_t xs = 1, ys = 1;
  int64_t ystride[kMaxRank];
  for (int k = p.rank - 1; k >= 0; --k) {
    xstride[k] = xs, ystride[k] = ys;
    xs *= p.xdim[k], ys *= p.ydim[k];
  }
  for (int k = 0; k < p.rank; ++k) ywalk->push(p.ydim[k], 0, ystride[k]);
}

}  // namespace

void pad_host(const void* x, void* y, const PadPlan& p, int esize) {
  int64_t xstride[kMaxRank];
  Walk yw;
  pad_strides(p, xstride, &yw);
  const int64_t n = yw.numel();
  if (n == 0) return;
  const auto* s = static_cast<const char*>(x);
  auto* d = static_cast<char*>(y);
  Cursor c(yw, yw.rank, 0);
  for (int64_t i = 0; i < n; ++i, c.next()) {
    const int64_t from = pad_source(p, c.idx, p.rank, xstride);
    std::memcpy(d + i * esize, from < 0 ? static_cast<const void*>(p.value) : s + from * esize,
                size_t(esize));
  }
}

void pad_device(const void* x, void* y, const PadPlan& p, int esize) {
  int64_t xstride[kMaxRank];
  Walk yw;
  pad_strides(p, xstride, &yw);
  const int64_t n = yw.numel();
  if (n == 0) return;
  const auto* s = static_cast<const char*>(x);
  auto* d = static_cast<char*>(y);
  if (p.rank == 0) {
    std::memcpy(d, s, size_t(esize));
    return;
  }
  // Row by row along the last dimension: its leading padding, the row of x,
  // its trailing padding; rows outside x are padding throughout.
  const int last = p.rank - 1;
  const int64_t len = p.ydim[last], rows = n / len;
  const int64_t lead = std::min(len, p.before[last]);
  const int64_t mid = std::min(len - lead, p.xdim[last]);
  const bool stream = n * esize >= kStreamBytes;
  parallel_blocks(
      rows, std::max<int64_t>(1, kBlockBytes / (len * esize)),
      [&](int64_t b, int64_t e) {
        Cursor c(yw, last, b);
        for (int64_t r = b; r < e; ++r, c.next()) {
          char* row = d + r * len * esize;
          const int64_t from = pad_source(p, c.idx, last, xstride);
          if (from < 0 || mid == 0) {
            fill_run(row, p.value, len, esize, stream);
            continue;
          }
          fill_run(row, p.value, lead, esize, stream);
          copy_run(row + lead * esize, s + from * esize, mid * esize, stream);
          fill_run(row + (lead + mid) * esize, p.value, len - lead - mid, esize, stream);
        }
        if (stream) _mm_sfence();
      },
      1);
}

}  // namespace quarn::ryx::api::ops
