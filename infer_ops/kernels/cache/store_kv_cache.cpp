// Stores of packed keys and values into per-slot and per-sequence "BHLD"
// caches.
#include "kernels/cache/latent_seq_cache.h"
#include "kernels/cache/row_out.h"
#include "kernels/cache/seq_store_rows.h"

namespace ryx3 {

// Writes packed keys and values, row by row and head by head, into caches laid out as cache row,
// head, position, element. Both kernels settle from the batch's total size whether to stream, let
// for_each_cache_run deal out the units, store each through store_row, then call row_out::end
// before reporting a failed walk. The first kernel takes cache rows from slot_id and can store
// keys alone; the second uses the sequence index as the row and requires multipliers. The stubs
// forward to kernel_stub, and the macros at the end instantiate them for the supported types.
template <class T, class TC>
void store_kv_cache<T, TC>::run(const T* key, const T* value, TC* k_cache, TC* v_cache,
                                const int* slot_id, const int* offset, const int* x_lod,
                                const float* key_scale, const float* value_scale, int64_t batch,
                                int64_t num_slots, int64_t max_seq_len, int64_t num_heads,
                                int64_t head_dim) {
  // The walk takes null slot ids to mean sequence s goes to row s, so they must be refused here or
  // rows would land in the wrong slots. An empty batch needs none.
  if (slot_id == nullptr && batch > 0) {
    ryx_device_fault("store_kv_cache: no slot ids");
    return;
  }
  const bool values = value != nullptr && v_cache != nullptr;
  const int64_t hd = head_dim, stride = num_heads * head_dim;
  // Sized from the whole batch rather than this invocation's share, so the choice is the same in
  // each. For 1000 packed rows of 8 heads by 128 elements, with values and a 16-bit cache, it is
  // 1000 * 1024 * 2 * 2 = 4096000 bytes.
  const bool stream =
      batch > 0 && x_lod != nullptr &&
      row_out::streams((int64_t(x_lod[batch]) - x_lod[0]) * stride * (values ? 2 : 1) *
                       int64_t(sizeof(TC)));
  // With 2 heads of 4 elements and max_seq_len 10, take packed row 5, head 1, of a sequence
  // starting at packed row 3, placed in slot 2 from position 6: packed is (5 * 2 + 1) * 4 = 44 and
  // cached is ((2 * 2 + 1) * 10 + 6 + 2) * 4 = 232.
  const bool ok = seq_rows::for_each_cache_run<true>(
      x_lod, slot_id, offset, batch, num_slots, max_seq_len, num_heads, head_dim,
      [&](int64_t packed, int64_t cached, int64_t h, int64_t n) {
        // Null must stay null, since store_row then copies to a cache of the same type or
        // truncates to int8 instead of quantising.
        const float* ks = key_scale ? key_scale + h * hd : nullptr;
        const float* vs = value_scale ? value_scale + h * hd : nullptr;
        // Successive positions of one head are a whole packed row apart in the source but adjacent
        // in the cache. This walk passes n = 1.
        for (int64_t j = 0; j < n; ++j)
          seq_rows::store_row(key + packed + j * stride, k_cache + cached + j * hd, ks, hd, stream);
        if (values)
          for (int64_t j = 0; j < n; ++j)
            seq_rows::store_row(value + packed + j * stride, v_cache + cached + j * hd, vs, hd,
                                stream);
      });
  // Needed even when the walk failed, because valid sequences may already have been streamed.
  row_out::end(stream);
  if (!ok) ryx_device_fault("store_kv_cache: a sequence outside its slot or the slots");
}

template <class T>
void store_cache_quant<T>::run(const T* k, const T* v, signed char* k_cache,
                               signed char* v_cache, const float* k_scale, const float* v_scale,
                               const int* x_lod, const int* offset, int batch, int max_seq_len,
                               int num_heads, int head_dim) {
  // Checked before the batch size, so even an empty batch needs both arrays.
  if (k_scale == nullptr || v_scale == nullptr) {
    ryx_device_fault("store_cache_quant: no multipliers");
    return;
  }
  // Widened before multiplying, so the product is not limited to int.
  const int64_t hd = head_dim, stride = int64_t(num_heads) * head_dim;
  const bool stream = batch > 0 && x_lod != nullptr &&
                      row_out::streams((int64_t(x_lod[batch]) - x_lod[0]) * stride * 2);
  // The typed null lets TID be deduced, which a bare nullptr would prevent.
  const bool ok = seq_rows::for_each_cache_run<true>(
      x_lod, static_cast<const int*>(nullptr), offset, batch, batch, max_seq_len, num_heads,
      head_dim, [&](int64_t packed, int64_t cached, int64_t h, int64_t n) {
        for (int64_t j = 0; j < n; ++j)
          seq_rows::store_row(k + packed + j * stride, k_cache + cached + j * hd,
                              k_scale + h * hd, hd, stream);
        for (int64_t j = 0; j < n; ++j)
          seq_rows::store_row(v + packed + j * stride, v_cache + cached + j * hd,
                              v_scale + h * hd, hd, stream);
      });
  row_out::end(stream);
  if (!ok) ryx_device_fault("store_cache_quant: a sequence outside its cache row");
}

// long and long long are distinct types even at equal width, so each needs its own overload for
// callers to link.
#define RYX3_STORE_STUBS(I64)                                                                   \
  template <class T, class TC>                                                                  \
  int __device_stub__store_kv_cache(const T* key, const T* value, TC* k_cache, TC* v_cache,    \
                                    const int* slot_id, const int* offset, const int* x_lod,   \
                                    const float* key_scale, const float* value_scale,          \
                                    I64 batch, I64 num_slots, I64 max_seq_len, I64 num_heads,  \
                                    I64 head_dim) {                                            \
    return infer_ops::fw::kernel_stub<store_kv_cache<T, TC>>(                                   \
        key, value, k_cache, v_cache, slot_id, offset, x_lod, key_scale, value_scale, batch,    \
        num_slots, max_seq_len, num_heads, head_dim);                                           \
  }
RYX3_STORE_STUBS(long)
RYX3_STORE_STUBS(long long)
#undef RYX3_STORE_STUBS

template <class T>
int __device_stub__store_cache_quant(const T* k, const T* v, signed char* k_cache,
                                     signed char* v_cache, const float* k_scale,
                                     const float* v_scale, const int* x_lod, const int* offset,
                                     int batch, int max_seq_len, int num_heads, int head_dim) {
  return infer_ops::fw::kernel_stub<store_cache_quant<T>>(k, v, k_cache, v_cache, k_scale,
                                                          v_scale, x_lod, offset, batch,
                                                          max_seq_len, num_heads, head_dim);
}

// Fourteen 8-byte arguments; eight pointers, then four ints at 64 .. 76.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<
                  store_kv_cache<float16, float16>>>::offsets[13] == 104);
