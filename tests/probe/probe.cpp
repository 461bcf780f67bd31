/*
 * Gives tests a context and buffers whose bytes are all remembered, and keeps a table of rows
 * filled through add(). Each buffer is made from an image kept on the host, with guard bytes
 * around the payload. After the calls under test and wait(), check_buffers() reads the buffers
 * back and compares them with their images, so stray writes show as failures.
 */
#include "probe.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "ryx/runtime.h"
#include "ryxapi/report.h"

namespace probe {
namespace {

constexpr size_t kGuard = 64;  // bytes on either side of a buffer; keeps its alignment
constexpr unsigned char kGuardByte = 0xFD;
constexpr size_t kOutsideBytes = size_t(64) << 10;

// Built on first use, so add() also works from initialisers of globals in other files, whatever
// order they run in.
std::vector<Row>& table() {
  static std::vector<Row> t;
  return t;
}

}  // namespace

// Owns one piece of memory and releases it the way it was obtained: munmap, ryx_free or free, as
// the two flags tell.
struct Probe::Block {
  bool device = false;
  bool mapped = false;     // an mmap'ed page of outside()
  unsigned char* base = nullptr;
  size_t bytes = 0;        // guards included
  std::vector<unsigned char> image;  // the block as made

  ~Block() {
    if (mapped) munmap(base, bytes);
    else if (device) ryx_free(base);
    else std::free(base);
  }
  std::vector<unsigned char> now() const {
    std::vector<unsigned char> v(bytes);
    if (device) EXPECT_EQ(ryx_memcpy(v.data(), base, bytes, RYX_DEVICE_TO_HOST), 0);
    else std::memcpy(v.data(), base, bytes);
    return v;
  }
};

Probe::Probe(Where where) : where_(where) {
  namespace api = quarn::ryx::api;
  ctx_ = std::make_unique<api::Context>(where == RYX3 ? api::RYX3 : api::CPU);
  // Region reports then carry their file and line.
  api::diag::set_check_precision(ctx_.get(), true);
  if (where == CPU) ctx_->_dev.type_compared_to_cpu = api::RYX3;
}

// Members are destroyed after this body, so queued work has ended before the buffers it may use
// are released.
Probe::~Probe() {
  if (where_ == RYX3) ryx_wait(ctx_->ryx_stream);
}

void* Probe::block(size_t bytes, const void* init, bool device) {
  auto b = std::make_unique<Block>();
  b->device = device;
  b->bytes = bytes + 2 * kGuard;
  // For 10 payload bytes the block has 138: guards at 0 to 63 and 74 to 137, payload at 64 to 73.
  b->image.assign(b->bytes, kGuardByte);
  if (init != nullptr) {
    std::memcpy(b->image.data() + kGuard, init, bytes);
  } else {
    // Seeded by the block's position, so the filling is the same in every run but differs between
    // blocks.
    std::mt19937 rng(uint32_t(blocks_.size() + 1));
    for (size_t i = 0; i < bytes; ++i) b->image[kGuard + i] = static_cast<unsigned char>(rng());
  }
  if (device) {
    void* p = nullptr;
    EXPECT_EQ(ryx_malloc(&p, b->bytes, RYX_MEM_GM), 0);
    if (p == nullptr) return nullptr;
    b->base = static_cast<unsigned char*>(p);
    EXPECT_EQ(ryx_memcpy(b->base, b->image.data(), b->bytes, RYX_HOST_TO_DEVICE), 0);
  } else {
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 138 becomes
    // 192.
    b->base = static_cast<unsigned char*>(std::aligned_alloc(kGuard, (b->bytes + kGuard - 1) / kGuard * kGuard));
    if (b->base == nullptr) return nullptr;
    std::memcpy(b->base, b->image.data(), b->bytes);
  }
  unsigned char* payload = b->base + kGuard;
  blocks_.push_back(std::move(b));
  return payload;
}

void* Probe::outside_page() {
  uintptr_t gm = 0;
  size_t gm_size = 0;
  EXPECT_EQ(ryx_arena_range(RYX_DEVICE_RYX3, RYX_MEM_GM, &gm, &gm_size), 0);
  // Tries 32 addresses, 4 GiB apart, and passes over those where the page would overlap the GM
  // arena.
  for (uintptr_t a = 0x6000000000ull; a < 0x8000000000ull; a += uintptr_t(1) << 32) {
    if ((a & 0x4000000000ull) == 0 || (a + kOutsideBytes > gm && a < gm + gm_size)) continue;
    void* p = mmap(reinterpret_cast<void*>(a), kOutsideBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) continue;
    // Kernels that don't know MAP_FIXED_NOREPLACE take the address as a hint and may map
    // elsewhere.
    if (p != reinterpret_cast<void*>(a)) {
      munmap(p, kOutsideBytes);
      continue;
    }
    auto b = std::make_unique<Block>();
    b->mapped = true;
    b->base = static_cast<unsigned char*>(p);
    b->bytes = kOutsideBytes;
    b->image.assign(kOutsideBytes, kGuardByte);
    std::memcpy(p, b->image.data(), kOutsideBytes);
    blocks_.push_back(std::move(b));
    return p;
  }
  ADD_FAILURE() << "no host page could be mapped at an address the device map takes for GM";
  return nullptr;
}

int Probe::wait() { return where_ == RYX3 ? ryx_wait(ctx_->ryx_stream) : 0; }

void Probe::check_buffers(bool may_write) {
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const Block& b = *blocks_[i];
    const std::vector<unsigned char> now = b.now();
    const size_t guard = b.mapped ? 0 : kGuard;
    size_t changed_guard = 0, changed = 0;
    for (size_t j = 0; j < b.bytes; ++j) {
      if (now[j] == b.image[j]) continue;
      // A mapped page has no payload, so any changed byte in it counts as written outside.
      if (b.mapped || j < guard || j >= b.bytes - guard) ++changed_guard;
      else ++changed;
    }
    EXPECT_EQ(changed_guard, 0u) << "buffer " << i << ": bytes written outside it"
                                 << (b.mapped ? " (host memory the device must not touch)" : "");
    if (!may_write) {
      EXPECT_EQ(changed, 0u) << "buffer " << i << ": written by a refused call";
    }
  }
}

void add(Row row) { table().push_back(std::move(row)); }
const std::vector<Row>& rows() { return table(); }

}  // namespace probe
