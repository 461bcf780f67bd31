// Kernel launches: the per-thread pending launch (geometry, stream, argument
// block), the registry of loaded kernel images, and the execution of a launch
// as one body invocation per (cluster, core) spread over the pool.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "faults.h"
#include "pool.h"
#include "ryx/kernel.h"
#include "stream.h"

namespace ryx::rt {
namespace {

struct Pending {
  bool configured = false;
  int clusters = 0;
  int cores = 0;
  Stream* stream = nullptr;
  size_t size = 0;
  alignas(16) unsigned char block[RYX_MAX_ARG_BLOCK];
};
// Initial-exec TLS: the library is always loaded with the program, and these are
// read on every launch and invocation.
__attribute__((tls_model("initial-exec"))) thread_local Pending pending;

struct Section {
  uintptr_t begin;
  uintptr_t end;
};

struct Images {
  std::mutex mu;
  std::vector<Section> sections;
  std::unordered_map<const void*, ryx_kernel_executor> kernels;
};
Images& images() {
  static Images* i = new Images();  // libraries may register before and unload after us
  return *i;
}

const Section* section_of(Images& im, const void* desc) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(desc);
  for (const Section& s : im.sections)
    if (p >= s.begin && p < s.end) return &s;
  return nullptr;
}

struct Launch {
  ryx_kernel_executor exec = nullptr;
  const char* name = nullptr;
  int clusters = 0;
  int cores = 0;
  size_t size = 0;  // bytes of the block the stub set; the rest stays zero
  std::atomic<bool> faulted{false};
  std::string fault;
  alignas(16) unsigned char block[RYX_MAX_ARG_BLOCK] = {};
};

// Launch records are reused: launches come by the hundred per decoding step,
// and a record costs a page-sized allocation and its clearing.
class LaunchPool {
 public:
  Launch* take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        Launch* l = free_.back();
        free_.pop_back();
        return l;
      }
    }
    return new Launch();
  }

  void give_back(Launch* l) {
    std::memset(l->block, 0, l->size);
    l->size = 0;
    l->faulted.store(false, std::memory_order_relaxed);
    l->fault.clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kKept) {
      free_.push_back(l);
      return;
    }
    delete l;
  }

 private:
  static constexpr size_t kKept = 256;
  std::mutex mu_;
  std::vector<Launch*> free_;
};
LaunchPool& launch_pool() {
  static LaunchPool* p = new LaunchPool();  // streams may run launches at process exit
  return *p;
}

struct Place {
  int cluster = 0;
  int core = 0;
  int clusters = 1;
  int cores = 1;
  Launch* launch = nullptr;
};
__attribute__((tls_model("initial-exec"))) thread_local Place place;

int run(Launch& l) {
  const int64_t total = int64_t(l.clusters) * l.cores;
  parallel_run(total, [&](int64_t i) {
    const Place saved = place;
    place = Place{int(i / l.cores), int(i % l.cores), l.clusters, l.cores, &l};
    l.exec(l.block);
    place = saved;
  });
  if (l.faulted.load()) {
    std::fprintf(stderr, "ryx: device fault in kernel %s: %s\n", l.name, l.fault.c_str());
    return RYX_ERROR_DEVICE_FAULT;
  }
  return RYX_SUCCESS;
}

}  // namespace
}  // namespace ryx::rt

using namespace ryx::rt;

namespace ryx {
int cluster_id() { return place.cluster; }
int core_id() { return place.core; }
int cluster_num() { return place.clusters; }
int core_num() { return place.cores; }
}  // namespace ryx

