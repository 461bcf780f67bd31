// What the norm, rotary and small block tests share: seeded values, the
// agreement of a result with a float64 reference (float: 1e-5 relative, 1e-6
// absolute near 0; 16-bit: one unit in the last place of the stored type;
// int8 codes within 1, scales 1e-5 relative), the int8 rules, and where a
// refusal was thrown from.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "fc_test.h"

namespace block_test {

using namespace fc_test;

template <class T>
std::vector<T> seeded(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<T> v(n);
  for (auto& e : v) e = T(d(gen));
  return v;
}

template <class T>
double value(T v) {
  return double(float(v));
}
inline double value(double v) { return v; }

// v stored as T and read back.
template <class T>
double stored(double v) {
  return double(float(T(float(v))));
}

// Bits of the significand of T (float: 23).
template <class T>
constexpr int mantissa_bits() {
  if constexpr (std::is_same_v<T, float16>) return 10;
  else if constexpr (std::is_same_v<T, bfloat16>) return 7;
  else return 23;
}

// The distance within which a stored T agrees with the reference `want`.
// `ulps` units of T in the last place for the 2-byte types.
template <class T>
double bound(double want, double ulps = 1) {
  const double a = std::fabs(want);
  if constexpr (std::is_same_v<T, float>) {
    return std::max(1e-5 * a, 1e-6);
  } else {
    // Below the normal range the process's conversion mode may flush to zero.
    const int min_e = std::is_same_v<T, float16> ? -14 : -126;
    if (a < std::ldexp(1.0, min_e)) return std::ldexp(1.0, min_e);
    return ulps * std::ldexp(1.0, std::ilogb(a) - mantissa_bits<T>());
  }
}

template <class T>
void expect_close(const std::vector<T>& got, const std::vector<double>& want, const char* what,
                  double ulps = 1) {
  ASSERT_GE(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    const double g = value(got[i]);
    ASSERT_LE(std::fabs(g - want[i]), bound<T>(want[i], ulps))
        << what << ": element " << i << " is " << g << ", expected " << want[i];
  }
}

// Two results of the same type within `ulps` of each other (0: the same bits).
template <class T>
void expect_same(const std::vector<T>& a, const std::vector<T>& b, const char* what,
                 double ulps = 0) {
  ASSERT_EQ(a.size(), b.size()) << what;
  if (ulps == 0) {
    ASSERT_EQ(bytes_of(a), bytes_of(b)) << what;
    return;
  }
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_LE(std::fabs(value(a[i]) - value(b[i])), bound<T>(value(b[i]), ulps))
        << what << ": element " << i;
}

// int8 codes of rows v against their row maxima a (each at least 1e-30): the
// fused operators' rule (v * 127 / a, halves away from zero, [-128, 127]) or
// quant2d's (halves to even, +-127).
struct Int8Rows {
  std::vector<double> codes, scales;
};
inline Int8Rows int8_rows(const std::vector<double>& v, int64_t n, bool ties_to_even) {
  Int8Rows q;
  for (size_t r = 0; r * size_t(n) < v.size(); ++r) {
    double a = 1e-30;
    for (int64_t j = 0; j < n; ++j) a = std::max(a, std::fabs(v[r * size_t(n) + size_t(j)]));
    q.scales.push_back(a);
    for (int64_t j = 0; j < n; ++j) {
      const double c = v[r * size_t(n) + size_t(j)] * 127 / a;
      const double rc = ties_to_even ? std::nearbyint(c) : std::round(c);
      q.codes.push_back(std::clamp(rc, ties_to_even ? -127.0 : -128.0, 127.0));
    }
  }
  return q;
}

// scale_rel: how far a row scale may be from the reference, relatively; a
// scale that is a value of a 2-byte type (rows rounded to it before coding)
// may be one unit of that type off where the row sums' order moved a value
// across a rounding boundary.
inline void expect_int8(const std::vector<int8_t>& codes, const std::vector<float>& scales,
                        const Int8Rows& want, const char* what, double scale_rel = 1e-5) {
  ASSERT_GE(codes.size(), want.codes.size()) << what;
  ASSERT_GE(scales.size(), want.scales.size()) << what;
  for (size_t i = 0; i < want.codes.size(); ++i)
    ASSERT_LE(std::fabs(double(codes[i]) - want.codes[i]), 1.0) << what << ": code " << i;
  for (size_t i = 0; i < want.scales.size(); ++i)
    ASSERT_LE(std::fabs(scales[i] - want.scales[i]), scale_rel * want.scales[i])
        << what << ": scale " << i;
}

// The scale_rel of expect_int8 for rows of T.
template <class T>
double scale_rel_of() {
  if constexpr (std::is_same_v<T, float16>) return 0x1.0p-10;
  else if constexpr (std::is_same_v<T, bfloat16>) return 0x1.0p-7;
  else return 1e-5;
}

// "file line" of a check failure, "out_of_range", "domain_error", or "" when
// nothing was thrown.
template <class F>
std::string thrown_at(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    const std::string m = e.what();
    const size_t at = m.find("in file: ");
    if (at == std::string::npos) return m;
    std::string rest = m.substr(at + 9);
    const size_t l = rest.find(" line: ");
    return l == std::string::npos ? rest : rest.substr(0, l) + " " + rest.substr(l + 7);
  } catch (const std::out_of_range&) {
    return "out_of_range";
  } catch (const std::domain_error&) {
    return "domain_error";
  }
  return "";
}

inline std::string at(const std::string& file, int line) {
  return file + " " + std::to_string(line);
}
// The element-type test of the tensor header (any line).
inline bool from_tensor_header(const std::string& where) { return where.rfind("tensor.h ", 0) == 0; }

// The block contexts a table runs on.
struct Contexts {
  std::unique_ptr<api::Context> cpu = op_test::context(api::CPU);
  std::unique_ptr<api::Context> dev = op_test::context(api::RYX3);
};

}  // namespace block_test
