// The collectives across ranks, run under mpirun: every collective and
// element type, in place and out of place, checked against a host
// computation of the same result from every rank's inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/dist/distribution.h"
#include "framework/float16.h"
#include "rank_main.h"
#include "ryx/runtime.h"
#include "ryx/stream.h"
#include "ryxcl/ryxcl.h"

namespace {

using namespace quarn::ryx::dmtblock;
using quarn::ryx::api::Context;

// main hands these four to rank_main::run_tests, and nothing else in the file assigns them. Their
// starting values describe a single rank without a communicator. The tests use g_rank to pick this
// rank's own input and g_size to compute the results of the whole group.
RYXCLContext_t g_world = nullptr;
int g_rank = 0, g_size = 1;
Context* g_ctx = nullptr;

RYXStream stream() { return g_ctx->ryx_stream; }

// Bytes per element, used for every buffer size and offset below. The default covers RYXCL_UINT8,
// so a wider type added to kTypes needs its own case here.
size_t elem_size(RYXCLDataType t) {
  switch (t) {
    case RYXCL_FLOAT: case RYXCL_INT32: return 4;
    case RYXCL_FLOAT16: case RYXCL_BFLOAT16: return 2;
    case RYXCL_FLOAT64: case RYXCL_INT64: return 8;
    default: return 1;
  }
}

// The enum value is the index, so the names have to stay in the order of the enum's values, and a
// type outside 0 to 6 must not be passed.
const char* type_name(RYXCLDataType t) {
  static const char* names[] = {"float", "float16", "bfloat16", "float64", "int32", "int64", "uint8"};
  return names[t];
}

const RYXCLDataType kTypes[] = {RYXCL_FLOAT, RYXCL_FLOAT16, RYXCL_BFLOAT16, RYXCL_FLOAT64,
                                RYXCL_INT32, RYXCL_INT64,   RYXCL_UINT8};
const RYXCLOp kOps[] = {RYXCL_ADD, RYXCL_PRODUCT, RYXCL_MIN, RYXCL_MAX, RYXCL_AVG};

// Element i of rank r's input, as bytes; every rank can compute every other
// rank's. Floats include the awkward values (NaN, infinities, signed zeros,
// subnormals, values whose sums overflow float16), integers their extremes.
void fill(RYXCLDataType t, int rank, uint64_t seed, size_t n, std::vector<unsigned char>& out) {
  out.resize(n * elem_size(t));
  // The seed mixes the test's seed, the rank and the type, so a rank can rebuild another rank's
  // input without any communication. The standard leaves the distribution's algorithm to the
  // library, so all ranks must run with the same standard library to get the same bytes.
  std::mt19937_64 rng(seed * 1000003 + uint64_t(rank) * 7919 + uint64_t(t));
  std::uniform_real_distribution<double> u(-4, 4);
  // 60000 + 60000 = 120000 lies beyond float16's largest value, 65504, and 3e38 + 3e38 overflows
  // float. 1e-41 and -3e-45 are subnormal as float but normal as double, and 6e-8 is close to
  // float16's smallest subnormal.
  const double specials[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0, 1e-41, -3e-45, 6e-8, 60000.0, 3e38};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t bits = rng();
    double v = u(rng);
    // About one element in 97 becomes a special value. For example, bits = 776 is 8 * 97, and 776
    // >> 8 = 3 selects 0.0. The 10 must match the length of specials.
    if (bits % 97 == 0) v = specials[(bits >> 8) % 10];
    unsigned char* p = out.data() + i * elem_size(t);
    switch (t) {
      case RYXCL_FLOAT: { const float f = float(v); std::memcpy(p, &f, 4); break; }
      case RYXCL_FLOAT64: std::memcpy(p, &v, 8); break;
      case RYXCL_FLOAT16: { const uint16_t h = infer_ops::fp::f32_to_f16(float(v), true); std::memcpy(p, &h, 2); break; }
      case RYXCL_BFLOAT16: { const uint16_t b = infer_ops::fp::f32_to_bf16(float(v), false); std::memcpy(p, &b, 2); break; }
      case RYXCL_INT32: {
        // About one in 31 is an extreme: bits = 31 is odd and gives INT32_MAX, bits = 62 gives
        // INT32_MIN. Otherwise the cast keeps 32 bits, which may be negative, so the remainder
        // lies between -999 and 999.
        const int32_t x = bits % 31 == 0 ? (bits & 1 ? INT32_MAX : INT32_MIN) : int32_t(bits >> 20) % 1000;
        std::memcpy(p, &x, 4);
        break;
      }
      case RYXCL_INT64: {
        // Here the shifted value has at most 44 bits and stays non-negative as int64_t, so the
        // ordinary values run from 0 to 99999 and the only negative one is INT64_MIN.
        const int64_t x = bits % 31 == 0 ? (bits & 1 ? INT64_MAX : INT64_MIN) : int64_t(bits >> 20) % 100000;
        std::memcpy(p, &x, 8);
        break;
      }
      default: *p = uint8_t(bits >> 13); break;
    }
  }
}

