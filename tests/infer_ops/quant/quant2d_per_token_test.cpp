// quant2d_per_token: the worked examples of both modes in int8 and int4 on
// the host and the device, the int4 packing, the check order with its report
// lines (y validated for what is written), the ladder and the chunks of the
// computed-scale mode, launch failures, and every kernel against the host
// through its stub.
#include "kernels/quant/quant2d_per_token.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "infer_ops/quant.h"
#include "quant_test.h"

namespace quant2d_per_token_test {

using namespace quarn::ryx::api;
using op_test::Buf;
using op_test::of_floats;
using quant_test::bits_of;
// The reports name this source path together with a line, so the numbers expected below (189, 230,
// 244, 245, 247, 249 and 268) are positions in that source. Adding or removing a line above them
// there means updating them here.
constexpr const char* kFile = "infer_ops/src/wrapper/quant/quant2d_per_token";

template <class TY>
constexpr bool kInt4 = std::is_same_v<TY, int4_t>;
// Bytes that one row of n codes takes in y. Int4 rounds up, so n = 3 and n = 4 both take 2 bytes
// and the next row starts on a byte of its own; int8 takes n bytes.
template <class TY>
int64_t row_bytes(int64_t n) {
  return kInt4<TY> ? (n + 1) / 2 : n;
}

// What one call left behind. y is kept as raw bytes, so int8 and int4 results share this type and
// a comparison also covers the unused high nibble that ends an odd int4 row.
struct Out {
  int status;
  std::vector<uint8_t> y;  // the bytes of y
  std::vector<float> scale_out;
};

// One call; scale_in selects the given-scale mode.
template <class T, class TY>
Out run(Context& ctx, const std::vector<T>& x, const std::optional<std::vector<float>>& scale_in,
        int64_t m, int64_t n) {
  // All four buffers are allocated in both modes. Without scale_in the operator gets a null
  // pointer in place of bin, which is what selects the computed-scale mode; bout is passed either
  // way, so a caller can check that given-scale mode leaves it alone.
  Buf<T> bx(ctx, x.size());
  Buf<float> bin(ctx, size_t(m));
  Buf<uint8_t> by(ctx, size_t(m * row_bytes<TY>(n)));
  Buf<float> bout(ctx, size_t(m));
  bx.put(x);
  if (scale_in) bin.put(*scale_in);
  const int st =
      infer_ops::quant2d_per_token<T, float, TY>(&ctx, bx.get(), scale_in ? bin.get() : nullptr,
                                                 reinterpret_cast<TY*>(by.get()), bout.get(), m, n);
  // The wait comes before the reads below, because a device launch may still be running when the
  // operator returns. The status is handed back unchecked, so callers have to test it themselves.
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  return {st, by.read(), bout.read()};
}

// The int4 codes of a packed row, low nibble first, sign-extended.
std::vector<int> int4_codes(const std::vector<uint8_t>& bytes, int64_t n) {
  // Works on a single row: j / 2 counts bytes from the start of the vector and knows nothing of
  // the padding nibble between rows of odd n. For the byte 0x94, j = 0 gives nibble 4 and j = 1
  // gives nibble 9, which is 9 - 16 = -7.
  std::vector<int> c;
  for (int64_t j = 0; j < n; ++j) {
    const int nib = (bytes[size_t(j / 2)] >> (4 * (j % 2))) & 0xF;
    c.push_back(nib >= 8 ? nib - 16 : nib);
  }
  return c;
}
std::vector<int> int8_codes(const std::vector<uint8_t>& bytes) {
  std::vector<int> c;
  // The cast through int8_t restores the sign: the byte 0x81 becomes -127, where a plain
  // conversion to int would give 129.
  for (uint8_t b : bytes) c.push_back(int(int8_t(b)));
  return c;
}

// The element type reaches the tests as TypeParam. The fixture is a dependent base inside a typed
// test, so its members cpu and dev have to be written with this->.
template <class T>
class PerToken : public quant_test::Fixture {};
using Types = ::testing::Types<float16, float, bfloat16>;
TYPED_TEST_SUITE(PerToken, Types);

// One row of input with the codes expected in both output types. With given set, scale_out is not
// compared and the test checks instead that the operator wrote nothing there.
struct Example {
  const char* what;
  std::vector<float> x;
  std::optional<float> given;  // the row's scale_in, or computed
  float scale_out;             // computed mode only
  std::vector<int> int8, int4;
};

TYPED_TEST(PerToken, WorkedExamplesInBothModes) {
  using T = TypeParam;
  const float nan = NAN;
  // The edge rows differ by output type. A row of zeros reports the scale 1e-30 instead of 0,
  // which keeps the division defined. With a given scale of 0, a zero element has no defined
  // quotient and codes as 127 in int8 but 0 in int4. A given scale can also be exceeded: int8 then
  // stops at -127, while int4 goes down to -8, as -1.5 * 7 = -10.5 does.
  const std::vector<Example> examples = {
      // 63.5 and 3.5 are ties: to the even 64 and 4.
      {"computed", {1, -2, 0.5f}, std::nullopt, 2, {64, -127, 32}, {4, -7, 2}},
      {"all zeros", {0, -0.0f, 0}, std::nullopt, 1e-30f, {0, 0, 0}, {0, 0, 0}},
      {"the maximum itself", {-3, 3, 1}, std::nullopt, 3, {-127, 127, 42}, {-7, 7, 2}},
      {"NaN: ignored by the maximum, +-127 or 0",
       {nan, 2, -1},
       std::nullopt,
       2,
       {127, 127, -64},
       {0, 7, -4}},
      {"given scale 0", {1, -1, 0, -0.0f}, 0.0f, 0, {127, -127, 127, 127}, {7, -8, 0, 0}},
      {"beyond the given scale",
       {2, -2, -1.5f, 0.5f},
       1.0f,
       0,
       {127, -127, -127, 64},
       {7, -8, -8, 4}},
      {"int4 ties",
       {0.5f, 1.5f, 2.5f, -0.5f, -2.5f},
       7.0f,
       0,
       {9, 27, 45, -9, -45},
       {0, 2, 2, 0, -2}},
      // 3.4998 snaps to the half-precision 3.5 first, then to the even 4
      // (as an int8 code 63; a 2-byte float input is already 3.5).
      {"the half-precision step", {3.4998f}, 7.0f, 0, {std::is_same_v<T, float> ? 63 : 64}, {4}},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.what);
    const auto x = of_floats<T>(e.x);
    const int64_t n = int64_t(x.size());
    std::optional<std::vector<float>> scale_in;
    // One element is enough, since the examples are run with m = 1.
    if (e.given) scale_in = std::vector<float>{*e.given};
    for (Context* ctx : {&this->cpu, &this->dev}) {
      SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
      // Host and device are both held to the literal codes rather than to each other, so a mistake
      // shared by the two paths still shows.
      const Out r8 = run<T, signed char>(*ctx, x, scale_in, 1, n);
      EXPECT_EQ(r8.status, 0);
      EXPECT_EQ(int8_codes(r8.y), e.int8);
      const Out r4 = run<T, int4_t>(*ctx, x, scale_in, 1, n);
      EXPECT_EQ(r4.status, 0);
      EXPECT_EQ(int4_codes(r4.y, n), e.int4);
      for (const Out* r : {&r8, &r4}) {
        if (e.given) {
          // The test buffers start out filled with the byte 0xA5, so a float that nobody wrote
          // reads back as 0xA5A5A5A5.
          EXPECT_TRUE(std::all_of(r->scale_out.begin(), r->scale_out.end(), [](float f) {
            return std::bit_cast<uint32_t>(f) == 0xA5A5A5A5u;
          })) << "scale_out is not written in given-scale mode";
        } else {
          // Compares bits, not values, so the scale has to be the exact float: the 1e-30f of the
          // zero row may not be off by one rounding.
          EXPECT_EQ(std::bit_cast<uint32_t>(r->scale_out[0]), std::bit_cast<uint32_t>(e.scale_out));
        }
      }
    }
  }
}

