// Every compiled copy of the tile kernels that this processor can run (the
// baseline, AVX2 and AVX-512 float bodies and the bfloat16 dot-product
// bodies), each on the same problems, against the float64 reference; and the
// task split and the softmax-state merge the kernels are built on.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "attention_case.h"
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
