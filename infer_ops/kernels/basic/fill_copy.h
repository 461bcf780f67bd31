// Device kernels of constant and copy, and their launch stubs.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// Stores `value` into `count` elements of T starting at `array`.
// Invocations past the last slice tell the runtime that they and all after
// them have nothing to do (ryx::idle_from_here).
template <class T>
struct infer_constant {
  static constexpr bool may_idle_early = true;
  static void run(char* array, int64_t count, T value);
};

// Copies `bytes` bytes from `src` to `dst`.
struct infer_memcpy_1d {
  static constexpr bool may_idle_early = true;
  static void run(const char* src, char* dst, int64_t bytes);
};

template <class T>
int __device_stub__infer_constant(char* array, long count, T value);
template <class T>
int __device_stub__infer_constant(char* array, long long count, T value);
int __device_stub__infer_memcpy_1d(const char* src, char* dst, long bytes);
int __device_stub__infer_memcpy_1d(const char* src, char* dst, long long bytes);

}  // namespace ryx3