// Two codes a byte, the even element in the low nibble; rows of n = 3 take
// two bytes each, the second byte's high nibble 0.
TYPED_TEST(PerToken, Int4Packing) {
  using T = TypeParam;
  const auto x = of_floats<T>({1, -2, 0.5f, -7, 7, 3.5f});  // 2 rows of 3
  for (Context* ctx : {&this->cpu, &this->dev}) {
    const Out r = run<T, int4_t>(*ctx, x, std::vector<float>{2, 7}, 2, 3);
    EXPECT_EQ(r.status, 0);
    // Row 0 with scale 2: codes 4 (3.5 to even), -7, 2: bytes 0x94, 0x02.
    // Row 1 with scale 7: -7, 7, 4 (3.5 to even): bytes 0x79, 0x04.
    EXPECT_EQ(r.y, (std::vector<uint8_t>{0x94, 0x02, 0x79, 0x04}));
  }
  // A full byte with a negative code in the high nibble: -2 is 0xE in four bits and 1 is 0x1, so
  // the byte is 0xE1.
  const Out one = run<T, int4_t>(this->cpu, of_floats<T>({1, -2}), std::vector<float>{7}, 1, 2);
  EXPECT_EQ(one.y, (std::vector<uint8_t>{0xE1}));  // codes 1 and -2
}

