// swiglu_ep and swiglu_unt2: check order and report lines, the rows each
// form writes, row counts outside x and z, the sigmoid table, the kernels'
// argument blocks and the trace.
#include <cmath>

#include "framework/framework.h"
#include "infer_ops/act.h"
#include "op_test.h"

namespace {

using namespace op_test;
using quarn::ryx::api::Context;
using quarn::ryx::api::CPU;
using quarn::ryx::api::DeviceType;
using quarn::ryx::api::RYX3;

constexpr const char* kEp = "infer_ops/src/wrapper/act/swiglu_ep";
constexpr const char* kUnt2 = "infer_ops/src/wrapper/act/swiglu_unt2";
constexpr float kMarker = -77.0f;  // what z holds before a call

class SwigluExpert : public LaunchTest {};

// x: m rows of n values with distinct entries in [-4, 4).
std::vector<float> rows_of(int64_t m, int64_t n) {
  std::vector<float> x(size_t(m * n));
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i * 37 % 64) - 32) / 8.0f;
  return x;
}

// One call of each path on the same inputs; z starts as kMarker everywhere.
struct Result {
  int host_status = -1, device_status = -1, waited = -1;
  std::vector<float> host, device;  // z after the call
};

template <class T, class Call>
Result run_both(const std::vector<float>& x, size_t zn, const std::vector<int>& ints, Call call) {
  Result r;
  const auto xt = of_floats<T>(x);
  {
    auto ctx = context(CPU);
    std::vector<T> z(zn, T(kMarker));
    std::vector<int> i = ints;
    r.host_status = call(ctx.get(), xt.data(), z.data(), i.empty() ? nullptr : i.data());
    r.host = to_floats(z);
  }
  {
    auto ctx = context(RYX3);
    DeviceArray<T> dx(xt), dz(std::vector<T>(zn, T(kMarker)));
    DeviceArray<int> di(ints.empty() ? std::vector<int>{0} : ints);
    r.device_status = call(ctx.get(), dx.p, dz.p, ints.empty() ? nullptr : di.p);
    r.waited = ryx_wait(ctx->ryx_stream);
    r.device = to_floats(dz.read());
  }
  return r;
}

template <class T>
Result ep(const std::vector<float>& x, int64_t m, int64_t n, std::vector<int> lod) {
  const int64_t experts = lod.empty() ? 0 : int64_t(lod.size()) - 1;
  return run_both<T>(x, size_t(m * n / 2), lod, [&](Context* ctx, const T* px, T* pz, int* pl) {
    return infer_ops::swiglu_ep<T, int>(ctx, px, pz, pl, experts, m, n);
  });
}

template <class T>
Result unt2(const std::vector<float>& x, int64_t m, int64_t n, std::vector<int> counts,
         bool flag = true) {
  return run_both<T>(x, size_t(m * n / 2), counts, [&](Context* ctx, const T* px, T* pz, int* pc) {
    return infer_ops::swiglu_unt2<T>(ctx, px, pz, m, n, int64_t(counts.size()), pc, flag);
  });
}

// Rows [0, m) of z: which hold results (true) and which kept the marker.
std::vector<bool> written_rows(const std::vector<float>& z, int64_t m, int64_t half) {
  std::vector<bool> w(static_cast<size_t>(m));
  for (int64_t r = 0; r < m; ++r) {
    int kept = 0;
    for (int64_t j = 0; j < half; ++j) kept += z[r * half + j] == kMarker;
    EXPECT_TRUE(kept == 0 || kept == half) << "row " << r << " partly written";
    w[r] = kept == 0;
  }
  return w;
}

TEST_F(SwigluExpert, WorkedExamples) {
  auto r = ep<float>({1, 2, 3, 4}, 1, 4, {});
  ASSERT_EQ(r.host_status, 0);
  EXPECT_FLOAT_EQ(r.host[0], 2.19317579f);
  EXPECT_FLOAT_EQ(r.host[1], 7.04637671f);
  EXPECT_EQ(r.device, r.host);
  r = unt2<float>({0, 5, -1, 2}, 2, 2, {2});
  ASSERT_EQ(r.host_status, 0);
  EXPECT_EQ(r.host[0], 0.0f);
  EXPECT_FLOAT_EQ(r.host[1], -0.537882864f);
  EXPECT_EQ(r.device, r.host);
}

