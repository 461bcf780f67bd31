// rotary_embedding_v2 against a float64 rotation written from its meaning,
// on a CPU and an RYX3 context (which agree bit for bit): NeoX in place and
// into other tensors, over whole heads and over a leading window; GPT-J over
// whole heads and first halves; the refused types and the size tests.
#include <gtest/gtest.h>

#include "blocks/rope_block/rotary_block_v2.h"
#include "rope_test.h"

namespace rotary_block_v2_test {

using namespace rope_test;
namespace line = rotary_v2_line;
// A Problem draws query, key, table and one table row per token, and knows both table layouts, so
// the same rotate helper can serve as reference for NeoX and GPT-J. run puts it on a context,
// picks the position tensor of the width that the convention reads, and returns the results with
// the status. The typed tests compare the CPU with the reference and RYX3 with the CPU. The last
// test makes calls by hand and tells three outcomes apart: a throw at a known line, a throw from
// the tensor header, and a status returned by the operator.
const std::string kFile = "rotary_block_v2.cpp";

// kMaxPos is the number of table rows and so the exclusive upper limit of a position. Unlike the
// batches of v1, tokens are not grouped in sequences: each one names its row directly.
constexpr int64_t kTokens = 7, kQHeads = 4, kKHeads = 2, kHeadDim = 128, kMaxPos = 32;

template <class TX_, class TW_>
struct Form {
  using TX = TX_;
  using TW = TW_;
  // Whether NeoX runs for this pair: it needs data and table of one type, and a mixed pair is
  // expected to return 1.
  static constexpr bool neox = std::is_same_v<TX, TW>;
};
using Forms = ::testing::Types<Form<float16, float>, Form<bfloat16, float>, Form<float16, float16>,
                               Form<float, float>, Form<bfloat16, bfloat16>>;

// neox and rot together fix the table. NeoX packs cosines and sines into one row of rot elements,
// GPT-J uses two rows of rot elements per position, hence the factor 1 or 2 in its size.
template <class F>
struct Problem {
  using TX = typename F::TX;
  using TW = typename F::TW;
  // rot: the table's width (dimension 3).
  Problem(bool neox_, int64_t rot_, uint32_t seed)
      : neox(neox_),
        rot(rot_),
        q(seeded<TX>(size_t(kTokens * kQHeads * kHeadDim), seed)),
        k(seeded<TX>(size_t(kTokens * kKHeads * kHeadDim), seed + 1)),
        table(seeded<TW>(size_t(kMaxPos * (neox_ ? 1 : 2) * rot_), seed + 2)) {
    // The generator is unsigned, so the remainder lies in 0 to 31 and is a valid row; rows may
    // repeat and come in no order. The same ids are kept in both widths because NeoX reads 64-bit
    // ids and GPT-J 32-bit ones.
    std::mt19937 gen(seed);
    for (int64_t t = 0; t < kTokens; ++t) {
      const int p = int(gen() % kMaxPos);
      pos32.push_back(p);
      pos64.push_back(p);
    }
  }
  std::vector<int64_t> table_shape() const {
    // Dimension 2 is the count of rows per position, and dimension 3 is the rotated width that the
    // block works from.
    return neox ? std::vector<int64_t>{1, kMaxPos, 1, rot} : std::vector<int64_t>{1, kMaxPos, 2, rot};
  }
  std::vector<double> expected(const std::vector<TX>& x, int64_t heads) const {
    Rotation r;
    r.neox = neox;
    // Used by the NeoX branch of rotate alone: a row holds just rot / 2 cosines and rot / 2 sines,
    // so both outputs of pair l read element l. With l + rot / 2 the cosine lookup would land
    // among the sines.
    r.same_index = true;
    // The GPT-J operator rounds the table to a 2-byte T and every product;
    // NeoX rounds only its results.
    r.products_in_T = !neox && !std::is_same_v<TX, float>;
    // For GPT-J a float table is first rounded to the data type, so the reference must lose the
    // same bits before it multiplies. For float data this changes nothing.
    auto tv = [&](size_t i) { return neox ? value(table[i]) : stored<TX>(value(table[i])); };
    // NeoX: one row of rot / 2 cosines then rot / 2 sines; GPT-J: a cosine
    // row then a sine row, rot wide.
    auto cos = [&](int64_t t, int64_t e) {
      // Position 5 and element 3 give 5 * 64 + 3 = 323 for NeoX with rot 64, and 5 * 2 * 128 + 3 =
      // 1283 for GPT-J with rot 128.
      return tv(size_t(neox ? pos64[size_t(t)] * rot + e : pos32[size_t(t)] * 2 * rot + e));
    };
    auto sin = [&](int64_t t, int64_t e) {
      // The sines for that same position and element are at 5 * 64 + 32 + 3 = 355 for NeoX and (5
      // * 2 + 1) * 128 + 3 = 1411 for GPT-J.
      return tv(size_t(neox ? pos64[size_t(t)] * rot + rot / 2 + e
                            : (pos32[size_t(t)] * 2 + 1) * rot + e));
    };
    // rot is the width to rotate; with rot 64, elements 64 to 127 of each head are expected back
    // unchanged.
    return rotate(x, kTokens, heads, kHeadDim, rot, cos, sin, r);
  }
  bool neox;
  int64_t rot;
  std::vector<TX> q, k;
  std::vector<TW> table;
  std::vector<int> pos32;
  std::vector<int64_t> pos64;
};

template <class F>
struct Outputs {
  std::vector<typename F::TX> q, k;
  int ret;
};

// The defaults of -1 leave the token count and the position limit to the block. The reference
// covers all 7 tokens, so a default that rotated fewer would fail the comparison.
template <class F>
Outputs<F> run(api::Context& ctx, const Problem<F>& p, int pos_type, bool in_place,
               int64_t token_nums = -1, int64_t max_pos = -1) {
  using TX = typename F::TX;
  using TW = typename F::TW;
  DMTContext dc(&ctx, nullptr);
  Held<TX> q(ctx, {kTokens, kQHeads, kHeadDim}, p.q), k(ctx, {kTokens, kKHeads, kHeadDim}, p.k);
  // Separate outputs start as NaN, so an element the block skipped can be told from a computed
  // one.
  Held<TX> qe(ctx, {kTokens, kQHeads, kHeadDim}, filled<TX>(p.q.size(), NAN));
  Held<TX> ke(ctx, {kTokens, kKHeads, kHeadDim}, filled<TX>(p.k.size(), NAN));
  Held<TW> table(ctx, p.table_shape(), p.table);
  Held<int> pos32(ctx, {kTokens}, p.pos32);
  Held<int64_t> pos64(ctx, {kTokens}, p.pos64);
  Outputs<F> o;
  // The position tensor must match the convention: ids of the other width are refused by the
  // element-type test of the tensor header.
  o.ret = rotary_embedding_v2<TX, TW>(&dc, q.get(), k.get(), in_place ? q.get() : qe.get(),
                                      in_place ? k.get() : ke.get(), table.get(),
                                      pos_type == ROPE_NEOX ? pos64.get() : pos32.get(), "BLHD",
                                      PosEmbeddingType(pos_type), kQHeads, kKHeads,
                                      kHeadDim, token_nums, max_pos);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  o.q = in_place ? q.read() : qe.read();
  o.k = in_place ? k.read() : ke.read();
  if (!in_place) {
    EXPECT_TRUE(q.unchanged());
    EXPECT_TRUE(k.unchanged());
  }
  return o;
}

template <class F>
class RotaryV2 : public ::testing::Test {};
TYPED_TEST_SUITE(RotaryV2, Forms);

TYPED_TEST(RotaryV2, BothConventionsMatchTheReferenceOnBothContexts) {
  using F = TypeParam;
  using TX = typename F::TX;
  Contexts cx;
  struct Row {
    int pos_type;
    int64_t rot;
  };
  // NeoX over whole heads and over a 64-wide leading window; GPT-J over whole
  // heads and first halves.
  const std::vector<Row> rows{{ROPE_NEOX, kHeadDim}, {ROPE_NEOX, 64}, {ROPE_GPTJ, kHeadDim},
                              {ROPE_GPTJ, kHeadDim / 2}};
  // Steps of 5 keep the seeds of successive cases apart, as a Problem uses seed to seed + 2.
  uint32_t seed = 3;
  for (const Row& r : rows)
    for (bool in_place : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "pos_type " << r.pos_type << " rot " << r.rot
                                        << " in place " << in_place);
      const Problem<F> p(r.pos_type == ROPE_NEOX, r.rot, seed += 5);
      const Outputs<F> cpu = run<F>(*cx.cpu, p, r.pos_type, in_place);
      const Outputs<F> dev = run<F>(*cx.dev, p, r.pos_type, in_place);
      // This depends on the type pair and not on the context, so both contexts must give the same
      // status. The NaN check has meaning for separate outputs only, since an in-place query
      // starts with ordinary values.
      if (r.pos_type == ROPE_NEOX && !F::neox) {
        // A float table with 16-bit data: 1, nothing written.
        EXPECT_EQ(cpu.ret, 1);
        EXPECT_EQ(dev.ret, 1);
        for (const TX& v : cpu.q) ASSERT_TRUE(in_place || std::isnan(float(v)));
        continue;
      }
      ASSERT_EQ(cpu.ret, 0);
      ASSERT_EQ(dev.ret, 0);
      // Wider than in v1, where a float table means one unit: here GPT-J rounds the table and each
      // product to the 2-byte type even when the table is float. For bfloat16 values between 0.5
      // and 1 the bound is 3 * 2^-8, about 0.012.
      const double ulps = std::is_same_v<TX, float> ? 1 : 3;
      expect_close(cpu.q, p.expected(p.q, kQHeads), "CPU query", ulps);
      expect_close(cpu.k, p.expected(p.k, kKHeads), "CPU key", ulps);
      expect_same(dev.q, cpu.q, "RYX3 query against CPU");
      expect_same(dev.k, cpu.k, "RYX3 key against CPU");
    }
}

