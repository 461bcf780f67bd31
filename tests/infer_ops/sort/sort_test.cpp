// sort: the call sequence (checks, lines, trace), the key order on every path,
// and the failure reports of the device path.
#include <climits>
#include <cmath>
#include <limits>

#include "sort_harness.h"

namespace {

using namespace sort_test;
namespace sc = infer_ops::sort_check;

constexpr const char* kFile = "infer_ops/src/wrapper/basic/sort";

// ---------------------------------------------------------------------------
// Checks before the dispatch.

TEST(SortChecks, NullContext) {
  float x = 1, y = 0;
  int i = 0;
  EXPECT_EQ(call_sort(static_cast<api::Context*>(nullptr), &x, &y, &i, 1, 1, true), 1);
}

TEST(SortChecks, BadShapesAreRejectedAtTheShapeLineAndNothingIsWritten) {
  struct Shape {
    long m, n;
    std::vector<std::string> reported;
  };
  const Shape shapes[] = {
      {0, 5, {"0"}},
      {5, 0, {"0"}},
      {-3, 4, {"-12"}},
      {-2, -3, {"6"}},  // a positive product of two negative sizes
      {1L << 40, 1L << 40, {"1099511627776", "1099511627776"}},  // the product overflows
      {1, 2147483649L, {"2147483649"}},                          // positions past what int can hold
  };
  api::Context ctx(api::CPU);
  std::vector<float> x(8, 1.0f), y(8, 7.0f);
  std::vector<int> index(8, 7);
  for (const Shape& s : shapes) {
    api::diag::clear(&ctx);
    EXPECT_EQ(call_sort(&ctx, x.data(), y.data(), index.data(), s.m, s.n, true), 1)
        << s.m << " x " << s.n;
    const auto r = last_report(&ctx);
    EXPECT_EQ(r.kind, "invalid_shape");
    EXPECT_EQ(r.file, kFile);
    EXPECT_EQ(r.line, 357);
    EXPECT_EQ(r.texts, s.reported);
  }
  EXPECT_EQ(y, std::vector<float>(8, 7.0f));
  EXPECT_EQ(index, std::vector<int>(8, 7));
  // 64-bit positions hold such a row: the shape passes and the (unusable)
  // region is what fails.
  api::Context dev(api::RYX3);
  auto* bogus = reinterpret_cast<float*>(0x10000);
  EXPECT_EQ(call_sort(&dev, bogus, bogus, reinterpret_cast<long*>(bogus), 1, 2147483649L, true), 1);
  EXPECT_EQ(last_report(&dev).kind, "invalid_memory");
}

TEST(SortChecks, OlderDevicesCountElementsIn32Bits) {
  // Addresses in the RYX2 global-memory range: the checks read no memory.
  auto* x = reinterpret_cast<float*>(0x800000000ul);
  auto* y = reinterpret_cast<float*>(0xA00000000ul);
  auto* index = reinterpret_cast<int*>(0xC00000000ul);
  api::Context ryx2(api::RYX2);
  api::diag::set_check_precision(&ryx2, true);
  EXPECT_EQ(call_sort(&ryx2, x, y, index, 2, 1073741824L, true), 1);
  EXPECT_EQ(last_report(&ryx2).line, 357);
  EXPECT_EQ(last_report(&ryx2).texts, std::vector<std::string>{"2147483648"});
  // One element fewer passes the shape check (its 8 GiB regions then fail).
  EXPECT_EQ(call_sort(&ryx2, x, y, index, 1, 2147483647L, true), 1);
  EXPECT_EQ(last_report(&ryx2).line, 358);
  // Valid regions must be memory the runtime handed out.
  op_test::DeviceArray<float> rx(64, RYX_DEVICE_RYX2), ry(64, RYX_DEVICE_RYX2);
  op_test::DeviceArray<int> rindex(64, RYX_DEVICE_RYX2);
  EXPECT_EQ(call_sort(&ryx2, rx.p, ry.p, rindex.p, 4, 16, true), 4);
  EXPECT_EQ(last_report(&ryx2).kind, "unimplement");
  EXPECT_EQ(last_report(&ryx2).line, 366);
  api::Context ryx4(api::RYX4);
  auto* x4 = reinterpret_cast<float*>(0x4000000000ul);
  EXPECT_EQ(call_sort(&ryx4, x4, x4 + 64, reinterpret_cast<int*>(x4 + 128), 4, 16, false), 4);
  EXPECT_EQ(last_report(&ryx4).line, 366);
}

TEST(SortChecks, RegionsInOrderWithTheirLines) {
  api::Context ctx(api::RYX3);
  api::diag::set_check_precision(&ctx, true);
  DeviceRows<float, long> d(std::vector<float>(6, 1.0f));
  struct Case {
    const float* x;
    float* y;
    long* index;
    const char* name;
    int line;
  };
  const Case cases[] = {{nullptr, d.y, d.index, "x", 358},
                        {d.x, nullptr, d.index, "y", 358},
                        {d.x, d.y, nullptr, "index", 359}};
  for (const Case& c : cases) {
    EXPECT_EQ(call_sort(&ctx, c.x, c.y, c.index, 2, 3, true), 1);
    const auto r = last_report(&ctx);
    EXPECT_EQ(r.kind, "invalid_memory");
    EXPECT_EQ(r.file, kFile);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.texts, std::vector<std::string>{c.name});
  }
}

