// Small kernels the runtime tests launch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "ryx/kernel.h"
#include "ryx/stream.h"

namespace rt_test {

// Writes its place and its arguments, one record of 8 values per invocation.
struct Echo {
  static void run(int64_t* out, int64_t a, uint16_t h, bool b1, bool b2, double d) {
    const int64_t me = int64_t(ryx::cluster_id()) * ryx::core_num() + ryx::core_id();
    int64_t* r = out + me * 8;
    r[0] = ryx::cluster_id();
    r[1] = ryx::core_id();
    r[2] = ryx::cluster_num();
    r[3] = ryx::core_num();
    r[4] = a;
    r[5] = h;
    r[6] = (b1 ? 1 : 0) + (b2 ? 2 : 0);
    r[7] = int64_t(d);
  }
};

// x[i] = x[i] * mul + add for its slice, after an optional pause that makes a
// missing ordering show.
struct Affine {
  static void run(int64_t* x, int64_t n, int64_t mul, int64_t add, int pause_us) {
    if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    const auto s = ryx::worker_slice(n);
    for (int64_t i = s.begin; i < s.end; ++i) x[i] = x[i] * mul + add;
  }
};

// Writes its place (4 values per invocation) after about `busy_ns` of busy
// waiting, which makes a launch long enough for the pool to share it.
struct Places {
  static void run(int64_t* out, int64_t busy_ns) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(busy_ns);
    while (std::chrono::steady_clock::now() < until) {
    }
    int64_t* r = out + (int64_t(ryx::cluster_id()) * ryx::core_num() + ryx::core_id()) * 4;
    r[0] = ryx::cluster_id();
    r[1] = ryx::core_id();
    r[2] = ryx::cluster_num();
    r[3] = ryx::core_num();
  }
};

// Writes its place (4 values per invocation, after about `busy_ns`) when it
// is one of the first `working` invocations; the others say that they and
// all after them have nothing to do. With `announce`, every invocation says
// at once where the idle ones start, as a decoding step's launch does.
// runs[i] counts the calls of invocation i.
struct Leading {
  static constexpr bool may_idle_early = true;
  static void run(int64_t* out, int64_t* runs, int64_t working, int64_t busy_ns, bool announce) {
    const int64_t me = int64_t(ryx::cluster_id()) * ryx::core_num() + ryx::core_id();
    ++runs[me];
    if (announce) ryx::idle_from(working);
    if (me >= working) {
      if (!announce) ryx::idle_from_here();
      return;
    }
    Places::run(out, busy_ns);
  }
};

// Leading registered with its executor alone.
const void* leading_by_executor();

// Places registered with its executor alone, as the plain registration entry
// leaves a kernel: launches of it run one invocation at a time.
const void* places_by_executor();

// Reports a device fault from one invocation.
struct Faulty {
  static void run(int64_t at) {
    if (ryx::cluster_id() * ryx::core_num() + ryx::core_id() == at) ryx_device_fault("index out of range");
  }
};

// Invocation 0 holds the caller (ryx::hold_alone_phase), so that the rest
// of the launch is shared at once; the others return at once, but for the
// caller's second one after invocation 0, which waits (up to 10 s) until
// another thread has started one: a worker woken for the launch then finds
// invocations left to take, and the caller has timed a short first piece.
struct HoldingFirst {
  struct State {
    std::atomic<long> caller{0};     // the thread that ran invocation 0
    std::atomic<int> elsewhere{0};   // invocations run by other threads
    int caller_runs = 0;             // the caller's invocations after 0
  };
  static void run(State* s) {
    const long me = syscall(SYS_gettid);
    if (ryx::cluster_id() == 0 && ryx::core_id() == 0) {
      s->caller.store(me);
      ryx::hold_alone_phase();
      return;
    }
    if (me != s->caller.load()) {
      s->elsewhere.fetch_add(1);
      return;
    }
    if (++s->caller_runs != 2) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s->elsewhere.load() == 0 && std::chrono::steady_clock::now() < until) {
    }
  }
};

template <class K, class... A>
int launch(int clusters, int cores, RYXStream stream, A... args) {
  int st = ryx_launch_config(clusters, cores, stream);
  if (st == 0) st = ryx::kernel::set_arguments<K>(args...);
  if (st == 0) st = ryx_launch_async(ryx::kernel::descriptor_of<K>());
  return st;
}

}  // namespace rt_test
