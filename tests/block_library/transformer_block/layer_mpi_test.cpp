// Across two ranks (mpirun -np 2), in a process per reduction setting
// (DMT_FC_ALL_REDUCE and DMT_STABLE): each rank holds its shards (its query,
// key and value heads, its columns of the output projection, its slice of
// the feed-forward width) and the layers sum the partial projections. The
// result on every rank equals one rank's call with the whole model, with the
// output projection's non-zero bias counted once, and the sums are the
// collectives the setting asks for.
#include <gtest/gtest.h>

#include <cstring>

#include "core/dist/distribution.h"
#include "dense_layer_test.h"
#include "pa_layer_test.h"
#include "rank_main.h"
#include "reduce_count.h"

namespace {

using namespace layer_test;

RYXCLContext_t g_world = nullptr, g_self = nullptr;
int g_rank = 0, g_size = 1;
api::Context* g_ctx = nullptr;

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

template <class F>
void mp2_equals_mp1() {
  using T = typename F::T;
  using TW = typename F::TW;
  const bool fused = env_is("DMT_FC_ALL_REDUCE", "1");
  const bool stable = env_is("DMT_STABLE", "1");
  SCOPED_TRACE(::testing::Message() << "fused " << fused << " stable " << stable);
  const Dims d;
  const Model<T, TW> m(d, Rope::kNeox);
  const PagedBatch b;
  const int64_t H = d.hidden();
  const std::vector<T> all = hidden_states<T>(b.tokens() + 3, H, 11);
  std::vector<T> prompts, news;
  split_prompts(all, H, b.lens, &prompts, &news);

  PaTensors<T, TW> whole(*g_ctx, m, b), mine(*g_ctx, m, b, g_size, g_rank);
  if (F::int8) {
    whole.w.attention_out_smooth = whole.a_smooth->get();
    mine.w.attention_out_smooth = mine.a_smooth->get();
  }
  DMTContext one(g_ctx, g_self), world(g_ctx, g_world);
  const std::vector<double> pre1 = values(whole.prefill(&one, g_world, prompts, pa_prefill_call(whole)));
  const std::vector<double> dec1 = values(whole.decode(&one, g_world, news, pa_decode_call(whole)));
  reduces().reset();
  const std::vector<double> pre2 = values(mine.prefill(&world, g_world, prompts, pa_prefill_call(mine)));
  // Two sums: fused into the GEMM library (float products), made by the FC
  // block after its stable products, or explicit (the 16-bit hidden state).
  EXPECT_EQ(reduces().wide.load(), fused && !stable ? 2 : 0);
  EXPECT_EQ(reduces().narrow.load(), fused && !stable ? 0 : 2);
  reduces().reset();
  const std::vector<double> dec2 = values(mine.decode(&world, g_world, news, pa_decode_call(mine)));
  EXPECT_EQ(reduces().wide.load(), 0);
  EXPECT_EQ(reduces().narrow.load(), 2);

  std::vector<int64_t> longer;
  for (int64_t n : b.lens) longer.push_back(n + 1);
  RefSpec spec;
  spec.int8 = spec.quant_attn = spec.smooth = F::int8;
  const RefOut ref = reference(m, values(all), longer, spec);
  const double bound = F::tol * max_abs(ref.out);
  std::vector<double> ref_pre, ref_new;
  split_prompts(ref.out, H, b.lens, &ref_pre, &ref_new);
  expect_within(pre1, ref_pre, bound, "one rank, prefill");
  expect_within(dec1, ref_new, bound, "one rank, decoding");
  // The explicit sums add partial projections already rounded to T: a few
  // more roundings than one rank's call, within the reference's bound.
  expect_within(pre2, pre1, bound, "two ranks, prefill");
  expect_within(dec2, dec1, bound, "two ranks, decoding");
  // This rank's cache holds its key/value heads of the whole model's.
  const int64_t lkv = d.kv_heads / g_size, D = d.head_dim;
  const std::vector<double> k1 = whole.cache_rows(*whole.k_cache, true);
  const std::vector<double> k2 = mine.cache_rows(*mine.k_cache, true);
  std::vector<double> k1_mine;
  for (size_t r = 0; r < k1.size() / size_t(d.kv_hidden()); ++r)
    k1_mine.insert(k1_mine.end(), k1.begin() + int64_t(r) * d.kv_hidden() + g_rank * lkv * D,
                   k1.begin() + int64_t(r) * d.kv_hidden() + (g_rank + 1) * lkv * D);
  expect_within(k2, k1_mine, F::tol * max_abs(ref.k) / 2, "this rank's key heads");
}

TEST(PaLayersAcrossRanks, Float16) { mp2_equals_mp1<PaForm<float16, float16>>(); }
TEST(PaLayersAcrossRanks, Int8Weights) { mp2_equals_mp1<PaForm<float16, int8_t>>(); }
TEST(PaLayersAcrossRanks, Bfloat16) {
  // The bfloat16 forms have no stable entry.
  if (env_is("DMT_STABLE", "1")) GTEST_SKIP();
  mp2_equals_mp1<PaForm<bfloat16, bfloat16>>();
}

// The dense prefill with sequence-parallel norms: m = 8 rows over two ranks,
// rank 0 writes rows 0-3 of out, rank 1 rows 4-7, and out_norm holds all 8
// rows on both; they equal one rank's call on the whole model.
TEST(DenseLayersAcrossRanks, SequenceParallelPrefill) {
  using T = float16;
  const Dims d;
  const Model<T, float16> m(d, Rope::kNeox);
  SlotBatch b;
  b.lens = {3, 5};
  b.slots = {0, 1};
  b.max_batch_size = 2;
  const int64_t H = d.hidden(), rows = b.tokens(), block = rows / g_size;
  const std::vector<T> x = hidden_states<T>(rows, H, 13);
  const RefOut ref = reference(m, values(x), b.lens, dense_spec(false));
  const double bound = 1e-2 * max_abs(ref.out);
  DenseTensors<float16> whole(*g_ctx, m, b), mine(*g_ctx, m, b, g_size, g_rank);
  mine.p.use_norm_sp = true;
  mine.w.input_layernorm_weight = mine.ln_w32->get();
  DMTContext one(g_ctx, g_self), world(g_ctx, g_world);
  const std::vector<double> out1 = values(whole.prefill(&one, x));
  const std::vector<T> xn = normalised_input(m, x);
  std::vector<T> norm2;
  const std::vector<double> out2 = values(mine.prefill(&world, x, nullptr, &xn, &norm2));
  expect_within(out1, ref.out, bound, "one rank");
  for (int64_t r = 0; r < rows; ++r) {
    const std::vector<double> got(out2.begin() + r * H, out2.begin() + (r + 1) * H);
    if (r / block == g_rank) {
      expect_within(got, std::vector<double>(out1.begin() + r * H, out1.begin() + (r + 1) * H),
                    bound, "this rank's rows of out");
    } else {
      for (double v : got) ASSERT_TRUE(std::isnan(v)) << "row " << r << " of another rank written";
    }
  }
  const std::vector<double> want_norm = normalised(m, out1);
  expect_within(values(norm2), want_norm, 1e-2 * max_abs(want_norm), "out_norm, all rows");
}

}  // namespace

int main(int argc, char** argv) {
  return rank_main::run_tests(argc, argv, g_world, g_rank, g_size, &g_ctx, [] {
    // Each rank alone, for the whole model's call.
    if (ryxcl_comm_split(g_world, g_rank, 0, &g_self) != RYXCL_SUCCESS) return false;
    // The process-wide Distribution sums over the world, whichever layer
    // asks first.
    quarn::ryx::dmtblock::getDistInstance(g_world, g_ctx->get_stream());
    return true;
  });
}