// The host computation: values combined in rank order, float16 and bfloat16
// in float, rounded once.
template <class S, class A, class Load, class Store>
void reduce_host(const std::vector<std::vector<unsigned char>>& in, size_t offset, size_t n, RYXCLOp op,
                 Load load, Store store, unsigned char* out) {
  // S is the stored element and A the type the arithmetic runs in. load widens an S into an A, and
  // store narrows the final A once, dividing there for an average.
  const int ranks = int(in.size());
  for (size_t i = 0; i < n; ++i) {
    // The inputs are plain byte vectors, so elements are copied out with memcpy rather than read
    // through a cast pointer. The offset counts elements, not bytes.
    auto at = [&](int r) {
      S s;
      std::memcpy(&s, in[r].data() + (offset + i) * sizeof(S), sizeof(S));
      return load(s);
    };
    // Starting from rank 0's value instead of a neutral 0 keeps signed zeros: the sum of -0.0 and
    // -0.0 is -0.0, but 0.0 + -0.0 would give 0.0, which same() reports as a difference.
    A acc = at(0);
    for (int r = 1; r < ranks; ++r) {
      const A x = at(r);
      switch (op) {
        // An average is only summed here; store divides by the rank count afterwards.
        case RYXCL_ADD: case RYXCL_AVG: acc = A(acc + x); break;
        case RYXCL_PRODUCT: acc = A(acc * x); break;
        // Comparisons with NaN are false, so the accumulated value wins: ranks holding NaN, 1 give
        // NaN, while 1, NaN give 1. Equal zeros also keep the earlier rank's sign. The collective
        // has to follow the same rank order and the same rule to match bit for bit.
        case RYXCL_MIN: acc = x < acc ? x : acc; break;
        case RYXCL_MAX: acc = x > acc ? x : acc; break;
        default: break;
      }
    }
    const S s = store(acc, op, ranks);
    std::memcpy(out + i * sizeof(S), &s, sizeof(S));
  }
}

template <class F>
auto plain_store() {
  // The store step for float and double, where the accumulator already has the element's type and
  // only an average needs work.
  return [](F acc, RYXCLOp op, int ranks) { return op == RYXCL_AVG ? F(acc / F(ranks)) : acc; };
}

// in[r]: rank r's input; the reduction of elements [offset, offset + n).
std::vector<unsigned char> expected_reduce(RYXCLDataType t, RYXCLOp op,
                                           const std::vector<std::vector<unsigned char>>& in, size_t offset,
                                           size_t n) {
  std::vector<unsigned char> out(n * elem_size(t));
  using infer_ops::fp::f16_to_f32;
  using infer_ops::fp::bf16_to_f32;
  switch (t) {
    case RYXCL_FLOAT: reduce_host<float, float>(in, offset, n, op, [](float v) { return v; }, plain_store<float>(), out.data()); break;
    case RYXCL_FLOAT64: reduce_host<double, double>(in, offset, n, op, [](double v) { return v; }, plain_store<double>(), out.data()); break;
    case RYXCL_FLOAT16:
      // Accumulating in float matters for the result: 60000 + 60000 - 60000 over three ranks gives
      // 60000, whereas rounding to float16 after each step would already have reached infinity.
      reduce_host<uint16_t, float>(in, offset, n, op, [](uint16_t v) { return f16_to_f32(v); },
                                   [](float a, RYXCLOp o, int r) {
                                     return infer_ops::fp::f32_to_f16(o == RYXCL_AVG ? a / float(r) : a, true);
                                   },
                                   out.data());
      break;
    case RYXCL_BFLOAT16:
      reduce_host<uint16_t, float>(in, offset, n, op, [](uint16_t v) { return bf16_to_f32(v); },
                                   [](float a, RYXCLOp o, int r) {
                                     return infer_ops::fp::f32_to_bf16(o == RYXCL_AVG ? a / float(r) : a, false);
                                   },
                                   out.data());
      break;
    case RYXCL_INT32:
      // MIN and MAX need a signed accumulator. As uint32_t, INT32_MIN would be 0x80000000 and
      // compare above INT32_MAX.
      if (op == RYXCL_MIN || op == RYXCL_MAX) {
        reduce_host<int32_t, int32_t>(in, offset, n, op, [](int32_t v) { return v; }, [](int32_t a, RYXCLOp, int) { return a; }, out.data());
      } else if (op == RYXCL_AVG) {
        // The 64-bit sum keeps averages of extremes exact: INT32_MAX from two ranks averages to
        // INT32_MAX. The division truncates towards zero, so a sum of -3 over two ranks gives -1.
        reduce_host<int32_t, int64_t>(in, offset, n, op, [](int32_t v) { return int64_t(v); },
                                      [](int64_t a, RYXCLOp, int r) { return int32_t(a / r); }, out.data());
      } else {
        // Sums and products wrap modulo 2^32. Unsigned arithmetic makes that defined, where signed
        // overflow would not be: INT32_MAX + INT32_MAX is 0xFFFFFFFE, stored as -2.
        reduce_host<int32_t, uint32_t>(in, offset, n, op, [](int32_t v) { return uint32_t(v); },
                                       [](uint32_t a, RYXCLOp, int) { return int32_t(a); }, out.data());
      }
      break;
    case RYXCL_INT64:
      if (op == RYXCL_MIN || op == RYXCL_MAX) {
        reduce_host<int64_t, int64_t>(in, offset, n, op, [](int64_t v) { return v; }, [](int64_t a, RYXCLOp, int) { return a; }, out.data());
      } else {
        // There is no wider type here, so an average divides the sum after it has wrapped:
        // INT64_MAX from two ranks sums to -2 and averages to -1. The cast back to int64_t comes
        // before the division so that the division is signed.
        reduce_host<int64_t, uint64_t>(in, offset, n, op, [](int64_t v) { return uint64_t(v); },
                                       [](uint64_t a, RYXCLOp o, int r) {
                                         return o == RYXCL_AVG ? int64_t(a) / r : int64_t(a);
                                       },
                                       out.data());
      }
      break;
    default:
      // The average divides before narrowing: 200 and 100 sum to 300 and average to 150. A plain
      // sum keeps the low 8 bits, so the same pair gives 44.
      reduce_host<uint8_t, uint32_t>(in, offset, n, op, [](uint8_t v) { return uint32_t(v); },
                                     [](uint32_t a, RYXCLOp o, int r) { return uint8_t(o == RYXCL_AVG ? a / uint32_t(r) : a); },
                                     out.data());
      break;
  }
  return out;
}

