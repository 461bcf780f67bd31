// Every compiled copy of the tile kernels that this processor can run (the
// baseline, AVX2 and AVX-512 float bodies and the bfloat16 dot-product
// bodies), each on the same problems, against the float64 reference; and the
// task split and the softmax-state merge the kernels are built on.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "attention_case.h"
#include "decode.h"
#include "ryx/half_bits.h"
#include "problem.h"
#include "tile/softmax_state.h"

namespace {

using namespace ryfa_test;
namespace d = quarn::ryx::ryfa::detail;

template <class T>
constexpr d::Elem elem() {
  if constexpr (std::is_same_v<T, float>)
    return d::Elem::F32;
  else if constexpr (std::is_same_v<T, float16>)
    return d::Elem::F16;
  else if constexpr (std::is_same_v<T, bfloat16>)
    return d::Elem::BF16;
  else
    return d::Elem::I8;
}

// The problem the entry would hand the kernels for these inputs (plain
// rows, host memory), with o of type TO.
template <class TQ, class TK, class TO, int MODE>
struct Direct {
  Inputs<TQ, TK, float, MODE> in;
  std::vector<TO> o;
  d::Problem p;
  std::vector<d::Sequence> seqs;

  explicit Direct(const Spec& s) : in(s), o(size_t(in.q_off.back() * s.heads * in.vdim)) {
    p.heads = s.heads;
    p.kv_heads = s.kv_heads;
    p.head_dim = s.dim;
    p.v_dim = in.vdim;
    p.causal = s.causal;
    p.scale = s.scale == 1.0f ? 1.0f / std::sqrt(float(s.dim)) : s.scale;
    p.q = in.q.data();
    p.q_type = elem<TQ>();
    p.o = o.data();
    p.o_type = elem<TO>();
    for (int which = 0; which < 2; ++which) {
      d::KvSource& src = which ? p.v : p.k;
      src.base = which ? in.v.data() : in.k.data();
      src.type = elem<TK>();
      src.heads = s.kv_heads;
      src.dim = which ? in.vdim : s.dim;
      src.quant = MODE == 1   ? d::Quant::PerTensor
                  : MODE == 3 ? d::Quant::PerChannel
                              : d::Quant::None;
      src.scale = which ? in.v_scale.data() : in.k_scale.data();
    }
    if (s.mask) {
      p.mask = in.mask.data();
      p.mask_type = d::Elem::F32;
      // The reference's mask shapes here are full [batch, heads, q, kv].
      p.mask_stride[3] = 1;
      p.mask_stride[2] = in.max_kv;
      p.mask_stride[1] = in.max_kv * in.max_q;
      p.mask_stride[0] = in.max_kv * in.max_q * s.heads;
    }
    if (s.slopes) p.slopes = in.slopes.data();
    for (int64_t b = 0; b < in.batch; ++b)
      seqs.push_back({b, in.q_off[size_t(b)], in.q_off[size_t(b) + 1] - in.q_off[size_t(b)],
                      in.kv_off[size_t(b)], in.kv_off[size_t(b) + 1] - in.kv_off[size_t(b)]});
  }

  // Runs one kernel copy; the number of elements off the reference.
  int mismatches(const d::KernelSet& k, double tol_ulps, double tol_scale) {
    std::fill(o.begin(), o.end(), TO(0.0f));
    float o_max = -1;
    EXPECT_EQ(d::attend(p, seqs, k, &o_max), 0);
    const std::vector<double> ref = in.reference();
    const double scale = in.value_scale();
    int bad = 0;
    float big = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      const float got = float(o[i]);
      big = std::max(big, std::abs(got));
      if (!(std::abs(got - ref[i]) <= tol_ulps * ulp<TO>(ref[i]) + tol_scale * scale) && ++bad <= 3)
        ADD_FAILURE() << k.name << ": element " << i << " got " << got << ", want " << ref[i];
    }
    EXPECT_EQ(o_max, big) << k.name;
    return bad;
  }
};

