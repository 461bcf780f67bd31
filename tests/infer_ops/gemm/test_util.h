// Buffers and report checks shared by the operator tests of this directory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ryx/runtime.h"
#include "ryxapi/context.h"
#include "ryxapi/report.h"

namespace test {

using namespace quarn::ryx::api;

// Gives operator tests host or device buffers that start out filled with this byte, so a test can
// later tell whether an operator wrote to them. Data goes in through put() and comes back through
// read(), with the side chosen once at construction. The report helpers compare what a context has
// recorded with the expected values.
constexpr unsigned char kMarker = 0xA5;

// n elements of T in the memory of a context's device (host memory for a CPU
// context), filled with the marker until put() is called.
template <class T>
class Buf {
 public:
  Buf(const Context& ctx, size_t n) : Buf(ctx._dev.type_, n) {}
  Buf(DeviceType type, size_t n) : n_(n), device_(type != CPU) {
    // An empty buffer still requests one byte: n = 0 gives bytes = 1, which fill_marker() leaves
    // unset.
    const size_t bytes = n * sizeof(T) > 0 ? n * sizeof(T) : 1;
    if (device_) {
      // Any type other than CPU and RYX2 gets RYX3 memory.
      const int dev = type == RYX2 ? RYX_DEVICE_RYX2 : RYX_DEVICE_RYX3;
      EXPECT_EQ(ryx_malloc_on(dev, &p_, bytes, RYX_MEM_GM), 0);
    } else {
      p_ = std::malloc(bytes);
    }
    fill_marker();
  }
  ~Buf() {
    if (device_) ryx_free(p_);
    else std::free(p_);
  }
  // The destructor frees p_, so a copy would free it twice.
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;

  T* get() const { return static_cast<T*>(p_); }
  size_t size() const { return n_; }

  void put(const std::vector<T>& v) {
    // A failed assertion returns here, before anything is copied; a shorter vector leaves the
    // marker in the tail.
    ASSERT_LE(v.size(), n_);
    if (device_) EXPECT_EQ(ryx_memcpy(p_, v.data(), v.size() * sizeof(T), RYX_HOST_TO_DEVICE), 0);
    else std::memcpy(p_, v.data(), v.size() * sizeof(T));
  }
  std::vector<T> read() const {
    std::vector<T> v(n_);
    if (n_ == 0) return v;
    if (device_) EXPECT_EQ(ryx_memcpy(v.data(), p_, n_ * sizeof(T), RYX_DEVICE_TO_HOST), 0);
    else std::memcpy(v.data(), p_, n_ * sizeof(T));
    return v;
  }
  // True for an empty buffer; a write of bytes equal to the marker goes unnoticed.
  bool untouched() const {
    const std::vector<T> v = read();
    const auto* b = reinterpret_cast<const unsigned char*>(v.data());
    for (size_t i = 0; i < v.size() * sizeof(T); ++i)
      if (b[i] != kMarker) return false;
    return true;
  }
  void fill_marker() {
    const size_t bytes = n_ * sizeof(T);
    if (bytes == 0) return;
    if (device_) {
      EXPECT_EQ(ryx_memset_async(p_, kMarker, bytes, nullptr), 0);
      // The fill is asynchronous, so without this wait it could land over data from a following
      // put().
      EXPECT_EQ(ryx_wait(nullptr), 0);
    } else {
      std::memset(p_, kMarker, bytes);
    }
  }

 private:
  size_t n_;
  bool device_;
  void* p_ = nullptr;
};

inline void expect_report(const diag::Report& r, const char* kind, const char* file, int line,
                          const std::vector<std::string>& texts = {}) {
  EXPECT_EQ(r.kind, kind);
  EXPECT_EQ(r.file, file);
  EXPECT_EQ(r.line, line);
  // Empty texts mean "not compared", not "expected to be empty".
  if (!texts.empty()) {
    EXPECT_EQ(r.texts, texts);
  }
}

// The only report since the last clear.
inline diag::Report only_report(const Context* ctx) {
  const auto reps = diag::reports(ctx);
  EXPECT_EQ(reps.size(), 1u);
  return reps.empty() ? diag::Report{} : reps.back();
}

inline void disarm_faults() {
  for (int point = 0; point < RYX_FAULT_POINTS; ++point) ryx_inject_fault(point, 0, 0);
}

}  // namespace test
