// The launch calls of the device runtime, recorded and forwarded.
#include "launch_spy.h"

#include <dlfcn.h>

namespace {

// RTLD_NEXT finds the definition after this one in the search order, the runtime's own; calling
// the function by its name would come straight back here and recurse.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ryx_launch_config(int clusters, int cores_per_cluster,
                                                             void* stream) {
  static auto forward = next<int (*)(int, int, void*)>("ryx_launch_config");
  // A start that failed half way leaves its arguments in pending, so each configuration begins
  // with an empty record.
  spy::pending() = spy::Launch{};
  spy::pending().clusters = clusters;
  spy::pending().cores = cores_per_cluster;
  return forward(clusters, cores_per_cluster, stream);
}

__attribute__((visibility("default"))) int ryx_launch_argument_set(const void* value, size_t size,
                                                                   size_t offset) {
  static auto forward = next<int (*)(const void*, size_t, size_t)>("ryx_launch_argument_set");
  const int st = forward(value, size, offset);
  if (st == 0) {
    auto& a = spy::pending().args;
    // The block grows to the furthest byte set: eight bytes at offset 32 make it 40 long, in
    // whatever order arguments arrive.
    if (a.size() < offset + size) a.resize(offset + size);
    std::memcpy(a.data() + offset, value, size);
  }
  return st;
}

__attribute__((visibility("default"))) int ryx_launch_async(const void* descriptor) {
  static auto forward = next<int (*)(const void*)>("ryx_launch_async");
  const int st = forward(descriptor);
  // Only a start the runtime accepted is listed, as a copy that later configurations cannot
  // change.
  if (st == 0) {
    const auto* d = static_cast<const ryx::kernel::Descriptor*>(descriptor);
    spy::pending().descriptor = descriptor;
    spy::pending().name = d->name;
    spy::pending().kind = d->kind;
    spy::started().push_back(spy::pending());
  }
  return st;
}

}  // extern "C"
