// Small fixtures of the activation tests: device arrays, contexts, reports.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "launch_spy.h"
#include "ryx/runtime.h"

namespace act_test {

using quarn::ryx::api::Context;
using quarn::ryx::api::DeviceType;
namespace diag = quarn::ryx::api::diag;

// Device global memory holding a copy of a host vector.
template <class T>
struct DeviceArray {
  T* p = nullptr;
  size_t n;
  explicit DeviceArray(const std::vector<T>& host, int device = RYX_DEVICE_RYX3) : n(host.size()) {
    void* v = nullptr;
    EXPECT_EQ(ryx_malloc_on(device, &v, std::max<size_t>(n, 1) * sizeof(T), RYX_MEM_GM), 0);
    p = static_cast<T*>(v);
    if (n) {
      EXPECT_EQ(ryx_memcpy(p, host.data(), n * sizeof(T), RYX_HOST_TO_DEVICE), 0);
    }
  }
  DeviceArray(const DeviceArray&) = delete;
  ~DeviceArray() { ryx_free(p); }
  std::vector<T> read() const {
    std::vector<T> v(n);
    if (n) {
      EXPECT_EQ(ryx_memcpy(v.data(), p, n * sizeof(T), RYX_DEVICE_TO_HOST), 0);
    }
    return v;
  }
};

// A context whose region failures carry file and line; a CPU context
// reproduces the device's numerics, as the case table's does.
inline std::unique_ptr<Context> context(DeviceType type,
                                        quarn::ryx::api::ContextOptions options = {}) {
  auto ctx = std::make_unique<Context>(type, options);
  diag::set_check_precision(ctx.get(), true);
  if (type == quarn::ryx::api::CPU) ctx->_dev.type_compared_to_cpu = quarn::ryx::api::RYX3;
  return ctx;
}

inline diag::Report last_report(const Context* ctx) {
  const auto r = diag::reports(ctx);
  return r.empty() ? diag::Report{} : r.back();
}

inline void expect_report(const Context* ctx, const char* kind, const char* file, int line,
                          std::vector<std::string> texts) {
  const diag::Report r = last_report(ctx);
  EXPECT_EQ(r.kind, kind);
  EXPECT_EQ(r.file, file);
  EXPECT_EQ(r.line, line);
  EXPECT_EQ(r.texts, texts);
}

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

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Resets the spy before and the fault points after every test.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override { launch_spy::clear(); }
  void TearDown() override {
    for (int p = 0; p < RYX_FAULT_POINTS; ++p) ryx_inject_fault(p, 0, 0);
  }
};

// The launches of one kernel family among all recorded ones.
inline std::vector<launch_spy::Launch> launches_of(const std::string& prefix) {
  std::vector<launch_spy::Launch> r;
  for (auto& l : launch_spy::launches())
    if (l.kernel.rfind(prefix, 0) == 0) r.push_back(l);
  return r;
}

}  // namespace act_test
