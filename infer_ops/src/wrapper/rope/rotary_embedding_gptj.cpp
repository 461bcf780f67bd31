#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "infer_ops/cast.h"
#include "infer_ops/rope.h"
#include "kernels/rope/rotary_embedding_gptj.h"
#include "src/wrapper/cpu_only/cpu_ops.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using fw::text;

constexpr const char* kFile = "infer_ops/src/wrapper/rope/rotary_embedding_gptj";

// The host path refuses, at this line, shapes its steps cannot serve and
// scratch it cannot obtain.
constexpr int kHostLine = 75;
// Tokens per device launch when positions are given.
constexpr int64_t kChunk = 32768;

// Zero-filled host blocks owned by one call; null when the heap has none of
// that size.
class HostScratch {
 public:
  HostScratch() = default;
  HostScratch(const HostScratch&) = delete;
  HostScratch& operator=(const HostScratch&) = delete;
  ~HostScratch() {
    for (void* p : blocks_) std::free(p);
  }
  template <class E>
  E* get(int64_t n) {
    void* p = std::calloc(size_t(std::max<int64_t>(n, 1)), sizeof(E));
    if (p != nullptr) blocks_.push_back(p);
    return static_cast<E*>(p);
  }

 private:
  std::vector<void*> blocks_;
};

// Report lines of one rotation pass (q or k).
struct PassLines {
  int load_rows, load_all, split, negate, interleave, times_cos, times_sin, sum, store;
};
constexpr PassLines kQLines{108, 108, 111, 113, 116, 124, 132, 134, 142};
constexpr PassLines kKLines{148, 152, 154, 156, 159, 167, 175, 177, 185};

