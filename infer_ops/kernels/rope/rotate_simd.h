// The rotary kernels' vector bodies for one instruction set. rotate.h
// includes this file once per set, each time under that set's target options
// with RYX3_ROPE_ISA naming the namespace and RYX3_ROPE_LANES the floats per
// vector; hence no include guard.
//
// float16 goes through the processor's half conversions where the set has
// them (their NaN and subnormal results are then brought to the host's
// rules); the baseline converts lane by lane with the portable forms.
//
// The bodies take the modes by value, the helpers they inline by reference:
// taken by value, each inlined level held its own copy, and GCC rebuilt that
// copy in memory on every vector of the loops for the out-of-line NaN
// repairs, a 4-byte store read back as 8 bytes (which a store cannot
// forward) on the way.

namespace ryx3::rope::RYX3_ROPE_ISA {
namespace {

constexpr int W = RYX3_ROPE_LANES;
typedef float vf __attribute__((vector_size(4 * W)));
typedef uint32_t vu __attribute__((vector_size(4 * W)));
typedef int32_t vi __attribute__((vector_size(4 * W)));
typedef uint16_t vh __attribute__((vector_size(2 * W)));

template <class V, class E>
inline V load_as(const E* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V, class E>
inline void store_as(E* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

inline vi lane_index() {
  vi v;
  for (int l = 0; l < W; ++l) v[l] = l;
  return v;
}

// The lanes of x with each even lane and its odd neighbour swapped.
template <int... L>
inline vf swap_pairs(vf x, std::integer_sequence<int, L...>) {
  return __builtin_shufflevector(x, x, (L ^ 1)...);
}

// True when a lane of a or of b is NaN: one comparison, where a test of
// a + b takes an addition more (and sends infinities of both signs to the
// NaN repairs for nothing).
inline bool any_nan(vf a, vf b) {
#if RYX3_ROPE_LANES == 16
  return _mm512_cmp_ps_mask((__m512)a, (__m512)b, _CMP_UNORD_Q) != 0;
#elif RYX3_ROPE_LANES == 8
  return _mm256_movemask_ps(_mm256_cmp_ps((__m256)a, (__m256)b, _CMP_UNORD_Q)) != 0;
#else
  return _mm_movemask_ps(_mm_cmpunord_ps((__m128)a, (__m128)b)) != 0;
#endif
}
inline bool any_nan(vf v) { return any_nan(v, v); }

inline vf widen_half(vh h) {
#if RYX3_ROPE_LANES == 16
  // The masked forms: GCC 12 warns of an uninitialised operand in the others.
  return (vf)_mm512_maskz_cvtph_ps(0xFFFF, (__m256i)h);
#elif RYX3_ROPE_LANES == 8
  return (vf)_mm256_cvtph_ps((__m128i)h);
#else
  vf r;
  for (int l = 0; l < W; ++l) r[l] = act::f16_to_f32(h[l]);
  return r;
#endif
}

// float16 nearest to each lane that is not NaN (a NaN lane's result is left
// to the caller), with zero and subnormal results flushed to their sign's
// zero when the mode flushes.
inline vh narrow_half(vf v, const Modes& m) {
#if RYX3_ROPE_LANES == 16
  const __m256i h =
      _mm512_maskz_cvtps_ph(0xFFFF, (__m512)v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __mmask16 tiny =
      _mm256_testn_epi16_mask(h, _mm256_set1_epi16(0x7C00)) & __mmask16(m.f16_flush);
  return (vh)_mm256_mask_mov_epi16(h, tiny, _mm256_and_si256(h, _mm256_set1_epi16(-0x8000)));
#elif RYX3_ROPE_LANES == 8
  const vh h = (vh)_mm256_cvtps_ph((__m256)v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const vh tiny = (vh)((h & 0x7C00) == 0);
  return h & ~(tiny & uint16_t(m.f16_flush & 0x7FFFu));
#else
  vh h;
  for (int l = 0; l < W; ++l) h[l] = act::f32_to_f16(v[l], m.f16_flush);
  return h;
#endif
}

// The processor's zero extensions: the generic conversion became two half
// widths and a merge.
inline vf widen_bf16(vh h) {
#if RYX3_ROPE_LANES == 16
  // The masked forms: see widen_half.
  const __m512i w = _mm512_maskz_cvtepu16_epi32(0xFFFF, (__m256i)h);
  return (vf)_mm512_maskz_slli_epi32(0xFFFF, w, 16);
#elif RYX3_ROPE_LANES == 8
  return (vf)_mm256_slli_epi32(_mm256_cvtepu16_epi32((__m128i)h), 16);
#else
  return (vf)(__builtin_convertvector(h, vu) << 16);
#endif
}

// bfloat16 nearest to each lane that is not NaN, by the tie mode, in the
// upper half of a float.
inline vu round_bf16(vf v, const Modes& m) {
#if RYX3_ROPE_LANES == 16
  // w + 0x8000 for ties away; for ties to even w + 0x7FFF and w's bit 16,
  // added by a masked add under a test of the bit rather than shifted down
  // and added (one operation fewer).
  const __m512i w = (__m512i)v;
  const __m512i base = _mm512_add_epi32(w, _mm512_set1_epi32(int(0x7FFFu + m.bf16_away)));
  const __mmask16 odd =
      _mm512_mask_test_epi32_mask(__mmask16(m.bf16_away - 1u), w, _mm512_set1_epi32(0x10000));
  const __m512i sum = _mm512_mask_add_epi32(base, odd, base, _mm512_set1_epi32(1));
  return (vu)_mm512_and_si512(sum, _mm512_set1_epi32(int(0xFFFF0000u)));
#else
  const vu w = (vu)v;
  return (w + 0x7FFFu + (((w >> 16) & 1u) | m.bf16_away)) & 0xFFFF0000u;
#endif
}

// W elements of T as floats.
template <class T>
inline vf load_t(const T* p) {
  if constexpr (std::is_same_v<T, float>) return load_as<vf>(p);
  else if constexpr (std::is_same_v<T, float16>) return widen_half(load_as<vh>(p));
  else return widen_bf16(load_as<vh>(p));
}
// The lanes as T; a NaN lane's element is left to the caller.
template <class T>
inline auto as_t(vf v, const Modes& m) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else if constexpr (std::is_same_v<T, float16>) {
    return narrow_half(v, m);
  } else {
#if RYX3_ROPE_LANES == 16
    // The instruction gives round_bf16's bits for every float but a
    // subnormal, which it reads as zero: a vector that holds one takes the
    // integer rounding. (Assembly: the instruction is not in this copy's
    // target, and must reach no other copy.)
    if (m.bf16_instr && _mm512_fpclass_ps_mask((__m512)v, 0x20) == 0) {
      __m256i r;
      asm("vcvtneps2bf16 %1, %0" : "=v"(r) : "v"((__m512)v));
      return (vh)r;
    }
#endif
    return __builtin_convertvector(round_bf16(v, m) >> 16, vh);
  }
}
template <class T>
inline void store_t(T* p, vf v, const Modes& m) {
  store_as(p, as_t<T>(v, m));
}

// Orders the streaming stores so far before the stores that follow.
inline void end_streaming_stores() { _mm_sfence(); }

#if RYX3_ROPE_LANES == 16
typedef uint16_t vh2 __attribute__((vector_size(4 * W)));
// The instruction's rounding of lo in the low half, of hi in the high half
// (a subnormal lane reads as zero; assembly: see as_t).
inline vh2 bf16_two(vf lo, vf hi) {
  __m512i r;
  asm("vcvtne2ps2bf16 %2, %1, %0" : "=v"(r) : "v"((__m512)hi), "v"((__m512)lo));
  return (vh2)r;
}
// The halves by vector shuffles: GCC 12 warns of an uninitialised operand
// in the cast and extraction forms.
inline vh low_half(vh2 w) {
  return __builtin_shufflevector(w, w, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
inline vh high_half(vh2 w) {
  return __builtin_shufflevector(w, w, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                                 31);
}
// w's low half at lo_at, its high half at hi_at; stream: both addresses
// aligned for streaming stores of W elements.
template <class T>
inline void store_halves(T* lo_at, T* hi_at, vh2 w, bool stream) {
  const vh a = low_half(w), b = high_half(w);
  if (stream) {
    _mm256_stream_si256((__m256i*)lo_at, (__m256i)a);
    _mm256_stream_si256((__m256i*)hi_at, (__m256i)b);
  } else {
    store_as(lo_at, a);
    store_as(hi_at, b);
  }
}
#endif

// Two vectors as bfloat16, lo at lo_at and hi at hi_at, by one conversion
// of both, which costs what the conversion of one vector costs (as_t's
// instruction, used only where as_t would use it for both: a decoding
// token of 40 rotated bfloat16 heads in cache, a tenth to a fifth less
// time); false, storing nothing, where it does not serve. stream: both
// addresses aligned for streaming stores of W elements.
template <class T>
inline bool store_bf16_pair(T* lo_at, T* hi_at, vf lo, vf hi, const Modes& m, bool stream) {
#if RYX3_ROPE_LANES == 16
  if constexpr (std::is_same_v<T, bfloat16>) {
    if (!m.bf16_instr ||
        (_mm512_fpclass_ps_mask((__m512)lo, 0x20) | _mm512_fpclass_ps_mask((__m512)hi, 0x20)) != 0)
      return false;
    store_halves(lo_at, hi_at, bf16_two(lo, hi), stream);
    return true;
  }
#endif
  (void)lo_at, (void)hi_at, (void)lo, (void)hi, (void)m, (void)stream;
  return false;
}

// Outputs that nothing reads before the kernel ends are written past the
// caches (streaming stores need whole aligned vectors; the baseline has none
// of its width for the 2-byte types).
template <class T>
constexpr bool kCanStream = RYX3_ROPE_LANES >= 8 || std::is_same_v<T, float>;
template <class T>
inline void stream_t(T* p, vf v, const Modes& m) {
  const auto t = as_t<T>(v, m);
  if constexpr (sizeof(t) == 64) _mm512_stream_si512((__m512i*)p, (__m512i)t);
  else if constexpr (sizeof(t) == 32) _mm256_stream_si256((__m256i*)p, (__m256i)t);
  else _mm_stream_si128((__m128i*)p, (__m128i)t);
}
// Each lane rounded to float16 and widened again, as widen_half(narrow_half).
// On AVX-512 a lane whose half comes out zero or subnormal under the flush
// (only zero where subnormals are kept) takes v's sign bit, which is the
// half's sign, through a masked widening: the flush on the half took an AND
// and a masked move after the test, and the sign here does not wait for the
// conversion.
inline vf round_half(vf v, const Modes& m) {
#if RYX3_ROPE_LANES == 16
  const __m256i h =
      _mm512_maskz_cvtps_ph(0xFFFF, (__m512)v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // The bits of which a half that keeps its value has one: the exponent's,
  // or any but the sign when subnormals stay.
  const __m256i kept = _mm256_set1_epi16(short(0x7FFF & ~(m.f16_flush & 0x03FF)));
  const __m512i sign = _mm512_and_si512((__m512i)v, _mm512_set1_epi32(int(0x80000000u)));
  return (vf)_mm512_mask_cvtph_ps((__m512)sign, _mm256_test_epi16_mask(h, kept), h);
#else
  return widen_half(narrow_half(v, m));
#endif
}

// Each lane rounded to T; NaN lanes are left to the caller.
template <class T>
inline vf round_v(vf v, const Modes& m) {
  if constexpr (std::is_same_v<T, float>) return v;
  else if constexpr (std::is_same_v<T, float16>) return round_half(v, m);
  else return (vf)round_bf16(v, m);
}

// Products rounded to float16 by a split in float arithmetic (t = 8193 v;
// t - (t - v) keeps v's upper 11 bits, to nearest even): a multiplication and
// two subtractions where round_half takes two conversions, which cost more
// (a decoding token of 40 rotated float16 heads with a float16 table, in
// cache: a fifth less time). It gives round_half's bits for every v of
// magnitude in [2^-14, 65504] and for zeros (tried on every float of that
// range); a smaller v would round to a subnormal half, which the split does
// not, so the rotations take it only for vectors without one
// (normal_products), and only with table rows that keep the products below
// 65504 (within_one).
template <class T, bool round_products>
constexpr bool kSplitProducts =
    round_products && std::is_same_v<T, float16> && RYX3_ROPE_LANES >= 8;
inline vf split_half(vf v) {
  const vf t = v * 8193.0f;
  return t - (t - v);
}
// bfloat16 rounding by the same split (t = 65537 v keeps v's upper 8 bits,
// to nearest even): round_bf16's bits with ties to even for every v of
// magnitude in [2^-126, 2^111) and for zeros (tried on every float), in three
// operations where the integer rounding takes five or six. AVX2's
// norm_rotate_heads takes it for the rows that the AVX-512 body pairs.
inline vf split_bf16(vf v) {
  const vf t = v * 65537.0f;
  return t - (t - v);
}
// A vector of floats that are bfloat16 values as bfloat16, at p; stream:
// p aligned for a streaming store.
template <class T>
inline void put_bf16(T* p, vf rounded, bool stream) {
  const vh h = __builtin_convertvector((vu)rounded >> 16u, vh);
#if RYX3_ROPE_LANES == 8
  if (stream) return _mm_stream_si128(reinterpret_cast<__m128i*>(p), (__m128i)h);
#else
  (void)stream;
#endif
  store_as(p, h);
}
#if RYX3_ROPE_LANES == 8
// 2 W elements of 2 bytes at p; stream: p aligned for streaming stores of W
// elements.
template <class T>
inline void put_two(T* p, __m256i h, bool stream) {
  if (stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(h));
    _mm_stream_si128(reinterpret_cast<__m128i*>(p) + 1, _mm256_extracti128_si256(h, 1));
    return;
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), h);
}
// Two vectors of bfloat16 values (as floats) as 2 W bfloat16 at p, a at
// the lower addresses: one pack for both.
template <class T>
inline void put_bf16_two(T* p, vf a, vf b, bool stream) {
  put_two(p,
          _mm256_permute4x64_epi64(_mm256_packus_epi32(_mm256_srli_epi32((__m256i)a, 16),
                                                       _mm256_srli_epi32((__m256i)b, 16)),
                                   0xD8),
          stream);
}
// Two vectors without a NaN lane as 2 W float16 at p, as narrow_half gives
// each: the flush takes its operations once for both.
template <class T>
inline void put_half_two(T* p, vf a, vf b, const Modes& m, bool stream) {
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m256i h = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm256_cvtps_ph((__m256)a, kNearest)),
      _mm256_cvtps_ph((__m256)b, kNearest), 1);
  const __m256i tiny =
      _mm256_cmpeq_epi16(_mm256_and_si256(h, _mm256_set1_epi16(0x7C00)), _mm256_setzero_si256());
  const __m256i flush = _mm256_set1_epi16(short(m.f16_flush & 0x7FFFu));
  put_two(p, _mm256_andnot_si256(_mm256_and_si256(tiny, flush), h), stream);
}
#endif
// True when every |v[i]|, i < n, is at most `bound` (no NaN).
inline bool within(const float* v, int n, float bound) {
  vu worst = {};
  int i = 0;
  for (; i + W <= n; i += W) {
    const vu a = load_as<vu>(v + i) & 0x7FFFFFFFu;
    worst = a > worst ? a : worst;
  }
  uint32_t most = 0;
  for (int l = 0; l < W; ++l) most = std::max(most, uint32_t(worst[l]));
  for (; i < n; ++i) most = std::max(most, infer_ops::fp::bits(v[i]) & 0x7FFFFFFFu);
  return most <= infer_ops::fp::bits(bound);
}
// True when every |v[i]|, i < n, is at most 1 (no NaN): products of such
// table values with values of float16 stay within 65504.
inline bool within_one(const float* v, int n) { return within(v, n, 1.0f); }
// True when every v[i], i < n, is zero or at least `least` in magnitude
// (`least` a power of two; NaNs and infinities pass).
#if RYX3_ROPE_LANES == 16
inline bool zero_or_at_least(const float* v, int n, float least) {
  const __m512i low = _mm512_set1_epi32(int(infer_ops::fp::bits(least) - 1u));
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  __mmask16 small = 0;
  int i = 0;
  for (; i + W <= n; i += W) {
    const __m512i a = _mm512_and_si512(_mm512_loadu_si512(v + i), magnitude);
    // a - 1 wraps for zeros.
    small |= _mm512_cmplt_epu32_mask(_mm512_sub_epi32(a, _mm512_set1_epi32(1)), low);
  }
  for (; i < n; ++i)
    if (v[i] != 0.0f && std::fabs(v[i]) < least) return false;
  return small == 0;
}
#else
inline bool zero_or_at_least(const float* v, int n, float least) {
  const vi low = vi{} + int(infer_ops::fp::bits(least));
  vi small = {};
  int i = 0;
  for (; i + W <= n; i += W) {
    const vi a = load_as<vi>(v + i) & 0x7FFFFFFF;
    small |= (a > 0) & (a < low);
  }
  for (int l = 0; l < W; ++l)
    if (small[l]) return false;
  for (; i < n; ++i)
    if (v[i] != 0.0f && std::fabs(v[i]) < least) return false;
  return true;
}
#endif
#if RYX3_ROPE_LANES == 16
// True when no lane of a or b is below 2^-14 in magnitude (zeros included,
// which only cost the conversions).
inline bool normal_products(vf a, vf b) {
  const __m512 least = _mm512_range_ps((__m512)a, (__m512)b, 0x0A);  // min |a|, |b|
  return _mm512_cmp_ps_mask(least, _mm512_set1_ps(0x1p-14f), _CMP_GE_OQ) == 0xFFFF;
}
inline bool normal_products(vf a, vf b, vf c, vf d) {
  const __m512 ab = _mm512_range_ps((__m512)a, (__m512)b, 0x0A);
  const __m512 cd = _mm512_range_ps((__m512)c, (__m512)d, 0x0A);
  return normal_products((vf)ab, (vf)cd);
}
#elif RYX3_ROPE_LANES == 8
// The same on AVX2, the least magnitude by minimums. A minimum may pass over
// a NaN, whose split is NaN all the same: the results' NaN test then takes
// the vector again without the split.
inline __m256 magnitude(vf v) {
  return _mm256_and_ps((__m256)v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
}
inline bool at_least_normal(__m256 least) {
  return _mm256_movemask_ps(_mm256_cmp_ps(least, _mm256_set1_ps(0x1p-14f), _CMP_GE_OQ)) == 0xFF;
}
inline bool normal_products(vf a, vf b) {
  return at_least_normal(_mm256_min_ps(magnitude(a), magnitude(b)));
}
inline bool normal_products(vf a, vf b, vf c, vf d) {
  return at_least_normal(_mm256_min_ps(_mm256_min_ps(magnitude(a), magnitude(b)),
                                       _mm256_min_ps(magnitude(c), magnitude(d))));
}
#endif

template <class T, class TW>
void row_values(const TW* row, int n, float* out, bool to_t) {
  const Modes m = device_table_modes();
  int i = 0;
  for (; i + W <= n; i += W) {
    const vf v = load_t(row + i);
    if (!to_t) {
      store_as(out + i, v);
    } else {
      store_as(out + i, round_v<T>(v, m));
      // A NaN takes the conversion's canonical NaN.
      if (any_nan(v))
        for (int l = 0; l < W; ++l) out[i + l] = round_to<T>(v[l], m);
    }
  }
  for (; i < n; ++i) out[i] = to_t ? round_to<T>(widen(row[i]), m) : widen(row[i]);
}

// R(0 - v) for lanes v that are values of T (not NaN): the negation is
// exact, a zero gives +0, and a float16 subnormal becomes its sign's zero
// when the mode flushes.
template <class T>
inline vf negate_t(vf v, const Modes& m) {
  const vf r = 0.0f - v;
  if constexpr (std::is_same_v<T, float16>) {
    const vu tiny = (vu)(((vu)r & 0x7FFFFFFFu) < 0x38800000u) & m.f16_flush;  // below 2^-14
    return (vf)((vu)r & ~(tiny & 0x7FFFFFFFu));
  }
  return r;
}

// The lanes of a vector of interleaved pairs whose results came out NaN,
// one at a time in the host's operand order: xs holds the vector's values,
// rs its results. Kept out of line: it serves rare vectors, and inlined it
// crowds the vector loops. The vectors come through memory: clang passed a
// 64-byte vector argument to this out-of-line function in one register and
// read it in the function as two halves, so the lanes repaired were garbage.
template <class T, Pairs F>
__attribute__((noinline)) void pairs_nan_lanes(const float* xs, const float* rs, T* out,
                                               const float* c, const float* s, const Modes& m) {
  for (int l = 0; l < W; ++l)
    if (rs[l] != rs[l]) out[l] = narrow<T>(pair_exact<T, F>(xs, c, s, l, m), m);
}

// One vector of interleaved pairs: W elements from `in` to `out`; stream:
// out is aligned for a streaming store and no one reads it in this kernel.
// Always inlined: as a call its entry and constants cost about as much as
// the rotation.
// The results of one vector of interleaved pairs from its values x (of T)
// as the vector arithmetic gives them, NaN lanes included.
template <class T, Pairs F, bool split = false>
__attribute__((always_inline)) inline vf pairs_result(const vf x, const float* c, const float* s,
                                                      const Modes& m) {
  const vi lane = lane_index();
  const vf swapped = swap_pairs(x, std::make_integer_sequence<int, W>{});
  vf p = swapped;
  if constexpr (F == Pairs::kGptj) {
#if RYX3_ROPE_LANES == 16
    if constexpr (std::is_same_v<T, float16>) {
      // negate_t on the even lanes alone, through masks: the same bits in
      // fewer instructions.
      const __m512 z = _mm512_mask_sub_ps((__m512)swapped, 0x5555, _mm512_setzero_ps(),
                                          (__m512)swapped);
      const __mmask16 tiny = _mm512_mask_cmplt_epu32_mask(
          __mmask16(0x5555 & m.f16_flush), _mm512_and_si512((__m512i)z, _mm512_set1_epi32(0x7FFFFFFF)),
          _mm512_set1_epi32(0x38800000));
      p = (vf)_mm512_mask_and_epi32((__m512i)z, tiny, (__m512i)z, _mm512_set1_epi32(int(0x80000000u)));
    } else
#endif
    p = (lane & 1) == 0 ? negate_t<T>(swapped, m) : swapped;
  }
  vf a = x * load_as<vf>(c), b = p * load_as<vf>(s);
  if constexpr (F != Pairs::kVsl1) {
#if RYX3_ROPE_LANES == 16
    if constexpr (split) {
      if (__builtin_expect(normal_products(a, b), 1)) return split_half(a) + split_half(b);
    }
#endif
    a = round_v<T>(a, m);
    b = round_v<T>(b, m);
  }
  return a + b;
}

// The GPT-J rule's even lanes take R(0 - x1) * s. Where x1 is a normal
// value of T (or an infinity), R(0 - x1) is -x1 exactly and the product is
// x1 * (-s) bit for bit, so with sn = s negated at even elements the
// partner's product is one multiplication, without the negation and its
// flush. A zero x1 (0 - x1 is +0 either way) and a subnormal one (which the
// flush turns to zero) take the rule itself. True when no odd lane of the
// raw 2-byte vector h has a zero exponent.
template <class T>
inline bool partners_normal(vh h) {
  constexpr uint16_t kExp = std::is_same_v<T, float16> ? 0x7C00 : 0x7F80;
#if RYX3_ROPE_LANES == 16
  return _mm256_mask_testn_epi16_mask(__mmask16(0xAAAA), (__m256i)h, _mm256_set1_epi16(kExp)) == 0;
#elif RYX3_ROPE_LANES == 8
  // The bytes of the odd 16-bit lanes: mask bits 2, 3, 6, 7, ...
  const vh zero = (vh)((h & kExp) == 0);
  return (_mm_movemask_epi8((__m128i)zero) & 0xCCCC) == 0;
#else
  for (int l = 1; l < W; l += 2)
    if ((h[l] & kExp) == 0) return false;
  return true;
#endif
}

// The GPT-J results of x (values of a 2-byte T) whose odd lanes are all
// normal (partners_normal), with sn as there.
template <class T>
__attribute__((always_inline)) inline vf gptj_normal_result(const vf x, const float* c,
                                                            const float* sn, const Modes& m) {
  const vf swapped = swap_pairs(x, std::make_integer_sequence<int, W>{});
  return round_v<T>(x * load_as<vf>(c), m) + round_v<T>(swapped * load_as<vf>(sn), m);
}

// The results of the vector of interleaved pairs at `in`: with sn (GPT-J
// of a 2-byte T only) by gptj_normal_result where it applies.
template <class T, Pairs F, bool split = false>
__attribute__((always_inline)) inline vf pairs_at(const T* in, vf& x, const float* c,
                                                  const float* s, const float* sn, const Modes& m) {
  if constexpr (F == Pairs::kGptj && sizeof(T) == 2) {
    const vh h = load_as<vh>(in);
    x = std::is_same_v<T, float16> ? widen_half(h) : widen_bf16(h);
    if (sn != nullptr && partners_normal<T>(h)) return gptj_normal_result<T>(x, c, sn, m);
    return pairs_result<T, F>(x, c, s, m);
  } else {
    (void)sn;
    x = load_t(in);
    return pairs_result<T, F, split>(x, c, s, m);
  }
}

// One vector of interleaved pairs stored as the vector arithmetic gives
// them, NaN lanes left to a second pass; returns the results.
template <class T, Pairs F, bool split = false>
__attribute__((always_inline)) inline vf pairs_vector_first(const T* in, T* out, const float* c,
                                                            const float* s, const float* sn,
                                                            const Modes& m, bool stream) {
  vf x;
  const vf r = pairs_at<T, F, split>(in, x, c, s, sn, m);
  if constexpr (kCanStream<T>) {
    if (stream) {
      stream_t(out, r, m);
      return r;
    }
  }
  store_t(out, r, m);
  return r;
}

template <class T, Pairs F>
__attribute__((always_inline)) inline void pairs_vector(const T* in, T* out, const float* c,
                                                        const float* s, const Modes& m,
                                                        bool stream = false,
                                                        const float* sn = nullptr) {
  vf x;
  const vf r = pairs_at<T, F>(in, x, c, s, sn, m);
  if (!any_nan(r)) {
    if constexpr (kCanStream<T>) {
      if (stream) return stream_t(out, r, m);
    }
    return store_t(out, r, m);
  }
  store_t(out, r, m);
  alignas(64) float v[2][W];
  store_as(v[0], x);
  store_as(v[1], r);
  pairs_nan_lanes<T, F>(v[0], v[1], out, c, s, m);
}

// may_stream false: every result is stored through the caches (the caller
// reads them again).
template <class T, Pairs F>
void rotate_pairs_to(const T* src, T* dst, int64_t heads, int64_t stride, int n, const float* c,
                     const float* s, Modes m, bool may_stream) {
  // Out of place, every head's vectors aligned: streaming stores.
  const size_t vbytes = W * sizeof(T);
  const bool stream = may_stream && kCanStream<T> && src != dst && uintptr_t(dst) % vbytes == 0 &&
                      size_t(stride) * sizeof(T) % vbytes == 0;
  // GPT-J of a 2-byte T: the sin values negated at even elements, once for
  // all the heads (gptj_normal_result).
  alignas(64) float sneg[kBlock];
  const float* sn = nullptr;
  if constexpr (F == Pairs::kGptj && sizeof(T) == 2) {
    if (n <= kBlock) {
      for (int j = 0; j < n; ++j) sneg[j] = j % 2 == 0 ? -s[j] : s[j];
      sn = sneg;
    }
  }
  // Rounded products of float16 by split_half where the table row keeps
  // them within range.
  constexpr bool kSplitPairs = kSplitProducts<T, F == Pairs::kVsl3>;
  const bool split = kSplitPairs && src != dst && within_one(c, n) && within_one(s, n);
  for (int64_t h = 0; h < heads; ++h) {
    const T* in = src + h * stride;
    T* out = dst + h * stride;
    int i = 0;
    if (src != dst) {
      // The inputs stay: the whole vectors first without a NaN test each
      // (its out-of-line repair in the loop cost the loop its constants),
      // the head again by the exact loop if a result came out NaN. A sum
      // of the results is NaN if any of them is (or on infinities, which
      // only costs the second pass).
      vf seen = {};
      if (split)
        for (; i + W <= n; i += W)
          seen = seen + pairs_vector_first<T, F, kSplitPairs>(in + i, out + i, c + i, s + i,
                                                              nullptr, m, stream);
      else {
        if constexpr (std::is_same_v<T, bfloat16> && W == 16 && F != Pairs::kGptj) {
          // Two vectors a conversion (store_bf16_pair).
          for (; m.bf16_instr && i + 2 * W <= n; i += 2 * W) {
            vf x0, x1;
            const vf r0 = pairs_at<T, F>(in + i, x0, c + i, s + i, nullptr, m);
            const vf r1 = pairs_at<T, F>(in + i + W, x1, c + i + W, s + i + W, nullptr, m);
            seen = seen + r0;
            seen = seen + r1;
            if (store_bf16_pair<T>(out + i, out + i + W, r0, r1, m, stream)) continue;
            if (stream) {
              stream_t(out + i, r0, m);
              stream_t(out + i + W, r1, m);
            } else {
              store_t(out + i, r0, m);
              store_t(out + i + W, r1, m);
            }
          }
        }
        for (; i + W <= n; i += W)
          seen = seen + pairs_vector_first<T, F>(in + i, out + i, c + i, s + i,
                                                 sn ? sn + i : nullptr, m, stream);
      }
      if (any_nan(seen)) {
        end_streaming_stores();  // the repairs' stores come after these
        i = 0;
      }
    }
    for (; i + W <= n; i += W)
      pairs_vector<T, F>(in + i, out + i, c + i, s + i, m, stream, sn ? sn + i : nullptr);
    if (i < n) {
      // The last few pairs through a zero-padded vector.
      const int rest = n - i;
      T tin[W] = {}, tout[W];
      alignas(64) float ct[W] = {}, st[W] = {};
      std::memcpy(tin, in + i, size_t(rest) * sizeof(T));
      std::memcpy(ct, c + i, size_t(rest) * sizeof(float));
      std::memcpy(st, s + i, size_t(rest) * sizeof(float));
      pairs_vector<T, F>(tin, tout, ct, st, m);
      std::memcpy(out + i, tout, size_t(rest) * sizeof(T));
    }
  }
}

template <class T, Pairs F>
void rotate_pairs(const T* src, T* dst, int64_t heads, int64_t stride, int n, const float* c,
                  const float* s, Modes m) {
  rotate_pairs_to<T, F>(src, dst, heads, stride, n, c, s, m, true);
}

// One vector of NeoX pairs (a[l], b[l]), rotated in place.
template <class T>
inline void half_pairs_vector(T* a, T* b, const float* c, const float* s, const Modes& m,
                              bool sin_first) {
  const vf x = load_t(a), y = load_t(b), cv = load_as<vf>(c), sv = load_as<vf>(s);
  const vf ox = x * cv - y * sv, oy = y * cv + x * sv;
  store_t(a, ox, m);
  store_t(b, oy, m);
  if (any_nan(ox + oy)) {
    for (int l = 0; l < W; ++l) {
      float ex, ey;
      half_pair_exact(x[l], y[l], c[l], s[l], sin_first, ex, ey);
      if (ox[l] != ox[l]) a[l] = narrow<T>(ex, m);
      if (oy[l] != oy[l]) b[l] = narrow<T>(ey, m);
    }
  }
}

template <class T>
void rotate_half_pairs(T* head, int64_t heads, int64_t stride, int64_t half, int n,
                       const float* c, const float* s, Modes m, bool sin_first) {
  for (int64_t h = 0; h < heads; ++h) {
    T* a = head + h * stride;
    T* b = a + half;
    int i = 0;
    for (; i + W <= n; i += W) half_pairs_vector<T>(a + i, b + i, c + i, s + i, m, sin_first);
    if (i < n) {
      const int rest = n - i;
      T ta[W] = {}, tb[W] = {};
      alignas(64) float ct[W] = {}, st[W] = {};
      std::memcpy(ta, a + i, size_t(rest) * sizeof(T));
      std::memcpy(tb, b + i, size_t(rest) * sizeof(T));
      std::memcpy(ct, c + i, size_t(rest) * sizeof(float));
      std::memcpy(st, s + i, size_t(rest) * sizeof(float));
      half_pairs_vector<T>(ta, tb, ct, st, m, sin_first);
      std::memcpy(a + i, ta, size_t(rest) * sizeof(T));
      std::memcpy(b + i, tb, size_t(rest) * sizeof(T));
    }
  }
}

// One vector of NeoX pairs from (a[l], b[l]) to (da[l], db[l]) with a table
// value per element of each half. A NaN among the products of widened
// 2-byte values has zero low bits, so rounding a product to T keeps it NaN
// and the NaN test of the results sees it.
template <class T, bool round_products>
inline void window_vector(const T* a, const T* b, T* da, T* db, const float* cl, const float* sl,
                          const float* ch, const float* sh, const Modes& m, bool stream);

// The lanes of a window vector whose results came out NaN, as
// pairs_nan_lanes (the values x, y and the results ox, oy through memory).
template <class T, bool round_products>
__attribute__((noinline)) void window_nan_lanes(const float* x, const float* y, const float* ox,
                                                const float* oy, T* da, T* db, const float* cl,
                                                const float* sl, const float* ch,
                                                const float* sh, const Modes& m) {
  for (int l = 0; l < W; ++l) {
    if (ox[l] == ox[l] && oy[l] == oy[l]) continue;
    float ex, ey;
    window_pair_exact<T, round_products>(x[l], y[l], cl[l], sl[l], ch[l], sh[l], m, ex, ey);
    if (ox[l] != ox[l]) da[l] = narrow<T>(ex, m);
    if (oy[l] != oy[l]) db[l] = narrow<T>(ey, m);
  }
}

// The rotated pair of vectors from the pair's values as floats (values of
// T), as the vector arithmetic gives them, NaN lanes included.
template <class T, bool round_products, bool split = false>
__attribute__((always_inline)) inline void window_results(const vf x, const vf y, const float* cl,
                                                          const float* sl, const float* ch,
                                                          const float* sh, const Modes& m, vf& ox,
                                                          vf& oy) {
  vf p1 = load_as<vf>(cl) * x, p2 = load_as<vf>(sl) * y;
  vf p3 = load_as<vf>(sh) * x, p4 = load_as<vf>(ch) * y;
#if RYX3_ROPE_LANES >= 8
  if constexpr (split) {
    if (__builtin_expect(normal_products(p1, p2, p3, p4), 1)) {
      ox = split_half(p1) - split_half(p2);
      oy = split_half(p3) + split_half(p4);
      return;
    }
  }
#endif
  if constexpr (round_products) {
    p1 = round_v<T>(p1, m);
    p2 = round_v<T>(p2, m);
    p3 = round_v<T>(p3, m);
    p4 = round_v<T>(p4, m);
  }
  ox = p1 - p2;
  oy = p3 + p4;
}

// ox and oy stored as T at da and db, NaN lanes left to the caller; stream
// as for pairs_vector.
template <class T>
__attribute__((always_inline)) inline void store_window(T* da, T* db, const vf ox, const vf oy,
                                                        const Modes& m, bool stream) {
  if (store_bf16_pair<T>(da, db, ox, oy, m, stream && kCanStream<T>)) return;
  if constexpr (kCanStream<T>) {
    if (stream) {
      stream_t(da, ox, m);
      stream_t(db, oy, m);
      return;
    }
  }
  store_t(da, ox, m);
  store_t(db, oy, m);
}

// The rotated pair stored with its NaN lanes repaired. Always inlined: as a
// call it spent about as long on its entry and its constants as on the
// rotation.
template <class T, bool round_products>
__attribute__((always_inline)) inline void window_values(const vf x, const vf y, T* da, T* db,
                                                         const float* cl, const float* sl,
                                                         const float* ch, const float* sh,
                                                         const Modes& m, bool stream) {
  vf ox, oy;
  window_results<T, round_products>(x, y, cl, sl, ch, sh, m, ox, oy);
  if (!any_nan(ox + oy)) return store_window<T>(da, db, ox, oy, m, stream);
  store_t(da, ox, m);
  store_t(db, oy, m);
  alignas(64) float v[4][W];
  store_as(v[0], x);
  store_as(v[1], y);
  store_as(v[2], ox);
  store_as(v[3], oy);
  window_nan_lanes<T, round_products>(v[0], v[1], v[2], v[3], da, db, cl, sl, ch, sh, m);
}

#if RYX3_ROPE_LANES == 16
// window_values for bfloat16 where the mode converts by the instruction
// (store_bf16_pair): each product rounded by the two-source conversion,
// two vectors at a time, where window_results takes four integer
// operations a vector. sln holds the first half's sin values negated, so
// that both results are sums: R(-p) = -R(p), and a - b is a + (-b) bit for
// bit. The conversion leaves the values of a pair of vectors in the lanes
// of one vector, even elements in one half and odd elements in the other;
// ox and oy are added in that order, converted in it and put back in order
// by one word permutation. The instruction reads a subnormal as zero: the
// caller takes it only for products that are zero or at least 2^-119 in
// magnitude, which rounded are bfloat16 values of at least that size whose
// sums are zero or at least 2^-126, so that none is subnormal. A pair with
// a NaN result takes window_values.
// window_paired_sums gives the sums e and o, window_paired_store stores them
// where neither holds a NaN.
__attribute__((always_inline)) inline void window_paired_sums(const vf x, const vf y,
                                                              const float* cl, const float* sln,
                                                              const float* ch, const float* sh,
                                                              __m512& e, __m512& o) {
  const __m512 p1 = (__m512)(load_as<vf>(cl) * x), p2 = (__m512)(load_as<vf>(sln) * y);
  const __m512 p3 = (__m512)(load_as<vf>(sh) * x), p4 = (__m512)(load_as<vf>(ch) * y);
  const __m512i z13 = (__m512i)bf16_two((vf)p1, (vf)p3);
  const __m512i z24 = (__m512i)bf16_two((vf)p2, (vf)p4);
  const __m512i upper = _mm512_set1_epi32(int(0xFFFF0000u));
  // Lanes 0-7: ox at elements 0, 2, ..., 14; lanes 8-15: oy at them. (The
  // masked shifts: see widen_half.)
  e = _mm512_add_ps((__m512)_mm512_maskz_slli_epi32(0xFFFF, z13, 16),
                     (__m512)_mm512_maskz_slli_epi32(0xFFFF, z24, 16));
  // The same at elements 1, 3, ..., 15.
  o = _mm512_add_ps((__m512)_mm512_and_si512(z13, upper), (__m512)_mm512_and_si512(z24, upper));
}
template <class T>
__attribute__((always_inline)) inline void window_paired_store(T* da, T* db, __m512 e, __m512 o,
                                                               bool stream) {
  // Word t of da and db (t < 16) from word t / 2 (t even) or 16 + t / 2
  // (odd), db's 8 words further on.
  const __m512i order = _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24,
                                         8, 23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
  const __m512i r = (__m512i)bf16_two((vf)e, (vf)o);
  store_halves(da, db, (vh2)_mm512_permutexvar_epi16(order, r), stream);
}
template <class T>
__attribute__((always_inline)) inline void window_values_paired(
    const vf x, const vf y, T* da, T* db, const float* cl, const float* sl, const float* sln,
    const float* ch, const float* sh, const Modes& m, bool stream) {
  __m512 e, o;
  window_paired_sums(x, y, cl, sln, ch, sh, e, o);
  if (__builtin_expect(_mm512_cmp_ps_mask(e, o, _CMP_UNORD_Q) != 0, 0))
    return window_values<T, true>(x, y, da, db, cl, sl, ch, sh, m, stream);
  window_paired_store(da, db, e, o, stream);
}
#endif

// The same without the NaN repair; returns the results' sum, NaN if one of
// them is.
template <class T, bool round_products, bool split = false>
__attribute__((always_inline)) inline vf window_first(const vf x, const vf y, T* da, T* db,
                                                      const float* cl, const float* sl,
                                                      const float* ch, const float* sh, const Modes& m,
                                                      bool stream) {
  vf ox, oy;
  window_results<T, round_products, split>(x, y, cl, sl, ch, sh, m, ox, oy);
  store_window<T>(da, db, ox, oy, m, stream);
  return ox + oy;
}

template <class T, bool round_products>
inline void window_vector(const T* a, const T* b, T* da, T* db, const float* cl, const float* sl,
                          const float* ch, const float* sh, const Modes& m, bool stream) {
  window_values<T, round_products>(load_t(a), load_t(b), da, db, cl, sl, ch, sh, m, stream);
}

// may_stream as for rotate_pairs_to.
template <class T, bool round_products>
void rotate_windows_to(const T* src, T* dst, int64_t heads, int64_t stride, int64_t half, int n,
                       const float* c, const float* s, Modes m, bool may_stream) {
  // Out of place with both halves of every head aligned: streaming stores.
  const size_t vbytes = W * sizeof(T);
  const bool stream = may_stream && kCanStream<T> && src != dst && uintptr_t(dst) % vbytes == 0 &&
                      size_t(stride) * sizeof(T) % vbytes == 0 &&
                      size_t(half) * sizeof(T) % vbytes == 0;
  const float* ch = c + half;
  const float* sh = s + half;
  // Rounded products of float16 by split_half where the table row keeps
  // them within range.
  constexpr bool kSplit = kSplitProducts<T, round_products>;
  const bool split = kSplit && src != dst && within_one(c, n) && within_one(s, n) &&
                     within_one(ch, n) && within_one(sh, n);
  for (int64_t h = 0; h < heads; ++h) {
    const T* a = src + h * stride;
    T* da = dst + h * stride;
    int i = 0;
    if (src != dst) {
      // The inputs stay: the whole vectors first without a NaN test each,
      // the head again by the exact loop if a result came out NaN (as
      // rotate_pairs_to does).
      vf seen = {};
      if (split)
        for (; i + W <= n; i += W)
          seen = seen + window_first<T, round_products, kSplit>(
                            load_t(a + i), load_t(a + half + i), da + i, da + half + i, c + i,
                            s + i, ch + i, sh + i, m, stream);
      else
        for (; i + W <= n; i += W)
          seen = seen + window_first<T, round_products>(load_t(a + i), load_t(a + half + i),
                                                        da + i, da + half + i, c + i, s + i,
                                                        ch + i, sh + i, m, stream);
      if (any_nan(seen)) {
        end_streaming_stores();  // the repairs' stores come after these
        i = 0;
      }
    }
    for (; i + W <= n; i += W)
      window_vector<T, round_products>(a + i, a + half + i, da + i, da + half + i, c + i, s + i,
                                       ch + i, sh + i, m, stream);
    if (i < n) {
      // The last few pairs through zero-padded vectors.
      const int rest = n - i;
      T ta[W] = {}, tb[W] = {}, oa[W], ob[W];
      alignas(64) float t[4][W] = {};
      std::memcpy(ta, a + i, size_t(rest) * sizeof(T));
      std::memcpy(tb, a + half + i, size_t(rest) * sizeof(T));
      std::memcpy(t[0], c + i, size_t(rest) * sizeof(float));
      std::memcpy(t[1], s + i, size_t(rest) * sizeof(float));
      std::memcpy(t[2], ch + i, size_t(rest) * sizeof(float));
      std::memcpy(t[3], sh + i, size_t(rest) * sizeof(float));
      window_vector<T, round_products>(ta, tb, oa, ob, t[0], t[1], t[2], t[3], m, false);
      std::memcpy(da + i, oa, size_t(rest) * sizeof(T));
      std::memcpy(da + half + i, ob, size_t(rest) * sizeof(T));
    }
  }
}

template <class T, bool round_products>
void rotate_windows(const T* src, T* dst, int64_t heads, int64_t stride, int64_t half, int n,
                    const float* c, const float* s, Modes m) {
  rotate_windows_to<T, round_products>(src, dst, heads, stride, half, n, c, s, m, true);
}

template <class T>
void copy_heads(const T* src, T* dst, int64_t heads, int64_t stride, int64_t n, bool may_stream) {
  const size_t bytes = size_t(n) * sizeof(T);
  constexpr size_t V = sizeof(vu);
  if (!may_stream) {
    // Heads that lie one after another in both: one copy.
    if (stride == n) return (void)std::memcpy(dst, src, size_t(heads) * bytes);
    for (int64_t h = 0; h < heads; ++h) std::memcpy(dst + h * stride, src + h * stride, bytes);
    return;
  }
  const bool stream = uintptr_t(dst) % V == 0 && size_t(stride) * sizeof(T) % V == 0;
  for (int64_t h = 0; h < heads; ++h) {
    const auto* in = reinterpret_cast<const unsigned char*>(src + h * stride);
    auto* out = reinterpret_cast<unsigned char*>(dst + h * stride);
    size_t i = 0;
    if (stream) {
      for (; i + V <= bytes; i += V) {
        const vu v = load_as<vu>(in + i);
#if RYX3_ROPE_LANES == 16
        _mm512_stream_si512((__m512i*)(out + i), (__m512i)v);
#elif RYX3_ROPE_LANES == 8
        _mm256_stream_si256((__m256i*)(out + i), (__m256i)v);
#else
        _mm_stream_si128((__m128i*)(out + i), (__m128i)v);
#endif
      }
    }
    std::memcpy(out + i, in + i, bytes - i);
  }
}

// Heads of which a part is copied and a window rotated: per head, elements
// [copy0, copy0 + copy_n) copied bit for bit and the window at `win` rotated
// as rotate_windows_to rotates it, a head at a time so that the reads run
// through memory in order. src and dst are not the same memory.
template <class T, bool round_products>
void rotate_windows_copy_to(const T* src, T* dst, int64_t heads, int64_t stride, int64_t win,
                            int64_t half, int n, int64_t copy0, int64_t copy_n, const float* c,
                            const float* s, Modes m, bool may_stream) {
  for (int64_t h = 0; h < heads; ++h, src += stride, dst += stride) {
    copy_heads<T>(src + copy0, dst + copy0, 1, stride, copy_n, may_stream);
    if (half > 0)
      rotate_windows_to<T, round_products>(src + win, dst + win, 1, stride, half, n, c, s, m,
                                           may_stream);
  }
}

// Lane l of the transpose stage that pairs vectors S apart: blocks of S lanes
// of the two vectors interleaved, the low blocks (high false) or the high ones.
constexpr int stage_lane(int s, bool high, int l) {
  const int block = l / (2 * s), within = l % (2 * s), base = block * 2 * s + (high ? s : 0);
  return within < s ? base + within : W + base + within - s;
}
template <int S, bool High, int... L>
inline vf stage_pick(vf lo, vf hi, std::integer_sequence<int, L...>) {
  return __builtin_shufflevector(lo, hi, stage_lane(S, High, L)...);
}
template <int S>
inline void transpose_stage(vf* a) {
  for (int i = 0; i < W; ++i) {
    if (i & S) continue;
    const vf lo = a[i], hi = a[i + S];
    a[i] = stage_pick<S, false>(lo, hi, std::make_integer_sequence<int, W>{});
    a[i + S] = stage_pick<S, true>(lo, hi, std::make_integer_sequence<int, W>{});
  }
}
// a[r][c] becomes a[c][r].
inline void transpose(vf* a) {
#if RYX3_ROPE_LANES == 16
  // In-lane unpacks and shuffles for the 4 x 4 blocks of each 128-bit lane,
  // then 128-bit lane moves, where the generic stages became two-source
  // permutes across the whole vector, which cost more (40 heads of 128
  // normalised and rotated in cache: a tenth less time). The masked forms:
  // see widen_half.
  __m512 t[16], r[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_maskz_unpacklo_ps(0xFFFF, (__m512)a[i], (__m512)a[i + 1]);
    t[i + 1] = _mm512_maskz_unpackhi_ps(0xFFFF, (__m512)a[i], (__m512)a[i + 1]);
  }
  // r[4g + e]: rows 4g .. 4g + 3 at elements e, e + 4, e + 8, e + 12 (one
  // per 128-bit lane).
  for (int g = 0; g < 4; ++g) {
    r[4 * g + 0] = _mm512_maskz_shuffle_ps(0xFFFF, t[4 * g], t[4 * g + 2], 0x44);
    r[4 * g + 1] = _mm512_maskz_shuffle_ps(0xFFFF, t[4 * g], t[4 * g + 2], 0xEE);
    r[4 * g + 2] = _mm512_maskz_shuffle_ps(0xFFFF, t[4 * g + 1], t[4 * g + 3], 0x44);
    r[4 * g + 3] = _mm512_maskz_shuffle_ps(0xFFFF, t[4 * g + 1], t[4 * g + 3], 0xEE);
  }
  for (int e = 0; e < 4; ++e) {
    // Rows 0-7 and 8-15 at elements e and e + 8 (0x88), e + 4 and e + 12 (0xDD).
    const __m512 lo_a = _mm512_maskz_shuffle_f32x4(0xFFFF, r[e], r[4 + e], 0x88);
    const __m512 lo_b = _mm512_maskz_shuffle_f32x4(0xFFFF, r[e], r[4 + e], 0xDD);
    const __m512 hi_a = _mm512_maskz_shuffle_f32x4(0xFFFF, r[8 + e], r[12 + e], 0x88);
    const __m512 hi_b = _mm512_maskz_shuffle_f32x4(0xFFFF, r[8 + e], r[12 + e], 0xDD);
    a[e] = (vf)_mm512_maskz_shuffle_f32x4(0xFFFF, lo_a, hi_a, 0x88);
    a[e + 8] = (vf)_mm512_maskz_shuffle_f32x4(0xFFFF, lo_a, hi_a, 0xDD);
    a[e + 4] = (vf)_mm512_maskz_shuffle_f32x4(0xFFFF, lo_b, hi_b, 0x88);
    a[e + 12] = (vf)_mm512_maskz_shuffle_f32x4(0xFFFF, lo_b, hi_b, 0xDD);
  }
#else
  transpose_stage<1>(a);
  transpose_stage<2>(a);
  if constexpr (W >= 8) transpose_stage<4>(a);
#endif
}

// One row of the RMS rule with its NaN lanes, element by element in the
// host's operand order: out_j = ((x_j * rstd) * g_j) + 0 as T. Kept out of
// line: it serves rare rows, and inlined it crowds the vector loop.
template <class T>
__attribute__((noinline)) void norm_row_exact(const float* x, T* out, int64_t n, float rstd,
                                              const float* g, const Modes& m) {
  using namespace infer_ops::fp;
  for (int64_t j = 0; j < n; ++j)
    out[j] = narrow<T>(add_nan_first(mul_nan_first(mul_nan_first(x[j], rstd), g[j]), 0.0f), m);
}

// The sum of squares of a row whose vector sum came out NaN: which NaN it
// holds depends on the order of the operands, fixed here.
__attribute__((noinline)) inline float nan_sum(const float* x, int64_t n) {
  using namespace infer_ops::fp;
  float s = 0.0f;
  for (int64_t i = 0; i < n; ++i) s = add_nan_first(s, mul_nan_first(x[i], x[i]));
  return s;
}

// The W rows' 1 / sqrt(eps + sum / n): the mean and eps in float, the root
// and its reciprocal in double, as the host computes them one at a time.
inline vf rstd_of(vf sum, int64_t n, float eps) {
  const vf v = sum / float(n) + eps;
  typedef double vd __attribute__((vector_size(4 * W)));
  typedef float vh2 __attribute__((vector_size(2 * W)));
  alignas(64) float vv[W], r[W];
  store_as(vv, v);
  for (int h = 0; h < W; h += W / 2) {
    vd d = __builtin_convertvector(load_as<vh2>(vv + h), vd);
#if RYX3_ROPE_LANES == 16
    d = (vd)_mm512_maskz_sqrt_pd(__mmask8(0xFF), (__m512d)d);  // masked: see widen_half
#elif RYX3_ROPE_LANES == 8
    d = (vd)_mm256_sqrt_pd((__m256d)d);
#else
    d = (vd)_mm_sqrt_pd((__m128d)d);
#endif
    store_as(r + h, __builtin_convertvector(1.0 / d, vh2));
  }
  return load_as<vf>(r);
}

// The row sums' loads take a block of rows a column block at a time, a
// pattern the hardware prefetchers follow poorly: the rows after them (the
// next heads of the token or the next token's) are asked for while these are
// summed, a share of their cache lines at each column block (step). A
// prefetch of memory past the buffer's end is harmless (and addressed as a
// number).
struct RowsAhead {
  uintptr_t at = 0;
  int64_t lines = 0, per_step = 0, next = 0;
  RowsAhead() = default;
  RowsAhead(uintptr_t at, int64_t lines, int64_t steps)
      : at(at), lines(lines), per_step((lines + steps - 1) / std::max<int64_t>(steps, 1)) {}
  void step() {
    for (const int64_t stop = std::min(lines, next + per_step); next < stop; ++next)
      _mm_prefetch(reinterpret_cast<const char*>(at + uintptr_t(next) * 64), _MM_HINT_T0);
  }
};

#if RYX3_ROPE_LANES == 16
// W elements of T as floats, 8 of them.
template <class T>
inline __m256 load8_t(const T* p) {
  __m128i h;
  std::memcpy(&h, p, sizeof h);
  if constexpr (std::is_same_v<T, float16>) return _mm256_cvtph_ps(h);
  else return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

// row_sums for at most 8 rows of a 2-byte T: 8 x 8 blocks turned in 256-bit
// vectors, with `ahead` stepped at each block. Lanes 8 and up of the result
// are zero.
template <class T>
inline vf row_sums8(const T* in, int rows, int64_t n, float* xf, float* least,
                    RowsAhead ahead = {}) {
  __m256 sum = _mm256_setzero_ps();
  __m256 low = _mm256_set1_ps(INFINITY);
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    ahead.step();
    __m256 a[8];
    for (int r = 0; r < 8; ++r) {
      a[r] = r < rows ? load8_t(in + r * n + j) : _mm256_setzero_ps();
      if (r < rows) std::memcpy(xf + r * n + j, &a[r], sizeof a[r]);
    }
    // The 4 x 4 blocks of each 128-bit lane by in-lane unpacks and
    // shuffles, then the lanes exchanged.
    __m256 t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_ps(a[i], a[i + 1]);
      t[i + 1] = _mm256_unpackhi_ps(a[i], a[i + 1]);
    }
    for (int g = 0; g < 2; ++g) {
      u[4 * g + 0] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
      u[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
      u[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
      u[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
    }
    // Column e of rows 0-3 and 4-7: u[e] and u[4 + e] in the low lanes give
    // column e, in the high lanes column e + 4.
    for (int e = 0; e < 4; ++e) {
      const __m256 lo = _mm256_permute2f128_ps(u[e], u[4 + e], 0x20);
      const __m256 sq = _mm256_mul_ps(lo, lo);
      sum = _mm256_add_ps(sum, sq);
      if (least) low = _mm256_min_ps(low, sq);
    }
    for (int e = 0; e < 4; ++e) {
      const __m256 hi = _mm256_permute2f128_ps(u[e], u[4 + e], 0x31);
      const __m256 sq = _mm256_mul_ps(hi, hi);
      sum = _mm256_add_ps(sum, sq);
      if (least) low = _mm256_min_ps(low, sq);
    }
  }
  alignas(64) float out[W] = {};
  _mm256_store_ps(out, sum);
  if (least) _mm256_storeu_ps(least, low);
  for (; j < n; ++j)
    for (int r = 0; r < rows; ++r) {
      const float x = xf[r * n + j] = widen(in[r * n + j]);
      const float sq = x * x;
      out[r] = out[r] + sq;
      if (least) least[r] = std::min(least[r], sq);
    }
  vf v = load_as<vf>(out);
  if (any_nan(v))
    for (int r = 0; r < rows; ++r)
      if (v[r] != v[r]) v[r] = nan_sum(xf + r * n, n);
  return v;
}
#endif

// The sums of squares of up to W rows of n elements at `in` (a row per
// lane), the rows widened into xf as they go by; with `least` (W floats),
// also each row's least square (of no meaning for a row with a NaN, whose
// sum is NaN).
template <class T>
inline vf row_sums(const T* in, int rows, int64_t n, float* xf, float* least = nullptr) {
  // The next W rows, asked for as RowsAhead says.
  const uintptr_t next = reinterpret_cast<uintptr_t>(in) + uintptr_t(W * n) * sizeof(T);
  const int64_t lines = (int64_t(W) * n * int64_t(sizeof(T)) + 63) / 64;
#if RYX3_ROPE_LANES == 16
  // Rows of a 2-byte T take 8 x 8 blocks, eight rows at a time: the 16 x 16
  // blocks of the full width turned as many empty lanes as rows where a
  // group has 8 rows or fewer (a token's key heads, the end of its heads),
  // and cost more than two sets of 8 x 8 blocks where it has more (a batch
  // of 64 tokens of 40 rotated heads, on one core and on 13: bfloat16 about
  // a tenth less time, float16 about the same). The next W rows are asked
  // for, half of them during each set: without, rows that come from memory
  // (16384 tokens) took about a seventh longer.
  if constexpr (sizeof(T) == 2) {
    if (rows <= 8) return row_sums8(in, rows, n, xf, least);
    const int64_t blocks = std::max<int64_t>(n / 8, 1);
    const vf lo = row_sums8(in, 8, n, xf, least, RowsAhead(next, lines / 2, blocks));
    const vf hi = row_sums8(in + 8 * n, rows - 8, n, xf + 8 * n, least ? least + 8 : nullptr,
                            RowsAhead(next + uintptr_t(lines / 2) * 64, lines - lines / 2, blocks));
    // (The masked form: see widen_half.)
    return (vf)_mm512_maskz_shuffle_f32x4(0xFFFF, (__m512)lo, (__m512)hi, 0x44);
  }
#endif
  // Blocks of W elements of W rows turned so that each vector holds one
  // column: the squares of a row add in ascending order.
  vf sum = {};
  vf low = {};
  if (least) low = low + INFINITY;
  RowsAhead ahead(next, lines, std::max<int64_t>(n / W, 1));
  int64_t j = 0;
  for (; j + W <= n; j += W) {
    ahead.step();
    vf a[W];
    if (rows == W) {
      for (int r = 0; r < W; ++r) a[r] = load_t(in + r * n + j);
    } else {
      for (int r = 0; r < W; ++r) a[r] = r < rows ? load_t(in + r * n + j) : vf{};
    }
    for (int r = 0; r < W; ++r) store_as(xf + r * n + j, a[r]);
    transpose(a);
    for (int l = 0; l < W; ++l) {
      const vf sq = a[l] * a[l];
      sum = sum + sq;
      if (least) low = sq < low ? sq : low;
    }
  }
  for (; j < n; ++j) {
    vf v = {};
    for (int r = 0; r < rows; ++r) v[r] = xf[r * n + j] = widen(in[r * n + j]);
    const vf sq = v * v;
    sum = sum + sq;
    if (least) low = sq < low ? sq : low;
  }
  if (least) store_as(least, low);
  if (any_nan(sum))
    for (int r = 0; r < rows; ++r)
      if (sum[r] != sum[r]) sum[r] = nan_sum(xf + r * n, n);
  return sum;
}

// Row x (widened) normalised into out as T; false when a value came out
// NaN (out then holds the host's bits all the same).
template <class T>
inline bool norm_row(const float* x, T* out, int64_t n, float rs, const float* g, const Modes& m) {
  if (rs != rs) {
    norm_row_exact<T>(x, out, n, rs, g, m);
    return false;
  }
  bool clean = true;
  int64_t i = 0;
  for (; i + W <= n; i += W) {
    const vf y = ((load_as<vf>(x + i) * rs) * load_as<vf>(g + i)) + 0.0f;
    store_t(out + i, y, m);
    if (any_nan(y)) {
      norm_row_exact<T>(x + i, out + i, W, rs, g + i, m);
      clean = false;
    }
  }
  if (i < n) norm_row_exact<T>(x + i, out + i, n - i, rs, g + i, m);
  return clean;
}

template <class T>
void norm_heads(const T* src, T* dst, int64_t heads, int64_t n, const float* g, float eps,
                Modes m) {
  // The rows widened once, for the sums and for the values.
  alignas(64) float xf[W * kMaxNormRow];
  for (int64_t r0 = 0; r0 < heads; r0 += W) {
    const int rows = int(std::min<int64_t>(W, heads - r0));
    alignas(64) float rstd[W];
    store_as(rstd, rstd_of(row_sums(src + r0 * n, rows, n, xf), n, eps));
    for (int r = 0; r < rows; ++r) norm_row<T>(xf + r * n, dst + (r0 + r) * n, n, rstd[r], g, m);
  }
}

#if RYX3_ROPE_LANES == 8
// Row x (widened, rstd rs) of norm_rotate_heads normalised and rotated in
// one pass, its values straight from the normalisation to the products
// rather than stored as T and widened again, without a NaN test: bfloat16
// pair rows, every value, product and result rounded by split_bf16, and
// float16 split rows with a table within one, values by split_half and
// products as window_results splits them. Neither kind has a NaN, an
// infinity or (but for float16 products, which window_results tests) a
// value outside its split's range (see where norm_rotate_heads chooses the
// rows). The results of two vectors share a store.
template <class T>
__attribute__((always_inline)) inline void norm_rotate_row(const float* x, float rs,
                                                           const float* g, int64_t n,
                                                           int64_t half, const float* c,
                                                           const float* s, const float* ch,
                                                           const float* sh, T* out,
                                                           const Modes& m, bool stream) {
  constexpr bool kBf16 = std::is_same_v<T, bfloat16>;
  const auto normed = [&](int64_t k) {
    return ((load_as<vf>(x + k) * rs) * load_as<vf>(g + k)) + 0.0f;
  };
  const auto value = [&](int64_t k) {
    if constexpr (kBf16) return split_bf16(normed(k));
    else return split_half(normed(k));
  };
  const auto rotate = [&](int64_t k, vf xi, vf yi, vf& ox, vf& oy) {
    if constexpr (kBf16) {
      ox = split_bf16(split_bf16(load_as<vf>(c + k) * xi) - split_bf16(load_as<vf>(s + k) * yi));
      oy = split_bf16(split_bf16(load_as<vf>(sh + k) * xi) +
                      split_bf16(load_as<vf>(ch + k) * yi));
    } else {
      window_results<T, true, true>(xi, yi, c + k, s + k, ch + k, sh + k, m, ox, oy);
    }
  };
  // Two vectors of the results at p (as T), or one.
  const auto put2 = [&](T* p, vf a, vf b) {
    if constexpr (kBf16) put_bf16_two(p, a, b, stream);
    else put_half_two(p, a, b, m, stream);
  };
  const auto put1 = [&](T* p, vf a) {
    if constexpr (kBf16) put_bf16(p, a, stream);
    else if (stream) stream_t(p, a, m);
    else store_t(p, a, m);
  };
  // Two vectors of pairs a step, each step's values worked out before the
  // step ahead of it is rotated: a value's chain of operations is about as
  // long as the rotation's, and with both in one chain the processor had
  // too few independent operations in view to keep its pipes busy (40 heads
  // of 128 in cache on one core: 7-12% less time for both types).
  int64_t i = 0;
  if (half >= 2 * W) {
    vf xa = value(0), ya = value(half), xb = value(W), yb = value(half + W);
    for (;;) {
      const bool more = i + 4 * W <= half;
      vf nxa = xa, nya = ya, nxb = xb, nyb = yb;
      if (more) {
        nxa = value(i + 2 * W), nya = value(half + i + 2 * W);
        nxb = value(i + 3 * W), nyb = value(half + i + 3 * W);
      }
      vf oxa, oya, oxb, oyb;
      rotate(i, xa, ya, oxa, oya);
      rotate(i + W, xb, yb, oxb, oyb);
      put2(out + i, oxa, oxb);
      put2(out + half + i, oya, oyb);
      i += 2 * W;
      if (!more) break;
      xa = nxa, ya = nya, xb = nxb, yb = nyb;
    }
  }
  for (; i < half; i += W) {
    vf ox, oy;
    rotate(i, value(i), value(half + i), ox, oy);
    put1(out + i, ox);
    put1(out + half + i, oy);
  }
  // The rest of the row, only normalised: bfloat16 by the split, float16 by
  // the conversion.
  const auto rest = [&](int64_t k) {
    if constexpr (kBf16) return value(k);
    else return normed(k);
  };
  for (i = 2 * half; i + 2 * W <= n; i += 2 * W) put2(out + i, rest(i), rest(i + W));
  if (i < n) put1(out + i, rest(i));
}
#endif

// norm_heads, then in each row the pairs (i, half + i), i < half, rotated as
// rotate_windows<T, true> rotates rows of T with the table values c, s, and
// the elements from 2 * half on left normalised. A block of rows is
// normalised first, then rotated: switching loops at every row (a row has
// only a few vectors in each) left each loop's long chains of conversions
// less to overlap with (40 heads of 128 in cache: 2-3% less time). On AVX2
// the rows that take the float splits go in one pass instead, their values
// straight from the normalisation to the products: the store of the values
// as T and their widening again cost more than the switch (256 tokens of
// 40 rotated heads on 15 threads: bfloat16 about a quarter less time,
// float16 5-15% less).
template <class T>
void norm_rotate_heads(const T* src, T* dst, int64_t heads, int64_t n, int64_t half,
                       const float* g, float eps, const float* c, const float* s, Modes m,
                       bool may_stream, bool paired_inputs) {
  alignas(64) float xf[W * kMaxNormRow];
  // The rows' values rounded to T: bfloat16 as such (half the bytes
  // stored and loaded again; widening costs less than it saves), float16 as
  // floats.
  using Y = std::conditional_t<std::is_same_v<T, bfloat16>, T, float>;
  alignas(64) Y y[W * kMaxNormRow];
  const size_t vbytes = W * sizeof(T);
  const bool stream = may_stream && kCanStream<T> && uintptr_t(dst) % vbytes == 0 &&
                      size_t(n) * sizeof(T) % vbytes == 0 &&
                      size_t(half) * sizeof(T) % vbytes == 0;
  const float* ch = c + half;
  const float* sh = s + half;
  // Rows whose window window_values_paired rotates: where the mode
  // converts by the instruction, with table values that are zero or at
  // least 2^-59 in magnitude and weights zero or at least 2^-20
  // (paired_inputs), a row whose values are all at least sqrt(least square)
  // in magnitude and whose rstd keeps them at 2^-38 or above has y zero or
  // at least 2^-60 (with a margin for the roundings), and its products zero
  // or at least 2^-119. The first half's sin values negated for it.
  static_assert(kPairedTableLeast == 0x1p-59f && kPairedWeightLeast == 0x1p-20f);
  bool paired = false;
#if RYX3_ROPE_LANES == 16
  alignas(64) float sneg[kMaxNormRow / 2];
  paired = std::is_same_v<T, bfloat16> && m.bf16_instr && half % W == 0 && paired_inputs;
  if (paired)
    for (int64_t i = 0; i < half; i += W) store_as(sneg + i, -load_as<vf>(s + i));
#elif RYX3_ROPE_LANES == 8
  // On AVX2 the rows that AVX-512 pairs round their values, products and
  // results by split_bf16 (ties to even only). With table values within one
  // and weights of at most 2^100 besides, a pair row's values are zero or of
  // magnitude in [2^-60, 2^104) (|x| rs < 11.4, see below), its products
  // zero or in [2^-119, 2^104), and its results, sums of bfloat16 values of
  // at least 2^-119 (multiples of 2^-126), zero or in [2^-126, 2^105): all
  // where the split gives round_bf16's bits, and none of them NaN (64
  // tokens of 40 rotated heads in cache: a tenth less time on one core, 5-7%
  // less on 15).
  if constexpr (std::is_same_v<T, bfloat16>)
    paired = m.bf16_away == 0 && half % W == 0 && paired_inputs && within_one(c, int(2 * half)) &&
             within_one(s, int(2 * half)) && within(g, int(n), 0x1p100f);
#else
  (void)paired_inputs;
#endif
  // float16 rows whose window values split_half rounds: where every value
  // is zero or of magnitude in [2^-14, 65504], split_half gives round_half's
  // bits (see there), in two subtractions and a multiplication where
  // round_half takes two conversions (40 heads of 128 rotated in full, in
  // cache: about 2% less time on AVX-512; on AVX2, where round_half's flush
  // takes integer operations too, see the products below). A window value
  // of a clean row is
  // v = ((x * rs) * g) + 0.
  // - g = 0 gives v = +0.
  // - Otherwise |v| >= |x| rs |g| (1 - 2^-23), and |x| >= sqrt(least
  //   square) (1 - 2^-23): with the bound sqrt(least) * rs * (least nonzero
  //   |g|) at least 2^-14 (1 + 2^-10) (computed in float, three roundings
  //   more), |v| >= 2^-14.
  // - Every x^2 is at most the row's sum, so |x| rs <= sqrt(n) (1 + 2^-21),
  //   below 11.4 for the rows of at most 128 taken here: with weights of at
  //   most 4096, |v| < 46700.
  // A row with a zero or tiny value, a NaN or an infinity fails the bound
  // and keeps round_half. On AVX-512 taken where the window is the whole
  // row: the least square costs an operation a vector of the row, which a
  // narrower window does not earn back there. On AVX2, where such rows go
  // in one pass (below), a window of half the row or less gains too (40
  // heads of 128 in cache, one core, windows of 64 and 32: a fifth less
  // time); the weights are then bounded over the whole row, so that the
  // values past the window are finite too.
  static_assert(kMaxNormRow <= 128);
  bool split_rows = false;
  [[maybe_unused]] float g_least = 0.0f;
#if RYX3_ROPE_LANES >= 8
  if constexpr (std::is_same_v<T, float16>) {
    if (half % W == 0 && n % W == 0 && (2 * half == n || RYX3_ROPE_LANES == 8)) {
      // The weights' magnitudes as integers (NaNs above infinity): the
      // greatest, and the least of those not zero (a - 1 wraps for zero).
      vu most = {}, least_nz = {};
      least_nz = least_nz - 1u;
      for (int64_t i = 0; i < n; i += W) {
        const vu a = load_as<vu>(g + i) & 0x7FFFFFFFu;
        most = a > most ? a : most;
        least_nz = a - 1u < least_nz ? a - 1u : least_nz;
      }
      uint32_t hi = 0, lo = ~0u;
      for (int l = 0; l < W; ++l) {
        hi = std::max(hi, uint32_t(most[l]));
        lo = std::min(lo, uint32_t(least_nz[l]));
      }
      split_rows = hi <= 0x45800000u;  // 4096
      // All weights zero: every value is +0, which split_half keeps.
      g_least = lo == ~0u ? INFINITY : infer_ops::fp::from_bits(lo + 1u);
    }
  }
#endif
  const bool want_least = paired || split_rows;
  // float16 products of the rotation rounded by split_half as well, where
  // the table row keeps them within range: on AVX2, where round_half takes
  // integer operations for the flush beside its two conversions (40 heads of
  // 128 rotated in full: a tenth to a fifth less time with the split rows
  // above, on one core and on 15). On AVX-512 its masked conversions cost
  // less, and the split gained nothing there.
  constexpr bool kSplitWindows = kSplitProducts<T, true> && RYX3_ROPE_LANES == 8;
  const bool split_products =
      kSplitWindows && within_one(c, int(2 * half)) && within_one(s, int(2 * half));
  for (int64_t r0 = 0; r0 < heads; r0 += W) {
    const int rows = int(std::min<int64_t>(W, heads - r0));
    alignas(64) float rstd[W], least[W];
    store_as(rstd, rstd_of(want_least ? row_sums(src + r0 * n, rows, n, xf, least)
                                      : row_sums(src + r0 * n, rows, n, xf),
                           n, eps));
    bool clean[W];
    [[maybe_unused]] bool pair_row[W] = {};
    // Rows written out in full by the first pass.
    bool done[W] = {};
    bool any_unclean = false;
    for (int r = 0; r < rows; ++r) {
      const float* x = xf + r * n;
      Y* yr = y + r * n;
      T* out = dst + (r0 + r) * n;
      const float rs = rstd[r];
      clean[r] = rs == rs && half % W == 0 && n % W == 0;
      if (!clean[r]) {
        any_unclean = true;
        continue;
      }
      // One NaN test for the row: the sum of its values is NaN if one of
      // them is (or on infinities of both signs, which only cost the exact
      // pass).
      vf seen = {};
      pair_row[r] = paired && std::sqrt(least[r]) * rs >= 0x1p-38f;
      int64_t i = 0;
#if RYX3_ROPE_LANES >= 8
      // Such a row's values are zero or at least 2^-58: on AVX-512 two
      // vectors a conversion (store_bf16_pair), on AVX2 each by split_bf16;
      // widened again.
      if constexpr (std::is_same_v<T, bfloat16>) {
        if (pair_row[r]) {
#if RYX3_ROPE_LANES == 16
          for (; i < 2 * half; i += 2 * W) {
            const vf v0 = ((load_as<vf>(x + i) * rs) * load_as<vf>(g + i)) + 0.0f;
            const vf v1 = ((load_as<vf>(x + i + W) * rs) * load_as<vf>(g + i + W)) + 0.0f;
            seen = seen + v0;
            seen = seen + v1;
            store_as(yr + i, bf16_two(v0, v1));
          }
#else
          // Normalised and rotated in one pass (norm_rotate_row).
          norm_rotate_row<T>(x, rs, g, n, half, c, s, ch, sh, out, m, stream);
          done[r] = true;
          continue;
#endif
        }
      }
#endif
#if RYX3_ROPE_LANES >= 8
      if constexpr (std::is_same_v<T, float16>) {
        if (split_rows && std::sqrt(least[r]) * rs * g_least >= 0x1.004p-14f) {
#if RYX3_ROPE_LANES == 8
          // With the products split too, normalised and rotated in one
          // pass (norm_rotate_row).
          if (split_products) {
            norm_rotate_row<T>(x, rs, g, n, half, c, s, ch, sh, out, m, stream);
            done[r] = true;
            continue;
          }
#endif
          for (; i < 2 * half; i += 2 * W) {
            const vf v0 = ((load_as<vf>(x + i) * rs) * load_as<vf>(g + i)) + 0.0f;
            const vf v1 = ((load_as<vf>(x + i + W) * rs) * load_as<vf>(g + i + W)) + 0.0f;
            seen = seen + v0;
            seen = seen + v1;
            store_as(yr + i, split_half(v0));
            store_as(yr + i + W, split_half(v1));
          }
        }
      }
#endif
      // Two vectors at a time (2 * half is a whole number of pairs), for
      // the reason given at the rotation below.
      for (; i < 2 * half; i += 2 * W) {
        const vf v0 = ((load_as<vf>(x + i) * rs) * load_as<vf>(g + i)) + 0.0f;
        const vf v1 = ((load_as<vf>(x + i + W) * rs) * load_as<vf>(g + i + W)) + 0.0f;
        seen = seen + v0;
        seen = seen + v1;
        if constexpr (std::is_same_v<Y, T>) {
          store_t(yr + i, v0, m);
          store_t(yr + i + W, v1, m);
        } else {
          store_as(yr + i, round_v<T>(v0, m));
          store_as(yr + i + W, round_v<T>(v1, m));
        }
      }
      // The rest of the row is only normalised: stored as T at once (a NaN
      // found below has it stored again by the exact pass).
      i = 2 * half;
#if RYX3_ROPE_LANES == 16
      if constexpr (std::is_same_v<T, bfloat16>) {
        if (pair_row[r]) {
          for (; i + 2 * W <= n; i += 2 * W) {
            const vf v0 = ((load_as<vf>(x + i) * rs) * load_as<vf>(g + i)) + 0.0f;
            const vf v1 = ((load_as<vf>(x + i + W) * rs) * load_as<vf>(g + i + W)) + 0.0f;
            seen = seen + v0;
            seen = seen + v1;
            store_halves(out + i, out + i + W, bf16_two(v0, v1), stream);
          }
        }
      }
#endif
      for (; i < n; i += W) {
        const vf v = ((load_as<vf>(x + i) * rs) * load_as<vf>(g + i)) + 0.0f;
        seen = seen + v;
        if constexpr (kCanStream<T>) {
          if (stream) {
            stream_t(out + i, v, m);
            continue;
          }
        }
        store_t(out + i, v, m);
      }
      clean[r] = !any_nan(seen);
      any_unclean = any_unclean || !clean[r];
    }
    if (any_unclean && stream) end_streaming_stores();
    for (int r = 0; r < rows; ++r) {
      const float* x = xf + r * n;
      const Y* yr = y + r * n;
      T* out = dst + (r0 + r) * n;
      if (!clean[r]) {
        // Through a row of T, the NaN rules and the short vectors included.
        alignas(64) T normed[kMaxNormRow];
        norm_row<T>(x, normed, n, rstd[r], g, m);
        if (half > 0)
          rotate_windows_to<T, true>(normed, out, 1, n, half, int(half), c, s, m, false);
        std::memcpy(out + 2 * half, normed + 2 * half, size_t(n - 2 * half) * sizeof(T));
        continue;
      }
#if RYX3_ROPE_LANES == 16
      if constexpr (std::is_same_v<T, bfloat16>) {
        if (pair_row[r]) {
          int64_t i = 0;
          // Two vectors of pairs at a time, as below.
          for (; i + 2 * W <= half; i += 2 * W) {
            const vf xa = load_t(yr + i), ya = load_t(yr + half + i);
            const vf xb = load_t(yr + i + W), yb = load_t(yr + half + i + W);
            __m512 ea, oa, eb, ob;
            window_paired_sums(xa, ya, c + i, sneg + i, ch + i, sh + i, ea, oa);
            window_paired_sums(xb, yb, c + i + W, sneg + i + W, ch + i + W, sh + i + W, eb, ob);
            if (__builtin_expect((_mm512_cmp_ps_mask(ea, oa, _CMP_UNORD_Q) |
                                  _mm512_cmp_ps_mask(eb, ob, _CMP_UNORD_Q)) == 0,
                                 1)) {
              window_paired_store(out + i, out + half + i, ea, oa, stream);
              window_paired_store(out + i + W, out + half + i + W, eb, ob, stream);
              continue;
            }
            window_values_paired<T>(xa, ya, out + i, out + half + i, c + i, s + i, sneg + i,
                                    ch + i, sh + i, m, stream);
            window_values_paired<T>(xb, yb, out + i + W, out + half + i + W, c + i + W, s + i + W,
                                    sneg + i + W, ch + i + W, sh + i + W, m, stream);
          }
          for (; i < half; i += W)
            window_values_paired<T>(load_t(yr + i), load_t(yr + half + i), out + i,
                                    out + half + i, c + i, s + i, sneg + i, ch + i, sh + i, m,
                                    stream);
          continue;
        }
      }
#endif
      if (done[r]) continue;
      int64_t i = 0;
      // Two vectors of pairs at a time, their chains of conversions side by
      // side: one vector's chain runs from the products through their
      // rounding and the sums to the rounded results, and with one vector
      // an iteration the instructions waiting on it fill the processor's
      // queues before the next vector's can start (40 heads of 128 in
      // cache: 1-2% less time for float16 and for bfloat16). A pair with a
      // NaN result has both vectors taken again by window_values.
      for (; i + 2 * W <= half; i += 2 * W) {
        const vf xa = load_t(yr + i), ya = load_t(yr + half + i);
        const vf xb = load_t(yr + i + W), yb = load_t(yr + half + i + W);
        vf oxa, oya, oxb, oyb;
        if (split_products) {
          window_results<T, true, kSplitWindows>(xa, ya, c + i, s + i, ch + i, sh + i, m, oxa,
                                                 oya);
          window_results<T, true, kSplitWindows>(xb, yb, c + i + W, s + i + W, ch + i + W,
                                                 sh + i + W, m, oxb, oyb);
        } else {
          window_results<T, true>(xa, ya, c + i, s + i, ch + i, sh + i, m, oxa, oya);
          window_results<T, true>(xb, yb, c + i + W, s + i + W, ch + i + W, sh + i + W, m, oxb,
                                  oyb);
        }
        if (__builtin_expect(!any_nan(oxa, oya) && !any_nan(oxb, oyb), 1)) {
          store_window<T>(out + i, out + half + i, oxa, oya, m, stream);
          store_window<T>(out + i + W, out + half + i + W, oxb, oyb, m, stream);
          continue;
        }
        window_values<T, true>(xa, ya, out + i, out + half + i, c + i, s + i, ch + i, sh + i, m,
                               stream);
        window_values<T, true>(xb, yb, out + i + W, out + half + i + W, c + i + W, s + i + W,
                               ch + i + W, sh + i + W, m, stream);
      }
      for (; i < half; i += W)
        window_values<T, true>(load_t(yr + i), load_t(yr + half + i), out + i,
                               out + half + i, c + i, s + i, ch + i, sh + i, m, stream);
    }
  }
}

}  // namespace
}  // namespace ryx3::rope::RYX3_ROPE_ISA
