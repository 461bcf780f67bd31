// quant2d: the worked examples on every path, row strides, the check order
// with its report lines, the devices without a path, the kernel each shape,
// flag and switch chooses (seen through the launches), the chunks of rows,
// refused geometries and launch failures, and every kernel against the host
// through its stub on geometries the operator never uses.
#include "kernels/quant/quant2d.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "infer_ops/quant.h"
#include "quant_test.h"

namespace quant2d_test {

using namespace quarn::ryx::api;
using op_test::Buf;
using op_test::of_floats;
using quant_test::bits_of;
// Each expected report pairs this path with a literal position in that source, such as 145 or 172,
// so moving the checks or the launch loop there means changing the literals in the tests below.
constexpr const char* kFile = "infer_ops/src/wrapper/quant/quant2d";

// The result of one call, read back to the host: y is dense with m * n codes whatever the stride
// of x was, and scale holds one value per row.
struct Out {
  int status;
  std::vector<int8_t> y;
  std::vector<float> scale;
};

// One call with host vectors in and out; x holds m rows of stride ldx (n when
// ldx is negative).
template <class T>
Out run(Context& ctx, const std::vector<T>& x, int64_t m, int64_t n, int64_t ldx = -1,
        bool use_qtu = false) {
  // Sized from the vector and not from m * n, because with a stride x also holds the skipped tail
  // of each row.
  Buf<T> bx(ctx, x.size());
  Buf<int8_t> by(ctx, size_t(m * n));
  Buf<float> bs(ctx, size_t(m));
  bx.put(x);
  const int st = infer_ops::quant2d<T>(&ctx, bx.get(), by.get(), bs.get(), m, n, ldx, use_qtu);
  // Launches are only enqueued on the stream, so the wait has to come before the two reads;
  // without it they could see codes that are not written yet. It runs for the CPU context as well
  // and must return 0 there too.
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  return {st, by.read(), bs.read()};
}

// Gives each typed test one body for all three paths. The callback gets the context and the
// use_qtu flag to pass on, and the trace names the path in a failure message.
template <class T>
class Quant2d : public quant_test::Fixture {
 protected:
  // The host, the cluster kernels and the tensor-engine kernels.
  void on_every_path(const std::function<void(Context&, bool)>& f) {
    // The device context appears twice because clusters and tensor engines differ only in the flag
    // of the call. State that a test sets on dev therefore holds for both of its passes.
    for (auto [ctx, qtu, what] :
         {std::tuple{&this->cpu, false, "CPU"}, std::tuple{&this->dev, false, "RYX3 clusters"},
          std::tuple{&this->dev, true, "RYX3 tensor engines"}}) {
      SCOPED_TRACE(what);
      f(*ctx, qtu);
    }
  }
};
using Types = ::testing::Types<float16, float, bfloat16>;
// Each TYPED_TEST is instantiated once per type here, so expected values written as plain floats
// must be exact in all three or survive the rounding of of_floats.
TYPED_TEST_SUITE(Quant2d, Types);

// One row of input with the scale and codes expected for it. The scale is the row's largest
// magnitude, and a code is x * 127 / scale rounded to an integer.
struct Example {
  const char* what;
  std::vector<float> x;
  float scale;
  std::vector<int8_t> y;
};

TYPED_TEST(Quant2d, WorkedExamplesOnEveryPath) {
  using T = TypeParam;
  const float inf = INFINITY, nan = NAN;
  // In the NaN row the scale is 2 and the factor 127 / 2 = 63.5, so -1 gives -63.5, a tie that
  // goes to -64. In the infinite row the factor is 127 / inf = 0, which sends 1 and -2 to 0, while
  // -inf is expected to code 127 and not -127.
  const std::vector<Example> examples = {
      // 127 / 254 = 0.5 exactly: 0.5, 1.5, 2.5 and -2.5 are ties to even.
      {"ties go to even", {254, 1, 3, 5, -5}, 254, {127, 0, 2, 2, -2}},
      {"a row of zeros keeps the floor", {0, -0.0f, 0}, 1e-30f, {0, 0, 0}},
      {"a NaN is no maximum and codes by its sign", {nan, 2, -1, -nan}, 2, {127, 127, -64, -127}},
      {"an infinite maximum: finite values vanish, infinities code 127",
       {inf, 1, -2, -inf},
       inf,
       {127, 0, 0, 127}},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.what);
    auto x = of_floats<T>(e.x);
    // bfloat16(float) drops a NaN's sign: a negative NaN is built from its bits.
    if constexpr (std::is_same_v<T, bfloat16>)
      for (size_t j = 0; j < x.size(); ++j)
        if (std::isnan(e.x[j]) && std::signbit(e.x[j]))
          x[j] = bfloat16(0xFFC0, bfloat16::from_bits());
    const int64_t n = int64_t(x.size());
    this->on_every_path([&](Context& ctx, bool qtu) {
      const Out r = run<T>(ctx, x, 1, n, -1, qtu);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.y, e.y);
      // Compared as bit patterns, so the scale has to be the very same float, including the 1e-30f
      // floor of the zero row.
      EXPECT_EQ(std::bit_cast<uint32_t>(r.scale[0]), std::bit_cast<uint32_t>(e.scale));
    });
  }
  // Pins the bits of the floor itself: the comparison above only shows that the operator agrees
  // with how the decimal literal was converted here.
  EXPECT_EQ(std::bit_cast<uint32_t>(1e-30f), 0x0DA24260u);
}

