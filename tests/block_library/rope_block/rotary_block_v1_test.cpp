// rotary_embedding_v1 and its appliers against a float64 rotation written
// from their meaning, on a CPU and an RYX3 context (which agree bit for
// bit): every form, every pos_type from -2 to 9, with and without position
// offsets, in place and into other tensors; the half applier's pass-through
// halves; then the refusals at their lines.
#include <gtest/gtest.h>

#include "blocks/rope_block/rotary_block_v1.h"
#include "rope_test.h"

namespace rotary_block_v1_test {

using namespace rope_test;
namespace line = rotary_v1_line;
// Each case here goes from a Batch, which fixes the shapes and the table row of each token, to a
// Problem, which draws seeded inputs from it and can compute their float64 rotation. run loads a
// Problem into tensors of one context, calls the block, waits for the stream and reads the results
// back as Outputs. The matching tests hold the CPU result to the reference within a tolerance and
// the RYX3 result to the CPU one by its bytes. The refusal tests build their tensors by hand and
// compare the place of the throw with this file name joined to a constant from rotary_v1_line.
const std::string kFile = "rotary_block_v1.cpp";

// TX is the element type of query and key, TW that of the table. The pair also selects the
// arithmetic of the reference: the two pairs of equal 2-byte types round each product to TX and
// get a tolerance of 3 units, while the other three keep float64 products and the tolerance of 1.
template <class TX_, class TW_>
struct Form {
  using TX = TX_;
  using TW = TW_;
};
using Forms = ::testing::Types<Form<float16, float>, Form<float, float>, Form<bfloat16, float>,
                               Form<bfloat16, bfloat16>, Form<float16, float16>>;

// A batch of three sequences (3, 2 and 4 tokens) of q_heads query and
// k_heads key heads.
struct Batch {
  // Cumulative starts: sequence s owns tokens lod[s] up to but not including lod[s + 1], so the
  // last entry doubles as the token count, 9.
  std::vector<int> lod{0, 3, 5, 9};
  std::vector<int> offsets;  // empty: every sequence starts at row 0
  int64_t q_heads = 4, k_heads = 2, head_dim = 128, max_len = 16;
  int64_t tokens() const { return lod.back(); }
  // The table row of token t.
  int64_t row(int64_t t) const {
    // t must be below tokens(), since the walk has no other stop and would read past the end of
    // lod.
    size_t s = 0;
    while (int64_t(lod[s + 1]) <= t) ++s;
    // The position restarts at 0 in each sequence before its offset is added. With offsets {2, 0,
    // 12}, token 6 lies in sequence 2, which starts at token 5, so its row is 12 + (6 - 5) = 13;
    // without offsets it is 1.
    return (offsets.empty() ? 0 : offsets[s]) + (t - lod[s]);
  }
};

// pos_type's rotation: 0 GPT-J whole heads, 1 NeoX, 2 GPT-J first halves,
// -1 refused (4).
int kind_of(int pos_type) {
  // The default branch matters as much as the cases: a value that matches no label, even one
  // outside the enumeration, is expected to rotate as GPT-J over whole heads and not to be
  // refused.
  switch (pos_type) {
    case ROPE_HALF: return 2;
    case ROPE_NEOX: return 1;
    case ROPE_2D:
    case ALIBI:
    case RELATIVE:
    case ROPE_NEOX_NTK: return -1;
    default: return 0;
  }
}

// Inputs and expectation live together so that both contexts run on identical data. kind must be
// the kind_of of the pos_type later given to run, because it sets the table width and the pairing
// of the reference.
template <class F>
struct Problem {
  using TX = typename F::TX;
  using TW = typename F::TW;
  // Query, key and table use seed, seed + 1 and seed + 2, so a caller that steps its seed by 3
  // gets fresh data for each of them. For kind 2 the table is only as wide as the rotated half: 64
  // columns for heads of 128.
  Problem(const Batch& b_, int kind_, uint32_t seed)
      : b(b_),
        kind(kind_),
        width(kind_ == 2 ? b_.head_dim / 2 : b_.head_dim),
        q(seeded<TX>(size_t(b_.tokens() * b_.q_heads * b_.head_dim), seed)),
        k(seeded<TX>(size_t(b_.tokens() * b_.k_heads * b_.head_dim), seed + 1)),
        table(seeded<TW>(size_t(2 * b_.max_len * width), seed + 2)) {}

