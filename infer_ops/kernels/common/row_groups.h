// How the row kernels deal out their rows: whole groups of `group` rows,
// every invocation of the launch taking its proportional share of the groups,
// so with fewer groups than invocations the busy ones lie spread over the
// whole launch rather than at its start.
#pragma once

#include <algorithm>
#include <cstdint>

#include "ryx/kernel.h"

namespace ryx3 {

// Rows [r0, r1) of this invocation out of m.
inline void my_row_groups(int64_t m, int64_t group, int64_t& r0, int64_t& r1) {
  const int64_t workers = int64_t(ryx::cluster_num()) * ryx::core_num();
  const int64_t me = int64_t(ryx::cluster_id()) * ryx::core_num() + ryx::core_id();
  const int64_t groups = m / group + (m % group != 0);
  r0 = std::min(m, int64_t(__int128(me) * groups / workers) * group);
  r1 = std::min(m, int64_t(__int128(me + 1) * groups / workers) * group);
}

}  // namespace ryx3