// With the sign bit cleared, a pattern above that of infinity has a full exponent and a non-zero
// fraction, which is a NaN. For float16, 0x7C00 is infinity and 0x7E00 a NaN. Integer types return
// false, so same() compares them by bits alone.
bool is_nan(RYXCLDataType t, const unsigned char* p) {
  uint32_t w = 0;
  uint64_t d = 0;
  uint16_t h = 0;
  switch (t) {
    case RYXCL_FLOAT: std::memcpy(&w, p, 4); return (w & 0x7FFFFFFFu) > 0x7F800000u;
    case RYXCL_FLOAT64: std::memcpy(&d, p, 8); return (d & ~(uint64_t(1) << 63)) > 0x7FF0000000000000ull;
    case RYXCL_FLOAT16: std::memcpy(&h, p, 2); return (h & 0x7FFF) > 0x7C00;
    case RYXCL_BFLOAT16: std::memcpy(&h, p, 2); return (h & 0x7FFF) > 0x7F80;
    default: return false;
  }
}

// Bits equal, or both NaN (a NaN's payload and sign depend on which operand
// the processor propagates).
::testing::AssertionResult same(RYXCLDataType t, const std::vector<unsigned char>& want,
                                const std::vector<unsigned char>& got) {
  const size_t es = elem_size(t);
  // Checked before the loop, whose bounds come from want alone and would otherwise index past a
  // shorter got.
  if (want.size() != got.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < want.size() / es; ++i) {
    const unsigned char* a = want.data() + i * es;
    const unsigned char* b = got.data() + i * es;
    if (std::memcmp(a, b, es) == 0 || (is_nan(t, a) && is_nan(t, b))) continue;
    // Stops at the first difference. The rank is part of the message because each rank runs the
    // same comparison on its own buffer.
    return ::testing::AssertionFailure() << type_name(t) << " element " << i << " of " << want.size() / es
                                         << " differs on rank " << g_rank;
  }
  return ::testing::AssertionSuccess();
}

// A device buffer.
struct Dev {
  // A request for 0 bytes is raised to 1, while size keeps the number asked for.
  explicit Dev(size_t bytes) : size(bytes) { EXPECT_EQ(ryx_malloc(&p, bytes ? bytes : 1, RYX_MEM_GM), 0); }
  // The buffer is owned here, which is why copying is deleted: two copies would free the same
  // pointer. The destructor itself does not wait for any stream, so queued work must be finished
  // first, as it is after a get().
  ~Dev() { ryx_free(p); }
  Dev(const Dev&) = delete;
  // Neither waits for the stream nor checks the size. Refill a buffer only after a get() has
  // drained the earlier work, and keep at + v.size() within size.
  void put(const std::vector<unsigned char>& v, size_t at = 0) {
    ryx_memcpy(static_cast<char*>(p) + at, v.data(), v.size(), RYX_HOST_TO_DEVICE);
  }
  std::vector<unsigned char> get(size_t at, size_t bytes) {
    // Collectives are queued on stream(), so their result may be read only after this wait. It is
    // an EXPECT because gtest's ASSERT macros can only be used in functions returning void.
    EXPECT_EQ(ryx_wait(stream()), 0);
    std::vector<unsigned char> v(bytes);
    ryx_memcpy(v.data(), static_cast<char*>(p) + at, bytes, RYX_DEVICE_TO_HOST);
    return v;
  }
  char* at(size_t off) { return static_cast<char*>(p) + off; }
  void* p = nullptr;
  size_t size;
};

// in[r] is rank r's input. Each rank builds the whole set locally, uploads in[g_rank] and uses the
// rest to compute what it should receive.
std::vector<std::vector<unsigned char>> all_inputs(RYXCLDataType t, uint64_t seed, size_t n) {
  std::vector<std::vector<unsigned char>> in(g_size);
  for (int r = 0; r < g_size; ++r) fill(t, r, seed, n, in[r]);
  return in;
}

// 1 and 3 can be fewer elements than there are ranks, and 65537 is one more than 2^16, so it does
// not split evenly.
const size_t kCounts[] = {1, 3, 1000, 65537};

