// The radix sort of long rows: its two paths and their conditions, the scratch
// each takes, rows whose keys crowd into one bucket, and instances the
// operator never starts.
#include <algorithm>
#include <numeric>

#include "kernels/basic/sort.h"
#include "sort_harness.h"
#include "src/wrapper/basic/sort_radix.h"

namespace {

using namespace sort_test;
namespace sc = infer_ops::sort_check;

// ---------------------------------------------------------------------------
// Device against host at the multi-cluster conditions, every instantiation.

template <class P>
class SortLongRows : public ::testing::Test {};

template <class T, class TID>
struct Pair {
  using key = T;
  using position = TID;
};
using Pairs = ::testing::Types<Pair<float, int>, Pair<float, long>, Pair<float16, int>,
                               Pair<float16, long>, Pair<bfloat16, int>, Pair<bfloat16, long>,
                               Pair<int, int>, Pair<int, long>, Pair<long, int>, Pair<long, long>>;
TYPED_TEST_SUITE(SortLongRows, Pairs);

TYPED_TEST(SortLongRows, DeviceMatchesHostAtTheMultiClusterConditions) {
  using T = typename TypeParam::key;
  using TID = typename TypeParam::position;
  // Four rows of 393216 split over clusters (int64 keys with int64 positions
  // excepted), against the host.
  const auto x = keys<T>(size_t(4 * 393216), 11);
  expect_same(x, 4, 393216, true, run_host<T, TID>(x, 4, 393216, true),
              run_device<T, TID>(x, 4, 393216, true), "m=4 n=393216");
  // Across the conditions: five rows (global memory), one row each side of
  // 393216; checked against the order itself.
  struct Shape {
    long m, n;
    bool descending;
  };
  const Shape shapes[] = {
      {4, 393216, false}, {5, 393216, true}, {1, 393215, false}, {1, 393216, true}};
  uint64_t seed = 12;
  for (const Shape& s : shapes) {
    const auto xs = keys<T>(size_t(s.m * s.n), seed++);
    const auto dev = run_device<T, TID>(xs, s.m, s.n, s.descending);
    ASSERT_EQ(dev.status, 0);
    EXPECT_EQ(sc::verify(xs.data(), dev.y.data(), dev.index.data(), s.m, s.n, s.descending), "")
        << "m=" << s.m << " n=" << s.n;
  }
}

// ---------------------------------------------------------------------------
// Which path: the scratch the invocation asks for tells. With no L3, every
// buffer comes through the context's allocation hook, which records its size.

struct HookedContext {
  api::Context ctx;
  std::vector<size_t> sizes;
  std::vector<void*> blocks;
  explicit HookedContext(int ncluster) : ctx(api::RYX3, {.l3_bytes = 0}) {
    ctx._ncluster = ncluster;
    ctx.overload_alloc_gm = [this](size_t bytes) -> void* {
      void* p = nullptr;
      if (ryx_malloc(&p, bytes, RYX_MEM_GM) != 0) return nullptr;
      sizes.push_back(bytes);
      blocks.push_back(p);
      return p;
    };
    // Blocks are freed at the end, once the stream has run.
    ctx.overload_free_gm = [] {};
  }
  ~HookedContext() {
    ryx_wait(ctx.ryx_stream);
    for (void* p : blocks) ryx_free(p);
  }
};

template <class T, class TID>
std::vector<size_t> scratch_of(int ncluster, long m, long n) {
  HookedContext h(ncluster);
  DeviceRows<T, TID> d(std::vector<T>(size_t(m * n), T(1)));
  EXPECT_EQ(call_sort(&h.ctx, d.x, d.y, d.index, m, n, true), 0);
  EXPECT_EQ(ryx_wait(h.ctx.ryx_stream), 0);
  return h.sizes;
}

TEST(SortRadixPath, TheConditionsPickThePathAndItsScratch) {
  const size_t n = 393216;
  // Multi-cluster: workspace (4 * sizeof(position) int32 per cluster and 32),
  // then two rows of keys and two of positions, whatever the number of rows.
  EXPECT_EQ((scratch_of<float, int>(8, 4, long(n))),
            (std::vector<size_t>{160 * 4, 2 * n * 4, 2 * n * 4}));
  EXPECT_EQ((scratch_of<int, long>(8, 1, long(n))),
            (std::vector<size_t>{288 * 4, 2 * n * 4, 2 * n * 8}));
  EXPECT_EQ((scratch_of<long, int>(12, 2, long(n))),
            (std::vector<size_t>{(12 * 16 + 32) * 4, 2 * n * 8, 2 * n * 4}));
  // Global memory: every row's keys and positions.
  EXPECT_EQ((scratch_of<float, int>(8, 5, long(n))), (std::vector<size_t>{5 * n * 4, 5 * n * 4}));
  EXPECT_EQ((scratch_of<float, int>(8, 1, long(n - 1))),
            (std::vector<size_t>{(n - 1) * 4, (n - 1) * 4}));
  EXPECT_EQ((scratch_of<long, long>(8, 1, long(n))), (std::vector<size_t>{n * 8, n * 8}));
  // 2-byte keys: two float buffers of the operator, then the float radix sort's.
  EXPECT_EQ((scratch_of<float16, long>(8, 1, 8193)),
            (std::vector<size_t>{8193 * 4, 8193 * 4, 8193 * 4, 8193 * 8}));
  // Shorter rows take no scratch at all.
  EXPECT_TRUE((scratch_of<bfloat16, int>(8, 3, 8192)).empty());
}

TEST(SortRadixPath, TheSizeBoundsOfTheMultiClusterKernel) {
  using infer_ops::sort_radix::uses_multicl;
  EXPECT_TRUE(uses_multicl(4, 393216, false));
  EXPECT_FALSE(uses_multicl(5, 393216, false));
  EXPECT_FALSE(uses_multicl(1, 393215, false));
  EXPECT_TRUE(uses_multicl(1, 2147483646L, false));
  EXPECT_FALSE(uses_multicl(1, 2147483647L, false));  // n no longer fits its int32
  EXPECT_FALSE(uses_multicl(1, 1000000, true));
}

TEST(SortRadixPath, TheGenericFormIsNotImplemented) {
  api::Context ctx(api::RYX3);
  EXPECT_EQ((infer_ops::radix_sort_kernel_invoke<float, int, 0>::eval(&ctx, nullptr, nullptr,
                                                                      nullptr, 1, 9000, 1)),
            4);
  const auto r = last_report(&ctx);
  EXPECT_EQ(r.kind, "unimplement");
  EXPECT_EQ(r.file, "infer_ops/src/wrapper/basic/sort");
  EXPECT_EQ(r.line, 107);
}

TEST(SortRadixPath, AnyNonZeroFlagSortsAscending) {
  const auto x = keys<float>(2 * 9000, 5);
  DeviceRows<float, int> d(x);
  api::Context ctx(api::RYX3);
  ASSERT_EQ((infer_ops::radix_sort_kernel_invoke<float, int, 1>::eval(&ctx, d.x, d.y, d.index, 2,
                                                                      9000, 2)),
            0);
  ASSERT_EQ(ryx_wait(ctx.ryx_stream), 0);
  Result<float, int> r;
  d.read(r);
  EXPECT_EQ(sc::verify(x.data(), r.y.data(), r.index.data(), 2, 9000, false), "");
}

// ---------------------------------------------------------------------------
// Keys that crowd into one bucket of a row's key range: the bucket outgrows
// local memory and is sorted where it lies.

// Most keys within a hair of 1, a tenth spread far apart around them, so the
// row's sampled range is wide and its buckets are coarse.
std::vector<float> crowded(long m, long n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<float> x(size_t(m * n));
  for (float& v : x) {
    const uint64_t r = rng();
    v = r % 10 == 0 ? float(int64_t(r >> 20) % 2000001 - 1000000)
                    : 1.0f + float(r % 4096) * 0x1p-23f;
  }
  return x;
}

TEST(SortCrowdedRows, ABucketLargerThanLocalMemoryIsSortedInPlace) {
  struct Shape {
    long m, n;
    const char* path;
  };
  // One row split over clusters (store: y and index), two rows of the
  // global-memory kernel (store: its scratch), and one such row in two parts.
  const Shape shapes[] = {
      {1, 393216, "multi-cluster"}, {2, 100000, "global"}, {1, 300000, "global, two parts"}};
  for (const Shape& s : shapes) {
    for (bool descending : {true, false}) {
      const auto x = crowded(s.m, s.n, 3);
      expect_same(x, s.m, s.n, descending, run_host<float, long>(x, s.m, s.n, descending),
                  run_device<float, long>(x, s.m, s.n, descending), s.path);
    }
  }
}

TEST(SortCrowdedRows, RowsOfOneKeyComeBackAsTheyAre) {
  for (long m : {1L, 5L}) {  // multi-cluster and global memory
    const long n = 400000;
    const std::vector<int> x(size_t(m * n), 42);
    const auto r = run_device<int, int>(x, m, n, m == 1);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.y, x);
    std::vector<int> positions(static_cast<size_t>(n));
    std::iota(positions.begin(), positions.end(), 0);
    for (long row = 0; row < m; ++row)
      EXPECT_TRUE(std::equal(positions.begin(), positions.end(), r.index.begin() + row * n));
  }
}

