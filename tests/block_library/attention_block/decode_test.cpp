// dmt_decoder_core_attenion_block against the float64 attention of its
// meaning on a CPU and an RYX3 context: every form over paged and contiguous
// caches (the default and explicit scales, slopes, grouped heads 32/8, kv 8
// on mp 2, smoothing factors, a distance tensor without data, int8 caches
// with per-tensor and per-channel scales and transposed value tiles); then
// the latent-attention overload, whose four- and two-input forms agree on one
// cache's values.
#include <cmath>

#include "attn_test.h"
#include "blocks/attention_block/core_attention_block.h"

namespace decode_test {

using namespace attn_test;

// One row of the typed tests. A gtest type list gives each instantiation a single type, so the
// three template arguments of the block travel bundled: T for queries and output, TKV for the
// caches, TGEMM passed through to the block. The two flags are tested with plain if, not if
// constexpr, so the code behind them must compile for every form.
template <class T_, class TKV_, class TGEMM_>
struct Form {
  using T = T_;
  using TKV = TKV_;
  using TGEMM = TGEMM_;
  static constexpr bool int8 = std::is_same_v<TKV, int8_t>;
  static constexpr bool bf16 = std::is_same_v<T, bfloat16>;
};
using Forms = ::testing::Types<Form<float16, float16, float16>, Form<float16, float16, float>,
                               Form<bfloat16, bfloat16, bfloat16>, Form<bfloat16, bfloat16, float>,
                               Form<float16, int8_t, float16>, Form<bfloat16, int8_t, bfloat16>>;

// A scenario for run, filled by positional braces in cases(), so the order of the fields is part
// of the contract: a new field put in the middle shifts the meaning of the existing rows. Each
// entry of lens is one sequence with that many cached rows and a single query.
struct Case {
  const char* name;
  std::vector<int> lens;
  bool paged = true;
  int64_t heads = 4, kv_heads = 2, dim = 32;
  // 0.0f stands for the default. It is handed to the block as it is, while the test works out
  // 1/sqrt(dim) for the reference, about 0.1768 for dim 32.
  float scale = 0.0f;
  bool slopes = false;
  // Set this only together with paged = false. The paged branch of run passes nullptr for the
  // factors, whereas the test multiplies the reference whenever the flag is set.
  bool smooth = false;
  // heads and kv_heads count what one rank holds; run multiplies both by mp before it fills the
  // parameters.
  int64_t mp = 1;
  bool per_channel = true;
  bool v_trans = false;
  bool null_distance = false;
};

template <class F>
std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"paged, default scale", {1, 17, 40}});
  c.push_back({"paged, slopes, explicit scale", {5, 33}, true, 4, 2, 32, 0.3f, true});
  // The default for dim 32 would be about 0.177, so a block that took an explicit 1.0 for "not
  // set" would miss the reference by a wide margin.
  c.push_back({"paged, 1.0 is 1.0", {9}, true, 2, 2, 32, 1.0f});
  // 32 query heads over 8 key/value heads, so four query heads share each cached head.
  c.push_back({"paged, grouped 32/8", {3, 20}, true, 32, 8, 32});
  // Four heads of each kind per rank on two ranks: the parameters say head_num 8 and kv_head_num
  // 8, while the tensors are four heads wide.
  c.push_back({"paged, kv 8 on mp 2", {12}, true, 4, 4, 32, 0.0f, false, false, 2});
  c.push_back({"paged, distance without data", {7, 2}});
  c.back().null_distance = true;
  c.push_back({"contiguous", {1, 9, 30}, false});
  c.push_back({"contiguous, smooth, slopes", {4, 18}, false, 4, 2, 32, 0.0f, true, true});
  if (F::int8) {
    c.push_back({"paged, transposed values", {16, 37}, true});
    c.back().v_trans = true;
    // Tiles are 8 rows here. Length 8 is exactly one full tile; length 21 has two full tiles and
    // rows 16 to 20 left over, which stay in the plain layout.
    c.push_back({"contiguous, transposed values", {8, 21}, false});
    c.back().v_trans = true;
    c.push_back({"paged, one scale", {6, 25}, true});
    c.back().per_channel = false;
    c.push_back({"paged, one scale, transposed values", {16, 20}, true});
    c.back().per_channel = false;
    c.back().v_trans = true;
    if (!F::bf16) {
      c.push_back({"contiguous, one scale", {3, 11}, false});
      c.back().per_channel = false;
    }
  }
  return c;
}

