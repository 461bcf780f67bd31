// quant2d_per_expert: the worked layouts on the host and the device (implied
// offsets, empty experts, rows outside every expert, derived capacities,
// padding), the check order with its report lines, the offsets that would
// lead outside the buffers (refused by the host, skipped with a device fault
// by the kernels), the trace, the kernel ladder and the argument block, one
// launch for any number of rows (m = 0 with a padded output included), launch
// failures, and every kernel against the host through its stub.
#include "kernels/quant/quant2d_per_expert.h"

#include <gtest/gtest.h>


#include "infer_ops/quant.h"
#include "quant_test.h"

namespace quant2d_per_expert_test {

using namespace quarn::ryx::api;
using op_test::Buf;
using op_test::of_floats;
using quant_test::bits_of;
constexpr const char* kFile = "infer_ops/src/wrapper/quant/quant2d_per_expert";
using V = std::vector<int32_t>;

// The call's sizes, layouts and offsets (empty: null); no_token_max leaves
// token_max_out null.
struct Call {
  int64_t experts, m, n;
  bool in_padded = false, out_padded = false;
  int64_t capacity = 0;
  std::vector<int32_t> lod{};
  bool no_token_max = false;
};
// The same, built by a call (tables of calls in arrays).
Call mk(int64_t experts, int64_t m, int64_t n, bool in_padded = false, bool out_padded = false,
        int64_t capacity = 0, std::vector<int32_t> lod = {}) {
  return {experts, m, n, in_padded, out_padded, capacity, std::move(lod), false};
}

struct Out {
  int status;
  int wait;  // the stream's status after the call
  std::vector<int8_t> y;
  std::vector<float> token_max;
};

// One call; x holds in_rows rows, y and token_max_out out_rows rows.
template <class T>
Out run(Context& ctx, const Call& c, const std::vector<T>& x, const std::vector<float>& ep_max,
        int64_t out_rows) {
  Buf<T> bx(ctx, std::max<size_t>(x.size(), 1));
  Buf<float> bep(ctx, ep_max.size());
  Buf<int32_t> blod(ctx, std::max<size_t>(c.lod.size(), 1));
  Buf<int8_t> by(ctx, size_t(std::max<int64_t>(out_rows, 1) * c.n));
  Buf<float> btm(ctx, size_t(std::max<int64_t>(out_rows, 1)));
  bx.put(x);
  bep.put(ep_max);
  if (!c.lod.empty()) blod.put(c.lod);
  const int st = infer_ops::quant2d_per_expert<T>(
      &ctx, bx.get(), bep.get(), c.lod.empty() ? nullptr : blod.get(), by.get(),
      c.no_token_max ? nullptr : btm.get(), c.experts, c.m, c.n, c.in_padded, c.out_padded,
      c.capacity);
  const int w = ryx_wait(ctx.ryx_stream);
  return {st, w, by.read(), btm.read()};
}

template <class T>
class PerExpert : public quant_test::Fixture {};
using Types = ::testing::Types<float16, float, bfloat16>;
TYPED_TEST_SUITE(PerExpert, Types);

std::vector<float> rows_of(const std::vector<float>& maxima, const std::vector<int>& expert) {
  std::vector<float> v;
  for (int e : expert) v.push_back(e < 0 ? 0.0f : maxima[size_t(e)]);
  return v;
}

// Every row takes its expert's maximum (rows x of value 1: the code is
// 127 / max rounded, which tells the maximum used).
TYPED_TEST(PerExpert, WorkedLayouts) {
  using T = TypeParam;
  const std::vector<float> ep = {1, 2, 4};
  struct Layout {
    const char* what;
    Call call;
    int64_t in_rows, out_rows;
    std::vector<int> expert;  // per output row, -1 for padding
  };
  const Layout layouts[] = {
      {"implied offsets: 3, 3 and 4 rows", mk(3, 10, 2), 10, 10, {0, 0, 0, 1, 1, 1, 2, 2, 2, 2}},
      {"an empty first expert", mk(3, 2, 2, false, false, 0, V{0, 0, 2, 2}), 2, 2, {1, 1}},
      {"rows behind the last offset take expert 0",
       mk(3, 5, 2, false, false, 0, V{0, 1, 1, 3}), 5, 5, {0, 2, 2, 0, 0}},
      {"derived capacity 4, padded output",
       mk(3, 7, 2, false, true, 0, V{0, 3, 3, 7}), 7, 12,
       {0, 0, 0, -1, -1, -1, -1, -1, 2, 2, 2, 2}},
      {"all experts empty: capacity 1",
       mk(3, 0, 2, false, true, 0, V{0, 0, 0, 0}), 1, 3, {-1, -1, -1}},
      {"both padded: rows keep their places",
       mk(3, 0, 2, true, true, 3, V{0, 2, 2, 3}), 9, 9,
       {0, 0, -1, -1, -1, -1, 2, -1, -1}},
      {"padded input, compact output: the gathered rows",
       mk(3, 4, 2, true, false, 3, V{0, 2, 2, 3}), 9, 4, {0, 0, 2, -2}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.what);
    std::vector<T> x(size_t(l.in_rows * l.call.n), T(1.0f));
    std::vector<float> want_tm = rows_of(ep, l.expert);
    std::vector<int8_t> want_y;
    for (int e : l.expert) {
      const int8_t q = e < 0 ? 0 : int8_t(std::nearbyint(127.0f / ep[size_t(e)]));
      want_y.insert(want_y.end(), size_t(l.call.n), q);
    }
    const int64_t rows = int64_t(l.expert.size());
    for (Context* ctx : {&this->cpu, &this->dev}) {
      SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
      const Out r = run<T>(*ctx, l.call, x, ep, l.out_rows);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.wait, 0);
      for (int64_t i = 0; i < rows; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        if (l.expert[size_t(i)] == -2) {  // a row the output has but the call never writes
          EXPECT_EQ(uint8_t(r.y[size_t(i * l.call.n)]), op_test::kMarker);
          continue;
        }
        EXPECT_EQ(std::vector<int8_t>(r.y.begin() + i * l.call.n, r.y.begin() + (i + 1) * l.call.n),
                  std::vector<int8_t>(want_y.begin() + i * l.call.n,
                                      want_y.begin() + (i + 1) * l.call.n));
        EXPECT_EQ(r.token_max[size_t(i)], want_tm[size_t(i)]);
      }
    }
  }
}

