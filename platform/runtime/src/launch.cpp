// Kernel launches: the per-thread pending launch (geometry, stream, argument
// block), the registry of loaded kernel images, and the execution of a launch
// as one body invocation per (cluster, core) spread over the pool.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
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

// A registered kernel: the executor runs one invocation, the runner (which
// kernels declared with RYX_KERNEL have) a strided piece of them.
struct Kernel {
  ryx_kernel_executor exec = nullptr;
  ryx_kernel_runner runner = nullptr;
};

// A launching thread's larger state, on the heap: initial-exec thread-locals
// come out of a small reserve when the library is loaded with dlopen, so
// they are kept to a few words.
struct ThreadState {
  alignas(16) unsigned char block[RYX_MAX_ARG_BLOCK] = {};
  // Recent executor lookups, valid while no registration happened since.
  struct Entry {
    const void* descriptor;
    Kernel kernel;
    uint64_t generation;
  };
  static constexpr size_t kEntries = 64;
  Entry cache[kEntries] = {};
};

struct Pending {
  bool configured = false;
  int clusters = 0;
  int cores = 0;
  Stream* stream = nullptr;
  size_t size = 0;
  ThreadState* state = nullptr;
};
// Initial-exec TLS: read on every launch and invocation.
__attribute__((tls_model("initial-exec"))) thread_local Pending pending;

// Frees the thread's state when the thread ends.
struct StateOwner {
  std::unique_ptr<ThreadState> state;
  ~StateOwner() { pending.state = nullptr; }
};

ThreadState& thread_state() {
  if (pending.state == nullptr) {
    thread_local StateOwner owner;
    if (owner.state == nullptr) owner.state = std::make_unique<ThreadState>();
    pending.state = owner.state.get();
  }
  return *pending.state;
}

struct Section {
  uintptr_t begin;
  uintptr_t end;
};

struct Images {
  std::mutex mu;
  std::vector<Section> sections;
  std::unordered_map<const void*, Kernel> kernels;
  // Counts registrations (under mu): a thread's cached lookups stand while
  // it is unchanged.
  std::atomic<uint64_t> generation{1};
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

// The executor of a registered, aligned descriptor, or null. Each thread
// keeps its recent lookups, valid while no registration happened since.
Kernel kernel_of(ThreadState& state, const void* descriptor) {
  Images& im = images();
  const uint64_t generation = im.generation.load(std::memory_order_acquire);
  ThreadState::Entry& e =
      state.cache[(reinterpret_cast<uintptr_t>(descriptor) / 64) % ThreadState::kEntries];
  if (e.descriptor == descriptor && e.generation == generation) return e.kernel;
  std::lock_guard<std::mutex> lock(im.mu);
  const Section* sec = section_of(im, descriptor);
  if (sec == nullptr || (reinterpret_cast<uintptr_t>(descriptor) - sec->begin) % 64 != 0)
    return {};
  auto it = im.kernels.find(descriptor);
  if (it == im.kernels.end() || it->second.exec == nullptr) return {};
  e = ThreadState::Entry{descriptor, it->second, im.generation.load(std::memory_order_relaxed)};
  return e.kernel;
}

struct Launch {
  ryx_kernel_executor exec = nullptr;
  ryx_kernel_runner runner = nullptr;
  const char* name = nullptr;
  int clusters = 0;
  int cores = 0;
  size_t size = 0;  // bytes of the block the stub set; the rest stays zero
  std::atomic<bool> faulted{false};
  // The first invocation from which on, as a kernel said, none has work.
  std::atomic<int64_t> idle_from{INT64_MAX};
  std::string fault;
  int kept = -1;  // index among the launch pool's kept records, or -1
  alignas(16) unsigned char block[RYX_MAX_ARG_BLOCK] = {};
};

// Launch records are reused: launches come by the hundred per decoding step,
// and a record costs a page-sized allocation and its clearing. The records
// kept are a fixed set taken and given back through a lock-free stack of
// their indices (the head carries a count of its changes, so a record taken
// and given back meanwhile cannot fool a taker); records beyond the set are
// allocated and freed.
class LaunchPool {
 public:
  LaunchPool() {
    for (auto& n : next_) n.store(kNone, std::memory_order_relaxed);
  }

