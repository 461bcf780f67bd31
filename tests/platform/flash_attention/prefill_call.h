// The prefill entry's 37 arguments as fields a test can change, and one
// problem's buffers in a context's memory with the call that reads them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "attention_case.h"
#include "op_test.h"
#include "ryfa/ryfa.h"

namespace ryfa_test {

namespace api = quarn::ryx::api;

// A library instance: the entry's template arguments (keys and values of
// one type in every instance).
template <class TQ_, class TK_, class TV, class TBIAS_, class TO_, class G0, class G1, class EW,
          int MODE_>
struct Inst {
  static_assert(std::is_same_v<TK_, TV>);
  using TQ = TQ_;
  using TK = TK_;
  using TBIAS = TBIAS_;
  using TO = TO_;
  static constexpr int MODE = MODE_;
  // Value products in bfloat16 (the float16-compute form of bfloat16 inputs).
  static constexpr bool kBoosted = std::is_same_v<TQ, bfloat16> && std::is_same_v<G1, float16>;

  template <class... A>
  static int call(A... a) {
    return quarn::ryx::ryfa::flash_attention_context_qelm<TQ, TK, TV, TBIAS, TO, G0, G1, EW, int,
                                                          MODE>(a...);
  }
};

using F32 = Inst<float, float, float, float, float, float, float, float, 0>;
using F16 = Inst<float16, float16, float16, float16, float16, float16, float16, float16, 0>;
using F16F = Inst<float16, float16, float16, float, float16, float16, float, float, 0>;
using BF16 = Inst<bfloat16, bfloat16, bfloat16, float, bfloat16, tfloat32, tfloat32, float, 0>;
using BF16Boost =
    Inst<bfloat16, bfloat16, bfloat16, bfloat16, bfloat16, float16, float16, float16, 0>;
using BF16I8T = Inst<bfloat16, int8_t, int8_t, bfloat16, bfloat16, tfloat32, tfloat32, float, 1>;
using BF16I8C = Inst<bfloat16, int8_t, int8_t, bfloat16, bfloat16, tfloat32, tfloat32, float, 3>;
using F16I8T = Inst<float16, int8_t, int8_t, float16, float16, float16, float16, float16, 1>;
using F16I8C = Inst<float16, int8_t, int8_t, float16, float16, float16, float16, float16, 3>;

template <class I>
struct Call {
  using TQ = typename I::TQ;
  using TK = typename I::TK;
  using TBIAS = typename I::TBIAS;
  using TO = typename I::TO;
  const TQ* q = nullptr;
  const TK* k = nullptr;
  const TK* v = nullptr;
  const TBIAS* mask = nullptr;
  TO* o = nullptr;
  int64_t batch = 0, max_q_len = 0, max_kv_len = 0, head_num = 0, head_dim = 0, kv_head_num = 0;
  const float* slopes = nullptr;
  api::VectorParam<int> q_lod, kv_lod;
  std::vector<int64_t> mask_shape, slopes_shape;
  bool causal = false, qkv_fusion = false;
  int64_t layout = ATTN_BLHD, vsl = ATTN_LVSL;
  float* o_max = nullptr;
  int64_t vo_head_dim = -1;
  const TK* k_cache = nullptr;
  const TK* v_cache = nullptr;
  const float* k_scale = nullptr;
  const float* v_scale = nullptr;
  int64_t block_size = -1, max_blocks = -1, prefill_len = -1;
  const int* block_table = nullptr;
  float scale = 1.0f;

  int operator()(api::Context* ctx) const {
    const float* none = nullptr;
    return I::call(ctx, q, k, v, mask, o, batch, max_q_len, max_kv_len, head_num, head_dim,
                   kv_head_num, slopes, q_lod, kv_lod, mask_shape, slopes_shape, causal, qkv_fusion,
                   layout, vsl, none, none, none, o_max, vo_head_dim, k_cache, v_cache, k_scale,
                   v_scale, block_size, max_blocks, prefill_len, block_table, scale, int64_t(-1),
                   int64_t(-1));
  }
};

// A problem's inputs in a context's memory (host memory for a CPU context),
// the output marked untouched, and the call over them.
template <class I>
struct Case {
  using TQ = typename I::TQ;
  using TK = typename I::TK;
  using TBIAS = typename I::TBIAS;
  using TO = typename I::TO;
  using In = Inputs<TQ, TK, TBIAS, I::MODE>;