// With no context there is nowhere to put a report, so the returned status 1 and the unchanged y
// are what can be checked.
TYPED_TEST(PerToken, NullContextWritesNothing) {
  using T = TypeParam;
  T x[1] = {T(1.0f)};
  signed char y[1] = {5};
  float scale[1] = {7};
  EXPECT_EQ(
      (infer_ops::quant2d_per_token<T, float, signed char>(nullptr, x, nullptr, y, scale, 1, 1)),
      1);
  EXPECT_EQ(y[0], 5);
}

// The regions in their order, each reported at its line; y is validated for
// the bytes written (m * ceil(n / 2) for int4), scale_out only without
// scale_in.
TYPED_TEST(PerToken, ChecksInOrder) {
  using T = TypeParam;
  for (Context* ctx : {&this->cpu, &this->dev}) {
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    // Sized for the valid shape, 3 rows of 4, so that each case below departs from a good call in
    // one respect.
    Buf<T> x(*ctx, 12);
    Buf<signed char> y(*ctx, 12);
    Buf<float> in(*ctx, 3), out(*ctx, 3);
    // A call that must be refused, with the line and the argument name its single report has to
    // carry.
    struct Bad {
      int line;
      const char* name;
      const T* x;
      const float* in;
      signed char* y;
      float* out;
      int64_t m, n;
    };
    // A row count of 0 or a negative n is reported against x, the first region checked, although
    // the pointer itself is good. The last case reaches the check of scale_out because a null
    // scale_in selects the mode that writes it.
    const Bad cases[] = {
        {244, "x", nullptr, in.get(), y.get(), out.get(), 3, 4},
        {244, "x", x.get(), in.get(), y.get(), out.get(), 0, 4},
        {244, "x", x.get(), in.get(), y.get(), out.get(), 3, -4},
        {245, "y", x.get(), in.get(), nullptr, out.get(), 3, 4},
        {249, "scale_out", x.get(), nullptr, y.get(), nullptr, 3, 4},  // both scales null
    };
    for (const Bad& b : cases) {
      SCOPED_TRACE(b.name);
      diag::clear(ctx);
      EXPECT_EQ((infer_ops::quant2d_per_token<T, float, signed char>(ctx, b.x, b.in, b.y, b.out,
                                                                     b.m, b.n)),
                1);
      op_test::expect_report(op_test::only_report(ctx), "invalid_memory", kFile, b.line, {b.name});
    }
    // A scale_in out of the device's memory, where the map can tell.
    if (ctx == &this->dev) {
      // Three floats need 12 bytes, but from 0x95FFFFFC just 4 are left before 0x96000000. The
      // null scale_out in this call is no error, since scale_in is present.
      diag::clear(ctx);
      const auto* stray =
          reinterpret_cast<const float*>(0x95FFFFFCu);  // across the L3 window's end
      EXPECT_EQ((infer_ops::quant2d_per_token<T, float, signed char>(ctx, x.get(), stray, y.get(),
                                                                     nullptr, 3, 4)),
                1);
      op_test::expect_report(op_test::only_report(ctx), "invalid_memory", kFile, 247, {"scale_in"});
    }
    diag::clear(ctx);
    // Each size fits in an int64_t, but their product is 2^80 and does not. It has to be refused
    // as a shape, at the same line as the check of x, before a wrapped product could pass as a
    // small region.
    const int64_t huge = int64_t(1) << 40;
    EXPECT_EQ((infer_ops::quant2d_per_token<T, float, signed char>(ctx, x.get(), in.get(), y.get(),
                                                                   out.get(), huge, huge)),
              1);
    op_test::expect_report(op_test::only_report(ctx), "invalid_shape", kFile, 244,
                           {std::to_string(huge), std::to_string(huge)});
    // After all the refused calls, y and scale_out must still hold their initial fill.
    EXPECT_TRUE(y.untouched() && out.untouched());
  }
  EXPECT_TRUE(launch_spy::launches().empty());
}

