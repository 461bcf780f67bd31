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

// Tokens of four heads of 64 of a 2-byte T, seeded, with heads 1 and 2
// scaled so that rotated by a table in [-1, 1] their products and results
// lie at and below the smallest normal T (float16), or reach the float
// subnormals (bfloat16), and three zeros; and a table of T seeded in [-1, 1]
// with zeros and small values among its first row.
template <class T>
std::vector<T> small_heads(size_t n) {
  std::vector<T> q = seeded<T>(n, 1);
  const bool half = std::is_same_v<T, float16>;
  const float scale[] = {1.0f, half ? 1e-5f : 1e-38f, half ? 3e-3f : 1e-36f, 1.0f};
  for (size_t i = 0; i < n; ++i) q[i] = T(float(q[i]) * scale[i / 64 % 4]);
  for (size_t at : {3 * 64 + 1, 3 * 64 + 32, 7 * 64 + 2}) q[at] = T(0.0f);
  return q;
}
template <class T>
std::vector<T> table_with_small_values(size_t n) {
  std::vector<T> t = seeded<T>(n, 3, -1, 1);
  for (size_t at : {2, 5, 37, 64 + 40}) t[at] = T(at % 2 ? 1e-4f : 0.0f);
  return t;
}

// For float16 and bfloat16: the call make(ctx, T{}) on the host and on the
// device, its q and table from small_heads and table_with_small_values of
// T, gives the same bits in its output out(call).
template <class Make, class Out>
void expect_small_values_alike(api::Context& cpu, api::Context& dev, Make make, Out out) {
  const auto check = [&](auto tag) {
    using T = decltype(tag);
    SCOPED_TRACE((std::is_same_v<T, float16> ? "float16" : "bfloat16"));
    std::vector<std::vector<uint16_t>> bits;
    for (api::Context* ctx : {&cpu, &dev}) {
      auto c = make(*ctx, tag);
      c.q.put(small_heads<T>(c.q.size()));
      c.table.put(table_with_small_values<T>(c.table.size()));
      EXPECT_EQ(c.run(ctx), 0);
      EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
      bits.push_back(bits_of(out(c)));
    }
    EXPECT_EQ(bits[1], bits[0]);
  };
  check(float16{});
  check(bfloat16{});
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
