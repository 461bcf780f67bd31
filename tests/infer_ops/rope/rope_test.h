// What the rotary operators' tests share.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "framework/elem_types.h"
#include "framework/float16.h"
#include "launch_spy.h"
#include "op_test.h"

namespace rope_test {

namespace api = quarn::ryx::api;
using op_test::Buf;

// Bit patterns, so that NaN and signed zeros compare exactly.
template <class T>
auto bits_of(const std::vector<T>& v) {
  using U = std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>;
  std::vector<U> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(T));
  return b;
}

template <class T>
std::vector<T> seeded(size_t n, uint64_t seed, float lo = -4, float hi = 4) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<T> v(n);
  for (T& x : v) x = T(u(rng));
  return v;
}

// A Buf holding v.
template <class T>
struct Filled : Buf<T> {
  Filled(const api::Context& ctx, const std::vector<T>& v, size_t extra = 0)
      : Buf<T>(ctx, v.size() + extra) {
    this->put(v);
  }
};

// The query and key of an in-place call, seeded.
template <class T>
struct InPlaceHeads {
  InPlaceHeads(const api::Context& ctx, size_t nq, size_t nk) : query(ctx, nq), key(ctx, nk) {
    query.put(seeded<T>(nq, 1));
    key.put(seeded<T>(nk, 2));
  }
  bool unchanged() const {
    return bits_of(query.read()) == bits_of(seeded<T>(query.size(), 1)) &&
           bits_of(key.read()) == bits_of(seeded<T>(key.size(), 2));
  }
  Buf<T> query, key;
};

// The device contexts without a kernel path, and the line each reports.
struct Unimplemented {
  api::DeviceType type;
  int line;
};

// Every stub call of a launch, in order.
inline std::vector<std::string> kernels() {
  std::vector<std::string> k;
  for (const auto& l : launch_spy::launches()) k.push_back(l.kernel);
  return k;
}

template <class P>
uintptr_t address(const P* p) {
  return reinterpret_cast<uintptr_t>(p);
}

}  // namespace rope_test