using scq_layout = ryx::kernel::layout<ryx::kernel::params_of<store_cache_quant<float>>>;
// Widening the four ints to 64 bits would move the last offset from 76 to 88 and stop the build
// here.
static_assert(scq_layout::offsets[8] == 64 && scq_layout::offsets[11] == 76);

}  // namespace ryx3

// The stub bodies live in this source, so other sources can link only to the type pairs
// instantiated below.
#define RYX3_STORE_KV(T, TC)                                                                    \
  RYX_KERNEL(0, ryx3::store_kv_cache<T, TC>)                                                    \
  template INFER_OPS_EXPORT int ryx3::__device_stub__store_kv_cache<T, TC>(                     \
      const T*, const T*, TC*, TC*, const int*, const int*, const int*, const float*,           \
      const float*, long, long, long, long, long);                                              \
  template INFER_OPS_EXPORT int ryx3::__device_stub__store_kv_cache<T, TC>(                     \
      const T*, const T*, TC*, TC*, const int*, const int*, const int*, const float*,           \
      const float*, long long, long long, long long, long long, long long);
RYX3_STORE_KV(float16, float16)
RYX3_STORE_KV(bfloat16, bfloat16)
RYX3_STORE_KV(float16, signed char)
RYX3_STORE_KV(bfloat16, signed char)

#define RYX3_STORE_QUANT(T)                                                                     \
  RYX_KERNEL(0, ryx3::store_cache_quant<T>)                                                     \
  template INFER_OPS_EXPORT int ryx3::__device_stub__store_cache_quant<T>(                      \
      const T*, const T*, signed char*, signed char*, const float*, const float*, const int*,   \
      const int*, int, int, int, int);
RYX3_STORE_QUANT(float16)
RYX3_STORE_QUANT(float)
RYX3_STORE_QUANT(bfloat16)
