// Streams, events and copies. A stream is a FIFO of tasks run by one worker
// thread; in synchronous mode (RYX_SYNC=1) each task runs at once on the
// caller's thread. A task's non-zero result is kept as the stream's first
// failure until the next ryx_wait returns it.
#include "stream.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <map>
#include <thread>
#include <vector>

#include "faults.h"
#include "fp_env.h"
#include "memory.h"
#include "pool.h"
#include "ryx/stream.h"
#include "settings.h"
#include "spin.h"

namespace ryx::rt {

// A queued task. Kernel launches and copies are `helpable`: a thread waiting
// for the stream may run them itself when the worker is not running a task,
// which spares the hand-off to the worker and back on a launch and its wait
// (and on a busy machine, waiting for a worker that is not running). Tasks of
// other libraries run on the worker only, as their thread state may matter.
struct Task {
  std::function<int()> fn;
  bool helpable = false;
};

class Stream {
 public:
  Stream() {
    if (!settings().sync) worker_ = std::thread([this] { work(); });
  }
  ~Stream() { shut_down(); }

  // Runs what is queued, then stops the worker. The stream stays valid to
  // wait on (there is nothing left to wait for) until its last holder lets go.
  void shut_down() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_work_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void push(std::function<int()> fn, bool helpable) {
    if (settings().sync) {
      const DefaultFpEnv env;
      record(fn());
      return;
    }
    // Counted before it is queued, so that a wait never misses it.
    outstanding_.fetch_add(1, std::memory_order_seq_cst);
    pusher_cpu_.store(this_cpu(), std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(Task{std::move(fn), helpable});
      published();
    }
    cv_work_.notify_one();  // no system call unless the worker sleeps
  }

  int wait() {
    drain();
    return error_.exchange(0, std::memory_order_acquire);
  }

  // Waits without taking the failure (device-wide synchronisation).
  void drain() {
    // Short waits are the common case (a launch and its wait): watch the
    // count for a moment, running what the worker has not taken yet, before
    // sleeping.
    const auto idle = [&] { return outstanding_.load(std::memory_order_seq_cst) == 0; };
    const auto helped_idle = [&] {
      if (idle()) return true;
      if (helpable_front_.load(std::memory_order_relaxed) &&
          !runner_.load(std::memory_order_relaxed))
        help();
      return idle();
    };
    const auto crowded = [&] { return worker_cpu_.load(std::memory_order_relaxed) == this_cpu(); };
    if (spin_until(helped_idle, crowded)) return;
    idle_waiters_.fetch_add(1, std::memory_order_seq_cst);
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_idle_.wait(lock, idle);
    }
    idle_waiters_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Keeps the first failure until a wait takes it.
  void record(int st) {
    if (st == 0) return;
    int none = 0;
    error_.compare_exchange_strong(none, st, std::memory_order_release, std::memory_order_relaxed);
  }

 private:
  // The queue changed (under the lock): what the unlocked watchers read.
  void published() {
    queued_.store(queue_.size(), std::memory_order_release);
    helpable_front_.store(!queue_.empty() && queue_.front().helpable, std::memory_order_relaxed);
  }

  // One task finished: the last of the outstanding ones wakes the waiters
  // that went to sleep (taking the lock first, so that a waiter between its
  // check and its sleep cannot miss the notification).
  void finish_one() {
    if (outstanding_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        idle_waiters_.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard<std::mutex> lock(mu_); }
      cv_idle_.notify_all();
    }
  }

  // Under the default floating-point modes, on the worker as on a waiter.
  void run_one(Task& task) {
    const int st = [&] {
      const DefaultFpEnv env;
      return task.fn();
    }();
    task.fn = nullptr;  // what it holds is let go before the task counts as done
    record(st);
    finish_one();
  }

