// What the fused split-rotate-store tests share: outputs with guard bytes,
// seeded inputs and the kernels a call started.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "framework/float16.h"
#include "infer_ops/fusion.h"
#include "launch_spy.h"
#include "op_test.h"
#include "ryx/runtime.h"

namespace fusion_test {

namespace api = quarn::ryx::api;
namespace diag = quarn::ryx::api::diag;
using op_test::Buf;

// CPU and RYX3 contexts; the CPU one reproduces RYX3's numerics.
class CpuAsRyx3 : public op_test::CpuAndDevice {
 protected:
  void SetUp() override {
    op_test::CpuAndDevice::SetUp();
    cpu._dev.type_compared_to_cpu = api::RYX3;
  }
};

// Marker elements before and after every output.
constexpr size_t kGuard = 32;

// n elements of T in a context's memory with kGuard marker elements on both
// sides: at() is the operator's pointer.
template <class T>
struct Guarded : Buf<T> {
  Guarded(const api::Context& ctx, size_t n) : Buf<T>(ctx, n + 2 * kGuard), n(n) {}
  T* at() const { return this->get() + kGuard; }
  std::vector<T> inside() const {
    const std::vector<T> v = this->read();
    return {v.begin() + long(kGuard), v.begin() + long(kGuard + n)};
  }
  bool guards_intact() const {
    const std::vector<T> v = this->read();
    const auto* b = reinterpret_cast<const unsigned char*>(v.data());
    const size_t g = kGuard * sizeof(T), all = v.size() * sizeof(T);
    return std::all_of(b, b + g, [](unsigned char c) { return c == op_test::kMarker; }) &&
           std::all_of(b + all - g, b + all, [](unsigned char c) { return c == op_test::kMarker; });
  }
  size_t n;
};

template <class T>
std::vector<T> seeded(size_t n, uint64_t seed, float lo = -4, float hi = 4) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<T> v(n);
  for (T& x : v) x = T(u(rng));
  return v;
}

// Bit patterns, so that NaN and signed zeros compare exactly.
template <class T>
std::vector<uint16_t> bits_of(const std::vector<T>& v) {
  static_assert(sizeof(T) == 2);
  std::vector<uint16_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(T));
  return b;
}

inline std::vector<std::string> kernels_started() {
  std::vector<std::string> k;
  for (const launch_spy::Launch& l : launch_spy::launches()) k.push_back(l.kernel);
  return k;
}

// The context's reports as (kind, line) pairs, for checks of a sequence.
inline std::vector<std::pair<std::string, int>> report_lines(const api::Context* ctx) {
  std::vector<std::pair<std::string, int>> v;
  for (const diag::Report& r : diag::reports(ctx)) v.emplace_back(r.kind, r.line);
  return v;
}

}  // namespace fusion_test
