// Broadcast for the engine, with an explicit communicator and a choice of
// output buffer.
#include <cstdint>

#include "core/dist/distribution.h"
#include "framework/float16.h"

namespace quarn::ryx::dmtblock {

// The root's numel(input) elements land in every rank's receive buffer
// (input's own in place, else output's). T only names the instantiation: the
// element type is input's DataType, so int8_t data moves as bytes and int16_t
// data as 2-byte values. A missing output when not in place is refused.
template <typename T>
int dmt_ryxcl_broadcast(RuntimeGuard* rt_guard, void* ryxcl_ctx, Tensor* input, Tensor* output,
                        bool inplace, int root) {
  const size_t count = wrapper_count(rt_guard, input, output, inplace, __FILE__, __LINE__);
  RYXStream stream = rt_guard->get_context()->get_stream();
  const RYXCLDataType type = dmt2VoclType(input->dtype());
  void* sendbuf = input->raw_data();
  void* recvbuf = inplace ? sendbuf : (output != nullptr ? output->raw_data() : nullptr);
  const int ret = ryxcl_broadcast(ryxcl_ctx,
                                  sendbuf,
                                  recvbuf,
                                  count,
                                  type,
                                  root,
                                  stream);
  check_vocl(ret, __FILE__, __LINE__);
  return ret;
}

template DMT_EXPORT int dmt_ryxcl_broadcast<float16>(RuntimeGuard*, void*, Tensor*, Tensor*, bool, int);
template DMT_EXPORT int dmt_ryxcl_broadcast<bfloat16>(RuntimeGuard*, void*, Tensor*, Tensor*, bool, int);
template DMT_EXPORT int dmt_ryxcl_broadcast<float>(RuntimeGuard*, void*, Tensor*, Tensor*, bool, int);
template DMT_EXPORT int dmt_ryxcl_broadcast<int8_t>(RuntimeGuard*, void*, Tensor*, Tensor*, bool, int);
template DMT_EXPORT int dmt_ryxcl_broadcast<int16_t>(RuntimeGuard*, void*, Tensor*, Tensor*, bool, int);
template DMT_EXPORT int dmt_ryxcl_broadcast<int32_t>(RuntimeGuard*, void*, Tensor*, Tensor*, bool, int);
template DMT_EXPORT int dmt_ryxcl_broadcast<int64_t>(RuntimeGuard*, void*, Tensor*, Tensor*, bool, int);

}  // namespace quarn::ryx::dmtblock