// RYX2 has no path: status 4 after the regions, 1 when a region fails. Its
// int4 y is validated for m * ceil(n / 2) bytes: a y that ends exactly at
// the end of the L3 window passes.
TYPED_TEST(PerToken, Ryx2AndTheInt4Region) {
  using T = TypeParam;
  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  Buf<T> x(ryx2, 12);
  Buf<float> out(ryx2, 3);
  const uintptr_t l3_end = 0xC4000000u;
  // An address, not an allocation: 0xC4000000 - 6. That works because the call ends with status 4
  // and never writes through it. Counting one byte per int4 element would ask for 12 bytes and
  // fail this call at the check of y.
  auto* y4 = reinterpret_cast<int4_t*>(l3_end - 3 * 2);  // 3 rows of 2 bytes (n = 4)
  EXPECT_EQ((infer_ops::quant2d_per_token<T, float, int4_t>(&ryx2, x.get(), nullptr, y4, out.get(),
                                                            3, 4)),
            4);
  op_test::expect_report(op_test::only_report(&ryx2), "unimplement", kFile, 268);
  diag::clear(&ryx2);
  // The same address with int8 output: 3 rows of 4 bytes reach 6 bytes past the end of the window,
  // so the region check answers with 1 before the missing path can answer with 4.
  auto* y8 = reinterpret_cast<signed char*>(l3_end - 3 * 2);  // int8 needs 12 bytes
  EXPECT_EQ((infer_ops::quant2d_per_token<T, float, signed char>(&ryx2, x.get(), nullptr, y8,
                                                                 out.get(), 3, 4)),
            1);
  op_test::expect_report(op_test::only_report(&ryx2), "invalid_memory", kFile, 245, {"y"});
  EXPECT_TRUE(out.untouched());
  // These two device types have no path either, here shown with a given scale: the regions pass
  // and the call ends at the same line as on RYX2.
  for (DeviceType type : {RYX4, RYX5}) {
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    Buf<T> x3(RYX3, 12);
    Buf<signed char> y(RYX3, 12);
    Buf<float> in(RYX3, 3);
    EXPECT_EQ((infer_ops::quant2d_per_token<T, float, signed char>(&ctx, x3.get(), in.get(),
                                                                   y.get(), nullptr, 3, 4)),
              4);
    op_test::expect_report(op_test::last_report(&ctx), "unimplement", kFile, 268);
    EXPECT_TRUE(y.untouched());
  }
}

TYPED_TEST(PerToken, TraceEndsWithTheL3Size) {
  using T = TypeParam;
  // Raises the debug level so that the call leaves a trace. The trace shows pointers by the memory
  // they lie in, with NULL for the absent scale_in, and sizes as numbers.
  this->dev._max_debug_level = 1;
  Buf<T> x(this->dev, 6);
  // Two rows of three int4 codes take 2 * 2 = 4 bytes.
  Buf<uint8_t> y(this->dev, 4);
  Buf<float> out(this->dev, 2);
  EXPECT_EQ((infer_ops::quant2d_per_token<T, float, int4_t>(
                &this->dev, x.get(), nullptr, reinterpret_cast<int4_t*>(y.get()), out.get(), 2, 3)),
            0);
  ASSERT_FALSE(diag::traces(&this->dev).empty());
  EXPECT_EQ(diag::traces(&this->dev).back(),
            "quant2d_per_token<" + std::string(infer_ops::fw::type_name<T>()) +
                ", float, int4_t>(\"GM\", \"NULL\", \"GM\", \"GM\", 2, 3, " +
                ("l3_size=" + std::to_string(this->dev._l3_mgr._size)) + ")");
}

// Spells a computed-scale kernel as the launch spy records it. The family "_midm" with rest ",
// 1536, 4" for float and int4_t gives "ryx3::infer_quant2d_midm<float, float, int4_t, 1536, 4>";
// an empty family and rest give the general kernel.
std::string kernel(const std::string& family, const std::string& t, const std::string& ty,
                   const std::string& rest) {
  return "ryx3::infer_quant2d" + family + "<" + t + ", float, " + ty + rest + ">";
}