// ldx = -1 is n; a larger ldx skips the rest of each row, y stays dense.
TYPED_TEST(Quant2d, RowStrides) {
  using T = TypeParam;
  // The 100 that ends each row is padding. If it were read, the first two scales would be 100
  // instead of 2 and 8. In row one 1 * 127 / 2 = 63.5 goes to the even 64, and in row three 0.5 *
  // 127 / 127 = 0.5 goes to 0.
  const auto x = of_floats<T>({1, -2, 100, 4, 8, 100, 127, 0.5f, 100});  // 3 rows of stride 3
  const auto dense = of_floats<T>({1, -2, 4, 8, 127, 0.5f});
  this->on_every_path([&](Context& ctx, bool qtu) {
    const Out strided = run<T>(ctx, x, 3, 2, 3, qtu);
    EXPECT_EQ(strided.status, 0);
    EXPECT_EQ(strided.y, (std::vector<int8_t>{64, -127, 64, 127, 127, 0}));
    EXPECT_EQ(strided.scale, (std::vector<float>{2, 8, 127}));
    const Out minus_one = run<T>(ctx, dense, 3, 2, -1, qtu);
    // An explicit ldx equal to n is the smallest stride the check accepts, and it must behave just
    // like -1.
    const Out exact = run<T>(ctx, dense, 3, 2, 2, qtu);
    EXPECT_EQ(minus_one.y, strided.y);
    EXPECT_EQ(minus_one.scale, strided.scale);
    EXPECT_EQ(exact.y, strided.y);
  });
}

// The status is the same 1 that a failed argument check gives. The sentinels 5 and 7 differ from
// what a real call would store for x = 1, namely code 127 and scale 1, so any write would show.
TYPED_TEST(Quant2d, NullContextWritesNothing) {
  using T = TypeParam;
  T x[1] = {T(1.0f)};
  int8_t y[1] = {5};
  float scale[1] = {7};
  EXPECT_EQ(infer_ops::quant2d<T>(nullptr, x, y, scale, 1, 1, -1, false), 1);
  EXPECT_EQ(y[0], 5);
  EXPECT_EQ(scale[0], 7);
}

// The checks in their order, each reported at its line; nothing is written.
TYPED_TEST(Quant2d, ChecksInOrder) {
  using T = TypeParam;
  for (Context* ctx : {&this->cpu, &this->dev}) {
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    Buf<T> x(*ctx, 12);
    Buf<int8_t> y(*ctx, 12);
    Buf<float> scale(*ctx, 3);
    // The first three members describe the one report expected; the others are the arguments of
    // the call that must cause it.
    struct Bad {
      const char* kind;
      int line;
      std::vector<std::string> texts;
      const T* x;
      int8_t* y;
      float* scale;
      int64_t m, n, ldx;
    };
    // 2^40 rows of 2^40 columns make 2^80 elements, beyond int64_t. The call has to report the
    // shape with both numbers instead of going on with a wrapped product, whose low 64 bits would
    // be zero.
    const int64_t huge = int64_t(1) << 40;
    // Several cases break more than one rule to prove the order. With m = 0 and both outputs null,
    // the report still names x; with y and scale null, it names y. The stride check is last, so
    // its case has valid pointers and only ldx 3 below n 4.
    const Bad cases[] = {
        {"invalid_memory", 169, {"x"}, nullptr, y.get(), scale.get(), 3, 4, -1},
        {"invalid_memory", 169, {"x"}, x.get(), nullptr, nullptr, 0, 4, -1},
        {"invalid_memory", 169, {"x"}, x.get(), y.get(), scale.get(), 3, 0, -1},
        {"invalid_memory", 169, {"x"}, x.get(), y.get(), scale.get(), -3, 4, -1},
        {"invalid_memory", 169, {"x"}, x.get(), y.get(), scale.get(), 3, 4, 0},
        {"invalid_shape",
         169,
         {std::to_string(huge), std::to_string(huge)},
         x.get(),
         y.get(),
         scale.get(),
         huge,
         huge,
         -1},
        {"invalid_memory", 170, {"y"}, x.get(), nullptr, nullptr, 3, 4, -1},
        {"invalid_memory", 171, {"scale"}, x.get(), y.get(), nullptr, 3, 4, -1},
        {"compare_fail", 172, {"4", "<=", "3"}, x.get(), y.get(), scale.get(), 3, 4, 3},
    };
    for (const Bad& b : cases) {
      SCOPED_TRACE(std::to_string(b.line) + " m=" + std::to_string(b.m) +
                   " n=" + std::to_string(b.n) + " ldx=" + std::to_string(b.ldx));
      // only_report expects a single report, so those of the previous case have to go first.
      diag::clear(ctx);
      EXPECT_EQ(infer_ops::quant2d<T>(ctx, b.x, b.y, b.scale, b.m, b.n, b.ldx, false), 1);
      op_test::expect_report(op_test::only_report(ctx), b.kind, kFile, b.line, b.texts);
    }
    // Checked once after the loop: a write by any of the calls would still be visible, since
    // nothing resets the buffers between cases.
    EXPECT_TRUE(y.untouched() && scale.untouched());
  }
  EXPECT_TRUE(launch_spy::launches().empty());
}

