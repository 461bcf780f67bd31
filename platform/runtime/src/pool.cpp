#include "pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ryx/stream.h"
#include "settings.h"
#include "spin.h"

namespace ryx::rt {
namespace {

// One parallel run. Workers hold it by shared pointer, so a worker that looks
// at it after the last index was taken never touches freed memory; the
// caller's function is only called for indices below n, all of which are
// done before the caller returns.
struct Job {
  const std::function<void(int64_t)>* fn;
  int64_t n;
  int64_t grain;  // indices taken per grab
  // Apart, so the caller's polling of `done` does not slow the grabs.
  alignas(64) std::atomic<int64_t> next{0};
  alignas(64) std::atomic<int64_t> done{0};
};

class Pool {
 public:
  explicit Pool(int threads) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
    for (auto& t : workers_) t.detach();
  }

  void run(int64_t n, const std::function<void(int64_t)>& fn) {
    if (n <= 0) return;
    if (n == 1 || workers_.empty()) {
      for (int64_t i = 0; i < n; ++i) fn(i);
      return;
    }
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->n = n;
    // A few grabs per thread keep the load even without one atomic per index.
    job->grain = std::max<int64_t>(1, n / (int64_t(workers_.size() + 1) * 2));
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(job);
      epoch_.fetch_add(1, std::memory_order_release);
      if (sleepers_ > 0) cv_work_.notify_all();
    }
    drain(*job);
    // Wait for the indices other threads took; they are short, so poll.
    while (!spin_until([&] { return job->done.load(std::memory_order_acquire) >= n; })) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    remove(job.get());
  }

 private:
  static void drain(Job& job) {
    for (;;) {
      const int64_t first = job.next.fetch_add(job.grain, std::memory_order_relaxed);
      if (first >= job.n) return;
      const int64_t last = std::min(job.n, first + job.grain);
      for (int64_t i = first; i < last; ++i) (*job.fn)(i);
      job.done.fetch_add(last - first, std::memory_order_acq_rel);
    }
  }

  // Takes a job off the queue, unless a worker already did; the caller holds mu_.
  void remove(const Job* job) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](auto& j) { return j.get() == job; });
    if (it != jobs_.end()) jobs_.erase(it);
  }

  void work() {
    uint64_t seen = 0;  // the last push this worker has looked at
    for (;;) {
      // Launches often come back to back: watch for the next push for a short
      // while before sleeping, which saves a wake-up on each of them.
      spin_until([&] { return epoch_.load(std::memory_order_acquire) != seen; });
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        while (!jobs_.empty() && jobs_.front()->next.load(std::memory_order_relaxed) >= jobs_.front()->n)
          jobs_.pop_front();
        seen = epoch_.load(std::memory_order_relaxed);
        if (jobs_.empty()) {
          ++sleepers_;
          cv_work_.wait(lock, [&] { return epoch_.load(std::memory_order_relaxed) != seen; });
          --sleepers_;
          continue;
        }
        job = jobs_.front();
      }
      drain(*job);
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_work_;
  std::deque<std::shared_ptr<Job>> jobs_;
  int sleepers_ = 0;               // guarded by mu_
  std::atomic<uint64_t> epoch_{0};  // counts pushes; read without the mutex while spinning
};

Pool& pool() {
  static Pool* p = new Pool(settings().hw_threads);  // workers live to process exit
  return *p;
}

constexpr size_t kParallelCopyBytes = size_t(4) << 20;
constexpr size_t kCopyChunk = size_t(1) << 20;

}  // namespace

void parallel_run(int64_t n, const std::function<void(int64_t)>& fn) { pool().run(n, fn); }

void copy_bytes(void* dst, const void* src, size_t bytes) {
  if (bytes < kParallelCopyBytes) {
    std::memcpy(dst, src, bytes);
    return;
  }
  const int64_t chunks = int64_t((bytes + kCopyChunk - 1) / kCopyChunk);
  parallel_run(chunks, [&](int64_t c) {
    const size_t at = size_t(c) * kCopyChunk;
    std::memcpy(static_cast<char*>(dst) + at, static_cast<const char*>(src) + at,
                std::min(kCopyChunk, bytes - at));
  });
}

void fill_bytes(void* dst, int value, size_t bytes) {
  if (bytes < kParallelCopyBytes) {
    std::memset(dst, value, bytes);
    return;
  }
  const int64_t chunks = int64_t((bytes + kCopyChunk - 1) / kCopyChunk);
  parallel_run(chunks, [&](int64_t c) {
    const size_t at = size_t(c) * kCopyChunk;
    std::memset(static_cast<char*>(dst) + at, value, std::min(kCopyChunk, bytes - at));
  });
}

}  // namespace ryx::rt

namespace ryx {
void parallel_for(int64_t n, const std::function<void(int64_t)>& fn) { rt::parallel_run(n, fn); }
}  // namespace ryx

extern "C" int ryx_hw_threads(void) { return ryx::rt::settings().hw_threads; }
