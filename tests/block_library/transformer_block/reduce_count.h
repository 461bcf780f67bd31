// Counts the all-reduces the libraries ask the collective library for, by
// the element type they move: the test executable defines ryxcl_all_reduce
// itself (it exports its symbols), counts, and forwards to the library's.
// The GEMM library's fused sums move float products; a layer's explicit sums
// move its 16-bit hidden state.
#pragma once

#include <dlfcn.h>

#include <atomic>

#include "ryxcl/ryxcl.h"

namespace layer_test {

struct ReduceCount {
  std::atomic<int> wide{0};    // RYXCL_FLOAT
  std::atomic<int> narrow{0};  // 16-bit types
  void reset() {
    wide = 0;
    narrow = 0;
  }
};

inline ReduceCount& reduces() {
  static ReduceCount c;
  return c;
}

}  // namespace layer_test

extern "C" RYXCLResult_t ryxcl_all_reduce(RYXCLContext_t comm, const void* sendbuf, void* recvbuf,
                                          size_t count, RYXCLDataType type, RYXCLOp op,
                                          RYXStream stream) {
  using Fn = RYXCLResult_t (*)(RYXCLContext_t, const void*, void*, size_t, RYXCLDataType, RYXCLOp,
                               RYXStream);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ryxcl_all_reduce"));
  if (type == RYXCL_FLOAT) ++layer_test::reduces().wide;
  else ++layer_test::reduces().narrow;
  return next(comm, sendbuf, recvbuf, count, type, op, stream);
}
