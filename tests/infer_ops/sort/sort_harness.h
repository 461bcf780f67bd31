// Runs sort on a CPU context and on a simulated RYX3 context with the same
// host keys, and brings the results back for comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "infer_ops/sort.h"
#include "op_test.h"
#include "ryx/runtime.h"
#include "ryxapi/context.h"
#include "ryxapi/report.h"
#include "src/wrapper/basic/sort_check.h"

namespace sort_test {

namespace api = quarn::ryx::api;

// Carries the outcome of one sort, from whichever path ran it, to the comparison. run_host sorts
// directly in host vectors, while run_device copies the keys to device memory, starts the sort,
// waits for the stream and reads the rows back. expect_same takes one result of each kind,
// verifies both against the input and then compares them with each other. Input vectors hold m
// rows of n keys back to back, and their size sets the size of the outputs.
template <class T, class TID>
struct Result {
  int status = -1;
  std::vector<T> y;
  std::vector<TID> index;
};

// Copies the low bytes of w, which relies on a little-endian host. T may be at most 8 bytes wide.
// Copying bytes rather than converting keeps NaN payloads and the sign of zero.
template <class T>
T from_bits(uint64_t w) {
  T v;
  std::memcpy(&v, &w, sizeof v);
  return v;
}

template <class T>
uint64_t bits_of(T v) {
  // Starting from 0 leaves the bytes above a narrow key clear: int -1 gives 0xFFFFFFFF, not a
  // sign-extended 64-bit value.
  uint64_t w = 0;
  std::memcpy(&w, &v, sizeof v);
  return w;
}

using op_test::last_report;

// infer_ops::sort with its types deduced (and no comma for the test macros).
template <class T, class TID>
int call_sort(api::Context* ctx, const T* x, T* y, TID* index, long m, long n, bool descending) {
  return infer_ops::sort<T, TID>(ctx, x, y, index, m, n, descending);
}

template <class T, class TID>
Result<T, TID> run_host(const std::vector<T>& x, long m, long n, bool descending) {
  api::Context ctx(api::CPU);
  ctx._dev.type_compared_to_cpu = api::RYX3;
  Result<T, TID> r;
  r.y.assign(x.size(), from_bits<T>(0x5A));
  // -7 is never a valid position, so an index that was not written is noticed.
  r.index.assign(x.size(), TID(-7));
  r.status = infer_ops::sort<T, TID>(&ctx, x.data(), r.y.data(), r.index.data(), m, n, descending);
  return r;
}

// Device memory for x, y and index, freed at the end.
template <class T, class TID>
struct DeviceRows {
  T* x = nullptr;
  T* y = nullptr;
  TID* index = nullptr;
  size_t p;
  // p counts the keys of all rows together, not the length of one row.
  explicit DeviceRows(const std::vector<T>& keys) : p(keys.size()) {
    void *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(ryx_malloc(&a, p * sizeof(T), RYX_MEM_GM), 0);
    EXPECT_EQ(ryx_malloc(&b, p * sizeof(T), RYX_MEM_GM), 0);
    EXPECT_EQ(ryx_malloc(&c, p * sizeof(TID), RYX_MEM_GM), 0);
    x = static_cast<T*>(a);
    y = static_cast<T*>(b);
    index = static_cast<TID*>(c);
    ryx_memcpy(x, keys.data(), p * sizeof(T), RYX_HOST_TO_DEVICE);
    ryx_memset_async(y, 0x5A, p * sizeof(T), nullptr);
    ryx_memset_async(index, 0xA5, p * sizeof(TID), nullptr);
    // The two fills are asynchronous. They must finish before the sort starts, or they could
    // overwrite its results.
    ryx_wait(nullptr);
  }
  ~DeviceRows() {
    ryx_free(x);
    ryx_free(y);
    ryx_free(index);
  }
  DeviceRows(const DeviceRows&) = delete;
  DeviceRows& operator=(const DeviceRows&) = delete;

