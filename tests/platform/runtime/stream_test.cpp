#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "ryx/stream.h"
#include "test_kernels.h"

namespace stream_test {

struct Stream {
  RYXStream s = nullptr;
  Stream() { EXPECT_EQ(ryx_stream_create(&s), 0); }
  ~Stream() { ryx_stream_destroy(s); }
};

template <class T>
T* device_alloc(size_t n) {
  void* p = nullptr;
  EXPECT_EQ(ryx_malloc(&p, n * sizeof(T), RYX_MEM_GM), 0);
  return static_cast<T*>(p);
}

// Kernels and copies on one stream run in the order they were queued.
TEST(StreamOrder, KernelsAndCopiesRunInQueueOrder) {
  Stream st;
  constexpr int64_t n = 1 << 16;
  int64_t* x = device_alloc<int64_t>(n);
  std::vector<int64_t> host(n);
  std::iota(host.begin(), host.end(), 0);
  ASSERT_EQ(ryx_memcpy_async(x, host.data(), n * 8, RYX_HOST_TO_DEVICE, st.s), 0);
  // The host buffer may change at once: the copy took a snapshot.
  std::fill(host.begin(), host.end(), -1);
  ASSERT_EQ(rt_test::launch<rt_test::Affine>(4, 16, st.s, x, n, int64_t(2), int64_t(1), 2000), 0);
  ASSERT_EQ(rt_test::launch<rt_test::Affine>(4, 16, st.s, x, n, int64_t(3), int64_t(0), 0), 0);
  std::vector<int64_t> out(n, 0);
  ASSERT_EQ(ryx_memcpy_async(out.data(), x, n * 8, RYX_DEVICE_TO_HOST, st.s), 0);
  ASSERT_EQ(ryx_wait(st.s), 0);
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], (2 * i + 1) * 3) << i;
  ryx_free(x);
}

TEST(StreamOrder, SynchronousCopyWaitsForQueuedWork) {
  Stream st;
  int64_t* x = device_alloc<int64_t>(1024);
  ASSERT_EQ(ryx_memset_async(x, 0, 1024 * 8, st.s), 0);
  ASSERT_EQ(rt_test::launch<rt_test::Affine>(1, 4, st.s, x, int64_t(1024), int64_t(1), int64_t(9), 5000), 0);
  std::vector<int64_t> out(1024);
  ASSERT_EQ(ryx_memcpy(out.data(), x, 1024 * 8, RYX_DEVICE_TO_HOST), 0);
  for (int64_t v : out) ASSERT_EQ(v, 9);
  ryx_free(x);
}

TEST(StreamOrder, EventOrdersTwoStreams) {
  Stream a, b;
  RYXEvent ev;
  ASSERT_EQ(ryx_event_create(&ev), 0);
  int64_t* x = device_alloc<int64_t>(256);
  ASSERT_EQ(ryx_memset_async(x, 0, 256 * 8, a.s), 0);
  ASSERT_EQ(rt_test::launch<rt_test::Affine>(1, 2, a.s, x, int64_t(256), int64_t(1), int64_t(5), 20000), 0);
  ASSERT_EQ(ryx_event_record(ev, a.s), 0);
  ASSERT_EQ(ryx_stream_wait_event(b.s, ev), 0);
  ASSERT_EQ(rt_test::launch<rt_test::Affine>(1, 2, b.s, x, int64_t(256), int64_t(10), int64_t(0), 0), 0);
  ASSERT_EQ(ryx_wait(b.s), 0);
  std::vector<int64_t> out(256);
  ASSERT_EQ(ryx_memcpy(out.data(), x, 256 * 8, RYX_DEVICE_TO_HOST), 0);
  for (int64_t v : out) ASSERT_EQ(v, 50);
  ASSERT_EQ(ryx_event_synchronize(ev), 0);
  EXPECT_EQ(ryx_event_destroy(ev), 0);
  ryx_free(x);
}