std::vector<Spec> problems() {
  Spec a;
  a.q_lens = {70, 0, 13, 140};
  a.kv_lens = {100, 5, 13, 64};
  a.heads = 4;
  a.kv_heads = 2;
  a.dim = 40;  // pads to the vector width
  a.v_dim = 24;
  Spec b = a;
  b.causal = false;
  b.mask = true;
  b.mask_shape = {4, 4, 140, 100};
  b.slopes = true;
  b.slopes_shape = {4};
  Spec c;
  c.q_lens = {65, 130};
  c.heads = 8;
  c.kv_heads = 1;
  c.dim = 128;
  return {a, b, c};
}

template <class TQ, class TK, class TO, int MODE>
void check_every_copy(double tol_ulps, double tol_scale, double boosted_scale) {
  int n = 0;
  for (const Spec& s : problems()) {
    Direct<TQ, TK, TO, MODE> t(s);
    for (const d::KernelSet* k : d::usable_kernels(t.p)) {
      SCOPED_TRACE(std::string(k->name) + ", problem " + std::to_string(n));
      const bool bf16_values = std::string(k->name) == "bf16 scores and values";
      EXPECT_EQ(t.mismatches(*k, tol_ulps, bf16_values ? boosted_scale : tol_scale), 0);
    }
    ++n;
  }
}

TEST(KernelCopies, FloatSources) { check_every_copy<float, float, float, 0>(0, 1e-5, 0); }
TEST(KernelCopies, HalfSources) { check_every_copy<float16, float16, float16, 0>(1, 1e-5, 0); }
TEST(KernelCopies, BfloatSources) {
  check_every_copy<bfloat16, bfloat16, bfloat16, 0>(1, 1e-5, 0x1.0p-8);
}
TEST(KernelCopies, Int8ChannelScales) {
  check_every_copy<bfloat16, int8_t, bfloat16, 3>(1, 1e-5, 0);
}
TEST(KernelCopies, Int8TensorScale) { check_every_copy<float16, int8_t, float, 1>(0, 1e-5, 0); }

// One decoding problem straight on the kernels: a query token per sequence
// over a paged cache (shuffled blocks of 16) or slots (one block of the
// longest length per sequence, shuffled), every kernel
// copy against a float64 reference of what the stored elements mean. The
// shapes cover every count of query heads per kv head the streaming body
// has a form for and one above it, key ranges that end inside and at the
// edges of a tile and a vector, head sizes that are not a multiple of the
// widest vector, and every cache element type.
struct DSpec {
  std::vector<int> lens;
  int64_t heads = 8, kv_heads = 2, dim = 64, v_dim = 64;
  bool paged = true;  // else slots
  int64_t block = 16;  // positions of a paged block
  bool slopes = false;
  // > 0: latent form, one kv head whose rows are the values and the first
  // part of the keys, a second key part of this width from its own cache.
  int64_t rope = 0;
};

template <class TQ, class TK, int MODE>
struct DecodeDirect {
  DSpec s;
  int64_t S, H, KV, D, Dv, L, block, max_blocks;
  std::vector<TQ> q, qr;
  std::vector<TK> k, v, pe;
  std::vector<int> table;
  std::vector<float> k_scale, v_scale, slopes, o;
  std::vector<double> kd, vd, ped;  // meaning [S][KV][L][dim]
  d::DecodeProblem p;
  std::vector<d::DecodeSeq> seqs;

