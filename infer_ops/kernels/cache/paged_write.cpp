// Slot-mapped writes: plain copies, the bfloat16-to-float16 cast, absmax int8
// codes and the per-channel store. Every kernel deals the (token, head) rows
// out over the invocations in runs of one token's heads (paged::for_my_runs),
// but for the plain copy of a small write, which the first invocation makes
// alone (first_alone); a row is one contiguous run of the cache.
#include <cmath>
#include <cstring>
#include <type_traits>

#include "kernels/cache/first_alone.h"
#include "kernels/cache/paged_cache.h"
#include "kernels/cache/paged_rows.h"
#include "kernels/cache/row_out.h"
#include "kernels/cache/seq_store_rows.h"
#include "kernels/quant/quant_rules.h"

namespace ryx3 {
namespace {

using kernel_detail::narrow_half;
using kernel_detail::widen;

// One row of the per-channel store: scale given or not, into int8 or into
// the token's own type (a plain copy then, streamed with `stream`).
template <class T, class TC>
[[gnu::always_inline]] inline void store_body(const T* x, const float* scale, TC* y, int64_t n,
                                              bool stream) {
  // TC decides the rule at compile time, while a null scale decides it at run time, once per row
  // and outside the element loops.
  if constexpr (std::is_same_v<TC, int8_t>) {
    if (scale != nullptr) {
      // round_clamp_int8(x * scale), on whole vectors where the machine has them.
      seq_rows::quant_from(x, scale, n, reinterpret_cast<signed char*>(y), stream);
    } else {
      // Without a scale the codes follow wrap_int8, a different rule from the scaled branch above.
      // This loop stores in place and does not use the stream flag.
      for (int64_t d = 0; d < n; ++d) y[d] = paged::wrap_int8(widen(x[d]));
    }
  } else if (scale != nullptr) {
    // An integer in [-128, 127] is exact in both 2-byte types.
    for (int64_t d = 0; d < n; ++d) {
      // The result is quantised but kept in the cache's own 2-byte type: x = 1.5 with scale 2
      // gives 3, stored as 3.0 (0x4200 in float16, 0x4040 in bfloat16).
      const float q = float(paged::round_clamp_int8(widen(x[d]) * scale[d]));
      // A bfloat16 is the upper half of a float, and integers this small leave the lower 16 bits
      // zero, so the shift loses nothing: 127 is 0x42FE0000 and becomes 0x42FE. The flush argument
      // of narrow_half can be false because no nonzero integer is subnormal.
      if constexpr (std::is_same_v<TC, float16>) y[d].x = narrow_half(q, false);
      else y[d].x = uint16_t(infer_ops::fp::bits(q) >> 16);
    }
  } else {
    // The length is counted in bytes of T, which is right only because T and TC are the same type
    // in the pairs that reach this branch. Even with stream set, put falls back to memcpy unless
    // the destination and the length are both multiples of 64.
    row_out::put(y, x, n * int64_t(sizeof(T)), stream);
  }
}

// Makes one ordinary overload for each type pair, and the compiler picks it from the pointer types
// at the call. store_body is always inlined, so its loops are compiled as part of each function
// made here.
#define INFER_SPKC_ROW(T, TC)                                                          \
  INFER_OPS_MULTIVERSION void store_row(const T* x, const float* s, TC* y, int64_t n, \
                                        bool stream) {                                 \
    store_body(x, s, y, n, stream);                                                    \
  }
// These pairs must cover the ones store_paged_kv_cache is instantiated for at the end of the file;
// a new pair there without a row here finds no matching overload and does not compile.
INFER_SPKC_ROW(float16, int8_t)
INFER_SPKC_ROW(bfloat16, int8_t)
INFER_SPKC_ROW(float16, float16)
INFER_SPKC_ROW(bfloat16, bfloat16)
#undef INFER_SPKC_ROW

// Absmax int8 codes of a row against the bound s (quant_fp32's rule); with
// `stream` whole lines may go past the processor's caches (row_out::end
// then follows).
template <class T>
void code_row(const T* x, float s, int8_t* y, int64_t n, bool stream) {
  // The bound may be negative: quant_body passes max_k[h] and max_v[h] as they stand, and only the
  // bounds from largest_of_twelve have had their sign removed.
  paged::int8_codes_any_sign(x, n, s, y, stream);
}

// The largest magnitude of m[0, 12); NaN entries count only when all are.
inline float largest_of_twelve(const float* m) {
  // Starting from NaN lets the first entry in unconditionally, so no special starting magnitude is
  // needed.
  float best = NAN;
  for (int i = 0; i < 12; ++i) {
    const float a = std::fabs(m[i]);
    // A NaN held in best gives way to whatever comes next, and a later NaN fails the comparison.
    // Entries NaN, -3, NaN, 2 therefore leave best at NaN, 3, 3, 3.
    if (std::isnan(best) || a > best) best = a;
  }
  return best;
}

// Shared body of the two absmax kernels. In mode 2 one bound for the keys and one for the values
// serve all heads, and max_k and max_v must each hold twelve floats; otherwise each head h has its
// own bound at index h. Both key and value pointers are used without a null test, so this path has
// no keys-only form.
template <class T, class TC, int quant_mode>
void quant_body(const T* k, const T* v, TC* k_cache, TC* v_cache, const int32_t* slots,
                int64_t num_tokens, int64_t num_heads, int64_t kd, int64_t vd, int64_t bs,
                const float* max_k, const float* max_v) {
  // Heads lie bs rows apart in the cache, so a bs of 0 would put all heads of a token on the same
  // row.
  if (bs < 1) return;
  const float sk = quant_mode == 2 ? largest_of_twelve(max_k) : 0.0f;
  const float sv = quant_mode == 2 ? largest_of_twelve(max_v) : 0.0f;
  // The size is that of the whole launch, not of this invocation's share, so all invocations reach
  // the same answer. It counts bytes written, hence sizeof(TC) and not sizeof(T).
  const bool stream = row_out::streams(num_tokens * num_heads * (kd + vd) * int64_t(sizeof(TC)));
  paged::for_my_runs(num_tokens, num_heads, [&](int64_t t, int64_t h0, int64_t h1) {
    const int64_t s = slots[t];
    // A negative slot marks a token that is not stored; its source rows are still counted in src,
    // so later tokens keep their places.
    if (s < 0) return;
    // The row of head 0 for this slot. The same position under head h is h * bs rows further on:
    // with row0 = 5 and bs = 128, head 3 is row 389.
    const int64_t row0 = paged::slot_row(s, 0, num_heads, bs);
    for (int64_t h = h0; h < h1; ++h) {
      // The source is dense and ordered by token, then head: with 8 heads, token 3 and head 2 read
      // row 26.
      const int64_t row = row0 + h * bs, src = t * num_heads + h;
      code_row(k + src * kd, quant_mode == 2 ? sk : max_k[h], k_cache + row * kd, kd, stream);
      code_row(v + src * vd, quant_mode == 2 ? sv : max_v[h], v_cache + row * vd, vd, stream);
    }
  });
  // Must follow the last row, since streamed stores are weakly ordered and need the fence to be
  // visible when the kernel ends. An invocation that got no rows passes here too.
  row_out::end(stream);
}

}  // namespace

// Copies each token's key rows, and its value rows if given, from the dense input to the rows its
// slot names, with the bytes unchanged. The same lambda does the writing whether the rows are
// dealt out or one invocation takes them all, so the two ways of sharing the work cannot differ in
// where a row goes.
template <class T, class TID>
void infer_reshape_and_cache<T, TID>::run(const T* k, const T* v, T* k_cache, T* v_cache,
                                           TID* slots, int32_t num_tokens, int32_t num_heads,
                                           int32_t kd, int32_t vd, int32_t bs) {
  if (bs < 1) return;
  // Values are written only when both the source and the cache are given; if either is null, the
  // call stores keys alone. The size passed to streams and takes_all leaves them out as well.
  const bool values = v != nullptr && v_cache != nullptr;
  const int64_t kb = int64_t(kd) * int64_t(sizeof(T)), vb = int64_t(vd) * int64_t(sizeof(T));
  // Widening num_tokens first makes the whole product 64-bit; the counts arrive as 32-bit
  // integers.
  const bool stream = row_out::streams(int64_t(num_tokens) * num_heads * (kb + (values ? vb : 0)));
  const auto write = [&](int64_t t, int64_t h0, int64_t h1) {
    const int64_t s = slots[t];
    if (s < 0) return;  // a token left out
    const int64_t row0 = paged::slot_row(s, 0, num_heads, bs);
    // In the plain case one call moves the whole run of heads: source rows are kb bytes apart,
    // cache rows bs * kb. With bs = 128 and kb = 512 the cache stride is 65536 bytes.
    if (!stream) {
      const int64_t row = row0 + h0 * bs, src = t * num_heads + h0;
      row_out::put_rows(k_cache + row * kd, bs * kb, k + src * kd, kb, h1 - h0);
      if (values) row_out::put_rows(v_cache + row * vd, bs * vb, v + src * vd, vb, h1 - h0);
      return;
    }
    // The streamed case goes row by row because put tests each row's address and length before it
    // may use streaming stores.
    for (int64_t h = h0; h < h1; ++h) {
      const int64_t row = row0 + h * bs, src = t * num_heads + h;
      row_out::put(k_cache + row * kd, k + src * kd, kb, stream);
      if (values) row_out::put(v_cache + row * vd, v + src * vd, vb, stream);
    }
  };
  // Every invocation evaluates this with the same arguments and so takes the same branch. If the
  // launch is small, those that are not first write nothing; otherwise the token loop below would
  // be repeated by each of them.
  if (!first_alone::takes_all(num_tokens, num_heads, kb + (values ? vb : 0)))
    paged::for_my_runs(num_tokens, num_heads, write);
  else if (first_alone::first())
    for (int64_t t = 0; t < num_tokens; ++t) write(t, 0, num_heads);
  row_out::end(stream);
}

// Same placement as the plain copy, but each row is converted on its way into the cache, so source
// and destination offsets are counted in elements of their own types.
template <class T, class TC, class TID>
void infer_reshape_and_cache_cast<T, TC, TID>::run(const T* k, const T* v, TC* k_cache,
                                                    TC* v_cache, TID* slots, int32_t num_tokens,
                                                    int32_t num_heads, int32_t kd, int32_t vd,
                                                    int32_t bs) {
  if (bs < 1) return;
  // The process-wide float16 mode, as the host path's conversion follows it.
  const bool flush = !infer_ops::fp::fp16_keeps_subnormals();
  const bool values = v != nullptr && v_cache != nullptr;
  // Only bytes that will be written count: value rows add vd elements when present and nothing
  // otherwise.
  const bool stream = row_out::streams(int64_t(num_tokens) * num_heads *
                                       (int64_t(kd) + (values ? vd : 0)) * int64_t(sizeof(TC)));
  paged::for_my_runs(num_tokens, num_heads, [&](int64_t t, int64_t h0, int64_t h1) {
    const int64_t s = slots[t];
    if (s < 0) return;
    const int64_t row0 = paged::slot_row(s, 0, num_heads, bs);
    for (int64_t h = h0; h < h1; ++h) {
      const int64_t row = row0 + h * bs, src = t * num_heads + h;
      // The flush mode was read once before the walk, so all rows of this invocation are converted
      // under one setting.
      paged::cast_bf16_row(k + src * kd, k_cache + row * kd, kd, flush, stream);
      if (values) paged::cast_bf16_row(v + src * vd, v_cache + row * vd, vd, flush, stream);
    }
  });
  row_out::end(stream);
}

template <class T, class TC, int quant_mode>
void infer_reshape_and_cache_quant<T, TC, quant_mode>::run(
    const T* k, const T* v, TC* k_cache, TC* v_cache, int32_t* slots, int64_t num_tokens,
    int64_t num_heads, int64_t kd, int64_t vd, int64_t bs, float* max_k, float* max_v) {
  // Both absmax kernels forward to quant_body with the same arguments, so a change there alters
  // the results of both.
  quant_body<T, TC, quant_mode>(k, v, k_cache, v_cache, slots, num_tokens, num_heads, kd, vd, bs,
                                max_k, max_v);
}
template <class T, class TC, int quant_mode>
void infer_reshape_and_cache_quant_small<T, TC, quant_mode>::run(
    const T* k, const T* v, TC* k_cache, TC* v_cache, int32_t* slots, int64_t num_tokens,
    int64_t num_heads, int64_t kd, int64_t vd, int64_t bs, float* max_k, float* max_v) {
  quant_body<T, TC, quant_mode>(k, v, k_cache, v_cache, slots, num_tokens, num_heads, kd, vd, bs,
                                max_k, max_v);
}

// Stores keys and optional values under one head_dim, with scales that are optional separately for
// keys and values. Unlike the kernels above it is told the number of blocks, and so can check a
// slot against the cache's size.
template <class T, class TC>
void store_paged_kv_cache<T, TC>::run(const T* key, const T* value, TC* key_cache,
                                      TC* value_cache, const int32_t* slots,
                                      const float* key_scale, const float* value_scale,
                                      int64_t num_tokens, int64_t num_heads, int64_t head_dim,
                                      int64_t num_blocks, int64_t bs) {
  if (bs < 1) return;
  const bool values = value != nullptr && value_cache != nullptr;
  // Slots run over all blocks end to end: 4 blocks of 128 give a bound of 512, so 511 is the last
  // slot accepted.
  const int64_t bound = num_blocks * bs;
  const bool stream = row_out::streams(num_tokens * num_heads * head_dim * (values ? 2 : 1) *
                                       int64_t(sizeof(TC)));
  paged::for_my_runs(num_tokens, num_heads, [&](int64_t t, int64_t h0, int64_t h1) {
    const int64_t s = slots[t];
    if (s < 0) return;
    if (s >= bound) {
      // The test precedes any address computed from the slot, and only this run of heads is
      // skipped. When a token's heads are split over several invocations, each of them meets the
      // same slot and reports it.
      ryx_device_fault("store_paged_kv_cache: slot beyond the cache");
      return;
    }
    const int64_t row0 = paged::slot_row(s, 0, num_heads, bs);
    for (int64_t h = h0; h < h1; ++h) {
      // Here row and src are already multiplied by head_dim and count elements, whereas the
      // kernels above keep row numbers and multiply at the call.
      const int64_t row = (row0 + h * bs) * head_dim;
      const int64_t src = (t * num_heads + h) * head_dim;
      // Scales are laid out by head, then channel, and are shared by all tokens, so the offset
      // does not depend on t: head 2 with head_dim 64 uses entries 128 to 191.
      const int64_t c = h * head_dim;
      // A missing scale must stay null, as store_row takes null for "no scale"; adding c to it
      // would lose that meaning.
      store_row(key + src, key_scale ? key_scale + c : nullptr, key_cache + row, head_dim,
                stream);
      if (values)
        store_row(value + src, value_scale ? value_scale + c : nullptr, value_cache + row,
                  head_dim, stream);
    }
  });
  row_out::end(stream);
}

// Launch stubs.
template <class T, class TID>
int __device_stub__infer_reshape_and_cache(const T* k, const T* v, T* k_cache, T* v_cache,
                                           TID* slots, int32_t n, int32_t h, int32_t kd,
                                           int32_t vd, int32_t bs) {
  using K = std::conditional_t<std::is_same_v<TID, long long>, long, TID>;
  // The kernel is registered for int and long slots only. A long long caller is sent to the long
  // kernel, which relies on the two types having the same size, as they do on 64-bit Linux.
  return infer_ops::fw::kernel_stub<infer_reshape_and_cache<T, K>>(
      k, v, k_cache, v_cache, reinterpret_cast<K*>(slots), n, h, kd, vd, bs);
}
template <class T, class TC, class TID>
int __device_stub__infer_reshape_and_cache_cast(const T* k, const T* v, TC* k_cache, TC* v_cache,
                                                TID* slots, int32_t n, int32_t h, int32_t kd,
                                                int32_t vd, int32_t bs) {
  using K = std::conditional_t<std::is_same_v<TID, long long>, long, TID>;
  // As for the plain copy, long long slots share the long kernel.
  return infer_ops::fw::kernel_stub<infer_reshape_and_cache_cast<T, TC, K>>(
      k, v, k_cache, v_cache, reinterpret_cast<K*>(slots), n, h, kd, vd, bs);
}

#define INFER_RACQ_STUB(NAME, I)                                                              \
  template <class T, class TC, int quant_mode>                                                \
  int __device_stub__##NAME(const T* k, const T* v, TC* k_cache, TC* v_cache, int32_t* slots, \
                            I n, I h, I kd, I vd, I bs, float* max_k, float* max_v) {         \
    return infer_ops::fw::kernel_stub<NAME<T, TC, quant_mode>>(k, v, k_cache, v_cache, slots, \
                                                                n, h, kd, vd, bs, max_k,       \
                                                                max_v);                        \
  }
