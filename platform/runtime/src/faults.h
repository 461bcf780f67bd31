// Fault injection points of the runtime (tests reach failure paths with them).
#pragma once

namespace ryx::rt {

// The status to fail with at `point` now, or 0 to go on; counts the call.
int take_fault(int point);

}  // namespace ryx::rt
