// The cast operator's frame and its device routes: argument checks, the trace
// record, unsupported devices, the refused pairs, the same-type byte copy,
// the two-step conversions through float scratch, and every launch failure.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "infer_ops/cast.h"
#include "ryx/runtime.h"
#include "ryxapi/context.h"
#include "ryxapi/report.h"

namespace {

using namespace quarn::ryx::api;
// Source path, without extension, expected in every report that cast itself files. The copy it
// calls for equal types reports under its own path, so that case is compared separately.
constexpr const char* kFile = "infer_ops/src/wrapper/basic/cast";

// A device buffer of n elements of T, filled from a host vector on request.
template <class T>
struct DeviceBuf {
  // The buffer starts as 0xA5 rather than zero, so a kernel that wrote zeros can be told from one
  // that never ran. A constructor cannot use the ASSERT macros, which return from the function, so
  // failures here are recorded with EXPECT and the test goes on.
  explicit DeviceBuf(size_t n, int device = RYX_DEVICE_RYX3) : n(n) {
    EXPECT_EQ(ryx_malloc_on(device, &p, n * sizeof(T), RYX_MEM_GM), 0);
    std::vector<unsigned char> marker(n * sizeof(T), 0xA5);
    EXPECT_EQ(ryx_memcpy(p, marker.data(), marker.size(), RYX_HOST_TO_DEVICE), 0);
  }
  // The object owns its block and frees it here, so two objects must never hold the same pointer.
  ~DeviceBuf() { ryx_free(p); }
  T* get() const { return static_cast<T*>(p); }
  // Writes from the start of the buffer. The list may hold at most n elements; a shorter one
  // leaves the marker in the rest. With T = bool this is the overload to use, because
  // std::vector<bool> has no data().
  void put(std::initializer_list<T> v) {
    EXPECT_EQ(ryx_memcpy(p, std::data(v), v.size() * sizeof(T), RYX_HOST_TO_DEVICE), 0);
  }
  void put(const std::vector<T>& v) {
    EXPECT_EQ(ryx_memcpy(p, v.data(), v.size() * sizeof(T), RYX_HOST_TO_DEVICE), 0);
  }
  // Snapshot of the whole buffer in host memory. Kernels run asynchronously, so a test that wants
  // to see their output waits on the stream before calling this.
  std::vector<unsigned char> bytes() const {
    std::vector<unsigned char> v(n * sizeof(T));
    EXPECT_EQ(ryx_memcpy(v.data(), p, v.size(), RYX_DEVICE_TO_HOST), 0);
    return v;
  }
  // True only while every byte still holds the marker, so a single written element is enough to
  // make it false.
  bool untouched() const {
    for (unsigned char b : bytes())
      if (b != 0xA5) return false;
    return true;
  }
  // Element count, not bytes; the byte size is n * sizeof(T).
  size_t n;
  void* p = nullptr;
};

// GoogleTest builds a new fixture for each test, so debug levels, allocation hooks and stored
// reports set on these contexts do not carry over. Injected faults are not tied to a context and
// have to be cleared by hand.
class CastFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    diag::set_check_precision(&cpu, true);  // regions carry their file and line
    diag::set_check_precision(&dev, true);
  }
  void TearDown() override {
    // Disarms every fault point. A fault that a test armed but did not use up would otherwise hit
    // the first matching call of a later test.
    for (int point = 0; point < RYX_FAULT_POINTS; ++point) ryx_inject_fault(point, 0, 0);
    ryx_wait(dev.ryx_stream);
  }
  // An empty texts list means the texts are not compared, not that the report must have none.
  // Kind, file and line are compared in every case.
  static void expect_report(const diag::Report& r, const char* kind, int line,
                            std::vector<std::string> texts = {}) {
    EXPECT_EQ(r.kind, kind);
    EXPECT_EQ(r.file, kFile);
    EXPECT_EQ(r.line, line);
    if (!texts.empty()) {
      EXPECT_EQ(r.texts, texts);
    }
  }
  Context cpu{CPU};
  Context dev{RYX3};
};

