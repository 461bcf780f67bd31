// Helpers the operator tests share: arrays in device or context memory,
// contexts whose reports carry file and line, the report checks, and a
// fixture that resets the launch spy and the runtime's fault points. Link the
// target valtra_op_test, and valtra_launch_spy too when LaunchTest is used.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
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

// Rows of +1 and -1 (as many of each) whose statistics are exact on every
// path, with factors and offsets that put their normalised values ±g + b
// (rstd is 1 with an eps of 1e-9) on the awkward cases of a bfloat16
// rounding: ties either way, results that overflow or stay at the largest
// value, and, in the columns [64, 96) only (two vectors of 16, so that the
// others take the fast form), subnormal results. Float weights (TW) add
// offsets a 2-byte type cannot hold. B is the bfloat16 type.
template <class B, class TW>
struct Bf16RoundingRows {
  static constexpr int64_t kCols = 256;
  static constexpr bool exact_floats = std::is_same_v<TW, float>;
  std::vector<B> x;
  std::vector<TW> g, b;
  explicit Bf16RoundingRows(int64_t m) {
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < kCols; ++j) x.push_back(B(((i + j) & 1) != 0 ? -1.0f : 1.0f));
    const float big = 0x1.fep127f;  // the largest bfloat16
    for (int64_t j = 0; j < kCols; ++j) {
      float gj = 1.0f, bj = 0x1p-8f;  // 1 + 2^-8: the tie below goes to 1
      switch (j % 8) {
        case 1: gj = 1.0f + 0x1p-7f; break;  // 1 + 3 * 2^-8: up to 1 + 2^-6
        case 2: gj = -3.0f; bj = 0.5f; break;
        case 3: gj = 0x1.8p127f; bj = 0x1.8p127f; break;  // overflows one way
        case 4: gj = big; bj = 0x1p100f; break;
        case 5: gj = 0.0f; bj = -0.0f; break;
        case 6: gj = 0x1p-100f; bj = exact_floats ? 0x1.0101p-100f : 0x1p-107f; break;
        case 7: gj = 5.0f; bj = exact_floats ? 0x1.00001p-6f : -0.25f; break;
        default: break;
      }
      if (j >= 64 && j < 96) {
        // bfloat16 subnormals (and with floats one that rounds)
        gj = (j & 1) != 0 ? 0x1.04p-127f : 0x1p-133f;
        bj = exact_floats && j % 4 == 0 ? 0x1.0002p-134f : 0.0f;
      }
      g.push_back(TW(gj));
      b.push_back(TW(bj));
    }
  }
  // The marks of the outputs y (bfloat16, as rows of m >= 2) that follow from
  // the rounding alone: 1 + 2^-8 and -(1 + 2^-8) go to +-1, 1 + 3 * 2^-8 to
  // 1 + 2^-6, the subnormal factors come out as they are (rounded up with
  // the float offset), a column whose terms cancel gives +0 and the
  // overflowing one infinity.
  static void expect_marks(const std::vector<B>& y) {
    static_assert(sizeof(B) == 2);
    auto at = [&](size_t k) {
      uint16_t h;
      std::memcpy(&h, &y[k], sizeof h);
      return h;
    };
    EXPECT_EQ(at(0), 0x3F80u);
    EXPECT_EQ(at(1), 0xBF80u);
    EXPECT_EQ(at(size_t(kCols) + 1), 0x3F82u);
    EXPECT_EQ(at(64), exact_floats ? 0x0002u : 0x0001u);
    EXPECT_EQ(at(65), 0x8041u);
    EXPECT_EQ(at(3), 0x0000u);
    EXPECT_EQ(at(size_t(kCols) + 3), 0x7F80u);
  }
};

}  // namespace op_test
