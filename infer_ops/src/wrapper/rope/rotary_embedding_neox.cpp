#include <algorithm>
#include <climits>

#include "framework/framework.h"
#include "infer_ops/rope.h"
#include "kernels/rope/rotary_embedding_neox.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using fw::text;

constexpr const char* kFile = "infer_ops/src/wrapper/rope/rotary_embedding_neox";

// Tokens per device launch.
constexpr int64_t kChunk = 32768;

// In place, the query over all tokens, then the key: the pair (j, h + j) of
// every head becomes (x * c - y * s, y * c + x * s) in float, each result
// rounded to T once. The ids have been checked: none is negative.
template <class T, class TW, class TID>
void rotate_all(const TID* positions, T* x, const TW* table, int64_t rot_dim, int64_t heads,
                int64_t head_size, int64_t token_num) {
  using namespace fp;
  const int64_t h = rot_dim / 2;
  for (int64_t t = 0; t < token_num; ++t) {
    const TW* row = table + int64_t(positions[t]) * rot_dim;
    for (int64_t k = 0; k < heads; ++k) {
      T* head = x + (t * heads + k) * head_size;
      for (int64_t j = 0; j < h; ++j) {
        const float a = cpu_ops::widen(head[j]), b = cpu_ops::widen(head[h + j]);
        const float c = cpu_ops::widen(row[j]), s = cpu_ops::widen(row[h + j]);
        const float ra = sub_nan_first(mul_nan_first(a, c), mul_nan_first(b, s));
        const float rb = add_nan_first(mul_nan_first(b, c), mul_nan_first(a, s));
        head[j] = cpu_ops::narrow<T>(ra);
        head[h + j] = cpu_ops::narrow<T>(rb);
      }
    }
  }
}

template <class T, class TW, class TID>
int cpu_wrapper(Context* ctx, const TID* positions, T* query, T* key, const TW* cos_sin_cache,
                int64_t rot_dim, int64_t head_num, int64_t kv_head_num, int64_t head_size,
                int64_t token_num) {
  // Rows past the table are the caller's to avoid (the table's length is not
  // given); a negative id names no row at all.
  for (int64_t t = 0; t < token_num; ++t)
    if (positions[t] < 0) return fw::compare_fail(ctx, kFile, 239, text(long(positions[t])), ">=", "0");
  rotate_all(positions, query, cos_sin_cache, rot_dim, head_num, head_size, token_num);
  rotate_all(positions, key, cos_sin_cache, rot_dim, kv_head_num, head_size, token_num);
  return SUCCESS;
}

enum class Variant { kPlain, kGqa, kSmallCase, kSmallCaseGqa };

// The kernel the shape of the whole call takes.
Variant variant_for(int64_t ncluster, int64_t head_num, int64_t kv_head_num, int64_t head_size,
                    int64_t token_num) {
  if (token_num >= ncluster * 64) return head_num == kv_head_num ? Variant::kPlain : Variant::kGqa;
  if (head_num == 7 || head_num == 1 || kv_head_num != 1 || token_num > 341 ||
      head_num * head_size > 1023)
    return Variant::kSmallCase;
  return Variant::kSmallCaseGqa;
}