TEST_F(CastFrame, NullContextIsRefusedBeforeAnything) {
  float x = 1;
  int y = 0;
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // between the template arguments. The other arguments are valid, so status 1 can only come from
  // the null context.
  EXPECT_EQ((infer_ops::cast<float, int>(nullptr, &x, &y, 1)), 1);
  EXPECT_EQ(y, 0);
}

TEST_F(CastFrame, InvalidRegionsOnEveryDevice) {
  std::vector<float> x(4, 1.0f);
  std::vector<int> y(4, 7);
  for (Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "RYX3");
    DeviceBuf<float> dx(4);
    DeviceBuf<int> dy(4);
    // Each context gets memory of its own kind; with the wrong kind the region check could fail
    // for the address instead of the length or null under test.
    const float* px = ctx == &cpu ? x.data() : dx.get();
    int* py = ctx == &cpu ? y.data() : dy.get();
    // A zero length is an error like a negative one, not an empty conversion that succeeds.
    for (long len : {0L, -3L}) {
      diag::clear(ctx);
      EXPECT_EQ((infer_ops::cast<float, int>(ctx, px, py, len)), 1);
      const auto reps = diag::reports(ctx);
      ASSERT_EQ(reps.size(), 1u);  // x fails first; y is never examined
      expect_report(reps[0], "invalid_memory", 136, {"x"});
    }
    // Cleared before each call so that back() cannot return a report left by the previous one.
    diag::clear(ctx);
    EXPECT_EQ((infer_ops::cast<float, int>(ctx, nullptr, py, 4)), 1);
    expect_report(diag::reports(ctx).back(), "invalid_memory", 136, {"x"});
    diag::clear(ctx);
    EXPECT_EQ((infer_ops::cast<float, int>(ctx, px, nullptr, 4)), 1);
    expect_report(diag::reports(ctx).back(), "invalid_memory", 137, {"y"});
    // Waiting first means that a kernel started by mistake would have finished and would show in
    // the marker check below.
    ryx_wait(ctx->ryx_stream);
    if (ctx == &dev) {
      EXPECT_TRUE(dy.untouched());
    }
  }
  EXPECT_EQ(y, std::vector<int>(4, 7));
}

TEST_F(CastFrame, OtherDeviceTypesAreNotImplemented) {
  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  // The buffers live on the RYX2 device so that both regions pass; the call then gets as far as
  // the device type choice and returns 4 instead of 1.
  DeviceBuf<float> x(8, RYX_DEVICE_RYX2);
  DeviceBuf<double> y(8, RYX_DEVICE_RYX2);
  EXPECT_EQ((infer_ops::cast<float, double>(&ryx2, x.get(), y.get(), 8)), 4);
  const auto reps = diag::reports(&ryx2);
  ASSERT_EQ(reps.size(), 1u);
  expect_report(reps[0], "unimplement", 147);
  EXPECT_TRUE(y.untouched());
  // The regions were checked against that device's map first.
  EXPECT_EQ((infer_ops::cast<float, double>(&ryx2, x.get(), y.get(), -1)), 1);
}