// Computed scales: quant2d's ladder, with two clusters. Given scales: one
// launch of the given-scale kernel whatever the shape.
TYPED_TEST(PerToken, KernelFollowsTheModeAndTheShape) {
  using T = TypeParam;
  const std::string t = infer_ops::fw::type_name<T>();
  const bool f32 = std::is_same_v<T, float>;
  // The last template argument of the ladder's kernels depends on the input type: 4, 8 and 32 for
  // float, against 1, 4 and 16 for the 2-byte types.
  const std::string k1 = f32 ? "4" : "1", k2 = f32 ? "8" : "4", k4 = f32 ? "32" : "16";
  this->dev._ncluster = 2;
  struct Choice {
    int64_t m, n;
    std::string family, rest;
  };
  // The shapes sit on both sides of the switches: m = 1536 and 1537 at n = 1536 separate midm from
  // bigm, n = 1536 and 1537 separate the first two widths, and n = 24576 and 24577 separate the
  // last width from the general kernel. A single row takes smallm even at n = 30000.
  const Choice choices[] = {
      {1, 30000, "_smallm", ""},
      {2, 7, "_midm", ", 1536, " + k1},
      {1536, 1536, "_midm", ", 1536, " + k1},
      {1537, 1536, "_bigm", ", 1536, " + k1},
      {3, 1537, "_bigm", ", 6144, " + k2},
      {3, 24576, "_bigm", ", 24576, " + k4},
      {3, 24577, "", ""},
  };
  for (bool int4 : {false, true}) {
    const std::string ty = int4 ? "int4_t" : "signed char";
    for (const Choice& c : choices) {
      for (bool given : {false, true}) {
        SCOPED_TRACE(ty + " m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) +
                     (given ? " given" : ""));
        Buf<T> x(this->dev, size_t(c.m * c.n));
        // One byte per element is enough for both output types; int4 leaves the rest unused.
        Buf<uint8_t> y(this->dev, size_t(c.m * c.n));
        Buf<float> in(this->dev, size_t(c.m)), out(this->dev, size_t(c.m));
        launch_spy::clear();
        const int st = int4 ? infer_ops::quant2d_per_token<T, float, int4_t>(
                                  &this->dev, x.get(), given ? in.get() : nullptr,
                                  reinterpret_cast<int4_t*>(y.get()), out.get(), c.m, c.n)
                            : infer_ops::quant2d_per_token<T, float, signed char>(
                                  &this->dev, x.get(), given ? in.get() : nullptr,
                                  reinterpret_cast<signed char*>(y.get()), out.get(), c.m, c.n);
        ASSERT_EQ(st, 0);
        // One launch also holds for the computed scales here, as the largest m is 1537 and two
        // clusters allow 2 * 16384 rows in a launch.
        ASSERT_EQ(launch_spy::launches().size(), 1u);
        const launch_spy::Launch& l = launch_spy::launches()[0];
        EXPECT_EQ(l.kernel,
                  given ? "ryx3::infer_quant2d_per_token_input_scale<" + t + ", float, " + ty + ">"
                        : kernel(c.family, t, ty, c.rest));
        EXPECT_EQ(l.clusters, 2);
        EXPECT_EQ(l.cores, 64);
        // (x, y, scale_out, rows, n) or (x, scale_in, y, rows, n), eight bytes each.
        EXPECT_EQ(l.at<const void*>(0), x.get());
        // Both argument blocks have three pointers and two sizes, but the second and third slots
        // differ: y and scale_out for computed scales, scale_in and y for given ones.
        EXPECT_EQ(l.at<const void*>(8), given ? static_cast<void*>(in.get()) : y.get());
        EXPECT_EQ(l.at<const void*>(16), given ? static_cast<void*>(y.get()) : out.get());
        EXPECT_EQ(l.at<int64_t>(24), c.m);
        EXPECT_EQ(l.at<int64_t>(32), c.n);
        // Five arguments of eight bytes, so nothing is passed beyond those compared above.
        EXPECT_EQ(l.block.size(), 40u);
        // The buffers belong to this iteration, so the launch has to finish before they go out of
        // scope.
        EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
      }
    }
  }
}