// With an offset array only its last entry's rows are written; without one
// all m rows. expert_num 0 with an array reads its single entry.
TEST_F(SwigluExpert, EpWritesTheLeadingRows) {
  const auto x = rows_of(7, 10);
  for (auto [lod, rows] : {std::pair{std::vector<int>{}, 7}, {std::vector<int>{0, 3, 5}, 5},
                           {std::vector<int>{4}, 4}, {std::vector<int>{0, 7}, 7}}) {
    SCOPED_TRACE(rows);
    for (const Result& r : {ep<float>(x, 7, 10, lod), ep<float16>(x, 7, 10, lod)}) {
      ASSERT_EQ(r.host_status, 0);
      ASSERT_EQ(r.device_status, 0);
      ASSERT_EQ(r.waited, 0);
      const auto w = written_rows(r.host, 7, 5);
      for (int64_t i = 0; i < 7; ++i) EXPECT_EQ(w[i], i < rows) << i;
      EXPECT_EQ(r.device, r.host);
    }
  }
}

// A row count outside [0, m] never takes either path outside x and z, and
// neither reports success: the device processes the rows inside and reports
// a fault; the host, which has the count at hand, refuses before writing.
TEST_F(SwigluExpert, EpRowCountsOutsideTheBuffers) {
  const auto x = rows_of(6, 4);
  auto r = ep<bfloat16>(x, 6, 4, {0, 2, 9});  // 9 > m = 6
  EXPECT_EQ(r.host_status, 1);
  for (float v : r.host) EXPECT_EQ(v, kMarker);
  EXPECT_EQ(r.device_status, 0);
  EXPECT_EQ(r.waited, RYX_ERROR_DEVICE_FAULT);
  for (bool w : written_rows(r.device, 6, 2)) EXPECT_TRUE(w);
  r = ep<bfloat16>(x, 6, 4, {0, -3});
  EXPECT_EQ(r.device_status, 0);
  EXPECT_EQ(r.waited, RYX_ERROR_DEVICE_FAULT);
  for (float v : r.device) EXPECT_EQ(v, kMarker);
  EXPECT_EQ(r.host_status, 1);
  for (float v : r.host) EXPECT_EQ(v, kMarker);
  auto ctx = context(CPU);
  std::vector<bfloat16> z(12);
  const auto xb = of_floats<bfloat16>(x);
  const int lod[] = {0, 2, 9}, negative[] = {0, -3};
  EXPECT_EQ((infer_ops::swiglu_ep<bfloat16, int>(ctx.get(), xb.data(), z.data(), lod, 2, 6, 4)), 1);
  expect_report(ctx.get(), "compare_fail", kEp, 112, {"9", "<=", "6"});
  EXPECT_EQ(
      (infer_ops::swiglu_ep<bfloat16, int>(ctx.get(), xb.data(), z.data(), negative, 1, 6, 4)), 1);
  expect_report(ctx.get(), "compare_fail", kEp, 112, {"-3", ">=", "0"});
}

// On the CPU an empty row set reaches the widening conversion, which refuses
// it with its own report; the call reports line 43 and returns 1. The device
// simply writes nothing.
TEST_F(SwigluExpert, EpEmptyRowSet) {
  const auto x = rows_of(4, 4);
  auto ctx = context(CPU);
  ctx->_max_debug_level = 0x10001;  // trace the CPU calls, the nested ones too
  std::vector<float> z(8, kMarker);
  const int lod[] = {0, 0};
  EXPECT_EQ((infer_ops::swiglu_ep<float, int>(ctx.get(), x.data(), z.data(), lod, 1, 4, 4)), 1);
  const auto reports = diag::reports(ctx.get());
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2].kind, "invalid_memory");
  EXPECT_EQ(reports[reports.size() - 2].texts, std::vector<std::string>{"x"});
  expect_report(ctx.get(), "compare_fail", kEp, 43, {"1", "==", "SUCCESS"});
  const auto t = diag::traces(ctx.get());
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].rfind("cast<float, float>(", 0), 0u) << t[1];
  for (float v : z) EXPECT_EQ(v, kMarker);
  const auto r = ep<float>(x, 4, 4, {0, 0});
  EXPECT_EQ(r.device_status, 0);
  EXPECT_EQ(r.waited, 0);
  for (float v : r.device) EXPECT_EQ(v, kMarker);
}