TEST_F(CastFrame, TraceRecordsNamesTypesAndParameters) {
  DeviceBuf<float> x(16);
  DeviceBuf<int> y(16);
  dev._max_debug_level = 1;
  EXPECT_EQ((infer_ops::cast<float, int>(&dev, x.get(), y.get(), 16)), 0);
  const std::string l3 = ("l3_size=" + std::to_string(dev._l3_mgr._size));
  ASSERT_FALSE(diag::traces(&dev).empty());
  EXPECT_EQ(diag::traces(&dev).back(), "cast<float, int>(\"GM\", \"GM\", 16, " + l3 + ")");

  DeviceBuf<long> lx(3);
  DeviceBuf<unsigned char> uy(3);
  // The record uses fixed-width type names: long appears as int64_t and unsigned char as uint8_t.
  EXPECT_EQ((infer_ops::cast<long, unsigned char>(&dev, lx.get(), uy.get(), 3)), 0);
  EXPECT_EQ(diag::traces(&dev).back(), "cast<int64_t, uint8_t>(\"GM\", \"GM\", 3, " + l3 + ")");

  // In place, the repeated pointer shares one numbered label.
  EXPECT_EQ((infer_ops::cast<float, int>(&dev, x.get(), reinterpret_cast<int*>(x.get()), 16)), 0);
  const std::string t = diag::traces(&dev).back();
  // rfind with position 0 is a prefix test. The second label is found through the comma and quote
  // in front of it.
  EXPECT_EQ(t.rfind("cast<float, int>(\"GM_", 0), 0u) << t;
  EXPECT_NE(t.find(", \"GM_"), std::string::npos) << t;

  // A traced call that fails its checks was traced all the same.
  const size_t before = diag::traces(&dev).size();
  EXPECT_EQ((infer_ops::cast<float, int>(&dev, x.get(), y.get(), 0)), 1);
  EXPECT_EQ(diag::traces(&dev).size(), before + 1);

  // A CPU context traces only with one of bits 16 to 19 set.
  std::vector<float> hx(2, 1.0f);
  std::vector<int> hy(2);
  // 0xFFFF sets bits 0 to 15, so no combination of low bits turns CPU tracing on. 0x10001 below
  // adds bit 16, and the single record counted afterwards belongs to that second call.
  cpu._max_debug_level = 0xFFFF;
  EXPECT_EQ((infer_ops::cast<float, int>(&cpu, hx.data(), hy.data(), 2)), 0);
  EXPECT_TRUE(diag::traces(&cpu).empty());
  cpu._max_debug_level = 0x10001;
  EXPECT_EQ((infer_ops::cast<float, int>(&cpu, hx.data(), hy.data(), 2)), 0);
  EXPECT_EQ(diag::traces(&cpu).size(), 1u);
  EXPECT_EQ(diag::traces(&cpu).back(), "cast<float, int>(\"CPU\", \"CPU\", 2, " +
                                           ("l3_size=" + std::to_string(cpu._l3_mgr._size)) + ")");
}

TEST_F(CastFrame, RefusedPairsOnTheDevice) {
  DeviceBuf<bfloat16> b(4);
  DeviceBuf<short> s(4);
  DeviceBuf<int> i(4);
  DeviceBuf<bfloat16> out(4);
  DeviceBuf<short> sout(4);
  DeviceBuf<int> iout(4);
  // Elements of a braced list are evaluated left to right, so the calls run in this order and
  // reps[k] below belongs to statuses[k].
  const int statuses[] = {
      infer_ops::cast<bfloat16, short>(&dev, b.get(), sout.get(), 4),
      infer_ops::cast<bfloat16, int>(&dev, b.get(), iout.get(), 4),
      infer_ops::cast<short, bfloat16>(&dev, s.get(), out.get(), 4),
      infer_ops::cast<int, bfloat16>(&dev, i.get(), out.get(), 4),
  };
  const auto reps = diag::reports(&dev);
  ASSERT_EQ(reps.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(statuses[k], 4);
    expect_report(reps[k], "unimplement", 69);
  }
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_TRUE(out.untouched() && sout.untouched() && iout.untouched());
  // The same pairs convert on the host.
  const short hs[2] = {257, -3};
  bfloat16 hb[2];
  EXPECT_EQ((infer_ops::cast<short, bfloat16>(&cpu, hs, hb, 2)), 0);
  // Only -3 is compared, since it fits the 8 significant bits of bfloat16 exactly. 257 needs nine
  // and would be rounded.
  EXPECT_EQ(float(hb[1]), -3.0f);
}

