// Cases of sort for the device-versus-host comparison and opcheck.
//
// Ties may come in any order, and the host's introsort leaves them in an order
// of its own, so the quick cases put each row's ties in position order after
// the sort, on both paths, before the outputs are compared (they are then
// compared only, not timed). The large cases have distinct keys and are
// compared as they come.
#include "infer_ops/sort.h"

#include <algorithm>
#include <numeric>

#include "cases.h"
#include "framework/elem_types.h"
#include "ryx/runtime.h"
#include "src/wrapper/basic/sort_check.h"

namespace {

using namespace opcheck;

template <class T>
T from_bits(uint64_t w) {
  T v;
  std::memcpy(&v, &w, sizeof v);
  return v;
}

// NaNs of both signs and with payloads, which the awkward values lack.
template <class T>
T odd_nan(int k) {
  if constexpr (std::is_same_v<T, float>) {
    constexpr uint32_t nans[] = {0xFFC00000u, 0x7F800001u, 0xFFFFFFFFu};
    return from_bits<T>(nans[k % 3]);
  } else if constexpr (std::is_same_v<T, float16>) {
    constexpr uint16_t nans[] = {0xFE00u, 0x7C01u, 0xFFFFu};
    return from_bits<T>(nans[k % 3]);
  } else {
    constexpr uint16_t nans[] = {0xFFC0u, 0x7F81u, 0xFF81u};
    return from_bits<T>(nans[k % 3]);
  }
}

// Seeded keys with the awkward values, NaNs of both signs, and many ties.
template <class T>
void fill_keys(std::span<T> v, std::mt19937_64& rng) {
  fill_random(v, rng);
  std::uniform_int_distribution<int> pick(0, 15);
  for (T& k : v) {
    const int c = pick(rng);
    if constexpr (std::is_integral_v<T>) {
      if (c < 4) k = T(c - 2);  // on top of fill_random's narrow range
    } else {
      if (c < 2)
        k = T(c == 0 ? 0.5f : -0.0f);
      else if (c == 2)
        k = odd_nan<T>(int(rng() % 3));
    }
  }
}

// Distinct keys for the timed cases: a shuffled ramp, scaled by a power of two.
template <class T>
void fill_distinct(std::span<T> v, size_t n, std::mt19937_64& rng) {
  for (size_t r = 0; r < v.size() / n; ++r) {
    T* row = v.data() + r * n;
    for (size_t j = 0; j < n; ++j) {
      if constexpr (std::is_integral_v<T>)
        row[j] = T(j) * T(7) - T(n);
      else
        row[j] = T(float(j) * 0x1p-20f);
    }
    std::shuffle(row, row + n, rng);
  }
}

template <class T, class TID>
int run_sort(Context* ctx, const Pointers& in, const Pointers& out, long m, long n, bool descending,
             bool canonical) {
  const int s = infer_ops::sort<T, TID>(ctx, static_cast<const T*>(in[0]), static_cast<T*>(out[0]),
                                        static_cast<TID*>(out[1]), m, n, descending);
  if (s != 0 || !canonical) return s;
  const size_t p = size_t(m) * size_t(n);
  if (ctx->_dev.type_ == quarn::ryx::api::CPU) {
    infer_ops::sort_check::canonical_ties(static_cast<T*>(out[0]), static_cast<TID*>(out[1]), m, n);
    return 0;
  }
  if (int w = ryx_wait(ctx->ryx_stream)) return w;
  std::vector<T> y(p);
  std::vector<TID> index(p);
  ryx_memcpy(y.data(), out[0], p * sizeof(T), RYX_DEVICE_TO_HOST);
  ryx_memcpy(index.data(), out[1], p * sizeof(TID), RYX_DEVICE_TO_HOST);
  infer_ops::sort_check::canonical_ties(y.data(), index.data(), m, n);
  ryx_memcpy(out[0], y.data(), p * sizeof(T), RYX_HOST_TO_DEVICE);
  ryx_memcpy(out[1], index.data(), p * sizeof(TID), RYX_HOST_TO_DEVICE);
  return 0;
}

template <class T, class TID>
void add_case(long m, long n, bool descending, bool perf = false, int ncluster = 0) {
  Case c;
  c.op = "sort";
  c.types = std::string(infer_ops::fw::type_name<T>()) + "," + infer_ops::fw::type_name<TID>();
  c.size = "m=" + std::to_string(m) + " n=" + std::to_string(n) + (descending ? " desc" : " asc") +
           (ncluster ? " ncluster=" + std::to_string(ncluster) : "");
  c.perf = perf;
  c.untimed = !perf;
  const size_t p = size_t(m) * size_t(n);
  c.make = [p, n, perf](std::mt19937_64& rng, CaseData& d) {
    auto x = d.add_in<T>(p);
    if (perf)
      fill_distinct(x, size_t(n), rng);
    else
      fill_keys(x, rng);
    d.add_out<T>(p);
    d.add_out<TID>(p);
  };
  c.run = [m, n, descending, perf](Context* ctx, const Pointers& in, const Pointers& out) {
    return run_sort<T, TID>(ctx, in, out, m, n, descending, !perf);
  };
  if (ncluster) c.configure = [ncluster](Context* ctx) { ctx->_ncluster = ncluster; };
  add(std::move(c));
}

// Every row length at and across the kernels' bounds (769 and 385, 8193), a
// row of one key, rows left wholly to the final insertion sort (16) or not
// (17), many short rows, and radix rows longer than local memory.
template <class T, class TID>
void add_type() {
  const std::pair<long, long> shapes[] = {{1, 1},    {3, 16},    {3, 17},  {2, 384},
                                          {2, 385},  {2, 768},   {2, 769}, {2, 8192},
                                          {2, 8193}, {2, 40000}, {200, 9}};
  for (bool descending : {true, false})
    for (auto [m, n] : shapes) add_case<T, TID>(m, n, descending);
}

}  // namespace

OPCHECK_CASES(sort) {
  add_type<float, int>();
  add_type<float, long>();
  add_type<float16, int>();
  add_type<float16, long>();
  add_type<bfloat16, int>();
  add_type<bfloat16, long>();
  add_type<int, int>();
  add_type<int, long>();
  add_type<long, int>();
  add_type<long, long>();
  // A long row split into key ranges over several invocations.
  for (bool descending : {true, false}) {
    add_case<float, int>(1, 300000, descending);
    add_case<bfloat16, long>(1, 300000, descending);
    add_case<long, long>(1, 300000, descending);
  }
  // One cluster: fewer invocations than rows, and fewer ranges per row.
  add_case<float, int>(150, 700, true, false, 1);
  add_case<int, long>(2, 300000, false, false, 1);

  add_case<float, int>(1024, 8192, true, true);
  add_case<float, int>(4, 1000000, true, true);
  add_case<int, long>(4, 1000000, false, true);
  add_case<long, long>(4, 1000000, true, true);
}
