// Device memory: one arena per (device type, memory kind), reserved at the
// device's own addresses on first use and committed page by page when touched,
// in 2 MiB pages where the host has them to give. Each arena has a best-fit
// allocator that coalesces free neighbours.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "faults.h"
#include "memory.h"
#include "ryx/runtime.h"
#include "settings.h"

namespace ryx::rt {
namespace {

constexpr size_t kAlign = RYX_MEM_ALIGN;
// Freed blocks at least this large give their pages back to the host.
constexpr size_t kReleaseBytes = size_t(64) << 20;
// The host's large page. Kernels stream over caches and weights of hundreds
// of megabytes, often in scattered rows (paged caches), where 4 KiB pages
// miss the TLB on nearly every row; large pages are also committed on first
// touch in a fraction of the time.
constexpr uintptr_t kLargePage = uintptr_t(2) << 20;

// AddressSanitizer's x86-64 layout: the shadow byte of address a is at
// (a >> 3) + kAsanShadowOffset, and the device's addresses fall in the gap
// between its low and high shadow. Run with protect_shadow_gap=0, it maps
// the gap's own shadow (inside the gap) and leaves the rest of the gap free.
constexpr uintptr_t kAsanShadowOffset = 0x7fff8000;
constexpr uintptr_t kAsanGapBegin = 0x00008fff7000;
constexpr uintptr_t kAsanGapEnd = 0x02008fff7000;
constexpr uintptr_t asan_shadow(uintptr_t a) { return (a >> 3) + kAsanShadowOffset; }

// True when every mapping of the process that overlaps [lo, hi) is private
// anonymous read-write memory, as the sanitizer's unprotected gap shadow is;
// false (with a line on standard error) for anything else.
bool only_anonymous_memory(uintptr_t lo, uintptr_t hi) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  bool ok = true;
  char line[512];
  while (ok && std::fgets(line, sizeof line, maps) != nullptr) {
    uintptr_t begin = 0, end = 0;
    char perms[8] = {};
    unsigned long long offset = 0, inode = 0;
    char dev[32] = {};
    int path_at = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %llx %31s %llu %n", &begin, &end, perms,
                    &offset, dev, &inode, &path_at) < 6)
      continue;
    if (end <= lo || begin >= hi) continue;
    const bool anonymous = inode == 0 && (line[path_at] == '\0' || line[path_at] == '\n');
    if (std::strncmp(perms, "rw-p", 4) != 0 || !anonymous) {
      std::fprintf(stderr,
                   "ryx: cannot place device memory over %#" PRIxPTR "-%#" PRIxPTR " (%s)%s\n",
                   begin, end, perms,
                   perms[0] == '-' ? ": run with ASAN_OPTIONS=protect_shadow_gap=0" : "");
      ok = false;
    }
  }
  std::fclose(maps);
  return ok;
}

class Arena {
 public:
  Arena(uintptr_t base, size_t size) : base_(base), size_(size) {}

  int reserve() {
    std::lock_guard<std::mutex> lock(mu_);
    return reserve_locked();
  }

  int allocate(size_t bytes, void** out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (int st = reserve_locked()) return st;
    const size_t need = bytes == 0 ? kAlign : (bytes + kAlign - 1) / kAlign * kAlign;
    if (need < bytes) return RYX_ERROR_OUT_OF_MEMORY;
    auto it = by_size_.lower_bound(need);
    if (it == by_size_.end()) return RYX_ERROR_OUT_OF_MEMORY;
    const size_t block = it->first;
    const uintptr_t at = it->second;
    by_size_.erase(it);
    by_addr_.erase(at);
    if (block > need) insert_free(at + need, block - need);
    used_.emplace(at, need);
    free_bytes_ -= need;
    *out = reinterpret_cast<void*>(at);
    return RYX_SUCCESS;
  }