  // A waiter runs the helpable tasks at the head of the queue while no one
  // else runs tasks; one thread at a time runs tasks, in queue order.
  void help() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!runner_.load(std::memory_order_relaxed) && !queue_.empty() &&
           queue_.front().helpable) {
      runner_.store(true, std::memory_order_relaxed);
      Task task = std::move(queue_.front());
      queue_.pop_front();
      published();
      lock.unlock();
      run_one(task);
      lock.lock();
      runner_.store(false, std::memory_order_relaxed);
    }
    // The worker may wait for the queue to be free, but only tasks left in
    // it (or a stop) need it: waking a worker that has gone to sleep costs
    // the waiter a system call of several microseconds, after each launch
    // it ran itself.
    const bool worker_needed = !queue_.empty() || stop_;
    lock.unlock();
    if (worker_needed) cv_work_.notify_one();
  }

  // The worker takes everything queued at once and runs it outside the lock,
  // so a thread queueing launches meets the lock free nearly always.
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    const auto mine = [&] {
      return !runner_.load(std::memory_order_relaxed) && (stop_ || !queue_.empty());
    };
    for (;;) {
      if (!mine()) {
        lock.unlock();
        // Watched on the queue itself: a task counted as outstanding may not
        // be queued yet, and sleeping on it would cost a wake-up.
        const int cpu = this_cpu();
        worker_cpu_.store(cpu, std::memory_order_relaxed);
        spin_until(
            [&] {
              return queued_.load(std::memory_order_acquire) != 0 &&
                     !runner_.load(std::memory_order_relaxed);
            },
            [&] { return pusher_cpu_.load(std::memory_order_relaxed) == cpu; });
        lock.lock();
      }
      cv_work_.wait(lock, mine);
      if (queue_.empty()) return;  // stopping and drained
      runner_.store(true, std::memory_order_relaxed);
      worker_cpu_.store(this_cpu(), std::memory_order_relaxed);
      running_.swap(queue_);
      published();
      lock.unlock();
      for (Task& task : running_) run_one(task);
      running_.clear();
      lock.lock();
      runner_.store(false, std::memory_order_relaxed);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_work_;
  std::condition_variable cv_idle_;
  std::deque<Task> queue_;
  std::deque<Task> running_;  // the worker's batch
  bool stop_ = false;
  // Written under the lock, read unlocked by watchers.
  alignas(64) std::atomic<size_t> queued_{0};           // the queue's length
  std::atomic<bool> helpable_front_{false};             // the queue's head is helpable
  std::atomic<bool> runner_{false};                     // a thread is running tasks
  alignas(64) std::atomic<int> error_{0};
  alignas(64) std::atomic<size_t> outstanding_{0};  // queued or running tasks
  alignas(64) std::atomic<int> idle_waiters_{0};    // waiters asleep or about to be
  // Where the worker and the last thread to queue were last seen, so that
  // neither keeps the other from running by pausing on its processor.
  alignas(64) std::atomic<int> worker_cpu_{-1};
  alignas(64) std::atomic<int> pusher_cpu_{-1};
  std::thread worker_;
};

namespace {

// The live streams, by address. A device-wide wait holds them while it goes
// through them, since another thread may destroy one of them meanwhile.
struct Registry {
  std::mutex mu;
  std::map<Stream*, std::shared_ptr<Stream>> streams;
  // Counts changes of `streams` (under mu): a thread's last lookup stands
  // while it is unchanged, which spares the lock on every launch and wait.
  std::atomic<uint64_t> generation{0};
};
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

Stream* default_stream() {
  static Stream* s = [] {
    auto d = std::make_shared<Stream>();  // held by the registry to process exit
    std::lock_guard<std::mutex> lock(registry().mu);
    registry().streams.emplace(d.get(), d);
    registry().generation.fetch_add(1, std::memory_order_release);
    return d.get();
  }();
  return s;
}

struct Event {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t recorded = 0;   // generations recorded so far
  uint64_t completed = 0;  // generations the stream has reached
};

// The handle given out for an event; queued tasks share the event itself.
struct EventHandle {
  std::shared_ptr<Event> event;
};

}  // namespace

