// The tile element type of an entry's template element type.
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/elem_types.h"
#include "tile/kv_source.h"

namespace quarn::ryx::ryfa::detail {

template <class T>
constexpr Elem elem_of() {
  if constexpr (std::is_same_v<T, float>)
    return Elem::F32;
  else if constexpr (std::is_same_v<T, float16>)
    return Elem::F16;
  else if constexpr (std::is_same_v<T, bfloat16>)
    return Elem::BF16;
  else {
    static_assert(std::is_same_v<T, int8_t>, "no such element type");
    return Elem::I8;
  }
}

}  // namespace quarn::ryx::ryfa::detail