  explicit DecodeDirect(const DSpec& spec)
      : s(spec),
        S(int64_t(s.lens.size())),
        H(s.heads),
        KV(s.kv_heads),
        D(s.dim),
        Dv(s.v_dim),
        L(std::max(1, *std::max_element(s.lens.begin(), s.lens.end()))),
        block(s.paged ? s.block : L),
        max_blocks((L + block - 1) / block) {
    std::mt19937_64 rng(7);
    auto uni = [&](double r) { return std::uniform_real_distribution<double>(-r, r)(rng); };
    const int64_t P = s.rope;
    for (int64_t i = 0; i < S * H * D; ++i) q.push_back(TQ(float(uni(2.0))));
    for (int64_t i = 0; i < S * H * P; ++i) qr.push_back(TQ(float(uni(2.0))));
    constexpr bool int8 = std::is_same_v<TK, int8_t>;
    if (MODE == 3) {
      for (int64_t c = 0; c < KV * D; ++c) k_scale.push_back(float(100.0 + uni(60.0)));
      for (int64_t c = 0; c < KV * Dv; ++c) v_scale.push_back(float(100.0 + uni(60.0)));
    } else if (int8) {
      k_scale = {float(2.0 + uni(1.0))};
      v_scale = {float(2.0 + uni(1.0))};
    }
    table.resize(size_t(S * max_blocks));
    std::iota(table.begin(), table.end(), 0);
    std::shuffle(table.begin(), table.end(), rng);
    // [S * max_blocks][KV][block][dim]
    const size_t rows = size_t(S * max_blocks * KV * block);
    k.assign(rows * size_t(D), TK(0));
    v.assign(rows * size_t(Dv), TK(0));
    pe.assign(rows * size_t(P), TK(0));
    kd.assign(size_t(S * KV * L * D), 0.0);
    vd.assign(size_t(S * KV * L * Dv), 0.0);
    ped.assign(size_t(S * KV * L * P), 0.0);
    auto row_at = [&](int64_t b, int64_t h, int64_t j) {
      return (int64_t(table[size_t(b * max_blocks + j / block)]) * KV + h) * block + j % block;
    };
    auto put = [&](std::vector<TK>& dst, std::vector<double>& mean, const std::vector<float>& sc,
                   int64_t width, int64_t b, int64_t h, int64_t j) {
      for (int64_t c = 0; c < width; ++c) {
        TK& e = dst[size_t(row_at(b, h, j) * width + c)];
        double& m = mean[size_t(((b * KV + h) * L + j) * width + c)];
        if constexpr (int8) {
          e = int8_t(std::lround(uni(127.0)));
          m = MODE == 3 ? double(e) / sc[size_t(h * width + c)] : double(e) * sc[0] / 127.0;
        } else {
          e = TK(float(uni(1.0)));
          m = double(float(e));
        }
      }
    };
    for (int64_t b = 0; b < S; ++b)
      for (int64_t h = 0; h < KV; ++h)
        for (int64_t j = 0; j < s.lens[size_t(b)]; ++j) {
          put(k, kd, k_scale, D, b, h, j);
          put(v, vd, v_scale, Dv, b, h, j);
          put(pe, ped, k_scale, P, b, h, j);
        }
    for (int64_t h = 0; h < H; ++h) slopes.push_back(float(0.05 + 0.1 * std::abs(uni(1.0))));
    o.assign(size_t(S * H * Dv), 0.0f);

    p.heads = H;
    p.kv_heads = KV;
    p.scale = 0.125f;
    p.q[0] = d::QueryPart{q.data(), elem<TQ>(), D, H * D, D};
    p.q[1] = d::QueryPart{qr.data(), elem<TQ>(), P, H * P, P};
    for (int which = 0; which < 2; ++which) {
      d::KvSource& src = which ? p.v : p.k[0];
      src.base = which ? static_cast<const void*>(v.data()) : k.data();
      src.type = elem<TK>();
      src.heads = KV;
      src.dim = which ? Dv : D;
      src.block_table = table.data();
      src.block_size = block;
      src.max_blocks = max_blocks;
    }
    p.k_quant = p.v_quant = MODE == 3 ? d::Quant::PerChannel
                            : int8    ? d::Quant::PerTensor
                                      : d::Quant::None;
    if (P > 0) {
      p.parts = 2;
      p.k[1] = p.k[0];
      p.k[1].base = pe.data();
      p.k[1].dim = P;
      p.v = p.k[0];
      vd = kd;
      // As the latent entry asks: bfloat16 data may take its value products
      // in bfloat16 too.
      p.low_precision_values = true;
    }
    p.k_scale = k_scale.empty() ? nullptr : k_scale.data();
    p.v_scale = v_scale.empty() ? nullptr : v_scale.data();
    if (s.slopes) p.slopes = slopes.data();
    p.o = o.data();
    p.o_type = d::Elem::F32;
    for (int64_t b = 0; b < S; ++b) seqs.push_back({b, s.lens[size_t(b)]});
  }

