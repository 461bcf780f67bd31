// Device kernels of the type conversion and their launch stubs.
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/framework.h"

namespace ryx3 {

// y[i] := x[i] converted from Tin to Tout for i in [0, len), with the device's
// numerics (saturating int8 and uint8 targets, bfloat16 rounded half away from
// zero, float16 by the process-wide mode). One instance per convertible pair.
template <class Tin, class Tout>
struct infer_cluster_cast_tv3 {
  // Invocations past the last slice tell the runtime so (ryx::idle_from_here).
  static constexpr bool may_idle_early = true;
  static void run(const Tin* x, Tout* y, long len);
};

// The pairs that have a kernel of their own. Same-type pairs go to the byte
// copy; bfloat16 has no kernel to or from int16 and int32, float16 none to or
// from bool, int16 and int64 (those convert through float in two steps).
template <class Tin, class Tout>
constexpr bool cast_has_kernel() {
  using A = Tin;
  using B = Tout;
  if constexpr (std::is_same_v<A, B>) {
    return false;
  } else {
    constexpr auto bf16_gap = [](auto* p) {
      using T = std::remove_pointer_t<decltype(p)>;
      return std::is_same_v<T, short> || std::is_same_v<T, int>;
    };
    constexpr auto f16_gap = [](auto* p) {
      using T = std::remove_pointer_t<decltype(p)>;
      return std::is_same_v<T, bool> || std::is_same_v<T, short> || std::is_same_v<T, long>;
    };
    if (std::is_same_v<A, bfloat16> && bf16_gap(static_cast<B*>(nullptr))) return false;
    if (std::is_same_v<B, bfloat16> && bf16_gap(static_cast<A*>(nullptr))) return false;
    if (std::is_same_v<A, float16> && f16_gap(static_cast<B*>(nullptr))) return false;
    if (std::is_same_v<B, float16> && f16_gap(static_cast<A*>(nullptr))) return false;
    return true;
  }
}

// Launch stubs, each exported twice: with `long`, and with every `long` of
// the signature (an int64 element type included) spelled `long long`.
template <class Tin, class Tout>
int __device_stub__infer_cluster_cast_tv3(const Tin* x, Tout* y, long len);
template <class Tin, class Tout>
int __device_stub__infer_cluster_cast_tv3(const Tin* x, Tout* y, long long len);

}  // namespace ryx3