// All ranks walk these loops in the same order, which makes their calls pair up and keeps seed
// equal everywhere. Skipping a combination on one rank alone would break both.
TEST(Collectives, AllReduceEveryTypeAndOp) {
  uint64_t seed = 1;
  for (RYXCLDataType t : kTypes)
    for (RYXCLOp op : kOps)
      for (size_t n : kCounts)
        for (bool in_place : {true, false}) {
          const size_t es = elem_size(t);
          const auto in = all_inputs(t, ++seed, n);
          Dev send(n * es), recv(n * es);
          send.put(in[g_rank]);
          void* out = in_place ? send.p : recv.p;
          ASSERT_EQ(ryxcl_all_reduce(g_world, send.p, out, n, t, op, stream()), RYXCL_SUCCESS);
          const auto got = (in_place ? send : recv).get(0, n * es);
          EXPECT_TRUE(same(t, expected_reduce(t, op, in, 0, n), got))
              << "op " << op << " n " << n << (in_place ? " in place" : " out of place");
          if (!in_place) {
            // Compared as raw bytes rather than with same(), since an input that is only read must
            // keep even its NaN payloads.
            EXPECT_EQ(send.get(0, n * es), in[g_rank]) << "the input was changed";
          }
        }
}

// Large enough for the reduction to run on several threads.
TEST(Collectives, AllReduceLargeBuffers) {
  for (RYXCLDataType t : {RYXCL_FLOAT, RYXCL_FLOAT16, RYXCL_BFLOAT16})
    for (RYXCLOp op : {RYXCL_ADD, RYXCL_AVG}) {
      // 2^20 + 17 = 1048593 elements; the odd count leaves a remainder for any even-sized split.
      const size_t n = (size_t(1) << 20) + 17, es = elem_size(t);
      const auto in = all_inputs(t, 77 + t, n);
      Dev buf(n * es);
      buf.put(in[g_rank]);
      ASSERT_EQ(ryxcl_all_reduce(g_world, buf.p, buf.p, n, t, op, stream()), RYXCL_SUCCESS);
      EXPECT_TRUE(same(t, expected_reduce(t, op, in, 0, n), buf.get(0, n * es))) << "op " << op;
    }
}

// 8-byte elements over many pipeline segments; run also with more ranks than
// one segment holds such elements (9 ranks, 64-byte segments), where every
// segment must still take one element from each rank.
TEST(Collectives, WideElementsInManySegments) {
  const size_t n = 64, es = 8;
  uint64_t seed = 3000;
  for (int round = 0; round < 4; ++round)
    for (RYXCLOp op : {RYXCL_ADD, RYXCL_MAX}) {
      // One input serves both collectives: the all-reduce takes n * g_size as its count, while the
      // reduce-scatter takes n, the count per rank.
      const auto in = all_inputs(RYXCL_FLOAT64, ++seed, n * g_size);
      Dev buf(n * g_size * es);
      buf.put(in[g_rank]);
      ASSERT_EQ(ryxcl_all_reduce(g_world, buf.p, buf.p, n * g_size, RYXCL_FLOAT64, op, stream()), RYXCL_SUCCESS);
      EXPECT_TRUE(same(RYXCL_FLOAT64, expected_reduce(RYXCL_FLOAT64, op, in, 0, n * g_size), buf.get(0, n * g_size * es)))
          << "all-reduce, op " << op;
      // The all-reduce ran in place and overwrote the input, so it is uploaded again. The get()
      // above has already waited for the stream.
      buf.put(in[g_rank]);
      ASSERT_EQ(ryxcl_reduce_scatter(g_world, buf.p, buf.p, n, RYXCL_FLOAT64, op, stream()), RYXCL_SUCCESS);
      // Rank g_rank receives the reduction of its own part: rank 2 gets elements 128 to 191,
      // written to the start of the buffer.
      EXPECT_TRUE(same(RYXCL_FLOAT64, expected_reduce(RYXCL_FLOAT64, op, in, size_t(g_rank) * n, n), buf.get(0, n * es)))
          << "reduce-scatter, op " << op;
    }
}

TEST(Collectives, ReduceScatterEveryTypeAndOp) {
  uint64_t seed = 5000;
  for (RYXCLDataType t : kTypes)
    for (RYXCLOp op : kOps)
      for (size_t n : {size_t(1), size_t(777), size_t(20000)})
        for (int place : {0, 1, 2}) {  // in place at the start, in place at the own part, apart
          const size_t es = elem_size(t);
          const auto in = all_inputs(t, ++seed, n * g_size);
          Dev send(n * g_size * es), recv(n * es);
          send.put(in[g_rank]);
          // All three places give the same values. At place 1 the result lands where this rank's
          // own part of the input was; on rank 0 that is the same address as place 0.
          void* out = place == 0 ? send.p : place == 1 ? send.at(size_t(g_rank) * n * es) : recv.p;
          ASSERT_EQ(ryxcl_reduce_scatter(g_world, send.p, out, n, t, op, stream()), RYXCL_SUCCESS);
          std::vector<unsigned char> got;
          // In the shared buffer the result is read back from wherever out points: offset 0 for
          // place 0, and for place 1 on rank 2 with n = 777 and 4-byte elements, 2 * 777 * 4 =
          // 6216 bytes.
          if (place == 2) got = recv.get(0, n * es);
          else got = send.get(size_t(static_cast<char*>(out) - send.at(0)), n * es);
          EXPECT_TRUE(same(t, expected_reduce(t, op, in, size_t(g_rank) * n, n), got))
              << "op " << op << " n " << n << " place " << place;
        }
}

