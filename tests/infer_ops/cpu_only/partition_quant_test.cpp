// Work partitioning and absmax quantisation.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "src/wrapper/cpu_only/cpu_ops.h"
#include "test_util.h"

namespace partition_quant_test {

using namespace infer_ops::cpu_ops;
using cpu_ops_test::last_report;
using cpu_ops_test::make_ctx;
using cpu_ops_test::report_count;

// Checks two host utilities: the split of a run of items among workers, and the conversion of
// floats to integer codes scaled by the largest absolute value. The split tests run for int and
// long counts, first against fixed tables and then by walking the workers in order to see that
// their ranges join up. The quantisation tests compare codes for 8, 16 and 32-bit outputs, then
// look at the return code, the report left in the context and the untouched output buffers when
// arguments are refused.
template <typename T>
class Partition : public ::testing::Test {};
using CountTypes = ::testing::Types<int, long>;
TYPED_TEST_SUITE(Partition, CountTypes);

TYPED_TEST(Partition, TableOfSplits) {
  using T = TypeParam;
  struct Case {
    const char* name;
    long total;
    int block, workers;
    std::vector<std::pair<long, long>> ranges;  // of workers 0, 1, ...
  };
  // Whole blocks are dealt out, and earlier workers take the spare ones. Ten items in blocks of 4
  // make three blocks, so worker 0 gets two (0 to 8) and worker 1 the short last one (8 to 10).
  // Workers without a block get an empty range at the total, such as {5, 5}, while a block size of
  // zero or less gives {0, 0} to each worker.
  const Case cases[] = {
      {"items_one_by_one", 10, 1, 3, {{0, 4}, {4, 7}, {7, 10}}},
      {"last_block_short", 10, 4, 2, {{0, 8}, {8, 10}}},
      {"more_workers_than_items", 5, 1, 8, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 5}, {5, 5}, {5, 5}}},
      {"zero_block", 10, 0, 2, {{0, 0}, {0, 0}}},
      {"negative_block", 10, -3, 2, {{0, 0}, {0, 0}}},
      {"no_items", 0, 4, 3, {{0, 0}, {0, 0}, {0, 0}}},
      {"one_worker", 7, 3, 1, {{0, 7}}},
  };
  for (const Case& c : cases) {
    for (int w = 0; w < c.workers; ++w) {
      // -9 is not a bound in the table, so an output that partition leaves unwritten shows up as a
      // mismatch.
      T start = -9, end = -9;
      partition<T>(w, c.workers, T(c.total), c.block, &start, &end);
      EXPECT_EQ(long(start), c.ranges[size_t(w)].first) << c.name << " worker " << w;
      EXPECT_EQ(long(end), c.ranges[size_t(w)].second) << c.name << " worker " << w;
    }
  }
}

TYPED_TEST(Partition, OutsideTheWorkersEmptyRanges) {
  using T = TypeParam;
  T start = -9, end = -9;
  partition<T>(3, 3, T(10), 1, &start, &end);  // a worker past the last
  EXPECT_EQ(start, 10);
  EXPECT_EQ(end, 10);
  // No workers to divide by, a negative worker or item count.
  const int bad[][3] = {{0, 0, 10}, {0, -2, 10}, {-1, 3, 10}, {0, 3, -10}};
  for (const auto& a : bad) {
    // Reset for each row, because the zeros from the previous row would otherwise hide a call that
    // wrote nothing.
    start = end = -9;
    partition<T>(a[0], a[1], T(a[2]), 1, &start, &end);
    EXPECT_EQ(start, 0) << a[0] << " of " << a[1] << ", total " << a[2];
    EXPECT_EQ(end, 0) << a[0] << " of " << a[1] << ", total " << a[2];
  }
}

TYPED_TEST(Partition, RangesTileTheItemsUpToTheTypeLimit) {
  using T = TypeParam;
  struct Case {
    T total;
    int block, workers;
  };
  // Totals at the limit of the type catch overflow in the block arithmetic: rounding INT_MAX up to
  // whole blocks of 7 by adding 6 first would already leave the int range. With 999 items in
  // blocks of 1000 there is one block, so the first worker takes everything.
  const Case cases[] = {{T(1000), 7, 6},  {T(999), 1000, 4},       {T(INT_MAX), 7, 5},
                        {T(INT_MAX), INT_MAX, 2}, {std::numeric_limits<T>::max(), INT_MAX, 3},
                        {std::numeric_limits<T>::max() - 1, 2, 7}};
  for (const Case& c : cases) {
    T next = 0;
    for (int w = 0; w < c.workers; ++w) {
      T start, end;
      partition<T>(w, c.workers, c.total, c.block, &start, &end);
      // Each range must begin where the previous one ended, which rules out both gaps and
      // overlaps. Together with the final comparison against the total, it proves full coverage.
      EXPECT_EQ(start, next) << c.total << "/" << c.block << "/" << c.workers << " worker " << w;
      EXPECT_LE(start, end);
      next = end;
    }
    EXPECT_EQ(next, c.total) << c.total << "/" << c.block << "/" << c.workers;
  }
}

