// The latent-attention cache write.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/seq_cache.h"
#include "kernels/cache/latent_seq_cache.h"

// The framework exports these instances; a hidden copy made here would hide
// the exported ones as well.
namespace quarn::ryx::api {
extern template void function_info::add_param<long long>(Context*, long long*);
extern template void memory_region::init_detail<long long>(bool, int, const char*, int,
                                                          const char*, bool, const int*);
extern template bool memory_region::is_valid<long long>(Context*);
}  // namespace quarn::ryx::api

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/concat_and_cache_mla";

// One sequential pass; a token without a cache slot (negative) is skipped.
template <class T, class TID>
void cpu_wrapper(Context*, const T* kv_c, const T* k_pe, const TID* slot_mapping, T* kv_cache,
                 int64_t num_tokens, int64_t kv_lora_rank, int64_t pe_dim, int64_t block_size) {
  // One cache row holds a token's kv_c part followed by its k_pe part. With kv_lora_rank = 512 and
  // pe_dim = 64 a row is 576 elements, so row 3 starts at element 1728 and its k_pe part at 2240.
  const int64_t width = kv_lora_rank + pe_dim;
  for (int64_t i = 0; i < num_tokens; ++i) {
    const int64_t s = int64_t(slot_mapping[i]);
    if (s < 0) continue;
    // Start of the slot's block plus the position inside it. For s = 300 and block_size = 128 that
    // is 256 + 44 = 300, so the row number equals the slot number. The division needs block_size
    // >= 1, which the caller has checked.
    const int64_t row = s / block_size * block_size + s % block_size;
    std::memcpy(kv_cache + row * width, kv_c + i * kv_lora_rank, size_t(kv_lora_rank) * sizeof(T));
    std::memcpy(kv_cache + row * width + kv_lora_rank, k_pe + i * pe_dim,
                size_t(pe_dim) * sizeof(T));
  }
}

// Both device types are routed here, but only RYX3 reaches a kernel. The sizes arrive as int64_t
// and are cast back to TS because the kernel is instantiated on that type.
template <class T, class TID, class TS>
int ryx2or3_wrapper(Context* ctx, const T* kv_c, const T* k_pe, const TID* slot_mapping,
                    T* kv_cache, int64_t num_tokens, int64_t kv_lora_rank, int64_t pe_dim,
                    int64_t block_size) {
  // The compared texts are constants, so the call fails for RYX2 whatever the arguments are.
  if (ctx->_dev.type_ == RYX2) return fw::compare_fail(ctx, kFile, 92, "0", "==", "1");
  return fw::launch(ctx, kFile, 101, ctx->_nqtu, 8, [&] {
    return ryx3::__device_stub__infer_concat_and_cache_mla<T, TID, TS>(
        kv_c, k_pe, slot_mapping, kv_cache, TS(num_tokens), TS(kv_lora_rank), TS(pe_dim),
        TS(block_size));
  });
}

}  // namespace

// Validates in a fixed order and returns the first failure: the regions, then the row width, then
// the block size. Nothing is written to kv_cache before all of these have passed.
template <typename T, typename TID, typename TS>
int concat_and_cache_mla(Context* ctx, const T* kv_c, const T* k_pe, const TID* slot_mapping,
                         T* kv_cache, TS num_tokens, TS kv_lora_rank, TS pe_dim, TS block_size) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TID>("concat_and_cache_mla", kv_c, k_pe, slot_mapping, kv_cache, num_tokens,
                     kv_lora_rank, pe_dim, block_size);
  const int64_t n = num_tokens, r = kv_lora_rank, p = pe_dim, b = block_size;
  if (int s = call.in<T>("kv_c", kv_c, fw::region_count({n, r}), 130)) return s;
  if (int s = call.in<T>("k_pe", k_pe, fw::region_count({n, p}), 131)) return s;
  if (int s = call.in<TID>("slot_mapping", slot_mapping, n, 132)) return s;
  const int64_t width = r + p;  // both positive after their regions
  // The cache must have room for at least one whole block even when fewer tokens come in: 3 tokens
  // with block_size = 128 need 128 rows, while 200 tokens need 200.
  if (int s = call.out<T>("kv_cache", kv_cache, fw::region_count({std::max(n, b), width}), 133))
    return s;
  // The limit is 6144 bytes a row, expressed in elements: 1536 for float, 6144 for signed char.
  constexpr unsigned long kLimit = 6144 / sizeof(T);
  if (static_cast<unsigned long>(width) > kLimit)
    return call.fail(136, fw::text(TS(width)), "<=", fw::text(kLimit));
  // A block of no rows has no slot to name.
  if (b < 1) return call.fail(138, fw::text(block_size), ">=", "1");
  // The switch comes after the block size check because the CPU pass divides by it.
  switch (ctx->_dev.type_) {
    case CPU:
      cpu_wrapper<T, TID>(ctx, kv_c, k_pe, slot_mapping, kv_cache, n, r, p, b);
      return SUCCESS;
    case RYX2:
    case RYX3:
      return ryx2or3_wrapper<T, TID, TS>(ctx, kv_c, k_pe, slot_mapping, kv_cache, n, r, p, b);
    default: return call.unimplemented(152);
  }
}

#define INFER_OPS_MLA(T, TID, TS)                                                           \
  template INFER_OPS_EXPORT int concat_and_cache_mla<T, TID, TS>(                          \
      Context*, const T*, const T*, const TID*, T*, TS, TS, TS, TS);
#define INFER_OPS_MLA_TYPES(T)            \
  INFER_OPS_MLA(T, int, long)             \
  INFER_OPS_MLA(T, int, long long)        \
  INFER_OPS_MLA(T, long, long)            \
  INFER_OPS_MLA(T, long long, long long)
// The template body lives in this .cpp, so callers elsewhere can link only against the
// combinations instantiated here: four element types times four index pairs. A new pair goes into
// INFER_OPS_MLA_TYPES and then applies to each element type.
INFER_OPS_MLA_TYPES(float)
INFER_OPS_MLA_TYPES(float16)
INFER_OPS_MLA_TYPES(bfloat16)
INFER_OPS_MLA_TYPES(signed char)

}  // namespace infer_ops
