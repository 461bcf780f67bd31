// The slot-mapped cache write on an operator-API context.
#include "blocks/reshape_and_cache.h"

#include "infer_ops/paged_cache.h"

namespace quarn::ryx::dmtblock {

namespace {

// A tensor's data through its typed access; a missing tensor gives null,
// which the operator refuses.
template <class T>
const T* read_of(const Tensor* t) {
  return t != nullptr ? t->data<T>() : nullptr;
}
// The counterpart for tensors the operator takes through a non-const pointer.
template <class T>
T* write_of(Tensor* t) {
  return t != nullptr ? t->data<T>() : nullptr;
}

}  // namespace

// Unwraps the tensors into typed pointers, passes the sizes on as given, and returns the
// operator's status unchanged. The caches are updated through the caller's own tensors.
template <typename T>
int dmt_reshape_and_cache(quarn::ryx::api::Context* ctx, const Tensor* k, const Tensor* v,
                          Tensor* k_cache, Tensor* v_cache, Tensor* slot_mapping, int num_tokens,
                          int num_blocks, int num_heads, int k_head_size, int v_head_size,
                          int block_size) {
  const T* kp = read_of<T>(k);
  const T* vp = read_of<T>(v);
  T* kc = write_of<T>(k_cache);
  T* vc = write_of<T>(v_cache);
  // The slots are read as int whatever T is, matching the operator's second template argument.
  // They go through write_of because the operator is handed a plain int pointer.
  int* slots = write_of<int>(slot_mapping);
  return infer_ops::reshape_and_cache<T, int>(ctx, kp, vp, kc, vc, slots, num_tokens, num_blocks,
                                              num_heads, k_head_size, v_head_size, block_size);
}

#define DMT_RESHAPE_AND_CACHE(T)                                                              \
  template DMT_EXPORT int dmt_reshape_and_cache<T>(quarn::ryx::api::Context*, const Tensor*,  \
                                                   const Tensor*, Tensor*, Tensor*, Tensor*,  \
                                                   int, int, int, int, int, int);

// One instantiation per cache element type; keys, values and both caches share that type.
DMT_RESHAPE_AND_CACHE(float16)
DMT_RESHAPE_AND_CACHE(bfloat16)
DMT_RESHAPE_AND_CACHE(float)

}  // namespace quarn::ryx::dmtblock
