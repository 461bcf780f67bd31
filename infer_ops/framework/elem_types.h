// Element-type tags and the names and codes the framework gives each type.
#pragma once

#include <cstdint>
#include <type_traits>

#include "float16.h"
#include "ryxapi/types.h"

// Tags that select storage or compute modes as template arguments.
struct int4_t {
  int8_t x;  // two packed 4-bit integers
};
struct uint4_t {
  uint8_t x;  // two packed unsigned 4-bit integers
};
struct tfloat32 {};
struct int8_wo_t {};
struct int4_wo_int8 {};
struct int4_wo_int15 {};

namespace infer_ops::fw {

// The name a trace record gives an element type.
template <class T>
constexpr const char* type_name() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, float>) return "float";
  else if constexpr (std::is_same_v<U, float16>) return "float16";
  else if constexpr (std::is_same_v<U, bfloat16>) return "bfloat16";
  else if constexpr (std::is_same_v<U, double>) return "double";
  else if constexpr (std::is_same_v<U, int>) return "int";
  else if constexpr (std::is_same_v<U, short>) return "int16_t";
  else if constexpr (std::is_same_v<U, signed char>) return "int8_t";
  else if constexpr (std::is_same_v<U, unsigned char>) return "uint8_t";
  else if constexpr (std::is_same_v<U, long>) return "int64_t";
  else if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, int4_t>) return "int4_t";
  else return "unknown";  // long long too, although as wide as long
}

// The Dtype code a region's detail record stores for an element type.
template <class T>
constexpr quarn::ryx::api::Dtype dtype_of() {
  using namespace quarn::ryx::api;
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, float>) return FLOAT32;
  else if constexpr (std::is_same_v<U, float16>) return FLOAT16;
  else if constexpr (std::is_same_v<U, int>) return INT32;
  else if constexpr (std::is_same_v<U, short>) return INT16;
  else if constexpr (std::is_same_v<U, signed char>) return INT8;
  else if constexpr (std::is_same_v<U, long>) return INT64;
  else if constexpr (std::is_same_v<U, bool>) return BOOL;
  else if constexpr (std::is_same_v<U, unsigned char>) return UINT8;
  else if constexpr (std::is_same_v<U, bfloat16>) return BFLOAT16;
  else if constexpr (std::is_same_v<U, double>) return DOUBLE;
  else if constexpr (std::is_same_v<U, int4_t>) return INT4;
  else return FLOAT32;  // long long is recorded as 0, not as INT64
}

}  // namespace infer_ops::fw
