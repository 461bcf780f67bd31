// The QKV split: three column blocks of the packed rows, one copy2d each.
#include "blocks/split_qkv_block.h"

#include "core/check.h"
#include "rope_block/rope_common.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

// Cuts each packed row, laid out as query columns, then key columns, then value columns, into
// three separate matrices. All sizes are checked first, then three strided copies read the same
// source at growing column offsets. No copy depends on another, and each is checked before the
// next is issued.
template <typename T>
int split_qkv_block(DMTContext* xctx, const Tensor* qkv, Tensor* q, Tensor* k, Tensor* v,
                    int token_num, int q_head_num, int k_head_num, int head_dim) {
  namespace line = split_qkv_line;
  api::Context* ctx = xctx->get_context();
  const int64_t rows = token_num;
  const int64_t q_hidden_dim = rope::product({q_head_num, head_dim});
  const int64_t kv_hidden_dim = rope::product({k_head_num, head_dim});
  // The head counts are widened to int64 before the doubling and the sum, so those steps cannot
  // overflow int. With 4 query heads, 2 key heads and head_dim 8, the widths are 32 for Q and 16
  // each for K and V, so a packed row has 64 columns.
  const int64_t qkv_dim = rope::product({int64_t(q_head_num) + 2 * int64_t(k_head_num), head_dim});
  // All four tensors are tested before the first copy, so a short K or V is refused before Q is
  // written. V has no head count of its own and shares the key's width.
  check(rows >= 0 && q_hidden_dim >= 0 && kv_hidden_dim >= 0 && qkv_dim >= 0 &&
            rope::holds(*qkv, rope::product({rows, qkv_dim})) &&
            rope::holds(*q, rope::product({rows, q_hidden_dim})) &&
            rope::holds(*k, rope::product({rows, kv_hidden_dim})) &&
            rope::holds(*v, rope::product({rows, kv_hidden_dim})),
        __FILE__, line::kSizes);
  int ret = 0;
  {
    T* y = q->data<T>();
    const T* x = qkv->data<T>();
    ret = api::copy2d<T>(ctx, x, y, rows, qkv_dim, q_hidden_dim, q_hidden_dim);
    check(ret == 0, __FILE__, line::kQuery);
  }
  {
    T* y = k->data<T>();
    const T* x = qkv->data<T>();
    ret = api::copy2d<T>(ctx, x + q_hidden_dim, y, rows, qkv_dim, kv_hidden_dim, kv_hidden_dim);
    check(ret == 0, __FILE__, line::kKey);
  }
  {
    T* y = v->data<T>();
    const T* x = qkv->data<T>();
    // V follows both earlier blocks: column 48 in the 32 + 16 + 16 example.
    ret = api::copy2d<T>(ctx, x + q_hidden_dim + kv_hidden_dim, y, rows, qkv_dim, kv_hidden_dim,
                         kv_hidden_dim);
    check(ret == 0, __FILE__, line::kValue);
  }
  return ret;
}

// The template body lives in this source file, so other files can link only against the types
// instantiated here.
template DMT_EXPORT int split_qkv_block<float>(DMTContext*, const Tensor*, Tensor*, Tensor*, Tensor*,
                                               int, int, int, int);
template DMT_EXPORT int split_qkv_block<bfloat16>(DMTContext*, const Tensor*, Tensor*, Tensor*,
                                                  Tensor*, int, int, int, int);
template DMT_EXPORT int split_qkv_block<float16>(DMTContext*, const Tensor*, Tensor*, Tensor*,
                                                 Tensor*, int, int, int, int);

}  // namespace quarn::ryx::dmtblock
