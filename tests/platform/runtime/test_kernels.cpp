/*
 * Registers the test kernels, and for Places and Leading also a second descriptor filled in by
 * hand and registered with an executor alone. The registering calls are initialisers of constants,
 * so they run during static initialization; tests then fetch the two descriptors through the
 * functions at the end.
 */
#include "test_kernels.h"

RYX_KERNEL(0, rt_test::Echo)
RYX_KERNEL(0, rt_test::Affine)
RYX_KERNEL(1, rt_test::Faulty)
RYX_KERNEL(0, rt_test::Places)
RYX_KERNEL(0, rt_test::Leading)
RYX_KERNEL(0, rt_test::HoldingFirst)

namespace rt_test {
namespace {
// The same hash goes into the code record and the descriptor, and its text repeats the
// descriptor's name string, so change them together.
constexpr uint32_t kPlacesByExecutor = ryx::kernel::fnv1a("rt_test::places_by_executor");
__attribute__((section(".lrodata"), used, aligned(16))) const ryx::kernel::CodeRecord
    places_code = {ryx::kernel::kCodeMagic, kPlacesByExecutor, 1u, 0u};
__attribute__((section("RYX_KERNEL"), used)) ryx::kernel::Descriptor places_desc = {
    0u, 0u, &places_code, sizeof(ryx::kernel::CodeRecord), 0u, kPlacesByExecutor, 0u,
    "rt_test::places_by_executor", {0u, 0u}};
// The address registered here is the one places_by_executor() returns.
const int places_reg = ryx_register_kernel(&places_desc, &ryx::kernel::execute<Places>);

constexpr uint32_t kLeadingByExecutor = ryx::kernel::fnv1a("rt_test::leading_by_executor");
__attribute__((section(".lrodata"), used, aligned(16))) const ryx::kernel::CodeRecord
    leading_code = {ryx::kernel::kCodeMagic, kLeadingByExecutor, 1u, 0u};
__attribute__((section("RYX_KERNEL"), used)) ryx::kernel::Descriptor leading_desc = {
    0u, 0u, &leading_code, sizeof(ryx::kernel::CodeRecord), 0u, kLeadingByExecutor, 0u,
    "rt_test::leading_by_executor", {0u, 0u}};
const int leading_reg = ryx_register_kernel(&leading_desc, &ryx::kernel::execute<Leading>);
}  // namespace

const void* leading_by_executor() {
  (void)leading_reg;
  return &leading_desc;
}

const void* places_by_executor() {
  (void)places_reg;
  return &places_desc;
}
}  // namespace rt_test