// Computed scales go in launches of at most _ncluster * 16384 rows; each
// starts at its first row of x, y (ceil(n / 2) bytes a row in int4) and
// scale_out. Given scales take one launch for any m.
TYPED_TEST(PerToken, ChunksOfRows) {
  using T = TypeParam;
  this->dev._ncluster = 1;
  // An odd n makes the int4 row stride differ from n / 2: a chunk that advanced y by 2 bytes a row
  // instead of 3 would be caught.
  const int64_t n = 5;
  for (bool int4 : {false, true}) {
    // Both sizes leave a last chunk of a single row, after one full chunk and after two.
    for (int64_t m : {int64_t(16385), int64_t(2 * 16384 + 1)}) {
      SCOPED_TRACE(std::string(int4 ? "int4" : "int8") + " m=" + std::to_string(m));
      const int64_t rb = int4 ? 3 : n;
      const auto x = quant_test::seeded<T>(size_t(m * n), 5, n);
      Buf<T> bx(this->dev, x.size());
      Buf<uint8_t> y(this->dev, size_t(m * rb));
      Buf<float> out(this->dev, size_t(m));
      bx.put(x);
      launch_spy::clear();
      const int st = int4 ? infer_ops::quant2d_per_token<T, float, int4_t>(
                                &this->dev, bx.get(), nullptr, reinterpret_cast<int4_t*>(y.get()),
                                out.get(), m, n)
                          : infer_ops::quant2d_per_token<T, float, signed char>(
                                &this->dev, bx.get(), nullptr,
                                reinterpret_cast<signed char*>(y.get()), out.get(), m, n);
      ASSERT_EQ(st, 0);
      // Rounds up: m = 16385 gives 2 launches, and m = 32769 gives 49152 / 16384 = 3.
      const size_t launches = size_t((m + 16383) / 16384);
      ASSERT_EQ(launch_spy::launches().size(), launches);
      for (size_t k = 0; k < launches; ++k) {
        const launch_spy::Launch& l = launch_spy::launches()[k];
        // The first row of chunk k. For k = 2 at m = 32769 this is row 32768: x has advanced by
        // 163840 elements, an int4 y by 98304 bytes, scale_out by 32768 floats, and one row is
        // left.
        const int64_t o = int64_t(k) * 16384;
        EXPECT_EQ(l.at<const T*>(0), bx.get() + o * n);
        EXPECT_EQ(l.at<const uint8_t*>(8), y.get() + o * rb);
        EXPECT_EQ(l.at<const float*>(16), out.get() + o);
        EXPECT_EQ(l.at<int64_t>(24), std::min<int64_t>(16384, m - o));
      }
      // The host codes the whole matrix in one call, so equality also shows that the chunks join
      // without a gap or an overlap.
      const Out want = int4 ? run<T, int4_t>(this->cpu, x, std::nullopt, m, n)
                            : run<T, signed char>(this->cpu, x, std::nullopt, m, n);
      EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
      EXPECT_EQ(y.read(), want.y);
      EXPECT_EQ(bits_of(out.read()), bits_of(want.scale_out));
      // Given scales: one launch.
      Buf<float> in(this->dev, size_t(m));
      launch_spy::clear();
      ASSERT_EQ((infer_ops::quant2d_per_token<T, float, signed char>(
                    &this->dev, bx.get(), in.get(), reinterpret_cast<signed char*>(y.get()),
                    nullptr, m, n)),
                0);
      EXPECT_EQ(launch_spy::launches().size(), 1u);
      EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
    }
  }
}