  std::vector<double> expected(const std::vector<TX>& x, int64_t heads) const {
    if (kind < 0) {
      std::vector<double> y;
      for (const TX& v : x) y.push_back(value(v));
      return y;
    }
    // The table is flat: max_len rows of cosines, then max_len rows of sines, each width elements
    // long. For width 64, row 1 and element 3, the cosine is at 1 * 64 + 3 = 67 and the sine at
    // (16 + 1) * 64 + 3 = 1091.
    auto cos = [&](int64_t t, int64_t e) { return value(table[size_t(b.row(t) * width + e)]); };
    auto sin = [&](int64_t t, int64_t e) {
      return value(table[size_t((b.max_len + b.row(t)) * width + e)]);
    };
    // per_pair and same_index stay false, so both outputs of a pair read their own table column:
    // 2i and 2i + 1 for GPT-J, l and l + width / 2 for NeoX.
    Rotation r;
    r.neox = kind == 1;
    r.products_in_T = products_in_T<TX, TW>();
    // width goes in apart from head_dim, which is how the half form leaves elements 64 to 127 of a
    // 128-wide head as they were.
    return rotate(x, b.tokens(), heads, b.head_dim, width, cos, sin, r);
  }

  // Held by value: run passes pointers into this lod and these offsets to the block, and they stay
  // valid as long as the Problem does.
  Batch b;
  int kind;
  // Must stay declared before table. Members are initialized in declaration order, and the size of
  // table is computed from width.
  int64_t width;
  std::vector<TX> q, k;
  std::vector<TW> table;
};

// q and k are read from wherever the call was told to write: the input tensors for an in-place
// run, the separate output tensors otherwise.
template <class F>
struct Outputs {
  std::vector<typename F::TX> q, k;
  int ret;
};

// The block on one context; in_place rotates query and key themselves.
template <class F>
Outputs<F> run(api::Context& ctx, const Problem<F>& p, int pos_type, bool in_place,
               int64_t k_head_num) {
  using TX = typename F::TX;
  using TW = typename F::TW;
  DMTContext dc(&ctx, nullptr);
  const Batch& b = p.b;
  Held<TX> q(ctx, {b.tokens(), b.q_heads, b.head_dim}, p.q);
  Held<TX> k(ctx, {b.tokens(), b.k_heads, b.head_dim}, p.k);
  // NaN marks what was not written. The seeded inputs contain none, and a NaN left in a rotated
  // result fails expect_close, because a comparison with NaN is false.
  Held<TX> qe(ctx, {b.tokens(), b.q_heads, b.head_dim}, filled<TX>(p.q.size(), NAN));
  Held<TX> ke(ctx, {b.tokens(), b.k_heads, b.head_dim}, filled<TX>(p.k.size(), NAN));
  // Dimension 0 separates cosines from sines, matching the flat order that Problem::expected
  // reads.
  Held<TW> table(ctx, {2, 1, b.max_len, p.width}, p.table);
  const VectorParam<int> lod{b.lod.data(), int64_t(b.lod.size()), nullptr};
  // No offsets are passed as a null pointer with length 0, which the reference treats as every
  // sequence starting at row 0.
  const VectorParam<int> offsets{b.offsets.empty() ? nullptr : b.offsets.data(),
                                 int64_t(b.offsets.size()), nullptr};
  Outputs<F> o;
  // k_head_num comes from the caller and not from the batch, so that a test can pass -1 while the
  // tensors keep their real head count.
  o.ret = rotary_embedding_v1<TX, TW>(&dc, q.get(), k.get(), in_place ? q.get() : qe.get(),
                                      in_place ? k.get() : ke.get(), table.get(), b.q_heads,
                                      k_head_num, b.head_dim, b.max_len, "BLHD", offsets, lod,
                                      PosEmbeddingType(pos_type));
  // The wait has to come before the reads, which would otherwise race with queued work. EXPECT is
  // used because a fatal gtest assertion cannot stand in a function that returns a value.
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  o.q = in_place ? q.read() : qe.read();
  o.k = in_place ? k.read() : ke.read();
  // Checked only for separate outputs; in place, a successful rotation rewrites these same
  // tensors.
  if (!in_place) {
    EXPECT_TRUE(q.unchanged());
    EXPECT_TRUE(k.unchanged());
  }
  return o;
}

template <class F>
class RotaryV1 : public ::testing::Test {};
TYPED_TEST_SUITE(RotaryV1, Forms);

TYPED_TEST(RotaryV1, EveryPosTypeMatchesTheReferenceOnBothContexts) {
  using F = TypeParam;
  using TX = typename F::TX;
  // For equal 2-byte types this is 3 units in the last place. A float16 reference between 0.5 and
  // 1 then allows 3 * 2^-11, about 0.0015.
  constexpr double ulps = rope_ulps<TX, typename F::TW>();
  Contexts cx;
  uint32_t seed = 11;
  for (int pos_type = -2; pos_type <= 9; ++pos_type)
    for (bool offsets : {false, true})
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "pos_type " << pos_type << " offsets " << offsets
                                          << " in place " << in_place);
        Batch b;
        if (offsets) b.offsets = {2, 0, 12};  // the last sequence ends on the table's last row
        const int kind = kind_of(pos_type);
        // The step of 3 matches the three seeds a Problem consumes, so no two cases share a data
        // stream.
        const Problem<F> p(b, kind, seed += 3);
        // -1 key heads means as many as the query has: give the key that many.
        const Outputs<F> cpu = run<F>(*cx.cpu, p, pos_type, in_place, b.k_heads);
        const Outputs<F> dev = run<F>(*cx.dev, p, pos_type, in_place, b.k_heads);
        // A refused type is reported by the return value 4, not by an exception, so run still
        // reads the tensors back and they can be inspected below.
        ASSERT_EQ(cpu.ret, kind < 0 ? 4 : 0);
        ASSERT_EQ(dev.ret, cpu.ret);
        if (kind < 0) {
          // Nothing written: the outputs keep what they held.
          if (in_place) {
            expect_same(cpu.q, p.q, "query");
          } else {
            for (const TX& v : cpu.q) ASSERT_TRUE(std::isnan(float(v)));
          }
          continue;
        }
        expect_close(cpu.q, p.expected(p.q, b.q_heads), "CPU query", ulps);
        expect_close(cpu.k, p.expected(p.k, b.k_heads), "CPU key", ulps);
        // With no ulps argument expect_same compares bytes, so the device result inherits the
        // CPU's agreement with the reference.
        expect_same(dev.q, cpu.q, "RYX3 query against CPU");
        expect_same(dev.k, cpu.k, "RYX3 key against CPU");
        // expect_close has already passed these elements within a tolerance; an untouched half
        // must meet the stricter rule of equal bits. h counts heads across all tokens, so h = 1
        // covers elements 192 to 255.
        if (kind == 2) {
          // The second half of every head passes through bit for bit.
          for (size_t h = 0; h * size_t(b.head_dim) < p.q.size(); ++h)
            for (int64_t e = b.head_dim / 2; e < b.head_dim; ++e) {
              const size_t i = h * size_t(b.head_dim) + size_t(e);
              ASSERT_EQ(bytes_of(std::vector<TX>{cpu.q[i]}), bytes_of(std::vector<TX>{p.q[i]}));
            }
        }
      }
}