TEST_F(SwigluExpert, EpChecksInOrder) {
  for (DeviceType type : {CPU, RYX3}) {
    SCOPED_TRACE(type);
    auto ctx = context(type);
    std::vector<float> host(64, 0.0f);
    DeviceArray<float> dev(host);
    DeviceArray<int> dlod(std::vector<int>{0, 1});
    float* p = type == CPU ? host.data() : dev.p;
    const int hlod[] = {0, 1};
    const int* lod = type == CPU ? hlod : dlod.p;
    auto call = [&](const float* x, float* z, const int* l, int64_t e, int64_t m, int64_t n) {
      return infer_ops::swiglu_ep<float, int>(ctx.get(), x, z, l, e, m, n);
    };
    EXPECT_EQ(call(nullptr, nullptr, nullptr, 0, 2, 3), 1);  // parity before the regions
    expect_report(ctx.get(), "compare_fail", kEp, 108, {"1", "==", "0"});
    EXPECT_EQ(call(p, p, nullptr, 0, 2, -3), 1);
    expect_report(ctx.get(), "compare_fail", kEp, 108, {"-1", "==", "0"});
    for (auto [m, n] : {std::pair<int64_t, int64_t>{0, 4}, {4, 0}, {-2, -4}, {int64_t(1) << 40, int64_t(1) << 40}}) {
      EXPECT_EQ(call(p, p + 32, nullptr, 0, m, n), 1);
      expect_report(ctx.get(), "invalid_memory", kEp, 109, {"x"});
    }
    EXPECT_EQ(call(p, nullptr, lod, 1, 2, 4), 1);
    expect_report(ctx.get(), "invalid_memory", kEp, 110, {"z"});
    EXPECT_EQ(call(p, p + 32, lod, -1, 2, 4), 1);  // no entries
    expect_report(ctx.get(), "invalid_memory", kEp, 111, {"sorted_token_num_lod"});
    EXPECT_EQ(call(p, p + 32, lod, INT64_MAX, 2, 4), 1);  // expert_num + 1 leaves 64 bits
    expect_report(ctx.get(), "invalid_memory", kEp, 111, {"sorted_token_num_lod"});
    // Without an array a negative expert_num passes.
    EXPECT_EQ(call(p, p + 32, nullptr, -1, 2, 4), 0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
  }
  std::vector<float> v(16);
  DeviceArray<float> ryx2(v, RYX_DEVICE_RYX2);
  auto c2 = context(quarn::ryx::api::RYX2);
  EXPECT_EQ((infer_ops::swiglu_ep<float, int>(c2.get(), ryx2.p, ryx2.p + 8, nullptr, 0, 2, 4)), 4);
  expect_report(c2.get(), "unimplement", kEp, 119, {});
  EXPECT_EQ((infer_ops::swiglu_ep<float, int>(nullptr, ryx2.p, ryx2.p, nullptr, 0, 2, 4)), 1);
}

// Data rows of each block are written, padding rows are not; a row beyond
// expert_num blocks belongs to none. The flag changes nothing but the trace.
TEST_F(SwigluExpert, Unt2WritesTheDataRowsOfEachBlock) {
  struct Example {
    int64_t m, n;
    std::vector<int> counts;
    std::vector<int> rows;  // the rows that are written
  };
  const Example examples[] = {
      {8, 4, {2, 1}, {0, 1, 4}},
      {10, 6, {3, 0, 2}, {0, 1, 2, 6, 7}},  // rows_per_expert 3; row 9 is in no block
      {10, 6, {0, 0, 0}, {}},
      {5, 2, {1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.m);
    const auto x = rows_of(e.m, e.n);
    for (bool flag : {true, false}) {
      for (const Result& r : {unt2<float>(x, e.m, e.n, e.counts, flag),
                           unt2<bfloat16>(x, e.m, e.n, e.counts, flag)}) {
        ASSERT_EQ(r.host_status, 0);
        ASSERT_EQ(r.device_status, 0);
        ASSERT_EQ(r.waited, 0);
        const auto w = written_rows(r.host, e.m, e.n / 2);
        for (int64_t i = 0; i < e.m; ++i)
          EXPECT_EQ(w[i], std::count(e.rows.begin(), e.rows.end(), int(i)) == 1) << i;
        EXPECT_EQ(r.device, r.host);
      }
    }
  }
}

// All counts 0: nothing converted, nothing written, status 0.
TEST_F(SwigluExpert, Unt2WithoutDataRowsConvertsNothing) {
  auto ctx = context(CPU);
  ctx->_max_debug_level = 0x10001;
  const auto x = rows_of(4, 4);
  std::vector<float> z(8, kMarker);
  int counts[] = {0, 0};
  EXPECT_EQ(infer_ops::swiglu_unt2<float>(ctx.get(), x.data(), z.data(), 4, 4, 2, counts, false), 0);
  const auto t = diag::traces(ctx.get());
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], "swiglu_unt2<float>(\"CPU\", \"CPU\", \"CPU\", 4, 4, 2, false, l3_size=0)");
  for (float v : z) EXPECT_EQ(v, kMarker);
}

