// Where a device pointer of the block runtime's tests lies, by the RYX3
// address map the operators' region checks use: the L3 window, or global
// memory.
#pragma once

#include "framework/address_map.h"

namespace block_core_test {

inline bool in_l3(const void* p) {
  namespace api = quarn::ryx::api;
  return api::pointer_kind(api::RYX3, p) == api::L3;
}
inline bool in_gm(const void* p) {
  namespace api = quarn::ryx::api;
  return api::pointer_kind(api::RYX3, p) == api::GM;
}

}  // namespace block_core_test
