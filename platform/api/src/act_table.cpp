/*
 * Builds a sigmoid lookup table on the first request, keeps it in memory matching the context's
 * device type, and frees it in the destructor. Later calls hand back the same pointer, which the
 * table object still owns.
 */
#include <cmath>
#include <cstdlib>
#include <vector>

#include "ryx/runtime.h"
#include "ryxapi/context.h"
#include "ryxapi/copy.h"

namespace quarn::ryx::api {

template <int N>
int RYX3ActTable::get_sigmoid_table(std::tuple<float*, unsigned>* table) {
  if (table == nullptr || ctx_ == nullptr) return RYX_ERROR_INVALID_VALUE;
  if (sigmoid_ == nullptr) {
    std::vector<float> host(kSigmoidLength);
    for (unsigned i = 0; i < kSigmoidLength; ++i) {
      const double x = double(kSigmoidLo) + double(i) * double(kSigmoidStep);
      host[i] = float(1.0 / (1.0 + std::exp(-x)));
    }
    const size_t bytes = host.size() * sizeof(float);
    void* p = nullptr;
    if (ctx_->_dev.type_ == CPU) {
      p = std::malloc(bytes);
      if (p == nullptr) return RYX_ERROR_OUT_OF_MEMORY;
    } else {
      const int dev = ctx_->_dev.type_ == RYX2 ? RYX_DEVICE_RYX2 : RYX_DEVICE_RYX3;
      if (int st = ryx_malloc_on(dev, &p, bytes, RYX_MEM_GM)) return st;
    }
    // On a failed copy the block is released and sigmoid_ stays null, so the next call builds the
    // table again.
    if (int st = do_host2device(ctx_, host.data(), p, int64_t(bytes))) {
      if (ctx_->_dev.type_ == CPU) std::free(p); else ryx_free(p);
      return st;
    }
    sigmoid_ = static_cast<float*>(p);
  }
  *table = {sigmoid_, kSigmoidLength};
  return 0;
}

template RYXAPI_EXPORT int RYX3ActTable::get_sigmoid_table<1>(std::tuple<float*, unsigned>*);

// The choice of deallocator repeats the device test made at allocation, so ctx_ must still be
// alive here.
RYX3ActTable::~RYX3ActTable() {
  if (sigmoid_ == nullptr) return;
  if (ctx_->_dev.type_ == CPU) std::free(sigmoid_); else ryx_free(sigmoid_);
}

}  // namespace quarn::ryx::api
