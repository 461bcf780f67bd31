#include "core/dist/distribution.h"

namespace quarn::ryx::dmtblock {
// Checks of a collective's tensors (defined below), failing at the caller's line.
static Tensor* usable(Tensor* t, int line);
static int64_t per_rank_count(RYXCLContext_t c, Tensor* send, Tensor* recv, int64_t ranks, int line);
static size_t count_of(const Tensor* t) { return size_t(t->numel()); }  // -1: a size it refuses

Distribution::Distribution(RYXCLContext_t c, RYXStream s) : ctx(c), stream(s) {}

void Distribution::all_reduce(Tensor* tensor, RYXCLOp op) {
  void* data = usable(tensor, __LINE__)->raw_data();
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
  void* data = usable(tensor, __LINE__)->raw_data();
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
  void* data = usable(tensor, __LINE__)->raw_data();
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
  void* data = usable(tensor, __LINE__)->raw_data();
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
// truncated); num_rank must be the world size. The receive tensor must have
// the send tensor's element type and room for num_rank parts.
void Distribution::all_to_all(Tensor* send_tensor, Tensor* recv_tensor, int64_t num_rank) {
  check(num_rank >= 1, __FILE__, __LINE__);
  const int64_t per_rank = per_rank_count(ctx, send_tensor, recv_tensor, num_rank, __LINE__);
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

// A tensor a collective reads or writes: present, and with no negative extent
// (whose product could pass for a count).
static Tensor* usable(Tensor* t, int line) {
  check(t != nullptr, __FILE__, line);
  check(dims_non_negative(t->shape()), __FILE__, line);
  return t;
}

// The elements all_to_all sends to each rank, after the checks that keep it
// inside both buffers: the rank count is the communicator's, the receive
// tensor has the send tensor's type and holds ranks parts.
static int64_t per_rank_count(RYXCLContext_t c, Tensor* send, Tensor* recv, int64_t ranks,
                              int line) {
  const int64_t sent = usable(send, line)->numel();
  const int64_t room = usable(recv, line)->numel();
  int world = 0;
  check_vocl(ryxcl_comm_size(c, &world), __FILE__, line);
  check(ranks == world, __FILE__, line);
  check(recv->dtype() == send->dtype(), __FILE__, line);
  const int64_t per_rank = sent / ranks;  // -1 (an overflowed count) stays refused below
  check(per_rank >= 0 && room >= 0 && per_rank * ranks <= room, __FILE__, line);
  return per_rank;
}

}  // namespace quarn::ryx::dmtblock
