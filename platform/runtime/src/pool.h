// The host threads that run kernel invocations and large copies.
#pragma once

#include <cstdint>
#include <functional>

namespace ryx::rt {

// Runs fn(i) for i in [0, n) over the pool; the calling thread takes part and
// the call returns when every fn(i) has returned.
void parallel_run(int64_t n, const std::function<void(int64_t)>& fn);

// Copies bytes, spread over the pool when the block is large.
void copy_bytes(void* dst, const void* src, size_t bytes);
void fill_bytes(void* dst, int value, size_t bytes);

}  // namespace ryx::rt