TYPED_TEST(PerToken, RefusedGeometryAndLaunchFailures) {
  using T = TypeParam;
  // One row more than a cluster takes in a launch, so with one cluster the computed-scale mode
  // needs two launches and a fault can be aimed at the second.
  const int64_t m = 16385, n = 2;
  Buf<T> x(this->dev, size_t(m * n));
  Buf<signed char> y(this->dev, size_t(m * n));
  Buf<float> in(this->dev, size_t(m)), out(this->dev, size_t(m));
  auto call = [&](bool given) {
    return infer_ops::quant2d_per_token<T, float, signed char>(
        &this->dev, x.get(), given ? in.get() : nullptr, y.get(), out.get(), m, n);
  };
  // No clusters: the computed-scale loop could never advance.
  for (int units : {0, -3}) {
    diag::clear(&this->dev);
    this->dev._ncluster = units;
    EXPECT_EQ(call(false), 2);
    op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", kFile, 230,
                           {std::to_string(RYX_ERROR_INVALID_VALUE)});
    // The diagnostics still hold the report of the computed-scale call above, which is why the
    // next line looks at the last report instead of expecting a single one.
    EXPECT_EQ(call(true), 2);  // the runtime refuses the configuration
    EXPECT_EQ(op_test::last_report(&this->dev).line, 189);
  }
  EXPECT_TRUE(launch_spy::launches().empty());
  this->dev._ncluster = 1;
  // A fault to inject and its expected outcome: skip is how many passes through the point succeed
  // first, and started is how many launches were recorded by the time the call gave up.
  struct Failure {
    int point, skip;
    bool given;
    int line;
    size_t started;
  };
  // The given-scale mode has one launch, so its faults hit at once and nothing starts. In the
  // computed-scale mode, an argument fault after one success still falls within the first launch,
  // so none starts; a launch fault after one success stops the second chunk when the first has
  // already started.
  for (const Failure& f :
       {Failure{RYX_FAULT_CONFIG, 0, true, 189, 0}, Failure{RYX_FAULT_LAUNCH, 0, true, 189, 0},
        Failure{RYX_FAULT_ARGUMENT, 1, false, 230, 0},
        Failure{RYX_FAULT_LAUNCH, 1, false, 230, 1}}) {
    SCOPED_TRACE("line " + std::to_string(f.line) + " point " + std::to_string(f.point));
    diag::clear(&this->dev);
    launch_spy::clear();
    ryx_inject_fault(f.point, RYX_ERROR_OUT_OF_MEMORY, f.skip);
    EXPECT_EQ(call(f.given), 2);
    op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", kFile, f.line,
                           {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
    EXPECT_EQ(launch_spy::launches().size(), f.started);
    // Clears whatever the injection left armed, so that it cannot hit the wait below or the next
    // case.
    op_test::disarm_faults();
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
}

// Rows coded against their own maxima, which every element approaches: the
// products come within a rounding of +-127 (int8) or +-7 (int4) and must
// code as the host's clamped rule does.
template <class T, class TY>
void expect_crowded_rows_as_host(Context& cpu, Context& dev) {
  // By the ladder above, the two row lengths use kernels of different widths: 256 is below 1536,
  // and 4100 lies between 1536 and 6144.
  for (auto [m, n] : {std::pair<int64_t, int64_t>{700, 256}, {40, 4100}}) {
    SCOPED_TRACE(std::string(kInt4<TY> ? "int4" : "int8") + " n=" + std::to_string(n));
    const auto x = quant_test::crowding<T>(size_t(m * n), size_t(n), 22);
    const Out host = run<T, TY>(cpu, x, std::nullopt, m, n);
    const Out d = run<T, TY>(dev, x, std::nullopt, m, n);
    // Both statuses are asserted first, because the buffers of a refused call would still hold the
    // same fill and compare as equal.
    ASSERT_EQ(host.status, 0);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.y, host.y);
    EXPECT_EQ(bits_of(d.scale_out), bits_of(host.scale_out));
  }
}
TYPED_TEST(PerToken, CodesOfRowsThatCrowdTheirMaximum) {
  expect_crowded_rows_as_host<TypeParam, signed char>(this->cpu, this->dev);
  expect_crowded_rows_as_host<TypeParam, int4_t>(this->cpu, this->dev);
}