// k_head_num -1 rotates as many key heads as query heads.
TYPED_TEST(RotaryV1, KeyHeadsMinusOneMeansTheQueryHeads) {
  using F = TypeParam;
  Contexts cx;
  Batch b;
  // The key tensor must really hold four heads, since -1 makes the block rotate that many; the
  // default of two would leave it too short.
  b.k_heads = b.q_heads;
  for (int pos_type : {int(ROPE), int(ROPE_NEOX), int(ROPE_HALF)}) {
    SCOPED_TRACE(pos_type);
    const Problem<F> p(b, kind_of(pos_type), 5);
    const Outputs<F> cpu = run<F>(*cx.cpu, p, pos_type, true, -1);
    ASSERT_EQ(cpu.ret, 0);
    expect_close(cpu.k, p.expected(p.k, b.k_heads), "key",
                 rope_ulps<typename F::TX, typename F::TW>());
  }
}

// Heads of 76 (half: 38-wide GPT-J halves) on both contexts.
TEST(RotaryV1Half, HeadsOf76) {
  using F = Form<float16, float>;
  Contexts cx;
  Batch b;
  // The rotated half is 38 wide, which makes 19 pairs, and the table that Problem builds narrows
  // with it.
  b.head_dim = 76;
  const Problem<F> p(b, 2, 9);
  const Outputs<F> cpu = run<F>(*cx.cpu, p, ROPE_HALF, false, b.k_heads);
  const Outputs<F> dev = run<F>(*cx.dev, p, ROPE_HALF, false, b.k_heads);
  // The default tolerance of one unit fits here: the table is float, so products are not rounded
  // to float16.
  expect_close(cpu.q, p.expected(p.q, b.q_heads), "query");
  expect_close(cpu.k, p.expected(p.k, b.k_heads), "key");
  expect_same(dev.q, cpu.q, "RYX3 query");
}

