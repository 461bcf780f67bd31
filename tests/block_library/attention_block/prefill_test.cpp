// dmt_context_core_attenion_block against the float64 attention of its
// meaning on a CPU and an RYX3 context, every form over one table of cases:
// the default, explicit and NaN scales, causal and not, ALiBi slopes, a mask
// (which clears the causal flag), cross attention over offsets of their own,
// the prefix-cache mode from prefill_len 1, grouped heads 32/8 and kv 8 on
// mp 2; the RYX3 result against the CPU one.
#include <cmath>

#include "attn_test.h"
#include "blocks/attention_block/core_attention_block.h"

namespace prefill_test {

using namespace attn_test;

// One instantiation under test. TBIAS is the mask's element type and has to agree with the form:
// float for bfloat16 or a float TGEMM, float16 otherwise.
template <class T_, class TKV_, class TGEMM_, class TBIAS_>
struct Form {
  using T = T_;
  using TKV = TKV_;
  using TGEMM = TGEMM_;
  using TBIAS = TBIAS_;
  // Chooses the list of cases, since the int8 forms take no mask and have a per-tensor variant.
  static constexpr bool int8 = std::is_same_v<TKV, int8_t>;
};
using Forms = ::testing::Types<Form<float16, float16, float16, float16>,
                               Form<float16, float16, float, float>,
                               Form<bfloat16, bfloat16, bfloat16, float>,
                               Form<bfloat16, bfloat16, float, float>,
                               Form<float16, int8_t, float16, float16>,
                               Form<bfloat16, int8_t, float, float>>;

// Cases are written by position, so the order of these fields is part of every entry in cases().
// Trailing fields that are left out keep the defaults given here.
struct Case {
  const char* name;
  Spec spec;
  float scale = 0.0f;
  bool causal = true;
  bool slopes = false;
  bool mask = false;
  bool cross = false;
  bool prefix = false;
  int64_t mp = 1;
  bool per_channel = true;
};

// Builds the table for one form. The int8 forms lose the mask case, because the block refuses a
// mask there, and gain a case with one scale per tensor.
std::vector<Case> cases(bool int8) {
  const Quant q = int8 ? Quant::PerChannel : Quant::None;
  std::vector<Case> c;
  c.push_back({"default scale, causal", Spec{{1, 5, 17}, {}, 4, 2, 32, 16, q}});
  c.push_back({"explicit scale, not causal", Spec{{3, 9}, {}, 4, 2, 32, 16, q}, 0.2f, false});
  // Prefill reads 1.0 as the default scale, so for a dimension of 64 the reference uses 1/8 and
  // not 1.
  c.push_back({"explicit 1.0 is 1/sqrt(D)", Spec{{4, 6}, {}, 2, 1, 64, 16, q}, 1.0f});
  c.push_back({"negative scale", Spec{{4, 6}, {}, 2, 2, 32, 16, q}, -0.3f});
  c.push_back({"slopes", Spec{{7, 2}, {}, 4, 4, 32, 16, q}, 0.0f, true, true});
  // causal is set together with the mask on purpose: the reference is computed without the causal
  // limit, so a block that kept the flag would differ from it.
  if (!int8) c.push_back({"mask clears causal", Spec{{6, 4}, {}, 4, 2, 32, 16, q}, 0.0f, true, false, true});
  c.push_back({"cross offsets", Spec{{3, 5}, {9, 2}, 4, 2, 32, 16, q}, 0.0f, false, false, false, true});
  c.push_back({"prefix cache", Spec{{3, 1}, {20, 9}, 4, 2, 32, 8, q}, 0.0f, true, false, false, false, true});
  c.push_back({"grouped 32/8", Spec{{3, 2}, {}, 32, 8, 32, 16, q}});
  // The batch holds one rank's 4 heads. run() multiplies both counts by 2, so the block sees 8
  // heads and 8 key/value heads with mp_size 2.
  c.push_back({"kv 8 on mp 2", Spec{{5}, {}, 4, 4, 32, 16, q}, 0.0f, true, false, false, false, false, 2});
  if (int8) {
    Spec s{{4, 7}, {}, 4, 2, 32, 16, Quant::PerTensor};
    Case t{"per-tensor scale", s};
    // Must agree with Quant::PerTensor in the spec: the spec decides how the data is scaled, this
    // flag how the block reads it.
    t.per_channel = false;
    c.push_back(t);
  }
  return c;
}

template <class F>
class PrefillTable : public ::testing::Test {};
TYPED_TEST_SUITE(PrefillTable, Forms);

// Runs one case on one context and returns the output as doubles. The tensors are local, so each
// branch waits for the stream before its own keys and values are destroyed.
template <class F>
std::vector<double> run(api::Context& ctx, const Batch<typename F::T, typename F::TKV>& b,
                        const Case& c, const std::vector<typename F::TBIAS>& mask) {
  using T = typename F::T;
  using TKV = typename F::TKV;
  const Spec& s = b.s;
  DMTContext dc(&ctx, nullptr);
  // The last offset is the total token count: lengths 1, 5 and 17 give 23 rows.
  const int64_t tokens = b.q_off.back();
  Dev<T> q(ctx, {tokens, s.heads, s.dim}, b.q);
  // Filled with NaN, so that an element the block does not write stays NaN and cannot pass for a
  // result.
  Dev<T> o(ctx, {tokens, s.heads, s.dim}, std::vector<T>(b.q.size(), T(NAN)));
  Dev<float> slopes(ctx, {s.heads}, b.slopes);
  // Created for every case, but its address goes into the parameters just when c.mask is set.
  // Without a mask the vector holds a single placeholder.
  Dev<typename F::TBIAS> m(ctx, {s.longest_q(), b.max_kv}, mask);
  TransformerParam p;
  p.batch_size = s.batch();
  p.head_num = s.heads * c.mp;
  p.kv_head_num = s.kv_heads * c.mp;
  p.mp_size = c.mp;
  p.head_dim = s.dim;
  p.max_valid_seqlen = s.longest_q();
  p.max_kv_valid_seqlen = b.max_kv;
  p.is_casual_mask = c.causal;
  p.mla_param.scale = c.scale;
  p.slopes = c.slopes ? slopes.get() : nullptr;
  p.mask = c.mask ? m.get() : nullptr;
  p.is_cross_attn = c.cross;
  p.use_cache_per_channel = c.per_channel;
  TransformerVsl vsl;
  vsl.usual_lod_vp = host(b.q_off);
  vsl.kv_lod_vp = host(b.kv_off);
  int ret;
  if (c.prefix) {
    const auto pg = b.paged();
    Dev<TKV> kc(ctx, {pg.blocks, s.kv_heads, s.block_size, s.dim}, pg.k, b.k_scale);
    Dev<TKV> vc(ctx, {pg.blocks, s.kv_heads, s.block_size, s.dim}, pg.v, b.v_scale);
    Dev<int> table(ctx, {s.batch(), pg.max_blocks}, pg.table);
    // The smallest value that selects the prefix mode. From here on the keys come from the paged
    // caches and the offsets from kv_lod_vp.
    p.prefill_len = 1;
    p.page_attn.block_size = s.block_size;
    p.page_attn.max_num_blocks_per_seq = pg.max_blocks;
    p.page_attn.block_table = table.get();
    ret = dmt_context_core_attenion_block<T, TKV, typename F::TGEMM>(&dc, q.get(), kc.get(),
                                                                      vc.get(), o.get(), p, vsl);
    // The caches and the block table belong to this branch, so queued work that reads them has to
    // finish before the scope closes.
    EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
  } else {
    const std::vector<TKV> kr = b.rows(b.k), vr = b.rows(b.v);
    // Cross attention: the keys of every position are new rows.
    const Spec& sp = b.s;
    // For cross attention the rows are collected position by position, and within a position head
    // by head. This gives the order token, head, channel that the block's key and value tensors
    // have, with the sequences one after another.
    std::vector<TKV> ka, va;
    if (c.cross) {
      for (int64_t bb = 0; bb < sp.batch(); ++bb)
        for (int64_t j = 0; j < sp.kv_len(size_t(bb)); ++j)
          for (int64_t h = 0; h < sp.kv_heads; ++h) {
            ka.insert(ka.end(), b.k.begin() + int64_t(b.at(bb, h, j)),
                      b.k.begin() + int64_t(b.at(bb, h, j)) + sp.dim);
            va.insert(va.end(), b.v.begin() + int64_t(b.at(bb, h, j)),
                      b.v.begin() + int64_t(b.at(bb, h, j)) + sp.dim);
          }
    }
    const std::vector<TKV>& kk = c.cross ? ka : kr;
    const std::vector<TKV>& vv = c.cross ? va : vr;
    // Derived from the data, since cross attention has a different number of key tokens than query
    // tokens. For five rows of 8 heads and 32 channels it is 1280 / 256 = 5.
    const int64_t kv_tokens = int64_t(kk.size()) / (s.kv_heads * s.dim);
    Dev<TKV> k(ctx, {kv_tokens, s.kv_heads, s.dim}, kk, b.k_scale);
    Dev<TKV> v(ctx, {kv_tokens, s.kv_heads, s.dim}, vv, b.v_scale);
    ret = dmt_context_core_attenion_block<T, TKV, typename F::TGEMM>(&dc, q.get(), k.get(),
                                                                      v.get(), o.get(), p, vsl);
    EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
  }
  EXPECT_EQ(ret, 0);
  return values_of(o.read());
}

TYPED_TEST(PrefillTable, MatchesTheReferenceOnBothContexts) {
  using F = TypeParam;
  using T = typename F::T;
  // Both contexts are made once and shared by all the cases; each run() waits for its work, so
  // nothing is still queued when the next case starts.
  auto cpu = make_context(api::CPU);
  auto dev = make_context(api::RYX3);
  for (const Case& c : cases(F::int8)) {
    SCOPED_TRACE(c.name);
    const Batch<T, typename F::TKV> b(c.spec);
    std::vector<typename F::TBIAS> mask;
    std::vector<double> maskd;
    if (c.mask) {
      std::mt19937 g(3);
      std::uniform_real_distribution<float> u(-2, 2);
      for (int64_t i = 0; i < c.spec.longest_q() * b.max_kv; ++i) {
        // One entry in seven is minus infinity, which removes that key from the softmax; the
        // others are finite offsets between -2 and 2.
        mask.push_back(typename F::TBIAS(i % 7 == 3 ? -INFINITY : u(g)));
        // Converted back from the stored type, so the reference adds the same rounded value as the
        // block.
        maskd.push_back(double(float(mask.back())));
      }
    } else {
      mask.push_back(typename F::TBIAS(0.0f));
    }
    const int64_t max_kv = b.max_kv;
    // The sequence and head arguments are ignored because one mask serves them all. Row i is the
    // query position and column j the key position.
    auto mask_fn = [&](int64_t, int64_t, int64_t i, int64_t j) {
      return maskd[size_t(i * max_kv + j)];
    };
    // Mirrors the block's reading of the scale: both 0 and 1 stand for 1/sqrt(dim), and any other
    // value is used as given.
    const double scale =
        c.scale == 0.0f || c.scale == 1.0f ? 1.0 / std::sqrt(double(c.spec.dim)) : double(c.scale);
    // A mask clears the causal limit here as it does in the block. With an empty function the
    // reference adds no mask.
    const std::vector<double> ref =
        b.reference(scale, c.causal && !c.mask, c.slopes,
                    c.mask ? std::function<double(int64_t, int64_t, int64_t, int64_t)>(mask_fn)
                           : nullptr);
    const std::vector<double> on_cpu = run<F>(*cpu, b, c, mask), on_dev = run<F>(*dev, b, c, mask);
    expect_rows_near<T>(on_cpu, ref, c.spec.dim, "CPU");
    expect_rows_near<T>(on_dev, ref, c.spec.dim, "RYX3");
    // Two results can each be close to the reference and still lie on opposite sides of it, so
    // they are also compared with each other.
    expect_rows_near<T>(on_dev, on_cpu, c.spec.dim, "RYX3 against CPU");
  }
}

// A NaN scale reaches the library unchanged: every output is NaN.
TEST(PrefillScale, NanIsPassedOn) {
  auto dev = make_context(api::RYX3);
  Case c{"nan", Spec{{3}, {}, 2, 1, 32}, NAN};
  using F = Form<float16, float16, float16, float16>;
  const Batch<float16, float16> b(c.spec);
  // The mask vector is a placeholder, since the case has no mask and run() then leaves the pointer
  // null.
  for (double x : run<F>(*dev, b, c, {float16(0.0f)})) EXPECT_TRUE(std::isnan(x));
}

}  // namespace prefill_test