// Counts outside [0, rows_per_expert] stay inside their block and are never
// answered with success: the device processes the rows of the block and
// faults; the host refuses before writing.
TEST_F(SwigluExpert, Unt2CountsOutsideTheBlocks) {
  const auto x = rows_of(9, 4);  // three blocks of three rows
  const Result r = unt2<float16>(x, 9, 4, {5, -2, 1});
  EXPECT_EQ(r.host_status, 1);
  for (float v : r.host) EXPECT_EQ(v, kMarker);
  EXPECT_EQ(r.device_status, 0);
  EXPECT_EQ(r.waited, RYX_ERROR_DEVICE_FAULT);
  const auto w = written_rows(r.device, 9, 2);
  const std::vector<bool> want = {true, true, true, false, false, false, true, false, false};
  EXPECT_EQ(w, want);
  auto ctx = context(CPU);
  const auto xh = of_floats<float16>(x);
  std::vector<float16> z(18);
  for (auto [counts, want_report] :
       {std::pair{std::vector<int>{3, 4, 0}, std::vector<std::string>{"4", "<=", "3"}},
        {std::vector<int>{0, 1, -2}, {"-2", ">=", "0"}}}) {
    EXPECT_EQ(infer_ops::swiglu_unt2<float16>(ctx.get(), xh.data(), z.data(), 9, 4, 3,
                                              counts.data(), false),
              1);
    expect_report(ctx.get(), "compare_fail", kUnt2, 119, want_report);
  }
}