  std::vector<double> reference() const {
    const int64_t g = H / KV;
    std::vector<double> ref(size_t(S * H * Dv), 0.0);
    for (int64_t b = 0; b < S; ++b)
      for (int64_t h = 0; h < H; ++h) {
        const int64_t len = s.lens[size_t(b)], kv = h / g;
        if (len == 0) continue;
        std::vector<double> sc(static_cast<size_t>(len));
        double m = -kInf, sum = 0;
        for (int64_t j = 0; j < len; ++j) {
          double dot = 0;
          for (int64_t c = 0; c < D; ++c)
            dot += double(float(q[size_t((b * H + h) * D + c)])) *
                   kd[size_t(((b * KV + kv) * L + j) * D + c)];
          for (int64_t c = 0; c < s.rope; ++c)
            dot += double(float(qr[size_t((b * H + h) * s.rope + c)])) *
                   ped[size_t(((b * KV + kv) * L + j) * s.rope + c)];
          sc[size_t(j)] = dot * 0.125 + (s.slopes ? double(slopes[size_t(h)]) * double(j - len + 1) : 0.0);
          m = std::max(m, sc[size_t(j)]);
        }
        for (int64_t j = 0; j < len; ++j) {
          const double e = std::exp(sc[size_t(j)] - m);
          sum += e;
          for (int64_t c = 0; c < Dv; ++c)
            ref[size_t((b * H + h) * Dv + c)] += e * vd[size_t(((b * KV + kv) * L + j) * Dv + c)];
        }
        for (int64_t c = 0; c < Dv; ++c) ref[size_t((b * H + h) * Dv + c)] /= sum;
      }
    return ref;
  }

  // Runs one kernel copy; the number of elements off the reference by more
  // than 1e-5 of the largest value.
  int mismatches(const d::DecodeKernels& kernels) {
    std::fill(o.begin(), o.end(), -1.0f);
    EXPECT_EQ(d::decode(p, seqs, kernels), 0);
    const std::vector<double> ref = reference();
    double scale = 0;
    for (double x : vd) scale = std::max(scale, std::abs(x));
    // The bfloat16 value products round the probabilities: one bfloat16
    // step of the value scale.
    const double tol = (std::string(kernels.name) == "bf16 scores and values" ? 0x1.0p-8 : 1e-5) * scale;
    int bad = 0;
    for (size_t i = 0; i < ref.size(); ++i)
      if (!(std::abs(o[i] - ref[i]) <= tol) && ++bad <= 3)
        ADD_FAILURE() << kernels.name << ": element " << i << " (sequence "
                      << i / size_t(H * Dv) << ", head " << i / size_t(Dv) % size_t(H)
                      << ", dim " << i % size_t(Dv) << ") got " << o[i] << ", want " << ref[i];
    return bad;
  }
};