// Padding rows are 0 whatever x holds there; without token_max_out only y
// is written; the maximum is used as given, 0, infinity and NaN included.
TYPED_TEST(PerExpert, PaddingAndTheMaximaAsGiven) {
  using T = TypeParam;
  const float inf = INFINITY, nan = NAN;
  const Call both{3, 0, 4, true, true, 2, V{0, 1, 1, 3}, true};
  const auto x = of_floats<T>({1, -1, 0, 2, 9, 9, 9, 9, 7, 7, 7, 7, 7, 7, 7, 7, 3, -3, 1, 0, 5, 5, 5, 5});
  for (Context* ctx : {&this->cpu, &this->dev}) {
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    const Out r = run<T>(*ctx, both, x, {0, 1, inf}, 6);
    ASSERT_EQ(r.status, 0);
    // Row 0 against 0: 127 for non-negative, -127 for negative; rows 4 and 5
    // of expert 2 against infinity: finite values 0. Rows 1, 2, 3 padding.
    EXPECT_EQ(r.y, (std::vector<int8_t>{127, -127, 127, 127, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(std::all_of(r.token_max.begin(), r.token_max.end(), [](float f) {
      return std::bit_cast<uint32_t>(f) == 0xA5A5A5A5u;
    }));
    const Out n = run<T>(*ctx, {1, 2, 2}, of_floats<T>({1, -1, 0, 2}), {nan}, 2);
    ASSERT_EQ(n.status, 0);
    EXPECT_EQ(n.y, (std::vector<int8_t>{0, 0, 0, 0}));  // a NaN bound counts as infinity
    EXPECT_TRUE(std::isnan(n.token_max[0]) && std::isnan(n.token_max[1]));
  }
}

TYPED_TEST(PerExpert, NullContext) {
  using T = TypeParam;
  T x[1] = {T(1.0f)};
  float ep[1] = {1};
  signed char y[1] = {5};
  EXPECT_EQ(infer_ops::quant2d_per_expert<T>(nullptr, x, ep, nullptr, y, nullptr, 1, 1, 1, false,
                                             false, 0),
            1);
  EXPECT_EQ(y[0], 5);
}

// The checks in their order, each at its line; nothing is written.
TYPED_TEST(PerExpert, ChecksInOrder) {
  using T = TypeParam;
  for (Context* ctx : {&this->cpu, &this->dev}) {
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    Buf<T> x(*ctx, 64);
    Buf<float> ep(*ctx, 3);
    Buf<int32_t> lod(*ctx, 4);
    lod.put({0, 1, 1, 2});
    Buf<int8_t> y(*ctx, 64);
    Buf<float> tm(*ctx, 16);
    struct Bad {
      const char* kind;
      int line;
      std::vector<std::string> texts;
      int64_t experts, m, n;
      bool in_p, out_p;
      int64_t capacity;
      const T* x;
      const float* ep;
      const int32_t* lod;
      int8_t* y;
      float* tm;
    };
    auto* stray = reinterpret_cast<float*>(8);
    const Bad cases[] = {
        {"compare_fail", 325, {"0", ">", "0"}, 0, 2, 4, false, false, 0, x.get(), ep.get(), lod.get(), y.get(), tm.get()},
        {"compare_fail", 326, {"-4", ">", "0"}, 3, 2, -4, false, false, 0, x.get(), ep.get(), lod.get(), y.get(), tm.get()},
        {"invalid_memory", 335, {"ep_max_lod"}, 3, 2, 4, false, true, 0, x.get(), ep.get(), nullptr, y.get(), tm.get()},
        {"compare_fail", 349, {"-2", ">", "0"}, 3, 2, 4, true, false, -2, x.get(), ep.get(), lod.get(), y.get(), tm.get()},
        {"invalid_memory", 371, {"y"}, 3, 2, 4, false, true, -2, x.get(), ep.get(), lod.get(), y.get(), tm.get()},
        {"invalid_memory", 366, {"x"}, 3, -1, 4, false, false, 0, x.get(), ep.get(), lod.get(), y.get(), tm.get()},
        {"invalid_memory", 366, {"x"}, 3, 2, 4, false, false, 0, nullptr, ep.get(), lod.get(), y.get(), tm.get()},
        {"invalid_memory", 370, {"ep_max"}, 3, 2, 4, false, false, 0, x.get(), nullptr, lod.get(), y.get(), tm.get()},
        {"invalid_memory", 371, {"y"}, 3, 2, 4, false, false, 0, x.get(), ep.get(), lod.get(), nullptr, tm.get()},
        {"invalid_memory", 371, {"y"}, 3, 5, 4, true, false, 2, x.get(), ep.get(), lod.get(), nullptr, tm.get()},
        // Implied offsets the sizes break, on every path: blocks of 2 rows
        // that a compact output of 5 rows cannot hold, 3 rows per expert in
        // blocks of 2.
        {"compare_fail", 388, {"6", "<=", "5"}, 3, 5, 4, true, false, 2, x.get(), ep.get(), nullptr, y.get(), tm.get()},
        {"compare_fail", 386, {"3", "<=", "2"}, 3, 9, 4, false, true, 2, x.get(), ep.get(), nullptr, y.get(), tm.get()},
    };
    for (const Bad& b : cases) {
      SCOPED_TRACE(std::to_string(b.line));
      diag::clear(ctx);
      EXPECT_EQ(infer_ops::quant2d_per_expert<T>(ctx, b.x, b.ep, b.lod, b.y, b.tm, b.experts, b.m,
                                                 b.n, b.in_p, b.out_p, b.capacity),
                1);
      op_test::expect_report(op_test::only_report(ctx), b.kind, kFile, b.line, b.texts);
    }
    // An address outside the device's memory, where the map can tell.
    if (ctx == &this->dev) {
      diag::clear(ctx);
      EXPECT_EQ(infer_ops::quant2d_per_expert<T>(ctx, x.get(), ep.get(), lod.get(), y.get(), stray,
                                                 3, 2, 4, false, false, 0),
                1);
      op_test::expect_report(op_test::only_report(ctx), "invalid_memory", kFile, 381,
                             {"token_max_out"});
    }
    EXPECT_TRUE(y.untouched() && tm.untouched());
  }
  EXPECT_TRUE(launch_spy::launches().empty());
}

// Given offsets that would lead the gather or the scatter outside the
// buffers: the host refuses them before it writes; the kernel writes nothing
// and reports a device fault.
TYPED_TEST(PerExpert, OffsetsOutsideTheLayout) {
  using T = TypeParam;
  struct Bad {
    std::vector<int32_t> lod;
    int64_t m;
    bool in_p, out_p;
    int64_t capacity;
    int line;
    std::vector<std::string> texts;
  };
  const Bad cases[] = {
      {{-1, 1, 2}, 4, false, false, 0, 384, {"-1", ">=", "0"}},
      {{0, 3, 2}, 4, false, false, 0, 385, {"2", ">=", "3"}},
      {{0, 3, 6}, 6, false, true, 2, 386, {"3", "<=", "2"}},
      {{0, 1, 4}, 6, true, true, 2, 386, {"3", "<=", "2"}},
      {{0, 2, 5}, 4, false, false, 0, 387, {"5", "<=", "4"}},
      {{0, 2, 5}, 4, false, true, 3, 387, {"5", "<=", "4"}},
      {{0, 2, 4}, 3, true, false, 2, 388, {"4", "<=", "3"}},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.line);
    const Call c{2, b.m, 8, b.in_p, b.out_p, b.capacity, b.lod};
    const int64_t rows = std::max<int64_t>({b.m, 2 * b.capacity, 8});
    const std::vector<T> x(size_t(rows * 8), T(1.0f));
    diag::clear(&this->cpu);
    const Out h = run<T>(this->cpu, c, x, {1, 2}, rows);
    EXPECT_EQ(h.status, 1);
    op_test::expect_report(op_test::only_report(&this->cpu), "compare_fail", kFile, b.line, b.texts);
    const Out d = run<T>(this->dev, c, x, {1, 2}, rows);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.wait, RYX_ERROR_DEVICE_FAULT);
    for (const Out* o : {&h, &d}) {
      EXPECT_TRUE(std::all_of(o->y.begin(), o->y.end(), [](int8_t v) { return uint8_t(v) == op_test::kMarker; }));
      EXPECT_TRUE(std::all_of(o->token_max.begin(), o->token_max.end(),
                              [](float f) { return std::bit_cast<uint32_t>(f) == 0xA5A5A5A5u; }));
    }
  }
}

// Types without a path say so after every check; a capacity to derive on a
// device is read from the offsets once the stream has run.
TYPED_TEST(PerExpert, DevicesWithoutAPathAndTheDerivedCapacity) {
  using T = TypeParam;
  for (DeviceType type : {RYX2, RYX4}) {
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    const DeviceType memory = type == RYX2 ? RYX2 : RYX3;
    Buf<T> x(memory, 8);
    Buf<float> ep(memory, 2);
    Buf<int8_t> y(memory, 8);
    EXPECT_EQ(infer_ops::quant2d_per_expert<T>(&ctx, x.get(), ep.get(), nullptr, y.get(), nullptr,
                                               2, 2, 4, false, false, 0),
              4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kFile, 391);
    EXPECT_TRUE(y.untouched());
  }
  // The offsets are written by an earlier copy on the stream: the capacity
  // (3) comes from them, not from what the memory held before.
  Buf<T> x(this->dev, 24);
  x.put(std::vector<T>(24, T(1.0f)));
  Buf<float> ep(this->dev, 2);
  ep.put({1, 2});
  Buf<int32_t> lod(this->dev, 3);
  Buf<int8_t> y(this->dev, 48);
  const int32_t host_lod[3] = {0, 3, 4};
  ASSERT_EQ(ryx_memcpy_async(lod.get(), host_lod, sizeof host_lod, RYX_HOST_TO_DEVICE,
                             this->dev.ryx_stream),
            0);
  launch_spy::clear();
  ASSERT_EQ(infer_ops::quant2d_per_expert<T>(&this->dev, x.get(), ep.get(), lod.get(), y.get(),
                                             nullptr, 2, 4, 4, false, true, 0),
            0);
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  EXPECT_EQ(launch_spy::launches()[0].at<int64_t>(72), 3);
  EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  const auto out = y.read();
  EXPECT_EQ(int(out[0]), 127);
  EXPECT_EQ(int(out[3 * 4]), 64);  // row 3: expert 1's first row
  EXPECT_EQ(int(out[4 * 4]), 0);   // row 4: padding
}

TYPED_TEST(PerExpert, TraceRecord) {
  using T = TypeParam;
  this->dev._max_debug_level = 1;
  Buf<T> x(this->dev, 8);
  Buf<float> ep(this->dev, 2);
  Buf<int8_t> y(this->dev, 8);
  EXPECT_EQ(infer_ops::quant2d_per_expert<T>(&this->dev, x.get(), ep.get(), nullptr, y.get(),
                                             nullptr, 2, 2, 4, false, true, 1),
            0);
  ASSERT_FALSE(diag::traces(&this->dev).empty());
  EXPECT_EQ(diag::traces(&this->dev).back(),
            "quant2d_per_expert<" + std::string(infer_ops::fw::type_name<T>()) +
                ">(\"GM\", \"GM\", \"GM\", \"NULL\", \"NULL\", 2, 4, false, true, 1, l3_size=" +
                std::to_string(this->dev._l3_mgr._size) + ")");
}

// The ladder with two clusters, and the argument block of its one launch.
TYPED_TEST(PerExpert, KernelLadderAndArguments) {
  using T = TypeParam;
  const std::string t = infer_ops::fw::type_name<T>();
  const bool f32 = std::is_same_v<T, float>;
  const std::string k1 = f32 ? "4" : "1", k2 = f32 ? "8" : "4", k4 = f32 ? "32" : "16";
  this->dev._ncluster = 2;
  struct Choice {
    int64_t m, n;
    std::string kernel;
  };
  const Choice choices[] = {
      {1, 3000, "smallm_per_ep<" + t + ">"},
      {2, 1536, "midm_per_ep<" + t + ", 1536, " + k1 + ">"},
      {1536, 1536, "midm_per_ep<" + t + ", 1536, " + k1 + ">"},
      {1537, 1536, "bigm_per_ep<" + t + ", 1536, " + k1 + ">"},
      {2, 1537, "bigm_per_ep<" + t + ", 6144, " + k2 + ">"},
      {2, 24576, "bigm_per_ep<" + t + ", 24576, " + k4 + ">"},
      {2, 24577, "per_ep<" + t + ">"},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.kernel);
    Buf<T> x(this->dev, size_t(c.m * c.n));
    Buf<float> ep(this->dev, 2), tm(this->dev, size_t(c.m));
    Buf<int32_t> lod(this->dev, 3);
    lod.put({0, int32_t(c.m / 2), int32_t(c.m)});
    Buf<int8_t> y(this->dev, size_t(c.m * c.n));
    launch_spy::clear();
    ASSERT_EQ(infer_ops::quant2d_per_expert<T>(&this->dev, x.get(), ep.get(), lod.get(), y.get(),
                                               tm.get(), 2, c.m, c.n, false, false, 0),
              0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.kernel, "ryx3::infer_quant2d_" + c.kernel);
    EXPECT_EQ(l.clusters, 2);
    EXPECT_EQ(l.cores, 64);
    EXPECT_EQ(l.at<const void*>(0), x.get());
    EXPECT_EQ(l.at<const void*>(8), y.get());
    EXPECT_EQ(l.at<const void*>(16), ep.get());
    EXPECT_EQ(l.at<const void*>(24), lod.get());
    EXPECT_EQ(l.at<const void*>(32), tm.get());
    EXPECT_EQ(l.at<int64_t>(40), 2);
    EXPECT_EQ(l.at<int64_t>(48), c.m);
    EXPECT_EQ(l.at<int64_t>(56), c.n);
    EXPECT_EQ(l.at<bool>(64), false);
    EXPECT_EQ(l.at<bool>(68), false);
    EXPECT_EQ(l.at<int64_t>(72), 0);
    EXPECT_EQ(l.block.size(), 80u);
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
}

// Rows beyond one cluster's 16384 in one launch, each coded with the
// expert the host gives it; m = 0 with a padded output still writes every
// padded row; launch failures stop at their line.
TYPED_TEST(PerExpert, OneLaunchForEveryRow) {
  using T = TypeParam;
  this->dev._ncluster = 1;
  const int64_t m = 16385, n = 3;
  const Call c{4, m, n, false, false, 0, V{0, 5000, 5000, 16000, 16385}};
  const auto x = quant_test::seeded<T>(size_t(m * n), 21, n);
  const std::vector<float> ep = {0.5f, 1, 2, 3.5f};
  launch_spy::clear();
  const Out d = run<T>(this->dev, c, x, ep, m);
  EXPECT_EQ(launch_spy::launches().size(), 1u);
  const Out h = run<T>(this->cpu, c, x, ep, m);
  EXPECT_EQ(d.y, h.y);
  EXPECT_EQ(bits_of(d.token_max), bits_of(h.token_max));
  EXPECT_EQ(h.token_max[16384], 3.5f);

  launch_spy::clear();
  const Call empty{2, 0, 4, true, true, 3, V{0, 1, 1}};
  const Out p = run<T>(this->dev, empty, std::vector<T>(24, T(2.0f)), {2, 2}, 6);
  EXPECT_EQ(launch_spy::launches().size(), 1u);
  EXPECT_EQ(p.y, (std::vector<int8_t>{127, 127, 127, 127, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(p.token_max, (std::vector<float>{2, 0, 0, 0, 0, 0}));
  launch_spy::clear();
  const Out none = run<T>(this->dev, {2, 0, 4}, std::vector<T>(4), {2, 2}, 1);
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(launch_spy::launches().empty());  // no output rows

  for (int point : {RYX_FAULT_CONFIG, RYX_FAULT_ARGUMENT, RYX_FAULT_LAUNCH}) {
    diag::clear(&this->dev);
    ryx_inject_fault(point, RYX_ERROR_OUT_OF_MEMORY, 0);
    EXPECT_EQ(run<T>(this->dev, {2, 4, 4}, std::vector<T>(16), {2, 2}, 4).status, 2);
    op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", kFile, 299,
                           {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
    op_test::disarm_faults();
  }
}

// Every kernel, the never-launched ones included, through its stub on
// geometries the operator never uses; the never-launched forms run the body
// of their _bigm twin (one code record).
template <class T>
void check_every_kernel(Context& cpu, Context& dev) {
  using namespace ryx3;
  constexpr bool f32 = std::is_same_v<T, float>;
  constexpr int K1 = f32 ? 4 : 1, K2 = f32 ? 8 : 4, K3 = f32 ? 16 : 8, K4 = f32 ? 32 : 16;
  using Stub = int (*)(const T*, int8_t*, const float*, const int*, float*, long long, long long,
                       long long, bool, bool, long long);
  const std::pair<const char*, Stub> stubs[] = {
      {"smallm", __device_stub__infer_quant2d_smallm_per_ep<T>},
      {"midm 1536", __device_stub__infer_quant2d_midm_per_ep<T, 1536, K1>},
      {"midm 6144", __device_stub__infer_quant2d_midm_per_ep<T, 6144, K2>},
      {"midm 12288", __device_stub__infer_quant2d_midm_per_ep<T, 12288, K3>},
      {"midm 24576", __device_stub__infer_quant2d_midm_per_ep<T, 24576, K4>},
      {"bigm 1536", __device_stub__infer_quant2d_bigm_per_ep<T, 1536, K1>},
      {"bigm 6144", __device_stub__infer_quant2d_bigm_per_ep<T, 6144, K2>},
      {"bigm 12288", __device_stub__infer_quant2d_bigm_per_ep<T, 12288, K3>},
      {"bigm 24576", __device_stub__infer_quant2d_bigm_per_ep<T, 24576, K4>},
      {"general", __device_stub__infer_quant2d_per_ep<T>},
  };
  const std::vector<float> ep = {0.75f, 3, 1e-40f, 2};
  for (bool in_p : {false, true}) {
    for (bool out_p : {false, true}) {
      const Call c{4, 9, 300, in_p, out_p, 4, V{1, 4, 4, 6, 9}};
      const int64_t in_rows = in_p ? 16 : 9, out_rows = out_p ? 16 : 9;
      const auto x = quant_test::seeded<T>(size_t(in_rows * c.n), 17, c.n);
      const Out want = run<T>(cpu, c, x, ep, out_rows);
      ASSERT_EQ(want.status, 0);
      Buf<T> bx(dev, x.size());
      Buf<float> bep(dev, 4);
      Buf<int32_t> blod(dev, 5);
      bx.put(x);
      bep.put(ep);
      blod.put(c.lod);
      for (auto [clusters, cores] : {std::pair{1, 1}, {3, 5}, {2, 64}}) {
        for (const auto& [what, stub] : stubs) {
          SCOPED_TRACE(std::string(what) + (in_p ? " padded in" : "") + (out_p ? " padded out" : "") +
                       " on " + std::to_string(clusters) + "x" + std::to_string(cores));
          Buf<int8_t> y(dev, size_t(out_rows * c.n));
          Buf<float> tm(dev, size_t(out_rows));
          ASSERT_EQ(ryx_launch_config(clusters, cores, dev.ryx_stream), 0);
          ASSERT_EQ(stub(bx.get(), y.get(), bep.get(), blod.get(), tm.get(), 4, 9, c.n, in_p,
                         out_p, 4),
                    0);
          ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
          EXPECT_EQ(y.read(), want.y);
          EXPECT_EQ(bits_of(tm.read()), bits_of(want.token_max));
        }
      }
    }
  }
  // One code record for each never-launched form and its twin.
  Buf<T> x(dev, 1);
  Buf<float> e(dev, 1);
  Buf<int8_t> y(dev, 1);
  auto hash_of = [&](Stub stub) {
    launch_spy::clear();
    EXPECT_EQ(ryx_launch_config(1, 1, dev.ryx_stream), 0);
    EXPECT_EQ(stub(x.get(), y.get(), e.get(), nullptr, nullptr, 1, 1, 1, false, false, 0), 0);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
    return static_cast<const ryx::kernel::Descriptor*>(launch_spy::launches().at(0).descriptor)->hash;
  };
  for (size_t k = 2; k <= 4; ++k) EXPECT_EQ(hash_of(stubs[k].second), hash_of(stubs[k + 4].second));
  EXPECT_NE(hash_of(stubs[1].second), hash_of(stubs[5].second));
}

TYPED_TEST(PerExpert, EveryKernelMatchesTheHostThroughItsStub) {
  check_every_kernel<TypeParam>(this->cpu, this->dev);
}

}  // namespace quant2d_per_expert_test