  // Does not wait: the caller must have drained the stream that ran the sort.
  void read(Result<T, TID>& r) const {
    r.y.resize(p);
    r.index.resize(p);
    ryx_memcpy(r.y.data(), y, p * sizeof(T), RYX_DEVICE_TO_HOST);
    ryx_memcpy(r.index.data(), index, p * sizeof(TID), RYX_DEVICE_TO_HOST);
  }
};

// Takes the caller's context, so a test can change settings such as the cluster count first.
template <class T, class TID>
Result<T, TID> run_device(api::Context& ctx, const std::vector<T>& x, long m, long n,
                          bool descending) {
  DeviceRows<T, TID> d(x);
  Result<T, TID> r;
  r.status = infer_ops::sort<T, TID>(&ctx, d.x, d.y, d.index, m, n, descending);
  // Waits even when the sort returned an error, so that no started kernel still uses the rows when
  // d is read and freed.
  const int waited = ryx_wait(ctx.ryx_stream);
  EXPECT_EQ(waited, 0);
  d.read(r);
  return r;
}

template <class T, class TID>
Result<T, TID> run_device(const std::vector<T>& x, long m, long n, bool descending) {
  api::Context ctx(api::RYX3);
  return run_device<T, TID>(ctx, x, m, n, descending);
}

// Both paths sorted the rows; after their ties are put in position order the
// results are identical bit for bit.
template <class T, class TID>
void expect_same(const std::vector<T>& x, long m, long n, bool descending, Result<T, TID> host,
                 Result<T, TID> dev, const std::string& what) {
  namespace sc = infer_ops::sort_check;
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(host.status, 0) << what;
  ASSERT_EQ(dev.status, 0) << what;
  // Has to run before the ties are reordered, so that it judges the rows as the sort left them.
  EXPECT_EQ(sc::verify(x.data(), host.y.data(), host.index.data(), m, n, descending), "")
      << what << " (host)";
  EXPECT_EQ(sc::verify(x.data(), dev.y.data(), dev.index.data(), m, n, descending), "")
      << what << " (device)";
  // host and dev were passed by value, so the reordering touches only local copies.
  sc::canonical_ties(host.y.data(), host.index.data(), m, n);
  sc::canonical_ties(dev.y.data(), dev.index.data(), m, n);
  EXPECT_TRUE(host.index == dev.index) << what;
  // Compares bytes because a NaN never equals itself, while 0.0 and -0.0 would compare equal
  // despite different bits.
  EXPECT_EQ(std::memcmp(host.y.data(), dev.y.data(), host.y.size() * sizeof(T)), 0) << what;
}

// Seeded keys: the full range of the type, awkward values (NaNs of both signs
// and with payloads, infinities, signed zeros, subnormals, extremes) and many
// ties.
template <class T>
std::vector<T> keys(size_t p, uint64_t seed) {
  // The engine's sequence is fixed by the standard, so a seed gives the same raw numbers on every
  // run.
  std::mt19937_64 rng(seed);
  std::vector<T> v(p);
  for (T& k : v) {
    const uint64_t r = rng();
    // pick uses the low 5 bits of r and the small values use bits from 40 up, so the two choices
    // do not depend on each other.
    const int pick = int(r % 32);
    // Picks 2 to 11, ten in 32, fall on the five values -2 to 2, which makes the ties.
    if constexpr (std::is_integral_v<T>) {
      if (pick == 0)
        k = std::numeric_limits<T>::min();
      else if (pick == 1)
        k = std::numeric_limits<T>::max();
      else if (pick < 12)
        k = T(int(r >> 40) % 5 - 2);
      else
        k = T(rng());
    } else if constexpr (std::is_same_v<T, float>) {
      constexpr uint32_t odd[] = {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFFFFFFFu,
                                  0x7F800000u, 0xFF800000u, 0x00000000u, 0x80000000u,
                                  0x00000001u, 0x80000001u, 0x3F800000u, 0xBF800000u};
      // Picks 12 to 15 give multiples of 0.5 from -1 to 1. The rest scale a 64-bit integer by
      // 2^-50, so they stay within 8192 of zero.
      if (pick < 12)
        k = from_bits<T>(odd[pick]);
      else if (pick < 16)
        k = T(float(int(r >> 40) % 5 - 2) * 0.5f);
      else
        k = T(float(double(int64_t(rng())) * 0x1p-50));
    } else {
      constexpr uint16_t odd16[] = {0x7E00u, 0xFE00u, 0x7C01u, 0xFFFFu, 0x7C00u, 0xFC00u,
                                    0x0000u, 0x8000u, 0x0001u, 0x8001u, 0x3C00u, 0xBC00u};
      constexpr uint16_t oddb[] = {0x7FC0u, 0xFFC0u, 0x7F81u, 0xFFFFu, 0x7F80u, 0xFF80u,
                                   0x0000u, 0x8000u, 0x0001u, 0x8001u, 0x3F80u, 0xBF80u};
      // The two 2-byte types encode values differently, so each has its own table. Both tables
      // need 12 entries to match the bound on pick.
      if (pick < 12)
        k = from_bits<T>(std::is_same_v<T, float16> ? odd16[pick] : oddb[pick]);
      else
        k = from_bits<T>(uint16_t(rng()) & 0xBFFFu);  // exponents that stay finite
    }
  }
  return v;
}

}  // namespace sort_test
