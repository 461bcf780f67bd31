#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_kernels.h"

namespace launch_test {

using ryx::kernel::argument_offsets;

// The offsets of the launch argument block for the conventions' examples.
static_assert(argument_offsets<void*, int64_t, uint16_t>() == std::array<size_t, 3>{0, 8, 16});
static_assert(argument_offsets<void*, void*, void*, void*, void*, void*, void*, void*, bool, bool,
                               int64_t>()[8] == 64);
static_assert(argument_offsets<void*, void*, void*, void*, void*, void*, void*, void*, bool, bool,
                               int64_t>()[9] == 68);
static_assert(argument_offsets<void*, void*, void*, void*, void*, void*, void*, void*, bool, bool,
                               int64_t>()[10] == 72);
static_assert(argument_offsets<int8_t, int8_t, int16_t, int32_t, float, double>() ==
              std::array<size_t, 6>{0, 4, 8, 12, 16, 24});

struct Device {
  int64_t* p = nullptr;
  explicit Device(size_t n) {
    void* v = nullptr;
    EXPECT_EQ(ryx_malloc(&v, n * sizeof(int64_t), RYX_MEM_GM), RYX_SUCCESS);
    p = static_cast<int64_t*>(v);
    std::memset(p, 0, n * sizeof(int64_t));
  }
  ~Device() { ryx_free(p); }
};

TEST(Launch, EveryPlaceRunsOnceWithItsArguments) {
  constexpr int kClusters = 3, kCores = 5;
  Device out(kClusters * kCores * 8);
  ASSERT_EQ(rt_test::launch<rt_test::Echo>(kClusters, kCores, nullptr, out.p, int64_t(-7),
                                           uint16_t(0xBEEF), true, false, 42.0),
            0);
  ASSERT_EQ(ryx_wait(nullptr), 0);
  std::set<std::pair<int64_t, int64_t>> places;
  for (int i = 0; i < kClusters * kCores; ++i) {
    const int64_t* r = out.p + i * 8;
    places.emplace(r[0], r[1]);
    EXPECT_EQ(r[0] * kCores + r[1], i);
    EXPECT_EQ(r[2], kClusters);
    EXPECT_EQ(r[3], kCores);
    EXPECT_EQ(r[4], -7);
    EXPECT_EQ(r[5], 0xBEEF);
    EXPECT_EQ(r[6], 1);
    EXPECT_EQ(r[7], 42);
  }
  EXPECT_EQ(places.size(), size_t(kClusters * kCores));
}

// A launch long enough to be shared over the pool's threads, in a geometry
// whose core count divides no piece stride, through the kernel's runner and
// through its executor alone: every place once, with the launch's geometry.
TEST(Launch, EveryPlaceOfASharedLaunchRunsOnce) {
  constexpr int kClusters = 37, kCores = 7, kPlaces = kClusters * kCores;
  for (const bool runner : {true, false}) {
    SCOPED_TRACE(runner ? "runner" : "executor");
    Device out(kPlaces * 4);
    std::memset(out.p, 0xff, kPlaces * 4 * sizeof(int64_t));
    ASSERT_EQ(ryx_launch_config(kClusters, kCores, nullptr), 0);
    ASSERT_EQ(ryx::kernel::set_arguments<rt_test::Places>(out.p, int64_t(2000)), 0);
    ASSERT_EQ(ryx_launch_async(runner ? ryx::kernel::descriptor_of<rt_test::Places>()
                                      : rt_test::places_by_executor()),
              0);
    ASSERT_EQ(ryx_wait(nullptr), 0);
    for (int i = 0; i < kPlaces; ++i) {
      const int64_t* r = out.p + i * 4;
      ASSERT_EQ(r[0], i / kCores) << i;
      ASSERT_EQ(r[1], i % kCores) << i;
      ASSERT_EQ(r[2], kClusters) << i;
      ASSERT_EQ(r[3], kCores) << i;
    }
  }
}

// A kernel whose later invocations say they have nothing to do: every
// working invocation still runs once and sees the launch's whole geometry,
// no invocation runs twice, and the next launch on the reused record runs
// all of its invocations again. Through the runner and the executor alone,
// a short launch that the caller runs by itself and one long enough to be
// shared, working counts at a piece's edge, at 0 and at the whole grid.
// When every invocation announces the first idle one, the runtime knows it
// from the first invocation on and starts no invocation past that one.
TEST(Launch, InvocationsAfterAnIdleOneMaySkip) {
  constexpr int kClusters = 37, kCores = 7, kPlaces = kClusters * kCores;
  struct Case {
    int64_t working, busy_ns;
  };
  for (const bool announce : {false, true})
    for (const bool runner : {true, false})
      for (const Case c : {Case{0, 0}, Case{1, 0}, Case{64, 0}, Case{5, 3000}, Case{100, 2000},
                           Case{kPlaces - 1, 500}, Case{kPlaces, 0}}) {
        SCOPED_TRACE(std::string(runner ? "runner" : "executor") + (announce ? " announced" : "") +
                     " working " + std::to_string(c.working) + " busy " +
                     std::to_string(c.busy_ns));
        Device out(kPlaces * 4), runs(kPlaces);
        std::memset(out.p, 0xff, kPlaces * 4 * sizeof(int64_t));
        for (int round = 0; round < 2; ++round) {
          // The second round runs every invocation on a record the first left.
          const int64_t working = round == 0 ? c.working : kPlaces;
          std::memset(runs.p, 0, kPlaces * sizeof(int64_t));
          ASSERT_EQ(ryx_launch_config(kClusters, kCores, nullptr), 0);
          ASSERT_EQ(ryx::kernel::set_arguments<rt_test::Leading>(out.p, runs.p, working, c.busy_ns,
                                                                 announce),
                    0);
          ASSERT_EQ(ryx_launch_async(runner ? ryx::kernel::descriptor_of<rt_test::Leading>()
                                            : rt_test::leading_by_executor()),
                    0);
          ASSERT_EQ(ryx_wait(nullptr), 0);
          for (int i = 0; i < kPlaces; ++i) {
            ASSERT_LE(runs.p[i], 1) << i;
            if (announce && i > working) {
              ASSERT_EQ(runs.p[i], 0) << i;
            }
            if (i >= working) continue;
            ASSERT_EQ(runs.p[i], 1) << i;
            const int64_t* r = out.p + i * 4;
            ASSERT_EQ(r[0], i / kCores) << i;
            ASSERT_EQ(r[1], i % kCores) << i;
            ASSERT_EQ(r[2], kClusters) << i;
            ASSERT_EQ(r[3], kCores) << i;
          }
        }
      }
}

TEST(Launch, BadGeometryIsRefusedAndNothingStarts) {
  for (auto [clusters, cores] : {std::pair{0, 64}, {12, 0}, {-1, 64}, {12, -8}}) {
    EXPECT_EQ(ryx_launch_config(clusters, cores, nullptr), RYX_ERROR_INVALID_VALUE);
    const int64_t v = 1;
    EXPECT_EQ(ryx_launch_argument_set(&v, 8, 0), RYX_ERROR_NOT_CONFIGURED);
    EXPECT_EQ(ryx_launch_async(ryx::kernel::descriptor_of<rt_test::Echo>()),
              RYX_ERROR_NOT_CONFIGURED);
  }
  EXPECT_EQ(ryx_launch_config(1, 1, reinterpret_cast<void*>(0x1234)), RYX_ERROR_INVALID_VALUE);
}

TEST(Launch, UnknownDescriptorsAreRefused) {
  ryx::kernel::Descriptor stray = *ryx::kernel::descriptor_of<rt_test::Echo>();
  ASSERT_EQ(ryx_launch_config(1, 1, nullptr), 0);
  EXPECT_EQ(ryx_launch_async(&stray), RYX_ERROR_INVALID_KERNEL);
  ASSERT_EQ(ryx_launch_config(1, 1, nullptr), 0);
  EXPECT_EQ(ryx_launch_async(nullptr), RYX_ERROR_INVALID_KERNEL);
  ASSERT_EQ(ryx_launch_config(1, 1, nullptr), 0);
  auto* inside = reinterpret_cast<const char*>(ryx::kernel::descriptor_of<rt_test::Echo>()) + 8;
  EXPECT_EQ(ryx_launch_async(inside), RYX_ERROR_INVALID_KERNEL);
}

TEST(Launch, AFailingArgumentStopsTheStub) {
  Device out(8);
  out.p[0] = 5;
  ryx_inject_fault(RYX_FAULT_ARGUMENT, 77, 1);  // the second argument fails
  EXPECT_EQ(rt_test::launch<rt_test::Affine>(1, 1, nullptr, out.p, int64_t(1), int64_t(2),
                                             int64_t(3), 0),
            77);
  ASSERT_EQ(ryx_wait(nullptr), 0);
  EXPECT_EQ(out.p[0], 5);  // never started
  // The pending launch was abandoned: a start without a new configuration fails.
  EXPECT_EQ(ryx_launch_async(ryx::kernel::descriptor_of<rt_test::Affine>()),
            RYX_ERROR_NOT_CONFIGURED);
}

TEST(Launch, InjectedConfigAndLaunchFailures) {
  ryx_inject_fault(RYX_FAULT_CONFIG, 11, 0);
  EXPECT_EQ(ryx_launch_config(1, 1, nullptr), 11);
  EXPECT_EQ(ryx_launch_config(1, 1, nullptr), 0);
  ryx_inject_fault(RYX_FAULT_LAUNCH, 12, 0);
  EXPECT_EQ(ryx_launch_async(ryx::kernel::descriptor_of<rt_test::Faulty>()), 12);
}

TEST(Launch, DeviceFaultIsReturnedByTheNextWait) {
  ASSERT_EQ(rt_test::launch<rt_test::Faulty>(2, 4, nullptr, int64_t(5)), 0);
  EXPECT_EQ(ryx_wait(nullptr), RYX_ERROR_DEVICE_FAULT);
  EXPECT_EQ(ryx_wait(nullptr), 0);  // taken by the first wait
}

// Launch records are reused: a launch that sets fewer arguments than an
// earlier one reads zeros where it set none, and a record that carried a
// fault carries none into the next launch.
TEST(Launch, ReusedRecordsStartClean) {
  Device out(8);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(rt_test::launch<rt_test::Echo>(1, 1, nullptr, out.p, int64_t(-7), uint16_t(0xBEEF),
                                             true, true, 42.0),
              0);
  ASSERT_EQ(rt_test::launch<rt_test::Faulty>(1, 1, nullptr, int64_t(0)), 0);
  EXPECT_EQ(ryx_wait(nullptr), RYX_ERROR_DEVICE_FAULT);
  ASSERT_EQ(rt_test::launch<rt_test::Faulty>(1, 1, nullptr, int64_t(1)), 0);
  EXPECT_EQ(ryx_wait(nullptr), 0);
  ASSERT_EQ(ryx_launch_config(1, 1, nullptr), 0);
  int64_t* p = out.p;
  ASSERT_EQ(ryx_launch_argument_set(&p, sizeof p, 0), 0);
  ASSERT_EQ(ryx_launch_async(ryx::kernel::descriptor_of<rt_test::Echo>()), 0);
  ASSERT_EQ(ryx_wait(nullptr), 0);
  for (int k = 4; k < 8; ++k) EXPECT_EQ(out.p[k], 0) << "field " << k;
}

// Voluntary context switches of each of the process's threads: a thread
// that sleeps adds one each time it goes to sleep.
std::map<long, long> sleeps_by_thread() {
  std::map<long, long> sleeps;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        sleeps[std::stol(task.path().filename().string())] =
            std::stol(line.substr(line.find(':') + 1));
  }
  return sleeps;
}