TEST(SortChecks, TraceRecord) {
  api::Context ctx(api::RYX3);
  ctx._max_debug_level = 0x1;
  DeviceRows<bfloat16, int> d(std::vector<bfloat16>(6, bfloat16(1.0f)));
  ASSERT_EQ(call_sort(&ctx, d.x, d.y, d.index, 2, 3, false), 0);
  ASSERT_EQ(ryx_wait(ctx.ryx_stream), 0);
  const auto t = api::diag::traces(&ctx);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], "sort<bfloat16, int>(\"GM\", \"GM\", \"GM\", 2, 3, false, " +
                      ("l3_size=" + std::to_string(ctx._l3_mgr._size)) + ")");
}

// ---------------------------------------------------------------------------
// The key order on every path: the host, the two row kernels and the radix
// sort (long rows), for rows whose first keys are the awkward ones and whose
// rest is filler.

template <class T, class TID>
void expect_order_on_every_path(const std::vector<T>& head, bool descending,
                                const std::vector<uint64_t>& expected_bits, T filler) {
  for (long n : {long(head.size()), 500L, 800L, 9000L}) {
    std::vector<T> x(size_t(n), filler);
    std::copy(head.begin(), head.end(), x.begin());
    const auto host = run_host<T, TID>(x, 1, n, descending);
    const auto dev = run_device<T, TID>(x, 1, n, descending);
    const std::string what = "n=" + std::to_string(n) + (descending ? " desc" : " asc");
    expect_same(x, 1, n, descending, host, dev, what);
    if (n == long(head.size())) {
      // Only tied keys (the zeros) may trade places with each other.
      for (const auto* r : {&host, &dev}) {
        std::vector<uint64_t> got;
        for (const T& v : r->y) got.push_back(bits_of(v));
        for (size_t j = 0; j < got.size(); ++j) {
          const bool zero_slot = sc::tied(from_bits<T>(expected_bits[j]), T(0.0f));
          if (zero_slot) {
            EXPECT_TRUE(sc::tied(r->y[j], T(0.0f))) << what << " rank " << j;
          } else {
            EXPECT_EQ(got[j], expected_bits[j]) << what << " rank " << j;
          }
        }
      }
    }
  }
}

TEST(SortOrder, FloatClassesAndSignedZeros) {
  const std::vector<float> head = {NAN, -NAN, INFINITY, -INFINITY, 1.0f, -1.0f, 0.0f, -0.0f};
  const uint32_t pn = 0x7FC00000u, nn = 0xFFC00000u;
  expect_order_on_every_path<float, int>(
      head, true, {pn, 0x7F800000u, 0x3F800000u, 0, 0, 0xBF800000u, 0xFF800000u, nn}, 0.5f);
  expect_order_on_every_path<float, long>(
      head, false, {nn, 0xFF800000u, 0xBF800000u, 0, 0, 0x3F800000u, 0x7F800000u, pn}, 0.5f);
}