  int release(uintptr_t at) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = used_.find(at);
    if (it == used_.end()) return RYX_ERROR_INVALID_POINTER;
    size_t bytes = it->second;
    used_.erase(it);
    free_bytes_ += bytes;
    if (bytes >= kReleaseBytes) give_back(at, bytes);
    // Merge with the free neighbours on both sides.
    auto next = by_addr_.lower_bound(at);
    if (next != by_addr_.end() && next->first == at + bytes) {
      bytes += next->second;
      erase_free(next);
    }
    auto prev = by_addr_.lower_bound(at);
    if (prev != by_addr_.begin()) {
      --prev;
      if (prev->first + prev->second == at) {
        at = prev->first;
        bytes += prev->second;
        erase_free(prev);
      }
    }
    insert_free(at, bytes);
    return RYX_SUCCESS;
  }

  bool contains(uintptr_t p, size_t bytes) const {
    if (!reserved_.load(std::memory_order_acquire)) return false;
    return p >= base_ && bytes <= size_ && p - base_ <= size_ - bytes;
  }
  uintptr_t base() const { return base_; }
  size_t size() const { return size_; }

  // Before the first use: keep only the first `size` bytes (whole pages), and
  // map them over whatever anonymous memory already lies there.
  void fit(size_t size) {
    size_ = std::min(size_, size & ~size_t(4095));
    over_existing_ = true;
  }
  size_t free_bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return reserved_ ? free_bytes_ : size_;
  }

 private:
  int reserve_locked() {
    if (reserved_) return RYX_SUCCESS;
    if (failed_) return RYX_ERROR_RESERVE_FAILED;
    void* want = reinterpret_cast<void*>(base_);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE;
    if (over_existing_) {
      if (size_ == 0 || !only_anonymous_memory(base_, base_ + size_)) {
        std::fprintf(stderr, "ryx: no device memory at %#lx under the sanitizer's layout\n",
                     static_cast<unsigned long>(base_));
        failed_ = true;
        return RYX_ERROR_RESERVE_FAILED;
      }
      flags = (flags & ~MAP_FIXED_NOREPLACE) | MAP_FIXED;
    }
    void* got = mmap(want, size_, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (got != want) {
      // Kernels without MAP_FIXED_NOREPLACE may place the mapping elsewhere.
      if (got != MAP_FAILED) munmap(got, size_);
      std::fprintf(stderr, "ryx: cannot reserve device memory at %#lx (%zu bytes): %s\n",
                   static_cast<unsigned long>(base_), size_,
                   got == MAP_FAILED ? std::strerror(errno) : "address taken");
      failed_ = true;
      return RYX_ERROR_RESERVE_FAILED;
    }
    // A request: where the host gives no huge pages (none configured, or
    // switched off), the arena is committed in 4 KiB pages.
    madvise(got, size_, MADV_HUGEPAGE);
    insert_free(base_, size_);
    free_bytes_ = size_;
    reserved_.store(true, std::memory_order_release);
    return RYX_SUCCESS;
  }

  void insert_free(uintptr_t at, size_t bytes) {
    by_addr_.emplace(at, bytes);
    by_size_.emplace(bytes, at);
  }
  void erase_free(std::map<uintptr_t, size_t>::iterator it) {
    auto range = by_size_.equal_range(it->second);
    for (auto s = range.first; s != range.second; ++s) {
      if (s->second == it->first) {
        by_size_.erase(s);
        break;
      }
    }
    by_addr_.erase(it);
  }
  // Only the large pages that lie wholly inside the block: releasing part of
  // one would split it, and the neighbour that keeps the rest would run on
  // 4 KiB pages from then on. The partial pages at the ends stay committed.
  static void give_back(uintptr_t at, size_t bytes) {
    const uintptr_t lo = (at + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t hi = (at + bytes) & ~(kLargePage - 1);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
  }

  const uintptr_t base_;
  size_t size_;
  bool over_existing_ = false;
  std::mutex mu_;
  // Written under mu_, read without it by contains(): pointer checks of other
  // threads may run while the first allocation reserves the arena.
  std::atomic<bool> reserved_{false};
  bool failed_ = false;
  size_t free_bytes_ = 0;
  std::map<uintptr_t, size_t> by_addr_;
  std::multimap<size_t, uintptr_t> by_size_;
  std::unordered_map<uintptr_t, size_t> used_;
};

struct Arenas {
  Arena ryx3_gm;
  Arena ryx3_l3;
  Arena ryx2_gm;
  Arena ryx2_l3;

  Arenas()
      : ryx3_gm(0x4000000000ull, settings().gm_arena_bytes),
        ryx3_l3(0x90000000ull, size_t(96) << 20),
        // The RYX2 global range is 32 GiB wide; the arena takes what the setting allows.
        ryx2_gm(0x800000000ull, std::min<size_t>(settings().gm_arena_bytes, size_t(32) << 30)),
        ryx2_l3(0xC0000000ull, size_t(64) << 20) {
    if (settings().asan_arenas) fit_to_asan_layout();
  }

  // Under AddressSanitizer every access first reads the shadow of its
  // address, so no arena may hold the shadow of an arena (its own included):
  // each keeps what lies below the first such shadow, and what lies in the
  // shadow gap.
  void fit_to_asan_layout() {
    const std::initializer_list<Arena*> all = {&ryx3_gm, &ryx3_l3, &ryx2_gm, &ryx2_l3};
    for (Arena* a : all) {
      if (a->base() < kAsanGapBegin || a->base() >= kAsanGapEnd) a->fit(0);
      else a->fit(std::min<size_t>(a->size(), kAsanGapEnd - a->base()));
    }
    // Shrinking only takes overlaps away, so one pass over the pairs suffices.
    for (Arena* a : all) {
      for (const Arena* b : all) {
        if (b->size() == 0 || a->size() == 0) continue;
        const uintptr_t lo = asan_shadow(b->base());
        const uintptr_t hi = asan_shadow(b->base() + b->size() - 1) + 1;
        if (lo < a->base() + a->size() && hi > a->base()) a->fit(lo > a->base() ? lo - a->base() : 0);
      }
    }
  }

  Arena* find(int device_type, int kind) {
    if (device_type == RYX_DEVICE_RYX3) return kind == RYX_MEM_GM ? &ryx3_gm : kind == RYX_MEM_L3 ? &ryx3_l3 : nullptr;
    if (device_type == RYX_DEVICE_RYX2) return kind == RYX_MEM_GM ? &ryx2_gm : kind == RYX_MEM_L3 ? &ryx2_l3 : nullptr;
    return nullptr;
  }
  Arena* owner(uintptr_t p, size_t bytes) {
    for (Arena* a : {&ryx3_gm, &ryx3_l3, &ryx2_gm, &ryx2_l3})
      if (a->contains(p, bytes)) return a;
    return nullptr;
  }
};

Arenas& arenas() {
  static Arenas* a = new Arenas();  // never destroyed: blocks may outlive static teardown
  return *a;
}

}  // namespace

