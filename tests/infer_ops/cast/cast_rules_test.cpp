// The element rules of cast, one table of (pair, input bits, mode, expected
// bits). The process runs under one combination of the float16 mode and the
// bfloat16 round mode (set by its CTest entry); rows that depend on a mode
// name the one they hold for. Each row runs on a CPU context in the plain
// mode and in RYX3 emulation, as it applies, and the emulation rows also on
// the simulated RYX3 device wherever the pair converts there.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/elem_types.h"
#include "infer_ops/cast.h"
#include "ryx/runtime.h"
#include "ryxapi/context.h"

namespace {

using namespace quarn::ryx::api;

enum class Num { Plain, Ryx3, Both };       // which host numerics the row holds for
enum class F16 { Any, Flush, Keep };        // float16 mode: "ryx2" flushes subnormals, "ryx3" keeps them
enum class Round { Any, Even, Away };       // bfloat16 round mode: "rne" or "rn"

struct Row {
  const char* pair;
  uint64_t in;
  Num num;
  uint64_t out;
  F16 f16 = F16::Any;
  Round round = Round::Any;
};

constexpr uint64_t F(float v) { return std::bit_cast<uint32_t>(v); }
constexpr uint64_t D(double v) { return std::bit_cast<uint64_t>(v); }
constexpr uint64_t I8(int v) { return uint8_t(v); }
constexpr uint64_t I16(int v) { return uint16_t(v); }
constexpr uint64_t I32(long v) { return uint32_t(v); }
constexpr uint64_t I64(long v) { return uint64_t(v); }
constexpr uint64_t kNaN = 0x7FC00000, kNegNaN = 0xFFC00000, kInf = 0x7F800000, kNegInf = 0xFF800000;
constexpr uint64_t kDNaN = 0x7FF8000000000000;
constexpr long k2p31 = 1L << 31, k2p32 = 1L << 32;

constexpr Num P = Num::Plain, R = Num::Ryx3, B = Num::Both;

const Row kRows[] = {
    // Target float.
    {"float->float", 0x7FA00001, B, 0x7FA00001},  // NaN payload kept
    {"float->float", F(-0.0f), B, F(-0.0f)},
    {"float16->float", 0x7C01, B, 0x7FC02000},  // payload shifted, quieted
    {"float16->float", 0x0001, B, F(0x1p-24f)},
    {"float16->float", 0xFC00, B, kNegInf},
    {"bfloat16->float", 0x3F81, B, 0x3F810000},
    {"int->float", I32(16777217), B, F(16777216.0f)},
    {"int64_t->float", I64(k2p32 + 5), B, F(5.0f)},
    {"int64_t->float", I64(k2p31), B, F(-2147483648.0f)},
    {"double->float", D(0x1.ffffffp+127), B, kInf},  // 2^128 - 2^103 rounds up
    {"double->float", D(0x1.fffffeffffp+127), B, F(0x1.fffffep+127f)},
    {"double->float", D(-0x1p-140), B, F(-0x1p-140f)},  // gradual underflow
    {"double->float", D(0x1p-150), B, F(0.0f)},          // a tie, to even
    {"bool->float", 1, B, F(1.0f)},
    {"uint8_t->float", 255, B, F(255.0f)},
    // Target double.
    {"int->double", I32(16777217), B, D(16777216.0)},  // through float
    {"int64_t->double", I64((1L << 53) + 1), B, D(0x1p53)},
    {"float->double", 0x7F800001, B, 0x7FF8000020000000},  // signalling NaN quieted
    {"float16->double", 0x3555, B, D(0x1.554p-2)},
    {"bool->double", 1, B, D(1.0)},
    {"int8_t->double", I8(-128), B, D(-128.0)},
    {"double->double", 0x7FF0000000000001, B, 0x7FF0000000000001},
    // Target float16.
    {"float->float16", F(65519.0f), B, 0x7BFF},
    {"float->float16", F(65520.0f), B, 0x7C00},
    {"float->float16", kNegNaN, B, 0xFE00},
    {"float->float16", F(1.0f + 0x1p-11f), B, 0x3C00},  // tie to even
    {"float->float16", F(1.0f + 0x3p-11f), B, 0x3C02},
    {"float->float16", F(0x1p-24f), B, 0x0001, F16::Keep},
    {"float->float16", F(0x1p-24f), B, 0x0000, F16::Flush},
    {"float->float16", F(-0x1p-24f), B, 0x8000, F16::Flush},
    {"float->float16", F(0x1.ffcp-15f), B, 0x0400},  // 1023.5 units: up to the smallest normal
    {"float16->float16", 0x0001, B, 0x0000, F16::Flush},
    {"float16->float16", 0x0001, B, 0x0001, F16::Keep},
    {"float16->float16", 0x7C01, B, 0x7E00},
    {"float16->float16", 0xFC01, B, 0xFE00},
    {"float16->float16", 0x3C00, B, 0x3C00},
    {"int->float16", I32(2049), B, 0x6800},
    {"int->float16", I32(65520), B, 0x7C00},
    {"int16_t->float16", I16(2049), B, 0x6800},
    {"int16_t->float16", I16(-32768), B, 0xF800},
    {"int64_t->float16", I64(k2p32 + 3), B, 0x4200},
    {"double->float16", D(65519.998046875), B, 0x7C00},  // two roundings
    {"bool->float16", 1, B, 0x3C00},
    {"bfloat16->float16", 0x3380, B, 0x0001, F16::Keep},
    // Target bfloat16.
    {"float->bfloat16", 0x3F808000, P, 0x3F80, F16::Any, Round::Even},
    {"float->bfloat16", 0x3F808000, P, 0x3F81, F16::Any, Round::Away},
    {"float->bfloat16", 0x3F808000, R, 0x3F81},
    {"float->bfloat16", 0x3F818000, B, 0x3F82},
    {"float->bfloat16", 0xFFC00001, B, 0x7FC0},
    {"float->bfloat16", 0x7F7FFFFF, B, 0x7F80},
    {"bfloat16->bfloat16", 0xFFC1, B, 0x7FC0},
    {"bfloat16->bfloat16", 0x0001, B, 0x0001},
    {"bfloat16->bfloat16", 0xFF80, B, 0xFF80},
    {"int16_t->bfloat16", I16(257), P, 0x4380, F16::Any, Round::Even},
    {"int16_t->bfloat16", I16(257), R, 0x4381},
    {"int->bfloat16", I32((1 << 24) + (1 << 16) + 1), P, 0x4B80, F16::Any, Round::Even},
    {"int->bfloat16", I32((1 << 24) + (1 << 16) + 1), R, 0x4B81},
    {"double->bfloat16", D(1.0 + 0x1p-8 + 0x1p-30), P, 0x3F80, F16::Any, Round::Even},
    {"double->bfloat16", D(1.0 + 0x1p-8 + 0x1p-30), R, 0x3F81},
    {"float16->bfloat16", 0x0001, B, 0x3380},  // a float16 subnormal becomes normal
    {"int64_t->bfloat16", I64(k2p32 + 1), B, 0x3F80},
    {"bool->bfloat16", 1, B, 0x3F80},
    {"uint8_t->bfloat16", 255, B, 0x437F},  // every uint8 is exact
    // Target bool.
    {"float->bool", kNaN, B, 1},
    {"float->bool", F(-0.0f), B, 0},
    {"float->bool", 0x00000001, B, 1},
    {"float16->bool", 0x7E00, B, 1},
    {"float16->bool", 0x8000, B, 0},
    {"float16->bool", 0x0001, B, 1},
    {"bfloat16->bool", 0x7FC0, B, 0},  // a threshold test: NaN is not above it
    {"bfloat16->bool", 0x3586, B, 0},
    {"bfloat16->bool", 0x3587, B, 1},
    {"bfloat16->bool", 0xB587, B, 1},
    {"bfloat16->bool", 0x33D6, B, 0},  // 1e-7
    {"bfloat16->bool", 0x3F80, B, 1},
    {"double->bool", D(1e-50), B, 0},
    {"double->bool", D(0x1p-149), B, 1},
    {"double->bool", kDNaN, B, 1},
    {"int64_t->bool", I64(k2p32), B, 0},
    {"int64_t->bool", I64(k2p32 + 1), B, 1},
    {"int->bool", I32(-5), B, 1},
    {"uint8_t->bool", 0, B, 0},
    // Target int8.
    {"float->int8_t", F(200.0f), P, I8(-56)},
    {"float->int8_t", F(200.0f), R, I8(127)},
    {"float->int8_t", F(200.5f), P, I8(-56)},
    {"float->int8_t", kInf, P, 0},
    {"float->int8_t", kInf, R, I8(127)},
    {"float->int8_t", kNegInf, P, 0},
    {"float->int8_t", kNegInf, R, I8(-128)},
    {"float->int8_t", F(-200.7f), P, I8(56)},
    {"float->int8_t", F(-200.7f), R, I8(-128)},
    {"float->int8_t", F(3e9f), P, 0},
    {"float->int8_t", F(3e9f), R, I8(127)},
    {"float->int8_t", F(-0.9f), B, 0},
    {"float->int8_t", F(126.9f), B, I8(126)},
    {"float16->int8_t", 0x5A40, P, I8(-56)},  // 200
    {"float16->int8_t", 0x5A40, R, I8(127)},
    {"bfloat16->int8_t", 0x4348, P, I8(-56)},
    {"bfloat16->int8_t", 0x4348, R, I8(127)},
    {"double->int8_t", D(-128.9), B, I8(-128)},
    {"double->int8_t", D(127.9), B, I8(127)},
    {"int16_t->int8_t", I16(300), P, I8(44)},
    {"int16_t->int8_t", I16(300), R, I8(127)},
    {"int16_t->int8_t", I16(-300), P, I8(-44)},
    {"int16_t->int8_t", I16(-300), R, I8(-128)},
    {"int->int8_t", I32(128), P, I8(-128)},
    {"int->int8_t", I32(128), R, I8(127)},
    {"int64_t->int8_t", I64(k2p32 - 1), B, I8(-1)},  // the low 32 bits only
    {"int64_t->int8_t", I64(k2p31), P, 0},
    {"int64_t->int8_t", I64(k2p31), R, I8(-128)},
    {"int64_t->int8_t", I64(1L << 40), B, 0},
    {"int64_t->int8_t", I64(1000), R, I8(127)},
    {"uint8_t->int8_t", 200, P, I8(-56)},
    {"uint8_t->int8_t", 200, R, I8(127)},
    {"bool->int8_t", 1, B, 1},
    // Target uint8.
    {"float->uint8_t", F(-1.5f), P, 255},
    {"float->uint8_t", F(-1.5f), R, 0},
    {"float->uint8_t", F(300.5f), P, 44},
    {"float->uint8_t", F(300.0f), R, 255},
    {"float->uint8_t", kInf, B, 0},  // the truncation comes first, even when saturating
    {"float->uint8_t", kNegInf, B, 0},
    {"float->uint8_t", F(3e9f), B, 0},
    {"float->uint8_t", kNaN, B, 0},
    {"float->uint8_t", F(0.99f), B, 0},
    {"float16->uint8_t", 0x5CB0, P, 44},  // 300
    {"float16->uint8_t", 0x5CB0, R, 255},
    {"bfloat16->uint8_t", 0xBFC0, P, 255},  // -1.5
    {"bfloat16->uint8_t", 0xBFC0, R, 0},
    {"double->uint8_t", D(255.9), B, 255},
    {"double->uint8_t", D(2147483647.0), R, 0},  // 2^31 once rounded to float
    {"int8_t->uint8_t", I8(-1), P, 255},
    {"int8_t->uint8_t", I8(-1), R, 0},
    {"int8_t->uint8_t", I8(-128), P, 128},
    {"int16_t->uint8_t", I16(256), P, 0},
    {"int16_t->uint8_t", I16(256), R, 255},
    {"int->uint8_t", I32(-1), P, 255},
    {"int->uint8_t", I32(-1), R, 0},
    {"int64_t->uint8_t", I64(k2p32 - 1), P, 255},
    {"int64_t->uint8_t", I64(k2p32 - 1), R, 0},
    {"int64_t->uint8_t", I64(k2p32 + 5), B, 5},
    {"bool->uint8_t", 1, B, 1},
    // Target int16.
    {"float->int16_t", F(40000.5f), B, I16(-25536)},
    {"float->int16_t", kNaN, B, 0},
    {"float->int16_t", F(3e9f), B, 0},
    {"float->int16_t", kNegInf, B, 0},
    {"float16->int16_t", 0x7BFF, B, I16(-32)},  // 65504 wraps
    {"bfloat16->int16_t", 0x4780, B, 0},       // 65536
    {"double->int16_t", D(-32768.9), B, I16(-32768)},
    {"int->int16_t", I32(32768), B, I16(-32768)},
    {"int->int16_t", I32(65536), B, 0},
    {"int64_t->int16_t", I64(k2p32 + 7), B, 7},
    {"int8_t->int16_t", I8(-1), B, I16(-1)},
    {"uint8_t->int16_t", 255, B, 255},
    {"bool->int16_t", 1, B, 1},
    // Target int32.
    {"float->int", F(3e9f), B, I32(INT32_MIN)},
    {"float->int", F(-2147483648.0f), B, I32(INT32_MIN)},
    {"float->int", F(2147483520.0f), B, I32(2147483520)},
    {"float->int", kNaN, B, I32(INT32_MIN)},
    {"float->int", F(-1.9f), B, I32(-1)},
    {"float16->int", 0xFC00, B, I32(INT32_MIN)},
    {"bfloat16->int", 0xC2F7, B, I32(-123)},  // -123.5
    {"double->int", D(16777217.0), B, I32(16777216)},
    {"double->int", D(2147483647.0), B, I32(INT32_MIN)},
    {"int64_t->int", I64(k2p32 + 5), B, 5},
    {"int64_t->int", I64(-1), B, I32(-1)},
    {"int16_t->int", I16(-2), B, I32(-2)},
    {"uint8_t->int", 255, B, 255},
    {"bool->int", 0, B, 0},
    {"bool->int", 1, B, 1},
    // Target int64.
    {"float->int64_t", F(3e9f), B, I64(-2147483648L)},  // a 32-bit truncation
    {"float->int64_t", F(-5.5f), B, I64(-5)},
    {"float16->int64_t", 0xFC00, B, I64(-2147483648L)},
    {"float16->int64_t", 0xD640, B, I64(-100)},
    {"bfloat16->int64_t", 0x4F80, B, I64(-2147483648L)},  // 2^32
    {"double->int64_t", D(3e9), B, I64(3000000000L)},
    {"double->int64_t", D(1e19), B, I64(INT64_MIN)},
    {"double->int64_t", D(-0x1p63), B, I64(INT64_MIN)},
    {"double->int64_t", kDNaN, B, I64(INT64_MIN)},
    {"double->int64_t", D(0x1p62), B, I64(1L << 62)},
    {"int->int64_t", I32(-7), B, I64(-7)},
    {"uint8_t->int64_t", 200, B, 200},
    {"bool->int64_t", 1, B, 1},
};

// Converts one element on a context, by bit patterns.
using Runner = std::function<uint64_t(Context*, uint64_t, int*)>;

template <class Tin, class Tout>
uint64_t run_one(Context* ctx, uint64_t in, int* status) {
  Tin x;
  std::memcpy(&x, &in, sizeof x);
  Tout y;
  std::memset(&y, 0xA5, sizeof y);
  if (ctx->_dev.type_ == CPU) {
    *status = infer_ops::cast<Tin, Tout>(ctx, &x, &y, 1);
  } else {
    void* dx = nullptr;
    void* dy = nullptr;
    EXPECT_EQ(ryx_malloc(&dx, sizeof x, RYX_MEM_GM), 0);
    EXPECT_EQ(ryx_malloc(&dy, sizeof y, RYX_MEM_GM), 0);
    EXPECT_EQ(ryx_memcpy(dx, &x, sizeof x, RYX_HOST_TO_DEVICE), 0);
    *status = infer_ops::cast<Tin, Tout>(ctx, static_cast<const Tin*>(dx), static_cast<Tout*>(dy), 1);
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    EXPECT_EQ(ryx_memcpy(&y, dy, sizeof y, RYX_DEVICE_TO_HOST), 0);
    ryx_free(dx);
    ryx_free(dy);
  }
  uint64_t out = 0;
  std::memcpy(&out, &y, sizeof y);
  return out;
}

template <class Tin, class... Touts>
void add_runners(std::map<std::string, Runner>& m) {
  ((m[std::string(infer_ops::fw::type_name<Tin>()) + "->" + infer_ops::fw::type_name<Touts>()] =
        &run_one<Tin, Touts>),
   ...);
}

template <class... Tins>
std::map<std::string, Runner> make_runners() {
  std::map<std::string, Runner> m;
  (add_runners<Tins, float, float16, bfloat16, bool, signed char, short, int, long, unsigned char,
               double>(m),
   ...);
  return m;
}

const std::map<std::string, Runner>& runners() {
  static const auto m = make_runners<float, float16, bfloat16, bool, signed char, short, int, long,
                                     unsigned char, double>();
  return m;
}

// Pairs the device refuses, and same-type 2-byte floats, which it copies as
// bytes rather than through the constructor.
bool device_differs(const std::string& pair) {
  return pair == "bfloat16->int16_t" || pair == "bfloat16->int" || pair == "int16_t->bfloat16" ||
         pair == "int->bfloat16" || pair == "float16->float16" || pair == "bfloat16->bfloat16";
}

bool mode_applies(const Row& r) {
  const bool keep = infer_ops::fp::fp16_keeps_subnormals();
  const bool away = infer_ops::fp::bf16_ties_away();
  if (r.f16 == F16::Keep && !keep) return false;
  if (r.f16 == F16::Flush && keep) return false;
  if (r.round == Round::Away && !away) return false;
  if (r.round == Round::Even && away) return false;
  return true;
}

TEST(CastRules, TableOnHostAndDevice) {
  Context plain(CPU), emulating(CPU), device(RYX3);
  emulating._dev.type_compared_to_cpu = RYX3;
  int checked = 0;
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::string(r.pair) + " in 0x" + ([&] {
      char b[20];
      std::snprintf(b, sizeof b, "%llx", (unsigned long long)r.in);
      return std::string(b);
    })());
    const auto it = runners().find(r.pair);
    ASSERT_NE(it, runners().end()) << "no such pair";
    if (!mode_applies(r)) continue;
    ++checked;
    int st = -1;
    if (r.num != Num::Ryx3) {
      EXPECT_EQ(it->second(&plain, r.in, &st), r.out) << "plain";
      EXPECT_EQ(st, 0);
    }
    if (r.num != Num::Plain) {
      EXPECT_EQ(it->second(&emulating, r.in, &st), r.out) << "RYX3 emulation";
      EXPECT_EQ(st, 0);
      if (!device_differs(r.pair)) {
        EXPECT_EQ(it->second(&device, r.in, &st), r.out) << "RYX3 device";
        EXPECT_EQ(st, 0);
      }
    }
  }
  EXPECT_GT(checked, 150);
}

