// The prefill entry against a float64 softmax attention of the same inputs,
// on the simulated device and on a CPU context.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "op_test.h"
#include "prefill_call.h"

namespace prefill_test {

using namespace ryfa_test;
namespace api = quarn::ryx::api;
namespace diag = quarn::ryx::api::diag;

// Each test describes a problem as a Spec, builds a Case from it on one of the two contexts, runs
// the call and compares the output with a reference computed from the host copy of the inputs.
// expect_matches does this for one choice of types, and problems holds the shapes that the device
// and CPU tests share. The remaining tests vary one feature at a time, or change a Case's buffers
// by hand before the run.
class Prefill : public ::testing::Test {
 protected:
  // Drains the device stream even when a test stopped at a failed assertion, so no work runs on
  // into the next test.
  void TearDown() override { ryx_wait(dev.get_stream()); }
  api::Context cpu{api::CPU};
  api::Context dev{api::RYX3};
};

// A failed ASSERT returns from this function only, so the caller still goes on to its next
// instance or problem. The trace names the one that failed.
template <class I>
void expect_matches(api::Context& ctx, const Spec& s, const std::string& what) {
  SCOPED_TRACE(what);
  Case<I> t(ctx, s);
  ASSERT_EQ(t.run(), 0);
  ASSERT_EQ(t.wait_status, 0);
  EXPECT_EQ(t.mismatches(), 0);
}

// Problems that cross the tile sizes (64 queries, 64 keys, 6-row blocks).
struct Named {
  const char* name;
  Spec spec;
};

// The Spec comes in by value, so each edit starts from an unchanged base. The edit is a plain
// function pointer, which a lambda converts to only if it captures nothing.
Spec with(Spec s, void (*edit)(Spec&)) {
  edit(s);
  return s;
}

std::vector<Named> problems() {
  Spec varlen;
  // 70 is one tile of 64 queries and 6 over, and 130 is two tiles and 2 over. The empty sequence
  // must not shift the rows of those after it.
  varlen.q_lens = {70, 0, 5, 130};
  varlen.kv_lens = {90, 17, 5, 64};  // longer, no queries, equal, shorter (Lk < Lq)
  return {
      {"varlen causal", varlen},
      {"varlen full", with(varlen, [](Spec& s) { s.causal = false; })},
      {"self causal", with(varlen, [](Spec& s) { s.kv_lens.clear(); })},
      {"gqa 32/8",
       with(varlen,
            [](Spec& s) {
              // Four query heads share each key and value head (32 / 8).
              s.heads = 32, s.kv_heads = 8, s.dim = 32, s.q_lens = {40, 67}, s.kv_lens = {40, 80};
            })},
      {"head dim 192, value dim 128",
       with(varlen,
            [](Spec& s) {
              // Scores are formed over 192 elements, but each output row is as wide as the values,
              // 128.
              s.dim = 192, s.v_dim = 128, s.q_lens = {33, 70}, s.kv_lens = {33, 100};
            })},
      {"odd head dim 40", with(varlen,
                               [](Spec& s) {
                                 s.dim = 40, s.q_lens = {20, 65}, s.kv_lens = {};
                               })},
      {"no vsl", with(varlen,
                      [](Spec& s) {
                        s.vsl = ATTN_NOVSL, s.q_lens = {50, 50, 50}, s.kv_lens = {77, 77, 77};
                      })},
      {"dvsl", with(varlen, [](Spec& s) { s.vsl = ATTN_DVSL; })},
      {"explicit scale", with(varlen, [](Spec& s) { s.scale = 0.3f; })},
      {"negative scale", with(varlen, [](Spec& s) { s.scale = -0.05f, s.causal = false; })},
      {"prefix cache, blocks of 16",
       with(varlen,
            [](Spec& s) {
              // The key counts end a block differently: 50 is three blocks and 2 keys, 64 exactly
              // four blocks, 120 seven and a half. The first sequence has 40 more keys than
              // queries, the second none.
              s.block_size = 16, s.q_lens = {10, 64, 3}, s.kv_lens = {50, 64, 120};
            })},
      {"prefix cache, blocks of 64",
       with(varlen,
            [](Spec& s) {
              s.block_size = 64, s.q_lens = {70, 1}, s.kv_lens = {200, 65}, s.causal = false;
            })},
  };
}

TEST_F(Prefill, MatchesTheReferenceForEveryProblem) {
  for (const Named& n : problems()) {
    expect_matches<F32>(dev, n.spec, std::string("float: ") + n.name);
    expect_matches<BF16>(dev, n.spec, std::string("bfloat16: ") + n.name);
    expect_matches<F16>(dev, n.spec, std::string("float16: ") + n.name);
  }
}

TEST_F(Prefill, EveryInstanceMatchesTheReference) {
  Spec s;
  s.q_lens = {70, 9};
  s.kv_lens = {75, 30};
  s.mask = true;
  // The mask is padded to the longest sequence, 70 queries by 75 keys; the second sequence has
  // only 9 by 30.
  s.mask_shape = {2, 4, 70, 75};
  expect_matches<F32>(dev, s, "float");
  expect_matches<F16>(dev, s, "float16");
  expect_matches<F16F>(dev, s, "float16, float mask and products");
  expect_matches<BF16>(dev, s, "bfloat16");
  s.mask = false;  // the boosted form is called without a mask
  expect_matches<BF16Boost>(dev, s, "bfloat16, float16 compute");
  for (int64_t block : {int64_t(0), int64_t(16)}) {
    Spec q = s;
    // Block size 0 is the run without paging. The mask stays off in both rounds, since q is copied
    // from s after it was cleared.
    q.block_size = block;
    const std::string where = block ? " from a paged cache" : "";
    expect_matches<BF16I8T>(dev, q, "bfloat16 over int8, one scale" + where);
    expect_matches<BF16I8C>(dev, q, "bfloat16 over int8, channel scales" + where);
    expect_matches<F16I8T>(dev, q, "float16 over int8, one scale" + where);
    expect_matches<F16I8C>(dev, q, "float16 over int8, channel scales" + where);
  }
}

TEST_F(Prefill, CpuContextRunsAtOnce) {
  for (const Named& n : problems()) {
    // Passes over the 32-head problem.
    if (n.spec.heads > 4) continue;
    SCOPED_TRACE(n.name);
    Case<BF16> t(cpu, n.spec);
    ASSERT_EQ(t.call(&cpu), 0);
    // No wait: the result is there when the call returns.
    EXPECT_EQ(t.mismatches(), 0);
  }
}

TEST_F(Prefill, MaskBroadcastShapes) {
  Spec base;
  base.q_lens = {20, 70};
  base.kv_lens = {66, 70};
  base.mask = true;
  // These must agree with base: two sequences, and the longest query and key lengths, both 70.
  const int64_t B = 2, H = 4, Q = 70, K = 70;
  // Shapes line up from the right, and a 1 or an absent dimension repeats. {K} gives each query
  // the same row. {Q, 1} adds one value to a whole row of scores, which cancels in the softmax as
  // long as it is finite.
  const std::vector<std::vector<int64_t>> shapes = {
      {B, H, Q, K}, {B, 1, Q, K}, {1, H, Q, K}, {H, Q, K}, {Q, K}, {B, 1, 1, K},
      {K},          {Q, 1},       {B, H, 1, 1}, {1},       {}};
  for (const auto& shape : shapes) {
    Spec s = base;
    s.mask_shape = shape;
    std::string name = "mask shape [";
    for (int64_t d : shape) name += std::to_string(d) + " ";
    name += "]";
    expect_matches<F32>(dev, s, name);
    expect_matches<F16>(dev, s, "float16, " + name);
  }
}

TEST_F(Prefill, AlibiSlopesPerHeadAndPerSequence) {
  Spec s;
  s.q_lens = {30, 100};
  s.kv_lens = {80, 100};
  s.slopes = true;
  for (auto shape : {std::vector<int64_t>{4}, std::vector<int64_t>{2, 4}, std::vector<int64_t>{}}) {
    s.slopes_shape = shape;
    // Rank 1 runs without the causal rule, ranks 2 and 0 with it.
    s.causal = shape.size() != 1;
    expect_matches<F32>(dev, s, "slopes of rank " + std::to_string(shape.size()));
    expect_matches<BF16>(dev, s, "bfloat16, slopes of rank " + std::to_string(shape.size()));
  }
}

TEST_F(Prefill, ScaleOneMeansOneOverTheRootOfTheHeadSize) {
  Spec s;
  s.q_lens = {40};
  s.dim = 64;
  // Built before the scale is set below, so the two cases differ in nothing but the scale.
  Case<F32> unset(dev, s);
  s.scale = 0.125f;  // 1 / sqrt(64), given
  Case<F32> given(dev, s);
  ASSERT_EQ(unset.run(), 0);
  ASSERT_EQ(given.run(), 0);
  // Exact equality is fair here: 0.125 is a power of two, so the given scale carries no rounding
  // error.
  EXPECT_EQ(unset.output(), given.output());
  EXPECT_EQ(unset.mismatches(), 0);
}

TEST_F(Prefill, OutputMayBeTheQueries) {
  Spec s;
  s.q_lens = {70, 100};
  s.heads = 8;
  for (bool boosted : {false, true}) {
    SCOPED_TRACE(boosted ? "bfloat16 products" : "float products");
    Case<BF16> t(dev, s);
    Case<BF16Boost> b(dev, s);
    if (boosted) {
      // The run overwrites the queries, so the reference has to come from the host copy in b.in,
      // and the result is read from b.q.
      b.call.o = b.q.get();
      ASSERT_EQ(b.run(), 0);
      const std::vector<double> ref = b.in.reference();
      const std::vector<float> got = op_test::to_floats(b.q.read());
      for (size_t i = 0; i < ref.size(); ++i)
        ASSERT_LE(std::abs(got[i] - ref[i]), b.tolerance(ref[i])) << i;
    } else {
      t.call.o = t.q.get();
      ASSERT_EQ(t.run(), 0);
      const std::vector<double> ref = t.in.reference();
      const std::vector<float> got = op_test::to_floats(t.q.read());
      for (size_t i = 0; i < ref.size(); ++i)
        ASSERT_LE(std::abs(got[i] - ref[i]), t.tolerance(ref[i])) << i;
    }
  }
}

TEST_F(Prefill, MaximumOfTheOutput) {
  Spec s;
  s.q_lens = {70, 3};
  Case<F16> t(dev, s);
  ASSERT_EQ(t.run(), 0);
  float big = 0;
  // A NaN would be passed over, since big < NaN is false.
  for (float x : t.output()) big = std::max(big, std::abs(x));
  // Compared exactly, so the reported maximum must be that of the values as stored in float16.
  EXPECT_EQ(t.max_out(), big);
}

// A query that sees no key (no keys at all, or every key masked to -inf)
// gets zeros; a NaN score keeps its row NaN and leaves the others alone.
TEST_F(Prefill, EmptyRowsAreZerosAndNanStaysInItsRow) {
  Spec s;
  s.q_lens = {5, 70};
  s.kv_lens = {0, 70};
  s.causal = false;
  s.heads = s.kv_heads = 2;
  s.mask = true;
  // One mask serves both sequences and heads, so its row 3 empties token 5 + 3 = 8 of the second
  // sequence.
  s.mask_shape = {70, 70};
  Case<F32> t(dev, s);
  std::vector<float> mask(t.in.mask.size(), 0.0f);
  for (int j = 0; j < 70; ++j) mask[size_t(3 * 70 + j)] = -INFINITY;  // query 3 sees nothing
  // The reference reads this copy and the call reads the device buffer, so both need the new mask.
  t.in.maskd.assign(mask.begin(), mask.end());
  t.mask.put(mask);
  std::vector<float> q = t.in.q;
  const int64_t nan_token = 5 + 10, nan_head = 1;  // second sequence, query 10
  // Tokens are packed, with the heads inside each token: (15 * 2 + 1) * 64 + 7 = 1991. Only the
  // device copy gets the NaN; the reference keeps finite queries, so the other rows still have
  // values to compare with.
  q[size_t((nan_token * 2 + nan_head) * 64 + 7)] = NAN;
  t.q.put(q);
  ASSERT_EQ(t.run(), 0);
  const std::vector<float> got = t.output();
  const std::vector<double> ref = t.in.reference();
  for (size_t i = 0; i < got.size(); ++i) {
    // Undoes the packing: 1991 / 128 gives token 15, and 1991 / 64 = 31 is odd, so head 1.
    const int64_t token = int64_t(i) / (2 * 64), head = int64_t(i) / 64 % 2;
    if (token == nan_token && head == nan_head) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else if (token < 5 || token == 5 + 3) {
      EXPECT_EQ(got[i], 0.0f) << i;
      // -0.0 compares equal to 0.0, so the sign needs its own check.
      EXPECT_FALSE(std::signbit(got[i])) << i;
    } else {
      // Head 0 of the NaN token is checked here too, so a NaN that leaks across heads fails.
      EXPECT_LE(std::abs(got[i] - ref[i]), t.tolerance(ref[i])) << i;
    }
  }
}

}  // namespace prefill_test
