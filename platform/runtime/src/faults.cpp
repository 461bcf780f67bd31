/*
 * Keeps a status and skip count per fault point, armed by ryx_inject_fault and used up by
 * take_fault.
 */
#include "faults.h"

#include <atomic>

#include "ryx/runtime.h"

namespace ryx::rt {
namespace {

struct Point {
  std::atomic<int> status{0};
  std::atomic<int> skip{0};
};
Point points[RYX_FAULT_POINTS];

}  // namespace

int take_fault(int point) {
  Point& p = points[point];
  if (p.status.load(std::memory_order_relaxed) == 0) return 0;
  // Tests the old count: skip 2 passes two calls and fails the third.
  if (p.skip.fetch_sub(1) > 0) return 0;
  // Swapping in 0 disarms the point, so only one of several racing calls gets the status.
  return p.status.exchange(0);
}

}  // namespace ryx::rt

extern "C" void ryx_inject_fault(int point, int status, int skip) {
  if (point < 0 || point >= RYX_FAULT_POINTS) return;
  auto& p = ryx::rt::points[point];
  p.skip.store(skip < 0 ? 0 : skip);
  p.status.store(status);
}
