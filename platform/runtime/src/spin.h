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
// yields; true when it became true.
template <class Ready>
bool spin_until(Ready&& ready, int pause_us = 8, int yields = 64) {
  using clock = std::chrono::steady_clock;
  const clock::time_point until = clock::now() + std::chrono::microseconds(pause_us);
  for (;;) {
    // The clock is read every few dozen pauses: it costs more than one.
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      __builtin_ia32_pause();
    }
    if (clock::now() >= until) break;
  }
  for (int i = 0; i < yields; ++i) {
    if (ready()) return true;
    sched_yield();
  }
  return ready();
}

}  // namespace ryx::rt