TEST(Collectives, AllGatherEveryType) {
  uint64_t seed = 9000;
  for (RYXCLDataType t : kTypes)
    for (size_t n : kCounts)
      for (int place : {0, 1, 2}) {  // own part at the start, at its place, apart
        const size_t es = elem_size(t);
        const auto in = all_inputs(t, ++seed, n);
        std::vector<unsigned char> want;
        // The expected result is every rank's part joined in rank order, the same on all ranks.
        for (const auto& part : in) want.insert(want.end(), part.begin(), part.end());
        Dev send(n * es), recv(n * g_size * es);
        // At place 0 the rank's input sits where rank 0's part has to end up, so on the other
        // ranks the gather must take the input before overwriting it. At place 1 it is already in
        // its final position.
        const size_t own = place == 1 ? size_t(g_rank) * n * es : 0;
        (place == 2 ? send : recv).put(in[g_rank], place == 2 ? 0 : own);
        const void* src = place == 2 ? send.p : recv.at(own);
        ASSERT_EQ(ryxcl_all_gather(g_world, src, n, recv.p, t, stream()), RYXCL_SUCCESS);
        // A gather only moves data, so the bytes must match exactly, NaN payloads included.
        EXPECT_EQ(recv.get(0, n * g_size * es), want) << type_name(t) << " n " << n << " place " << place;
      }
}

TEST(Collectives, AllToAllEveryType) {
  uint64_t seed = 13000;
  for (RYXCLDataType t : kTypes)
    for (size_t n : {size_t(1), size_t(1000), size_t(40000)})
      for (bool in_place : {true, false}) {
        const size_t es = elem_size(t), part = n * es;
        // Each input holds g_size parts of n elements. Rank 1 with n = 1000 and 4-byte elements
        // collects bytes 4000 to 7999 of every rank's input, in rank order.
        const auto in = all_inputs(t, ++seed, n * g_size);
        std::vector<unsigned char> want;  // part r of rank p lands as part p
        for (int p = 0; p < g_size; ++p)
          want.insert(want.end(), in[p].begin() + g_rank * part, in[p].begin() + (g_rank + 1) * part);
        Dev send(part * g_size), recv(part * g_size);
        send.put(in[g_rank]);
        void* out = in_place ? send.p : recv.p;
        ASSERT_EQ(ryxcl_all_to_all(g_world, send.p, n, out, t, stream()), RYXCL_SUCCESS);
        EXPECT_EQ((in_place ? send : recv).get(0, part * g_size), want)
            << type_name(t) << " n " << n << (in_place ? " in place" : " apart");
      }
}

TEST(Collectives, BroadcastEveryTypeFromEveryRoot) {
  uint64_t seed = 17000;
  for (RYXCLDataType t : kTypes)
    for (int root = 0; root < g_size; ++root)
      for (bool in_place : {true, false}) {
        const size_t n = 4099, es = elem_size(t);
        const auto in = all_inputs(t, ++seed, n);
        Dev send(n * es), recv(n * es);
        send.put(in[g_rank]);
        // A known pattern in the output shows up if the broadcast leaves it unwritten. The root is
        // checked as well, so out of place it must also fill its own recv.
        recv.put(std::vector<unsigned char>(n * es, 0xAB));
        void* out = in_place ? send.p : recv.p;
        ASSERT_EQ(ryxcl_broadcast(g_world, send.p, out, n, t, root, stream()), RYXCL_SUCCESS);
        EXPECT_EQ((in_place ? send : recv).get(0, n * es), in[root]) << type_name(t) << " root " << root;
      }
}