// long and long long are distinct types even where both have 64 bits, so each needs its own
// overload for callers that were compiled with either.
INFER_RACQ_STUB(infer_reshape_and_cache_quant, long)
INFER_RACQ_STUB(infer_reshape_and_cache_quant, long long)
INFER_RACQ_STUB(infer_reshape_and_cache_quant_small, long)
INFER_RACQ_STUB(infer_reshape_and_cache_quant_small, long long)
#undef INFER_RACQ_STUB

#define INFER_SPKC_STUB(I)                                                                   \
  template <class T, class TC>                                                               \
  int __device_stub__store_paged_kv_cache(const T* key, const T* value, TC* key_cache,       \
                                          TC* value_cache, const int32_t* slots,             \
                                          const float* ks, const float* vs, I n, I h, I d,   \
                                          I nb, I bs) {                                      \
    return infer_ops::fw::kernel_stub<store_paged_kv_cache<T, TC>>(                          \
        key, value, key_cache, value_cache, slots, ks, vs, n, h, d, nb, bs);                 \
  }
INFER_SPKC_STUB(long)
INFER_SPKC_STUB(long long)
#undef INFER_SPKC_STUB

}  // namespace ryx3

// Two kernels but three exported stubs for each element type: the long long stub launches the long
// kernel and needs no registration of its own.
#define INFER_RAC_INSTANCE(T)                                                                 \
  RYX_KERNEL(0, ryx3::infer_reshape_and_cache<T, int>)                                        \
  RYX_KERNEL(0, ryx3::infer_reshape_and_cache<T, long>)                                       \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_reshape_and_cache<T, int>(         \
      const T*, const T*, T*, T*, int*, int32_t, int32_t, int32_t, int32_t, int32_t);         \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_reshape_and_cache<T, long>(        \
      const T*, const T*, T*, T*, long*, int32_t, int32_t, int32_t, int32_t, int32_t);        \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_reshape_and_cache<T, long long>(   \
      const T*, const T*, T*, T*, long long*, int32_t, int32_t, int32_t, int32_t, int32_t);