  Launch* take() {
    uint64_t head = head_.load(std::memory_order_acquire);
    while (uint32_t(head) != kNone) {
      const uint32_t i = uint32_t(head);
      const uint64_t after = (head & ~uint64_t(0xffffffffu)) + (uint64_t(1) << 32) +
                             next_[i].load(std::memory_order_relaxed);
      if (head_.compare_exchange_weak(head, after, std::memory_order_acquire,
                                      std::memory_order_acquire))
        return records_[i];
    }
    const uint32_t made = made_.fetch_add(1, std::memory_order_relaxed);
    Launch* l = new Launch();
    if (made < kKept) {
      l->kept = int(made);
      records_[made] = l;
    } else {
      made_.fetch_sub(1, std::memory_order_relaxed);
    }
    return l;
  }

  void give_back(Launch* l) {
    std::memset(l->block, 0, l->size);
    l->size = 0;
    l->faulted.store(false, std::memory_order_relaxed);
    l->idle_from.store(INT64_MAX, std::memory_order_relaxed);
    l->fault.clear();
    if (l->kept < 0) {
      delete l;
      return;
    }
    const uint32_t i = uint32_t(l->kept);
    uint64_t head = head_.load(std::memory_order_relaxed);
    uint64_t after;
    do {
      next_[i].store(uint32_t(head), std::memory_order_relaxed);
      after = (head & ~uint64_t(0xffffffffu)) + (uint64_t(1) << 32) + i;
    } while (!head_.compare_exchange_weak(head, after, std::memory_order_release,
                                          std::memory_order_relaxed));
  }

 private:
  static constexpr uint32_t kKept = 256;
  static constexpr uint32_t kNone = 0xffffffffu;
  std::atomic<uint64_t> head_{kNone};  // changes << 32 | index of the top record
  std::atomic<uint32_t> next_[kKept];
  Launch* records_[kKept] = {};
  std::atomic<uint32_t> made_{0};
};
LaunchPool& launch_pool() {
  static LaunchPool* p = new LaunchPool();  // streams may run launches at process exit
  return *p;
}

using ::ryx::detail::place;

int run(Launch& l) {
  const int64_t cores = l.cores;
  const auto piece = [&](int64_t first, int64_t count, int64_t stride) {
    const Place saved = place;
    place = Place{0, 0, l.clusters, l.cores, &l, &l.idle_from, false};
    if (l.runner != nullptr) {
      l.runner(l.block, first, count, stride);
    } else {
      // Invocations come in strided pieces: the place of each follows from
      // the first one's by adding the stride, without a division each.
      int64_t cluster = first / cores, core = first % cores;
      const int64_t step_cluster = stride / cores, step_core = stride % cores;
      for (int64_t k = 0; k < count && !place.idle; ++k) {
        place.cluster = int(cluster);
        place.core = int(core);
        l.exec(l.block);
        cluster += step_cluster;
        core += step_core;
        if (core >= cores) {
          core -= cores;
          ++cluster;
        }
      }
    }
    // A hold an invocation asked for (ryx::hold_alone_phase) is the pool's to
    // read once the piece returns, as a hold of the caller's own first index
    // is: the launch's first invocation holding is what makes the pool share
    // the rest at once and wake every sleeper it has invocations for.
    const bool held = place.held;
    place = saved;
    place.held = place.held || held;
  };
  RangeFn fn = range_fn(piece);
  fn.limit = &l.idle_from;
  parallel_ranges(int64_t(l.clusters) * cores, fn);
  if (l.faulted.load()) {
    std::fprintf(stderr, "ryx: device fault in kernel %s: %s\n", l.name, l.fault.c_str());
    return RYX_ERROR_DEVICE_FAULT;
  }
  return RYX_SUCCESS;
}

}  // namespace
}  // namespace ryx::rt