// Collectives of one communicator run in the order they were enqueued, also
// on different streams, whatever order the streams reach them in.
TEST(Collectives, OrderOfEnqueueAcrossStreams) {
  RYXStream s1, s2, slow;
  ASSERT_EQ(ryx_stream_create(&s1), 0);
  ASSERT_EQ(ryx_stream_create(&s2), 0);
  ASSERT_EQ(ryx_stream_create(&slow), 0);
  RYXEvent ev;
  ASSERT_EQ(ryx_event_create(&ev), 0);
  const size_t n = 5000;
  const auto a = all_inputs(RYXCL_INT32, 1, n), b = all_inputs(RYXCL_INT32, 2, n);
  Dev da(n * 4), db(n * 4);
  // The input of A is written on stream s1 only after a delay on rank 0, so
  // there s2 reaches B first.
  ASSERT_EQ(::ryx::enqueue(slow, [] {
              // Only rank 0 is delayed, so the ranks can reach A and B in different orders. Both
              // carry the same type and count, so pairing them by arrival would show up only as
              // wrong values.
              if (g_rank == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
              return 0;
            }), 0);
  // The event is recorded behind the sleeping task, and s1 waits for it, which holds back
  // everything queued on s1 afterwards.
  ASSERT_EQ(ryx_event_record(ev, slow), 0);
  ASSERT_EQ(ryx_stream_wait_event(s1, ev), 0);
  // The copy is asynchronous, so a must stay alive and unchanged until s1 has been waited for
  // below.
  ASSERT_EQ(ryx_memcpy_async(da.p, a[g_rank].data(), n * 4, RYX_HOST_TO_DEVICE, s1), 0);
  ASSERT_EQ(ryxcl_all_reduce(g_world, da.p, da.p, n, RYXCL_INT32, RYXCL_ADD, s1), RYXCL_SUCCESS);
  ASSERT_EQ(ryx_memcpy_async(db.p, b[g_rank].data(), n * 4, RYX_HOST_TO_DEVICE, s2), 0);
  ASSERT_EQ(ryxcl_all_reduce(g_world, db.p, db.p, n, RYXCL_INT32, RYXCL_MAX, s2), RYXCL_SUCCESS);
  // A barrier runs after both.
  EXPECT_EQ(ryxcl_barrier(g_world), RYXCL_SUCCESS);
  EXPECT_EQ(ryx_wait(s1), 0);
  EXPECT_EQ(ryx_wait(s2), 0);
  // Read with plain copies because Dev::get waits for stream(), not for s1 and s2, which have just
  // been waited for.
  std::vector<unsigned char> ga(n * 4), gb(n * 4);
  ryx_memcpy(ga.data(), da.p, n * 4, RYX_DEVICE_TO_HOST);
  ryx_memcpy(gb.data(), db.p, n * 4, RYX_DEVICE_TO_HOST);
  EXPECT_TRUE(same(RYXCL_INT32, expected_reduce(RYXCL_INT32, RYXCL_ADD, a, 0, n), ga));
  EXPECT_TRUE(same(RYXCL_INT32, expected_reduce(RYXCL_INT32, RYXCL_MAX, b, 0, n), gb));
  ryx_event_destroy(ev);
  ryx_stream_destroy(s1);
  ryx_stream_destroy(s2);
  ryx_stream_destroy(slow);
}

TEST(Collectives, SplitCommunicators) {
  RYXCLContext_t half = nullptr;
  // Colours split the ranks by parity, and the key falls as the rank rises, so the new order is
  // the reverse of the old one.
  ASSERT_EQ(ryxcl_comm_split(g_world, g_rank % 2, g_size - g_rank, &half), RYXCL_SUCCESS);
  int rank = -1, size = 0;
  EXPECT_EQ(ryxcl_comm_rank(half, &rank), RYXCL_SUCCESS);
  EXPECT_EQ(ryxcl_comm_size(half, &size), RYXCL_SUCCESS);
  // With 5 ranks the even half has (5 + 1) / 2 = 3 members and the odd half (5 - 1 + 1) / 2 = 2.
  const int members = (g_size - g_rank % 2 + 1) / 2;
  EXPECT_EQ(size, members);
  // With 5 ranks, world ranks 4, 2, 0 become 0, 1, 2, and ranks 3, 1 become 0, 1.
  EXPECT_EQ(rank, (g_size - 1 - g_rank) / 2);  // ordered by key: reversed
  int64_t v = g_rank + 1;
  Dev d(8);
  d.put(std::vector<unsigned char>(reinterpret_cast<unsigned char*>(&v), reinterpret_cast<unsigned char*>(&v) + 8));
  EXPECT_EQ(ryxcl_all_reduce(half, d.p, d.p, 1, RYXCL_INT64, RYXCL_ADD, stream()), RYXCL_SUCCESS);
  int64_t sum = 0, want = 0;
  const auto got = d.get(0, 8);
  std::memcpy(&sum, got.data(), 8);
  // Sums over this rank's half only: with 5 ranks, 1 + 3 + 5 = 9 for the even half and 2 + 4 = 6
  // for the odd one. A reduction over the whole world would give 15.
  for (int r = g_rank % 2; r < g_size; r += 2) want += r + 1;
  EXPECT_EQ(sum, want);
  // Starts out non-null, so the null expected on rank 0 must have been written by the split. Rank
  // 0 passes the colour -1 to stay out, but still makes the call with the others.
  RYXCLContext_t none = &v;
  EXPECT_EQ(ryxcl_comm_split(g_world, g_rank == 0 ? -1 : 0, 0, &none), RYXCL_SUCCESS);
  EXPECT_EQ(none == nullptr, g_rank == 0);
  if (none) {
    EXPECT_EQ(ryxcl_comm_destroy(none), RYXCL_SUCCESS);
  }
  EXPECT_EQ(ryxcl_comm_destroy(half), RYXCL_SUCCESS);
  EXPECT_EQ(ryxcl_comm_rank(half, &rank), RYXCL_INVALID_ARGUMENT);  // gone
}

// Refused at once on the calling rank; nothing is enqueued.
TEST(Collectives, RefusedArguments) {
  Dev a(4096), b(4096);
  // Its address serves as a pointer that is neither a communicator nor a stream.
  int dummy;
  EXPECT_EQ(ryxcl_all_reduce(nullptr, a.p, a.p, 4, RYXCL_FLOAT, RYXCL_ADD, stream()), RYXCL_INVALID_ARGUMENT);
  EXPECT_EQ(ryxcl_all_reduce(&dummy, a.p, a.p, 4, RYXCL_FLOAT, RYXCL_ADD, stream()), RYXCL_INVALID_ARGUMENT);
  EXPECT_EQ(ryxcl_all_reduce(g_world, a.p, a.p, 4, RYXCLDataType(7), RYXCL_ADD, stream()), RYXCL_INVALID_ARGUMENT);
  EXPECT_EQ(ryxcl_all_reduce(g_world, a.p, a.p, 4, RYXCLDataType(-1), RYXCL_ADD, stream()), RYXCL_INVALID_ARGUMENT);
  EXPECT_EQ(ryxcl_all_reduce(g_world, a.p, a.p, 4, RYXCL_FLOAT, RYXCL_NUM_OPS, stream()), RYXCL_INVALID_ARGUMENT);
  EXPECT_EQ(ryxcl_all_reduce(g_world, nullptr, a.p, 4, RYXCL_FLOAT, RYXCL_ADD, stream()), RYXCL_INVALID_ARGUMENT);
  // Four floats take 16 bytes, so an output 4 bytes further on overlaps the input partly: neither
  // in place nor apart.
  EXPECT_EQ(ryxcl_all_reduce(g_world, a.p, a.at(4), 4, RYXCL_FLOAT, RYXCL_ADD, stream()), RYXCL_INVALID_ARGUMENT);
  // The byte count, (2^63 - 1) * 4, does not fit in 64 bits, so it has to be caught before any
  // range check on it can mean something.
  EXPECT_EQ(ryxcl_all_reduce(g_world, a.p, a.p, SIZE_MAX / 2, RYXCL_FLOAT, RYXCL_ADD, stream()), RYXCL_INVALID_ARGUMENT);
  // An unknown stream is reported as a runtime error, unlike the other refusals here.
  EXPECT_EQ(ryxcl_all_reduce(g_world, a.p, a.p, 4, RYXCL_FLOAT, RYXCL_ADD, &dummy), RYXCL_RUNTIME_ERROR);
  EXPECT_EQ(ryxcl_broadcast(g_world, a.p, a.p, 4, RYXCL_FLOAT, g_size, stream()), RYXCL_INVALID_ARGUMENT);
  EXPECT_EQ(ryxcl_broadcast(g_world, a.p, a.p, 4, RYXCL_FLOAT, -1, stream()), RYXCL_INVALID_ARGUMENT);
  // For a reduce-scatter the output may overlap the input at its start or at the rank's own part;
  // 2 bytes in is neither.
  EXPECT_EQ(ryxcl_reduce_scatter(g_world, a.p, a.at(2), 8, RYXCL_FLOAT, RYXCL_ADD, stream()), RYXCL_INVALID_ARGUMENT);
  EXPECT_EQ(ryxcl_all_to_all(g_world, a.p, 4, a.at(8), RYXCL_FLOAT, stream()), RYXCL_INVALID_ARGUMENT);
  EXPECT_EQ(ryxcl_all_gather(g_world, a.p, 4, nullptr, RYXCL_FLOAT, stream()), RYXCL_INVALID_ARGUMENT);
  // A device buffer must end inside the device's memory.
  uintptr_t base;
  size_t size;
  ASSERT_EQ(ryx_arena_range(RYX_DEVICE_RYX3, RYX_MEM_GM, &base, &size), 0);
  // 32 floats need 128 bytes, but only 64 are left before the end of the arena.
  void* last = reinterpret_cast<void*>(base + size - 64);
  EXPECT_EQ(ryxcl_all_reduce(g_world, last, last, 32, RYXCL_FLOAT, RYXCL_ADD, stream()), RYXCL_INVALID_ARGUMENT);
  // A count of 0 has nothing to do.
  EXPECT_EQ(ryxcl_all_reduce(g_world, nullptr, nullptr, 0, RYXCL_FLOAT, RYXCL_ADD, stream()), RYXCL_SUCCESS);
  EXPECT_EQ(ryxcl_barrier(nullptr), RYXCL_INVALID_ARGUMENT);
}

// The blocks' view: Distribution and the wrappers on tensors.
TEST(Distribution, TensorCollectives) {
  Distribution* d = getDistInstance(g_world, stream());
  // Asking again with null arguments returns the instance set up above, not a new one.
  EXPECT_EQ(d, getDistInstance(nullptr, nullptr));
  const size_t n = 3000;
  // all_reduce on float16 data in place.
  {
    const auto in = all_inputs(RYXCL_FLOAT16, 21, n);
    Dev buf(n * 2);
    buf.put(in[g_rank]);
    Tensor t(buf.p, DT_FLOAT16, {3, 1000});
    d->all_reduce(&t, RYXCL_ADD);
    EXPECT_TRUE(same(RYXCL_FLOAT16, expected_reduce(RYXCL_FLOAT16, RYXCL_ADD, in, 0, n), buf.get(0, n * 2)));
  }
  // all_gather: the part at the start, the parts in rank order after.
  {
    const auto in = all_inputs(RYXCL_BFLOAT16, 22, n);
    Dev buf(n * 2 * g_size);
    buf.put(in[g_rank]);
    // The tensor describes one rank's part only. The gather writes g_size times that much, so the
    // memory behind it must be larger than its shape says.
    Tensor t(buf.p, DT_BFLOAT16, {int64_t(n)});
    d->all_gather(&t);
    std::vector<unsigned char> want;
    for (const auto& p : in) want.insert(want.end(), p.begin(), p.end());
    EXPECT_EQ(buf.get(0, want.size()), want);
  }
  // reduce_scatter: every rank's parts before, this rank's sum at the start.
  {
    const auto in = all_inputs(RYXCL_FLOAT, 23, n * g_size);
    Dev buf(n * 4 * g_size);
    buf.put(in[g_rank]);
    // Here too the shape is that of the result, n elements, while the input read from the same
    // address holds n * g_size.
    Tensor t(buf.p, DT_FLOAT, {int64_t(n)});
    d->reduce_scatter(&t, RYXCL_ADD);
    EXPECT_TRUE(same(RYXCL_FLOAT, expected_reduce(RYXCL_FLOAT, RYXCL_ADD, in, g_rank * n, n), buf.get(0, n * 4)));
  }
  // broadcast of 8-bit and 16-bit integers: bit for bit at their width.
  for (DataType dt : {DT_INT8, DT_INT16, DT_INT64}) {
    // The types used to generate and measure the data match the tensor's element width: 16-bit
    // integers travel as float16 bits, which a broadcast does not interpret.
    const RYXCLDataType wire = dt == DT_INT8 ? RYXCL_UINT8 : dt == DT_INT16 ? RYXCL_FLOAT16 : RYXCL_INT64;
    const auto in = all_inputs(wire, 24, n + 1);  // one element more than sent
    Dev buf(in[0].size());
    buf.put(in[g_rank]);
    Tensor t(buf.p, dt, {int64_t(n)});
    d->broadcast(&t, g_size - 1);
    // The expected buffer is the first n elements of the last rank followed by this rank's own
    // extra element, so a broadcast that writes too far is noticed.
    std::vector<unsigned char> want(in[g_size - 1].begin(), in[g_size - 1].end() - elem_size(wire));
    want.insert(want.end(), in[g_rank].end() - elem_size(wire), in[g_rank].end());  // the extra one stays
    EXPECT_EQ(buf.get(0, in[0].size()), want) << dt;
  }
  // all_to_all with the world size as the rank count.
  {
    const auto in = all_inputs(RYXCL_INT32, 25, n * g_size);
    Dev send(n * 4 * g_size), recv(n * 4 * g_size);
    send.put(in[g_rank]);
    Tensor s(send.p, DT_INT32, {int64_t(n * g_size)}), r(recv.p, DT_INT32, {int64_t(n * g_size)});
    d->all_to_all(&s, &r, g_size);
    std::vector<unsigned char> want;
    for (int p = 0; p < g_size; ++p)
      want.insert(want.end(), in[p].begin() + g_rank * n * 4, in[p].begin() + (g_rank + 1) * n * 4);
    EXPECT_EQ(recv.get(0, want.size()), want);
  }
  d->barrier();
}

TEST(Distribution, Wrappers) {
  BufManager mgr(g_ctx);
  auto guard = mgr.create_guard();
  const size_t n = 1234;
  const auto in = all_inputs(RYXCL_FLOAT16, 31, n);
  Dev a(n * 2), out(n * 2);
  a.put(in[g_rank]);
  Tensor input(a.p, DT_FLOAT16, {int64_t(n)}), output(out.p, DT_FLOAT16, {int64_t(n)});
  EXPECT_EQ(dmt_all_reduce<float16>(guard.get(), g_world, &input, &output, false), 0);
  EXPECT_TRUE(same(RYXCL_FLOAT16, expected_reduce(RYXCL_FLOAT16, RYXCL_ADD, in, 0, n), out.get(0, n * 2)));
  EXPECT_EQ(a.get(0, n * 2), in[g_rank]);  // only read
  // With the last argument true the result replaces the input and no output tensor is needed. That
  // leaves the sum in a, which is why it is filled again before the gather.
  EXPECT_EQ(dmt_all_reduce<float16>(guard.get(), g_world, &input, nullptr, true), 0);
  EXPECT_TRUE(same(RYXCL_FLOAT16, expected_reduce(RYXCL_FLOAT16, RYXCL_ADD, in, 0, n), a.get(0, n * 2)));

  Dev gathered(n * 2 * g_size);
  a.put(in[g_rank]);
  Tensor gout(gathered.p, DT_FLOAT16, {int64_t(n * g_size)});
  EXPECT_EQ(dmt_all_gather<float16>(guard.get(), g_world, &input, &gout, false), 0);
  std::vector<unsigned char> want;
  for (const auto& p : in) want.insert(want.end(), p.begin(), p.end());
  EXPECT_EQ(gathered.get(0, want.size()), want);

  // Every exported broadcast; the element type is the tensor's.
  const std::pair<DataType, RYXCLDataType> types[] = {
      {DT_FLOAT16, RYXCL_FLOAT16}, {DT_BFLOAT16, RYXCL_BFLOAT16}, {DT_FLOAT, RYXCL_FLOAT},
      {DT_INT8, RYXCL_UINT8},      {DT_INT16, RYXCL_FLOAT16},     {DT_INT32, RYXCL_INT32},
      {DT_INT64, RYXCL_INT64}};
  using Fn = int (*)(RuntimeGuard*, void*, Tensor*, Tensor*, bool, int);
  // Entry k belongs to types[k], so both arrays must keep the same order and length, and the 7 in
  // the loop must follow them.
  const Fn fns[] = {&dmt_ryxcl_broadcast<float16>, &dmt_ryxcl_broadcast<bfloat16>, &dmt_ryxcl_broadcast<float>,
                    &dmt_ryxcl_broadcast<int8_t>,  &dmt_ryxcl_broadcast<int16_t>,  &dmt_ryxcl_broadcast<int32_t>,
                    &dmt_ryxcl_broadcast<int64_t>};
  for (int k = 0; k < 7; ++k)
    for (bool in_place : {true, false}) {
      const auto v = all_inputs(types[k].second, 40 + k, 999);
      Dev src(v[0].size()), dst(v[0].size());
      src.put(v[g_rank]);
      Tensor ti(src.p, types[k].first, {999}), to(dst.p, types[k].first, {999});
      EXPECT_EQ(fns[k](guard.get(), g_world, &ti, &to, in_place, 0), 0);
      // The root is rank 0, so every rank expects v[0], in src when in place and in dst otherwise.
      EXPECT_EQ((in_place ? src : dst).get(0, v[0].size()), v[0]) << types[k].first;
    }
}

}  // namespace

int main(int argc, char** argv) { return rank_main::run_tests(argc, argv, g_world, g_rank, g_size, &g_ctx); }
