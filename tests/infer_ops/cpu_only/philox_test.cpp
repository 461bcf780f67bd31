// Philox4x32-10 block function and stream interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "src/wrapper/cpu_only/cpu_ops.h"

#ifdef CPU_OPS_HAVE_RANDOM123
#include <Random123/philox.h>
#endif

namespace philox_test {

using namespace infer_ops::cpu_ops;
using State = curandStatePhilox4_32_10;

// Tests a counter-based random generator at three levels: the block function that turns a counter
// and a key into four words, the state that hands those words out one by one, and the mapping of
// words to floats. The state caches the block for its current counter together with the index of
// the next word. Drawing, skipping and initialising at an offset are therefore different routes to
// the same position, and most stream tests reach one position by two routes and compare. Counter
// words 0 and 1 number the block, while words 2 and 3 hold the subsequence, low word first.
bool same_words(const uint_v4& a, const uint_v4& b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// Everything an operation may change.
void expect_same_state(const State& a, const State& b, const char* what) {
  // The cached output is compared as well as the counter, so an operation that moves the counter
  // without recomputing the block is caught.
  EXPECT_TRUE(same_words(a.counter, b.counter)) << what;
  EXPECT_TRUE(same_words(a.output, b.output)) << what;
  EXPECT_EQ(a.key[0], b.key[0]) << what;
  EXPECT_EQ(a.key[1], b.key[1]) << what;
  EXPECT_EQ(a.output_index, b.output_index) << what;
}

// Returning the state by value lets a test copy it and advance the two copies independently.
State init(uint64_t seed, uint64_t subsequence, uint64_t offset) {
  State s;
  curand_init(seed, subsequence, offset, &s);
  return s;
}

TEST(Philox, PublishedKnownAnswers) {
  struct Case {
    uint_v4 counter;
    uint_v2 key;
    uint_v4 want;
  };
  const Case cases[] = {
      {{{0, 0, 0, 0}}, {{0, 0}}, {{0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}}},
      {{{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}},
       {{0xffffffff, 0xffffffff}},
       {{0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}}},
      {{{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}},
       {{0xa4093822, 0x299f31d0}},
       {{0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}}},
  };
  for (const Case& c : cases) {
    const uint_v4 got = curand_Philox4x32_10(c.counter, c.key);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], c.want[i]) << std::hex << c.counter[0];
  }
}

TEST(Philox, MulHiLo) {
  uint32_t hi = 0;
  // The full product is 0xfffffffe00000001, so the low word returned is 1 and the high word goes
  // through the pointer. The second case, 2^16 squared, is exactly 2^32 and leaves a zero low
  // word.
  EXPECT_EQ(infer_ops::cpu_ops::mulhilo32(0xffffffffu, 0xffffffffu, &hi), 1u);
  EXPECT_EQ(hi, 0xfffffffeu);
  EXPECT_EQ(infer_ops::cpu_ops::mulhilo32(0x10000u, 0x10000u, &hi), 0u);
  EXPECT_EQ(hi, 1u);
}

TEST(Philox, InitLaysOutKeyCounterAndIndex) {
  // The offset counts words, four to a block. Dividing by 4 gives block 0x100000002, stored as
  // counter words 2 and 1, and the remainder 3 becomes the output index.
  const State s = init(0x0123456789abcdefull, 0xfedcba9876543210ull, 4ull * 0x100000002ull + 3);
  EXPECT_EQ(s.key[0], 0x89abcdefu);
  EXPECT_EQ(s.key[1], 0x01234567u);
  EXPECT_TRUE(same_words(s.counter, {{2, 1, 0x76543210u, 0xfedcba98u}}));
  EXPECT_EQ(s.output_index, 3u);
  EXPECT_TRUE(same_words(s.output, curand_Philox4x32_10(s.counter, s.key)));
  EXPECT_EQ(s.reserved[0] | s.reserved[1] | s.reserved[2], 0u);
  EXPECT_EQ(s.reserved64, 0u);
}

TEST(Philox, OffsetIsTheNumberOfWordsAlreadyDrawn) {
  // Offset 5 is block 1, index 1. After one draw both states must stand at block 1, index 2.
  State a = init(42, 7, 5);
  State b = init(42, 7, 0);
  uint32_t sixth = 0;
  for (int i = 0; i < 6; ++i) sixth = curand(&b);
  EXPECT_EQ(curand(&a), sixth);
  expect_same_state(a, b, "offset 5 + 1 draw vs 6 draws");
  EXPECT_EQ(a.counter[0], 1u);
  EXPECT_EQ(a.counter[1], 0u);
}