// The refusals, each at its line; the outputs keep their contents.
TEST(RotaryV1Refusals, EachAtItsLine) {
  Contexts cx;
  for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
    DMTContext dc(ctx, nullptr);
    Batch b;
    const int64_t t = b.tokens(), d = b.head_dim;
    Held<float16> q(*ctx, {t, 4, d}, seeded<float16>(size_t(t * 4 * d), 1));
    Held<float16> k(*ctx, {t, 2, d}, seeded<float16>(size_t(t * 2 * d), 2));
    Held<float16> qe(*ctx, {t, 4, d}, filled<float16>(size_t(t * 4 * d), 0));
    Held<float16> ke(*ctx, {t, 2, d}, filled<float16>(size_t(t * 2 * d), 0));
    // One token fewer than the 9 that lod announces. The tensors from here to table16 each depart
    // from a valid call in one property: token count, head width, table rows, rank or element
    // type.
    Held<float16> short_q(*ctx, {t - 1, 4, d}, seeded<float16>(size_t((t - 1) * 4 * d), 1));
    Held<float16> odd_q(*ctx, {t, 4, d - 1}, seeded<float16>(size_t(t * 4 * (d - 1)), 1));
    Held<float16> odd_k(*ctx, {t, 2, d - 1}, seeded<float16>(size_t(t * 2 * (d - 1)), 1));
    Held<float> table(*ctx, {2, 1, 16, d}, seeded<float>(size_t(2 * 16 * d), 3));
    Held<float> short_table(*ctx, {2, 1, 8, d}, seeded<float>(size_t(2 * 8 * d), 3));
    Held<float> table3(*ctx, {2, 16, d}, seeded<float>(size_t(2 * 16 * d), 3));
    Held<float16> table16(*ctx, {2, 1, 16, d}, seeded<float16>(size_t(2 * 16 * d), 3));
    const VectorParam<int> lod{b.lod.data(), int64_t(b.lod.size()), nullptr};
    const std::vector<int> past{2, 0, 13};  // the last sequence would end past row 15
    const VectorParam<int> past_table{past.data(), 3, nullptr}, none{};
    struct Row {
      const char* name;
      const Tensor *query, *table;
      Tensor* out_q;
      int64_t q_heads, head_dim, max_len;
      const VectorParam<int>* offsets;
      int pos_type;
      std::string where;  // "" for the tensor header's type test
    };
    // The expected lines also pin the order of the checks. A table of wrong rank is reported even
    // with a refused type, and negative sizes stop at the size tests, whereas 0 heads pass those
    // and are refused at the operator call.
    const std::vector<Row> rows = {
        {"3-D table with a refused type", q.get(), table3.get(), qe.get(), 4, d, 16, &none, ALIBI,
         at(kFile, line::kTableRank)},
        {"GPT-J rows past the table", q.get(), table.get(), qe.get(), 4, d, 16, &past_table, ROPE,
         at(kFile, line::kGptj)},
        {"NeoX rows past the table", q.get(), table.get(), qe.get(), 4, d, 16, &past_table,
         ROPE_NEOX, at(kFile, line::kNeox)},
        {"half: rows past the table, from the inner GPT-J call", q.get(), table.get(), qe.get(), 4,
         d, 16, &past_table, ROPE_HALF, at(kFile, line::kGptj)},
        {"GPT-J table shorter than max_position_len", q.get(), short_table.get(), qe.get(), 4, d,
         16, &none, ROPE, at(kFile, line::kGptjSizes)},
        {"NeoX table shorter than max_position_len", q.get(), short_table.get(), qe.get(), 4, d,
         16, &none, ROPE_NEOX, at(kFile, line::kNeoxSizes)},
        {"query shorter than the batch", short_q.get(), table.get(), qe.get(), 4, d, 16, &none,
         ROPE, at(kFile, line::kGptjSizes)},
        {"query shorter than its rows, half", short_q.get(), table.get(), qe.get(), 4, d, 16,
         &none, ROPE_HALF, at(kFile, line::kHalfSizes)},
        {"-1 query heads", q.get(), table.get(), qe.get(), -1, d, 16, &none, ROPE,
         at(kFile, line::kGptjSizes)},
        {"-1 head_dim, NeoX", q.get(), table.get(), qe.get(), 4, -1, 16, &none, ROPE_NEOX,
         at(kFile, line::kNeoxSizes)},
        {"-1 max_position_len", q.get(), table.get(), qe.get(), 4, d, -1, &none, ROPE,
         at(kFile, line::kGptjSizes)},
        {"0 query heads: the operator's refusal", q.get(), table.get(), qe.get(), 0, d, 16, &none,
         ROPE, at(kFile, line::kGptj)},
        {"odd head_dim: the split refuses", odd_q.get(), table.get(), qe.get(), 4, d - 1, 16,
         &none, ROPE_HALF, at(kFile, line::kQuerySplit)},
        {"float16 table for a float table type", q.get(), table16.get(), qe.get(), 4, d, 16, &none,
         ROPE, ""},
        {"float16 table for a float table type, NeoX", q.get(), table16.get(), qe.get(), 4, d, 16,
         &none, ROPE_NEOX, ""},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      // The key has to share the odd head width of the query, so that the split of the query is
      // the first thing to fail.
      const Tensor* key = r.query == odd_q.get() ? odd_k.get() : k.get();
      // The returned status is dropped. A call that throws nothing yields an empty string, which
      // fails both branches below, so a missing refusal cannot pass.
      const std::string where = thrown_at([&] {
        rotary_embedding_v1<float16, float>(&dc, r.query, key, r.out_q, ke.get(), r.table,
                                            r.q_heads, 2, r.head_dim, r.max_len, "BLHD",
                                            *r.offsets, lod, PosEmbeddingType(r.pos_type));
      });
      if (r.where.empty()) {
        EXPECT_TRUE(from_tensor_header(where)) << where;
      } else {
        EXPECT_EQ(where, r.where);
      }
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      // qe is shared by the rows, so a stray write would show in later rows too. Rows of the half
      // applier are exempt from this check.
      EXPECT_TRUE(r.query == odd_q.get() || r.pos_type == ROPE_HALF || qe.unchanged());
    }
  }
}

