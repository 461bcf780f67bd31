// The working parts shared by the sort kernels: the order codes of the key
// types, each core's local memory, the local radix sort of (key, position)
// items, and the sort of one row, whole or in key ranges over several
// invocations.
//
// Keys are sorted by unsigned order codes: the code of a key is an unsigned
// integer of the key's width whose natural order is the key order (ascending;
// a descending sort complements it). Ties of the key order (-0 and +0, NaNs
// of one class) get one code. Items carry the key's own bits and its position;
// the code is derived from the bits whenever a digit is needed, so sorted
// keys are written from the items with the bits of x, without a gather. Every
// sort here is stable on codes over items taken in position order, so tied
// keys come out in ascending position order (save inside the in-place
// fallback for a bucket that outgrows local memory).
//
// Invocations never wait for one another: a row sorted by several of them is
// split into key ranges that each invocation derives alone from the same
// deterministic sample of the row; each invocation counts the keys below its
// range to find where its range starts in the output, places its range's
// keys there grouped by bucket, and finishes the buckets in local memory.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "framework/float16.h"
#include "framework/launch.h"
#include "ryx/kernel.h"

namespace ryx3::sort_detail {

// ---------------------------------------------------------------------------
// Order codes, from a key's bits.

template <class T>
struct order_code;

template <>
struct order_code<float> {
  using type = uint32_t;
  static uint32_t of(uint32_t w) {
    const uint32_t neg = uint32_t(int32_t(w) >> 31);
    const uint32_t mag = w & 0x7FFFFFFFu;
    uint32_t c = w ^ (neg | 0x80000000u);
    c = mag == 0 ? 0x80000000u : c;    // -0 ties with +0
    c = mag > 0x7F800000u ? ~neg : c;  // NaNs: below or above everything, by sign
    return c;
  }
};

template <>
struct order_code<float16> {
  using type = uint16_t;
  static uint16_t of(uint16_t h) {
    const uint16_t neg = uint16_t(int16_t(h) >> 15);
    const uint16_t mag = h & 0x7FFFu;
    uint16_t c = uint16_t(h ^ (neg | 0x8000u));
    c = mag == 0 ? uint16_t(0x8000u) : c;
    c = mag > 0x7C00u ? uint16_t(~neg) : c;
    return c;
  }
};

// The host compares bfloat16 keys on a copy that has every NaN made 0x7FC0,
// so a bfloat16 NaN of either sign is a positive NaN here too.
template <>
struct order_code<bfloat16> {
  using type = uint16_t;
  static uint16_t of(uint16_t h) {
    const uint16_t neg = uint16_t(int16_t(h) >> 15);
    const uint16_t mag = h & 0x7FFFu;
    uint16_t c = uint16_t(h ^ (neg | 0x8000u));
    c = mag == 0 ? uint16_t(0x8000u) : c;
    c = mag > 0x7F80u ? uint16_t(0xFFFFu) : c;
    return c;
  }
};

template <>
struct order_code<int> {
  using type = uint32_t;
  static uint32_t of(uint32_t w) { return w ^ 0x80000000u; }
};

template <>
struct order_code<unsigned int> {
  using type = uint32_t;
  static uint32_t of(uint32_t w) { return w; }
};

template <>
struct order_code<long> {
  using type = uint64_t;
  static uint64_t of(uint64_t w) { return w ^ 0x8000000000000000u; }
};

// The unsigned type of a key's bits (and of its code).
template <class T>
using bits_t = typename order_code<T>::type;

template <class T>
bits_t<T> bits_of(const T& v) {
  bits_t<T> w;
  std::memcpy(&w, &v, sizeof w);
  return w;
}
template <class T>
T key_of(bits_t<T> w) {
  T v;
  std::memcpy(&v, &w, sizeof v);
  return v;
}

template <class T, bool Desc>
bits_t<T> code_of(bits_t<T> w) {
  const bits_t<T> c = order_code<T>::of(w);
  return Desc ? bits_t<T>(~c) : c;
}

// ---------------------------------------------------------------------------
// Items: a key's bits with its position in the row.

// Key bits in the high half of one word, position in the low half.
template <class T, bool Desc, class W>
struct packed_items {
  using key = T;
  using bits = bits_t<T>;
  using item = W;
  static constexpr bool desc = Desc;
  static constexpr int kShift = int(sizeof(W)) * 4;
  static_assert(sizeof(bits) * 8 == kShift);
  static W make(bits b, uint64_t p) { return W(W(b) << kShift) | W(p); }
  static bits key_bits(W i) { return bits(i >> kShift); }
  static bits code(W i) { return code_of<T, Desc>(key_bits(i)); }
  static uint64_t pos(W i) { return uint64_t(i & ((W(1) << kShift) - 1)); }
};

template <class T, bool Desc, class P>
struct pair_items {
  using key = T;
  using bits = bits_t<T>;
  struct item {
    bits b;
    P p;
  };
  static constexpr bool desc = Desc;
  static item make(bits b, uint64_t p) { return {b, P(p)}; }
  static bits key_bits(const item& i) { return i.b; }
  static bits code(const item& i) { return code_of<T, Desc>(i.b); }
  static uint64_t pos(const item& i) { return uint64_t(i.p); }
};

// Calls f with the smallest item layout for keys T and positions below n.
template <class T, bool Desc, class F>
void with_items(uint64_t n, F&& f) {
  constexpr uint64_t k4G = uint64_t(1) << 32;
  if constexpr (sizeof(T) == 2) {
    if (n <= (uint64_t(1) << 16))
      f(packed_items<T, Desc, uint32_t>{});
    else if (n <= k4G)
      f(pair_items<T, Desc, uint32_t>{});
    else
      f(pair_items<T, Desc, uint64_t>{});
  } else if constexpr (sizeof(T) == 4) {
    if (n <= k4G)
      f(packed_items<T, Desc, uint64_t>{});
    else
      f(pair_items<T, Desc, uint64_t>{});
  } else {
    if (n <= k4G)
      f(pair_items<T, Desc, uint32_t>{});
    else
      f(pair_items<T, Desc, uint64_t>{});
  }
}

// Calls f with the order as a compile-time flag.
template <class F>
void with_order(bool descending, F&& f) {
  if (descending)
    f(std::true_type{});
  else
    f(std::false_type{});
}

// ---------------------------------------------------------------------------
// Local memory: what one core holds on chip. Invocations that run on the same
// host thread run one after another, so each thread's block stands for the
// local memory of whichever core it is running.

inline constexpr size_t kLocalBytes = size_t(512) << 10;
// Key-range bookkeeping of the split sort: counts and starts of its buckets.
inline constexpr int kBucketBits = 12;
inline constexpr size_t kBuckets = size_t(1) << kBucketBits;
inline constexpr size_t kBucketBytes = 2 * kBuckets * sizeof(int64_t);
// Two item buffers fill the rest.
inline constexpr size_t kItemBytes = (kLocalBytes - kBucketBytes) / 2;

struct alignas(64) LocalBlock {
  unsigned char bytes[kLocalBytes];
};

inline unsigned char* local_memory() {
  thread_local std::unique_ptr<LocalBlock> block;
  if (!block) block = std::make_unique<LocalBlock>();
  return block->bytes;
}

template <class I>
struct LocalItems {
  using item = typename I::item;
  static constexpr size_t cap = kItemBytes / sizeof(item);  // items one local sort holds
  item* a;
  item* b;
  int64_t* counts;  // kBuckets
  int64_t* starts;  // kBuckets
  explicit LocalItems(unsigned char* mem)
      : a(reinterpret_cast<item*>(mem + kBucketBytes)),
        b(reinterpret_cast<item*>(mem + kBucketBytes + kItemBytes)),
        counts(reinterpret_cast<int64_t*>(mem)),
        starts(reinterpret_cast<int64_t*>(mem) + kBuckets) {}
};
static_assert(LocalItems<pair_items<long, true, uint64_t>>::cap >= 8192,
              "a row of the row kernels fits local memory");

// ---------------------------------------------------------------------------
// Local sorts, stable on codes.
//
// A sort reads its n items from a source, src(k) for k in [0, n) in that
// order, and hands each item with its rank to a sink, sink(rank, item), so
// that neither reading the keys nor writing the results costs a pass of its
// own. The source is read in full before the sink is first called, so the two
// may share memory.

inline constexpr size_t kInsertionMax = 32;
// Runs from this length up use 11-bit digits (fewer passes, larger counts).
inline constexpr size_t kWideDigitsFrom = 4096;

template <class I, class Src, class Sink>
void insertion_sort(typename I::item* a, size_t n, Src&& src, Sink&& sink) {
  for (size_t i = 0; i < n; ++i) {
    const auto v = src(i);
    const auto c = I::code(v);
    size_t j = i;
    while (j > 0 && c < I::code(a[j - 1])) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = v;
  }
  for (size_t i = 0; i < n; ++i) sink(i, a[i]);
}

// Least significant digit first; digits on which all items agree are skipped.
// a and b hold n items each.
template <int kBits, class I, class Src, class Sink>
void radix_passes(typename I::item* a, typename I::item* b, size_t n, Src&& src, Sink&& sink) {
  using U = typename I::bits;
  constexpr int kRadix = 1 << kBits;
  constexpr int kDigits = (int(sizeof(U)) * 8 + kBits - 1) / kBits;
  auto digit = [](U c, int d) { return (c >> (kBits * d)) & (kRadix - 1); };
  uint32_t hist[kDigits][kRadix];
  std::memset(hist, 0, sizeof hist);
  for (size_t i = 0; i < n; ++i) {
    const U c = I::code(src(i));
    for (int d = 0; d < kDigits; ++d) ++hist[d][digit(c, d)];
  }
  const U first = I::code(src(0));
  int passes[kDigits];
  int count = 0;
  for (int d = 0; d < kDigits; ++d) {
    uint32_t* h = hist[d];
    if (h[digit(first, d)] == n) continue;
    uint32_t sum = 0;
    for (int k = 0; k < kRadix; ++k) {
      const uint32_t t = h[k];
      h[k] = sum;
      sum += t;
    }
    passes[count++] = d;
  }
  if (count == 0) {  // all codes equal: position order is the order
    for (size_t i = 0; i < n; ++i) sink(i, src(i));
    return;
  }
  {
    // The first pass reads the source; with a single pass the result goes
    // through b, so that the sink may write where the source reads.
    uint32_t* h = hist[passes[0]];
    for (size_t i = 0; i < n; ++i) {
      const auto v = src(i);
      b[h[digit(I::code(v), passes[0])]++] = v;
    }
    std::swap(a, b);
  }
  for (int q = 1; q < count; ++q) {
    uint32_t* h = hist[passes[q]];
    const int d = passes[q];
    if (q == count - 1) {
      for (size_t i = 0; i < n; ++i) {
        const auto v = a[i];
        sink(h[digit(I::code(v), d)]++, v);
      }
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const auto v = a[i];
      b[h[digit(I::code(v), d)]++] = v;
    }
    std::swap(a, b);
  }
  for (size_t i = 0; i < n; ++i) sink(i, a[i]);
}

template <class I, class Src, class Sink>
void local_sort(typename I::item* a, typename I::item* b, size_t n, Src&& src, Sink&& sink) {
  if (n <= kInsertionMax)
    insertion_sort<I>(a, n, src, sink);
  else if (n < kWideDigitsFrom)
    radix_passes<8, I>(a, b, n, src, sink);
  else
    radix_passes<11, I>(a, b, n, src, sink);
}

// ---------------------------------------------------------------------------
// Rows.

// A sink that writes rank r of a row's output from an item.
template <class I, class V>
auto row_sink(typename I::key* y, V* index) {
  return [y, index](size_t rank, const typename I::item& v) {
    index[rank] = V(I::pos(v));
    y[rank] = key_of<typename I::key>(I::key_bits(v));
  };
}

// A row that fits local memory, sorted by one invocation.
template <class I, class V>
void sort_row_local(const typename I::key* x, typename I::key* y, V* index, size_t n,
                    LocalItems<I>& mem) {
  local_sort<I>(
      mem.a, mem.b, n, [&](size_t i) { return I::make(bits_of(x[i]), i); }, row_sink<I>(y, index));
}

// splitmix64: the sample's jitter, the same in every invocation.
inline uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// The sample of a row of n keys: one position in each of s equal strata, so
// the positions ascend, the sample is spread over the whole row and no period
// of the data can line up with it.
inline constexpr int64_t kSampleEvery = 128;
inline constexpr int64_t kSampleMin = 256;
inline constexpr int64_t kSampleMax = 8192;

inline int64_t sample_size(int64_t n) {
  return std::min(n, std::clamp(n / kSampleEvery, kSampleMin, kSampleMax));
}
inline int64_t sample_position(int64_t i, int64_t s, int64_t n) {
  const int64_t step = n / s;
  return i * step + int64_t(mix(uint64_t(i)) % uint64_t(step));
}

// Keys per part that make splitting a row worth its extra passes over the row.
inline constexpr int64_t kPartKeys = int64_t(1) << 18;
// Every part reads the whole row twice, so the parts of a row stay few.
inline constexpr int64_t kMaxParts = 16;

// Parts of each of m rows of n keys, with `workers` invocations in the launch.
inline int64_t parts_per_row(int64_t m, int64_t n, int64_t workers) {
  const int64_t by_size = (n + kPartKeys - 1) / kPartKeys;
  const int64_t by_workers = std::max<int64_t>(1, workers / std::max<int64_t>(1, m));
  return std::clamp<int64_t>(by_size, 1, std::min(by_workers, kMaxParts));
}

// A (code, position) bound of a part. An open lower end is (0, 0), which no
// item is below; an open upper end is (max, max), which every item is below.
template <class U>
struct Bound {
  U c;
  uint64_t p;
  static Bound lowest() { return {U(0), 0}; }
  static Bound highest() { return {U(~U(0)), ~uint64_t(0)}; }
};

// Maps codes of a part's range onto its buckets, preserving order. The
// buckets are about 16 times as many as the part's expected size needs, so
// that local sorts can take consecutive buckets up to their capacity even
// where the keys crowd into part of the code range.
template <class U>
struct BucketMap {
  U lo;
  int shift;
  int64_t last;
  BucketMap(U lo_code, U hi_code, int bits) : lo(lo_code) {
    const U range = U(hi_code - lo_code);
    shift = std::max(0, int(std::bit_width(range)) - bits);
    last = int64_t(range >> shift);
  }
  int64_t operator()(U c) const {
    const int64_t b = int64_t(U(c - lo) >> shift);
    return c <= lo ? 0 : std::min(b, last);
  }
};

inline int bucket_bits(int64_t part_keys, size_t cap) {
  const uint64_t want = uint64_t(16 * part_keys) / cap;
  return std::clamp(int(std::bit_width(want)), 4, kBucketBits);
}

inline constexpr int kBlock = 512;

// The codes of keys [0, len) of a block, a flag per key for (code, position)
// in [lo, hi), and the number of keys below lo. Positions are relative to the
// block, so that every lane is as wide as a code; no branches.
template <class T, bool Desc>
INFER_OPS_MULTIVERSION int classify_block(const T* x, int len, bits_t<T> lo_c, int lo_k,
                                          bits_t<T> hi_c, int hi_k, bits_t<T>* codes, uint8_t* in) {
  using U = bits_t<T>;
  using S = std::conditional_t<sizeof(U) == 8, int64_t, int32_t>;
  int below = 0;
  for (int k = 0; k < len; ++k) {
    const U c = code_of<T, Desc>(bits_of(x[k]));
    const bool l = (c < lo_c) | ((c == lo_c) & (S(k) < S(lo_k)));
    const bool h = (c < hi_c) | ((c == hi_c) & (S(k) < S(hi_k)));
    codes[k] = c;
    in[k] = uint8_t(!l & h);
    below += int(l);
  }
  return below;
}

template <class T, bool Desc>
INFER_OPS_MULTIVERSION void code_block(const T* x, int len, bits_t<T>* codes) {
  for (int k = 0; k < len; ++k) codes[k] = code_of<T, Desc>(bits_of(x[k]));
}

// A bound's position relative to a block starting at i0, clamped to the block.
inline int block_position(uint64_t p, int64_t i0) {
  if (p <= uint64_t(i0)) return 0;
  return int(std::min<uint64_t>(p - uint64_t(i0), uint64_t(kBlock)));
}

// Visits f(code, position) for the keys of row positions [0, n) whose
// (code, position) lies in [lo, hi), in position order, and returns how many
// lie below lo.
template <class T, bool Desc, class F>
int64_t scan_range(const T* x, int64_t n, const Bound<bits_t<T>>& lo, const Bound<bits_t<T>>& hi,
                   bool whole_row, F&& f) {
  alignas(64) bits_t<T> codes[kBlock];
  alignas(64) uint8_t in[kBlock];
  int64_t below = 0;
  for (int64_t i0 = 0; i0 < n; i0 += kBlock) {
    const int len = int(std::min<int64_t>(kBlock, n - i0));
    if (whole_row) {
      code_block<T, Desc>(x + i0, len, codes);
      for (int k = 0; k < len; ++k) f(codes[k], i0 + k);
      continue;
    }
    below += classify_block<T, Desc>(x + i0, len, lo.c, block_position(lo.p, i0), hi.c,
                                     block_position(hi.p, i0), codes, in);
    std::memset(in + len, 0, size_t(kBlock - len));
    // Eight flags at a time as the bits of a byte, visited lowest first.
    for (int g = 0; g < len; g += 8) {
      uint64_t w;
      std::memcpy(&w, in + g, 8);
      unsigned bits = unsigned((w * 0x0102040810204080ull) >> 56);
      while (bits != 0) {
        const int k = g + std::countr_zero(bits);
        bits &= bits - 1;
        f(codes[k], i0 + k);
      }
    }
  }
  return below;
}

// Sorts in place the items of store ranks [a, b) (key bits in sb, positions
// in sp), most significant varying code digit first, finishing ranges that
// fit local memory there. For a bucket that outgrows local memory.
template <class I, class V>
void sort_store_in_place(typename I::bits* sb, V* sp, int64_t a, int64_t b, LocalItems<I>& mem) {
  using U = typename I::bits;
  using T = typename I::key;
  const int64_t n = b - a;
  if (n <= 1) return;
  if (size_t(n) <= mem.cap) {
    local_sort<I>(
        mem.a, mem.b, size_t(n),
        [&](size_t t) { return I::make(sb[a + int64_t(t)], uint64_t(sp[a + int64_t(t)])); },
        [&](size_t rank, const auto& v) {
          sb[a + int64_t(rank)] = I::key_bits(v);
          sp[a + int64_t(rank)] = V(I::pos(v));
        });
    return;
  }
  auto code = [](U w) { return code_of<T, I::desc>(w); };
  const U c0 = code(sb[a]);
  U diff = 0;
  for (int64_t t = a + 1; t < b; ++t) diff |= U(code(sb[t]) ^ c0);
  if (diff == 0) return;  // all tied
  const int shift = std::max(0, int(std::bit_width(diff)) - 8);
  auto digit = [&](U w) { return size_t((code(w) >> shift) & 0xFF); };
  int64_t count[256] = {};
  for (int64_t t = a; t < b; ++t) ++count[digit(sb[t])];
  int64_t next[256], end[256];
  int64_t at = a;
  for (int k = 0; k < 256; ++k) {
    next[k] = at;
    at += count[k];
    end[k] = at;
  }
  // Cycle leader permutation: each item goes straight to its bucket.
  for (int k = 0; k < 256; ++k) {
    while (next[k] < end[k]) {
      U w = sb[next[k]];
      V p = sp[next[k]];
      size_t d = digit(w);
      while (d != size_t(k)) {
        const int64_t t = next[d]++;
        std::swap(w, sb[t]);
        std::swap(p, sp[t]);
        d = digit(w);
      }
      sb[next[k]] = w;
      sp[next[k]] = p;
      ++next[k];
    }
  }
  int64_t from = a;
  for (int k = 0; k < 256; ++k) {
    sort_store_in_place<I>(sb, sp, from, end[k], mem);
    from = end[k];
  }
}

// Sorts part `part` of `parts` of one row into y and index. Each part is a
// range of the row's (code, position) order bounded by items of the row's
// sample. The part's keys go to their final ranks in the store, grouped by
// bucket (position order kept inside a bucket); groups of buckets that fit
// local memory are then finished there.
//
// sb and sp (the store) hold n key bits and positions for the row: scratch of
// the launch, or y and index themselves. With one part and a row that fits,
// the row is sorted in local memory alone.
template <class I, class V>
void sort_row_part(const typename I::key* x, typename I::key* y, V* index, typename I::bits* sb,
                   V* sp, int64_t n, int64_t part, int64_t parts) {
  using T = typename I::key;
  using U = typename I::bits;
  constexpr bool kDesc = I::desc;
  LocalItems<I> mem(local_memory());
  if (parts == 1 && size_t(n) <= mem.cap) {
    sort_row_local<I>(x, y, index, size_t(n), mem);
    return;
  }

  // The sample in (code, position) order; only its extremes and the part's
  // bounds are kept.
  const int64_t s = sample_size(n);
  const int64_t lo_rank = part * s / parts, hi_rank = (part + 1) * s / parts;
  Bound<U> lo = Bound<U>::lowest(), hi = Bound<U>::highest();
  U sample_min = 0, sample_max = 0;
  local_sort<I>(
      mem.a, mem.b, size_t(s),
      [&](size_t i) {
        const int64_t p = sample_position(int64_t(i), s, n);
        return I::make(bits_of(x[p]), uint64_t(p));
      },
      [&](size_t rank, const auto& v) {
        const int64_t r = int64_t(rank);
        if (r == 0) sample_min = I::code(v);
        if (r == s - 1) sample_max = I::code(v);
        if (part > 0 && r == lo_rank) lo = {I::code(v), I::pos(v)};
        if (part < parts - 1 && r == hi_rank) hi = {I::code(v), I::pos(v)};
      });
  if (part > 0 && part < parts - 1 && !(lo.c < hi.c || (lo.c == hi.c && lo.p < hi.p)))
    return;  // empty: both bounds are one sample item
  const U lo_code = part > 0 ? lo.c : sample_min;
  const U hi_code = part < parts - 1 ? hi.c : sample_max;
  const BucketMap<U> bucket(lo_code, std::max(lo_code, hi_code),
                            bucket_bits((n + parts - 1) / parts, mem.cap));
  const int64_t buckets = bucket.last + 1;
  const bool whole_row = parts == 1;

  // Count: the part's first rank, and its keys per bucket.
  int64_t* counts = mem.counts;
  int64_t* starts = mem.starts;
  std::fill(counts, counts + buckets, int64_t(0));
  const int64_t first =
      scan_range<T, kDesc>(x, n, lo, hi, whole_row, [&](U c, int64_t) { ++counts[bucket(c)]; });
  int64_t at = first;
  for (int64_t k = 0; k < buckets; ++k) {
    starts[k] = at;
    at += counts[k];
  }

  // Place: every key at its bucket's next rank, in position order.
  scan_range<T, kDesc>(x, n, lo, hi, whole_row, [&](U c, int64_t i) {
    const int64_t t = starts[bucket(c)]++;
    sb[t] = bits_of(x[i]);
    sp[t] = V(i);
  });
  for (int64_t k = 0; k < buckets; ++k) starts[k] -= counts[k];

  // Finish: consecutive buckets that fit together are sorted in local memory.
  const bool store_is_output = static_cast<void*>(sb) == static_cast<void*>(y);
  for (int64_t k = 0; k < buckets;) {
    const int64_t from = starts[k];
    if (size_t(counts[k]) > mem.cap) {
      sort_store_in_place<I>(sb, sp, from, from + counts[k], mem);
      if (!store_is_output) {
        for (int64_t t = from; t < from + counts[k]; ++t) {
          index[t] = sp[t];
          y[t] = key_of<T>(sb[t]);
        }
      }
      ++k;
      continue;
    }
    size_t total = 0;
    while (k < buckets && total + size_t(counts[k]) <= mem.cap) total += size_t(counts[k++]);
    local_sort<I>(
        mem.a, mem.b, total,
        [&](size_t t) { return I::make(sb[from + int64_t(t)], uint64_t(sp[from + int64_t(t)])); },
        row_sink<I>(y + from, index + from));
  }
}

// The invocations' share of m rows split into parts: tasks are (row, part)
// pairs, dealt out so that neighbouring tasks land on different clusters.
template <class F>
void for_each_task(int64_t m, int64_t parts, F&& f) {
  const int64_t workers = int64_t(ryx::cluster_num()) * ryx::core_num();
  const int64_t me = int64_t(ryx::core_id()) * ryx::cluster_num() + ryx::cluster_id();
  const int64_t tasks = m * parts;
  for (int64_t t = me; t < tasks; t += workers) f(t / parts, t % parts);
}

// The long-row sorts of both radix families: the store is key_store and
// pos_store at row offsets, or y and index themselves when key_store is null.
template <class K, class V>
void radix_rows(const K* x, K* y, V* index, K* key_store, V* pos_store, int64_t m, int64_t n,
                bool descending) {
  if (m <= 0 || n <= 0) return;
  using U = bits_t<K>;
  const int64_t workers = int64_t(ryx::cluster_num()) * ryx::core_num();
  const int64_t parts = parts_per_row(m, n, workers);
  with_order(descending, [&](auto desc) {
    with_items<K, decltype(desc)::value>(uint64_t(n), [&](auto items) {
      using I = decltype(items);
      for_each_task(m, parts, [&](int64_t r, int64_t part) {
        const int64_t off = r * n;
        K* keys = key_store ? key_store + off : y + off;
        V* positions = key_store ? pos_store + off : index + off;
        sort_row_part<I>(x + off, y + off, index + off, reinterpret_cast<U*>(keys), positions, n,
                         part, parts);
      });
    });
  });
}

// The row kernels: this invocation's rows, each sorted in local memory.
template <class T, class TID>
void local_rows(const T* x, T* y, TID* index, int64_t m, int64_t n, bool descending) {
  if (m <= 0 || n <= 0) return;
  using U = bits_t<T>;
  const ryx::Slice rows = ryx::worker_slice(m);
  with_order(descending, [&](auto desc) {
    with_items<T, decltype(desc)::value>(uint64_t(n), [&](auto items) {
      using I = decltype(items);
      LocalItems<I> mem(local_memory());
      for (int64_t r = rows.begin; r < rows.end; ++r) {
        const int64_t off = r * n;
        if (size_t(n) <= mem.cap) {
          sort_row_local<I>(x + off, y + off, index + off, size_t(n), mem);
        } else {
          // Longer than the operator sends here: y and index hold the row's store.
          sort_row_part<I>(x + off, y + off, index + off, reinterpret_cast<U*>(y + off),
                           index + off, n, 0, 1);
        }
      }
    });
  });
}

}  // namespace ryx3::sort_detail
