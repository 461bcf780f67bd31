// All-reduce (sum) for the engine, with an explicit communicator and a choice
// of output buffer.
#include <cstddef>

#include "core/dist/distribution.h"
#include "framework/float16.h"

namespace quarn::ryx::dmtblock {

// The ranks' numel(input) elements are summed; the sum replaces input in
// place, or lands in output while input is only read. T only names the
// instantiation: the element type is input's DataType, and the stream is the
// one of the guard's context. A missing output when not in place is refused
// by the collective library as a null buffer.
template <typename T>
int dmt_all_reduce(RuntimeGuard* rt_guard, void* ryxcl_ctx, Tensor* input, Tensor* output, bool inplace) {
  const size_t count = wrapper_count(rt_guard, input, output, inplace, __FILE__, __LINE__);
  RYXStream stream = rt_guard->get_context()->get_stream();
  const RYXCLDataType type = dmt2VoclType(input->dtype());
  void* sendbuf = input->raw_data();
  // output is not read in place.
  void* recvbuf = inplace ? sendbuf : (output != nullptr ? output->raw_data() : nullptr);
  const int ret = ryxcl_all_reduce(ryxcl_ctx,
                                   sendbuf,
                                   recvbuf,
                                   count,
                                   type,
                                   RYXCL_ADD,
                                   stream);
  check_vocl(ret, __FILE__, __LINE__);
  return ret;
}

template DMT_EXPORT int dmt_all_reduce<float16>(RuntimeGuard*, void*, Tensor*, Tensor*, bool);

}  // namespace quarn::ryx::dmtblock
