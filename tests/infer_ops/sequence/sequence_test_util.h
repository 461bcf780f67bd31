// Buffers on either kind of context for the sequence tests: host vectors on a
// CPU context, RYX3 global memory on a device context, with guard elements
// after the data so that a write past the end is seen.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "op_test.h"
#include "ryx/runtime.h"
#include "ryxapi/context.h"
#include "ryxapi/report.h"

namespace seqtest {

using namespace quarn::ryx::api;

inline constexpr size_t kGuard = 64;  // elements after every buffer

template <class T>
class Buffer {
 public:
  Buffer(const Context& ctx, const std::vector<T>& init, T guard)
      : device_(ctx._dev.type_ != CPU), size_(init.size()) {
    std::vector<T> v = init;
    v.insert(v.end(), kGuard, guard);
    const size_t bytes = v.size() * sizeof(T);
    if (device_) {
      void* p = nullptr;
      EXPECT_EQ(ryx_malloc(&p, bytes, RYX_MEM_GM), 0);
      ptr_ = static_cast<T*>(p);
      EXPECT_EQ(ryx_memcpy(ptr_, v.data(), bytes, RYX_HOST_TO_DEVICE), 0);
    } else {
      host_ = v;
      ptr_ = host_.data();
    }
  }
  ~Buffer() {
    if (device_) ryx_free(ptr_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  T* get() const { return ptr_; }
  // The data and the guard elements after it, after the stream has drained.
  std::vector<T> all() const {
    std::vector<T> v(size_ + kGuard);
    if (device_) ryx_memcpy(v.data(), ptr_, v.size() * sizeof(T), RYX_DEVICE_TO_HOST);
    else v = host_;
    return v;
  }
  std::vector<T> data() const {
    std::vector<T> v = all();
    v.resize(size_);
    return v;
  }
  bool guard_intact(T guard) const {
    const std::vector<T> v = all();
    for (size_t i = size_; i < v.size(); ++i)
      if (std::memcmp(&v[i], &guard, sizeof(T)) != 0) return false;
    return true;
  }

 private:
  bool device_;
  size_t size_;
  std::vector<T> host_;
  T* ptr_ = nullptr;
};

using op_test::last_report;

}  // namespace seqtest