// The widening pairs over every input pattern on the device against the
// host, in rows of 65536 + t patterns (t = 0 .. 8) that end in signalling
// NaNs: so those land both in the vector part of a kernel's row and in its
// tail, the last n mod 8 elements, where a vector conversion and its scalar
// remainder could treat them apart.
TEST(CastRules, EveryTwoBytePatternWidensOnTheDeviceAsOnTheHost) {
  Context host(CPU), device(RYX3);
  host._dev.type_compared_to_cpu = RYX3;
  constexpr size_t kMax = 65536 + 8;
  const auto check = [&](auto tag, uint16_t first_snan) {
    using T = decltype(tag);
    void* dx = nullptr;
    void* dy = nullptr;
    ASSERT_EQ(ryx_malloc(&dx, kMax * sizeof(T), RYX_MEM_GM), 0);
    ASSERT_EQ(ryx_malloc(&dy, kMax * sizeof(float), RYX_MEM_GM), 0);
    for (size_t n = 65536; n <= kMax; ++n) {
      SCOPED_TRACE(::testing::Message() << "n " << n);
      std::vector<T> x(n);
      const uint16_t base = uint16_t(first_snan + 8 - n);
      for (size_t i = 0; i < n; ++i) x[i] = T(uint16_t(base + i), T::from_bits());
      std::vector<float> want(n), got(n);
      ASSERT_EQ((infer_ops::cast<T, float>(&host, x.data(), want.data(), int64_t(n))), 0);
      ASSERT_EQ(ryx_memcpy(dx, x.data(), n * sizeof(T), RYX_HOST_TO_DEVICE), 0);
      ASSERT_EQ((infer_ops::cast<T, float>(&device, static_cast<T*>(dx), static_cast<float*>(dy),
                                           int64_t(n))),
                0);
      ASSERT_EQ(ryx_wait(device.ryx_stream), 0);
      ASSERT_EQ(ryx_memcpy(got.data(), dy, n * sizeof(float), RYX_DEVICE_TO_HOST), 0);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
            << "pattern 0x" << std::hex << x[i].x;
    }
    ryx_free(dx);
    ryx_free(dy);
  };
  check(float16(), 0x7C01);
  check(bfloat16(), 0x7F81);
}