TEST(StreamOrder, WaitReturnsTheFirstFailureOnce) {
  Stream st;
  ASSERT_EQ(ryx::enqueue(st.s, [] { return 0; }), 0);
  ASSERT_EQ(ryx::enqueue(st.s, [] { return 21; }), 0);
  ASSERT_EQ(ryx::enqueue(st.s, [] { return 22; }), 0);
  EXPECT_EQ(ryx_wait(st.s), 21);
  EXPECT_EQ(ryx_wait(st.s), 0);
}

// A device-wide wait that has taken the list of streams may come to a stream
// that another thread destroyed meanwhile (contexts destroy their streams on
// whichever thread ends them).
TEST(StreamOrder, DeviceWaitMeetsAStreamDestroyedMeanwhile) {
  // A synchronous stream would run the blocking task below on this thread.
  if (const char* v = std::getenv("RYX_SYNC"); v != nullptr && std::string(v) == "1")
    GTEST_SKIP() << "needs asynchronous streams";
  RYXStream a, b;
  ASSERT_EQ(ryx_stream_create(&a), 0);
  ASSERT_EQ(ryx_stream_create(&b), 0);
  // The wait goes through the streams in address order: it waits at the
  // first for the release while the second goes away.
  RYXStream first = std::less<RYXStream>()(a, b) ? a : b, second = first == a ? b : a;
  std::atomic<bool> release{false};
  ASSERT_EQ(ryx::enqueue(first, [&] {
              while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return 0;
            }), 0);
  std::thread waiter([] { EXPECT_EQ(ryx_device_synchronize(), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter is at `first`
  EXPECT_EQ(ryx_stream_destroy(second), 0);
  release = true;
  waiter.join();
  EXPECT_EQ(ryx_stream_destroy(first), 0);
}

// Waiting threads may run queued launches and copies themselves; the tasks
// of other libraries still run on the stream's own thread, and whoever runs
// them, the stream's tasks run one at a time in queue order. Several threads
// queue and wait on one stream at once here, each launch checking the value
// the one before it left.
TEST(StreamOrder, WaitersRunLaunchesInOrderAndLibraryTasksStayOnTheWorker) {
  if (const char* v = std::getenv("RYX_SYNC"); v != nullptr && std::string(v) == "1")
    GTEST_SKIP() << "needs asynchronous streams";
  Stream st;
  std::thread::id worker;
  ASSERT_EQ(ryx::enqueue(st.s, [&] {
              worker = std::this_thread::get_id();
              return 0;
            }), 0);
  ASSERT_EQ(ryx_wait(st.s), 0);
  ASSERT_NE(worker, std::this_thread::get_id());

  constexpr int64_t n = 64;
  int64_t* x = device_alloc<int64_t>(n);
  ASSERT_EQ(ryx_memset_async(x, 0, n * 8, st.s), 0);
  std::atomic<int64_t> expected{0};  // the value every element holds after the last check
  std::atomic<int> misplaced{0}, misordered{0};
  std::mutex queueing;  // one thread queues a launch and its check at a time
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        {
          std::lock_guard<std::mutex> lock(queueing);
          ASSERT_EQ(rt_test::launch<rt_test::Affine>(1, 8, st.s, x, n, int64_t(1), int64_t(1), 0), 0);
          const int64_t want = ++expected;
          ASSERT_EQ(ryx::enqueue(st.s, [&, want] {
                      if (std::this_thread::get_id() != worker) misplaced.fetch_add(1);
                      // Checked twice, a moment apart: a launch run meanwhile
                      // by another thread would show.
                      for (int pass = 0; pass < 2; ++pass) {
                        for (int64_t i = 0; i < n; ++i)
                          if (x[i] != want) {
                            misordered.fetch_add(1);
                            break;
                          }
                        if (pass == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
                      }
                      return 0;
                    }), 0);
        }
        if (round % 3 == 0) {
          ASSERT_EQ(ryx_wait(st.s), 0);
        }
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(ryx_wait(st.s), 0);
  EXPECT_EQ(misplaced.load(), 0);
  EXPECT_EQ(misordered.load(), 0);
  std::vector<int64_t> out(n);
  ASSERT_EQ(ryx_memcpy(out.data(), x, n * 8, RYX_DEVICE_TO_HOST), 0);
  for (int64_t v : out) ASSERT_EQ(v, 800);
  ryx_free(x);
}

// Work queued for any thread runs in stream order among launches and library
// tasks, whichever thread takes it, and its failure is returned once.
TEST(StreamOrder, AnyThreadWorkKeepsQueueOrder) {
  Stream st;
  constexpr int64_t n = 64;
  int64_t* x = device_alloc<int64_t>(n);
  ASSERT_EQ(ryx_memset_async(x, 0, n * 8, st.s), 0);
  std::atomic<int> misordered{0};
  for (int64_t want = 1; want <= 300; ++want) {
    ASSERT_EQ(rt_test::launch<rt_test::Affine>(1, 8, st.s, x, n, int64_t(1), int64_t(1), 0), 0);
    const auto check = [&, want] {
      for (int64_t i = 0; i < n; ++i)
        if (x[i] != want) {
          misordered.fetch_add(1);
          return 0;
        }
      return want == 150 ? 23 : 0;
    };
    ASSERT_EQ(want % 2 == 0 ? ryx::enqueue_any_thread(st.s, check) : ryx::enqueue(st.s, check), 0);
    if (want % 5 == 0) {
      EXPECT_EQ(ryx_wait(st.s), want == 150 ? 23 : 0) << want;
    }
  }
  EXPECT_EQ(ryx_wait(st.s), 0);
  EXPECT_EQ(misordered.load(), 0);
  EXPECT_EQ(ryx::enqueue_any_thread(nullptr, [] { return 0; }), 0);  // the default stream
  EXPECT_EQ(ryx::enqueue_any_thread(reinterpret_cast<RYXStream>(0x1234), [] { return 0; }),
            RYX_ERROR_INVALID_VALUE);
  EXPECT_EQ(ryx_wait(nullptr), 0);
  ryx_free(x);
}

// Work queued while a thread runs a task of the stream itself (its caller,
// on a stream whose worker slept, or a waiter) follows that task, whatever
// the kind of the new work and whichever thread queues it.
TEST(StreamOrder, WorkQueuedWhileAnotherThreadRunsATaskFollowsIt) {
  if (const char* v = std::getenv("RYX_SYNC"); v != nullptr && std::string(v) == "1")
    GTEST_SKIP() << "needs asynchronous streams";
  Stream st;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker asleep
    std::atomic<int> step{0};
    std::atomic<int> misordered{0};
    std::thread first([&] {
      ASSERT_EQ(ryx::enqueue_any_thread(st.s, [&] {
                  step = 1;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  step = 2;
                  return 0;
                }), 0);
    });
    while (step.load() == 0) std::this_thread::yield();
    const auto after = [&](int was) {
      return [&, was] {
        if (step.load() != was) misordered.fetch_add(1);
        step = was + 1;
        return 0;
      };
    };
    ASSERT_EQ(ryx::enqueue(st.s, after(2)), 0);
    ASSERT_EQ(ryx::enqueue_any_thread(st.s, after(3)), 0);
    first.join();
    ASSERT_EQ(ryx_wait(st.s), 0);
    EXPECT_EQ(step.load(), 4);
    EXPECT_EQ(misordered.load(), 0);
  }
}

// Device work computes in the default floating-point environment whichever
// host thread runs it: a caller that set a rounding mode, flushing to zero
// and denormals-are-zero for its own code leaks none of them into the tasks
// it queues (run by the worker or by itself while it waits, or at once in
// synchronous mode) nor into the kernel threads of a parallel run, and keeps
// its own modes.
TEST(StreamOrder, DeviceWorkRunsUnderTheDefaultFloatingPointModes) {
  constexpr unsigned kControl = 0xFFC0u;
  constexpr unsigned kDefault = 0x1F80u;
  constexpr unsigned kCallers = 0x1F80u | 0x6000u | 0x8000u | 0x0040u;  // toward zero, FTZ, DAZ
  std::atomic<int> wrong{0};
  std::atomic<int> seen{0};
  const auto probe = [&] {
    if ((_mm_getcsr() & kControl) != kDefault) wrong.fetch_add(1);
    seen.fetch_add(1);
  };
  std::thread caller([&] {
    _mm_setcsr(kCallers);
    Stream st;
    for (int round = 0; round < 20; ++round) {
      const auto task = [&] {
        probe();
        ryx::parallel_for(256, [&](int64_t) { probe(); });
        return 0;
      };
      EXPECT_EQ(round % 2 == 0 ? ryx::enqueue_any_thread(st.s, task) : ryx::enqueue(st.s, task), 0);
      if (round % 4 == 3) {
        EXPECT_EQ(ryx_wait(st.s), 0);
      }
      ryx::parallel_for(64, [&](int64_t) { probe(); });  // straight from the caller
    }
    EXPECT_EQ(ryx_wait(st.s), 0);
    EXPECT_EQ(_mm_getcsr() & kControl, kCallers & kControl);
  });
  caller.join();
  EXPECT_EQ(seen.load(), 20 * (1 + 256) + 20 * 64);
  EXPECT_EQ(wrong.load(), 0);
}

// A failure of a launch run by a waiting thread is the stream's failure as
// any other: the wait returns it once.
TEST(StreamOrder, FaultOfALaunchRunByTheWaiterIsReturnedOnce) {
  Stream st;
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(rt_test::launch<rt_test::Faulty>(2, 4, st.s, int64_t(5)), 0);
    EXPECT_EQ(ryx_wait(st.s), RYX_ERROR_DEVICE_FAULT);
    EXPECT_EQ(ryx_wait(st.s), 0);
  }
}

TEST(Copies, InvalidPointersAreRefused) {
  int host[4] = {};
  int* dev = device_alloc<int>(4);
  EXPECT_EQ(ryx_memcpy(host, host, 16, RYX_HOST_TO_DEVICE), RYX_ERROR_INVALID_POINTER);
  EXPECT_EQ(ryx_memcpy(host, host, 16, RYX_DEVICE_TO_HOST), RYX_ERROR_INVALID_POINTER);
  EXPECT_EQ(ryx_memcpy(dev, host, 16, RYX_DEVICE_TO_DEVICE), RYX_ERROR_INVALID_POINTER);
  EXPECT_EQ(ryx_memcpy(nullptr, host, 16, RYX_HOST_TO_DEVICE), RYX_ERROR_INVALID_POINTER);
  EXPECT_EQ(ryx_memcpy_async(reinterpret_cast<void*>(0x90000000ull - 8), host, 16,
                             RYX_HOST_TO_DEVICE, nullptr),
            RYX_ERROR_INVALID_POINTER);
  EXPECT_EQ(ryx_memcpy(dev, host, 16, 9), RYX_ERROR_INVALID_VALUE);
  EXPECT_EQ(ryx_memcpy(dev, host, 16, RYX_HOST_TO_DEVICE), 0);
  ryx_inject_fault(RYX_FAULT_MEMCPY, 31, 0);
  EXPECT_EQ(ryx_memcpy_async(dev, host, 16, RYX_HOST_TO_DEVICE, nullptr), 31);
  ryx_free(dev);
}

TEST(Copies, LargeDeviceToDeviceCopy) {
  constexpr size_t n = size_t(48) << 20;
  char* a = device_alloc<char>(n);
  char* b = device_alloc<char>(n);
  ASSERT_EQ(ryx_memset_async(a, 0x5A, n, nullptr), 0);
  ASSERT_EQ(ryx_memcpy_async(b, a, n, RYX_DEVICE_TO_DEVICE, nullptr), 0);
  ASSERT_EQ(ryx_wait(nullptr), 0);
  for (size_t i = 0; i < n; i += 4093) ASSERT_EQ(b[i], 0x5A);
  ASSERT_EQ(b[n - 1], 0x5A);
  ryx_free(a);
  ryx_free(b);
}

}  // namespace stream_test
