// Process-wide collectives of the blocks. Distribution runs one collective of
// the collective library on a whole Tensor, on the communicator and stream it
// holds, and turns a refused collective into an exception (check_vocl). The
// collective itself runs on the stream: the blocks enqueue their next work on
// the same stream without waiting.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/check.h"
#include "core/tensor.h"
#include "core/types.h"
#include "ryx/runtime.h"
#include "ryxcl/ryxcl.h"

namespace quarn::ryx::dmtblock {

class DMT_EXPORT Distribution {
 public:
  Distribution(RYXCLContext_t ctx, RYXStream stream);

  // In place on the tensor's numel() elements.
  void all_reduce(Tensor* tensor, RYXCLOp op);
  // The tensor is one rank's part (numel() elements) at the start of a buffer
  // of size x numel() elements, which then holds the parts in rank order.
  void all_gather(Tensor* tensor);
  void broadcast(Tensor* tensor, int root);
  // The tensor is one rank's part at the start of a buffer of size x numel()
  // elements; this rank's reduced part lands at its start.
  void reduce_scatter(Tensor* tensor, RYXCLOp op);
  // numel(send_tensor) / num_rank elements go to each rank; num_rank >= 1.
  void all_to_all(Tensor* send_tensor, Tensor* recv_tensor, int64_t num_rank);
  // On the calling thread, after the collectives enqueued before it.
  void barrier();

  RYXCLContext_t ctx;
  RYXStream stream;
};

// The process's one instance, made from the arguments of the first call
// (also when several threads make it at once); later arguments are ignored.
DMT_EXPORT Distribution* getDistInstance(RYXCLContext_t ryxcl_ctx, RYXStream s);

// The same collectives with an explicit communicator, for the engine. The
// element type comes from input's DataType (never from T), the stream from
// the guard's context. With inplace the result replaces input (output is not
// read); otherwise it lands in output and input is only read. Each returns
// 0, or throws through check_vocl.
template <typename T>
DMT_EXPORT int dmt_all_gather(RuntimeGuard* rt_guard, void* ryxcl_ctx, Tensor* input, Tensor* output, bool inplace);
template <typename T>
DMT_EXPORT int dmt_all_reduce(RuntimeGuard* rt_guard, void* ryxcl_ctx, Tensor* input, Tensor* output, bool inplace);
template <typename T>
DMT_EXPORT int dmt_ryxcl_broadcast(RuntimeGuard* rt_guard, void* ryxcl_ctx, Tensor* input, Tensor* output,
                                   bool inplace, int root);

// The element count the wrappers send, after the checks they share: a guard
// and an input, and no negative extent in the input or (when read) the
// output; a failure throws through check at the caller's file and line.
DMT_HIDDEN inline size_t wrapper_count(RuntimeGuard* rt_guard, Tensor* input, Tensor* output,
                                       bool inplace, const char* file, int line) {
  check(rt_guard != nullptr && input != nullptr, file, line);
  check(dims_non_negative(input->shape()), file, line);
  check(inplace || output == nullptr || dims_non_negative(output->shape()), file, line);
  return size_t(input->numel());
}

}  // namespace quarn::ryx::dmtblock
