// reduce_absmax: the worked layouts on the host and the device (the device
// refusing what it cannot bring into one row reduction), NaN and all-NaN
// groups, the check order with its report lines, the trace, the kernel each
// reduction chooses and its arguments, the transposition through scratch and
// its failures, and every kernel against the host through its stub.
#include "kernels/quant/reduce_absmax.h"

#include <gtest/gtest.h>

#include "infer_ops/quant.h"
#include "quant_test.h"

namespace reduce_absmax_test {

using namespace quarn::ryx::api;
using op_test::Buf;
using op_test::of_floats;
using quant_test::bits_of;
constexpr const char* kFile = "infer_ops/src/wrapper/quant/reduce_absmax";

using Shape = std::vector<int64_t>;

int64_t count(const Shape& s) {
  int64_t n = 1;
  for (int64_t e : s) n *= e;
  return n;
}

struct Out {
  int status;
  std::vector<float> y;
};

Out run(Context& ctx, const std::vector<float16>& x, const Shape& xshape, const Shape& axes,
        size_t outputs) {
  Buf<float16> bx(ctx, std::max<size_t>(x.size(), 1));
  Buf<float> by(ctx, outputs);
  bx.put(x);
  const int st = infer_ops::reduce_absmax<float16>(&ctx, bx.get(), by.get(), xshape, axes);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  return {st, by.read()};
}

// The maxima by their meaning: over every element whose kept coordinates are
// those of the output position, NaN skipped, from 0.
std::vector<float> reference(const std::vector<float16>& x, const Shape& s, const Shape& axes) {
  Shape ys = s;
  for (int64_t a : axes) ys[size_t(a)] = 1;
  std::vector<float> y(size_t(count(ys)), 0.0f);
  for (int64_t i = 0; i < count(s); ++i) {
    int64_t r = i, o = 0, stride = 1;
    for (size_t k = s.size(); k-- > 0;) {
      const int64_t c = r % s[k];
      r /= s[k];
      o += (ys[k] == 1 ? 0 : c) * stride;
      stride *= ys[k];
    }
    const float v = std::fabs(float(x[size_t(i)]));
    if (!std::isnan(v)) y[size_t(o)] = std::max(y[size_t(o)], v);
  }
  return y;
}

class ReduceAbsmax : public quant_test::Fixture {};

// Layouts the device reduces agree with the meaning on both paths; the
// others are the host's alone, the device reporting where it stops.
TEST_F(ReduceAbsmax, WorkedLayouts) {
  struct Layout {
    Shape x, axes;
    int device_status;
    std::vector<int> device_lines;  // the reports of a refusal
  };
  const Layout layouts[] = {
      {{4, 8}, {1}, 0, {}},
      {{2, 3, 4}, {0, 2}, 0, {}},  // transposed to [3, 2, 4]: 3 rows of 8
      {{2, 3, 4}, {0, 1}, 4, {474}},
      {{4, 1}, {1}, 4, {204, 422}},
      {{1, 1}, {0}, 0, {}},
      {{1, 2, 1, 3}, {1, 3}, 0, {}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(::testing::PrintToString(l.x) + " axes " + ::testing::PrintToString(l.axes));
    const auto x = quant_test::seeded<float16>(size_t(count(l.x)), 3, 1 << 20);
    const std::vector<float> want = reference(x, l.x, l.axes);
    const Out cpu = run(this->cpu, x, l.x, l.axes, want.size());
    EXPECT_EQ(cpu.status, 0);
    EXPECT_EQ(bits_of(cpu.y), bits_of(want));
    diag::clear(&this->dev);
    const Out dev = run(this->dev, x, l.x, l.axes, want.size());
    EXPECT_EQ(dev.status, l.device_status);
    if (l.device_status == 0) {
      EXPECT_EQ(bits_of(dev.y), bits_of(want));
    } else {
      std::vector<int> lines;
      for (const diag::Report& r : diag::reports(&this->dev)) lines.push_back(r.line);
      EXPECT_EQ(lines, l.device_lines);
    }
  }
  // The shapes of the worked layouts: [2, 3, 4] over axes 0 and 2 gives 3 maxima.
  const auto x = of_floats<float16>({1, -9, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                     -13, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  for (Context* ctx : {&this->cpu, &this->dev})
    EXPECT_EQ(run(*ctx, x, {2, 3, 4}, {0, 2}, 3).y, (std::vector<float>{13, 8, 12}));
}

TEST_F(ReduceAbsmax, NanNeverWinsAndAnAllNanGroupGivesZero) {
  const float nan = NAN, inf = INFINITY;
  auto x = of_floats<float16>({nan, -2, nan, 1, nan, nan, nan, nan, -0.0f, 0, -0.0f, 0, -inf, 1, nan, 3});
  x[2] = float16(0xFE00, float16::from_bits());  // a negative NaN
  for (Context* ctx : {&this->cpu, &this->dev}) {
    const Out r = run(*ctx, x, {4, 4}, {1}, 4);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(bits_of(r.y), bits_of(std::vector<float>{2, 0, 0, inf}));  // +0, never -0
  }
}

TEST_F(ReduceAbsmax, NullContext) {
  float16 x[1] = {float16(1.0f)};
  float y[1] = {5};
  EXPECT_EQ(infer_ops::reduce_absmax<float16>(nullptr, x, y, {1}, {0}), 1);
  EXPECT_EQ(y[0], 5);
}

// The checks in their order, each at its line; nothing is written.
TEST_F(ReduceAbsmax, ChecksInOrder) {
  for (Context* ctx : {&this->cpu, &this->dev}) {
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    Buf<float16> x(*ctx, 8);
    Buf<float> y(*ctx, 8);
    struct Bad {
      const char* kind;
      int line;
      std::vector<std::string> texts;
      Shape xshape, axes;
      bool null_x = false, null_y = false;
    };
    const Bad cases[] = {
        {"compare_fail", 492, {"0", "!=", "0"}, {2, 4}, {}},
        {"compare_fail", 494, {"-1", ">=", "0"}, {2, 4}, {-1}},
        {"compare_fail", 495, {"2", "<=", "1"}, {2, 4}, {2}},
        {"compare_fail", 495, {"0", "<=", "-1"}, {}, {0}},
        {"compare_fail", 497, {"1", ">", "1"}, {2, 4}, {1, 1}},
        {"compare_fail", 497, {"0", ">", "1"}, {2, 4, 1}, {1, 0}},
        {"invalid_shape", 506, {"2", "0"}, {2, 0}, {1}},
        {"invalid_shape", 506, {"-2", "4"}, {-2, 4}, {1}},
        {"invalid_memory", 508, {"x"}, {2, 4}, {1}, true},
        {"invalid_memory", 509, {"y"}, {2, 4}, {1}, false, true},
    };
    for (const Bad& b : cases) {
      SCOPED_TRACE(std::to_string(b.line));
      diag::clear(ctx);
      EXPECT_EQ(infer_ops::reduce_absmax<float16>(ctx, b.null_x ? nullptr : x.get(),
                                                  b.null_y ? nullptr : y.get(), b.xshape, b.axes),
                1);
      op_test::expect_report(op_test::only_report(ctx), b.kind, kFile, b.line, b.texts);
    }
    // A product past 64 bits is an invalid shape too.
    diag::clear(ctx);
    const int64_t big = int64_t(1) << 40;
    EXPECT_EQ(infer_ops::reduce_absmax<float16>(ctx, x.get(), y.get(), {big, big}, {1}), 1);
    EXPECT_EQ(op_test::only_report(ctx).line, 506);
    EXPECT_TRUE(y.untouched());
  }
  EXPECT_TRUE(launch_spy::launches().empty());
}

// RYX2, with its 31-bit products, has no path; nor have RYX4 and RYX5.
TEST_F(ReduceAbsmax, DevicesWithoutAPath) {
  for (DeviceType type : {RYX2, RYX4, RYX5}) {
    SCOPED_TRACE(type);
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    const DeviceType memory = type == RYX2 ? RYX2 : RYX3;
    Buf<float16> x(memory, 8);
    Buf<float> y(memory, 2);
    EXPECT_EQ(infer_ops::reduce_absmax<float16>(&ctx, x.get(), y.get(), {2, 4}, {1}), 4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kFile, 517);
    EXPECT_TRUE(y.untouched());
  }
  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  Buf<float16> x(RYX2, 8);
  Buf<float> y(RYX2, 2);
  EXPECT_EQ(infer_ops::reduce_absmax<float16>(&ryx2, x.get(), y.get(), {int64_t(1) << 16, 1 << 15},
                                              {1}),
            1);
  op_test::expect_report(op_test::only_report(&ryx2), "invalid_shape", kFile, 506,
                         {"65536", "32768"});
}

TEST_F(ReduceAbsmax, TraceRecord) {
  this->dev._max_debug_level = 1;
  Buf<float16> x(this->dev, 24);
  Buf<float> y(this->dev, 3);
  EXPECT_EQ(infer_ops::reduce_absmax<float16>(&this->dev, x.get(), y.get(), {2, 3, 4}, {0, 2}), 0);
  ASSERT_FALSE(diag::traces(&this->dev).empty());
  // The transposition's own record comes after this one.
  const auto& t = diag::traces(&this->dev);
  EXPECT_NE(std::find(t.begin(), t.end(),
                      "reduce_absmax<float16>(\"GM\", \"GM\", {2, 3, 4}, {0, 2}, " +
                          ("l3_size=" + std::to_string(this->dev._l3_mgr._size)) + ")"),
            t.end())
      << ::testing::PrintToString(t);
}

// The kernel by the reduced extent and the rows; one launch of (source,
// destination, rows, columns) on every cluster.
TEST_F(ReduceAbsmax, KernelChoice) {
  this->dev._ncluster = 3;
  struct Choice {
    Shape x;
    const char* kernel;
  };
  const Choice choices[] = {
      {{4, 8}, "small_t_tv"},    {{3, 512}, "small_t_tv"},     {{3, 513}, "tv"},
      {{256, 2049}, "tv"},       {{257, 2048}, "tv"},          {{257, 2049}, "big_mt_impl"},
      {{300, 4096}, "big_mt_impl"}, {{256, 4096}, "tv"},       {{1, 1}, "small_t_tv"},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE(::testing::PrintToString(c.x));
    Buf<float16> x(this->dev, size_t(count(c.x)));
    Buf<float> y(this->dev, size_t(c.x[0]));
    launch_spy::clear();
    ASSERT_EQ(infer_ops::reduce_absmax<float16>(&this->dev, x.get(), y.get(), c.x, {1}), 0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.kernel, std::string("ryx3::reduce_mt_") + c.kernel + "<float16>");
    EXPECT_EQ(l.clusters, 3);
    EXPECT_EQ(l.cores, 64);
    EXPECT_EQ(l.at<const void*>(0), x.get());
    EXPECT_EQ(l.at<const void*>(8), y.get());
    EXPECT_EQ(l.at<int64_t>(16), c.x.size() == 2 && c.x[1] == 1 ? 1 : c.x[0]);
    EXPECT_EQ(l.at<int64_t>(24), c.x[1]);
    EXPECT_EQ(l.block.size(), 32u);
  }
}

// Axes that are not neighbours: the transposition into scratch comes first,
// the reduction then reads the scratch. A missing scratch, a failed
// transposition and a failed launch each stop the call at their line.
TEST_F(ReduceAbsmax, TranspositionThroughScratchAndFailures) {
  Buf<float16> x(this->dev, 24);
  Buf<float> y(this->dev, 3);
  launch_spy::clear();
  ASSERT_EQ(infer_ops::reduce_absmax<float16>(&this->dev, x.get(), y.get(), {2, 3, 4}, {0, 2}), 0);
  const auto& ls = launch_spy::launches();
  ASSERT_GE(ls.size(), 2u);
  EXPECT_EQ(ls.back().kernel, "ryx3::reduce_mt_small_t_tv<float16>");
  EXPECT_NE(ls.back().at<const void*>(0), x.get());
  EXPECT_EQ(ls.back().at<int64_t>(16), 3);
  EXPECT_EQ(ls.back().at<int64_t>(24), 8);
  for (size_t k = 0; k + 1 < ls.size(); ++k) EXPECT_NE(ls[k].kernel.find("transpose"), std::string::npos);
  EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);

  // Scratch: asked for on every call, needed only for the transposition.
  this->dev.overload_alloc_gm = [](size_t) -> void* { return nullptr; };
  diag::clear(&this->dev);
  EXPECT_EQ(infer_ops::reduce_absmax<float16>(&this->dev, x.get(), y.get(), {2, 3, 4}, {0, 2}), 3);
  op_test::expect_report(op_test::only_report(&this->dev), "compare_fail", kFile, 432,
                         {"ptr(0)", "!=", "nullptr"});
  EXPECT_EQ(infer_ops::reduce_absmax<float16>(&this->dev, x.get(), y.get(), {2, 12}, {1}), 0);
  this->dev.overload_alloc_gm = nullptr;

  diag::clear(&this->dev);
  ryx_inject_fault(RYX_FAULT_LAUNCH, RYX_ERROR_OUT_OF_MEMORY, 0);
  EXPECT_EQ(infer_ops::reduce_absmax<float16>(&this->dev, x.get(), y.get(), {2, 3, 4}, {0, 2}), 2);
  EXPECT_EQ(op_test::last_report(&this->dev).line, 435);
  EXPECT_EQ(op_test::last_report(&this->dev).texts, (std::vector<std::string>{"2", "==", "SUCCESS"}));
  op_test::disarm_faults();

  diag::clear(&this->dev);
  ryx_inject_fault(RYX_FAULT_LAUNCH, RYX_ERROR_OUT_OF_MEMORY, 0);
  EXPECT_EQ(infer_ops::reduce_absmax<float16>(&this->dev, x.get(), y.get(), {3, 8}, {1}), 2);
  op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", kFile, 476,
                         {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
  op_test::disarm_faults();
  this->dev._ncluster = 0;  // a geometry the runtime refuses
  diag::clear(&this->dev);
  EXPECT_EQ(infer_ops::reduce_absmax<float16>(&this->dev, x.get(), y.get(), {3, 8}, {1}), 2);
  EXPECT_EQ(op_test::only_report(&this->dev).line, 476);
  EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
}

// Every kernel through its stub, on geometries the operator never uses.
TEST_F(ReduceAbsmax, EveryKernelMatchesTheHostThroughItsStub) {
  using namespace ryx3;
  using Stub = int (*)(const float16*, float*, long long, long long);
  const std::pair<const char*, Stub> stubs[] = {
      {"tv", __device_stub__reduce_mt_tv<float16>},
      {"small_t_tv", __device_stub__reduce_mt_small_t_tv<float16>},
      {"big_mt_impl", __device_stub__reduce_mt_big_mt_impl<float16>},
  };
  for (auto [rows, cols] : {std::pair<int64_t, int64_t>{5, 3000}, {70, 33}, {1, 1}, {1000, 7}}) {
    const auto x = quant_test::seeded<float16>(size_t(rows * cols), 9, cols);
    const std::vector<float> want = reference(x, {rows, cols}, {1});
    Buf<float16> bx(this->dev, x.size());
    bx.put(x);
    for (auto [clusters, cores] : {std::pair{1, 1}, {3, 5}, {2, 64}}) {
      for (const auto& [what, stub] : stubs) {
        SCOPED_TRACE(std::string(what) + " " + std::to_string(rows) + "x" + std::to_string(cols) +
                     " on " + std::to_string(clusters) + "x" + std::to_string(cores));
        Buf<float> y(this->dev, size_t(rows));
        ASSERT_EQ(ryx_launch_config(clusters, cores, this->dev.ryx_stream), 0);
        ASSERT_EQ(stub(bx.get(), y.get(), rows, cols), 0);
        ASSERT_EQ(ryx_wait(this->dev.ryx_stream), 0);
        EXPECT_EQ(bits_of(y.read()), bits_of(want));
      }
    }
  }
}

}  // namespace reduce_absmax_test
