// All-gather for the engine, with an explicit communicator and a choice of
// output buffer.
#include <cstddef>

#include "core/dist/distribution.h"
#include "framework/float16.h"

namespace quarn::ryx::dmtblock {

// Each rank sends numel(input) elements; the receive buffer (input's own
// buffer in place, else output's) gets size x numel(input) elements, the
// ranks' parts in rank order. T only names the instantiation: the element
// type is input's DataType. A missing output when not in place is refused by
// the collective library as a null buffer.
template <typename T>
int dmt_all_gather(RuntimeGuard* rt_guard, void* ryxcl_ctx, Tensor* input, Tensor* output, bool inplace) {
  const size_t count = wrapper_count(rt_guard, input, output, inplace, __FILE__, __LINE__);
  RYXStream stream = rt_guard->get_context()->get_stream();
  const RYXCLDataType type = dmt2VoclType(input->dtype());
  void* sendbuf = input->raw_data();
  void* recvbuf = inplace ? sendbuf : (output != nullptr ? output->raw_data() : nullptr);
  const int ret = ryxcl_all_gather(ryxcl_ctx,
                                   sendbuf,
                                   count,
                                   recvbuf,
                                   type,
                                   stream);
  check_vocl(ret, __FILE__, __LINE__);
  return ret;
}

template DMT_EXPORT int dmt_all_gather<float16>(RuntimeGuard*, void*, Tensor*, Tensor*, bool);

}  // namespace quarn::ryx::dmtblock
