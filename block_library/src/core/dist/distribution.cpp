#include "core/dist/distribution.h"

namespace quarn::ryx::dmtblock {

// Element counts go to the collective library as size_t; an overflowed count
// (-1) becomes a size it refuses.
static size_t count_of(const Tensor* t) { return size_t(t->numel()); }

Distribution::Distribution(RYXCLContext_t c, RYXStream s) : ctx(c), stream(s) {}

void Distribution::all_reduce(Tensor* tensor, RYXCLOp op) {
  void* data = tensor->raw_data();
  const int ret = ryxcl_all_reduce(ctx,
                                   data, data,  // in place
                                   count_of(tensor),
                                   dmt2VoclType(tensor->dtype()),
                                   op, stream);
  check_vocl(ret, __FILE__, __LINE__);
}

// Each rank's part starts at the buffer's start (the tensor's shape is one
// part); the library moves it to its place, so that the buffer then holds
// the parts of all ranks in rank order. The buffer must have room for them:
// the collective writes size x numel() elements.
void Distribution::all_gather(Tensor* tensor) {
  void* data = tensor->raw_data();
  const int ret = ryxcl_all_gather(ctx,
                                   data,
                                   count_of(tensor),  // elements sent by each rank
                                   data,
                                   dmt2VoclType(tensor->dtype()),
                                   stream);
  check_vocl(ret, __FILE__, __LINE__);
}

// The root's elements replace every other rank's, sent and received in the
// tensor's own buffer. 8-bit and 16-bit integers travel at their own width,
// bit for bit.
void Distribution::broadcast(Tensor* tensor, int root) {
  void* data = tensor->raw_data();
  const int ret = ryxcl_broadcast(ctx,
                                  data,
                                  data,
                                  count_of(tensor),
                                  dmt2VoclType(tensor->dtype()),
                                  root,
                                  stream);
  check_vocl(ret, __FILE__, __LINE__);
}

// The buffer behind the tensor holds every rank's parts before the call
// (size x numel() elements) and this rank's reduced part at its start after.
// The rest of the buffer keeps its contents.
void Distribution::reduce_scatter(Tensor* tensor, RYXCLOp op) {
  void* data = tensor->raw_data();
  const int ret = ryxcl_reduce_scatter(ctx,
                                       data,
                                       data,
                                       count_of(tensor),  // elements received by each rank
                                       dmt2VoclType(tensor->dtype()),
                                       op,
                                       stream);
  check_vocl(ret, __FILE__, __LINE__);
}

// Each rank gets numel(send_tensor) / num_rank elements (signed division,
// truncated); the callers pass their world size, which must be at least 1.
// The receive tensor must hold as many elements as the send tensor.
void Distribution::all_to_all(Tensor* send_tensor, Tensor* recv_tensor, int64_t num_rank) {
  check(num_rank >= 1, __FILE__, __LINE__);
  const int64_t per_rank = send_tensor->numel() / num_rank;
  const int ret = ryxcl_all_to_all(ctx,
                                   send_tensor->raw_data(),
                                   size_t(per_rank),
                                   recv_tensor->raw_data(),
                                   dmt2VoclType(send_tensor->dtype()),
                                   stream);
  check_vocl(ret, __FILE__, __LINE__);
}

void Distribution::barrier() {
  const int ret = ryxcl_barrier(ctx);
  check_vocl(ret, __FILE__, __LINE__);
}

Distribution* getDistInstance(RYXCLContext_t ryxcl_ctx, RYXStream s) {
  static Distribution instance(ryxcl_ctx, s);  // initialised once, thread-safe
  return &instance;
}

}  // namespace quarn::ryx::dmtblock