bool is_device_range(const void* p, size_t bytes) {
  return arenas().owner(reinterpret_cast<uintptr_t>(p), bytes == 0 ? 1 : bytes) != nullptr;
}

}  // namespace ryx::rt

using namespace ryx::rt;

extern "C" {

int ryx_malloc_on(int device_type, void** ptr, size_t bytes, int kind) {
  if (ptr == nullptr) return RYX_ERROR_INVALID_VALUE;
  *ptr = nullptr;
  Arena* a = arenas().find(device_type, kind);
  if (a == nullptr) return RYX_ERROR_INVALID_DEVICE;
  if (int st = take_fault(RYX_FAULT_MALLOC)) return st;
  return a->allocate(bytes, ptr);
}

int ryx_malloc(void** ptr, size_t bytes, int kind) {
  return ryx_malloc_on(RYX_DEVICE_RYX3, ptr, bytes, kind);
}

int ryx_free(void* ptr) {
  if (ptr == nullptr) return RYX_SUCCESS;
  const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  Arena* a = arenas().owner(p, 1);
  if (a == nullptr) return RYX_ERROR_INVALID_POINTER;
  return a->release(p);
}

size_t ryx_arena_free_bytes(int device_type, int kind) {
  Arena* a = arenas().find(device_type, kind);
  return a == nullptr ? 0 : a->free_bytes();
}

int ryx_arena_range(int device_type, int kind, uintptr_t* base, size_t* size) {
  Arena* a = arenas().find(device_type, kind);
  if (a == nullptr) return RYX_ERROR_INVALID_DEVICE;
  if (int st = a->reserve()) return st;
  if (base) *base = a->base();
  if (size) *size = a->size();
  return RYX_SUCCESS;
}

int ryx_is_device_range(const void* ptr, size_t bytes) {
  return is_device_range(ptr, bytes) ? 1 : 0;
}

}  // extern "C"