TEST(Quantization, Int8AndInt16Codes) {
  auto ctx = make_ctx();
  struct Case {
    const char* name;
    std::vector<float> x;
    bool given_max;
    float max;
    std::vector<int> codes;
  };
  // The scale is 127 divided by the maximum. With a maximum of 1, 0.25 becomes 31.75 and rounds to
  // 32. A maximum found by scanning an all-zero input gives codes of 0, but a zero maximum passed
  // in gives 127 even for 0.0f, the same code a NaN input gets.
  const Case int8[] = {
      {"absmax_of_input", {0.5f, -1.0f, 0.25f}, false, 0, {64, -127, 32}},  // 63.5 to even
      {"all_zero", {0, 0, -0.0f}, false, 0, {0, 0, 0}},
      {"nan_never_the_max", {std::nanf(""), 0.5f}, false, 0, {127, 127}},
      {"given_max_clamps", {1.0f, -9.0f}, true, 2.0f, {64, -127}},
      {"given_zero_max", {1.0f, -1.0f, 0.0f}, true, 0.0f, {127, -127, 127}},
  };
  for (const Case& c : int8) {
    std::vector<signed char> y(c.x.size(), 99);
    ASSERT_EQ((quantization<float, signed char>(ctx.get(), c.x.data(), y.data(), int64_t(c.x.size()),
                                                c.given_max ? &c.max : nullptr)),
              0)
        << c.name;
    EXPECT_EQ(std::vector<int>(y.begin(), y.end()), c.codes) << c.name;
  }
  const float two = 2.0f;
  // With a maximum of 2, the input 3.0f lies outside the range and saturates at 32767 instead of
  // wrapping.
  const std::vector<float> x = {1.0f, 3.0f, -1.0f};
  std::vector<short> y(3);
  ASSERT_EQ((quantization<float, short>(ctx.get(), x.data(), y.data(), 3, &two)), 0);
  EXPECT_EQ(y, (std::vector<short>{16384, 32767, -16384}));  // 16383.5 to even

  const std::vector<float16> hx = {float16(0.5f), float16(-1.0f)};
  std::vector<signed char> hy(2);
  ASSERT_EQ((quantization<float16, signed char>(ctx.get(), hx.data(), hy.data(), 2, nullptr)), 0);
  EXPECT_EQ(hy, (std::vector<signed char>{64, -127}));
  std::vector<short> hs(2);
  ASSERT_EQ((quantization<float16, short>(ctx.get(), hx.data(), hs.data(), 2, nullptr)), 0);
  EXPECT_EQ(hs, (std::vector<short>{16384, -32767}));
}

TEST(Quantization, Int32CodesAreTwo16BitPlanes) {
  auto ctx = make_ctx();
  const float one = 1.0f;
  // Codes -1, 2^30 - 1, -(2^30 - 1), 2^29, 0.
  const std::vector<float> x = {-0x1.0p-30f, 1.0f, -1.0f, 0.5f, 0.0f};
  std::vector<int> y(x.size(), 0x5A5A5A5A);
  ASSERT_EQ((quantization<float, int>(ctx.get(), x.data(), y.data(), int64_t(x.size()), &one)), 0);
  int16_t planes[10];
  std::memcpy(planes, y.data(), sizeof planes);
  // A code is high * 2^15 + low, with low in 0 to 32767 and the sign carried by high. For -1 that
  // is -1 * 32768 + 32767, and for -(2^30 - 1) it is -32768 * 32768 + 1.
  const int16_t low[] = {32767, 32767, 1, 0, 0};
  const int16_t high[] = {-1, 32767, -32768, 16384, 0};
  for (size_t i = 0; i < 5; ++i) {
    // The five low halves come first and the five high halves follow, so the two halves of one
    // code are five int16 apart.
    EXPECT_EQ(planes[i], low[i]) << i;
    EXPECT_EQ(planes[5 + i], high[i]) << i;
  }
}

TEST(Quantization, EmptyNullAndDeviceInputs) {
  auto ctx = make_ctx();
  signed char y8[2] = {9, 9};
  int y32[2] = {9, 9};
  // Empty: nothing read or written, whatever the pointers.
  EXPECT_EQ((quantization<float, signed char>(ctx.get(), nullptr, y8, 0, nullptr)), 0);
  EXPECT_EQ((quantization<float, int>(ctx.get(), nullptr, nullptr, 0, nullptr)), 0);
  EXPECT_EQ(y8[0], 9);
  EXPECT_EQ(y32[0], 9);

  const float x[2] = {1, 2};
  EXPECT_EQ((quantization<float, signed char>(ctx.get(), nullptr, y8, 2, nullptr)), 1);
  // The reported line number is part of the expectation, so moving the checks in the
  // implementation means updating these values.
  EXPECT_EQ(last_report(ctx.get()).line, 30);
  EXPECT_EQ(last_report(ctx.get()).texts, (std::vector<std::string>{"ptr(0)", "!=", "nullptr"}));
  EXPECT_EQ((quantization<float, int>(ctx.get(), x, nullptr, 2, nullptr)), 1);
  EXPECT_EQ(last_report(ctx.get()).line, 31);
  // A negative length throws instead of returning 1, and it must do so before any write, since y32
  // is compared with its old contents afterwards.
  EXPECT_THROW((quantization<float, short>(ctx.get(), x, reinterpret_cast<short*>(y32), -1, nullptr)),
               std::length_error);
  EXPECT_THROW((quantization<float, int>(ctx.get(), x, y32, -1, nullptr)), std::length_error);
  EXPECT_EQ(y32[0], 9);

  // A device context is refused without a report.
  for (auto t : {quarn::ryx::api::RYX1, quarn::ryx::api::RYX3}) {
    auto dev = make_ctx(t);
    EXPECT_EQ((quantization<float, signed char>(dev.get(), x, y8, 2, nullptr)), 1);
    EXPECT_EQ((quantization<float, int>(dev.get(), x, y32, 2, nullptr)), 1);
    EXPECT_EQ(report_count(dev.get()), 0u);
  }
  EXPECT_EQ(y8[0], 9);
  EXPECT_EQ(y32[0], 9);
}

}  // namespace partition_quant_test
