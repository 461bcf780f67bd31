#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "infer_ops/paged_cache.h"
#include "kernels/cache/paged_cache.h"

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

// The copies of a call in its order (layer by layer, pair by pair, key block
// then value block), each as (source, destination) addresses; a block copied
// onto itself is left out, as the copy operator does nothing for it.
template <typename T>
std::vector<uint64_t> block_copies(const std::vector<T*>& key_caches,
                                   const std::vector<T*>& value_caches, const int32_t* pairs,
                                   int64_t count, int64_t num_layers, int64_t numel) {
  std::vector<uint64_t> list;
  for (int64_t l = 0; l < num_layers; ++l)
    for (int64_t j = 0; j < count; ++j) {
      const int64_t s = pairs[2 * j] * numel, d = pairs[2 * j + 1] * numel;
      if (s == d) continue;
      for (T* cache : {key_caches[size_t(l)], value_caches[size_t(l)]}) {
        list.push_back(reinterpret_cast<uint64_t>(cache + s));
        list.push_back(reinterpret_cast<uint64_t>(cache + d));
      }
    }
  return list;
}

// Puts the ordered copies of `bytes` each into waves, in place: a copy goes
// into the wave after the last one holding an earlier copy that it meets,
// that is one that writes a byte it reads or writes, or reads a byte it
// writes. Copies that do not meet commute, and of two that meet the earlier
// lands in the earlier wave, so running the waves one after the other, each
// in any order, leaves what the copies one by one leave. Caches that
// overlap (the same cache named for several layers, or in part) are compared
// by address like any other. The list is sorted by wave, in call order
// within one; returns the index of each wave's first copy, then the count.
std::vector<int64_t> waves(std::vector<uint64_t>& list, uint64_t bytes) {
  const size_t copies = list.size() / 2;
  // The latest wave that reads or writes a block, by the block's start.
  std::map<uint64_t, int64_t> read_in, written_in;
  // All blocks have `bytes` bytes, so two meet when their starts are nearer.
  auto latest = [bytes](const std::map<uint64_t, int64_t>& blocks, uint64_t at) {
    int64_t w = -1;
    for (auto it = blocks.lower_bound(at >= bytes ? at - bytes + 1 : 0);
         it != blocks.end() && it->first < at + bytes; ++it)
      w = std::max(w, it->second);
    return w;
  };
  std::vector<int64_t> wave(copies);
  int64_t last = -1;
  for (size_t c = 0; c < copies; ++c) {
    const uint64_t src = list[2 * c], dst = list[2 * c + 1];
    const int64_t w =
        1 + std::max({latest(written_in, src), latest(written_in, dst), latest(read_in, dst)});
    wave[c] = w;
    last = std::max(last, w);
    int64_t& r = read_in[src];
    r = std::max(r, w);
    int64_t& d = written_in[dst];
    d = std::max(d, w);
  }
  std::vector<int64_t> starts(size_t(last + 2), 0);
  for (size_t c = 0; c < copies; ++c) ++starts[size_t(wave[c] + 1)];
  for (size_t w = 1; w < starts.size(); ++w) starts[w] += starts[w - 1];
  std::vector<int64_t> at(starts.begin(), starts.end() - 1);
  std::vector<uint64_t> sorted(list.size());
  for (size_t c = 0; c < copies; ++c) {
    const size_t to = size_t(at[size_t(wave[c])]++);
    sorted[2 * to] = list[2 * c];
    sorted[2 * to + 1] = list[2 * c + 1];
  }
  list.swap(sorted);
  return starts;
}

// On RYX3 the copies go to the device in waves, one launch each, in place of
// one copy operator launch per block and cache: a call of thousands of small
// blocks is otherwise a queue of launches that each keep all cores for a few
// KiB. False when the list finds no scratch: the caller then copies block by
// block.
template <typename T>
bool copy_in_waves(Context* ctx, ctx_guard& guard, const std::vector<T*>& key_caches,
                   const std::vector<T*>& value_caches, const int32_t* pairs, int64_t count,
                   int64_t num_layers, int64_t numel, int& status) {
  std::vector<uint64_t> list =
      block_copies(key_caches, value_caches, pairs, count, num_layers, numel);
  status = SUCCESS;
  if (list.empty()) return true;
  const int64_t bytes = numel * int64_t(sizeof(T));
  const std::vector<int64_t> starts = waves(list, uint64_t(bytes));
  uint64_t* d_list = guard.alloc<uint64_t>(list.size());
  if (d_list == nullptr ||
      do_host2device(ctx, list.data(), d_list, int64_t(list.size() * sizeof(uint64_t))) != 0)
    return false;
  for (size_t w = 0; w + 1 < starts.size(); ++w) {
    const int64_t first = starts[w], n = starts[w + 1] - first;
    status = fw::launch(ctx, kFile, kCopyLine, ctx->_ncluster, 64, [&] {
      return fw::kernel_stub<ryx3::paged::copy_blocks>(d_list + 2 * first, n, bytes);
    });
    if (status != SUCCESS) {
      status = fw::nested_failed(ctx, kFile, kCopyLine, status);
      return true;
    }
  }
  return true;
}

// The pairs are read back once the stream is idle; the block copies are then
// queued in pair order, so later pairs see the results of earlier ones.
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
  if (ctx->_dev.type_ == RYX3) {
    int status;
    if (copy_in_waves<T>(ctx, guard, key_caches, value_caches, pairs.data(), count, num_layers,
                         numel, status))
      return status;
  }
  // RYX2's copy operator refuses copies between blocks, which is reported
  // from here as from any failed copy.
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