Stream* resolve(RYXStream handle) {
  if (handle == nullptr) return default_stream();
  struct Last {
    RYXStream handle;
    uint64_t generation;
  };
  __attribute__((tls_model("initial-exec"))) static thread_local Last last{nullptr, 0};
  Registry& r = registry();
  const uint64_t generation = r.generation.load(std::memory_order_acquire);
  if (last.handle == handle && last.generation == generation) return static_cast<Stream*>(handle);
  Stream* s = static_cast<Stream*>(handle);
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.streams.count(s) == 0) return nullptr;
  last = Last{handle, r.generation.load(std::memory_order_relaxed)};
  return s;
}

int enqueue(Stream* s, std::function<int()> task, bool helpable) {
  s->push(std::move(task), helpable);
  return RYX_SUCCESS;
}

}  // namespace ryx::rt

using namespace ryx::rt;

namespace ryx {
int enqueue(RYXStream stream, std::function<int()> work) {
  Stream* s = resolve(stream);
  if (s == nullptr) return RYX_ERROR_INVALID_VALUE;
  return rt::enqueue(s, std::move(work), false);
}
int enqueue_any_thread(RYXStream stream, std::function<int()> work) {
  Stream* s = resolve(stream);
  if (s == nullptr) return RYX_ERROR_INVALID_VALUE;
  return rt::enqueue(s, std::move(work), true);
}
}  // namespace ryx

extern "C" {

int ryx_stream_create(RYXStream* stream) {
  if (stream == nullptr) return RYX_ERROR_INVALID_VALUE;
  auto s = std::make_shared<Stream>();
  std::lock_guard<std::mutex> lock(registry().mu);
  registry().streams.emplace(s.get(), s);
  registry().generation.fetch_add(1, std::memory_order_release);
  *stream = s.get();
  return RYX_SUCCESS;
}

int ryx_stream_destroy(RYXStream stream) {
  if (stream == nullptr) return RYX_ERROR_INVALID_VALUE;
  std::shared_ptr<Stream> s;
  {
    std::lock_guard<std::mutex> lock(registry().mu);
    auto it = registry().streams.find(static_cast<Stream*>(stream));
    if (it == registry().streams.end()) return RYX_ERROR_INVALID_VALUE;
    s = std::move(it->second);
    registry().streams.erase(it);
    registry().generation.fetch_add(1, std::memory_order_release);
  }
  s->shut_down();
  return RYX_SUCCESS;
}

int ryx_wait(RYXStream stream) {
  Stream* s = resolve(stream);
  if (s == nullptr) return RYX_ERROR_INVALID_VALUE;
  return s->wait();
}

int ryx_device_synchronize(void) {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard<std::mutex> lock(registry().mu);
    for (const auto& entry : registry().streams) all.push_back(entry.second);
  }
  for (const auto& s : all) s->drain();
  return RYX_SUCCESS;
}

int ryx_event_create(RYXEvent* event) {
  if (event == nullptr) return RYX_ERROR_INVALID_VALUE;
  *event = new EventHandle{std::make_shared<Event>()};
  return RYX_SUCCESS;
}

int ryx_event_destroy(RYXEvent event) {
  if (event == nullptr) return RYX_ERROR_INVALID_VALUE;
  delete static_cast<EventHandle*>(event);  // queued tasks keep the event alive
  return RYX_SUCCESS;
}

int ryx_event_record(RYXEvent event, RYXStream stream) {
  if (event == nullptr) return RYX_ERROR_INVALID_VALUE;
  Stream* s = resolve(stream);
  if (s == nullptr) return RYX_ERROR_INVALID_VALUE;
  std::shared_ptr<Event> ev = static_cast<EventHandle*>(event)->event;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(ev->mu);
    gen = ++ev->recorded;
  }
  s->push([ev, gen] {
    {
      std::lock_guard<std::mutex> lock(ev->mu);
      if (ev->completed < gen) ev->completed = gen;
    }
    ev->cv.notify_all();
    return 0;
  }, false);
  return RYX_SUCCESS;
}

