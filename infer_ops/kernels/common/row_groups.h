// How the row kernels deal out their rows: whole groups of `group` rows
// (a group's row statistics fill whole cache lines), each invocation taking
// a run of consecutive groups, the first invocations one group more than the
// rest. The runtime hands a launch's invocations to its threads in turn (the
// thread of participant p runs p, p + P, p + 2P, ...), so the busy
// invocations at the front of the launch fall on every thread evenly. A
// deal spread in proportion over the whole launch does not: with 256 groups
// over 768 invocations only every third invocation had a group, and with six
// threads those all fell to two of them.
#pragma once

#include <algorithm>
#include <cstdint>

#include "ryx/kernel.h"

namespace ryx3 {

// Rows [r0, r1) of this invocation out of m.
inline void my_row_groups(int64_t m, int64_t group, int64_t& r0, int64_t& r1) {
  const ryx::Slice s = ryx::worker_slice(m, group);
  r0 = s.begin;
  r1 = s.end;
}

}  // namespace ryx3