// RYX2 is refused after the checks; RYX1, RYX4 and RYX5, which have no
// kernels either, say so too instead of reporting work they did not do.
TYPED_TEST(Quant2d, DevicesWithoutAPathAreNotImplemented) {
  using T = TypeParam;
  for (DeviceType type : {RYX2, RYX4, RYX5}) {
    SCOPED_TRACE(type);
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    const DeviceType memory = type == RYX2 ? RYX2 : RYX3;  // RYX3 memory is valid on RYX4/5
    Buf<T> x(memory, 6);
    Buf<int8_t> y(memory, 6);
    Buf<float> scale(memory, 2);
    EXPECT_EQ(infer_ops::quant2d<T>(&ctx, x.get(), y.get(), scale.get(), 2, 3, -1, true), 4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kFile, 100);
    diag::clear(&ctx);
    // Same device and buffers, but ldx 2 is below n 3: the answer is now 1 from the stride check
    // and not 4, which shows that the argument checks run before the device is looked at.
    EXPECT_EQ(infer_ops::quant2d<T>(&ctx, x.get(), y.get(), scale.get(), 2, 3, 2, false), 1);
    op_test::expect_report(op_test::only_report(&ctx), "compare_fail", kFile, 172,
                           {"3", "<=", "2"});
    EXPECT_TRUE(y.untouched() && scale.untouched());
  }
  // RYX1 global memory has no arena here; the addresses are only validated.
  Context ryx1(RYX1);
  diag::set_check_precision(&ryx1, true);
  auto at = [](uintptr_t a) { return reinterpret_cast<void*>(a); };
  EXPECT_EQ(infer_ops::quant2d<T>(&ryx1, static_cast<const T*>(at(0x200000000)),
                                  static_cast<int8_t*>(at(0x200020000)),
                                  static_cast<float*>(at(0x200030000)), 2, 3, -1, false),
            4);
  op_test::expect_report(op_test::only_report(&ryx1), "unimplement", kFile, 100);
  EXPECT_TRUE(launch_spy::launches().empty());
}

TYPED_TEST(Quant2d, TraceShowsTheStrideAsPassed) {
  using T = TypeParam;
  this->dev._max_debug_level = 1;
  Buf<T> x(this->dev, 15);
  Buf<int8_t> y(this->dev, 15);
  Buf<float> scale(this->dev, 3);
  EXPECT_EQ(infer_ops::quant2d<T>(&this->dev, x.get(), y.get(), scale.get(), 3, 5, -1, true), 0);
  // An assertion that ends the test, because back() on an empty container is undefined.
  ASSERT_FALSE(diag::traces(&this->dev).empty());
  // n is 5 and the expected text still says -1, so the trace has to be taken before a negative ldx
  // is replaced by n.
  EXPECT_EQ(diag::traces(&this->dev).back(), "quant2d<" +
                                                 std::string(infer_ops::fw::type_name<T>()) +
                                                 ">(\"GM\", \"GM\", \"GM\", 3, 5, -1, true)");
}

