// The sequence-parallel add and RMS-norm block: reduce-scatter, the norm of
// this rank's slice, all-gather.
#include "blocks/norm_block/add_rmsnorm_parallel_block.h"

#include "core/check.h"
#include "core/dist/distribution.h"
#include "infer_ops/rms_norm.h"
#include "norm_common.h"
#include "ryxcl/ryxcl.h"

namespace quarn::ryx::dmtblock {

// Normalises one rank's share of the rows and rebuilds the whole result on every rank. With
// several ranks, reduce_scatter first overwrites the front of input0 with this rank's summed
// slice, so the caller's input0 does not survive the call. The norm reads that front, adds the
// matching slice of input1 and writes to the front of output, which all_gather then expands to all
// slices. z_add, when given, receives this rank's slice alone, at its own offset, and is not
// gathered.
template <typename T>
int dmt_add_rmsnorm_parallel_block(DMTContext* xctx, Tensor* input0, const Tensor* input1,
                                   const Tensor* weight, float eps, int64_t mp_size,
                                   int64_t local_rank, Tensor* output, Tensor* z_add) {
  namespace line = add_rmsnorm_parallel_line;
  api::Context* ctx = xctx->get_context();
  RYXCLContext_t comm = xctx->get_ryxcl_context();
  const std::vector<int64_t> x_shape = input0->shape();
  check(x_shape.size() > 1, __FILE__, line::kRank);

  // The ranks: every test here sees the same values on every rank.
  int comm_rank = 0, comm_size = 1;
  // A single rank never queries the communicator and keeps the defaults 0 and 1.
  if (mp_size > 1) {
    check(ryxcl_comm_rank(comm, &comm_rank) == 0 && ryxcl_comm_size(comm, &comm_size) == 0,
          __FILE__, line::kRanks);
  }
  check(mp_size >= 1 && local_rank >= 0 && local_rank < mp_size &&
            (mp_size == 1 || comm_size == mp_size),
        __FILE__, line::kRanks);

  const norm::Rows rows = norm::rows_of(x_shape);
  const int64_t n = rows.n, m = rows.m;
  // Rounded up so that every rank has equally many rows: m = 10 over 4 ranks gives 3 each, 12 in
  // all. With n = 8, count is 24 and total 96, though the shape itself names only 80 elements.
  const int64_t real_m = (m + mp_size - 1) / mp_size;
  int64_t count = 0, total = 0;
  const bool sizes_fit = rows.valid && !__builtin_mul_overflow(real_m, n, &count) &&
                         !__builtin_mul_overflow(count, mp_size, &total);
  // The slice the reduce-scatter delivers to this process.
  const int64_t norm_offset = (mp_size > 1 ? comm_rank : local_rank) * count;

  T* x_ptr = input0->mutable_data<T>();
  const T* y_ptr = input1->data<T>();
  const float* w_ptr = weight->data<float>();
  T* z_ptr = output->data<T>();
  T* z_add_ptr = z_add != nullptr ? z_add->data<T>() : nullptr;
  // The buffers are measured against the padded total, not the shape's own element count, because
  // the last slices may reach past row m. The weight needs one value per column.
  check(sizes_fit && norm::holds(*input0, total) && norm::holds(*output, total) &&
            norm::holds(*input1, total) && (z_add == nullptr || norm::holds(*z_add, total)) &&
            norm::holds(*weight, n),
        __FILE__, line::kBuffers);

  Tensor x_scatter(x_ptr, input0->dtype(), {count});
  Tensor z_gather(z_ptr, output->dtype(), {count});
  Distribution* dist = mp_size > 1 ? getDistInstance(comm, ctx->get_stream()) : nullptr;
  if (mp_size > 1) dist->reduce_scatter(&x_scatter, RYXCL_ADD);
  // x and z sit at the front of their buffers while y and z_add are full-size, hence the offset on
  // those two alone: rank 2 with count 24 starts at element 48.
  const int ret = infer_ops::add_rms_layer_norm<T, float>(
      ctx, x_ptr, y_ptr + norm_offset, z_ptr, real_m, n, eps, w_ptr, nullptr, nullptr,
      z_add_ptr != nullptr ? z_add_ptr + norm_offset : nullptr, nullptr, false);
  check(ret == 0, __FILE__, line::kNorm);
  // Must follow the norm, since it spreads what the norm has just left in z_ptr.
  if (mp_size > 1) dist->all_gather(&z_gather);
  return 0;
}

// The template body lives in this source file, so callers can link only against the types
// instantiated here.
template DMT_EXPORT int dmt_add_rmsnorm_parallel_block<bfloat16>(DMTContext*, Tensor*,
                                                                 const Tensor*, const Tensor*,
                                                                 float, int64_t, int64_t, Tensor*,
                                                                 Tensor*);
template DMT_EXPORT int dmt_add_rmsnorm_parallel_block<float>(DMTContext*, Tensor*, const Tensor*,
                                                              const Tensor*, float, int64_t,
                                                              int64_t, Tensor*, Tensor*);
template DMT_EXPORT int dmt_add_rmsnorm_parallel_block<float16>(DMTContext*, Tensor*,
                                                                const Tensor*, const Tensor*,
                                                                float, int64_t, int64_t, Tensor*,
                                                                Tensor*);

}  // namespace quarn::ryx::dmtblock