// A float table given for a bfloat16 one: the whole-head appliers refuse it
// before the operator, the half applier only after its two splits.
TEST(RotaryV1Refusals, TableTypeAfterTheSplitsInTheHalfApplier) {
  Contexts cx;
  DMTContext dc(cx.cpu.get(), nullptr);
  Batch b;
  const int64_t t = b.tokens(), d = b.head_dim;
  Held<bfloat16> q(*cx.cpu, {t, 4, d}, seeded<bfloat16>(size_t(t * 4 * d), 1));
  Held<bfloat16> k(*cx.cpu, {t, 2, d}, seeded<bfloat16>(size_t(t * 2 * d), 2));
  Held<bfloat16> table(*cx.cpu, {2, 1, 16, d}, seeded<bfloat16>(size_t(2 * 16 * d), 3));
  const VectorParam<int> lod{b.lod.data(), int64_t(b.lod.size()), nullptr}, none{};
  // The three calls reuse the same tensors in place, which works only because each one is refused
  // before it writes.
  for (int pos_type : {int(ROPE), int(ROPE_NEOX), int(ROPE_HALF)}) {
    SCOPED_TRACE(pos_type);
    const std::string where = thrown_at([&] {
      rotary_embedding_v1<bfloat16, float>(&dc, q.get(), k.get(), q.get(), k.get(), table.get(), 4,
                                           2, d, 16, "BLHD", none, lod,
                                           PosEmbeddingType(pos_type));
    });
    EXPECT_TRUE(from_tensor_header(where)) << where;
    // In place: the query was read by the splits but is not yet rewritten.
    EXPECT_TRUE(q.unchanged());
  }
}

// A guard without memory for the halves: refused before any operator sees a
// null pointer.
TEST(RotaryV1Refusals, HalvesWithoutMemory) {
  api::ContextOptions small;
  // One half of the query takes 9 * 4 * 64 elements of 2 bytes, 4608 bytes, which already exceeds
  // this workspace, and there is no L3 to fall back on.
  small.gm_workspace_bytes = 4096;
  small.l3_bytes = 0;
  auto ctx = op_test::context(api::RYX3, small);
  DMTContext dc(ctx.get(), nullptr);
  Batch b;
  const int64_t t = b.tokens(), d = b.head_dim;
  Held<float16> q(*ctx, {t, 4, d}, seeded<float16>(size_t(t * 4 * d), 1));
  Held<float16> k(*ctx, {t, 2, d}, seeded<float16>(size_t(t * 2 * d), 2));
  // The table has the 64 columns the half form needs, 2 * 16 * 64 = 16 * d elements, so that
  // memory is what the call fails on.
  Held<float> table(*ctx, {2, 1, 16, d / 2}, seeded<float>(size_t(16 * d), 3));
  const VectorParam<int> lod{b.lod.data(), int64_t(b.lod.size()), nullptr}, none{};
  EXPECT_EQ(thrown_at([&] {
              rotary_embedding_v1<float16, float>(&dc, q.get(), k.get(), q.get(), k.get(),
                                                  table.get(), 4, 2, d, 16, "BLHD", none, lod,
                                                  ROPE_HALF);
            }),
            at(kFile, line::kHalfScratch));
  ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
  EXPECT_TRUE(q.unchanged());
}

}  // namespace rotary_block_v1_test