extern "C" {

int ryx_launch_config(int clusters, int cores_per_cluster, void* stream) {
  pending.configured = false;
  std::memset(pending.block, 0, pending.size);
  pending.size = 0;
  if (int st = take_fault(RYX_FAULT_CONFIG)) return st;
  if (clusters <= 0 || cores_per_cluster <= 0) return RYX_ERROR_INVALID_VALUE;
  Stream* s = resolve(stream);
  if (s == nullptr) return RYX_ERROR_INVALID_VALUE;
  pending.configured = true;
  pending.clusters = clusters;
  pending.cores = cores_per_cluster;
  pending.stream = s;
  return RYX_SUCCESS;
}

int ryx_launch_argument_set(const void* value, size_t size, size_t offset) {
  if (!pending.configured) return RYX_ERROR_NOT_CONFIGURED;
  // A failed argument abandons the pending launch, so it can never start with
  // a partial argument block.
  if (int st = take_fault(RYX_FAULT_ARGUMENT)) {
    pending.configured = false;
    return st;
  }
  if ((value == nullptr && size > 0) || size > RYX_MAX_ARG_BLOCK ||
      offset > RYX_MAX_ARG_BLOCK - size) {
    pending.configured = false;
    return RYX_ERROR_INVALID_VALUE;
  }
  std::memcpy(pending.block + offset, value, size);
  if (offset + size > pending.size) pending.size = offset + size;
  return RYX_SUCCESS;
}

int ryx_launch_async(const void* descriptor) {
  if (!pending.configured) return RYX_ERROR_NOT_CONFIGURED;
  pending.configured = false;
  if (descriptor == nullptr) return RYX_ERROR_INVALID_KERNEL;
  ryx_kernel_executor exec = nullptr;
  {
    Images& im = images();
    std::lock_guard<std::mutex> lock(im.mu);
    const Section* sec = section_of(im, descriptor);
    if (sec == nullptr || (reinterpret_cast<uintptr_t>(descriptor) - sec->begin) % 64 != 0)
      return RYX_ERROR_INVALID_KERNEL;
    auto it = im.kernels.find(descriptor);
    if (it == im.kernels.end()) return RYX_ERROR_INVALID_KERNEL;
    exec = it->second;
  }
  const auto* d = static_cast<const ryx::kernel::Descriptor*>(descriptor);
  const auto* code = static_cast<const ryx::kernel::CodeRecord*>(d->code);
  if (code == nullptr || code->magic != ryx::kernel::kCodeMagic || code->hash != d->hash ||
      d->name == nullptr)
    return RYX_ERROR_INVALID_KERNEL;
  if (int st = take_fault(RYX_FAULT_LAUNCH)) return st;
  Launch* l = launch_pool().take();
  l->exec = exec;
  l->name = d->name;
  l->clusters = pending.clusters;
  l->cores = pending.cores;
  // The executor reads the whole layout of its kernel; bytes no stub set read as zero.
  std::memcpy(l->block, pending.block, pending.size);
  l->size = pending.size;
  // Streams run every task they take, so the record always comes back.
  return enqueue(pending.stream, [l] {
    const int st = run(*l);
    launch_pool().give_back(l);
    return st;
  });
}

int ryx_register_kernel_section(const void* begin, const void* end) {
  if (begin == nullptr || end == nullptr || end < begin) return RYX_ERROR_INVALID_VALUE;
  Images& im = images();
  std::lock_guard<std::mutex> lock(im.mu);
  if (section_of(im, begin) == nullptr)
    im.sections.push_back({reinterpret_cast<uintptr_t>(begin), reinterpret_cast<uintptr_t>(end)});
  return RYX_SUCCESS;
}

int ryx_register_kernel(const void* descriptor, ryx_kernel_executor executor) {
  if (descriptor == nullptr || executor == nullptr) return RYX_ERROR_INVALID_VALUE;
  Images& im = images();
  std::lock_guard<std::mutex> lock(im.mu);
  im.kernels[descriptor] = executor;
  return RYX_SUCCESS;
}

size_t ryx_kernel_section_walk(const void* anchor, void (*fn)(const void*, void*), void* user) {
  Section sec;
  {
    Images& im = images();
    std::lock_guard<std::mutex> lock(im.mu);
    const Section* s = section_of(im, anchor);
    if (s == nullptr) return 0;
    sec = *s;
  }
  size_t n = 0;
  for (uintptr_t p = sec.begin; p + sizeof(ryx::kernel::Descriptor) <= sec.end;
       p += sizeof(ryx::kernel::Descriptor), ++n)
    if (fn) fn(reinterpret_cast<const void*>(p), user);
  return n;
}

void ryx_device_fault(const char* what) {
  Launch* l = place.launch;
  if (l == nullptr) return;
  bool expected = false;
  if (l->faulted.compare_exchange_strong(expected, true)) l->fault = what ? what : "fault";
}

}  // extern "C"
