#include "test_kernels.h"

RYX_KERNEL(0, rt_test::Echo)
RYX_KERNEL(0, rt_test::Affine)
RYX_KERNEL(1, rt_test::Faulty)
RYX_KERNEL(0, rt_test::Places)

namespace rt_test {
namespace {
constexpr uint32_t kPlacesByExecutor = ryx::kernel::fnv1a("rt_test::places_by_executor");
__attribute__((section(".lrodata"), used, aligned(16))) const ryx::kernel::CodeRecord
    places_code = {ryx::kernel::kCodeMagic, kPlacesByExecutor, 1u, 0u};
__attribute__((section("RYX_KERNEL"), used)) ryx::kernel::Descriptor places_desc = {
    0u, 0u, &places_code, sizeof(ryx::kernel::CodeRecord), 0u, kPlacesByExecutor, 0u,
    "rt_test::places_by_executor", {0u, 0u}};
const int places_reg = ryx_register_kernel(&places_desc, &ryx::kernel::execute<Places>);
}  // namespace

const void* places_by_executor() {
  (void)places_reg;
  return &places_desc;
}
}  // namespace rt_test
