// Helpers the operator tests share: arrays in device or context memory,
// contexts whose reports carry file and line, the report checks, and a
// fixture that resets the launch spy and the runtime's fault points. Link the
// target valtra_op_test, and valtra_launch_spy too when LaunchTest is used.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "launch_spy.h"
#include "ryx/runtime.h"
#include "ryxapi/context.h"
#include "ryxapi/report.h"

namespace op_test {

namespace api = quarn::ryx::api;
namespace diag = quarn::ryx::api::diag;

// ---------------------------------------------------------------------------
// Reports.

// The last report a context kept, or an empty one.
inline diag::Report last_report(const api::Context* ctx) {
  const auto r = diag::reports(ctx);
  return r.empty() ? diag::Report{} : r.back();
}
inline diag::Report last_report(const api::Context& ctx) { return last_report(&ctx); }

// The only report since the last diag::clear.
inline diag::Report only_report(const api::Context* ctx) {
  const auto r = diag::reports(ctx);
  EXPECT_EQ(r.size(), 1u);
  return r.empty() ? diag::Report{} : r.back();
}

// r is a report of `kind` at `line` of `file` with exactly these texts (an
// unimplement report has none).
inline void expect_report(const diag::Report& r, const char* kind, const char* file, int line,
                          const std::vector<std::string>& texts = {}) {
  EXPECT_EQ(r.kind, kind);
  EXPECT_EQ(r.file, file);
  EXPECT_EQ(r.line, line);
  EXPECT_EQ(r.texts, texts);
}
// The same test of the context's last report.
inline void expect_report(const api::Context* ctx, const char* kind, const char* file, int line,
                          const std::vector<std::string>& texts = {}) {
  expect_report(last_report(ctx), kind, file, line, texts);
}

// ---------------------------------------------------------------------------
// Contexts and the runtime's test switches.

// A context whose region failures carry file and line; a CPU context
// reproduces the device's numerics, as the case table's does.
inline std::unique_ptr<api::Context> context(api::DeviceType type,
                                             api::ContextOptions options = {}) {
  auto ctx = std::make_unique<api::Context>(type, options);
  diag::set_check_precision(ctx.get(), true);
  if (type == api::CPU) ctx->_dev.type_compared_to_cpu = api::RYX3;
  return ctx;
}

inline void disarm_faults() {
  for (int point = 0; point < RYX_FAULT_POINTS; ++point) ryx_inject_fault(point, 0, 0);
}

// Clears the launch spy before and disarms the fault points after every test.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { launch_spy::clear(); }
  void TearDown() override { disarm_faults(); }
};

// A CPU and a device context whose region failures carry file and line; the
// device's stream is drained after every test.
class CpuAndDevice : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    diag::set_check_precision(&cpu, true);
    diag::set_check_precision(&dev, true);
  }
  void TearDown() override {
    LaunchTest::TearDown();
    ryx_wait(dev.ryx_stream);
  }
  api::Context cpu{api::CPU};
  api::Context dev{api::RYX3};
};

// ---------------------------------------------------------------------------
// Arrays.

// n elements of T in a device's global memory: zero-filled, or a copy of a
// host vector.
template <class T>
struct DeviceArray {
  T* p = nullptr;
  size_t n;

  explicit DeviceArray(size_t count, int device = RYX_DEVICE_RYX3)
      : DeviceArray(std::vector<T>(count), device) {}
  explicit DeviceArray(const std::vector<T>& host, int device = RYX_DEVICE_RYX3) : n(host.size()) {
    void* v = nullptr;
    EXPECT_EQ(ryx_malloc_on(device, &v, std::max<size_t>(n, 1) * sizeof(T), RYX_MEM_GM), 0);
    p = static_cast<T*>(v);
    if (n) {
      EXPECT_EQ(ryx_memcpy(p, host.data(), n * sizeof(T), RYX_HOST_TO_DEVICE), 0);
    }
  }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  ~DeviceArray() { ryx_free(p); }

  // The same memory seen as elements of U.
  template <class U>
  U* as() const {
    return reinterpret_cast<U*>(p);
  }
  // The contents, after every stream has drained.
  std::vector<T> read() const {
    std::vector<T> v(n);
    if (n) {
      EXPECT_EQ(ryx_memcpy(v.data(), p, n * sizeof(T), RYX_DEVICE_TO_HOST), 0);
    }
    return v;
  }
  bool all_zero() const {
    const std::vector<T> v = read();
    const auto* b = reinterpret_cast<const unsigned char*>(v.data());
    return std::all_of(b, b + v.size() * sizeof(T), [](unsigned char c) { return c == 0; });
  }
};

constexpr unsigned char kMarker = 0xA5;

// n elements of T in the memory of a context's device (host memory for a CPU
// context), filled with kMarker until put() is called, so that untouched()
// tells whether an operator wrote there.
template <class T>
class Buf {
 public:
  Buf(const api::Context& ctx, size_t n) : Buf(ctx._dev.type_, n) {}
  Buf(api::DeviceType type, size_t n) : n_(n), device_(type != api::CPU) {
    const size_t bytes = n * sizeof(T) > 0 ? n * sizeof(T) : 1;
    if (device_) {
      const int dev = type == api::RYX2 ? RYX_DEVICE_RYX2 : RYX_DEVICE_RYX3;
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
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;

  T* get() const { return static_cast<T*>(p_); }
  size_t size() const { return n_; }

  void put(const std::vector<T>& v) {
    ASSERT_LE(v.size(), n_);
    if (device_) EXPECT_EQ(ryx_memcpy(p_, v.data(), v.size() * sizeof(T), RYX_HOST_TO_DEVICE), 0);
    else if (!v.empty()) std::memcpy(p_, v.data(), v.size() * sizeof(T));
  }
  std::vector<T> read() const {
    std::vector<T> v(n_);
    if (n_ == 0) return v;
    if (device_) EXPECT_EQ(ryx_memcpy(v.data(), p_, n_ * sizeof(T), RYX_DEVICE_TO_HOST), 0);
    else if (n_ > 0) std::memcpy(v.data(), p_, n_ * sizeof(T));
    return v;
  }
  bool untouched() const {
    const std::vector<T> v = read();
    const auto* b = reinterpret_cast<const unsigned char*>(v.data());
    return std::all_of(b, b + v.size() * sizeof(T), [](unsigned char c) { return c == kMarker; });
  }
  void fill_marker() {
    const size_t bytes = n_ * sizeof(T);
    if (bytes == 0) return;
    if (device_) {
      EXPECT_EQ(ryx_memset_async(p_, kMarker, bytes, nullptr), 0);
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

// Host vectors of T from floats and back.
template <class T>
std::vector<T> of_floats(const std::vector<float>& v) {
  std::vector<T> r;
  for (float f : v) r.push_back(T(f));
  return r;
}
template <class T>
std::vector<float> to_floats(const std::vector<T>& v) {
  std::vector<float> r;
  for (const T& x : v) r.push_back(float(x));
  return r;
}

}  // namespace op_test