int ryx_stream_wait_event(RYXStream stream, RYXEvent event) {
  if (event == nullptr) return RYX_ERROR_INVALID_VALUE;
  Stream* s = resolve(stream);
  if (s == nullptr) return RYX_ERROR_INVALID_VALUE;
  std::shared_ptr<Event> ev = static_cast<EventHandle*>(event)->event;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(ev->mu);
    gen = ev->recorded;  // an event never recorded is already complete
  }
  if (gen == 0) return RYX_SUCCESS;
  s->push([ev, gen] {
    std::unique_lock<std::mutex> lock(ev->mu);
    ev->cv.wait(lock, [&] { return ev->completed >= gen; });
    return 0;
  }, false);
  return RYX_SUCCESS;
}

int ryx_event_synchronize(RYXEvent event) {
  if (event == nullptr) return RYX_ERROR_INVALID_VALUE;
  std::shared_ptr<Event> ev = static_cast<EventHandle*>(event)->event;
  std::unique_lock<std::mutex> lock(ev->mu);
  const uint64_t gen = ev->recorded;
  ev->cv.wait(lock, [&] { return ev->completed >= gen; });
  return RYX_SUCCESS;
}

static int check_copy(void* dst, const void* src, size_t bytes, int kind) {
  if (bytes > 0 && (dst == nullptr || src == nullptr)) return RYX_ERROR_INVALID_POINTER;
  switch (kind) {
    case RYX_HOST_TO_DEVICE:
      return bytes == 0 || is_device_range(dst, bytes) ? 0 : RYX_ERROR_INVALID_POINTER;
    case RYX_DEVICE_TO_HOST:
      return bytes == 0 || is_device_range(src, bytes) ? 0 : RYX_ERROR_INVALID_POINTER;
    case RYX_DEVICE_TO_DEVICE:
      return bytes == 0 || (is_device_range(src, bytes) && is_device_range(dst, bytes))
                 ? 0
                 : RYX_ERROR_INVALID_POINTER;
    default:
      return RYX_ERROR_INVALID_VALUE;
  }
}

int ryx_memcpy(void* dst, const void* src, size_t bytes, int kind) {
  if (int st = check_copy(dst, src, bytes, kind)) return st;
  if (int st = take_fault(RYX_FAULT_MEMCPY)) return st;
  ryx_device_synchronize();
  if (bytes > 0) copy_bytes(dst, src, bytes);
  return RYX_SUCCESS;
}

int ryx_memcpy_async(void* dst, const void* src, size_t bytes, int kind, RYXStream stream) {
  if (int st = check_copy(dst, src, bytes, kind)) return st;
  Stream* s = resolve(stream);
  if (s == nullptr) return RYX_ERROR_INVALID_VALUE;
  if (int st = take_fault(RYX_FAULT_MEMCPY)) return st;
  if (bytes == 0) return RYX_SUCCESS;
  if (kind == RYX_HOST_TO_DEVICE) {
    // The snapshot lets the caller free or reuse its host buffer at once.
    std::shared_ptr<char[]> staging(new char[bytes]);
    std::memcpy(staging.get(), src, bytes);
    s->push([dst, staging, bytes] {
      copy_bytes(dst, staging.get(), bytes);
      return 0;
    }, true);
  } else {
    s->push([dst, src, bytes] {
      copy_bytes(dst, src, bytes);
      return 0;
    }, true);
  }
  return RYX_SUCCESS;
}

int ryx_memset_async(void* dst, int value, size_t bytes, RYXStream stream) {
  if (bytes > 0 && !is_device_range(dst, bytes)) return RYX_ERROR_INVALID_POINTER;
  Stream* s = resolve(stream);
  if (s == nullptr) return RYX_ERROR_INVALID_VALUE;
  if (bytes == 0) return RYX_SUCCESS;
  s->push([dst, value, bytes] {
    fill_bytes(dst, value, bytes);
    return 0;
  }, true);
  return RYX_SUCCESS;
}

}  // extern "C"
