// split_qkv_block on a CPU and an RYX3 context: the column blocks of every
// row, bit for bit, for every element type; the size refusals before any
// copy is queued.
#include <gtest/gtest.h>

#include "block_test.h"
#include "blocks/split_qkv_block.h"

namespace split_qkv_block_test {

using namespace block_test;
const std::string kFile = "split_qkv_block.cpp";

template <class T>
class SplitQkv : public ::testing::Test {};
using Types = ::testing::Types<float, bfloat16, float16>;
TYPED_TEST_SUITE(SplitQkv, Types);

// Columns [begin, begin + width) of every row of `rows` rows `stride` wide.
template <class T>
std::vector<T> columns(const std::vector<T>& x, int64_t rows, int64_t stride, int64_t begin,
                       int64_t width) {
  // Rows lie one after another, so row r starts at r * stride. With a stride of 48 and begin 32,
  // the first value taken from row 1 is element 80.
  std::vector<T> y;
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < width; ++c) y.push_back(x[size_t(r * stride + begin + c)]);
  return y;
}

// Every split is compared with columns cut from the host copy of the same input. Exact comparison
// is possible because the block only moves values and does no arithmetic on them.
TYPED_TEST(SplitQkv, ColumnBlocksOnBothContexts) {
  using T = TypeParam;
  Contexts cx;
  struct Row {
    int tokens, q_heads, k_heads, head_dim;
  };
  // 8 query heads and 2 key heads of 4: q columns 0-31, k 32-39, v 40-47;
  // equal head counts: three equal thirds.
  for (const Row& r : {Row{5, 8, 2, 4}, Row{3, 4, 4, 16}, Row{1, 2, 1, 128}}) {
    SCOPED_TRACE(::testing::Message() << r.q_heads << " " << r.k_heads << " " << r.head_dim);
    // A row holds q, then k, then v, where k and v have the same width. For {1, 2, 1, 128} that is
    // 256 + 128 + 128 = 512 values.
    const int64_t qd = r.q_heads * r.head_dim, kd = r.k_heads * r.head_dim, w = qd + 2 * kd;
    const std::vector<T> qkv = seeded<T>(size_t(r.tokens * w), 3);
    for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
      DMTContext dc(ctx, nullptr);
      Held<T> x(*ctx, {r.tokens, w}, qkv);
      // All three outputs start as NAN, so a column the copy misses differs from the expected
      // block.
      Held<T> q(*ctx, {r.tokens, qd}, filled<T>(size_t(r.tokens * qd), NAN));
      Held<T> k(*ctx, {r.tokens, kd}, filled<T>(size_t(r.tokens * kd), NAN));
      Held<T> v(*ctx, {r.tokens, kd}, filled<T>(size_t(r.tokens * kd), NAN));
      ASSERT_EQ(split_qkv_block<T>(&dc, x.get(), q.get(), k.get(), v.get(), r.tokens, r.q_heads,
                                   r.k_heads, r.head_dim),
                0);
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      expect_same(q.read(), columns(qkv, r.tokens, w, 0, qd), "q");
      expect_same(k.read(), columns(qkv, r.tokens, w, qd, kd), "k");
      expect_same(v.read(), columns(qkv, r.tokens, w, qd + kd, kd), "v");
    }
  }
}

// The tensors fit 4 tokens, 8 query heads, 2 key heads and a head_dim of 4 exactly: 4 * 48 = 192
// input values split into 128, 32 and 32. Each row of the table spoils one argument group or swaps
// in the short v.
TEST(SplitQkvRefusals, SizesBeforeAnyCopy) {
  Contexts cx;
  for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
    DMTContext dc(ctx, nullptr);
    Held<float> x(*ctx, {4, 48}, seeded<float>(192, 1));
    Held<float> q(*ctx, {4, 32}, filled<float>(128, 0)), k(*ctx, {4, 8}, filled<float>(32, 0));
    Held<float> v(*ctx, {4, 8}, filled<float>(32, 0)), short_v(*ctx, {3, 8}, filled<float>(24, 0));
    Held<float16> v16(*ctx, {4, 8}, filled<float16>(32, 0));
    struct Row {
      const char* name;
      Tensor* v;
      int tokens, q_heads, k_heads, head_dim;
      std::string where;
    };
    // With a head_dim of 4 each width is 2^30 * 4 = 2^32, which would wrap to 0 in 32 bits and
    // seem to fit any tensor. The sizes have to be computed in 64 bits to be refused.
    const int big = 1 << 30;
    // A negative head count needs its own check: -1 key heads give a row of 32 - 2 * 4 = 24
    // values, and 4 * 24 = 96 fits the input. The short v holds 24 values where 4 * 8 = 32 are
    // needed, and five tokens need 240 of the 192 input values.
    const std::vector<Row> rows = {
        {"negative tokens", v.get(), -1, 8, 2, 4, at(kFile, split_qkv_line::kSizes)},
        {"negative key heads", v.get(), 4, 8, -1, 4, at(kFile, split_qkv_line::kSizes)},
        {"negative head_dim", v.get(), 4, 8, 2, -4, at(kFile, split_qkv_line::kSizes)},
        {"widths past 32 bits: qkv too small", v.get(), 4, big, big, 4,
         at(kFile, split_qkv_line::kSizes)},
        {"v shorter than its rows", short_v.get(), 4, 8, 2, 4, at(kFile, split_qkv_line::kSizes)},
        {"more tokens than qkv holds", v.get(), 5, 8, 2, 4, at(kFile, split_qkv_line::kSizes)},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(thrown_at([&] {
                  split_qkv_block<float>(&dc, x.get(), q.get(), k.get(), r.v, r.tokens, r.q_heads,
                                         r.k_heads, r.head_dim);
                }),
                r.where);
      // q is the first output, so a copy queued ahead of the size check would show up in it, but
      // only once the stream has finished.
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      EXPECT_TRUE(q.unchanged());
    }
    // v of another type is found after the first two copies.
    EXPECT_TRUE(from_tensor_header(thrown_at([&] {
      split_qkv_block<float>(&dc, x.get(), q.get(), k.get(), v16.get(), 4, 8, 2, 4);
    })));
  }
}

}  // namespace split_qkv_block_test