// ---------------------------------------------------------------------------
// Instances the operator never starts still sort what they are given:
// unsigned keys and positions, and the multi-cluster kernel with int64 keys
// and positions.

TEST(SortRadixKernels, InstancesTheOperatorDoesNotStart) {
  api::Context ctx(api::RYX3);
  const long m = 2, n = 20000;
  std::mt19937_64 rng(9);
  std::vector<unsigned int> ux(size_t(m * n));
  for (auto& v : ux) v = unsigned(rng()) >> (rng() % 32);
  {
    DeviceRows<unsigned int, unsigned long> d(ux);
    void *kt = nullptr, *it = nullptr;
    ASSERT_EQ(ryx_malloc(&kt, ux.size() * 4, RYX_MEM_GM), 0);
    ASSERT_EQ(ryx_malloc(&it, ux.size() * 8, RYX_MEM_GM), 0);
    ASSERT_EQ(ryx_launch_config(ctx._ncluster, 64, ctx.ryx_stream), 0);
    ASSERT_EQ((ryx3::infer_radix_sort_gm<unsigned int, unsigned long, 1, 0>::__device_stub__eval(
                  d.x, d.y, d.index, static_cast<unsigned int*>(kt),
                  static_cast<unsigned long*>(it), m, n, 1)),
              0);
    ASSERT_EQ(ryx_wait(ctx.ryx_stream), 0);
    Result<unsigned int, unsigned long> r;
    d.read(r);
    EXPECT_EQ(sc::verify(ux.data(), r.y.data(), r.index.data(), m, n, false), "");
    ryx_free(kt);
    ryx_free(it);
  }
  {
    const auto lx = keys<long>(size_t(m * 400000), 4);
    DeviceRows<long, long> d(lx);
    ASSERT_EQ(ryx_launch_config(ctx._ncluster, 64, ctx.ryx_stream), 0);
    std::vector<int> workspace(1);  // the kernel needs none
    ASSERT_EQ((ryx3::infer_radix_sort_multicl_gm_sm<long, long, 0, 0, 4>::__device_stub__eval(
                  d.x, d.y, d.index, nullptr, nullptr, int(m), 400000, 0, workspace.data())),
              0);
    ASSERT_EQ(ryx_wait(ctx.ryx_stream), 0);
    Result<long, long> r;
    d.read(r);
    EXPECT_EQ(sc::verify(lx.data(), r.y.data(), r.index.data(), m, 400000, true), "");
  }
}

}  // namespace
