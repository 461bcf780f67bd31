// Loads each library named on the command line with dlopen into a process
// that was not linked with them (as an engine that loads the libraries at run
// time does), then starts and waits for one copy on the device's default
// stream through the loaded runtime. Exit status 0 when all of it worked.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "ryx/runtime.h"  // types and constants only: nothing here links with it

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIBRARY...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i)
    if (dlopen(argv[i], RTLD_NOW | RTLD_LOCAL) == nullptr) {
      std::fprintf(stderr, "dlopen %s: %s\n", argv[i], dlerror());
      return 1;
    }
  // The runtime was loaded with the first library (or is it).
  void* rt = dlopen("libryxrt.so.2", RTLD_NOW | RTLD_NOLOAD);
  if (rt == nullptr) {
    std::fprintf(stderr, "the runtime is not loaded: %s\n", dlerror());
    return 1;
  }
  auto rt_malloc = reinterpret_cast<decltype(&ryx_malloc)>(dlsym(rt, "ryx_malloc"));
  auto rt_memcpy_async =
      reinterpret_cast<decltype(&ryx_memcpy_async)>(dlsym(rt, "ryx_memcpy_async"));
  auto rt_wait = reinterpret_cast<decltype(&ryx_wait)>(dlsym(rt, "ryx_wait"));
  if (rt_malloc == nullptr || rt_memcpy_async == nullptr || rt_wait == nullptr) {
    std::fprintf(stderr, "runtime entry missing\n");
    return 1;
  }
  void* dev = nullptr;
  const char text[] = "loaded at run time";
  char back[sizeof text] = {};
  if (rt_malloc(&dev, sizeof text, RYX_MEM_GM) != 0 ||
      rt_memcpy_async(dev, text, sizeof text, RYX_HOST_TO_DEVICE, nullptr) != 0 ||
      rt_memcpy_async(back, dev, sizeof text, RYX_DEVICE_TO_HOST, nullptr) != 0 ||
      rt_wait(nullptr) != 0 || std::strcmp(back, text) != 0) {
    std::fprintf(stderr, "the copy through the loaded runtime failed\n");
    return 1;
  }
  return 0;
}