// One element type is enough here, because the plain copy has the same type in the input and in
// the cache.
INFER_RAC_INSTANCE(float16)
INFER_RAC_INSTANCE(float)
INFER_RAC_INSTANCE(bfloat16)
#undef INFER_RAC_INSTANCE

RYX_KERNEL(0, ryx3::infer_reshape_and_cache_cast<bfloat16, float16, int>)
RYX_KERNEL(0, ryx3::infer_reshape_and_cache_cast<bfloat16, float16, long>)
#define INFER_RACC_STUB(TID)                                                                  \
  template INFER_OPS_EXPORT int                                                               \
  ryx3::__device_stub__infer_reshape_and_cache_cast<bfloat16, float16, TID>(                  \
      const bfloat16*, const bfloat16*, float16*, float16*, TID*, int32_t, int32_t, int32_t,  \
      int32_t, int32_t);
INFER_RACC_STUB(int)
INFER_RACC_STUB(long)
INFER_RACC_STUB(long long)
#undef INFER_RACC_STUB

#define INFER_RACQ_INSTANCE(NAME, T, MODE)                                                    \
  RYX_KERNEL(0, ryx3::NAME<T, signed char, MODE>)                                             \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, signed char, MODE>(            \
      const T*, const T*, signed char*, signed char*, int32_t*, long, long, long, long, long, \
      float*, float*);                                                                        \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, signed char, MODE>(            \
      const T*, const T*, signed char*, signed char*, int32_t*, long long, long long,         \
      long long, long long, long long, float*, float*);