// The reference rotation, built from whole-buffer host operators so that the
// 2-byte types round where the definition rounds: the table values once to T,
// then x * cos, partner * sin and their sum each once.
template <class T, class TW, class TID>
int cpu_wrapper(Context* ctx, const T* q, const T* k, const TW* rotary_pos_emb, T* q_emb,
                T* k_emb, const TID* positions, int64_t max_pos, int64_t head_num,
                int64_t k_head_num, int64_t head_dim, int64_t token_num, bool rotary_half) {
  // The entry has validated these products.
  const int64_t rot = rotary_half ? head_dim / 2 : head_dim;
  const int64_t q_count = token_num * head_num * head_dim;
  const int64_t k_count = token_num * k_head_num * head_dim;
  const int64_t q_rot = rotary_half ? q_count / 2 : q_count;
  const int64_t k_rot = rotary_half ? k_count / 2 : k_count;
  const int64_t row_count = token_num * rot;

  // The pairs are formed over the flattened rotated elements, so with an odd
  // rot they would straddle heads (a rot of 0 is refused by the conversion
  // step below); the element-wise steps count in 32 bits.
  const int64_t parity = rotary_half ? 4 : 2;
  if (rot != 0 && head_dim % parity != 0)
    return fw::compare_fail(ctx, kFile, kHostLine, text(head_dim % parity), "==", "0");
  const int64_t pass = std::max(q_rot, k_rot);
  if (pass > INT32_MAX) return fw::compare_fail(ctx, kFile, kHostLine, text(pass), "<=", "2147483647");

  // Four regions of the larger pass each, so that more key heads than query
  // heads fit as well.
  const int64_t w = std::max(q_count, k_count);
  HostScratch scratch;
  TID* pos_index = positions == nullptr ? scratch.get<TID>(token_num) : nullptr;
  TW* cos_table = scratch.get<TW>(max_pos * rot);
  TW* sin_table = scratch.get<TW>(max_pos * rot);
  TW* cos_rows = scratch.get<TW>(row_count);
  TW* sin_rows = scratch.get<TW>(row_count);
  T* work = scratch.get<T>(4 * w);
  for (const void* p : {static_cast<const void*>(cos_table), static_cast<const void*>(sin_table),
                        static_cast<const void*>(cos_rows), static_cast<const void*>(sin_rows),
                        static_cast<const void*>(work)})
    if (p == nullptr) return fw::null_scratch(ctx, kFile, kHostLine, p);
  if (positions == nullptr) {
    if (pos_index == nullptr) return fw::null_scratch(ctx, kFile, kHostLine, pos_index);
    for (int64_t t = 0; t < token_num; ++t) pos_index[t] = TID(t);
    positions = pos_index;
  }
  T* region_x = work;
  T* region_s = work + w;
  T* region_a = work + 2 * w;
  T* region_b = work + 3 * w;

  INFER_OPS_NESTED(ctx, kFile, 75,
                   (cpu_ops::split<TW>(ctx, rotary_pos_emb, {cos_table, sin_table},
                                       {max_pos, 2, rot}, {1, 1}, 1)));
  INFER_OPS_NESTED(ctx, kFile, 84,
                   (cpu_ops::gather<TW, TID>(ctx, cos_table, positions, cos_rows,
                                             {max_pos, 1, rot}, token_num, 0)));
  INFER_OPS_NESTED(ctx, kFile, 93,
                   (cpu_ops::gather<TW, TID>(ctx, sin_table, positions, sin_rows,
                                             {max_pos, 1, rot}, token_num, 0)));
  // In place: the conversion reads each element before a result lands on it.
  INFER_OPS_NESTED(ctx, kFile, 95,
                   (cast<TW, T>(ctx, cos_rows, reinterpret_cast<T*>(cos_rows), row_count)));
  INFER_OPS_NESTED(ctx, kFile, 97,
                   (cast<TW, T>(ctx, sin_rows, reinterpret_cast<T*>(sin_rows), row_count)));
  const T* cos_t = reinterpret_cast<const T*>(cos_rows);
  const T* sin_t = reinterpret_cast<const T*>(sin_rows);

  // One pass: x = the rotated elements of src; a, b = its even and odd
  // elements; s = (-b, a) interleaved, the partner of every element;
  // x = x * cos + s * sin; then back into dst.
  auto rotate = [&](const T* src, T* dst, int64_t heads, int64_t n, int64_t count,
                    const PassLines& at) -> int {
    const int64_t rows = token_num * heads;
    if (rotary_half) {
      INFER_OPS_NESTED(ctx, kFile, at.load_rows,
                       (cpu_ops::copy2d<T>(ctx, src, region_x, rows, head_dim, rot, rot)));
    } else {
      INFER_OPS_NESTED(ctx, kFile, at.load_all, (copy<T>(ctx, src, region_x, count)));
    }
    const int64_t half = n / 2;
    INFER_OPS_NESTED(ctx, kFile, at.split,
                     (cpu_ops::split<T>(ctx, region_x, {region_a, region_b}, {half, 2}, {1, 1}, 1)));
    INFER_OPS_NESTED(ctx, kFile, at.negate,
                     (cpu_ops::scale<T, float>(ctx, region_b, region_b, half, true, -1.0f, 0.0f)));
    INFER_OPS_NESTED(ctx, kFile, at.interleave,
                     (cpu_ops::concat<T>(ctx, {region_b, region_a}, region_s,
                                         {{half, 1}, {half, 1}}, 1)));
    INFER_OPS_NESTED(ctx, kFile, at.times_cos,
                     (cpu_ops::broadcast_mul<T>(ctx, region_x, cos_t, region_a,
                                                {token_num, heads, rot}, {token_num, 1, rot})));
    INFER_OPS_NESTED(ctx, kFile, at.times_sin,
                     (cpu_ops::broadcast_mul<T>(ctx, region_s, sin_t, region_b,
                                                {token_num, heads, rot}, {token_num, 1, rot})));
    INFER_OPS_NESTED(ctx, kFile, at.sum, (cpu_ops::add<T>(ctx, region_a, region_b, region_x, n)));
    if (rotary_half) {
      // The whole heads first, then their rotated part over them.
      INFER_OPS_NESTED(ctx, kFile, at.store, (copy<T>(ctx, src, dst, count)));
      INFER_OPS_NESTED(ctx, kFile, at.store,
                       (cpu_ops::copy2d<T>(ctx, region_x, dst, rows, rot, head_dim, rot)));
    } else {
      INFER_OPS_NESTED(ctx, kFile, at.store, (copy<T>(ctx, region_x, dst, count)));
    }
    return SUCCESS;
  };
  if (int s = rotate(q, q_emb, head_num, q_rot, q_count, kQLines)) return s;
  return rotate(k, k_emb, k_head_num, k_rot, k_count, kKLines);
}

