// The encoder layer and the parallel attention/MLP layer across two ranks
// (mpirun -np 2): each rank holds its shards (query, key and value heads with
// their biases, columns of the row-parallel projections, a slice of the
// feed-forward width) and the result on every rank equals one rank's call on
// the whole model, with the row-parallel biases and the residual counted
// once and each sum made once.
#include <gtest/gtest.h>

#include "core/dist/distribution.h"
#include "reduce_count.h"
#include "rank_main.h"
#include "slot_layer_test.h"

namespace {

using namespace layer_test;

RYXCLContext_t g_world = nullptr, g_self = nullptr;
int g_rank = 0, g_size = 1;
api::Context* g_ctx = nullptr;

TEST(EncoderAcrossRanks, EqualsOneRank) {
  const NormModel nm(Dims{}, Rope::kNone);
  const std::vector<int64_t> lens{5, 17, 10};
  const int64_t H = nm.m.d.hidden();
  const std::vector<float16> x = hidden_states<float16>(32, H, 71);
  const std::vector<double> ref = encoder_ref(nm, values(x), lens, false, 1e-5, 1e-6);
  const double bound = 1e-2 * max_abs(ref);
  EncoderLayer whole(*g_ctx, nm, lens), mine(*g_ctx, nm, lens, g_size, g_rank);
  DMTContext one(g_ctx, g_self), world(g_ctx, g_world);
  const std::vector<double> out1 = values(whole.run(&one, x));
  reduces().reset();
  const std::vector<double> out2 = values(mine.run(&world, x));
  EXPECT_EQ(reduces().narrow.load(), 2) << "the attention and the FFN output, each summed once";
  EXPECT_EQ(reduces().wide.load(), 0);
  expect_within(out1, ref, bound, "one rank");
  expect_within(out2, out1, bound, "two ranks");
}

// Prefill and one decoding step at mp_size 2 equal mp_size 1; this rank's
// caches hold its key/value heads of the whole model's.
void parallel_equals_one_rank(const Dims& d, const SlotBatch& b, int64_t ffn) {
  const NormModel nm(d, Rope::kNeox, ffn);
  const int64_t H = d.hidden();
  const std::vector<float16> all = hidden_states<float16>(b.tokens() + b.seqs(), H, 73);
  std::vector<float16> prompts, news;
  split_prompts(all, H, b.lens, &prompts, &news);
  ParallelLayer whole(*g_ctx, nm, b), mine(*g_ctx, nm, b, g_size, g_rank);
  DMTContext one(g_ctx, g_self), world(g_ctx, g_world);
  const std::vector<double> pre1 = values(whole.prefill(&one, prompts));
  const std::vector<double> dec1 = values(whole.decode(&one, news));
  reduces().reset();
  const std::vector<double> pre2 = values(mine.prefill(&world, prompts));
  EXPECT_EQ(reduces().narrow.load(), 1) << "one sum for both branches";
  reduces().reset();
  const std::vector<double> dec2 = values(mine.decode(&world, news));
  EXPECT_EQ(reduces().narrow.load(), 1) << "one sum for both branches";
  const double bound = 1e-2 * std::max(max_abs(pre1), max_abs(dec1));
  expect_within(pre2, pre1, bound, "two ranks, prefill");
  expect_within(dec2, dec1, bound, "two ranks, decoding");
  const int64_t lkv = d.kv_heads / g_size, D = d.head_dim;
  const std::vector<double> k1 = whole.caches.k_rows(b, true), k2 = mine.caches.k_rows(b, true);
  std::vector<double> k1_mine;
  for (size_t r = 0; r < k1.size() / size_t(d.kv_hidden()); ++r)
    k1_mine.insert(k1_mine.end(), k1.begin() + int64_t(r) * d.kv_hidden() + g_rank * lkv * D,
                   k1.begin() + int64_t(r) * d.kv_hidden() + (g_rank + 1) * lkv * D);
  expect_within(k2, k1_mine, 1e-2 * max_abs(k1), "this rank's key heads");
  EXPECT_TRUE(mine.caches.others_untouched(b, true));
}

TEST(ParallelAcrossRanks, EqualsOneRank) { parallel_equals_one_rank(Dims{}, SlotBatch{}, 512); }

// 64 query and 8 key/value heads of 64 over two ranks: each rank projects
// rows of (4096 + 1024) / 2 = 2560 values, split 2048 / 256 / 256, and
// attends with 32 and 4 heads.
TEST(ParallelAcrossRanks, SixtyFourHeadsOverTwoRanks) {
  Dims d;
  d.heads = 64;
  d.kv_heads = 8;
  d.head_dim = 64;
  d.ffn = 16;
  d.max_pos = 16;
  SlotBatch b;
  b.lens = {2, 5};
  b.slots = {0, 1};
  b.max_batch_size = 2;
  b.max_seq_len = 16;
  parallel_equals_one_rank(d, b, 128);
}

}  // namespace

int main(int argc, char** argv) {
  return rank_main::run_tests(argc, argv, g_world, g_rank, g_size, &g_ctx, [] {
    if (ryxcl_comm_split(g_world, g_rank, 0, &g_self) != RYXCL_SUCCESS) return false;
    // The process-wide Distribution sums over the world.
    quarn::ryx::dmtblock::getDistInstance(g_world, g_ctx->get_stream());
    return true;
  });
}
