// dmt_moe_fc_block against a per-row float64 reference on a CPU and an RYX3
// context: every instantiation over random routing (8 and 64 experts, top-k
// 2 and 8, empty experts, ids out of order), both sort modes, the scale-mode
// rules, bias modes, the block-wise form at the blocks' 128 x 128 geometry,
// the bfloat16-activation forms, and the refusals.
#include <algorithm>
#include <numeric>
#include <random>

#include "blocks/fc_block/moe_fc_block.h"
#include "fc_test.h"

namespace moe_fc_block_test {

using namespace fc_test;
using api::Activation_t;

// One case for run(). Its defaults also size the operands of the refusal test.
struct Cfg {
  int64_t E = 8, tokens = 12, topk = 2, N = 24, K = 40;
  bool sorted = false, weights = true, bias = false;
  int bias_mode = 0;
  int mode_x = 0, mode_w = 0;
  bool tensors = false;  // scales as tensors of their own, else the operands' buffers
  int ids = 0;           // sorted: 0 given, 1 null, 2 uninitialised
  api::act_enum act = api::LINEAR;
  // With scale_n 0 the scales are single or per row. A non-zero scale_n selects the block-wise
  // form, which needs scale_k as well, since run() divides by it.
  int scale_n = 0, scale_k = 0;
  uint32_t seed = 1;
  std::string text() const {
    return "E " + std::to_string(E) + " tokens " + std::to_string(tokens) + " topk " + std::to_string(topk) +
           " sorted " + std::to_string(sorted) + " modes " + std::to_string(mode_x) + "/" +
           std::to_string(mode_w) + " tensors " + std::to_string(tensors) + " bias " + std::to_string(bias) +
           "/" + std::to_string(bias_mode) + " blocks " + std::to_string(scale_n) + "x" +
           std::to_string(scale_k);
  }
};

// A scale is the magnitude the largest code stands for, so a code is multiplied by scale / qmax:
// int8 code 64 with scale 1.5 counts as 64 * 1.5 / 127, about 0.756. Float types use the scale as
// it is.
template <class T>
constexpr double qmax() {
  return std::is_same_v<T, int4_t> ? 7.0 : std::is_same_v<T, int8_t> ? 127.0 : 1.0;
}
template <class T>
constexpr bool is_int() {
  return std::is_same_v<T, int8_t> || std::is_same_v<T, int4_t>;
}
// The bfloat16 forms whose x becomes float16 codes before the product. Other bfloat16
// instantiations, those with TGEMM float, are compared on the stored values.
template <class TX, class TW, class TGEMM>
constexpr bool converts() {
  return std::is_same_v<TX, bfloat16> &&
         ((std::is_same_v<TW, int8_t> && std::is_same_v<TGEMM, int8_wo_t>) ||
          (std::is_same_v<TW, float16> && std::is_same_v<TGEMM, float16>) ||
          (std::is_same_v<TW, int4_t> && std::is_same_v<TGEMM, int4_wo_int15>));
}

struct Row {
  int64_t e, x, o, w;
};

// Random routing; expert 1 gets nothing. Normal: rows by slot; sorted: the
// sorted rows themselves.
struct Routing {
  // Expert e owns the ids from lod[e] up to, but not including, lod[e + 1]; equal neighbours in
  // lod mean an expert without rows.
  std::vector<int> lod, ids;
  std::vector<Row> rows;
  int64_t x_rows, o_rows;
};
Routing route(const Cfg& c) {
  std::mt19937 gen(c.seed);
  std::vector<std::vector<int>> per(static_cast<size_t>(c.E));
  std::vector<int> ex(static_cast<size_t>(c.E));
  std::iota(ex.begin(), ex.end(), 0);
  for (int64_t t = 0; t < c.tokens; ++t) {
    std::shuffle(ex.begin(), ex.end(), gen);
    // The first topk of a shuffled list are distinct experts. The slot is token * topk + k, so
    // token 3 with k 1 at topk 2 is slot 7. Slots that fall to expert 1 are dropped.
    for (int64_t k = 0; k < c.topk; ++k)
      if (ex[size_t(k)] != 1) per[size_t(ex[size_t(k)])].push_back(int(t * c.topk + k));
  }
  Routing r;
  r.lod.push_back(0);
  for (auto& p : per) {
    std::shuffle(p.begin(), p.end(), gen);
    r.ids.insert(r.ids.end(), p.begin(), p.end());
    r.lod.push_back(r.lod.back() + int(p.size()));
  }
  // Padding up to tokens * topk entries; it lies past the last lod offset, so no Row is made from
  // it.
  r.ids.resize(size_t(c.tokens * c.topk), -1);  // slots routed elsewhere
  for (int64_t e = 0; e < c.E; ++e)
    for (int s = r.lod[size_t(e)]; s < r.lod[size_t(e + 1)]; ++s) {
      // Sorted rows pass straight through, s to s. In the normal mode id 7 at topk 2 reads x row 7
      // / 2 = 3 and writes output row 7 with weight 7.
      if (c.sorted) r.rows.push_back({e, s, s, s});
      else r.rows.push_back({e, r.ids[size_t(s)] / c.topk, r.ids[size_t(s)], r.ids[size_t(s)]});
    }
  // Sorted x carries one row per slot, normal x one per token: 24 against 12 with the defaults.
  r.x_rows = c.sorted ? c.tokens * c.topk : c.tokens;
  r.o_rows = c.tokens * c.topk;
  return r;
}

// Makes one call, then recomputes in double the rows that route() lists and requires the other
// rows to keep their fill value.
template <class TX, class TW, class TY, class TGEMM>
void run(api::Context& ctx, const Cfg& c) {
  using TWT = typename moe_fc_type_traits<TW, TY, std::conditional_t<converts<TX, TW, TGEMM>() &&
                                                                          std::is_same_v<TW, float16>,
                                                                      float, TGEMM>>::TWEIGHT;
  SCOPED_TRACE(c.text() + (ctx._dev.type_ == api::CPU ? " cpu" : " ryx3"));
  const Routing r = route(c);
  const int64_t E = c.E, N = c.N, K = c.K, nout = c.act == api::SWISH_GLU ? N / 2 : N;
  const bool block = c.scale_n != 0;
  // Rounded up to count a partial last block: at 128, K 700 gives 6 and N 400 gives 4.
  const int64_t kx = block ? (K + c.scale_k - 1) / c.scale_k : 1, nw = block ? (N + c.scale_n - 1) / c.scale_n : 1;
  auto xv = operand<TX>(size_t(r.x_rows * K), c.seed + 1);
  std::vector<int8_t> codes;
  std::vector<TW> wv;
  if constexpr (std::is_same_v<TW, int4_t>) {
    std::mt19937 gen(c.seed + 2);
    codes.resize(size_t(E * N * K));
    // Covers the whole int4 range, -8 to 7. codes keeps the values unpacked for the reference.
    for (auto& q : codes) q = int8_t(int(gen() % 16u) - 8);
    const int64_t rb = (K + 1) / 2;
    // Zeroed first because the nibbles are ORed in, even k low and odd k high: -3 & 0xF is 13,
    // which at odd k adds 0xD0. Each row starts on a byte of its own, so K 75 takes 38 bytes.
    wv.assign(size_t(E * N * rb), int4_t{0});
    for (int64_t row = 0; row < E * N; ++row)
      for (int64_t k = 0; k < K; ++k)
        reinterpret_cast<uint8_t&>(wv[size_t(row * rb + k / 2)].x) |=
            uint8_t((codes[size_t(row * K + k)] & 0xF) << (k % 2 ? 4 : 0));
  } else {
    wv = operand<TW>(size_t(E * N * K), c.seed + 2);
  }
  auto sxv = blas_test::random_floats(size_t(r.x_rows * kx), c.seed + 3, 0.5f, 2.0f);
  // Block-wise there are E * nw * kx scales, 8 * 4 * 6 = 192 for N 400 and K 700 at 128; otherwise
  // one per expert and channel.
  auto swv = blas_test::random_floats(size_t(E * nw * (block ? kx : 1) * (block ? 1 : N)), c.seed + 4, 0.5f, 2.0f);
  auto bv = blas_test::random_floats(size_t((c.bias_mode == 1 ? E : 1) * N), c.seed + 5, -1.0f, 1.0f);
  auto twv = operand<TWT>(size_t(r.o_rows), c.seed + 6);

  // The operands carry scales only when no scale tensors are passed, so a read from the wrong
  // place finds none.
  Held<TX> x(ctx, {r.x_rows, K}, xv, c.tensors ? std::vector<float>{} : sxv);
  Held<TW> w(ctx, {E, N, K}, wv, c.tensors ? std::vector<float>{} : swv);
  // NaN marks the elements nothing wrote, and as beta is 0 it would also show if old output were
  // mixed in.
  Held<TY> o(ctx, {r.o_rows, 1, N}, filled<TY>(size_t(r.o_rows * N), std::nanf("")));
  Held<float> sx(ctx, {int64_t(sxv.size())}, sxv), sw(ctx, {int64_t(swv.size())}, swv);
  Held<float> bias(ctx, c.bias_mode == 1 ? std::vector<int64_t>{E, N} : std::vector<int64_t>{N}, bv);
  Held<int> lod(ctx, {E + 1}, r.lod);
  // With c.ids 2 each id is the largest int, so a row index taken from it would point far outside
  // the buffers. topk_ids gets the same fill in every case.
  std::vector<int> idv = c.sorted && c.ids == 2 ? std::vector<int>(r.ids.size(), 0x7fffffff) : r.ids;
  Held<int> ids(ctx, {int64_t(idv.size())}, idv);
  Held<int> topk_ids(ctx, {int64_t(idv.size())}, std::vector<int>(idv.size(), 0x7fffffff));
  Held<TWT> tw(ctx, {r.o_rows}, twv);
  Held<bfloat16> ignored(ctx, {1}, std::vector<bfloat16>{bfloat16(3.0f)});

  DMTContext dc(&ctx, nullptr);
  // 40 unscaled int8 products of up to 64 * 64 can sum to 163840, beyond float16's 65504; 1/2048
  // brings that down to 80. Both alphas are exact in float, so the call and the reference use the
  // same value.
  const double alpha = (is_int<TX>() || is_int<TW>()) && c.mode_x == 0 && c.mode_w == 0 ? 1.0 / 2048 : 0.75;
  const int ret = dmt_moe_fc_block<TX, TW, TY, float, int, TGEMM>(
      &dc, x.get(), w.get(), o.get(), c.bias ? bias.get() : nullptr, lod.get(),
      c.sorted && c.ids == 1 ? nullptr : ids.get(), c.weights ? tw.get() : nullptr, topk_ids.get(),
      Activation_t(c.act, 0.0f), false, true, float(alpha), 0.0f,
      c.tensors ? sx.get() : (converts<TX, TW, TGEMM>() ? ignored.get() : nullptr),
      c.tensors ? sw.get() : nullptr, c.topk, c.mode_x, c.mode_w, c.bias_mode, c.sorted, c.scale_n, c.scale_k);
  ASSERT_EQ(ret, 0);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  dc.reset_rt_guard();
  const std::vector<TY> got = o.read();

  // What the GEMM multiplies: the converting forms see float16 codes times
  // one scale (mode 0), the others the stored values times their scales.
  std::vector<double> xd(xv.size());
  if constexpr (converts<TX, TW, TGEMM>()) {
    const Converted cv = cast_te_rule(xv);
    for (size_t i = 0; i < xd.size(); ++i) xd[i] = double(float(cv.codes[i])) * cv.scale;
  } else {
    // Without tensors, mode 0 takes the stored values as they are; a given tensor is applied even
    // in mode 0.
    const bool sx_on = c.tensors || c.mode_x != 0;
    for (int64_t f = 0; f < r.x_rows; ++f)
      for (int64_t k = 0; k < K; ++k) {
        double s = 1.0;
        // Block-wise, row 2 and k 300 at scale_k 128 and kx 6 read element 2 * 6 + 2 = 14.
        // Otherwise modes up to 0 read element 0, and positive modes, 2 included, the row's own
        // scale.
        if (sx_on) s = double(block ? sxv[size_t(f * kx + k / c.scale_k)] : sxv[size_t(c.mode_x <= 0 ? 0 : f)]) / qmax<TX>();
        xd[size_t(f * K + k)] = blas_test::value_of(xv[size_t(f * K + k)]) * s;
      }
  }
  const bool sw_on = c.tensors || c.mode_w != 0;
  auto wd = [&](int64_t e, int64_t n, int64_t k) {
    double v;
    if constexpr (std::is_same_v<TW, int4_t>) v = codes[size_t((e * N + n) * K + k)];
    else v = blas_test::value_of(wv[size_t((e * N + n) * K + k)]);
    if (!sw_on) return v;
    // Expert 1, n 130 and k 300 in 128 x 128 blocks with nw 4 and kx 6 read element (1 * 4 + 1) *
    // 6 + 2 = 32.
    const float s = block ? swv[size_t((e * nw + n / c.scale_n) * kx + k / c.scale_k)]
                          : swv[size_t(c.mode_w <= 0 ? 0 : e * N + n)];
    return v * double(s) / qmax<TW>();
  };
  std::vector<char> written(size_t(r.o_rows), 0);
  int bad = 0;
  for (const Row& row : r.rows) {
    written[size_t(row.o)] = 1;
    // mag sums the absolute terms beside the signed sum in pre. Terms can cancel to almost nothing
    // while their rounding errors remain, so the tolerance follows mag.
    std::vector<double> pre(static_cast<size_t>(N)), mag(static_cast<size_t>(N));
    for (int64_t j = 0; j < N; ++j) {
      double s = 0, m = 0;
      for (int64_t k = 0; k < K; ++k) {
        const double t = xd[size_t(row.x * K + k)] * wd(row.e, j, k);
        s += t;
        m += std::fabs(t);
      }
      const double b = c.bias ? bv[size_t((c.bias_mode == 1 ? row.e * N : 0) + j)] : 0.0;
      pre[size_t(j)] = alpha * s + b;
      mag[size_t(j)] = alpha * m + std::fabs(b);
    }
    const double rw = c.weights ? blas_test::value_of(twv[size_t(row.w)]) : 1.0;
    // The allowance grows with the square root of the number of terms: K 40 gives about 6.4e-5 of
    // mag.
    const double rel = 1e-5 * std::sqrt(double(K)) + 1e-6;
    for (int64_t j = 0; j < nout; ++j) {
      double v, err;
      if (c.act == api::SWISH_GLU) {
        const double g = pre[size_t(j)], u = pre[size_t(nout + j)], sg = g / (1 + std::exp(-g));
        v = sg * u;
        // The gate's error times |u|, plus the error of u times the gate's size, widened by the
        // gate's own mag.
        err = rel * (1.2 * mag[size_t(j)] * std::fabs(u) + (std::fabs(sg) + mag[size_t(j)]) * mag[size_t(nout + j)]);
      } else {
        v = blas_test::act_ref(c.act, pre[size_t(j)]);
        // 1.2 lies above the steepest slope of GELU, about 1.13, so it bounds how far the
        // activation stretches an input error.
        err = rel * 1.2 * mag[size_t(j)];
      }
      // The routing weight multiplies the activated value, so the error bound below is scaled by
      // |rw| as well.
      v *= rw;
      err = err * std::fabs(rw) + blas_test::out_eps<TY>() * std::fabs(v) + blas_test::out_floor<TY>() + 1e-30;
      const double y = blas_test::value_of(got[size_t(row.o * N + j)]);
      // Negated rather than written as >, so that a NaN, which compares false, counts as a
      // failure. Reports stop after three.
      if (!(std::fabs(y - v) <= err) && bad++ < 3)
        ADD_FAILURE() << "expert " << row.e << " row " << row.o << " col " << j << " = " << y << ", want " << v
                      << " +- " << err;
    }
  }
  // A routed row must be untouched from column nout on, any other row from column 0.
  for (int64_t f = 0; f < r.o_rows; ++f)
    for (int64_t j = written[size_t(f)] ? nout : 0; j < N; ++j)
      if (!std::isnan(blas_test::value_of(got[size_t(f * N + j)]))) {
        ADD_FAILURE() << "wrote row " << f << " col " << j << " outside the routing";
        return;
      }
}

// The cases of one instantiation: both sort modes, 8 and 64 experts, the
// scale-mode rules with and without scale tensors, bias modes.
template <class TX, class TW, class TY, class TGEMM>
void suite(api::Context& ctx) {
  uint32_t seed = 5;
  int turn = 0;
  for (auto [E, topk, tokens] : {std::tuple{8, 2, 12}, std::tuple{64, 8, 10}, std::tuple{8, 2, 90}})
    for (bool sorted : {false, true}) {
      Cfg c;
      c.E = E;
      c.topk = topk;
      c.tokens = tokens;
      c.sorted = sorted;
      // x and w take neighbouring entries, so their modes differ in each case: turn 0 pairs 0 with
      // -1, turn 3 pairs 2 with 0.
      constexpr int kModes[] = {0, -1, 1, 2};
      c.mode_x = kModes[turn % 4];
      c.mode_w = kModes[(turn + 1) % 4];
      // True on turns 1 and 4, with modes -1/1 and 0/-1, so a tensor also meets mode 0.
      c.tensors = turn % 3 == 1;
      c.bias = turn % 2 == 0;
      c.bias_mode = (turn / 2) % 2;
      c.weights = turn % 5 != 3;
      c.ids = sorted ? 1 + turn % 2 : 0;
      c.act = turn % 3 == 2 ? api::GELU : api::LINEAR;
      c.seed = seed++;
      run<TX, TW, TY, TGEMM>(ctx, c);
      ++turn;
    }
}

template <class I>
class MoeFcBlock : public ::testing::Test {};
// A typed test takes one type per instance, so the four types travel in one struct.
template <class TX_, class TW_, class TY_, class TGEMM_>
struct Inst {
  using TX = TX_;
  using TW = TW_;
  using TY = TY_;
  using TGEMM = TGEMM_;
};
using Insts = ::testing::Types<
    Inst<float16, float16, float16, float16>, Inst<float16, int8_t, float16, float16>,
    Inst<float16, int8_t, float16, int8_wo_t>, Inst<float16, int8_t, bfloat16, int8_wo_t>,
    Inst<float16, int4_t, float16, int4_wo_int15>, Inst<float16, int4_t, bfloat16, int4_wo_int15>,
    Inst<float16, float16, bfloat16, float>, Inst<bfloat16, bfloat16, bfloat16, float>,
    Inst<bfloat16, int8_t, bfloat16, float>, Inst<float, float, float, float>,
    Inst<int8_t, int8_t, float16, int8_t>, Inst<int8_t, int4_t, float16, int4_wo_int8>,
    Inst<int8_t, int8_t, bfloat16, int8_t>, Inst<int8_t, int4_t, bfloat16, int4_wo_int8>,
    Inst<bfloat16, int8_t, bfloat16, int8_wo_t>, Inst<bfloat16, float16, bfloat16, float16>,
    Inst<bfloat16, int4_t, bfloat16, int4_wo_int15>>;
TYPED_TEST_SUITE(MoeFcBlock, Insts);

TYPED_TEST(MoeFcBlock, OnCpuAndDevice) {
  using I = TypeParam;
  for (api::DeviceType type : {api::CPU, api::RYX3}) {
    auto ctx = op_test::context(type);
    suite<typename I::TX, typename I::TW, typename I::TY, typename I::TGEMM>(*ctx);
  }
}

// The block-wise form at the blocks' geometry, small: x [10, 700], w [8, 400,
// 700], 128 x 128 blocks (K not a multiple of 128), with routing weights.
TEST(MoeFcBlockWise, BlockGeometryWithRoutingWeights) {
  for (api::DeviceType type : {api::CPU, api::RYX3}) {
    auto ctx = op_test::context(type);
    Cfg c;
    // E 8 and topk 2 stay at their defaults, so 5 tokens make 10 sorted rows. The last blocks are
    // partial both ways: 60 of 128 in K, 16 of 128 in N.
    c.sorted = true;
    c.tokens = 5;
    c.N = 400;
    c.K = 700;
    c.scale_n = c.scale_k = 128;
    c.tensors = true;
    c.ids = 2;
    run<int8_t, int8_t, bfloat16, int8_t>(*ctx, c);
    // The second case reuses c, so tensors stays true. Its last blocks are partial too (75 = 2 *
    // 32 + 11, 40 = 2 * 16 + 8), and the odd K leaves half of each packed row's last byte empty.
    c.N = 40;
    c.K = 75;
    c.scale_n = 16;
    c.scale_k = 32;
    c.E = 64;
    c.topk = 8;
    c.tokens = 12;
    c.sorted = false;
    c.ids = 0;
    c.bias = true;
    c.bias_mode = 1;
    c.act = api::GELU;
    run<int8_t, int4_t, bfloat16, int4_wo_int8>(*ctx, c);
  }
}

// Refusals: each throws (or returns 1 without work) and leaves o untouched.
TEST(MoeFcBlockRefusals, BeforeAnyWork) {
  auto ctx = op_test::context(api::RYX3);
  DMTContext dc(ctx.get(), nullptr);
  const Cfg c;
  const Routing r = route(c);
  Held<float16> x(*ctx, {r.x_rows, c.K}, operand<float16>(size_t(r.x_rows * c.K), 1));
  Held<float16> x3(*ctx, {1, r.x_rows, c.K}, operand<float16>(size_t(r.x_rows * c.K), 1));
  Held<float16> w(*ctx, {c.E, c.N, c.K}, operand<float16>(size_t(c.E * c.N * c.K), 2));
  Held<float16> o(*ctx, {r.o_rows, 1, c.N}, filled<float16>(size_t(r.o_rows * c.N), 0.5f));
  Held<int> lod(*ctx, {c.E + 1}, r.lod), short_lod(*ctx, {c.E}, std::vector<int>(r.lod.begin(), r.lod.end() - 1));
  Held<int> ids(*ctx, {int64_t(r.ids.size())}, r.ids), short_ids(*ctx, {3}, std::vector<int>{0, 1, 2});
  Held<long> lod64(*ctx, {c.E + 1}, std::vector<long>(size_t(c.E + 1), 0));
  Held<float> bias_short(*ctx, {c.N - 1}, std::vector<float>(size_t(c.N - 1), 0.0f));
  Held<float16> tw_short(*ctx, {2}, std::vector<float16>(2, float16(1.0f)));
  // The arguments not listed here stay the same, so each call below differs from a valid one in
  // what it passes in.
  auto call = [&](const Tensor* xx, Tensor* l, Tensor* i, Tensor* t, const Tensor* b, int64_t topk, bool sorted,
                  int scale_n) {
    return dmt_moe_fc_block<float16, float16, float16, float, int, float16>(
        &dc, xx, w.get(), o.get(), b, l, i, t, nullptr, Activation_t(api::LINEAR, 0.0f), false, true, 1.0f, 0.0f,
        nullptr, nullptr, topk, 0, 0, 0, sorted, scale_n, 0);
  };
  EXPECT_THROW(call(x3.get(), lod.get(), ids.get(), nullptr, nullptr, 2, false, 0), std::runtime_error);
  EXPECT_THROW(call(x.get(), short_lod.get(), ids.get(), nullptr, nullptr, 2, false, 0), std::runtime_error);
  EXPECT_THROW(call(x.get(), lod64.get(), ids.get(), nullptr, nullptr, 2, false, 0),
               std::runtime_error);
  EXPECT_THROW(call(x.get(), nullptr, ids.get(), nullptr, nullptr, 2, false, 0), std::runtime_error);
  // The normal mode takes each row's source and target from ids, so null is refused here.
  EXPECT_THROW(call(x.get(), lod.get(), nullptr, nullptr, nullptr, 2, false, 0), std::runtime_error);
  EXPECT_THROW(call(x.get(), lod.get(), short_ids.get(), nullptr, nullptr, 2, false, 0), std::runtime_error);
  EXPECT_THROW(call(x.get(), lod.get(), ids.get(), tw_short.get(), nullptr, 2, false, 0), std::runtime_error);
  EXPECT_THROW(call(x.get(), lod.get(), ids.get(), nullptr, bias_short.get(), 2, false, 0), std::runtime_error);
  EXPECT_THROW(call(x.get(), lod.get(), ids.get(), nullptr, nullptr, 0, true, 0), std::runtime_error);
  // The one refusal by return value: scale_n is 128 while scale_k stays 0.
  EXPECT_EQ(call(x.get(), lod.get(), ids.get(), nullptr, nullptr, 2, false, 128), 1);
  // A write queued by a refused call would land before unchanged() looks.
  ASSERT_EQ(ryx_wait(ctx->get_stream()), 0);
  EXPECT_TRUE(o.unchanged());
}

}  // namespace moe_fc_block_test