  api::Context& ctx;
  In in;
  op_test::Buf<TQ> q;
  op_test::Buf<TK> k, v;
  op_test::Buf<TBIAS> mask;
  op_test::Buf<TO> o;
  op_test::Buf<float> slopes, k_scale, v_scale, o_max;
  op_test::Buf<int> table;
  Call<I> call;

  Case(api::Context& c, const Spec& s)
      : ctx(c),
        in(s),
        q(c, in.q.size()),
        k(c, in.k.size()),
        v(c, in.v.size()),
        mask(c, in.mask.size()),
        o(c, size_t(in.q_off.back() * s.heads * in.vdim)),
        slopes(c, in.slopes.size()),
        k_scale(c, in.k_scale.size()),
        v_scale(c, in.v_scale.size()),
        o_max(c, 1),
        table(c, in.table.size()) {
    q.put(in.q);
    k.put(in.k);
    v.put(in.v);
    mask.put(in.mask);
    slopes.put(in.slopes);
    k_scale.put(in.k_scale);
    v_scale.put(in.v_scale);
    table.put(in.table);
    Call<I>& a = call;
    a.q = q.get();
    a.mask = s.mask ? mask.get() : nullptr;
    a.o = o.get();
    a.batch = in.batch;
    a.max_q_len = in.max_q;
    a.max_kv_len = in.max_kv;
    a.head_num = s.heads;
    a.head_dim = s.dim;
    a.kv_head_num = s.kv_heads;
    a.slopes = s.slopes ? slopes.get() : nullptr;
    a.q_lod = {in.q_off.data(), int64_t(in.q_off.size()), nullptr};
    a.kv_lod = {in.kv_off.data(), int64_t(in.kv_off.size()), nullptr};
    a.mask_shape = s.mask_shape;
    a.slopes_shape = s.slopes_shape;
    a.causal = s.causal;
    a.vsl = s.vsl;
    a.o_max = o_max.get();
    a.vo_head_dim = s.v_dim;
    if (I::MODE != 0) {
      a.k_scale = k_scale.get();
      a.v_scale = v_scale.get();
    }
    if (s.block_size > 0) {
      a.k_cache = k.get();
      a.v_cache = v.get();
      a.block_size = s.block_size;
      a.max_blocks = in.max_blocks;
      a.prefill_len = 1;
      a.block_table = table.get();
    } else {
      a.k = k.get();
      a.v = v.get();
    }
    a.scale = s.scale;
  }

  // Calls, waits for the context's stream; the call's status.
  int run() {
    const int st = call(&ctx);
    wait_status = ryx_wait(ctx.get_stream());
    return st;
  }
  int wait_status = 0;
  mutable double value_scale = -1;

  std::vector<float> output() const { return op_test::to_floats(o.read()); }
  float max_out() const { return o_max.read()[0]; }

  // The tolerance of an output element whose reference is ref: one rounding
  // of the output type plus 1e-5 of the value scale for the float
  // products; the bfloat16 value products add the rounding of the
  // probabilities, at most one bfloat16 step of the value scale.
  double tolerance(double ref) const {
    if (value_scale < 0) value_scale = in.value_scale();
    const double scale = value_scale;
    if constexpr (std::is_same_v<TO, float>)
      return 1e-5 * scale;
    else if constexpr (I::kBoosted)
      return ulp<TO>(ref) + 0x1.0p-8 * scale;
    else
      return ulp<TO>(ref) + 1e-5 * scale;
  }

  // Every output element against the float64 reference; returns how many
  // were off (printing the first few).
  int mismatches() const {
    const std::vector<double> ref = in.reference();
    const std::vector<float> got = output();
    int bad = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      const double err = std::abs(double(got[i]) - ref[i]);
      if (!(err <= tolerance(ref[i]))) {
        if (++bad <= 5)
          ADD_FAILURE() << "element " << i << " (token " << i / size_t(in.s.heads * in.vdim)
                        << ", head " << i / size_t(in.vdim) % size_t(in.s.heads) << ", dim "
                        << i % size_t(in.vdim) << "): got " << got[i] << ", want " << ref[i];
      }
    }
    return bad;
  }
};

}  // namespace ryfa_test
