// Environment switches that choose between an operator's device kernels.
// Each is looked up once per process, the first time an operator asks, and
// kept as a flag; only the exact value "1" turns a switch on ("true", "01"
// and an unset variable all count as off).
#pragma once

#include <cstdlib>
#include <cstring>

namespace infer_ops::fw {

inline bool switch_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// KOVIR_QUANT_QTU: the quantisers (smooth_quant2d, quant2d) take their
// tensor-engine kernels.
inline bool quant_qtu_switch() {
  static const bool on = switch_is_one("KOVIR_QUANT_QTU");
  return on;
}

// DMT_STABLE: quant2d takes its general kernel whatever the shape.
inline bool dmt_stable_switch() {
  static const bool on = switch_is_one("DMT_STABLE");
  return on;
}

}  // namespace infer_ops::fw
