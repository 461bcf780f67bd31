// The kernel threads' pool through its public entry: every index of a run is
// called exactly once, whatever its size, while other threads run theirs at
// the same time, when runs nest, and when more runs are in flight than the
// pool has slots for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ryx/stream.h"

namespace pool_test {

// Runs parallel_for(n) and checks that each index came exactly once; each
// index first busy-waits about busy_ns.
void expect_each_once(int64_t n, int64_t busy_ns = 0) {
  std::unique_ptr<std::atomic<int>[]> seen(new std::atomic<int>[size_t(n)]);
  for (int64_t i = 0; i < n; ++i) seen[size_t(i)] = 0;
  ryx::parallel_for(n, [&](int64_t i) {
    ASSERT_GE(i, 0);
    ASSERT_LT(i, n);
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(busy_ns);
    while (std::chrono::steady_clock::now() < until) {
    }
    seen[size_t(i)].fetch_add(1, std::memory_order_relaxed);
  });
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(seen[size_t(i)].load(), 1) << "index " << i << " of " << n;
}

TEST(Pool, EveryIndexRunsOnce) {
  const int64_t t = ryx_hw_threads();
  for (int64_t n : {int64_t(0), int64_t(1), int64_t(2), t - 1, t, t + 1, 2 * t + 3, int64_t(768),
                    int64_t(100003)})
    if (n >= 0) expect_each_once(n);
}

// Slow indices make the caller hand over the rest of a run after a few of
// them, at whatever index its time ran out: the threads' shares, dealt by
// index, start anywhere in the run.
TEST(Pool, SharesHandedOverAtAnyIndex) {
  const int64_t t = ryx_hw_threads();
  for (int64_t busy_ns : {int64_t(150), int64_t(400), int64_t(3000)})
    for (int64_t n : {t + 1, 2 * t + 3, int64_t(97), int64_t(768)})
      for (int round = 0; round < 4; ++round) expect_each_once(n, busy_ns);
}

TEST(Pool, ConcurrentAndNestedRuns) {
  // More callers at once than the pool has slots: the ones left over run alone.
  std::vector<std::thread> callers;
  std::atomic<int64_t> total{0};
  for (int c = 0; c < 80; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        const int64_t n = 1 + (c * 37 + round * 11) % 300;
        expect_each_once(n);
        // A run whose indices start runs of their own.
        ryx::parallel_for(4, [&](int64_t) {
          ryx::parallel_for(n, [&](int64_t) { total.fetch_add(1, std::memory_order_relaxed); });
        });
        total.fetch_sub(4 * n, std::memory_order_relaxed);
      }
    });
  }
  for (auto& th : callers) th.join();
  EXPECT_EQ(total.load(), 0);
}

// Back-to-back runs find every worker where the last left it (spinning or
// asleep) and still call each index once.
TEST(Pool, RunsAfterTheWorkersFellAsleep) {
  for (int round = 0; round < 3; ++round) {
    expect_each_once(4096);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace pool_test

namespace pool_test {

// A run of long indices whose index 0 holds the caller: the rest is shared
// at once, so the caller's next index is one of the shares' (its own first,
// index P, unless other threads got there first), never index 1, which it
// would run next while still alone.
TEST(Pool, AHeldFirstIndexSharesTheRestAtOnce) {
  const int64_t t = ryx_hw_threads();
  if (t < 2) GTEST_SKIP() << "one kernel thread";
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 0; round < 3; ++round) {
    std::atomic<int64_t> next_on_caller{-1};
    ryx::parallel_for(2 * t + 1, [&](int64_t i) {
      if (i == 0) {
        ryx::hold_alone_phase();
        return;
      }
      if (std::this_thread::get_id() == caller) {
        int64_t none = -1;
        next_on_caller.compare_exchange_strong(none, i);
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (std::chrono::steady_clock::now() < until) {
      }
    });
    EXPECT_NE(next_on_caller.load(), 1) << "round " << round;
  }
}

}  // namespace pool_test

namespace pool_test {

// Sleeping workers are woken only once a run shows enough work left, and a
// run whose indices are long from the first, or whose index 0 holds the
// caller, wakes every sleeper it has indices for through the first worker it
// wakes; one whose long indices come after a short first one wakes them all
// once a participant has run one. Each run, started after the workers fell asleep, must still reach
// them: a wake-up that never comes would leave the whole run to the caller,
// with every index still called once.
TEST(Pool, WorkThatComesLateWakesSleepingWorkers) {
  const int64_t t = ryx_hw_threads();
  if (t < 2) GTEST_SKIP() << "one kernel thread";
  const std::thread::id caller = std::this_thread::get_id();
  struct Case {
    const char* what;
    int64_t cheap, n, busy_us;
    bool held = false;  // index 0 only holds the caller
  };
  // Cheap first indices, then 13 ms of work on one thread; long indices from
  // the first, four rounds of the threads; two rounds of them after a held
  // index 0; and six rounds after a cheap index 0. A long index takes 1 ms,
  // longer on few threads, so that a run left to the caller lasts at least
  // 8 ms: on two processors, one running another test, a woken worker waited
  // longer than runs of 300 us indices lasted, in try after try.
  const int64_t long_us = 1000 * std::max<int64_t>(1, 8 / t);
  for (const Case& c : {Case{"late work", 100, 768, 20}, Case{"long indices", 0, 4 * t, long_us},
                        Case{"held first index", 1, 2 * t + 1, long_us, true},
                        Case{"long after a cheap first", 1, 6 * t + 1, long_us}})
    for (int round = 0; round < 2; ++round) {
      // A woken worker still needs a processor before the caller has run
      // everything, which on a busy machine (the test run's other programs)
      // it does not always get within a run of a few milliseconds: a run
      // counts as reaching the workers if one of a few tries does. A wake-up
      // that never comes fails every try.
      int64_t elsewhere_best = 0;
      for (int attempt = 0; attempt < 5 && elsewhere_best == 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::unique_ptr<std::atomic<int>[]> seen(new std::atomic<int>[size_t(c.n)]);
        for (int64_t i = 0; i < c.n; ++i) seen[size_t(i)] = 0;
        std::atomic<int64_t> elsewhere{0};
        ryx::parallel_for(c.n, [&](int64_t i) {
          if (c.held && i == 0) ryx::hold_alone_phase();
          if (i >= c.cheap) {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::microseconds(c.busy_us);
            while (std::chrono::steady_clock::now() < until) {
            }
          }
          if (std::this_thread::get_id() != caller)
            elsewhere.fetch_add(1, std::memory_order_relaxed);
          seen[size_t(i)].fetch_add(1, std::memory_order_relaxed);
        });
        for (int64_t i = 0; i < c.n; ++i)
          ASSERT_EQ(seen[size_t(i)].load(), 1) << c.what << ", index " << i;
        elsewhere_best = elsewhere.load();
      }
      EXPECT_GT(elsewhere_best, 0) << c.what << ", round " << round
                                   << ": the caller ran every index in every try";
    }
}

}  // namespace pool_test