// Device path: the 64-bit ids arrive typed long long; one launch per 32768
// tokens, all of the kernel chosen for the whole call.
template <class T, class TW, class I>
int ryx2or3_wrapper(Context* ctx, const I* positions, T* query, T* key, const TW* cos_sin_cache,
                    int64_t rot_dim, int64_t head_num, int64_t kv_head_num, int64_t head_size,
                    int64_t token_num) {
  using namespace ryx3;
  // The kernels take the sizes as 32-bit ints (the entry has made them positive).
  for (int64_t v : {rot_dim, head_num, kv_head_num, head_size})
    if (v > INT32_MAX) return fw::compare_fail(ctx, kFile, 210, text(v), "<=", "2147483647");
  const Variant v = variant_for(ctx->_ncluster, head_num, kv_head_num, head_size, token_num);
  const bool b = rot_dim % 32 == 0;
  using Stub = int (*)(const I*, T*, T*, const TW*, int, int, int, int, int);
  Stub stub;
  switch (v) {
    case Variant::kPlain:
      stub = b ? __device_stub__rotary_embedding_neox<T, TW, I, true>
               : __device_stub__rotary_embedding_neox<T, TW, I, false>;
      break;
    case Variant::kGqa:
      stub = b ? __device_stub__rotary_embedding_neox_gqa<T, TW, I, true>
               : __device_stub__rotary_embedding_neox_gqa<T, TW, I, false>;
      break;
    case Variant::kSmallCase:
      stub = b ? __device_stub__rotary_embedding_neox_small_case<T, TW, I, true>
               : __device_stub__rotary_embedding_neox_small_case<T, TW, I, false>;
      break;
    default:
      stub = b ? __device_stub__rotary_embedding_neox_small_case_gqa<T, TW, I, true>
               : __device_stub__rotary_embedding_neox_small_case_gqa<T, TW, I, false>;
      break;
  }
  for (int64_t offset = 0; offset < token_num; offset += kChunk) {
    const int n = int(std::min(kChunk, token_num - offset));
    const int st = fw::launch(ctx, kFile, 210, ctx->_ncluster, 64, [&] {
      return stub(positions + offset, query + offset * head_num * head_size,
                  key + offset * kv_head_num * head_size, cos_sin_cache, int(rot_dim),
                  int(head_num), int(kv_head_num), int(head_size), n);
    });
    if (st != SUCCESS) return st;  // chunks already launched stay enqueued
  }
  return SUCCESS;
}

template <class TID>
using device_id_t = std::conditional_t<std::is_same_v<TID, long>, long long, TID>;

}  // namespace

template <typename T, typename TW, typename TID>
int rotary_embedding_neox(Context* ctx, const TID* positions, T* query, T* key,
                          const TW* cos_sin_cache, int64_t rot_dim, int64_t head_num,
                          int64_t kv_head_num, int64_t head_size, int64_t token_num) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TW, TID>("rotary_embedding_neox", positions, query, key, cos_sin_cache, rot_dim,
                         head_num, kv_head_num, head_size, token_num, fw::l3_size);
  if (head_size < rot_dim) return call.fail(234, text(head_size), ">=", text(rot_dim));
  if (token_num <= 0) return call.fail(235, text(token_num), ">", "0");
  if (rot_dim <= 0) return call.fail(236, text(rot_dim), ">", "0");
  if (rot_dim % 16 != 0) return call.fail(237, text(rot_dim % 16), "==", "0");
  if (int s = call.in<TID>("positions", positions, token_num, 239)) return s;
  if (int s = call.out<T>("query", query, fw::region_count({token_num, head_size, head_num}), 240))
    return s;
  if (int s = call.out<T>("key", key, fw::region_count({token_num, head_size, kv_head_num}), 241))
    return s;
  // The table's length is not given, so it has no region; it must exist.
  if (cos_sin_cache == nullptr)
    return call.fail(241, __wrapper_tostring(cos_sin_cache), "!=", "nullptr");
  if (ctx->_dev.type_ == CPU)
    return cpu_wrapper(ctx, positions, query, key, cos_sin_cache, rot_dim, head_num, kv_head_num,
                       head_size, token_num);
  ctx_guard guard(ctx);
  if (ctx->_dev.type_ != RYX3) return call.unimplemented(272);
  return ryx2or3_wrapper<T, TW, device_id_t<TID>>(
      ctx, reinterpret_cast<const device_id_t<TID>*>(positions), query, key, cos_sin_cache,
      rot_dim, head_num, kv_head_num, head_size, token_num);
}

#define INFER_OPS_ROPE_NEOX(T, TW, TID)                                                    \
  template INFER_OPS_EXPORT int rotary_embedding_neox<T, TW, TID>(                          \
      Context*, const TID*, T*, T*, const TW*, int64_t, int64_t, int64_t, int64_t, int64_t);
INFER_OPS_ROPE_NEOX(float16, float16, int)
INFER_OPS_ROPE_NEOX(bfloat16, float, int)
INFER_OPS_ROPE_NEOX(bfloat16, bfloat16, int)
INFER_OPS_ROPE_NEOX(float, float, int)
INFER_OPS_ROPE_NEOX(float16, float16, long)
INFER_OPS_ROPE_NEOX(float16, float, long)
INFER_OPS_ROPE_NEOX(bfloat16, float, long)
INFER_OPS_ROPE_NEOX(bfloat16, bfloat16, long)
INFER_OPS_ROPE_NEOX(float, float, long)

}  // namespace infer_ops