#define INFER_RACQ_TYPE(T)                                      \
  INFER_RACQ_INSTANCE(infer_reshape_and_cache_quant, T, 0)       \
  INFER_RACQ_INSTANCE(infer_reshape_and_cache_quant, T, 2)       \
  INFER_RACQ_INSTANCE(infer_reshape_and_cache_quant_small, T, 0) \
  INFER_RACQ_INSTANCE(infer_reshape_and_cache_quant_small, T, 2)
INFER_RACQ_TYPE(float)
INFER_RACQ_TYPE(float16)
INFER_RACQ_TYPE(bfloat16)
#undef INFER_RACQ_TYPE
#undef INFER_RACQ_INSTANCE

#define INFER_SPKC_INSTANCE(T, TC)                                                           \
  RYX_KERNEL(0, ryx3::store_paged_kv_cache<T, TC>)                                           \
  template INFER_OPS_EXPORT int ryx3::__device_stub__store_paged_kv_cache<T, TC>(            \
      const T*, const T*, TC*, TC*, const int32_t*, const float*, const float*, long, long,  \
      long, long, long);                                                                     \
  template INFER_OPS_EXPORT int ryx3::__device_stub__store_paged_kv_cache<T, TC>(            \
      const T*, const T*, TC*, TC*, const int32_t*, const float*, const float*, long long,   \
      long long, long long, long long, long long);
INFER_SPKC_INSTANCE(float16, signed char)
INFER_SPKC_INSTANCE(bfloat16, signed char)
INFER_SPKC_INSTANCE(float16, float16)
INFER_SPKC_INSTANCE(bfloat16, bfloat16)
#undef INFER_SPKC_INSTANCE
