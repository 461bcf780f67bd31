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

// Tokens of four float16 heads of 64, seeded, with heads 1 and 2 scaled so
// that rotated by a table in [-1, 1] their products and results lie at and
// below the smallest normal half, and three zeros; and a float16 table
// seeded in [-1, 1] with zeros and small values among its first row.
inline std::vector<float16> small_heads(size_t n) {
  std::vector<float16> q = seeded<float16>(n, 1);
  const float scale[] = {1.0f, 1e-5f, 3e-3f, 1.0f};
  for (size_t i = 0; i < n; ++i) q[i] = float16(float(q[i]) * scale[i / 64 % 4]);
  for (size_t at : {3 * 64 + 1, 3 * 64 + 32, 7 * 64 + 2}) q[at] = float16(0.0f);
  return q;
}
inline std::vector<float16> table_with_small_values(size_t n) {
  std::vector<float16> t = seeded<float16>(n, 3, -1, 1);
  for (size_t at : {2, 5, 37, 64 + 40}) t[at] = float16(at % 2 ? 1e-4f : 0.0f);
  return t;
}

// The bits of a call's output on the host and on the device (in that
// order), the call made by make(ctx) with its q and table from small_heads
// and table_with_small_values, its output read by out(call).
template <class Make, class Out>
std::vector<std::vector<uint16_t>> small_heads_bits(api::Context& cpu, api::Context& dev,
                                                    Make make, Out out) {
  std::vector<std::vector<uint16_t>> bits;
  for (api::Context* ctx : {&cpu, &dev}) {
    auto c = make(*ctx);
    c.q.put(small_heads(c.q.size()));
    c.table.put(table_with_small_values(c.table.size()));
    EXPECT_EQ(c.run(ctx), 0);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
    bits.push_back(bits_of(out(c)));
  }
  return bits;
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
