// Records shared between the operator library and the operator-API library:
// the memory-region record of one tensor argument, its detail record, the
// trace record of one call and the host index array with its device copy.
// Their layouts are fixed because both libraries copy them byte for byte.
// The operator framework defines the member templates declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ryxapi/types.h"

namespace quarn::ryx::api {

class Context;
class ctx_guard;

// Detail of a region, filled for tracing and precision checks.
struct region_detail {
  int32_t dtype = 0;
  std::string name;
  int32_t op_count = 0;
  std::string file_path;
  std::string npy_path;
  std::vector<char> bytes;
  char reserved0[44] = {};
  std::string text;
  bool checksum_accelerate = false;
  char reserved1[31] = {};
  const int32_t* extra = nullptr;
};
static_assert(sizeof(region_detail) == 256);
static_assert(offsetof(region_detail, name) == 8);
static_assert(offsetof(region_detail, op_count) == 40);
static_assert(offsetof(region_detail, file_path) == 48);
static_assert(offsetof(region_detail, npy_path) == 80);
static_assert(offsetof(region_detail, bytes) == 112);
static_assert(offsetof(region_detail, reserved0) == 136);
static_assert(offsetof(region_detail, text) == 184);
static_assert(offsetof(region_detail, checksum_accelerate) == 216);
static_assert(offsetof(region_detail, extra) == 248);

// The range of one tensor argument, checked against the device's address map.
struct memory_region {
  const void* ptr = nullptr;
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  bool is_input = false;
  int32_t checksum_level = 0;
  region_detail* detail = nullptr;

  // A contiguous tensor of numel elements: shape {numel}, strides {1}.
  memory_region(bool input, const void* p, int64_t numel, int level)
      : ptr(p), shape{numel}, strides{1}, is_input(input), checksum_level(level) {}
  memory_region(const memory_region& other)
      : ptr(other.ptr),
        shape(other.shape),
        strides(other.strides),
        is_input(other.is_input),
        checksum_level(other.checksum_level),
        detail(other.detail ? new region_detail(*other.detail) : nullptr) {}
  memory_region& operator=(const memory_region&) = delete;
  ~memory_region() { delete detail; }

  template <typename T>
  void init_detail(bool enable, int op_count, const char* file, int line, const char* name,
                   bool checksum_accelerate, const int* extra);
  template <typename T>
  bool is_valid(Context* ctx);
};
static_assert(sizeof(memory_region) == 72);
static_assert(offsetof(memory_region, shape) == 8);
static_assert(offsetof(memory_region, strides) == 32);
static_assert(offsetof(memory_region, is_input) == 56);
static_assert(offsetof(memory_region, checksum_level) == 60);
static_assert(offsetof(memory_region, detail) == 64);

// The trace record of one operator call.
struct function_info {
  std::string _op_name;
  std::vector<std::string> _type_names;
  std::vector<std::string> _params;
  std::unordered_map<void*, int> _ptr_index;
  int _rename_count = 0;

  // The label of one pointer argument.
  template <typename T>
  void add_param(Context* ctx, T* ptr);
  // "{", one label per element, "}".
  template <typename T>
  void add_param(Context* ctx, std::vector<T*> ptrs);
  // A string argument, unchanged.
  template <typename T>
    requires std::is_same_v<T, std::string>
  void add_param(Context* ctx, T value);
};

// A small host index array with an optional device copy.
template <typename T>
struct VectorParam {
  const T* cpu = nullptr;
  int64_t len = 0;
  T* ryx = nullptr;

  // A copy whose `ryx` points to a device copy of the elements in the guard's
  // scratch (or stays null on a CPU context or when no memory was obtained).
  VectorParam<T> to_ryx(ctx_guard& guard) const;
};
static_assert(sizeof(VectorParam<int>) == 24);
static_assert(offsetof(VectorParam<int>, len) == 8);
static_assert(offsetof(VectorParam<int>, ryx) == 16);

}  // namespace quarn::ryx::api