// How the form's int8 caches are scaled for a case.
template <class F>
Quant quant_of(const Case& c) {
  // The answer decides how Batch quantizes the caches, so it has to agree with the way run hands
  // over the scales. For a paged case with per_channel true, the bfloat16 int8 form gets
  // PerChannel and the float16 int8 form PerTensor.
  if (!F::int8) return Quant::None;
  // float16 queries over paged int8 caches take one scale from the caches'
  // max buffers, whatever use_cache_per_channel says.
  if (!F::bf16 && c.paged) return Quant::PerTensor;
  return c.per_channel ? Quant::PerChannel : Quant::PerTensor;
}

// Value tiles the sequence has filled, stored [D][tile] (in place).
template <class TKV>
void transpose_tile(std::vector<TKV>& cache, size_t at, int64_t tile, int64_t dim) {
  // The tile is built in a copy because it isn't square in general, and writing in place would
  // overwrite values still to be read. With tile 8 and dim 32, row 1 element 2 is read at offset
  // 34 and lands at 2 * 8 + 1 = 17. The tile keeps its size, so its neighbours aren't touched.
  std::vector<TKV> t(size_t(tile * dim));
  for (int64_t j = 0; j < tile; ++j)
    for (int64_t d = 0; d < dim; ++d) t[size_t(d * tile + j)] = cache[at + size_t(j * dim + d)];
  std::copy(t.begin(), t.end(), cache.begin() + int64_t(at));
}

