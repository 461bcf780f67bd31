// The floating-point environment device work runs in.
#pragma once

#include <xmmintrin.h>

namespace ryx::rt {

// The control bits of MXCSR (rounding, flush to zero, denormals are zero,
// exception masks) and their default: round to nearest, subnormals kept,
// every exception masked.
constexpr unsigned kMxcsrControl = 0xFFC0u;
constexpr unsigned kMxcsrDefault = 0x1F80u;

// Device work computes as the device does, whatever modes the host thread
// that happens to run it has set for its own code (a rounding mode, flushing
// of subnormals): tasks run by a thread waiting for their stream, the caller's
// share of a parallel run, and kernel threads started by such a thread.
// Holds the default environment on this thread for its scope and gives the
// thread back its own after. Nearly always the thread has the default
// already, and that costs one read of the register.
class DefaultFpEnv {
 public:
  DefaultFpEnv() : saved_(_mm_getcsr()) {
    if ((saved_ & kMxcsrControl) != kMxcsrDefault) _mm_setcsr((saved_ & ~kMxcsrControl) | kMxcsrDefault);
  }
  ~DefaultFpEnv() {
    if ((saved_ & kMxcsrControl) != kMxcsrDefault) _mm_setcsr(saved_);
  }
  DefaultFpEnv(const DefaultFpEnv&) = delete;
  DefaultFpEnv& operator=(const DefaultFpEnv&) = delete;

 private:
  unsigned saved_;
};

}  // namespace ryx::rt
