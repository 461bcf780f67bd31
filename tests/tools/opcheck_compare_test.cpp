// The case table's comparison: what each tolerance admits, per element kind
// and per output, and the largest difference it reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "cases.h"
#include "ryx/runtime.h"

namespace {

using namespace opcheck;

// A case with one output per vector pair: the host path writes `host`, the
// device path `dev` (raw bytes of the output's element type).
struct Pair {
  // The vectors below hold whole elements of this type, since case_of divides their byte count by
  // elem_size(elem).
  Elem elem;
  std::vector<unsigned char> host, dev;
};

// Both vectors must have the same length: case_of sizes the output from the host bytes alone,
// while each path copies its own vector in full.
template <class T>
Pair pair(std::vector<T> h, std::vector<T> d) {
  Pair p{elem_of<T>(), std::vector<unsigned char>(h.size() * sizeof(T)),
         std::vector<unsigned char>(d.size() * sizeof(T))};
  std::memcpy(p.host.data(), h.data(), p.host.size());
  std::memcpy(p.dev.data(), d.data(), p.dev.size());
  return p;
}

// Builds a case without inputs whose run only copies prepared bytes, so check's verdict depends on
// the comparison alone. Both lambdas hold their own copy of the pairs, so the case can outlive the
// argument, and make ignores the generator, so the seed changes nothing.
Case case_of(std::vector<Pair> pairs, Tolerance tol, std::vector<Tolerance> out_tol = {}) {
  Case c{.op = "compare", .types = "-", .size = "-", .tol = tol, .out_tol = std::move(out_tol)};
  c.make = [pairs](std::mt19937_64&, CaseData& d) {
    for (const Pair& p : pairs) {
      d.out.push_back({p.elem, p.host.size() / elem_size(p.elem),
                       std::vector<unsigned char>(p.host.size(), 0xA5)});
    }
  };
  c.run = [pairs](Context* ctx, const Pointers&, const Pointers& out) {
    // check runs the case once per context, and the context's type picks which bytes are written.
    const bool device = ctx->_dev.type_ != quarn::ryx::api::CPU;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const auto& bytes = device ? pairs[i].dev : pairs[i].host;
      if (device) {
        // The output lies in device memory here, so the runtime has to copy. A failure returns 2
        // against the host's 0, which check reports as a status mismatch before it compares any
        // output.
        if (ryx_memcpy(out[i], bytes.data(), bytes.size(), RYX_HOST_TO_DEVICE) != 0) return 2;
      } else {
        std::memcpy(out[i], bytes.data(), bytes.size());
      }
    }
    return 0;
  };
  return c;
}

// Negating it flips only the sign bit: still a NaN, but with different bytes.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(OpcheckCompare, FloatBoundsAndUnitsInTheLastPlace) {
  const float one_up = std::nextafter(1.0f, 2.0f);
  struct Row {
    const char* what;
    std::vector<float> host, dev;
    Tolerance tol;
    bool ok;
  };
  // The relative rows allow 1e-5 * 1000 = 0.01, so a difference of about 0.005 passes and 0.02
  // fails. With a host value of 0 the relative term vanishes and atol alone admits 5e-7. Infinity
  // and the largest float are neighbouring bit patterns, yet fail because distances are taken only
  // between finite values.
  const Row rows[] = {
      {"bit for bit needs equal bytes", {1, 2}, {1, one_up}, {}, false},
      {"one ulp", {1, 2}, {one_up, 2}, {.ulps = 1}, true},
      {"two ulps are not one", {1}, {std::nextafter(one_up, 2.0f)}, {.ulps = 1}, false},
      {"relative bound", {1000}, {1000.005f}, {.rtol = 1e-5}, true},
      {"beyond the relative bound", {1000}, {1000.02f}, {.rtol = 1e-5}, false},
      {"absolute bound near zero", {0}, {5e-7f}, {.atol = 1e-6, .rtol = 1e-5}, true},
      {"signed zeros agree under a bound", {0.0f}, {-0.0f}, {.ulps = 1}, true},
      {"NaN payloads agree under a bound", {kNaN}, {-kNaN}, {.ulps = 1}, true},
      {"NaN payloads differ bit for bit", {kNaN}, {-kNaN}, {}, false},
      {"NaN payloads may be free alone", {kNaN, 1}, {-kNaN, 1}, {.nan_payloads = true}, true},
      {"free NaN payloads allow no other difference", {1}, {one_up}, {.nan_payloads = true},
       false},
      {"an infinity is not the largest float", {kInf}, {std::numeric_limits<float>::max()},
       {.atol = 1e300, .ulps = 1}, false},
      {"NaN is not a number close by", {1}, {kNaN}, {.atol = 1, .ulps = 1000}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Outcome o = check(case_of({pair(r.host, r.dev)}, r.tol), 1);
    EXPECT_EQ(o.ok, r.ok) << o.why;
  }
}