// The block count is checked before anything divides by it (status 1 on
// every device type); then the parity and the regions.
TEST_F(SwigluExpert, Unt2ChecksInOrder) {
  EXPECT_EQ(infer_ops::swiglu_unt2<float>(nullptr, nullptr, nullptr, 4, 4, 0, nullptr, true), 1);
  std::vector<float> v(64);
  DeviceArray<float> ryx2(v, RYX_DEVICE_RYX2), ryx3(v);
  DeviceArray<int> dcounts(std::vector<int>{1, 1}), dcounts2(std::vector<int>{1, 1}, RYX_DEVICE_RYX2);
  for (DeviceType type : {CPU, RYX3, quarn::ryx::api::RYX2}) {
    SCOPED_TRACE(type);
    auto ctx = context(type);
    float* p = type == CPU ? v.data() : type == RYX3 ? ryx3.p : ryx2.p;
    int hcounts[] = {1, 1};
    int* counts = type == CPU ? hcounts : type == RYX3 ? dcounts.p : dcounts2.p;
    auto call = [&](const float* x, float* z, int64_t m, int64_t n, int64_t e) {
      return infer_ops::swiglu_unt2<float>(ctx.get(), x, z, m, n, e, counts, true);
    };
    for (int64_t e : {int64_t(0), int64_t(-1), INT64_MIN}) {
      EXPECT_EQ(call(p, p + 32, 4, 4, e), 1);
      expect_report(ctx.get(), "compare_fail", kUnt2, 114, {std::to_string(e), ">", "0"});
    }
    EXPECT_EQ(call(nullptr, p, 4, 3, 2), 1);  // parity before the regions
    expect_report(ctx.get(), "compare_fail", kUnt2, 115, {"1", "==", "0"});
    for (auto [m, n] : {std::pair<int64_t, int64_t>{0, 4}, {4, 0}, {-4, -2}}) {
      EXPECT_EQ(call(p, p + 32, m, n, 2), 1);
      expect_report(ctx.get(), "invalid_memory", kUnt2, 116, {"x"});
    }
    EXPECT_EQ(call(p, nullptr, 4, 4, 2), 1);
    expect_report(ctx.get(), "invalid_memory", kUnt2, 117, {"z"});
    EXPECT_EQ(infer_ops::swiglu_unt2<float>(ctx.get(), p, p + 32, 4, 4, 2, nullptr, true), 1);
    expect_report(ctx.get(), "invalid_memory", kUnt2, 118, {"recv_counts"});
    const int status = call(p, p + 32, 4, 4, 2);
    if (type == quarn::ryx::api::RYX2) {
      EXPECT_EQ(status, 4);
      expect_report(ctx.get(), "unimplement", kUnt2, 127, {});
    } else {
      EXPECT_EQ(status, 0);
    }
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
  }
}

// What the two device paths hand to their kernels: the tensor-engine
// geometry, the activation provider's sigmoid table and the arguments at the
// offsets of their blocks.
TEST_F(SwigluExpert, KernelArgumentBlocks) {
  auto ctx = context(RYX3);
  ctx->_nqtu = 3;
  DeviceArray<bfloat16> x(std::vector<bfloat16>(48, bfloat16(1.0f))), z(std::vector<bfloat16>(24));
  DeviceArray<int> lod(std::vector<int>{0, 2, 5}), counts(std::vector<int>{2, 3});
  ASSERT_EQ((infer_ops::swiglu_ep<bfloat16, int>(ctx.get(), x.p, z.p, lod.p, 2, 6, 8)), 0);
  ASSERT_EQ(infer_ops::swiglu_unt2<bfloat16>(ctx.get(), x.p, z.p, 6, 8, 2, counts.p, false), 0);
  ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
  const auto l = launch_spy::launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].kernel, "ryx3::infer_swiglu_qtu<bfloat16>");
  EXPECT_EQ(l[1].kernel, "ryx3::infer_swiglu_unt2_qtu<bfloat16>");
  for (const auto& k : l) {
    EXPECT_EQ(k.clusters, 3);
    EXPECT_EQ(k.cores, 8);
    EXPECT_EQ(k.at<const void*>(0), x.p);
    EXPECT_EQ(k.at<const void*>(8), z.p);
    EXPECT_EQ(k.at<int64_t>(16), 6);
    EXPECT_EQ(k.at<int64_t>(24), 8);
    EXPECT_NE(k.at<const void*>(32), nullptr);
    EXPECT_EQ(k.at<int32_t>(40), 4096);
  }
  EXPECT_EQ(l[0].at<const void*>(48), lod.p);
  EXPECT_EQ(l[0].at<int64_t>(56), 2);
  EXPECT_EQ(l[0].at<const void*>(64), nullptr);
  EXPECT_EQ(l[0].at<const void*>(72), nullptr);
  EXPECT_EQ(l[1].at<int64_t>(48), 3);  // rows_per_expert
  EXPECT_EQ(l[1].at<int64_t>(56), 2);
  EXPECT_EQ(l[1].at<const void*>(64), counts.p);
  EXPECT_EQ(l[1].at<const void*>(72), nullptr);
  EXPECT_EQ(l[1].at<const void*>(80), nullptr);
  EXPECT_EQ(l[1].block.size(), 88u);
}