// Device path: the 64-bit ids arrive typed long long. Positions given: one
// launch per 32768 tokens; none: one launch over every token, whose index
// within the launch is its table row.
template <class T, class TW, class I>
int ryx2or3_wrapper(Context* ctx, const T* q, const T* k, const TW* rotary_pos_emb, T* q_emb,
                    T* k_emb, const I* positions, int64_t max_pos, int64_t head_num,
                    int64_t k_head_num, int64_t head_dim, int64_t token_num, bool rotary_half) {
  // The kernels take the sizes as 32-bit ints (the entry has made them positive).
  for (int64_t v : {max_pos, head_num, k_head_num, head_dim, token_num})
    if (v > INT32_MAX) return fw::compare_fail(ctx, kFile, 230, text(v), "<=", "2147483647");
  if (head_dim % 64 != 0) return fw::compare_fail(ctx, kFile, 207, text(head_dim % 64), "==", "0");
  if (head_dim > 1024) return fw::compare_fail(ctx, kFile, 208, text(head_dim), "<=", "1024");
  const int64_t chunk = positions != nullptr ? kChunk : token_num;
  for (int64_t start = 0; start < token_num; start += chunk) {
    const int n = int(std::min(chunk, token_num - start));
    const int64_t qo = start * head_num * head_dim, ko = start * k_head_num * head_dim;
    const int st = fw::launch(ctx, kFile, 230, ctx->_ncluster, 64, [&] {
      if (positions != nullptr)
        return ryx3::__device_stub__rotary_pos_embedding_gptj<T, TW, I, true>(
            q + qo, k + ko, rotary_pos_emb, q_emb + qo, k_emb + ko, positions + start,
            int(max_pos), int(head_num), int(k_head_num), int(head_dim), n, rotary_half);
      return ryx3::__device_stub__rotary_pos_embedding_gptj<T, TW, I, false>(
          q, k, rotary_pos_emb, q_emb, k_emb, static_cast<const I*>(nullptr), int(max_pos),
          int(head_num), int(k_head_num), int(head_dim), n, rotary_half);
    });
    if (st != SUCCESS) return st;  // launches already made stay enqueued
  }
  return SUCCESS;
}

template <class TID>
using device_id_t = std::conditional_t<std::is_same_v<TID, long>, long long, TID>;

}  // namespace

template <typename T, typename TW, typename TID>
int rotary_embedding_gptj(Context* ctx, const T* q, const T* k, const TW* rotary_pos_emb,
                          T* q_emb, T* k_emb, const TID* positions, int64_t max_pos,
                          int64_t head_num, int64_t k_head_num, int64_t head_dim,
                          int64_t token_num, bool rotary_half) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TW, TID>("rotary_embedding_gptj", rotary_pos_emb, q, k, q_emb, k_emb, positions,
                         max_pos, head_num, k_head_num, head_dim, token_num, rotary_half);
  const int64_t q_count = fw::region_count({token_num, head_dim, head_num});
  const int64_t k_count = fw::region_count({token_num, head_dim, k_head_num});
  const int64_t table_count = rotary_half ? fw::region_count({max_pos, head_dim})
                                          : fw::region_count({2, max_pos, head_dim});
  if (int s = call.in<T>("q", q, q_count, 267)) return s;
  if (int s = call.out<T>("q_emb", q_emb, q_count, 268)) return s;
  if (int s = call.in<T>("k", k, k_count, 269)) return s;
  if (int s = call.out<T>("k_emb", k_emb, k_count, 270)) return s;
  if (int s = call.in<TW>("rotary_pos_emb", rotary_pos_emb, table_count, 271)) return s;
  if (positions != nullptr)
    if (int s = call.in<TID>("positions", positions, token_num, 272)) return s;
  switch (ctx->_dev.type_) {
    case CPU:
      return cpu_wrapper(ctx, q, k, rotary_pos_emb, q_emb, k_emb, positions, max_pos, head_num,
                         k_head_num, head_dim, token_num, rotary_half);
    case RYX1:
    case RYX2: return call.unimplemented(291);
    case RYX3:
      return ryx2or3_wrapper<T, TW, device_id_t<TID>>(
          ctx, q, k, rotary_pos_emb, q_emb, k_emb,
          reinterpret_cast<const device_id_t<TID>*>(positions), max_pos, head_num, k_head_num,
          head_dim, token_num, rotary_half);
    default: return call.unimplemented(309);
  }
}

#define INFER_OPS_ROPE_GPTJ(T, TW, TID)                                                     \
  template INFER_OPS_EXPORT int rotary_embedding_gptj<T, TW, TID>(                           \
      Context*, const T*, const T*, const TW*, T*, T*, const TID*, int64_t, int64_t, int64_t, \
      int64_t, int64_t, bool);
#define INFER_OPS_ROPE_GPTJ_IDS(T, TW) \
  INFER_OPS_ROPE_GPTJ(T, TW, int)      \
  INFER_OPS_ROPE_GPTJ(T, TW, long)
INFER_OPS_ROPE_GPTJ_IDS(float, float)
INFER_OPS_ROPE_GPTJ_IDS(float16, float16)
INFER_OPS_ROPE_GPTJ_IDS(float16, float)
INFER_OPS_ROPE_GPTJ_IDS(bfloat16, float)
INFER_OPS_ROPE_GPTJ_IDS(bfloat16, bfloat16)

}  // namespace infer_ops