TEST(OpcheckCompare, TwoByteUnitsAndIntegerSteps) {
  // 0x3C00 is 1.0 in float16 and 0x3F80 in bfloat16; 0x7BFF and 0x7C00 are
  // the largest float16 and its infinity.
  auto f16 = [](uint16_t b) { return float16(b, float16::from_bits()); };
  auto bf16 = [](uint16_t b) { return bfloat16(b, bfloat16::from_bits()); };
  // The element type is spelled out because T cannot be deduced from braced lists.
  EXPECT_TRUE(check(case_of({pair<float16>({f16(0x3C00)}, {f16(0x3C01)})}, {.ulps = 1}), 1).ok);
  EXPECT_FALSE(check(case_of({pair<float16>({f16(0x3C00)}, {f16(0x3C02)})}, {.ulps = 1}), 1).ok);
  EXPECT_FALSE(check(case_of({pair<float16>({f16(0x7BFF)}, {f16(0x7C00)})}, {.ulps = 1}), 1).ok);
  // Across zero: the smallest subnormals of both signs are two values apart.
  EXPECT_FALSE(check(case_of({pair<float16>({f16(0x0001)}, {f16(0x8001)})}, {.ulps = 1}), 1).ok);
  // 0x3F7F is the value just below 1.0; the patterns stay consecutive across the change of
  // exponent, so the distance is 1.
  EXPECT_TRUE(check(case_of({pair<bfloat16>({bf16(0x3F80)}, {bf16(0x3F7F)})}, {.ulps = 1}), 1).ok);
  using i8 = signed char;
  EXPECT_TRUE(check(case_of({pair<i8>({5, -127}, {4, -127})}, {.steps = 1}), 1).ok);
  EXPECT_FALSE(check(case_of({pair<i8>({5}, {3})}, {.steps = 1}), 1).ok);
  // A float bound does not loosen integers.
  EXPECT_FALSE(check(case_of({pair<i8>({5}, {4})}, {.atol = 10, .ulps = 10}), 1).ok);
}

TEST(OpcheckCompare, EachOutputHasItsOwnBoundAndItsLargestDifference) {
  const float one_up = std::nextafter(1.0f, 2.0f);
  const std::vector<Pair> pairs = {
      pair<float>({1, 4}, {1, 4}),
      pair<float>({1, 2}, {one_up, 2}),
      pair<signed char>({7, 8, 9}, {6, 8, 10}),
  };
  const Tolerance none{}, ulp{.ulps = 1}, step{.steps = 1};
  // Bounds go by output index: the first must match exactly, the second may be one ulp off, the
  // third one step.
  const Outcome o = check(case_of(pairs, none, {none, ulp, step}), 1);
  ASSERT_TRUE(o.ok) << o.why;
  // An identical output still gets an entry, so the indices below match the outputs. The assertion
  // stops the test before a missing entry is read.
  ASSERT_EQ(o.diffs.size(), 3u);
  EXPECT_EQ(o.diffs[0].elements, 0);
  EXPECT_EQ(o.diffs[1].elements, 1);
  EXPECT_EQ(o.diffs[1].ulps, 1);
  // 7 against 6 and 9 against 10 differ by 1 each; the equal 8 is not counted.
  EXPECT_EQ(o.diffs[2].elements, 2);
  EXPECT_EQ(o.diffs[2].largest, 1.0);
  EXPECT_FALSE(o.identical());
  // The identical out0 is left out, and 2^-23, about 1.19e-7, prints as 1.2e-07.
  EXPECT_EQ(largest_differences(o), "out1 1 ulp (1.2e-07), out2 1");
  // Without its own bound an output takes the case's.
  EXPECT_FALSE(check(case_of(pairs, none, {none, ulp}), 1).ok);

  // The only differing element is NaN on both paths, so elements equals nans and the summary names
  // payloads instead of a distance. The output is accepted without being identical.
  const Outcome nans = check(case_of({pair<float>({kNaN, 2}, {-kNaN, 2})}, {.nan_payloads = true}), 1);
  EXPECT_TRUE(nans.ok && !nans.identical());
  EXPECT_EQ(largest_differences(nans), "out0 NaN payloads");

  const Outcome same = check(case_of({pair<float>({1}, {1})}, ulp), 1);
  EXPECT_TRUE(same.ok && same.identical());
  EXPECT_EQ(largest_differences(same), "");
}

}  // namespace