// Without the sigmoid table the device paths return 2 without a report and
// without trying to configure a launch; a failed start reports 88 or 93.
TEST_F(SwigluExpert, DeviceFailures) {
  DeviceArray<float> x(std::vector<float>(16, 1.0f)), z(std::vector<float>(8, kMarker));
  DeviceArray<int> counts(std::vector<int>{2, 2});
  for (bool is_ep : {true, false}) {
    SCOPED_TRACE(is_ep);
    auto ctx = context(RYX3);  // a fresh provider: its table is made on first use
    auto call = [&] {
      return is_ep ? infer_ops::swiglu_ep<float, int>(ctx.get(), x.p, z.p, nullptr, 0, 4, 4)
                   : infer_ops::swiglu_unt2<float>(ctx.get(), x.p, z.p, 4, 4, 2, counts.p, true);
    };
    launch_spy::clear();
    ryx_inject_fault(RYX_FAULT_MALLOC, RYX_ERROR_OUT_OF_MEMORY, 0);
    EXPECT_EQ(call(), 2);
    EXPECT_TRUE(diag::reports(ctx.get()).empty());
    EXPECT_EQ(launch_spy::attempts(), 0);
    ryx_inject_fault(RYX_FAULT_CONFIG, RYX_ERROR_INVALID_VALUE, 0);
    EXPECT_EQ(call(), 2);
    expect_report(ctx.get(), "kernel_fail", is_ep ? kEp : kUnt2, is_ep ? 88 : 93, {"1"});
    ryx_inject_fault(RYX_FAULT_ARGUMENT, RYX_ERROR_INVALID_VALUE, 9);  // the last argument
    EXPECT_EQ(call(), 2);
    expect_report(ctx.get(), "kernel_fail", is_ep ? kEp : kUnt2, is_ep ? 88 : 93, {"1"});
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    EXPECT_TRUE(launch_spy::launches().empty());
  }
  for (float v : z.read()) EXPECT_EQ(v, kMarker);
}

TEST_F(SwigluExpert, Trace) {
  auto ctx = context(RYX3);
  ctx->_max_debug_level = 1;
  DeviceArray<float16> x(std::vector<float16>(24, float16(1.0f))), z(std::vector<float16>(12));
  DeviceArray<int> counts(std::vector<int>{1, 1, 1});
  const std::string l3 = ("l3_size=" + std::to_string(ctx->_l3_mgr._size));
  ASSERT_EQ((infer_ops::swiglu_ep<float16, int>(ctx.get(), x.p, z.p, nullptr, 3, 4, 6)), 0);
  ASSERT_EQ(infer_ops::swiglu_unt2<float16>(ctx.get(), x.p, z.p, 4, 6, 3, counts.p, true), 0);
  ASSERT_EQ(infer_ops::swiglu_unt2<float16>(ctx.get(), x.p, z.p, 4, 6, 0, counts.p, false), 1);
  const auto t = diag::traces(ctx.get());
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], "swiglu_ep<float16>(\"GM\", \"GM\", \"NULL\", 3, 4, 6, " + l3 + ")");
  EXPECT_EQ(t[1], "swiglu_unt2<float16>(\"GM\", \"GM\", \"GM\", 4, 6, 3, true, " + l3 + ")");
  EXPECT_EQ(t[2], "swiglu_unt2<float16>(\"GM\", \"GM\", \"GM\", 4, 6, 0, false, " + l3 + ")");
  ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
}

}  // namespace