// A launch whose invocation 0 holds the caller wakes every sleeping worker
// at its start, as a run of few long indices whose first one holds does:
// the first worker to take an invocation wakes all the others, where
// without the hold each would wake one more only if it found invocations
// left (here the caller and that worker take them all in microseconds). A
// worker woken goes back to sleep once it finds no work, which the count of
// its sleeps shows; one never woken stays asleep.
TEST(Launch, AHoldInInvocationZeroWakesEverySleeper) {
  const int t = ryx_hw_threads();
  if (t < 5) GTEST_SKIP() << "too few kernel threads to tell every sleeper from a few";
  const long tester = syscall(SYS_gettid);
  ryx::parallel_for(1, [](int64_t) {});  // the pool's workers are started
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // every worker asleep
    const std::map<long, long> before = sleeps_by_thread();
    rt_test::HoldingFirst::State state;
    ASSERT_EQ(rt_test::launch<rt_test::HoldingFirst>(1, 2 * t + 1, nullptr, &state), 0);
    ASSERT_EQ(ryx_wait(nullptr), 0);
    ASSERT_GT(state.elsewhere.load(), 0);
    // Threads other than this one and the launch's caller that slept again.
    int woken = 0;
    for (int look = 0; look < 500 && woken < t - 1; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      woken = 0;
      for (const auto& [tid, sleeps] : sleeps_by_thread()) {
        const auto was = before.find(tid);
        if (tid != tester && tid != state.caller.load() && was != before.end() &&
            sleeps > was->second)
          ++woken;
      }
    }
    EXPECT_GE(woken, t - 1);
  }
}