// Runs a case on one context and returns the output as doubles, sequence by sequence, then head by
// head. The batch stays const and the cache layouts are local copies, so tiles transposed here
// don't carry over to the run on the other context.
template <class F>
std::vector<double> run(api::Context& ctx, const Batch<typename F::T, typename F::TKV>& b,
                        const Case& c) {
  using T = typename F::T;
  using TKV = typename F::TKV;
  const Spec& s = b.s;
  DMTContext dc(&ctx, nullptr);
  const int64_t seqs = s.batch();
  Dev<T> q(ctx, {seqs, s.heads, s.dim}, b.q);
  // The output starts as NaN, so an element the block never writes comes back as NaN and not as a
  // plausible number.
  Dev<T> o(ctx, {seqs, s.heads, s.dim}, std::vector<T>(b.q.size(), T(NAN)));
  Dev<float> slopes(ctx, {s.heads}, b.slopes);
  std::vector<T> smooth_v;
  // The factors cycle through 0.5, 0.75, 1.0, 1.25 and 1.5, all exact in both 16-bit formats. The
  // cycle doesn't restart per head: with dim 32, head 1 begins at index 32, and 32 % 5 = 2 gives
  // 1.0. The test repeats this formula for its reference, so change both together.
  for (int64_t i = 0; i < s.heads * s.dim; ++i) smooth_v.push_back(T(0.5f + float(i % 5) * 0.25f));
  Dev<T> smooth(ctx, {s.heads * s.dim}, smooth_v);
  // A tensor object that exists but holds no data, which is different from a null p.distance.
  Tensor null_distance(nullptr, DT_FLOAT, {1});
  const std::vector<int> lens = b.lens();
  TransformerParam p;
  p.batch_size = seqs;
  p.head_num = s.heads * c.mp;
  p.kv_head_num = s.kv_heads * c.mp;
  p.mp_size = c.mp;
  p.head_dim = s.dim;
  p.mla_param.scale = c.scale;
  p.slopes = c.slopes ? slopes.get() : nullptr;
  p.distance = c.null_distance ? &null_distance : nullptr;
  p.use_page_attn = c.paged;
  p.use_cache_per_channel = c.per_channel;
  p.use_v_trans = c.v_trans;
  // Must equal the 8-row tile used in the contiguous branch below. The paged branch transposes
  // whole blocks of block_size rows instead.
  p.v_trans_threshold = 8;
  TransformerVsl vsl;
  vsl.usual_lod_vp = host(lens);
  // Selects which of the last two Dev arguments carries the scales; the other gets the empty
  // vector.
  const bool aux_in_max = F::int8 && !F::bf16 && c.paged;
  // float16 queries over paged int8 caches read untransposed values whatever
  // use_v_trans says.
  const bool transposed = c.v_trans && !aux_in_max;
  const std::vector<float> no;
  int ret;
  if (c.paged) {
    auto pg = b.paged();
    // Transposes just the blocks a sequence has filled completely. With blocks of 16 rows and a
    // length of 37, blocks 0 and 1 are turned and rows 32 to 36 stay row by row.
    if (transposed)
      for (int64_t bb = 0; bb < seqs; ++bb)
        for (int64_t i = 0; (i + 1) * s.block_size <= lens[size_t(bb)]; ++i)
          for (int64_t h = 0; h < s.kv_heads; ++h) {
            // The table turns the sequence's logical block i into its place in the cache. Filled
            // entries must name distinct blocks, since a second pass over the same block would
            // shuffle it again.
            const int64_t blk = pg.table[size_t(bb * pg.max_blocks + i)];
            transpose_tile(pg.v, size_t((blk * s.kv_heads + h) * s.block_size * s.dim),
                           s.block_size, s.dim);
          }
    const std::vector<int64_t> shape{pg.blocks, s.kv_heads, s.block_size, s.dim};
    Dev<TKV> kc(ctx, shape, pg.k, aux_in_max ? no : b.k_scale, aux_in_max ? b.k_scale : no);
    Dev<TKV> vc(ctx, shape, pg.v, aux_in_max ? no : b.v_scale, aux_in_max ? b.v_scale : no);
    Dev<int> table(ctx, {seqs, pg.max_blocks}, pg.table);
    p.page_attn.block_size = s.block_size;
    p.page_attn.max_num_blocks_per_seq = pg.max_blocks;
    p.page_attn.max_context_len = b.max_kv;
    p.page_attn.block_table = table.get();
    ret = dmt_decoder_core_attenion_block<T, TKV, typename F::TGEMM>(
        &dc, q.get(), kc.get(), vc.get(), o.get(), p, vsl, nullptr);
    // The wait belongs inside the branch: work queued on the stream has to finish before kc, vc
    // and table go out of scope at the closing brace.
    EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
  } else {
    auto ct = b.contiguous();
    if (transposed)
      for (int64_t bb = 0; bb < seqs; ++bb)
        for (int64_t i = 0; (i + 1) * 8 <= lens[size_t(bb)]; ++i)
          for (int64_t h = 0; h < s.kv_heads; ++h)
            transpose_tile(ct.v,
                           size_t(((ct.slots[size_t(bb)] * s.kv_heads + h) * ct.max_seq_len + i * 8) *
                                  s.dim),
                           8, s.dim);
    const std::vector<int64_t> shape{ct.count, s.kv_heads, ct.max_seq_len, s.dim};
    Dev<TKV> kc(ctx, shape, ct.k, b.k_scale);
    Dev<TKV> vc(ctx, shape, ct.v, b.v_scale);
    vsl.slot_mapping_vp = host(ct.slots);
    p.max_seq_len = ct.max_seq_len;
    ret = dmt_decoder_core_attenion_block<T, TKV, typename F::TGEMM>(
        &dc, q.get(), kc.get(), vc.get(), o.get(), p, vsl, c.smooth ? smooth.get() : nullptr);
    EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
  }
  EXPECT_EQ(ret, 0);
  return values_of(o.read());
}