std::vector<DSpec> decode_problems() {
  const std::vector<int> lens = {1, 15, 16, 17, 63, 64, 65, 0, 200, 130};
  std::vector<DSpec> list;
  for (int64_t heads : {2, 4, 6, 8, 10, 12, 14, 16, 20}) {
    DSpec a;
    a.lens = lens;
    a.heads = heads;
    a.kv_heads = 2;
    list.push_back(a);
  }
  DSpec wide;  // head size 128, one kv head of four query heads, slots
  wide.lens = {70, 3, 129};
  wide.heads = 4;
  wide.kv_heads = 1;
  wide.dim = wide.v_dim = 128;
  wide.paged = false;
  list.push_back(wide);
  DSpec odd;  // head sizes that the widest vector does not divide
  odd.lens = {40, 17};
  odd.dim = 40;
  odd.v_dim = 24;
  odd.slopes = true;
  list.push_back(odd);
  DSpec narrow = odd;  // value rows narrower than key rows, both whole vectors
  narrow.dim = 64;
  narrow.v_dim = 32;
  list.push_back(narrow);
  DSpec split;  // long sequences split into chunks whose states are merged
  split.lens = {1000, 300, 5};
  split.heads = 12;
  split.kv_heads = 4;
  split.slopes = true;
  list.push_back(split);
  // Blocks of half a tile and of a whole one: a tile's keys read block by
  // block for every kv head, or as one run.
  for (int64_t block : {32, 64}) {
    DSpec blocks;
    blocks.lens = {1, 31, 32, 33, 64, 65, 130, 200};
    blocks.block = block;
    blocks.slopes = true;
    list.push_back(blocks);
  }
  DSpec one_head;  // one query head per kv head: the task is one row
  one_head.lens = {33, 100};
  one_head.heads = one_head.kv_heads = 3;
  list.push_back(one_head);
  // Latent forms: heads that fill no, one and several vectors (up to four
  // at once), over tiles of 64 keys that end inside and at their
  // edges, once with slopes; value rows of a whole and a half pair of
  // vectors (the bfloat16 body interleaves 32 columns at a time).
  for (int64_t heads : {5, 16, 40, 64}) {
    DSpec latent;
    latent.lens = {1, 16, 17, 0, 70, 32, 64, 129};
    latent.heads = heads;
    latent.slopes = heads == 16;
    latent.kv_heads = 1;
    latent.dim = latent.v_dim = 48;
    latent.rope = 16;
    list.push_back(latent);
  }
  // Latent rows longer than the pieces of keys one vector of heads converts
  // at a time, the last piece of a row a part of one.
  DSpec long_rows;
  long_rows.lens = {1, 65, 130};
  long_rows.heads = 16;
  long_rows.kv_heads = 1;
  long_rows.dim = long_rows.v_dim = 144;
  long_rows.rope = 32;
  list.push_back(long_rows);
  return list;
}

template <class TQ, class TK, int MODE>
void check_every_decode_copy() {
  int n = 0;
  for (const DSpec& s : decode_problems()) {
    if (std::is_same_v<TK, int8_t> && s.rope > 0) continue;  // latent caches hold no codes
    DecodeDirect<TQ, TK, MODE> t(s);
    for (const d::DecodeKernels* k : d::usable_decode_kernels(t.p)) {
      SCOPED_TRACE(std::string(k->name) + ", problem " + std::to_string(n) + " (" +
                   std::to_string(s.heads / s.kv_heads) + " heads per kv head)");
      EXPECT_EQ(t.mismatches(*k), 0);
    }
    ++n;
  }
}

TEST(DecodeKernelCopies, FloatCaches) { check_every_decode_copy<float, float, 0>(); }
TEST(DecodeKernelCopies, HalfCaches) { check_every_decode_copy<float16, float16, 0>(); }
TEST(DecodeKernelCopies, BfloatCaches) { check_every_decode_copy<bfloat16, bfloat16, 0>(); }
TEST(DecodeKernelCopies, Int8ChannelScales) { check_every_decode_copy<bfloat16, int8_t, 3>(); }
TEST(DecodeKernelCopies, Int8TensorScale) { check_every_decode_copy<float16, int8_t, 1>(); }