// Only the pairs with a saturating or a rounding variant look at the mode:
// every pair whose target is int8 or uint8 (from anything but bool and the
// target itself) and, unless the round mode already rounds half away, the
// bfloat16 targets whose sources can hold a tie (bool, int8, uint8 and
// bfloat16 values are all exact in bfloat16).
TEST(CastRules, OnlyTheMarkedPairsLookAtTheMode) {
  Context plain(CPU), emulating(CPU);
  emulating._dev.type_compared_to_cpu = RYX3;
  // Inputs that tell the variants apart wherever they differ.
  const uint64_t probes[] = {F(200.0f), F(-1.5f), F(300.5f), kInf, 0x3F808000, D(200.0), D(-1.5),
                             D(257.0), 200, 300, 0xFFFF, 0x5A40, 0x4348, 0xBFC0, I64(k2p32 - 1),
                             0x101, I32(-1), I64(1000), I32((1 << 24) + (1 << 16) + 1)};
  const bool away = infer_ops::fp::bf16_ties_away();
  int differing = 0;
  for (const auto& [pair, run] : runners()) {
    bool differs = false;
    for (uint64_t p : probes) {
      int s1 = -1, s2 = -1;
      if (run(&plain, p, &s1) != run(&emulating, p, &s2)) differs = true;
      EXPECT_EQ(s1, 0);
      EXPECT_EQ(s2, 0);
    }
    const std::string to = pair.substr(pair.find("->") + 2);
    const std::string from = pair.substr(0, pair.find("->"));
    const bool saturating = (to == "int8_t" || to == "uint8_t") && from != "bool" && from != to;
    const bool exact_in_bf16 =
        from == "bool" || from == "int8_t" || from == "uint8_t" || from == "bfloat16";
    const bool rounding = to == "bfloat16" && !away && !exact_in_bf16;
    EXPECT_EQ(differs, saturating || rounding) << pair;
    differing += differs;
  }
  EXPECT_EQ(differing, away ? 16 : 22);
}

}  // namespace
