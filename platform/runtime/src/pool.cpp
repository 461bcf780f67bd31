#include "pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ryx/stream.h"
#include "settings.h"

namespace ryx::rt {
namespace {

struct Job {
  const std::function<void(int64_t)>* fn;
  int64_t n;
  int64_t grain;  // indices taken per grab
  std::atomic<int64_t> next{0};
  int refs = 0;  // workers inside this job; guarded by the pool mutex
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
    Job job;
    job.fn = &fn;
    job.n = n;
    // A few grabs per thread keep the load even without one atomic per index.
    job.grain = std::max<int64_t>(1, n / (int64_t(workers_.size() + 1) * 8));
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(&job);
      pending_.fetch_add(1, std::memory_order_release);
    }
    cv_work_.notify_all();
    drain(job);
    std::unique_lock<std::mutex> lock(mu_);
    auto it = std::find(jobs_.begin(), jobs_.end(), &job);
    if (it != jobs_.end()) {
      jobs_.erase(it);
      pending_.fetch_sub(1, std::memory_order_relaxed);
    }
    cv_done_.wait(lock, [&] { return job.refs == 0; });
  }

 private:
  static void drain(Job& job) {
    for (;;) {
      const int64_t first = job.next.fetch_add(job.grain, std::memory_order_relaxed);
      if (first >= job.n) return;
      const int64_t last = std::min(job.n, first + job.grain);
      for (int64_t i = first; i < last; ++i) (*job.fn)(i);
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        // Launches often come back to back: look for the next one for a short
        // while before sleeping, which saves the wake-up on each of them.
        lock.unlock();
        for (int spin = 0; spin < 4000 && pending_.load(std::memory_order_acquire) == 0; ++spin)
          __builtin_ia32_pause();
        lock.lock();
      }
      cv_work_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      if (job->next.load(std::memory_order_relaxed) >= job->n) {
        jobs_.pop_front();
        pending_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      ++job->refs;
      lock.unlock();
      drain(*job);
      lock.lock();
      if (--job->refs == 0) cv_done_.notify_all();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_work_;
  std::condition_variable cv_done_;
  std::deque<Job*> jobs_;
  std::atomic<int> pending_{0};  // jobs in the queue, read without the mutex while spinning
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