TEST(Philox, DrawAtTheLastWordMovesToTheNextBlock) {
  // Index 3 is the last word of block 0. Taking it must refill at once instead of waiting for the
  // next draw, hence counter word 0 is already 1 and the index 0.
  State s = init(1, 2, 3);
  const uint_v4 before = s.output;
  EXPECT_EQ(curand(&s), before[3]);
  EXPECT_EQ(s.output_index, 0u);
  EXPECT_TRUE(same_words(s.counter, {{1, 0, 2, 0}}));
  EXPECT_TRUE(same_words(s.output, curand_Philox4x32_10(s.counter, s.key)));
}

TEST(Philox, FourWordsAtOnceFromEveryIndex) {
  for (uint64_t offset = 0; offset < 4; ++offset) {
    // The extra 8 words start in block 2, with the index equal to the loop's offset. From index 1,
    // 2 or 3 the four words straddle two blocks.
    State single = init(99, 3, offset + 8), quad = single;
    uint32_t want[4];
    for (uint32_t& w : want) w = curand(&single);
    const uint_v4 got = curand4(&quad);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], want[i]) << "index " << offset << " word " << i;
    // The next single draw continues after the four.
    EXPECT_EQ(curand(&quad), curand(&single)) << "index " << offset;
  }
}

TEST(Philox, SkipaheadEqualsDrawing) {
  for (uint64_t offset = 0; offset < 4; ++offset) {
    // Up to 12 words covers whole blocks and leftovers from each starting index. From index 3,
    // skipping 2 reaches word 5, so the index wraps to 1 and carries into the block number.
    for (uint64_t n = 0; n < 13; ++n) {
      State skipped = init(5, 11, offset), drawn = skipped;
      skipahead(n, &skipped);
      for (uint64_t i = 0; i < n; ++i) curand(&drawn);
      EXPECT_EQ(curand(&skipped), curand(&drawn)) << offset << " + " << n;
    }
  }
  // Long skips land where an init at the later offset starts.
  const struct {
    // Drawing this many words is impractical, so a fresh init is the reference. Offset 3 plus 2^34
    // + 1 is word 2^34 + 4, which is block 2^32 + 1 at index 0. The entry starting at 7 ends on
    // 2^64 - 1, the last offset that fits in 64 bits.
    uint64_t offset, n;
  } jumps[] = {{0, 1ull << 40}, {3, (1ull << 34) + 1}, {2, 0xfffffffffull},
               {7, ~0ull - 7}, {0x123456789ull, 0xfedcba987654ull}};
  for (const auto& j : jumps) {
    State s = init(77, 5, j.offset);
    skipahead(j.n, &s);
    expect_same_state(s, init(77, 5, j.offset + j.n), "skipahead");
  }
}

TEST(Philox, SkipaheadSequenceMovesTheSubsequence) {
  State s = init(3, 9, 6);
  skipahead_sequence(1, &s);
  expect_same_state(s, init(3, 10, 6), "one subsequence");
  skipahead_sequence(0x100000000ull, &s);
  expect_same_state(s, init(3, 10 + 0x100000000ull, 6), "across word 2");
  State last = init(3, ~0ull, 1);
  skipahead_sequence(2, &last);
  expect_same_state(last, init(3, 1, 1), "wraps modulo 2^64");
  // The same as drawing the 2^66 words of each subsequence: blocks and index stay.
  EXPECT_EQ(last.counter[0], 0u);
  EXPECT_EQ(last.output_index, 1u);
}

TEST(Philox, CounterIncrementsCarry) {
  State s = init(0, 0, 0);
  // The counter is overwritten directly, so the cached output no longer belongs to it. Only the
  // counter is compared in this test.
  s.counter = {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}};
  Philox_State_Incr(&s);
  EXPECT_TRUE(same_words(s.counter, {{0, 0, 0, 0}}));
  s.counter = {{0xffffffff, 0xffffffff, 0xffffffff, 5}};
  Philox_State_Incr(&s);
  EXPECT_TRUE(same_words(s.counter, {{0, 0, 0, 6}}));

  struct Case {
    uint_v4 from;
    uint64_t n;
    uint_v4 to;
  };
  const Case cases[] = {
      {{{0xfffffffe, 0, 0, 0}}, 3, {{1, 1, 0, 0}}},
      {{{0, 0xffffffff, 0xffffffff, 0}}, 1ull << 32, {{0, 0, 0, 1}}},
      // The high half of n plus the carry from word 0 wraps word 1 too.
      {{{1, 0, 7, 0}}, ~0ull, {{0, 0, 8, 0}}},
      {{{0x80000000, 0xffffffff, 0, 0}}, 0xffffffff80000000ull, {{0, 0xffffffff, 1, 0}}},
  };
  for (const Case& c : cases) {
    s.counter = c.from;
    Philox_State_Incr(&s, c.n);
    EXPECT_TRUE(same_words(s.counter, c.to)) << std::hex << c.n;
  }
  s.counter = {{4, 5, 0xffffffff, 0}};
  // This increment starts at word 2: 0xffffffff wraps to 0 and carries into word 3, while the
  // block number in words 0 and 1 stays put.
  Philox_State_Incr_hi(&s, 1);
  EXPECT_TRUE(same_words(s.counter, {{4, 5, 0, 1}}));
}

