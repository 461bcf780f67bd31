/*
 * Stands in for the runtime's three launch calls, forwards each to the real one and keeps what was
 * passed. A configuration opens a pending launch for the calling thread, accepted arguments fill
 * its block, and a successful start copies it into the shared list. The calls must therefore come
 * in that order on one thread.
 */
#include "launch_spy.h"

#include <dlfcn.h>

#include <mutex>

#include "ryx/kernel.h"

namespace launch_spy {
namespace {

struct Pending {
  int clusters = 0;
  int cores = 0;
  std::vector<unsigned char> block;
};
// Per thread, so that launches being prepared on different threads do not mix their arguments.
thread_local Pending pending;

std::mutex mu;
std::vector<Launch> started;
int tries = 0;

template <class F>
F next(const char* name) {
  // RTLD_NEXT skips this executable's own definition; an ordinary lookup would find the wrapper
  // again and recurse without end.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

std::vector<ImageKernel> image_of(const void* descriptor) {
  std::vector<ImageKernel> kernels;
  ryx_kernel_section_walk(
      descriptor,
      [](const void* p, void* user) {
        const auto* d = static_cast<const ryx::kernel::Descriptor*>(p);
        if (d->name != nullptr) static_cast<std::vector<ImageKernel>*>(user)->push_back({d->name, d->kind});
      },
      &kernels);
  return kernels;
}

const std::vector<Launch>& launches() { return started; }
int attempts() {
  std::lock_guard<std::mutex> lock(mu);
  return tries;
}
void clear() {
  std::lock_guard<std::mutex> lock(mu);
  started.clear();
  tries = 0;
}

}  // namespace launch_spy

using namespace launch_spy;

extern "C" __attribute__((visibility("default"))) int ryx_launch_config(int clusters, int cores,
                                                                       void* stream) {
  static auto real = next<int (*)(int, int, void*)>("ryx_launch_config");
  // Replacing the whole record drops arguments left from the previous launch.
  pending = Pending{clusters, cores, {}};
  return real(clusters, cores, stream);
}

extern "C" __attribute__((visibility("default"))) int ryx_launch_argument_set(const void* value,
                                                                             size_t size,
                                                                             size_t offset) {
  static auto real = next<int (*)(const void*, size_t, size_t)>("ryx_launch_argument_set");
  {
    std::lock_guard<std::mutex> lock(mu);
    ++tries;
  }
  const int st = real(value, size, offset);
  if (st == 0 && value != nullptr) {
    // Arguments may arrive in any order, so the block only grows. Setting 4 bytes at offset 8
    // makes it 12 bytes long, with zeros in any gap.
    if (pending.block.size() < offset + size) pending.block.resize(offset + size);
    std::memcpy(pending.block.data() + offset, value, size);
  }
  return st;
}

extern "C" __attribute__((visibility("default"))) int ryx_launch_async(const void* descriptor) {
  static auto real = next<int (*)(const void*)>("ryx_launch_async");
  const int st = real(descriptor);
  std::lock_guard<std::mutex> lock(mu);
  ++tries;
  if (st == 0) {
    const auto* d = static_cast<const ryx::kernel::Descriptor*>(descriptor);
    started.push_back(
        {descriptor, d->name ? d->name : "", d->kind, pending.clusters, pending.cores, pending.block});
  }
  return st;
}
