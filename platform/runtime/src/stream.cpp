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
#include "memory.h"
#include "pool.h"
#include "ryx/stream.h"
#include "settings.h"
#include "spin.h"

namespace ryx::rt {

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

  void push(std::function<int()> task) {
    if (settings().sync) {
      record(task());
      return;
    }
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_work_.notify_one();
  }

  int wait() {
    settle();
    std::unique_lock<std::mutex> lock(mu_);
    cv_idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
    const int st = error_;
    error_ = 0;
    return st;
  }

  // Waits without taking the failure (device-wide synchronisation).
  void drain() {
    settle();
    std::unique_lock<std::mutex> lock(mu_);
    cv_idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

  void record(int st) {
    if (st == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (error_ == 0) error_ = st;
  }

 private:
  // Short waits are the common case (a launch and its wait): watch the count
  // for a moment before sleeping on the condition variable.
  void settle() const {
    spin_until([&] { return outstanding_.load(std::memory_order_acquire) == 0; });
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty() && !stop_) {
        lock.unlock();
        spin_until([&] { return outstanding_.load(std::memory_order_acquire) != 0; });
        lock.lock();
      }
      cv_work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      std::function<int()> task = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      const int st = task();
      task = nullptr;  // what it holds is let go outside the lock
      lock.lock();
      if (st != 0 && error_ == 0) error_ = st;
      busy_ = false;
      outstanding_.fetch_sub(1, std::memory_order_release);
      if (queue_.empty()) cv_idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_work_;
  std::condition_variable cv_idle_;
  std::deque<std::function<int()>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  int error_ = 0;
  std::atomic<size_t> outstanding_{0};  // queued or running tasks
  std::thread worker_;
};

namespace {

// The live streams, by address. A device-wide wait holds them while it goes
// through them, since another thread may destroy one of them meanwhile.
struct Registry {
  std::mutex mu;
  std::map<Stream*, std::shared_ptr<Stream>> streams;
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
  Stream* s = static_cast<Stream*>(handle);
  std::lock_guard<std::mutex> lock(registry().mu);
  return registry().streams.count(s) ? s : nullptr;
}

int enqueue(Stream* s, std::function<int()> task) {
  s->push(std::move(task));
  return RYX_SUCCESS;
}

}  // namespace ryx::rt

using namespace ryx::rt;

namespace ryx {
int enqueue(RYXStream stream, std::function<int()> work) {
  Stream* s = resolve(stream);
  if (s == nullptr) return RYX_ERROR_INVALID_VALUE;
  return rt::enqueue(s, std::move(work));
}
}  // namespace ryx

extern "C" {

int ryx_stream_create(RYXStream* stream) {
  if (stream == nullptr) return RYX_ERROR_INVALID_VALUE;
  auto s = std::make_shared<Stream>();
  std::lock_guard<std::mutex> lock(registry().mu);
  registry().streams.emplace(s.get(), s);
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
  });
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
  });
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
    });
  } else {
    s->push([dst, src, bytes] {
      copy_bytes(dst, src, bytes);
      return 0;
    });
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
  });
  return RYX_SUCCESS;
}

}  // extern "C"