// The merge pass stores output rows through each copy's narrowing: every
// copy rounds as the host path does, ties, subnormal results, overflow to
// infinity and NaNs included, over whole vectors and a row's ragged end.
TEST(DecodeKernelCopies, OutputRowsRoundAsTheHost) {
  std::vector<float> x;
  for (uint32_t bits : {0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u,
                        0xFFC00001u, 0x7F800001u, 0x7FBFFFFFu, 0x00000001u, 0x807FFFFFu,
                        0x477FE000u, 0x477FEFFFu, 0x477FF000u, 0x47800000u, 0x33000000u,
                        0x33000001u, 0x387FE000u, 0x38800000u, 0x3F801000u, 0x3F803000u,
                        0x3F808000u, 0x3F818000u, 0x7F7F8000u, 0x7F7FFFFFu})
    x.push_back(std::bit_cast<float>(bits));
  uint32_t r = 12345;
  while (x.size() < 4099) {  // not a whole number of vectors
    r = r * 1664525u + 1013904223u;
    x.push_back(std::bit_cast<float>(r));
  }
  d::DecodeProblem p;
  for (int i = 0; i < p.parts; ++i) p.q[i].type = p.k[i].type = d::Elem::BF16;
  p.v.type = d::Elem::BF16;
  p.low_precision_values = true;  // every copy this processor has
  const auto n = int64_t(x.size());
  for (const d::DecodeKernels* k : d::usable_decode_kernels(p))
    for (d::Elem t : {d::Elem::F16, d::Elem::BF16}) {
      std::vector<uint16_t> got(x.size() + 1, 0xABCD);
      k->store_row(x.data(), n, t, got.data());
      int bad = 0;
      for (size_t i = 0; i < x.size(); ++i) {
        const uint16_t want = t == d::Elem::F16 ? ::ryx::f32_to_f16(x[i]) : ::ryx::f32_to_bf16(x[i]);
        if (got[i] != want && ++bad <= 3)
          ADD_FAILURE() << k->name << (t == d::Elem::F16 ? " float16" : " bfloat16") << ": 0x"
                        << std::hex << std::bit_cast<uint32_t>(x[i]) << " gave 0x" << got[i]
                        << ", want 0x" << want;
      }
      EXPECT_EQ(bad, 0) << k->name;
      EXPECT_EQ(got[x.size()], 0xABCD) << k->name << ": stored past the row";
    }
}

// Every query row of every kv head in exactly one task; within a kv head
// the largest tasks first.
TEST(TaskSplit, CoversEveryRowOnceLargestFirstPerHead) {
  const std::vector<d::Sequence> seqs = {
      {0, 0, 200, 0, 150}, {1, 200, 1, 150, 1}, {2, 201, 64, 151, 0}};
  const auto tasks = d::split_tasks(seqs, 3, true, 64, 64);
  std::vector<int> seen(3 * 265, 0);
  for (size_t i = 0; i < tasks.size(); ++i) {
    const d::Task& t = tasks[i];
    for (int64_t r = t.q_begin; r < t.q_end; ++r)
      ++seen[size_t(t.kv_head * 265 + seqs[size_t(t.seq)].q_row0 + r)];
    if (i > 0 && tasks[i - 1].seq == t.seq && tasks[i - 1].kv_head == t.kv_head) {
      EXPECT_GE(tasks[i - 1].work, t.work);
    }
  }
  for (int c : seen) EXPECT_EQ(c, 1);
}

// Two halves of a key range, merged, give the state of the whole range.
TEST(SoftmaxState, MergeOfTwoKeyRanges) {
  const std::vector<double> scores = {0.5, -1.0, 3.0, 2.0, -INFINITY, 1.5};
  const std::vector<double> values = {1.0, -2.0, 0.5, 4.0, 100.0, -1.0};
  auto state = [&](size_t from, size_t to, float& acc) {
    d::SoftmaxRow st;
    for (size_t j = from; j < to; ++j) st.max = std::fmax(st.max, float(scores[j]));
    acc = 0;
    for (size_t j = from; j < to; ++j) {
      const float e = std::exp(float(scores[j]) - d::exp_base(st.max));
      st.sum += e;
      acc += e * float(values[j]);
    }
    return st;
  };
  float oa, ob, whole;
  d::SoftmaxRow a = state(0, 3, oa);
  const d::SoftmaxRow b = state(3, 6, ob);
  const d::SoftmaxRow all = state(0, 6, whole);
  d::merge(a, &oa, b, &ob, 1);
  EXPECT_FLOAT_EQ(a.max, all.max);
  EXPECT_FLOAT_EQ(a.sum, all.sum);
  EXPECT_NEAR(oa * d::finish_factor(a), whole * d::finish_factor(all), 1e-6);
  // A range that saw nothing changes nothing.
  d::SoftmaxRow none;
  float on = 0;
  d::merge(none, &on, all, &whole, 1);
  EXPECT_FLOAT_EQ(none.sum, all.sum);
  EXPECT_FALSE(d::row_has_keys(d::SoftmaxRow{}));
}

}  // namespace
