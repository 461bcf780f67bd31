// Bounded waiting before a thread goes to sleep. Waking a sleeping thread
// costs tens of microseconds on a virtual machine, while most waits of the
// runtime (a launch and its wait, back-to-back launches) are shorter; a few
// pauses, then yields so that a busy machine loses little, then the caller
// blocks for real.
#pragma once

#include <sched.h>

namespace ryx::rt {

// Polls `ready` for a while; true when it became true.
template <class Ready>
bool spin_until(Ready&& ready, int pauses = 512, int yields = 64) {
  for (int i = 0; i < pauses; ++i) {
    if (ready()) return true;
    __builtin_ia32_pause();
  }
  for (int i = 0; i < yields; ++i) {
    if (ready()) return true;
    sched_yield();
  }
  return ready();
}

}  // namespace ryx::rt