TEST(Philox, UniformLiesInZeroToOne) {
  // The mapping is x * 2^-32 + 2^-33. Zero therefore gives a small positive value, and the largest
  // word gives 1 - 2^-33, which rounds to 1.0f. The range excludes 0 but includes 1, as the loop
  // below also requires.
  EXPECT_EQ(_curand_uniform(0), 0x1.0p-33f);
  EXPECT_EQ(_curand_uniform(0xffffffffu), 1.0f);
  EXPECT_EQ(_curand_uniform(0x80000000u), 0.5f + 0x1.0p-33f);
  const float_v4 f = _curand_uniform4({{0, 1u << 31, 0xffffffffu, 3}});
  EXPECT_EQ(f[0], 0x1.0p-33f);
  EXPECT_EQ(f[1], 0.5f + 0x1.0p-33f);
  EXPECT_EQ(f[2], 1.0f);
  EXPECT_EQ(f[3], 3.0f * 0x1.0p-32f + 0x1.0p-33f);
  State a = init(8, 1, 2), b = a;
  for (int i = 0; i < 100; ++i) {
    const float u = curand_uniform(&a);
    EXPECT_EQ(u, _curand_uniform(curand(&b)));
    EXPECT_GT(u, 0.0f);
    EXPECT_LE(u, 1.0f);
  }
}

#ifdef CPU_OPS_HAVE_RANDOM123
// An independent implementation of the same block function.
TEST(Philox, AgreesWithAnIndependentImplementation) {
  r123::Philox4x32 reference;
  uint64_t lcg = 0x9e3779b97f4a7c15ull;
  // Inputs come from a fixed-seed linear congruential sequence, so a failing case number is
  // reproducible. The upper half of the state is used because the low bits of such a sequence have
  // short periods.
  auto next = [&] {
    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(lcg >> 32);
  };
  for (int i = 0; i < 20000; ++i) {
    const uint_v4 c = {{next(), next(), next(), next()}};
    const uint_v2 k = {{next(), next()}};
    const r123::Philox4x32::ctr_type rc = {{c[0], c[1], c[2], c[3]}};
    const r123::Philox4x32::key_type rk = {{k[0], k[1]}};
    const auto want = reference(rc, rk);
    const uint_v4 got = curand_Philox4x32_10(c, k);
    for (int w = 0; w < 4; ++w) ASSERT_EQ(got[w], want[w]) << "case " << i << " word " << w;
  }
  // A stream: the words of consecutive blocks of one subsequence, in order,
  // starting across the boundary of counter word 0.
  const uint64_t seed = 0xdeadbeefcafef00dull, subsequence = 0x0000000500000003ull;
  // Sixteen blocks after this one, word 0 wraps to 0 and word 1 becomes 1, so the stream check
  // crosses the carry early on.
  const uint64_t first_block = 0xfffffff0ull;
  State s = init(seed, subsequence, 4 * first_block + 1);
  r123::Philox4x32::key_type rk = {{uint32_t(seed), uint32_t(seed >> 32)}};
  for (uint64_t blk = first_block; blk < first_block + 4096; ++blk) {
    const r123::Philox4x32::ctr_type rc = {
        {uint32_t(blk), uint32_t(blk >> 32), uint32_t(subsequence), uint32_t(subsequence >> 32)}};
    const auto want = reference(rc, rk);
    // The state was initialised one word into the first block, so the comparison skips word 0
    // there.
    for (int w = blk == first_block ? 1 : 0; w < 4; ++w)
      ASSERT_EQ(curand(&s), want[w]) << "block " << blk << " word " << w;
  }
}
#endif

}  // namespace philox_test