TEST_F(CastFrame, SameTypeOnTheDeviceIsAByteCopy) {
  dev._max_debug_level = 1;
  DeviceBuf<float16> x(5), y(5);
  std::vector<float16> v(5);
  // Patterns that a conversion could alter: a signalling NaN, the smallest subnormal, a negative
  // NaN with a full payload, 1.0 and -0.
  const uint16_t patterns[5] = {0x7C01, 0x0001, 0xFFFF, 0x3C00, 0x8000};
  for (int k = 0; k < 5; ++k) v[k] = float16(patterns[k], float16::from_bits());
  x.put(v);

  // In place: nothing starts, nothing is logged, no nested operator.
  const size_t traces_before = diag::traces(&dev).size();
  EXPECT_EQ((infer_ops::cast<float16, float16>(&dev, x.get(), x.get(), 5)), 0);
  EXPECT_EQ(diag::traces(&dev).size(), traces_before + 1);
  EXPECT_TRUE(diag::reports(&dev).empty());

  // Distinct: the copy operator runs with its own trace, over 10 bytes, and
  // the patterns come over unchanged (no float16 constructor on the way).
  EXPECT_EQ((infer_ops::cast<float16, float16>(&dev, x.get(), y.get(), 5)), 0);
  const auto traces = diag::traces(&dev);
  // Guards the size() - 2 index below, which would wrap around on a shorter list.
  ASSERT_GE(traces.size(), 2u);
  EXPECT_EQ(traces[traces.size() - 2].rfind("cast<float16, float16>(", 0), 0u);
  // The copy works on bytes, hence int8_t and a length of 5 * 2 = 10. The cast's record comes
  // before it because cast traces on entry, before it calls copy.
  EXPECT_EQ(traces.back().rfind("copy<int8_t>(", 0), 0u) << traces.back();
  EXPECT_NE(traces.back().find(", 10, "), std::string::npos) << traces.back();
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_EQ(std::memcmp(y.bytes().data(), v.data(), 10), 0);

  // A failing copy's status comes back unchanged, with the copy's own report.
  DeviceBuf<long> lx(3), ly(3);
  ryx_inject_fault(RYX_FAULT_CONFIG, RYX_ERROR_INVALID_VALUE, 0);
  diag::clear(&dev);
  EXPECT_EQ((infer_ops::cast<long, long>(&dev, lx.get(), ly.get(), 3)), 2);
  const auto reps = diag::reports(&dev);
  // One report only: cast passes the copy's status on without adding its own.
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].kind, "kernel_fail");
  EXPECT_EQ(reps[0].file, "infer_ops/src/wrapper/basic/copy");
  EXPECT_EQ(reps[0].line, 22);
}

TEST_F(CastFrame, SameTypeOnTheHost) {
  // float copies bits, NaN payloads and -0 included; float16 goes through
  // its constructor, which rewrites NaN; both may run in place.
  std::vector<float> f = {std::bit_cast<float>(0x7FA00001u), -0.0f, 3.5f};
  std::vector<float> f0 = f;
  EXPECT_EQ((infer_ops::cast<float, float>(&cpu, f.data(), f.data(), 3)), 0);
  // Compared as bytes because a NaN never equals itself and -0 equals 0, so float comparison would
  // prove nothing here.
  EXPECT_EQ(std::memcmp(f.data(), f0.data(), 12), 0);
  std::vector<float16> h = {float16(0x7C01, float16::from_bits()), float16(0xFC01, float16::from_bits()),
                            float16(0x3C00, float16::from_bits())};
  EXPECT_EQ((infer_ops::cast<float16, float16>(&cpu, h.data(), h.data(), 3)), 0);
  // The payload bit is dropped and the quiet bit set, while the sign stays: 0x7C01 becomes 0x7E00
  // and 0xFC01 becomes 0xFE00.
  EXPECT_EQ(h[0].x, 0x7E00);
  EXPECT_EQ(h[1].x, 0xFE00);
  EXPECT_EQ(h[2].x, 0x3C00);
}

TEST_F(CastFrame, DirectKernelLaunchFailures) {
  DeviceBuf<float> x(64);
  DeviceBuf<bfloat16> y(64);
  for (int point : {RYX_FAULT_CONFIG, RYX_FAULT_ARGUMENT, RYX_FAULT_LAUNCH}) {
    SCOPED_TRACE(point);
    diag::clear(&dev);
    // The last argument is how many passes through the point succeed before the fault strikes; 0
    // fails the first.
    ryx_inject_fault(point, RYX_ERROR_INVALID_VALUE, 0);
    EXPECT_EQ((infer_ops::cast<float, bfloat16>(&dev, x.get(), y.get(), 64)), 2);
    const auto reps = diag::reports(&dev);
    ASSERT_EQ(reps.size(), 1u);
    expect_report(reps[0], "kernel_fail", 84, {std::to_string(RYX_ERROR_INVALID_VALUE)});
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_TRUE(y.untouched());  // the kernel never started
  }
}

