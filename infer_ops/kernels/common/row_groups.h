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
#include "ryx/stream.h"

namespace ryx3 {

// Rows [r0, r1) of this invocation out of m.
inline void my_row_groups(int64_t m, int64_t group, int64_t& r0, int64_t& r1) {
  const ryx::Slice s = ryx::worker_slice(m, group);
  r0 = s.begin;
  r1 = s.end;
}

// The invocations of the running launch.
inline int64_t launch_invocations() { return int64_t(ryx::cluster_num()) * ryx::core_num(); }

// A launch dealt in `runs` runs behind a first invocation that holds: the
// first one works nothing and only holds the thread running the launch
// (ryx::hold_alone_phase), so that the runtime wakes every sleeping thread
// at once for the runs, instead of one after another while that thread works
// alone; invocation u + 1 works run u, and those past the last run are idle.
// The run of this invocation, or -1 where it has none.
inline int64_t run_behind_hold(int64_t runs) {
  ryx::idle_from(runs + 1);
  const int64_t me = int64_t(ryx::cluster_id()) * ryx::core_num() + ryx::core_id();
  if (me == 0) {
    ryx::hold_alone_phase();
    return -1;
  }
  return me <= runs ? me - 1 : -1;
}

}  // namespace ryx3