// Every kernel, the never-launched ones included, through its stub on
// geometries the operator never uses, gives the host path's results.
template <class T, class TY>
void check_every_kernel(Context& cpu, Context& dev) {
  using namespace ryx3;
  constexpr bool f32 = std::is_same_v<T, float>;
  // The widths 1536, 6144, 12288 and 24576 pair with K1 to K4. The test of the kernel choice names
  // three of these values; K3, for 12288, appears only here.
  constexpr int K1 = f32 ? 4 : 1, K2 = f32 ? 8 : 4, K3 = f32 ? 16 : 8, K4 = f32 ? 32 : 16;
  using Stub = int (*)(const T*, TY*, float*, long, long);
  // One pointer type fits all the computed-scale kernels, so a table can drive them. The
  // given-scale kernel takes scale_in as well and long long sizes, and is called separately below.
  const std::pair<const char*, Stub> stubs[] = {
      {"smallm", __device_stub__infer_quant2d_smallm<T, float, TY>},
      {"midm 1536", __device_stub__infer_quant2d_midm<T, float, TY, 1536, K1>},
      {"midm 6144", __device_stub__infer_quant2d_midm<T, float, TY, 6144, K2>},
      {"midm 12288", __device_stub__infer_quant2d_midm<T, float, TY, 12288, K3>},
      {"midm 24576", __device_stub__infer_quant2d_midm<T, float, TY, 24576, K4>},
      {"bigm 1536", __device_stub__infer_quant2d_bigm<T, float, TY, 1536, K1>},
      {"bigm 6144", __device_stub__infer_quant2d_bigm<T, float, TY, 6144, K2>},
      {"bigm 12288", __device_stub__infer_quant2d_bigm<T, float, TY, 12288, K3>},
      {"bigm 24576", __device_stub__infer_quant2d_bigm<T, float, TY, 24576, K4>},
      {"general", __device_stub__infer_quant2d<T, float, TY>},
  };
  // The row lengths include 1536, the smallest width; 777, which leaves a padding nibble in int4;
  // and 30001, which is longer than the largest width, so the kernels named for a width must also
  // cope with rows beyond it.
  for (auto [m, n] : {std::pair<int64_t, int64_t>{5, 1536}, {20, 777}, {2, 30001}}) {
    const auto x = quant_test::seeded<T>(size_t(m * n), 13, n);
    std::vector<float> given(static_cast<size_t>(m));
    // Scales from 0.5 to 6.5 that differ between neighbouring rows, so a kernel that took the
    // scale of the wrong row would give other codes.
    for (int64_t r = 0; r < m; ++r) given[size_t(r)] = 0.5f + float(r % 7);
    const Out computed = run<T, TY>(cpu, x, std::nullopt, m, n);
    const Out scaled = run<T, TY>(cpu, x, given, m, n);
    Buf<T> bx(dev, x.size());
    Buf<float> bin(dev, size_t(m));
    bx.put(x);
    bin.put(given);
    // From a single core, through an uneven 3 x 5, to 128 cores for as few as 2 rows, so the split
    // of the work must also hold when there are more cores than rows.
    for (auto [clusters, cores] : {std::pair{1, 1}, {3, 5}, {2, 64}}) {
      const std::string g = " geometry " + std::to_string(clusters) + "x" + std::to_string(cores) +
                            " m=" + std::to_string(m) + " n=" + std::to_string(n);
      for (const auto& [what, stub] : stubs) {
        SCOPED_TRACE(what + g);
        // Fresh buffers for each stub, so that results left by the previous kernel cannot pass for
        // those of this one.
        Buf<uint8_t> y(dev, size_t(m * row_bytes<TY>(n)));
        Buf<float> out(dev, size_t(m));
        // Calling a stub directly bypasses the operator, so the geometry has to be configured on
        // the stream before each call.
        ASSERT_EQ(ryx_launch_config(clusters, cores, dev.ryx_stream), 0);
        ASSERT_EQ(stub(bx.get(), reinterpret_cast<TY*>(y.get()), out.get(), long(m), long(n)), 0);
        ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
        EXPECT_EQ(y.read(), computed.y);
        EXPECT_EQ(bits_of(out.read()), bits_of(computed.scale_out));
      }
      SCOPED_TRACE("input_scale" + g);
      Buf<uint8_t> y(dev, size_t(m * row_bytes<TY>(n)));
      ASSERT_EQ(ryx_launch_config(clusters, cores, dev.ryx_stream), 0);
      const int st = __device_stub__infer_quant2d_per_token_input_scale<T, float, TY>(
          bx.get(), bin.get(), reinterpret_cast<TY*>(y.get()), (long long)m, (long long)n);
      ASSERT_EQ(st, 0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      EXPECT_EQ(y.read(), scaled.y);
    }
  }
}

// Int8 and int4 are separate instantiations of the kernels, so both are run for each input type.
TYPED_TEST(PerToken, EveryKernelMatchesTheHostThroughItsStub) {
  check_every_kernel<TypeParam, signed char>(this->cpu, this->dev);
  check_every_kernel<TypeParam, int4_t>(this->cpu, this->dev);
}

}  // namespace quant2d_per_token_test