// float16 to int16 and int64 to float16: the two directions of the route
// through float scratch.
TEST_F(CastFrame, TwoStepConversionsConvertAndReturnTheirScratch) {
  DeviceBuf<float16> h(3);
  h.put({float16(0x7BFF, float16::from_bits()), float16(0xFC00, float16::from_bits()),
         float16(0xC248, float16::from_bits())});  // 65504, -inf, -3.140625
  DeviceBuf<short> s(3);
  const size_t used = dev._gm_mgr.used();
  EXPECT_EQ((infer_ops::cast<float16, short>(&dev, h.get(), s.get(), 3)), 0);
  // Checked before the wait: the scratch is back in the pool when cast returns, even if the
  // kernels are still queued.
  EXPECT_EQ(dev._gm_mgr.used(), used);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  short out[3];
  std::memcpy(out, s.bytes().data(), sizeof out);
  // 65504 does not fit 16 signed bits and wraps to 65504 - 65536 = -32. Minus infinity gives 0,
  // and -3.140625 loses its fraction, where rounding down would give -4.
  EXPECT_EQ(out[0], -32);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], -3);

  DeviceBuf<long> l(1);
  // Only the low 32 bits count: the full value would overflow float16 to infinity, but 2049 is
  // what remains. Float16 steps by 2 there, so 2049 is a tie between 2048 and 2050 and goes to the
  // even 2048.
  l.put({(1L << 32) + 2049});
  DeviceBuf<float16> r(1);
  EXPECT_EQ((infer_ops::cast<long, float16>(&dev, l.get(), r.get(), 1)), 0);  // len 1
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  uint16_t bits;
  std::memcpy(&bits, r.bytes().data(), 2);
  EXPECT_EQ(bits, 0x6800);  // 2049 -> 2048
  EXPECT_TRUE(diag::reports(&dev).empty());
}

