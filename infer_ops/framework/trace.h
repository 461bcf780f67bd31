// The call trace: the tracing switch, pointer labels (with one shared name for
// a device pointer passed more than once) and the texts of other arguments.
#pragma once

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "address_map.h"
#include "ryxapi/context.h"
#include "ryxapi/records.h"

namespace quarn::ryx::api {

// Tracing is on when the device is not the CPU or one of bits 16-19 is set,
// and one of bits 0-15 or 20-23 is set.
inline bool tracing_on(const Context* ctx) {
  const int level = ctx->_max_debug_level;
  return (ctx->_dev.type_ != CPU || (level & 0xF0000) != 0) && (level & 0xF0FFFF) != 0;
}

// Bits 4-7 of the debug level when tracing is on, else 0 without asking.
static inline int debug_checksum_level(const Context* ctx) {
  return tracing_on(ctx) ? (ctx->debug_level() >> 4) & 0xF : 0;
}

template <typename T>
void function_info::add_param(Context* ctx, T* ptr) {
  void* key = const_cast<void*>(static_cast<const void*>(ptr));
  if (key != nullptr) {
    auto it = _ptr_index.find(key);
    if (it != _ptr_index.end()) {
      std::string& first = _params[it->second];
      // A repeated GM or L3 pointer gets a shared name; the first label is
      // renamed in place so every occurrence reads the same.
      if (first.size() <= 4) {
        first = first.substr(0, 3) + "_" + std::to_string(_rename_count) + "\"";
        ++_rename_count;
      }
      _params.push_back(first);
      return;
    }
  }
  const char* label = "\"INVALID\"";
  switch (pointer_kind(ctx->_dev.type_, key)) {
    case NIL: label = "\"NULL\""; break;
    case HOST: label = "\"CPU\""; break;
    case GM: label = "\"GM\""; break;
    case L3: label = "\"L3\""; break;
    case INVALID: break;
  }
  _params.emplace_back(label);
  if (key != nullptr) _ptr_index.emplace(key, int(_params.size()) - 1);
}

template <>
inline void function_info::add_param<char>(Context*, char* text) {
  std::string quoted(1, '"');
  quoted.append(text);
  quoted.push_back('"');
  _params.push_back(std::move(quoted));
}

template <typename T>
void function_info::add_param(Context* ctx, std::vector<T*> ptrs) {
  _params.emplace_back("{");
  for (T* p : ptrs) add_param<T>(ctx, p);
  _params.emplace_back("}");
}

template <typename T>
  requires std::is_same_v<T, std::string>
void function_info::add_param(Context*, T value) {
  _params.push_back(std::move(value));
}

// Text of a list of int64 values: "{2, -3}", "{}" when empty.
template <typename T>
std::string rydnn_param_to_str(Context*, const std::vector<T>& v) {
  static_assert(std::is_same_v<T, long>);
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "}";
}

// Text of a float scalar: INFINITY, -INFINITY, NAN, else six significant digits.
template <typename T>
  requires std::is_same_v<T, float>
std::string rydnn_param_to_str(Context*, T x) {
  if (std::isinf(x)) return x > 0 ? "INFINITY" : "-INFINITY";
  if (std::isnan(x)) return "NAN";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", double(x));
  return buf;
}

// Text of an index array from its host elements.
template <typename T>
std::string rydnn_param_to_str(Context*, VectorParam<T> v) {
  if (v.cpu == nullptr) return "\"cpu_nullptr\"";
  if (v.len <= 0) return "{}";
  std::string s = "{";
  for (int64_t i = 0; i < v.len; ++i) {
    if (i) s += ", ";
    s += std::to_string(v.cpu[i]);
  }
  return s + "}";
}

// "ptr(<address in decimal>)", the left side of a failed pointer check.
template <typename T>
std::string __wrapper_tostring(T* ptr) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "ptr(%llu)",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ptr)));
  return buf;
}

// The exported instances (framework.cpp). Sources use them instead of
// instantiating hidden copies of their own, which would make the linker hide
// the exported ones as well.
#define INFER_OPS_TOSTRING_EXTERN(T)                          \
  extern template std::string __wrapper_tostring<T>(T*); \
  extern template std::string __wrapper_tostring<const T>(const T*);
INFER_OPS_TOSTRING_EXTERN(float)
INFER_OPS_TOSTRING_EXTERN(float16)
INFER_OPS_TOSTRING_EXTERN(bfloat16)
INFER_OPS_TOSTRING_EXTERN(int)
INFER_OPS_TOSTRING_EXTERN(signed char)
INFER_OPS_TOSTRING_EXTERN(short)
INFER_OPS_TOSTRING_EXTERN(long)
INFER_OPS_TOSTRING_EXTERN(unsigned char)
INFER_OPS_TOSTRING_EXTERN(bool)
#undef INFER_OPS_TOSTRING_EXTERN
extern template std::string __wrapper_tostring<unsigned int>(unsigned int*);

}  // namespace quarn::ryx::api
