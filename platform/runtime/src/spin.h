// Bounded waiting before a thread goes to sleep. Waking a sleeping thread
// costs tens of microseconds on a virtual machine, while most waits of the
// runtime (a launch and its wait, back-to-back launches, the host work of a
// small operator between two launches) are shorter: pause for a while, then
// yield a few times so that a busy machine loses little, then the caller
// blocks for real.
#pragma once

#include <sched.h>

#include <chrono>

namespace ryx::rt {

// Polls `ready` for about `pause_us` microseconds of pauses and then `yields`
// yields; true when it became true. While `crowded()` says that the thread
// being waited for was last seen on this processor, pausing would only keep
// it from running, so the wait yields at once instead.
template <class Ready, class Crowded>
bool spin_until(Ready&& ready, Crowded&& crowded, int pause_us = 8, int yields = 64) {
  using clock = std::chrono::steady_clock;
  const clock::time_point until = clock::now() + std::chrono::microseconds(pause_us);
  for (;;) {
    // The clock is read every few dozen pauses: it costs more than one.
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      __builtin_ia32_pause();
    }
    if (crowded() && yields > 0) {
      --yields;
      sched_yield();
      continue;
    }
    if (clock::now() >= until) break;
  }
  for (int i = 0; i < yields; ++i) {
    if (ready()) return true;
    sched_yield();
  }
  return ready();
}

template <class Ready>
bool spin_until(Ready&& ready, int pause_us = 8, int yields = 64) {
  return spin_until(ready, [] { return false; }, pause_us, yields);
}

// The processor this thread runs on (a read of the kernel's per-thread
// record, not a system call).
inline int this_cpu() { return sched_getcpu(); }

}  // namespace ryx::rt
