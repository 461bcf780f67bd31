#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "ryx/runtime.h"

namespace {

struct ArenaCase {
  int device;
  int kind;
  uintptr_t base;
  size_t min_size;
};

class ArenaRange : public ::testing::TestWithParam<ArenaCase> {};

TEST_P(ArenaRange, BlocksLieAtTheDeviceAddresses) {
  const ArenaCase c = GetParam();
  uintptr_t base = 0;
  size_t size = 0;
  ASSERT_EQ(ryx_arena_range(c.device, c.kind, &base, &size), RYX_SUCCESS);
  EXPECT_EQ(base, c.base);
  EXPECT_GE(size, c.min_size);
  void* p = nullptr;
  ASSERT_EQ(ryx_malloc_on(c.device, &p, 1000, c.kind), RYX_SUCCESS);
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  EXPECT_GE(a, base);
  EXPECT_LE(a + 1000, base + size);
  EXPECT_EQ(a % RYX_MEM_ALIGN, 0u);
  static_cast<char*>(p)[999] = 7;  // committed on first touch
  EXPECT_EQ(ryx_is_device_range(p, 1000), 1);
  EXPECT_EQ(ryx_free(p), RYX_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ArenaRange,
    ::testing::Values(ArenaCase{RYX_DEVICE_RYX3, RYX_MEM_GM, 0x4000000000ull, size_t(1) << 30},
                      ArenaCase{RYX_DEVICE_RYX3, RYX_MEM_L3, 0x90000000ull, size_t(96) << 20},
                      ArenaCase{RYX_DEVICE_RYX2, RYX_MEM_GM, 0x800000000ull, size_t(1) << 30},
                      ArenaCase{RYX_DEVICE_RYX2, RYX_MEM_L3, 0xC0000000ull, size_t(64) << 20}));

TEST(Allocator, AlignsEverySizeAndKeepsBlocksApart) {
  std::vector<std::pair<uintptr_t, size_t>> blocks;
  for (size_t bytes : {0ul, 1ul, 63ul, 64ul, 65ul, 4095ul, 100000ul}) {
    void* p = nullptr;
    ASSERT_EQ(ryx_malloc(&p, bytes, RYX_MEM_GM), RYX_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % RYX_MEM_ALIGN, 0u) << bytes;
    blocks.emplace_back(reinterpret_cast<uintptr_t>(p), std::max<size_t>(bytes, 1));
  }
  std::sort(blocks.begin(), blocks.end());
  for (size_t i = 1; i < blocks.size(); ++i)
    EXPECT_LE(blocks[i - 1].first + blocks[i - 1].second, blocks[i].first);
  for (auto& b : blocks) EXPECT_EQ(ryx_free(reinterpret_cast<void*>(b.first)), RYX_SUCCESS);
}

TEST(Allocator, CoalescesFreedNeighbours) {
  const size_t before = ryx_arena_free_bytes(RYX_DEVICE_RYX3, RYX_MEM_L3);
  void *a, *b, *c;
  ASSERT_EQ(ryx_malloc(&a, 1 << 20, RYX_MEM_L3), RYX_SUCCESS);
  ASSERT_EQ(ryx_malloc(&b, 1 << 20, RYX_MEM_L3), RYX_SUCCESS);
  ASSERT_EQ(ryx_malloc(&c, 1 << 20, RYX_MEM_L3), RYX_SUCCESS);
  EXPECT_EQ(ryx_free(a), RYX_SUCCESS);
  EXPECT_EQ(ryx_free(c), RYX_SUCCESS);
  EXPECT_EQ(ryx_free(b), RYX_SUCCESS);
  EXPECT_EQ(ryx_arena_free_bytes(RYX_DEVICE_RYX3, RYX_MEM_L3), before);
  // After merging, the whole free window can be taken in one block.
  void* all = nullptr;
  ASSERT_EQ(ryx_malloc(&all, before, RYX_MEM_L3), RYX_SUCCESS);
  EXPECT_EQ(ryx_free(all), RYX_SUCCESS);
}

TEST(Allocator, ReusesAFreedBlock) {
  void *a, *b;
  ASSERT_EQ(ryx_malloc(&a, 12345, RYX_MEM_L3), RYX_SUCCESS);
  ASSERT_EQ(ryx_free(a), RYX_SUCCESS);
  ASSERT_EQ(ryx_malloc(&b, 12345, RYX_MEM_L3), RYX_SUCCESS);
  EXPECT_EQ(a, b);
  EXPECT_EQ(ryx_free(b), RYX_SUCCESS);
}

TEST(Allocator, ExhaustionGivesAStatusAndNull) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(ryx_malloc(&p, size_t(97) << 20, RYX_MEM_L3), RYX_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(ryx_malloc(&p, ~size_t(0), RYX_MEM_GM), RYX_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(ryx_malloc_on(5, &p, 64, RYX_MEM_GM), RYX_ERROR_INVALID_DEVICE);
  EXPECT_EQ(ryx_malloc(nullptr, 64, RYX_MEM_GM), RYX_ERROR_INVALID_VALUE);
}

TEST(Allocator, BadFreesAreRefused) {
  void* p = nullptr;
  ASSERT_EQ(ryx_malloc(&p, 256, RYX_MEM_GM), RYX_SUCCESS);
  int host = 0;
  EXPECT_EQ(ryx_free(&host), RYX_ERROR_INVALID_POINTER);
  EXPECT_EQ(ryx_free(static_cast<char*>(p) + 64), RYX_ERROR_INVALID_POINTER);
  EXPECT_EQ(ryx_free(p), RYX_SUCCESS);
  EXPECT_EQ(ryx_free(p), RYX_ERROR_INVALID_POINTER);
  EXPECT_EQ(ryx_free(nullptr), RYX_SUCCESS);
}

TEST(Allocator, InjectedFailure) {
  ryx_inject_fault(RYX_FAULT_MALLOC, RYX_ERROR_OUT_OF_MEMORY, 1);
  void *a = nullptr, *b = nullptr;
  EXPECT_EQ(ryx_malloc(&a, 64, RYX_MEM_GM), RYX_SUCCESS);
  EXPECT_EQ(ryx_malloc(&b, 64, RYX_MEM_GM), RYX_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(ryx_malloc(&b, 64, RYX_MEM_GM), RYX_SUCCESS);
  ryx_free(a);
  ryx_free(b);
}

TEST(Allocator, ThreadsNeverShareABlock) {
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::vector<uintptr_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      std::vector<void*> live;
      for (int i = 0; i < kRounds; ++i) {
        void* p = nullptr;
        if (ryx_malloc(&p, 64 + (i % 7) * 64, RYX_MEM_GM) != RYX_SUCCESS) continue;
        *static_cast<int*>(p) = t;
        live.push_back(p);
        if (live.size() > 16) {
          if (*static_cast<int*>(live.front()) != t) seen[t].push_back(0);
          ryx_free(live.front());
          live.erase(live.begin());
        }
      }
      for (void* p : live) {
        if (*static_cast<int*>(p) != t) seen[t].push_back(0);
        ryx_free(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& s : seen) EXPECT_TRUE(s.empty());
}

}  // namespace
