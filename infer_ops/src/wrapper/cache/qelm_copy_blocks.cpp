#include <cstring>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "infer_ops/paged_cache.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/qelm_copy_blocks";
constexpr int kLayersLine = 91;
constexpr int kRegionLine = 97;
constexpr int kPairLine = 106;
constexpr int kUnimplementedLine = 117;
constexpr int kWaitLine = 48;
constexpr int kCopyLine = 61;

// Every pair's block ids inside the caches; the first that is not is
// reported as (id, "<", num_blocks) or (id, ">=", "0").
int check_pairs(Context* ctx, const int32_t* pairs, int64_t count, int64_t num_blocks) {
  for (int64_t i = 0; i < 2 * count; ++i) {
    if (pairs[i] < 0) return fw::compare_fail(ctx, kFile, kPairLine, fw::text(pairs[i]), ">=", "0");
    if (pairs[i] >= num_blocks)
      return fw::compare_fail(ctx, kFile, kPairLine, fw::text(pairs[i]), "<",
                              fw::text(long(num_blocks)));
  }
  return SUCCESS;
}

template <typename T>
int cpu_wrapper(Context*, std::vector<T*>& key_caches, std::vector<T*>& value_caches,
                const int32_t* pairs, int64_t count, int64_t num_layers, int64_t numel) {
  for (int64_t l = 0; l < num_layers; ++l) {
    for (int64_t j = 0; j < count; ++j) {
      const int64_t s = pairs[2 * j] * numel, d = pairs[2 * j + 1] * numel;
      if (s == d || numel <= 0) continue;
      std::memcpy(key_caches[l] + d, key_caches[l] + s, size_t(numel) * sizeof(T));
      std::memcpy(value_caches[l] + d, value_caches[l] + s, size_t(numel) * sizeof(T));
    }
  }
  return SUCCESS;
}

// The pairs are read back once the stream is idle; each block copy is then
// queued through the copy operator, in pair order, so later pairs see the
// results of earlier ones.
template <typename T>
int ryx2or3_wrapper(Context* ctx, std::vector<T*>& key_caches, std::vector<T*>& value_caches,
                    const int32_t* block_mapping, int64_t count, int64_t num_blocks,
                    int64_t num_layers, int64_t numel) {
  ctx_guard guard(ctx);
  std::vector<int32_t> pairs(size_t(2 * count), 0);
  INFER_OPS_NESTED(ctx, kFile, kWaitLine, ryx_wait(ctx->ryx_stream));
  INFER_OPS_NESTED(ctx, kFile, kWaitLine,
                   ryx_memcpy(pairs.data(), block_mapping, uint64_t(count) * 8,
                              RYX_DEVICE_TO_HOST));
  if (int s = check_pairs(ctx, pairs.data(), count, num_blocks)) return s;
  for (int64_t l = 0; l < num_layers; ++l) {
    for (int64_t j = 0; j < count; ++j) {
      const int64_t s = pairs[size_t(2 * j)] * numel, d = pairs[size_t(2 * j + 1)] * numel;
      INFER_OPS_NESTED(ctx, kFile, kCopyLine,
                       copy<T>(ctx, key_caches[l] + s, key_caches[l] + d, numel));
      INFER_OPS_NESTED(ctx, kFile, kCopyLine,
                       copy<T>(ctx, value_caches[l] + s, value_caches[l] + d, numel));
    }
  }
  return SUCCESS;
}

}  // namespace

template <typename T>
int qelm_copy_blocks(Context* ctx, std::vector<T*>& key_caches, std::vector<T*>& value_caches,
                     int32_t* block_mapping, int64_t num_blocks, int64_t mapping_len,
                     int64_t num_layers, int64_t numel_per_block) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  if (tracing_on(ctx)) {
    call.guard().profile("qelm_copy_blocks");
    call.info()._op_name = "qelm_copy_blocks";
    call.info()._type_names.emplace_back(fw::type_name<T>());
    call.guard().trace();
    // The argument texts follow the trace, as callers' logs expect.
    call.info().add_param<T>(ctx, key_caches);
    call.info().add_param<T>(ctx, value_caches);
    call.add(block_mapping);
    call.add(mapping_len);
    call.add(num_layers);
    call.add(numel_per_block);
  }
  if (key_caches.size() != uint64_t(num_layers))
    return call.fail(kLayersLine, fw::text(key_caches.size()), "==",
                     fw::text(static_cast<unsigned long>(num_layers)));
  if (value_caches.size() != uint64_t(num_layers))
    return call.fail(kLayersLine, fw::text(value_caches.size()), "==",
                     fw::text(static_cast<unsigned long>(num_layers)));
  const int64_t cache_len = fw::region_count({num_blocks, numel_per_block});
  for (int64_t l = 0; l < num_layers; ++l) {
    if (int s = call.out<T>("key_caches[i]", key_caches[size_t(l)], cache_len, kRegionLine))
      return s;
    if (int s = call.out<T>("value_caches[i]", value_caches[size_t(l)], cache_len, kRegionLine))
      return s;
  }
  if (int s = call.out<int32_t>("block_mapping", block_mapping, mapping_len, kRegionLine))
    return s;
  // Pairs held as 64-bit values: a count from any mapping length.
  const int64_t count = mapping_len / 2;
  switch (ctx->_dev.type_) {
    case CPU:
      if (int s = check_pairs(ctx, block_mapping, count, num_blocks)) return s;
      return fw::guarded(ctx, kFile, kUnimplementedLine, [&] { return cpu_wrapper<T>(ctx, key_caches, value_caches, block_mapping, count, num_layers,
                            numel_per_block); });
    case RYX2:
    case RYX3:
      return ryx2or3_wrapper<T>(ctx, key_caches, value_caches, block_mapping, count, num_blocks,
                                num_layers, numel_per_block);
    default: return call.unimplemented(kUnimplementedLine);
  }
}

#define INFER_OPS_QELM_COPY_BLOCKS(T)                                                     \
  template INFER_OPS_EXPORT int qelm_copy_blocks<T>(Context*, std::vector<T*>&,           \
                                                    std::vector<T*>&, int32_t*, int64_t, \
                                                    int64_t, int64_t, int64_t);
INFER_OPS_QELM_COPY_BLOCKS(float)
INFER_OPS_QELM_COPY_BLOCKS(float16)
INFER_OPS_QELM_COPY_BLOCKS(bfloat16)
INFER_OPS_QELM_COPY_BLOCKS(int8_t)

}  // namespace infer_ops
