/*
 * Exercises the runtime's allocator from outside: where blocks lie, how they are aligned, merged,
 * reused and given back to the host, and which requests it refuses. ArenaRange repeats its checks
 * for four pairs of device and memory kind, while the Allocator tests each follow one behaviour.
 * Two helpers read the kernel's own view of the mappings from /proc and /sys. The arenas are
 * shared by the whole process, so tests that expect neighbouring blocks or a whole free window
 * rely on the others having freed what they took.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ryx/runtime.h"

namespace memory_test {

// One field (in kB, or the flag's value) of the /proc/self/smaps entry of the
// mapping that holds p; -1 when there is none.
long smaps_field(const void* p, const char* field) {
  // The file lists each mapping as a header line with its address range, followed by one line for
  // each field. The loop remembers whether the last header covered p.
  std::ifstream smaps("/proc/self/smaps");
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t begin = 0, end = 0;
    // In a header the first colon follows a space, as in the device number; in a field line such
    // as "Rss: 4 kB" it comes before one.
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &begin, &end) == 2 &&
        line.find(':') > line.find(' ')) {
      inside = a >= begin && a < end;
      continue;
    }
    const size_t n = std::strlen(field);
    // The colon must follow at once, so asking for "Pss" does not match "Pss_Dirty". stol skips
    // the blanks and stops before the unit.
    if (inside && line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::stol(line.substr(n + 1));
  }
  // Also reached when the kernel does not report the field for this mapping.
  return -1;
}

// The host's transparent huge page mode ("always", "madvise", "never"), or
// empty when it has none.
std::string huge_page_mode() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  std::getline(f, line);
  const size_t open = line.find('['), close = line.find(']');
  // The active mode is in brackets: in "always [madvise] never" they stand at 7 and 15, so 7
  // characters are taken from 8. A file that cannot be read leaves the line empty and gives "".
  return open == std::string::npos || close < open ? "" : line.substr(open + 1, close - open - 1);
}

// The base must match exactly, while min_size is only a floor.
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

// Kernels stream over caches of hundreds of megabytes in scattered rows; in
// 4 KiB pages they wait on the TLB. Every arena asks for huge pages.
TEST_P(ArenaRange, MayUseHugePages) {
  const ArenaCase c = GetParam();
  const std::string mode = huge_page_mode();
  if (mode.empty() || mode == "never") GTEST_SKIP() << "the host gives no huge pages";
  void* p = nullptr;
  // 4 MiB holds at least one whole, aligned 2 MiB page wherever the block begins.
  ASSERT_EQ(ryx_malloc_on(c.device, &p, size_t(4) << 20, c.kind), RYX_SUCCESS);
  // This tells whether the mapping may have huge pages, not whether it got one, so the result does
  // not hang on the host's free memory and the block need not be touched.
  EXPECT_EQ(smaps_field(p, "THPeligible"), 1);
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
    // An empty request counts as one byte, so it too must get an address of its own.
    blocks.emplace_back(reinterpret_cast<uintptr_t>(p), std::max<size_t>(bytes, 1));
  }
  std::sort(blocks.begin(), blocks.end());
  // In address order, it is enough that each block ends at or before the start of the next.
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
  // The middle block goes last, so when the three lie side by side its free has to join with both
  // neighbours at once.
  EXPECT_EQ(ryx_free(a), RYX_SUCCESS);
  EXPECT_EQ(ryx_free(c), RYX_SUCCESS);
  EXPECT_EQ(ryx_free(b), RYX_SUCCESS);
  EXPECT_EQ(ryx_arena_free_bytes(RYX_DEVICE_RYX3, RYX_MEM_L3), before);
  // After merging, the whole free window can be taken in one block.
  void* all = nullptr;
  // The byte count above would match even if the pieces had stayed apart; only one block of the
  // full size shows that they merged. It needs the arena to have no other live block.
  ASSERT_EQ(ryx_malloc(&all, before, RYX_MEM_L3), RYX_SUCCESS);
  EXPECT_EQ(ryx_free(all), RYX_SUCCESS);
}

// A large freed block gives its pages back to the host, but never a byte of
// the blocks beside it, which share its first and last (huge) pages. The
// sizes put neither end of the large block on a page boundary.
TEST(Allocator, ReleasingALargeBlockKeepsItsNeighbours) {
  const size_t before_bytes = (size_t(3) << 20) + 4096 + 192, large = (size_t(65) << 20) + 320,
               after_bytes = size_t(1) << 20;
  void *before = nullptr, *big = nullptr, *after = nullptr;
  ASSERT_EQ(ryx_malloc_on(RYX_DEVICE_RYX2, &before, before_bytes, RYX_MEM_GM), RYX_SUCCESS);
  ASSERT_EQ(ryx_malloc_on(RYX_DEVICE_RYX2, &big, large, RYX_MEM_GM), RYX_SUCCESS);
  ASSERT_EQ(ryx_malloc_on(RYX_DEVICE_RYX2, &after, after_bytes, RYX_MEM_GM), RYX_SUCCESS);
  // The arena of this device is untouched by the other tests: the blocks
  // follow one another.
  ASSERT_EQ(static_cast<char*>(before) + before_bytes, big);
  // Padding between blocks would break these equalities, so before_bytes and large must be sizes
  // that the allocator does not round up.
  ASSERT_EQ(static_cast<char*>(big) + large, after);
  // Writing to every page makes it resident; untouched pages would not count in Rss.
  std::memset(before, 0x11, before_bytes);
  std::memset(big, 0x22, large);
  std::memset(after, 0x33, after_bytes);
  // Rss covers the whole mapping, not the block, so it can be read through big now and through
  // before once big is freed.
  const long rss = smaps_field(big, "Rss");
  ASSERT_GT(rss, 0);

  // The large block is 66560 kB. Rss must drop by at least 66560 - 4096 = 62464 kB, which leaves
  // room for one 2 MiB page at each end.
  ASSERT_EQ(ryx_free(big), RYX_SUCCESS);
  // All but the two partial pages at its ends went back.
  EXPECT_LE(smaps_field(before, "Rss"), rss - long((large >> 10) - 4096));
  const auto all_of = [](const void* p, size_t n, unsigned char v) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [v](unsigned char x) { return x == v; });
  };
  // A shared page given back by mistake would read as zeros here.
  EXPECT_TRUE(all_of(before, before_bytes, 0x11));
  EXPECT_TRUE(all_of(after, after_bytes, 0x33));
  EXPECT_EQ(ryx_free(before), RYX_SUCCESS);
  EXPECT_EQ(ryx_free(after), RYX_SUCCESS);
}

TEST(Allocator, ReusesAFreedBlock) {
  void *a, *b;
  ASSERT_EQ(ryx_malloc(&a, 12345, RYX_MEM_L3), RYX_SUCCESS);
  ASSERT_EQ(ryx_free(a), RYX_SUCCESS);
  ASSERT_EQ(ryx_malloc(&b, 12345, RYX_MEM_L3), RYX_SUCCESS);
  // Holds as long as nothing else allocates from this arena between the two calls.
  EXPECT_EQ(a, b);
  EXPECT_EQ(ryx_free(b), RYX_SUCCESS);
}

TEST(Allocator, ExhaustionGivesAStatusAndNull) {
  // Starts as a non-null value, so the check for null proves that the failing call wrote it.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(ryx_malloc(&p, size_t(97) << 20, RYX_MEM_L3), RYX_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(p, nullptr);
  // The largest size_t wraps if it is rounded up carelessly: adding 63 gives 62, which would look
  // like a small request.
  EXPECT_EQ(ryx_malloc(&p, ~size_t(0), RYX_MEM_GM), RYX_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(ryx_malloc_on(5, &p, 64, RYX_MEM_GM), RYX_ERROR_INVALID_DEVICE);
  EXPECT_EQ(ryx_malloc(nullptr, 64, RYX_MEM_GM), RYX_ERROR_INVALID_VALUE);
}

TEST(Allocator, BadFreesAreRefused) {
  void* p = nullptr;
  ASSERT_EQ(ryx_malloc(&p, 256, RYX_MEM_GM), RYX_SUCCESS);
  int host = 0;
  EXPECT_EQ(ryx_free(&host), RYX_ERROR_INVALID_POINTER);
  // An address inside a live block is no handle to it, and the refusal leaves the block to be
  // freed below.
  EXPECT_EQ(ryx_free(static_cast<char*>(p) + 64), RYX_ERROR_INVALID_POINTER);
  EXPECT_EQ(ryx_free(p), RYX_SUCCESS);
  // Nothing is allocated since the first free, so the address cannot have been handed out again.
  EXPECT_EQ(ryx_free(p), RYX_ERROR_INVALID_POINTER);
  EXPECT_EQ(ryx_free(nullptr), RYX_SUCCESS);
}

TEST(Allocator, InjectedFailure) {
  // The last argument is the number of calls to let through: the first succeeds, the second fails,
  // and the third succeeds because the fault is spent.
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
        // Sizes run from 64 to 448 bytes in steps of 64. A failed request is skipped and does not
        // count as an error.
        if (ryx_malloc(&p, 64 + (i % 7) * 64, RYX_MEM_GM) != RYX_SUCCESS) continue;
        *static_cast<int*>(p) = t;
        live.push_back(p);
        // Keeps up to 16 blocks alive between rounds, so the threads' blocks overlap in time, and
        // frees the oldest first.
        if (live.size() > 16) {
          // Each block carries its thread's number, so another value means that someone else wrote
          // to it. Each thread adds only to its own vector, which needs no lock; the 0 is just a
          // mark.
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
  // Checked after the joins, when no thread can still be adding marks.
  for (auto& s : seen) EXPECT_TRUE(s.empty());
}

}  // namespace memory_test