using namespace ryx::rt;

namespace ryx::detail {
RYX_RT_API thread_local constinit Place place __attribute__((tls_model("initial-exec"))) = {
    0, 0, 1, 1, nullptr, nullptr, false};
}  // namespace ryx::detail

extern "C" {

int ryx_launch_config(int clusters, int cores_per_cluster, void* stream) {
  pending.configured = false;
  std::memset(thread_state().block, 0, pending.size);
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
  std::memcpy(pending.state->block + offset, value, size);  // configured: the state exists
  if (offset + size > pending.size) pending.size = offset + size;
  return RYX_SUCCESS;
}

int ryx_launch_async(const void* descriptor) {
  if (!pending.configured) return RYX_ERROR_NOT_CONFIGURED;
  pending.configured = false;
  if (descriptor == nullptr) return RYX_ERROR_INVALID_KERNEL;
  const Kernel kernel = kernel_of(*pending.state, descriptor);
  if (kernel.exec == nullptr) return RYX_ERROR_INVALID_KERNEL;
  const auto* d = static_cast<const ryx::kernel::Descriptor*>(descriptor);
  const auto* code = static_cast<const ryx::kernel::CodeRecord*>(d->code);
  if (code == nullptr || code->magic != ryx::kernel::kCodeMagic || code->hash != d->hash ||
      d->name == nullptr)
    return RYX_ERROR_INVALID_KERNEL;
  if (int st = take_fault(RYX_FAULT_LAUNCH)) return st;
  Launch* l = launch_pool().take();
  l->exec = kernel.exec;
  l->runner = kernel.runner;
  l->name = d->name;
  l->clusters = pending.clusters;
  l->cores = pending.cores;
  // The executor reads the whole layout of its kernel; bytes no stub set read as zero.
  std::memcpy(l->block, pending.state->block, pending.size);
  l->size = pending.size;
  // Streams run every task they take, so the record always comes back.
  return enqueue(pending.stream, [l] {
    const int st = run(*l);
    launch_pool().give_back(l);
    return st;
  }, true);
}

int ryx_register_kernel_section(const void* begin, const void* end) {
  if (begin == nullptr || end == nullptr || end < begin) return RYX_ERROR_INVALID_VALUE;
  Images& im = images();
  std::lock_guard<std::mutex> lock(im.mu);
  if (section_of(im, begin) == nullptr)
    im.sections.push_back({reinterpret_cast<uintptr_t>(begin), reinterpret_cast<uintptr_t>(end)});
  im.generation.fetch_add(1, std::memory_order_release);
  return RYX_SUCCESS;
}

int ryx_register_kernel(const void* descriptor, ryx_kernel_executor executor) {
  if (descriptor == nullptr || executor == nullptr) return RYX_ERROR_INVALID_VALUE;
  Images& im = images();
  std::lock_guard<std::mutex> lock(im.mu);
  im.kernels[descriptor].exec = executor;
  im.generation.fetch_add(1, std::memory_order_release);
  return RYX_SUCCESS;
}

int ryx_register_kernel_runner(const void* descriptor, ryx_kernel_runner runner) {
  if (descriptor == nullptr || runner == nullptr) return RYX_ERROR_INVALID_VALUE;
  Images& im = images();
  std::lock_guard<std::mutex> lock(im.mu);
  im.kernels[descriptor].runner = runner;
  im.generation.fetch_add(1, std::memory_order_release);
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
  Launch* l = static_cast<Launch*>(place.launch);
  if (l == nullptr) return;
  bool expected = false;
  if (l->faulted.compare_exchange_strong(expected, true)) l->fault = what ? what : "fault";
}

}  // extern "C"