template <class F>
class DecodeTable : public ::testing::Test {};
TYPED_TEST_SUITE(DecodeTable, Forms);

TYPED_TEST(DecodeTable, MatchesTheReferenceOnBothContexts) {
  using F = TypeParam;
  using T = typename F::T;
  auto cpu = make_context(api::CPU);
  auto dev = make_context(api::RYX3);
  for (const Case& c : cases<F>()) {
    SCOPED_TRACE(c.name);
    Spec s;
    // Decoding has one new query per sequence, whatever the length of its cache.
    s.q_lens.assign(c.lens.size(), 1);
    s.kv_lens = c.lens;
    s.heads = c.heads;
    s.kv_heads = c.kv_heads;
    s.dim = c.dim;
    s.quant = quant_of<F>(c);
    const Batch<T, typename F::TKV> b(s);
    // The default is computed in float and then widened, so the reference starts from the same
    // rounded scale as a float computation and not from a more exact one.
    const double scale = c.scale == 0.0f ? double(1.0f / sqrtf(float(c.dim))) : double(c.scale);
    std::vector<double> ref = b.reference(scale, true, c.slopes);
    // The index restarts with each sequence: with 4 heads of 32, element 128 uses index 0 and so
    // 0.5, where a running index would give 128 % 5 = 3 and 1.25.
    if (c.smooth)
      for (size_t i = 0; i < ref.size(); ++i)
        ref[i] *= double(float(T(0.5f + float(int64_t(i) % (s.heads * s.dim) % 5) * 0.25f)));
    const std::vector<double> on_cpu = run<F>(*cpu, b, c), on_dev = run<F>(*dev, b, c);
    expect_rows_near<T>(on_cpu, ref, c.dim, "CPU");
    expect_rows_near<T>(on_dev, ref, c.dim, "RYX3");
    expect_rows_near<T>(on_dev, on_cpu, c.dim, "RYX3 against CPU");
  }
}

// ---------------------------------------------------------------------------
// Latent attention.

template <class T_, class TGEMM_>
struct LForm {
  using T = T_;
  using TGEMM = TGEMM_;
};
using LForms = ::testing::Types<LForm<bfloat16, float>, LForm<float16, float16>, LForm<float16, float>>;

// Sequences of lens over one paged latent cache: rows of R latent and P
// rotary values (a combined cache holds both, latent first).
template <class T>
struct Latent {
  // rank + rope = 64 + 16 = 80, the width of a row in the joined cache and also head_dim.
  int64_t heads = 4, rank = 64, rope = 16, block_size = 16, head_dim = 80;
  std::vector<int> lens;
  int64_t max_blocks, blocks;
  std::vector<int> table;
  std::vector<T> q_c, q_r, kv, pe, joined_cache, joined_q;