struct Walk {
  std::vector<const ryx::kernel::Descriptor*> seen;
};

TEST(KernelImage, OneRecordPerKernelWithItsName) {
  Walk w;
  const size_t n = ryx_kernel_section_walk(
      ryx::kernel::descriptor_of<rt_test::Echo>(),
      [](const void* d, void* user) {
        static_cast<Walk*>(user)->seen.push_back(static_cast<const ryx::kernel::Descriptor*>(d));
      },
      &w);
  ASSERT_EQ(n, 8u);
  std::set<std::string> names;
  for (auto* d : w.seen) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 64, 0u);
    ASSERT_NE(d->name, nullptr);
    names.insert(d->name);
    auto* code = static_cast<const ryx::kernel::CodeRecord*>(d->code);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(code) % 16, 0u);
    EXPECT_EQ(code->magic, ryx::kernel::kCodeMagic);
    EXPECT_EQ(code->hash, d->hash);
    EXPECT_EQ(d->code_size, sizeof(ryx::kernel::CodeRecord));
    EXPECT_EQ(d->zero0 | d->zero1 | d->zero2 | d->zero3[0] | d->zero3[1], 0u);
  }
  EXPECT_EQ(names, (std::set<std::string>{"rt_test::Echo", "rt_test::Affine", "rt_test::Faulty",
                                          "rt_test::Places", "rt_test::places_by_executor",
                                          "rt_test::Leading", "rt_test::leading_by_executor",
                                          "rt_test::HoldingFirst"}));
  EXPECT_EQ(ryx::kernel::descriptor_of<rt_test::Faulty>()->kind, 1u);
  EXPECT_EQ(ryx::kernel::descriptor_of<rt_test::Echo>()->kind, 0u);
}

}  // namespace launch_test