TEST(SortOrder, Float16NaNsKeepTheirSign) {
  const auto h = [](uint16_t b) { return from_bits<float16>(b); };
  const std::vector<float16> head = {h(0x7E00), h(0xFE00), h(0x7C00), h(0xFC00),
                                     h(0x3C00), h(0xBC00), h(0x0000), h(0x8000)};
  expect_order_on_every_path<float16, int>(
      head, true, {0x7E00, 0x7C00, 0x3C00, 0, 0, 0xBC00, 0xFC00, 0xFE00}, h(0x3800));
  expect_order_on_every_path<float16, long>(
      head, false, {0xFE00, 0xFC00, 0xBC00, 0, 0, 0x3C00, 0x7C00, 0x7E00}, h(0x3800));
}

TEST(SortOrder, EveryBfloat16NaNCountsAsPositive) {
  const auto b = [](uint16_t w) { return from_bits<bfloat16>(w); };
  // A negative NaN, a payload NaN, infinities, ones and zeros.
  const std::vector<bfloat16> head = {b(0xFFC0), b(0x7F81), b(0x7F80), b(0xFF80),
                                      b(0x3F80), b(0xBF80), b(0x0000), b(0x8000)};
  // Descending: both NaNs first, in position order, with their own bits.
  expect_order_on_every_path<bfloat16, int>(
      head, true, {0xFFC0, 0x7F81, 0x7F80, 0x3F80, 0, 0, 0xBF80, 0xFF80}, b(0x3F00));
  expect_order_on_every_path<bfloat16, long>(
      head, false, {0xFF80, 0xBF80, 0, 0, 0x3F80, 0x7F80, 0xFFC0, 0x7F81}, b(0x3F00));
}

TEST(SortOrder, IntegersAsStored) {
  expect_order_on_every_path<int, int>({INT_MIN, -1, 0, INT_MAX}, true,
                                       {uint32_t(INT_MAX), 0, uint32_t(-1), uint32_t(INT_MIN)}, 5);
  // 2^53 and 2^53 + 1 are one double but two int64 keys.
  const long big = 1L << 53;
  std::vector<uint64_t> want = {uint64_t(LONG_MIN), uint64_t(big), uint64_t(big + 1),
                                uint64_t(LONG_MAX)};
  expect_order_on_every_path<long, long>({big + 1, LONG_MAX, big, LONG_MIN}, false, want, 0);
  expect_order_on_every_path<long, int>({big + 1, LONG_MAX, big, LONG_MIN}, false, want, 0);
}

TEST(SortOrder, OneKey) {
  for (bool descending : {true, false}) {
    const std::vector<float> x = {-2.5f};
    for (const auto& r :
         {run_host<float, int>(x, 1, 1, descending), run_device<float, int>(x, 1, 1, descending)}) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.y, x);
      EXPECT_EQ(r.index, std::vector<int>{0});
    }
  }
}

TEST(SortOrder, HostTiesOfShortRowsStayInPositionOrder) {
  // Rows of up to 16 keys are left to the final insertion sort alone.
  const auto r16 = run_host<int, int>(std::vector<int>(16, 3), 1, 16, true);
  std::vector<int> ascending(16);
  std::iota(ascending.begin(), ascending.end(), 0);
  EXPECT_EQ(r16.index, ascending);
  const std::vector<int> x17(40, 3);
  const auto r17 = run_host<int, int>(x17, 1, 40, false);
  EXPECT_EQ(sc::verify(x17.data(), r17.y.data(), r17.index.data(), 1, 40, false), "");
}

TEST(SortOrder, ManyShortRowsOverFewInvocations) {
  // One cluster of 64 cores for 5000 rows of 3 keys and 700 rows of 700.
  for (auto [m, n] : {std::pair{5000L, 3L}, {700L, 700L}}) {
    api::Context ctx(api::RYX3);
    ctx._ncluster = 1;
    const auto x = keys<float>(size_t(m * n), 7);
    expect_same(x, m, n, true, run_host<float, int>(x, m, n, true),
                run_device<float, int>(ctx, x, m, n, true), "m=" + std::to_string(m));
  }
}

// ---------------------------------------------------------------------------
// Device failures.