  // The seed is fixed, so the values repeat from run to run as long as the order of the fills
  // below stays the same.
  explicit Latent(std::vector<int> l) : lens(std::move(l)) {
    std::mt19937 g(5);
    std::uniform_real_distribution<float> u(-1, 1);
    const int64_t seqs = int64_t(lens.size());
    const int64_t longest = *std::max_element(lens.begin(), lens.end());
    // Rounds up to whole blocks and adds a spare one: a longest length of 40 gives 55 / 16 = 3,
    // plus 1 is 4. Three sequences then need 12 table entries, and blocks is 13.
    max_blocks = (longest + block_size - 1) / block_size + 1;
    blocks = seqs * max_blocks + 1;
    table.resize(size_t(seqs * max_blocks));
    // Scatters the blocks without repeats, as 7 and 13 have no common factor: 3, 10, 4, 11, 5 and
    // so on, leaving block 9 unused. A blocks count divisible by 7 would make entries collide, so
    // check this when changing the lengths or block_size.
    for (size_t i = 0; i < table.size(); ++i) table[i] = int((i * 7 + 3) % size_t(blocks));
    for (int64_t i = 0; i < seqs * heads * rank; ++i) q_c.push_back(T(u(g)));
    for (int64_t i = 0; i < seqs * heads * rope; ++i) q_r.push_back(T(u(g)));
    // Every physical row gets random values, even those past a sequence's length and in unused
    // blocks, so reading a wrong row changes the result.
    for (int64_t i = 0; i < blocks * block_size * rank; ++i) kv.push_back(T(u(g)));
    for (int64_t i = 0; i < blocks * block_size * rope; ++i) pe.push_back(T(u(g)));
    for (int64_t r = 0; r < blocks * block_size; ++r) {
      joined_cache.insert(joined_cache.end(), kv.begin() + r * rank, kv.begin() + (r + 1) * rank);
      joined_cache.insert(joined_cache.end(), pe.begin() + r * rope, pe.begin() + (r + 1) * rope);
    }
    for (int64_t r = 0; r < seqs * heads; ++r) {
      joined_q.insert(joined_q.end(), q_c.begin() + r * rank, q_c.begin() + (r + 1) * rank);
      joined_q.insert(joined_q.end(), q_r.begin() + r * rope, q_r.begin() + (r + 1) * rope);
    }
  }

  // Plain softmax attention in double over the rows of each sequence, giving rank values per head.
  // Lengths must be at least 1; an empty sequence would divide 0 by 0.
  std::vector<double> reference(double scale) const {
    std::vector<double> o;
    for (size_t s = 0; s < lens.size(); ++s)
      for (int64_t h = 0; h < heads; ++h) {
        std::vector<double> x;
        double m = -kInf;
        for (int64_t j = 0; j < lens[s]; ++j) {
          // For sequence 1 and j = 17, the entry is table[1 * 4 + 1] = 12 and the row is 12 * 16 +
          // 1 = 193.
          const int64_t row = table[s * size_t(max_blocks) + size_t(j / block_size)] * block_size + j % block_size;
          double dot = 0;
          for (int64_t e = 0; e < rank; ++e)
            dot += double(float(q_c[size_t((int64_t(s) * heads + h) * rank + e)])) *
                   double(float(kv[size_t(row * rank + e)]));
          for (int64_t e = 0; e < rope; ++e)
            dot += double(float(q_r[size_t((int64_t(s) * heads + h) * rope + e)])) *
                   double(float(pe[size_t(row * rope + e)]));
          x.push_back(dot * scale);
          m = std::max(m, x.back());
        }
        std::vector<double> acc(size_t(rank), 0.0);
        double sum = 0;
        for (int64_t j = 0; j < lens[s]; ++j) {
          const int64_t row = table[s * size_t(max_blocks) + size_t(j / block_size)] * block_size + j % block_size;
          // Subtracting the largest score keeps each exponent at or below 0, so exp can't overflow
          // and the sum is at least 1.
          const double p = std::exp(x[size_t(j)] - m);
          sum += p;
          // Rotary values take part in the scores only. What is averaged is the latent part, which
          // is why the output is rank wide and not rank + rope.
          for (int64_t e = 0; e < rank; ++e) acc[size_t(e)] += p * double(float(kv[size_t(row * rank + e)]));
        }
        for (double a : acc) o.push_back(a / sum);
      }
    return o;
  }
};

// TwoCaches keeps latent and rotary parts apart in queries and caches. Joined gives separate
// queries over a combined cache, and PreJoined gives queries already concatenated over that same
// cache.
enum class LatentMode { TwoCaches, Joined, PreJoined };