// Builds the name the launch spy reports. `rest` brings its own leading comma, so an empty one
// closes the list after the type: ("_midm", "float16", ", 1536, 1") gives
// ryx3::infer_quant2d_midm<float16, 1536, 1>, and ("", "float16", "") gives
// ryx3::infer_quant2d<float16>.
std::string kernel(const std::string& family, const std::string& type, const std::string& rest) {
  return "ryx3::infer_quant2d" + family + "<" + type + rest + ">";
}

// The ladder at and across each bound, with two clusters: fewer rows than
// clusters, then the small matrices, then the row-length buckets.
TYPED_TEST(Quant2d, KernelFollowsTheShape) {
  using T = TypeParam;
  const std::string t = infer_ops::fw::type_name<T>();
  const bool f32 = std::is_same_v<T, float>;
  // The last template argument grows with the row-length bucket and is larger for float than for
  // the 16-bit types. The numbers must agree with K1 to K4 in the stub test below.
  const std::string k1 = f32 ? "4" : "1", k2 = f32 ? "8" : "4", k3 = f32 ? "16" : "8",
                    k4 = f32 ? "32" : "16";
  // With two clusters one row is fewer than clusters and takes smallm, while two rows already
  // leave that rung.
  this->dev._ncluster = 2;
  struct Choice {
    int64_t m, n;
    std::string family, rest;
  };
  // smallm wins whatever the row length, as the 30000 columns show. midm needs both m and n at
  // 1536 or below: one more row gives bigm in the same bucket, one more column gives bigm in the
  // next. Past 24576 columns the kernel without a suffix takes over.
  const Choice choices[] = {
      {1, 30000, "_smallm", ""},
      {2, 1, "_midm", ", 1536, " + k1},
      {1536, 1536, "_midm", ", 1536, " + k1},
      {1537, 1536, "_bigm", ", 1536, " + k1},
      {1536, 1537, "_bigm", ", 6144, " + k2},
      {3, 1537, "_bigm", ", 6144, " + k2},
      {3, 6144, "_bigm", ", 6144, " + k2},
      {3, 6145, "_bigm", ", 12288, " + k3},
      {3, 12288, "_bigm", ", 12288, " + k3},
      {3, 12289, "_bigm", ", 24576, " + k4},
      {3, 24576, "_bigm", ", 24576, " + k4},
      {3, 24577, "", ""},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE("m=" + std::to_string(c.m) + " n=" + std::to_string(c.n));
    Buf<T> x(this->dev, size_t(c.m * c.n));
    Buf<int8_t> y(this->dev, size_t(c.m * c.n));
    Buf<float> scale(this->dev, size_t(c.m));
    // Forgets the launches of the previous choice, so that the single launch counted below belongs
    // to this call.
    launch_spy::clear();
    ASSERT_EQ(infer_ops::quant2d<T>(&this->dev, x.get(), y.get(), scale.get(), c.m, c.n, -1, false),
              0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.kernel, kernel(c.family, t, c.rest));
    EXPECT_EQ(l.kind, 0u);
    EXPECT_EQ(l.clusters, 2);
    EXPECT_EQ(l.cores, 64);
    // (x, y, scale, rows, n, ldx), eight bytes each.
    EXPECT_EQ(l.at<const void*>(0), x.get());
    EXPECT_EQ(l.at<const void*>(8), y.get());
    EXPECT_EQ(l.at<const void*>(16), scale.get());
    EXPECT_EQ(l.at<int64_t>(24), c.m);
    EXPECT_EQ(l.at<int64_t>(32), c.n);
    // The call passed -1, but the kernel receives the resolved stride: a kernel never has to
    // interpret a negative ldx from this call.
    EXPECT_EQ(l.at<int64_t>(40), c.n);
    EXPECT_EQ(l.block.size(), 48u);
    // The buffers die at the end of this iteration, so the enqueued kernel has to be finished with
    // them first.
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
}

// use_qtu: whole 32-column tiles up to 8192 take the aligned form.
TYPED_TEST(Quant2d, TensorEngineForms) {
  using T = TypeParam;
  const std::string t = infer_ops::fw::type_name<T>();
  this->dev._nqtu = 3;
  // Both conditions are tried apart: 8160 = 255 * 32 is aligned and in range, 8224 = 257 * 32 is
  // whole tiles but above 8192, and 8200 and 1000 leave a remainder of 8 when divided by 32.
  for (auto [n, aligned] : {std::pair<int64_t, bool>{8192, true},
                            {32, true},
                            {8160, true},
                            {8200, false},
                            {8224, false},
                            {1000, false},
                            {30000, false}}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    Buf<T> x(this->dev, size_t(2 * n));
    Buf<int8_t> y(this->dev, size_t(2 * n));
    Buf<float> scale(this->dev, 2);
    launch_spy::clear();
    ASSERT_EQ(infer_ops::quant2d<T>(&this->dev, x.get(), y.get(), scale.get(), 2, n, -1, true), 0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.kernel, kernel("_qtu", t, aligned ? ", true, true" : ", false, true"));
    EXPECT_EQ(l.kind, 1u);
    // The cluster count of a tensor-engine launch comes from _nqtu, with 8 cores each, where the
    // cluster kernels use _ncluster and 64.
    EXPECT_EQ(l.clusters, 3);
    EXPECT_EQ(l.cores, 8);
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
}

// At most G * 16384 rows per launch, G = 1 here; every launch starts its x
// at row o * ldx, its y at row o * n and its scales at o.
TYPED_TEST(Quant2d, ChunksOfRows) {
  using T = TypeParam;
  // n and ldx differ on purpose: an offset computed with the wrong one of the two would move x or
  // y to another address.
  const int64_t n = 3, ldx = 5;
  for (bool qtu : {false, true}) {
    for (int64_t m : {int64_t(16385), int64_t(2 * 16384 + 1)}) {
      SCOPED_TRACE(std::string(qtu ? "tensor engines" : "clusters") + " m=" + std::to_string(m));
      // The kind of unit not in use gets 12. Were its count taken by mistake, a chunk would hold
      // 12 * 16384 = 196608 rows and one launch would cover every m tried here.
      this->dev._ncluster = qtu ? 12 : 1;
      this->dev._nqtu = qtu ? 1 : 12;
      // Passing ldx as the row length makes seeded count whole strided rows, so the awkward values
      // fall in every third row, its padding included.
      const auto x = quant_test::seeded<T>(size_t(m * ldx), 7, ldx);
      Buf<T> bx(this->dev, x.size());
      Buf<int8_t> y(this->dev, size_t(m * n));
      Buf<float> scale(this->dev, size_t(m));
      bx.put(x);
      launch_spy::clear();
      ASSERT_EQ(infer_ops::quant2d<T>(&this->dev, bx.get(), y.get(), scale.get(), m, n, ldx, qtu),
                0);
      // Division rounded up: 16385 rows give (16385 + 16383) / 16384 = 2 launches and 32769 rows
      // give 3, the last one holding a single row in both cases.
      const size_t launches = size_t((m + 16383) / 16384);
      ASSERT_EQ(launch_spy::launches().size(), launches);
      for (size_t k = 0; k < launches; ++k) {
        const launch_spy::Launch& l = launch_spy::launches()[k];
        // For k = 1 the offset is 16384 rows, which puts x at element 81920 (stride 5), y at 49152
        // (3 dense columns) and scale at 16384.
        const int64_t o = int64_t(k) * 16384;
        EXPECT_EQ(l.clusters, 1);
        EXPECT_EQ(l.at<const T*>(0), bx.get() + o * ldx);
        EXPECT_EQ(l.at<int8_t*>(8), y.get() + o * n);
        EXPECT_EQ(l.at<float*>(16), scale.get() + o);
        EXPECT_EQ(l.at<int64_t>(24), std::min<int64_t>(16384, m - o));
        EXPECT_EQ(l.at<int64_t>(40), ldx);
      }
      // The host computes all rows in one call on the same input, so a chunk that started at the
      // wrong row or overlapped another would show up as different codes or scales.
      const Out want = run<T>(this->cpu, x, m, n, ldx);
      EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
      EXPECT_EQ(y.read(), want.y);
      EXPECT_EQ(bits_of(scale.read()), bits_of(want.scale));
    }
  }
}

// Without units the chunks would be empty and the loop endless: the
// geometry is refused before anything starts.
TYPED_TEST(Quant2d, NoUnitsIsARefusedGeometry) {
  using T = TypeParam;
  Buf<T> x(this->dev, 6);
  Buf<int8_t> y(this->dev, 6);
  Buf<float> scale(this->dev, 2);
  // Only the unit kind the call uses is set to 0 or -1 while the other keeps 12, so the refusal
  // must depend on the count that is really used.
  for (bool qtu : {false, true}) {
    for (int units : {0, -1}) {
      diag::clear(&this->dev);
      this->dev._ncluster = qtu ? 12 : units;
      this->dev._nqtu = qtu ? units : 12;
      EXPECT_EQ(infer_ops::quant2d<T>(&this->dev, x.get(), y.get(), scale.get(), 2, 3, -1, qtu), 2);
      op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", kFile, 145,
                             {std::to_string(RYX_ERROR_INVALID_VALUE)});
    }
  }
  EXPECT_TRUE(launch_spy::launches().empty());
  EXPECT_TRUE(y.untouched());
}

TYPED_TEST(Quant2d, LaunchFailuresStopTheLoop) {
  using T = TypeParam;
  this->dev._ncluster = 1;
  // One row more than a single cluster takes per launch, so the loop has two rounds: 16384 rows,
  // then 1.
  const int64_t m = 16385, n = 2;
  Buf<T> x(this->dev, size_t(m * n));
  Buf<int8_t> y(this->dev, size_t(m * n));
  Buf<float> scale(this->dev, size_t(m));
  // point is the runtime step that fails, skip how many passes through that step succeed before
  // it, and started how many launches the spy must have seen by then.
  struct Failure {
    int point, skip;
    size_t started;
  };
  // The argument fault lets two arguments of the first launch through and fails on the third, so
  // nothing starts. The two faults with skip 1 let the whole first round pass and hit the second,
  // which leaves one launch.
  for (const Failure& f : {Failure{RYX_FAULT_CONFIG, 0, 0}, Failure{RYX_FAULT_ARGUMENT, 2, 0},
                           Failure{RYX_FAULT_LAUNCH, 1, 1}, Failure{RYX_FAULT_CONFIG, 1, 1}}) {
    SCOPED_TRACE("point " + std::to_string(f.point) + " skip " + std::to_string(f.skip));
    diag::clear(&this->dev);
    launch_spy::clear();
    ryx_inject_fault(f.point, RYX_ERROR_OUT_OF_MEMORY, f.skip);
    EXPECT_EQ(infer_ops::quant2d<T>(&this->dev, x.get(), y.get(), scale.get(), m, n, -1, false), 2);
    op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", kFile, 145,
                           {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
    EXPECT_EQ(launch_spy::launches().size(), f.started);  // earlier launches stay enqueued
    // Disarmed before the wait and the next round, so that no injected fault can reach a later
    // runtime call.
    op_test::disarm_faults();
    // Where the first chunk was launched it still has to finish without error, although the
    // operator returned 2.
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
}

// Every kernel, the never-launched ones included, started through its stub on
// geometries the operator never uses (one core, odd counts, more cores than
// rows), gives the host path's scales and codes.
TYPED_TEST(Quant2d, EveryKernelMatchesTheHostThroughItsStub) {
  using T = TypeParam;
  using namespace ryx3;
  constexpr bool f32 = std::is_same_v<T, float>;
  constexpr int K1 = f32 ? 4 : 1, K2 = f32 ? 8 : 4, K3 = f32 ? 16 : 8, K4 = f32 ? 32 : 16;
  using Stub = int (*)(const T*, int8_t*, float*, long, long, long);
  // The element type Stub takes `long`, which selects that overload of each stub; the `long long`
  // overload is called at the end of the test. The list has 14 kernels per element type, which
  // over three types makes the 42 counted in the image test.
  const std::pair<const char*, Stub> stubs[] = {
      {"smallm", __device_stub__infer_quant2d_smallm<T>},
      {"midm 1536", __device_stub__infer_quant2d_midm<T, 1536, K1>},
      {"midm 6144", __device_stub__infer_quant2d_midm<T, 6144, K2>},
      {"midm 12288", __device_stub__infer_quant2d_midm<T, 12288, K3>},
      {"midm 24576", __device_stub__infer_quant2d_midm<T, 24576, K4>},
      {"bigm 1536", __device_stub__infer_quant2d_bigm<T, 1536, K1>},
      {"bigm 6144", __device_stub__infer_quant2d_bigm<T, 6144, K2>},
      {"bigm 12288", __device_stub__infer_quant2d_bigm<T, 12288, K3>},
      {"bigm 24576", __device_stub__infer_quant2d_bigm<T, 24576, K4>},
      {"general", __device_stub__infer_quant2d<T>},
      {"qtu true true", __device_stub__infer_quant2d_qtu<T, true, true>},
      {"qtu true false", __device_stub__infer_quant2d_qtu<T, true, false>},
      {"qtu false true", __device_stub__infer_quant2d_qtu<T, false, true>},
      {"qtu false false", __device_stub__infer_quant2d_qtu<T, false, false>},
  };
  struct Shape {
    int64_t m, n, ldx;
  };
  // Rows of 30000 columns exceed the bucket of every midm and bigm here, so the bucket number may
  // steer how a kernel works but must not limit which rows it codes correctly. The middle shape
  // adds an odd length with padding, 777 in a stride of 800.
  for (const Shape s : {Shape{5, 1536, 1536}, Shape{20, 777, 800}, Shape{2, 30000, 30000}}) {
    const auto x = quant_test::seeded<T>(size_t(s.m * s.ldx), 11, s.ldx);
    const Out want = run<T>(this->cpu, x, s.m, s.n, s.ldx);
    Buf<T> bx(this->dev, x.size());
    bx.put(x);
    for (const auto& [what, stub] : stubs) {
      // A single core has to do all the rows alone; 3 x 5 = 15 cores are fewer than the 20 rows of
      // one shape and more than the 5 and 2 of the others; 2 x 64 = 128 leave most cores without a
      // row.
      for (auto [clusters, cores] : {std::pair{1, 1}, {3, 5}, {2, 64}}) {
        SCOPED_TRACE(std::string(what) + " geometry " + std::to_string(clusters) + "x" +
                     std::to_string(cores) + " m=" + std::to_string(s.m) +
                     " n=" + std::to_string(s.n));
        Buf<int8_t> y(this->dev, size_t(s.m * s.n));
        Buf<float> scale(this->dev, size_t(s.m));
        // A stub takes no geometry, so it has to be configured on the stream right before each
        // stub call.
        ASSERT_EQ(ryx_launch_config(clusters, cores, this->dev.ryx_stream), 0);
        ASSERT_EQ(stub(bx.get(), y.get(), scale.get(), long(s.m), long(s.n), long(s.ldx)), 0);
        ASSERT_EQ(ryx_wait(this->dev.ryx_stream), 0);
        EXPECT_EQ(y.read(), want.y);
        EXPECT_EQ(bits_of(scale.read()), bits_of(want.scale));
      }
    }
  }
  // The `long long` stubs start the same kernels.
  const auto x = quant_test::seeded<T>(64, 3, 8);
  Buf<T> bx(this->dev, x.size());
  bx.put(x);
  Buf<int8_t> y(this->dev, 64);
  Buf<float> scale(this->dev, 8);
  // Drops the launches recorded in the loops above, since exactly one is expected below.
  launch_spy::clear();
  ASSERT_EQ(ryx_launch_config(1, 4, this->dev.ryx_stream), 0);
  // The LL suffixes select the `long long` overload, with 8 rows, 8 columns and a stride of 8.
  const int st = __device_stub__infer_quant2d_midm<T, 24576, K4>(bx.get(), y.get(), scale.get(),
                                                                 8LL, 8LL, 8LL);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  EXPECT_EQ(launch_spy::launches()[0].kernel,
            kernel("_midm", infer_ops::fw::type_name<T>(), ", 24576, " + std::to_string(K4)));
  EXPECT_EQ(y.read(), run<T>(this->cpu, x, 8, 8).y);
}

// Runs once per setting of KOVIR_QUANT_QTU and DMT_STABLE, each in its own
// process: the switches are read once per process, and only exactly "1"
// turns one on. use_qtu wins over both, KOVIR_QUANT_QTU over DMT_STABLE.
TEST(Quant2dSwitches, OnlyExactlyOneTurnsASwitchOn) {
  // getenv returns null for an unset variable, and a std::string must not be built from null,
  // hence the tests for null below.
  const char* q = std::getenv("KOVIR_QUANT_QTU");
  const char* s = std::getenv("DMT_STABLE");
  SCOPED_TRACE(std::string("KOVIR_QUANT_QTU=") + (q ? q : "(unset)") +
               " DMT_STABLE=" + (s ? s : "(unset)"));
  // The expectation applies the same strict rule: a value such as "01" or "true" counts as off,
  // just like an unset variable.
  const bool qtu = q != nullptr && std::string(q) == "1";
  const bool stable = s != nullptr && std::string(s) == "1";
  Context dev(RYX3);
  // Two clusters make m = 1 and m = 3 fall on different rungs, smallm and midm, so a run with both
  // switches off also shows that the normal choice is intact.
  dev._ncluster = 2;
  Buf<float16> x(dev, 3 * 64);
  Buf<int8_t> y(dev, 3 * 64);
  Buf<float> scale(dev, 3);
  for (bool force : {false, true}) {
    for (int64_t m : {1, 3}) {
      launch_spy::clear();
      ASSERT_EQ(infer_ops::quant2d<float16>(&dev, x.get(), y.get(), scale.get(), m, 64, -1, force),
                0);
      ASSERT_EQ(launch_spy::launches().size(), 1u);
      // The order of the conditions is the order of precedence. 64 columns are two whole tiles,
      // hence the aligned tensor-engine form, and with DMT_STABLE alone both row counts get the
      // general kernel.
      const std::string want = force || qtu ? "ryx3::infer_quant2d_qtu<float16, true, true>"
                               : stable     ? "ryx3::infer_quant2d<float16>"
                               : m == 1     ? "ryx3::infer_quant2d_smallm<float16>"
                                            : "ryx3::infer_quant2d_midm<float16, 1536, 1>";
      EXPECT_EQ(launch_spy::launches()[0].kernel, want);
    }
  }
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
}

}  // namespace quant2d_test

namespace quant2d_test {

// The library's image holds one descriptor per kernel of the family, each
// under its own name: 42 of quant2d, 66 of quant2d_per_token, 14 of
// cast_te_per_token, 2 of dequant2d_int4_zp, 30 of quant2d_per_expert, 18 of
// per_token_quant_unt, 3 of per_token_quant_unt2 and 3 of reduce_absmax; the
// tensor-engine ones (12 and 4) are of kind 1.
TEST(QuantKernelImage, OneDescriptorPerKernel) {
  Context dev(RYX3);
  Buf<float16> x(dev, 4);
  Buf<int8_t> y(dev, 4);
  Buf<float> scale(dev, 1);
  launch_spy::clear();
  // This launch only serves to obtain a descriptor, from which image_of below finds the kernels of
  // the image.
  ASSERT_EQ(infer_ops::quant2d<float16>(&dev, x.get(), y.get(), scale.get(), 1, 4, -1, false), 0);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  std::map<std::string, int> families, tensor_engine;
  // A set next to the counters: a name registered twice would raise a family's count but not the
  // size of the set.
  std::set<std::string> names;
  bool kinds_ok = true;
  for (const launch_spy::ImageKernel& k :
       launch_spy::image_of(launch_spy::launches()[0].descriptor)) {
    // The type list tells the forms apart: infer_quant2d_midm<float16, float, int4_t, 24576, 16>
    // contains ", float, " and counts as per token, while a leading float as in <float, 1536, 4>
    // follows the bracket and does not match. In the chain below "_unt2<" has to be tried before
    // "_unt", which would match it too.
    const bool per_token = k.name.find(", float, ") != std::string::npos;
    const char* form = per_token                                          ? " per token"
                       : k.name.find("_per_ep") != std::string::npos      ? " per expert"
                       : k.name.find("_unt2<") != std::string::npos       ? " unt2"
                       : k.name.find("_unt") != std::string::npos         ? " unt"
                                                                          : "";
    for (const char* family : {"ryx3::infer_quant2d", "ryx3::infer_cast_te",
                               "ryx3::infer_dequant_int4_zp<", "ryx3::reduce_mt_"}) {
      // rfind from position 0 is a prefix test. Kernels of other operators in the same image match
      // no family and are left out of the counts.
      if (k.name.rfind(family, 0) != 0) continue;
      const std::string key = std::string(family) + form;
      ++families[key];
      names.insert(k.name);
      const bool qtu = k.name.find("_qtu") != std::string::npos;
      if (qtu) ++tensor_engine[key];
      if (k.kind != (qtu ? 1u : 0u)) kinds_ok = false;
    }
  }
  // operator[] yields 0 for a key that was never counted, so a missing family fails its comparison
  // with a readable number.
  EXPECT_EQ(families["ryx3::infer_quant2d"], 42);
  EXPECT_EQ(families["ryx3::infer_quant2d per token"], 66);
  EXPECT_EQ(families["ryx3::infer_cast_te"], 14);
  EXPECT_EQ(families["ryx3::infer_dequant_int4_zp<"], 2);
  EXPECT_EQ(families["ryx3::infer_quant2d per expert"], 30);
  EXPECT_EQ(families["ryx3::infer_quant2d unt"], 18);
  EXPECT_EQ(families["ryx3::infer_quant2d unt2"], 3);
  EXPECT_EQ(families["ryx3::reduce_mt_"], 3);
  // Three element types times the four combinations of the two flags.
  EXPECT_EQ(tensor_engine["ryx3::infer_quant2d"], 12);
  EXPECT_EQ(tensor_engine["ryx3::infer_cast_te"], 4);
  // The sum of the eight family counts above, 42 + 66 + 14 + 2 + 30 + 18 + 3 + 3, so equality
  // means that no name occurs twice.
  EXPECT_EQ(names.size(), 178u);
  EXPECT_TRUE(kinds_ok);
  EXPECT_EQ(names.count("ryx3::infer_quant2d_midm<float16, float, int4_t, 24576, 16>"), 1u);
  EXPECT_EQ(names.count("ryx3::infer_quant2d_per_token_input_scale<bfloat16, float, signed char>"),
            1u);
}

}  // namespace quant2d_test