TEST_F(CastFrame, TwoStepScratchComesFromTheUserHook) {
  int allocs = 0, frees = 0;
  size_t asked = 0;
  void* block = nullptr;
  ASSERT_EQ(ryx_malloc(&block, 64, RYX_MEM_GM), 0);
  dev.overload_alloc_gm = [&](size_t bytes) {
    ++allocs;
    asked = bytes;
    return block;
  };
  dev.overload_free_gm = [&] { ++frees; };
  DeviceBuf<bool> b(5);
  b.put({true, false, true, true, false});
  DeviceBuf<float16> out(5);
  EXPECT_EQ((infer_ops::cast<bool, float16>(&dev, b.get(), out.get(), 5)), 0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_EQ(allocs, 1);
  // Five elements of float scratch, 5 * 4 bytes, whatever the source and target sizes are.
  EXPECT_EQ(asked, 20u);
  EXPECT_EQ(frees, 1);
  uint16_t bits[5];
  std::memcpy(bits, out.bytes().data(), sizeof bits);
  EXPECT_EQ(bits[0], 0x3C00);
  EXPECT_EQ(bits[1], 0x0000);
  // The free hook only counts, so the test still owns the block. It is released after the wait
  // because the queued kernels use it.
  ryx_free(block);
}

TEST_F(CastFrame, TwoStepWithoutScratch) {
  // From the hook, in the FROM_FLOAT16 direction.
  dev.overload_alloc_gm = [](size_t) -> void* { return nullptr; };
  DeviceBuf<float16> h(8);
  DeviceBuf<bool> b(8);
  // A null from the hook is final: cast does not fall back to the context's own workspace.
  EXPECT_EQ((infer_ops::cast<float16, bool>(&dev, h.get(), b.get(), 8)), 3);
  auto reps = diag::reports(&dev);
  ASSERT_EQ(reps.size(), 1u);
  expect_report(reps[0], "compare_fail", 95, {"ptr(0)", "!=", "nullptr"});

  // From a global-memory workspace too small for 4 x len bytes, TO_FLOAT16.
  ContextOptions small;
  // 100 elements need 400 bytes of float scratch, well over these 64.
  small.gm_workspace_bytes = 64;
  Context tight(RYX3, small);
  diag::set_check_precision(&tight, true);
  DeviceBuf<short> s(100);
  DeviceBuf<float16> out(100);
  EXPECT_EQ((infer_ops::cast<short, float16>(&tight, s.get(), out.get(), 100)), 3);
  reps = diag::reports(&tight);
  ASSERT_EQ(reps.size(), 1u);
  expect_report(reps[0], "compare_fail", 108, {"ptr(0)", "!=", "nullptr"});
  EXPECT_EQ(ryx_wait(tight.ryx_stream), 0);
  EXPECT_TRUE(out.untouched());
  EXPECT_EQ(tight._gm_mgr.used(), 0u);
}

TEST_F(CastFrame, TwoStepLaunchFailures) {
  DeviceBuf<float16> h(8);
  DeviceBuf<long> l(8);
  DeviceBuf<float16> hout(8);
  // The first start fails: two reports, and the second kernel never starts.
  ryx_inject_fault(RYX_FAULT_ARGUMENT, RYX_ERROR_INVALID_VALUE, 0);
  EXPECT_EQ((infer_ops::cast<float16, long>(&dev, h.get(), l.get(), 8)), 2);
  auto reps = diag::reports(&dev);
  // The failed start reports first, then the caller that checks the first step's status adds its
  // own. The status stays 2.
  ASSERT_EQ(reps.size(), 2u);
  expect_report(reps[0], "kernel_fail", 84, {std::to_string(RYX_ERROR_INVALID_VALUE)});
  expect_report(reps[1], "compare_fail", 97, {"2", "==", "SUCCESS"});
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_TRUE(l.untouched());

  diag::clear(&dev);
  ryx_inject_fault(RYX_FAULT_CONFIG, RYX_ERROR_INVALID_VALUE, 0);
  EXPECT_EQ((infer_ops::cast<long, float16>(&dev, l.get(), hout.get(), 8)), 2);
  reps = diag::reports(&dev);
  ASSERT_EQ(reps.size(), 2u);
  expect_report(reps[1], "compare_fail", 110, {"2", "==", "SUCCESS"});

  // The second start fails: one report.
  diag::clear(&dev);
  // Lets one start through and fails the next, so the first step succeeds. The second step's
  // status is returned directly, which is why no compare_fail follows.
  ryx_inject_fault(RYX_FAULT_LAUNCH, RYX_ERROR_INVALID_VALUE, 1);
  const size_t used = dev._gm_mgr.used();
  EXPECT_EQ((infer_ops::cast<long, float16>(&dev, l.get(), hout.get(), 8)), 2);
  reps = diag::reports(&dev);
  ASSERT_EQ(reps.size(), 1u);
  expect_report(reps[0], "kernel_fail", 84, {std::to_string(RYX_ERROR_INVALID_VALUE)});
  EXPECT_EQ(dev._gm_mgr.used(), used);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  // The first kernel did run, but it writes only to the scratch, so the output keeps its marker.
  EXPECT_TRUE(hout.untouched());
}

// Same-size pairs may convert in place; host and device agree there too.
TEST_F(CastFrame, InPlaceSameSizeConversion) {
  std::vector<int> v(1000);
  // The values reach about 20 million in magnitude, past 2^24, where float can no longer hold
  // every integer. The outer elements therefore also test that host and device round alike.
  for (int k = 0; k < 1000; ++k) v[k] = (k - 500) * 40503;
  std::vector<int> host = v;
  Context emulating(CPU);
  // Names the device whose results this CPU context must match, since the comparison below is bit
  // for bit.
  emulating._dev.type_compared_to_cpu = RYX3;
  EXPECT_EQ((infer_ops::cast<int, float>(&emulating, host.data(), reinterpret_cast<float*>(host.data()), 1000)), 0);
  DeviceBuf<int> d(1000);
  d.put(v);
  EXPECT_EQ((infer_ops::cast<int, float>(&dev, d.get(), reinterpret_cast<float*>(d.get()), 1000)), 0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_EQ(std::memcmp(d.bytes().data(), host.data(), 4000), 0);
  // Confirms that the shared result is right and not just equal on both sides. 499 * 40503 =
  // 20210997 is odd and above 2^24, so it has to be rounded.
  EXPECT_EQ(reinterpret_cast<float*>(host.data())[999], float(499 * 40503));
}

}  // namespace