template <class F>
std::vector<double> run_latent(api::Context& ctx, const Latent<typename F::T>& l, LatentMode mode,
                               float scale) {
  using T = typename F::T;
  DMTContext dc(&ctx, nullptr);
  const int64_t seqs = int64_t(l.lens.size());
  const bool two = mode == LatentMode::TwoCaches, pre = mode == LatentMode::PreJoined;
  Dev<T> qc(ctx, {seqs, l.heads, pre ? l.rank + l.rope : l.rank}, pre ? l.joined_q : l.q_c);
  Dev<T> qr(ctx, {seqs, l.heads, l.rope}, l.q_r);
  Dev<T> kv(ctx, {l.blocks, 1, l.block_size, two ? l.rank : l.rank + l.rope},
            two ? l.kv : l.joined_cache);
  Dev<T> pe(ctx, {l.blocks, 1, l.block_size, l.rope}, l.pe);
  // Passed in place of the rotary cache when the cache is combined: a valid tensor pointer whose
  // data is null.
  Tensor no_pe(nullptr, DataTypeToEnum<T>::value, {1});
  Dev<T> o(ctx, {seqs, l.heads, l.rank}, std::vector<T>(size_t(seqs * l.heads * l.rank), T(NAN)));
  Dev<int> table(ctx, {seqs, l.max_blocks}, l.table);
  TransformerParam p;
  p.head_num = l.heads;
  p.head_dim = l.head_dim;
  p.mla_param.scale = scale;
  p.mla_param.kv_lora_rank = l.rank;
  p.mla_param.qk_rope_head_dim = l.rope;
  // False just for PreJoined, where qc already has rank + rope values per head. qr is still passed
  // in that mode.
  p.mla_param.qc_qr_separat = !pre;
  p.use_page_attn = true;
  p.page_attn.block_table = table.get();
  p.page_attn.block_size = l.block_size;
  p.page_attn.max_num_blocks_per_seq = l.max_blocks;
  p.page_attn.max_context_len = *std::max_element(l.lens.begin(), l.lens.end());
  TransformerVsl vsl;
  vsl.usual_lod_vp = host(l.lens);
  // The extra parentheses around the call are needed because the preprocessor would otherwise
  // split the macro's arguments at the commas between the template arguments.
  EXPECT_EQ((dmt_decoder_core_attenion_block<T, T, typename F::TGEMM>(
                &dc, qc.get(), qr.get(), kv.get(), two ? pe.get() : &no_pe, o.get(), p, vsl,
                nullptr)),
            0);
  EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
  return values_of(o.read());
}

template <class F>
class LatentTable : public ::testing::Test {};
TYPED_TEST_SUITE(LatentTable, LForms);

TYPED_TEST(LatentTable, FourAndTwoInputFormsMatchTheReference) {
  using F = TypeParam;
  using T = typename F::T;
  auto cpu = make_context(api::CPU);
  auto dev = make_context(api::RYX3);
  // With 16-row blocks these lengths cover a single row, one full block plus 3 rows, and two full
  // blocks plus 8 rows.
  const Latent<T> l({1, 19, 40});
  for (float scale : {0.0f, 0.05f}) {
    // The default is 1/sqrt(head_dim), not of the latent widths.
    const double s = scale == 0.0f ? double(1.0f / sqrtf(float(l.head_dim))) : double(scale);
    const std::vector<double> ref = l.reference(s);
    for (auto* ctx : {cpu.get(), dev.get()}) {
      SCOPED_TRACE(::testing::Message() << "scale " << scale << " device " << ctx->_dev.type_);
      const auto two = run_latent<F>(*ctx, l, LatentMode::TwoCaches, scale);
      const auto joined = run_latent<F>(*ctx, l, LatentMode::Joined, scale);
      const auto pre = run_latent<F>(*ctx, l, LatentMode::PreJoined, scale);
      expect_rows_near<T>(two, ref, l.rank, "four inputs");
      expect_rows_near<T>(joined, ref, l.rank, "two inputs, joined by the block");
      expect_rows_near<T>(pre, ref, l.rank, "two inputs, joined by the caller");
      // Exact equality, with no tolerance: joining the queries in the block or in the caller must
      // lead to the same bits of work on a given device. NaN never equals itself, so an unwritten
      // output fails here as well.
      EXPECT_EQ(joined, pre);
    }
  }
}

}  // namespace decode_test