// Every type but NeoX and GPT-J returns 4 and writes nothing.
TYPED_TEST(RotaryV2, OtherTypesReturnFour) {
  using F = TypeParam;
  Contexts cx;
  // A well-formed GPT-J problem, which leaves the type as the only ground for the status 4.
  const Problem<F> p(false, kHeadDim, 1);
  for (int pos_type = -2; pos_type <= 9; ++pos_type) {
    if (pos_type == ROPE_NEOX || pos_type == ROPE_GPTJ) continue;
    SCOPED_TRACE(pos_type);
    // Run with separate outputs, because the NaN fill is what shows that nothing was written.
    const Outputs<F> o = run<F>(*cx.cpu, p, pos_type, false);
    EXPECT_EQ(o.ret, 4);
    for (const auto& v : o.q) ASSERT_TRUE(std::isnan(float(v)));
  }
}

// The refusals and the operator statuses handed back.
TEST(RotaryV2Refusals, ChecksThrowAndOperatorStatusesReturn) {
  Contexts cx;
  for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
    DMTContext dc(ctx, nullptr);
    const size_t nq = size_t(kTokens * kQHeads * kHeadDim), nk = size_t(kTokens * kKHeads * kHeadDim);
    Held<float16> q(*ctx, {kTokens, kQHeads, kHeadDim}, seeded<float16>(nq, 1));
    Held<float16> k(*ctx, {kTokens, kKHeads, kHeadDim}, seeded<float16>(nk, 2));
    Held<float16> qe(*ctx, {kTokens, kQHeads, kHeadDim}, filled<float16>(nq, 0));
    Held<float16> short_k(*ctx, {kTokens - 1, kKHeads, kHeadDim}, seeded<float16>(nk, 2));
    // Each table below is paired with one fault: 76 or 48 columns, 8 rows instead of 32, or a
    // missing leading dimension.
    Held<float16> neox_table(*ctx, {1, kMaxPos, 1, kHeadDim}, seeded<float16>(size_t(kMaxPos * kHeadDim), 3));
    Held<float16> neox76(*ctx, {1, kMaxPos, 1, 76}, seeded<float16>(size_t(kMaxPos * 76), 3));
    Held<float16> neox_short(*ctx, {1, 8, 1, kHeadDim}, seeded<float16>(size_t(8 * kHeadDim), 3));
    Held<float16> gptj_table(*ctx, {1, kMaxPos, 2, kHeadDim}, seeded<float16>(size_t(2 * kMaxPos * kHeadDim), 3));
    Held<float16> gptj48(*ctx, {1, kMaxPos, 2, 48}, seeded<float16>(size_t(2 * kMaxPos * 48), 3));
    Held<float16> table3(*ctx, {kMaxPos, 2, kHeadDim}, seeded<float16>(size_t(2 * kMaxPos * kHeadDim), 3));
    // Every id is 1, which is a valid row even in the table of 8 rows, so positions are not what
    // gets a call refused.
    Held<int> pos32(*ctx, {kTokens}, std::vector<int>(size_t(kTokens), 1));
    Held<int64_t> pos64(*ctx, {kTokens}, std::vector<int64_t>(size_t(kTokens), 1));
    // Builds a deferred call, so that a row can be described now and run under thrown_at later.
    // The key serves as its own output, and the query goes to qe.
    auto call = [&](const Tensor* table, const Tensor* pos, const char* format, int pos_type,
                    const Tensor* key, int64_t tokens, int64_t k_heads, int64_t max_pos = -1) {
      // The arguments are captured by value because they are gone once call returns; dc, q and qe
      // are captured by reference and outlive the rows.
      return [=, &dc, &q, &qe] {
        return rotary_embedding_v2<float16, float16>(
            &dc, q.get(), key, qe.get(), const_cast<Tensor*>(key), table, pos, format,
            PosEmbeddingType(pos_type), kQHeads, k_heads, kHeadDim, tokens, max_pos);
      };
    };
    struct Row {
      const char* name;
      std::function<int()> f;
      std::string where;  // "" for the tensor header; "=N" for a returned status
    };
    // The first two rows show that rank and format are tested before the type. The size rows
    // exceed what a tensor holds: 8 tokens against 7, a limit of 16 against 8 rows, and 64 against
    // 32. The last two pass the checks, and the operator's own status comes back as the return
    // value.
    const std::vector<Row> rows = {
        {"3-D table, refused type", call(table3.get(), pos32.get(), "BLHD", ROPE, k.get(), -1, 2),
         at(kFile, line::kTableRank)},
        {"BHLD, refused type", call(gptj_table.get(), pos32.get(), "BHLD", ROPE, k.get(), -1, 2),
         at(kFile, line::kFormat)},
        {"GPT-J table 48 wide for heads of 128",
         call(gptj48.get(), pos32.get(), "BLHD", ROPE_GPTJ, k.get(), -1, 2),
         at(kFile, line::kGptjWidth)},
        {"GPT-J key shorter than the tokens",
         call(gptj_table.get(), pos32.get(), "BLHD", ROPE_GPTJ, short_k.get(), -1, 2),
         at(kFile, line::kGptjSizes)},
        {"GPT-J -2 key heads", call(gptj_table.get(), pos32.get(), "BLHD", ROPE_GPTJ, k.get(), -1, -2),
         at(kFile, line::kGptjSizes)},
        {"NeoX table of fewer rows than max_position_len",
         call(neox_short.get(), pos64.get(), "BLHD", ROPE_NEOX, k.get(), -1, 2, 16),
         at(kFile, line::kNeoxSizes)},
        {"GPT-J table of fewer rows than max_position_len",
         call(gptj_table.get(), pos32.get(), "BLHD", ROPE_GPTJ, k.get(), -1, 2, 2 * kMaxPos),
         at(kFile, line::kGptjSizes)},
        {"NeoX more tokens than the query holds",
         call(neox_table.get(), pos64.get(), "BLHD", ROPE_NEOX, k.get(), kTokens + 1, 2),
         at(kFile, line::kNeoxSizes)},
        {"NeoX with 32-bit ids", call(neox_table.get(), pos32.get(), "BLHD", ROPE_NEOX, k.get(), -1, 2),
         ""},
        {"GPT-J with 64-bit ids", call(gptj_table.get(), pos64.get(), "BLHD", ROPE_GPTJ, k.get(), -1, 2),
         ""},
        {"NeoX rotary_dim 76: the operator's 1",
         call(neox76.get(), pos64.get(), "BLHD", ROPE_NEOX, k.get(), -1, 2), "=1"},
        {"NeoX 0 tokens: the operator's 1",
         call(neox_table.get(), pos64.get(), "BLHD", ROPE_NEOX, k.get(), 0, 2), "=1"},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      // Starts at a value that no row expects, so a call that threw cannot be mistaken for one
      // that returned 1.
      int ret = -1;
      const std::string where = thrown_at([&] { ret = r.f(); });
      // A leading = marks a returned status: "=1" demands that nothing was thrown and that the
      // result is 1.
      if (r.where.rfind("=", 0) == 0) {
        EXPECT_EQ(where, "");
        EXPECT_EQ(ret, std::stoi(r.where.substr(1)));
      } else if (r.where.empty()) {
        // An empty result of thrown_at does not count as coming from the header, so a call that
        // should have been refused but went through fails here.
        EXPECT_TRUE(from_tensor_header(where)) << where;
      } else {
        EXPECT_EQ(where, r.where);
      }
      // Work queued by one row must finish before the next row uses the same tensors.
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    }
  }
}

}  // namespace rotary_block_v2_test