struct FaultCase {
  const char* what;
  long n;
  int skip;  // configurations that succeed first
  int line;
  const char* kind;  // of the report at `line`
  int status;
};

template <class T>
void expect_fault(const FaultCase& f) {
  api::Context ctx(api::RYX3);
  DeviceRows<T, int> d(std::vector<T>(size_t(2 * f.n), T(1.0f)));
  api::diag::clear(&ctx);
  ryx_inject_fault(RYX_FAULT_CONFIG, 5, f.skip);
  EXPECT_EQ(call_sort(&ctx, d.x, d.y, d.index, 2, f.n, true), f.status) << f.what;
  ryx_inject_fault(RYX_FAULT_CONFIG, 0, 0);
  ryx_wait(ctx.ryx_stream);
  bool found = false;
  for (const auto& r : api::diag::reports(&ctx)) {
    if (r.line != f.line) continue;
    found = true;
    EXPECT_EQ(r.kind, f.kind) << f.what;
    EXPECT_EQ(r.file, kFile) << f.what;
    EXPECT_EQ(r.texts.front(), "5") << f.what;
  }
  EXPECT_TRUE(found) << f.what;
}

TEST(SortFailures, AFailedLaunchIsReportedAtItsKernelsLine) {
  const FaultCase direct[] = {
      {"short rows", 100, 0, 344, "kernel_fail", 2},
      {"rows up to 8192", 8192, 0, 340, "kernel_fail", 2},
      {"radix sort", 8193, 0, 335, "kernel_fail", 2},
  };
  for (const auto& f : direct) expect_fault<float>(f);
  // Long rows of 2-byte keys: widening, radix sort, gather, in this order.
  const FaultCase half[] = {
      {"widening", 8193, 0, 323, "kernel_fail", 2},
      {"radix sort of the widened keys", 8193, 1, 327, "compare_fail", 5},
      {"gather", 8193, 2, 329, "kernel_fail", 2},
  };
  for (const auto& f : half) expect_fault<float16>(f);
}

// A context whose scratch comes only from a global-memory workspace of `bytes`.
struct SmallContext {
  api::Context ctx;
  explicit SmallContext(int64_t bytes)
      : ctx(api::RYX3, {.gm_workspace_bytes = bytes, .l3_bytes = 0}) {}
};

TEST(SortFailures, MissingScratchNeverReachesAKernel) {
  const long n = 8193;  // one row: 32772 bytes of float scratch per buffer
  struct Case {
    int64_t workspace;
    bool half;
    std::vector<int> lines;  // of the reports, in order
    int status;
  };
  const Case cases[] = {
      {16384, true, {319}, 3},        // no first float buffer
      {49152, true, {321}, 3},        // no second one
      {98304, true, {123, 327}, 3},   // no radix key scratch: passed on as it is
      {16384, false, {123, 335}, 2},  // the same for float keys: a failed device sort
      {40960, false, {125, 335}, 2},  // keys fit, positions do not
  };
  for (const Case& c : cases) {
    SmallContext s(c.workspace);
    api::diag::clear(&s.ctx);
    int status;
    if (c.half) {
      DeviceRows<bfloat16, int> d(std::vector<bfloat16>(size_t(n), bfloat16(1.0f)));
      status = call_sort(&s.ctx, d.x, d.y, d.index, 1, n, false);
    } else {
      DeviceRows<float, int> d(std::vector<float>(size_t(n), 1.0f));
      status = call_sort(&s.ctx, d.x, d.y, d.index, 1, n, false);
    }
    EXPECT_EQ(status, c.status) << c.workspace;
    const auto reports = api::diag::reports(&s.ctx);
    ASSERT_EQ(reports.size(), c.lines.size()) << c.workspace;
    for (size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i].line, c.lines[i]);
    EXPECT_EQ(reports[0].kind, "compare_fail");
    EXPECT_EQ(reports[0].texts, (std::vector<std::string>{"ptr(0)", "!=", "nullptr"}));
    if (reports.size() > 1) {
      EXPECT_EQ(reports[1].texts.front(), "3");
    }
    // Nothing was started: the stream has no work and no failure.
    EXPECT_EQ(ryx_wait(s.ctx.ryx_stream), 0);
  }
}

}  // namespace
