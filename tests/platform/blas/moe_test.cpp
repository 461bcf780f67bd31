// The grouped expert GEMMs against a per-row float64 reference: random
// routing (top-k 2 and 8, 8 and 64 experts, empty experts, ids out of order)
// for every instantiation and sort mode, the block-scale geometries the
// blocks hand over, the routing faults and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "gemm_ref.h"
#include "ryblas/ryblas.h"
#include "ryx/runtime.h"

namespace moe_test {

using namespace quarn::ryx;
using api::Activation_t;
using api::Context;
using blas_test::value_of;
using ryblas::SortMode;

using f16 = float16;
using bf16 = bfloat16;
using i8 = int8_t;
using i4 = int4_t;

// Built on first use and kept for the whole process, with no delete, so no destructor runs at
// exit. The tests share its stream, which means a fault left unread by one test would surface in
// another test's wait.
Context& device() {
  static Context* c = new Context(api::RYX3);
  return *c;
}
// The CPU counterpart, picked by Cfg::cpu. It has its own stream, so wait() must be given the same
// Cfg as the call.
Context& host() {
  static Context* c = new Context(api::CPU);
  return *c;
}

// Integer operands without scales make large products; the Case constructor uses this to choose a
// smaller alpha for them.
template <class T>
constexpr bool is_int() {
  return std::is_same_v<T, int8_t> || std::is_same_v<T, int4_t>;
}
// The divisor that turns a scale into a quantisation step: a code counts as code * scale / qmax.
// An int8 code of 64 with scale 1.5 stands for 64 * 1.5 / 127, about 0.756. For float types it is
// 1, so the scale multiplies the value directly.
template <class T>
constexpr double qmax() {
  return std::is_same_v<T, int4_t> ? 7.0 : std::is_same_v<T, int8_t> ? 127.0 : 1.0;
}

// Selects the entry point under test and also the layout that Case builds: Plain pads the rows of
// A and W and scales by row or channel, the other two pack them tightly and scale by block.
enum class Form { Plain, Scaled, V3 };

// Everything that defines a case. All random data derives from seed, so the same Cfg rebuilds the
// same operands and routing.
struct Cfg {
  Form form = Form::Plain;
  SortMode mode = ryblas::Normal;
  int64_t E = 8, tokens = 20, topk = 2, N = 24, K = 37;
  // Rows reserved for each expert in the padded mode, whether routed or not; tokens and topk do
  // not shape the routing there.
  int64_t rows_per_block = 6;  // padding
  bool trans_b = true;
  // In the plain form mode 0 applies element 0 to everything, while 1 and 2 are both read by the
  // reference as one factor per row of A and one per expert and channel of W.
  int scale = -1;  // plain: -1 none, else the mode; scaled forms: 0 none, 1 given
  bool weights = false, bias = false;
  // 0 shares one row of N values between the experts; 1 gives each expert its own row, E * N
  // values in all.
  int bias_mode = 0;
  int ids = 0;  // sorted: 0 given, 1 null, 2 uninitialised
  api::act_enum act = api::LINEAR;
  // Both must be positive for the Scaled and V3 forms, because the Case constructor divides by
  // them.
  int64_t bn = 0, bk = 0;  // block sizes of the scaled form
  bool residual = false;
  bool cpu = false;
  uint32_t seed = 1;
  std::string text() const {
    return "form " + std::to_string(int(form)) + " mode " + std::to_string(int(mode)) + " E " +
           std::to_string(E) + " tokens " + std::to_string(tokens) + " topk " + std::to_string(topk) +
           " N " + std::to_string(N) + " K " + std::to_string(K) + " scale " + std::to_string(scale) +
           " weights " + std::to_string(weights) + " bias " + std::to_string(bias) + "/" +
           std::to_string(bias_mode) + " ids " + std::to_string(ids) + " act " + std::to_string(int(act)) +
           " blocks " + std::to_string(bn) + "x" + std::to_string(bk) + (cpu ? " cpu" : "");
  }
};

// One routed row as the reference sees it.
struct Routed {
  // e is the expert, a the row of A, d the row of D and w the index of the routing weight. They
  // are kept apart because in Normal mode a differs from d and w.
  int64_t e, a, d, w;
};

// Routing of a call: offsets, sorted ids, padding counts, and the rows.
struct Routing {
  // lod holds E + 1 offsets: expert e owns positions lod[e] up to but not including lod[e + 1].
  // ids gives the slot at each position and stays empty in the padded mode; counts is filled only
  // in that mode.
  std::vector<int> lod, ids, counts;
  std::vector<Routed> rows;
  // Rows allocated for A and D, which can exceed the routed ones. The surplus lets verify() catch
  // writes to rows nobody routed.
  int64_t a_rows = 0, d_rows = 0;
};

// Draws a valid routing from the seed and lists the rows the reference must compute. The fault
// tests break lod or ids afterwards and rebuild rows with contract_rows().
Routing make_routing(const Cfg& c) {
  std::mt19937 gen(c.seed * 7919u + 3);
  Routing r;
  r.lod.assign(size_t(c.E + 1), 0);
  if (c.mode == ryblas::SortedByExpertPadding) {
    const int64_t R = c.rows_per_block;
    r.counts.resize(size_t(c.E));
    // With 6 rows per block, experts 1 and 5 get none, 2 and 6 get all 6, and the others a random
    // count from 0 to 6.
    for (int64_t e = 0; e < c.E; ++e) {
      // Empty and full blocks among random ones.
      const int64_t n = e % 4 == 1 ? 0 : e % 4 == 2 ? R : int64_t(gen() % uint32_t(R + 1));
      r.counts[size_t(e)] = int(n);
      r.lod[size_t(e + 1)] = r.lod[size_t(e)] + int(n);
      // A block starts at e * R however few rows are used, so with R = 6 the fourth row of expert
      // 2 is row 15 in A, D and the weights alike. The unused tail of a block is not listed and
      // must stay unwritten.
      for (int64_t i = 0; i < n; ++i) r.rows.push_back({e, e * R + i, e * R + i, e * R + i});
    }
    r.a_rows = r.d_rows = c.E * R;
    return r;
  }
  // Each token picks top-k distinct experts; expert 1 belongs to another rank
  // (its slots are not routed) and some experts get nothing.
  std::vector<std::vector<int>> per(size_t(c.E));
  std::vector<int> experts(size_t(c.E));
  std::iota(experts.begin(), experts.end(), 0);
  for (int64_t t = 0; t < c.tokens; ++t) {
    std::shuffle(experts.begin(), experts.end(), gen);
    for (int64_t k = 0; k < c.topk; ++k) {
      const int e = experts[size_t(k)];
      // The slot is dropped, not given to another expert, so expert 1 is an empty range in lod
      // and, in Normal mode, the D rows of its slots must stay NaN.
      if (e == 1) continue;
      // A slot numbers a token's k-th choice: with topk 2, token 7 and k = 1 give slot 15, and 15
      // / 2 gives back token 7.
      per[size_t(e)].push_back(int(t * c.topk + k));
    }
  }
  for (int64_t e = 0; e < c.E; ++e) {
    auto& p = per[size_t(e)];
    // Only Normal mode is sensitive to this order, since the sorted modes use the positions
    // themselves as rows.
    std::shuffle(p.begin(), p.end(), gen);  // ids not in order
    r.lod[size_t(e + 1)] = r.lod[size_t(e)] + int(p.size());
    for (int s : p) r.ids.push_back(s);
  }
  const int64_t routed = r.lod.back();
  for (int64_t e = 0; e < c.E; ++e)
    for (int64_t s = r.lod[size_t(e)]; s < r.lod[size_t(e + 1)]; ++s) {
      if (c.mode == ryblas::Normal) {
        const int slot = r.ids[size_t(s)];
        // A has one row per token, so the topk slots of a token share the input row slot / topk,
        // while D and the routing weights have one row per slot.
        r.rows.push_back({e, slot / c.topk, slot, slot});
      } else {
        // The inputs are taken as already gathered in expert order, so position s is the row in
        // every operand and ids plays no part.
        r.rows.push_back({e, s, s, s});
      }
    }
  if (c.mode == ryblas::Normal) {
    r.a_rows = c.tokens;
    r.d_rows = c.tokens * c.topk;
  } else {
    r.a_rows = r.d_rows = routed + 3;  // rows past the last expert stay untouched
  }
  return r;
}

// The rows the contract computes for (possibly broken) offsets and ids of
// the plain sort modes: experts whose offsets are out of order or past their
// bound, and slots outside the operands, are skipped.
std::vector<Routed> contract_rows(const Cfg& c, const Routing& r) {
  std::vector<Routed> out;
  const int64_t slots = c.tokens * c.topk;
  // Normal offsets index the list of slots; sorted offsets index rows directly, so there the
  // smaller operand sets the limit.
  const int64_t bound = c.mode == ryblas::Normal ? slots : std::min(r.a_rows, r.d_rows);
  for (int64_t e = 0; e < c.E; ++e) {
    const int64_t lo = r.lod[size_t(e)], hi = r.lod[size_t(e + 1)];
    // The whole expert is dropped, not clipped. If lod[3] is set to lod[2] - 1, expert 2 has hi <
    // lo and is skipped, while expert 3 starts one position early and shares that position with an
    // earlier expert.
    if (lo < 0 || hi < lo || hi > bound) continue;
    for (int64_t s = lo; s < hi; ++s) {
      if (c.mode != ryblas::Normal) {
        out.push_back({e, s, s, s});
        continue;
      }
      const int64_t slot = r.ids[size_t(s)];
      // Here only the single row is dropped; the expert's other slots are still computed.
      if (slot < 0 || slot >= slots) continue;
      out.push_back({e, slot / c.topk, slot, slot});
    }
  }
  return out;
}

// The operands of one case and the checks of its output.
template <class TX, class TW, class TY, class TWT>
struct Case {
  // c must stay declared before r and the buffers, since the constructor body reads both to size
  // everything.
  Cfg c;
  Routing r;
  // Strides count elements, not bytes, for int4 too. nout is the width of D, which is half of N
  // under SwiGLU; kb and nb are the scale blocks along K and N.
  int64_t lda, ldw, ldd, nout, kb = 1, nb = 1;
  std::vector<TX> a;
  std::vector<TW> w;        // stored weights (int4: packed rows)
  std::vector<int8_t> codes;  // int4 codes [E][N][K]
  std::vector<TY> d, cres;
  std::vector<float> sa, sb, bias;
  std::vector<TWT> tw;
  // Ids that are no valid slot, passed where the call must not depend on ids.
  std::vector<int> garbage;
  static constexpr int64_t kGuard = 16;
  // The call writes the largest magnitude of D here. Starting at -1 means a call that leaves it
  // alone fails the comparison in verify(), as a maximum of magnitudes is at least 0.
  float d_max = -1.0f;
  // The constructor lowers this to 1/4096 for integer operands without scales. With K = 37, codes
  // of 127 on both sides sum to 596773; times 0.75 that is far past float16's largest value of
  // 65504, times 1/4096 it is about 146.
  double alpha = 0.75;

  Case(const Cfg& cfg) : c(cfg), r(make_routing(cfg)) {
    // SwiGLU consumes two channels per output, column j and column nout + j, so N has to be even
    // for it.
    nout = c.act == api::SWISH_GLU ? c.N / 2 : c.N;
    // The three padding elements hold random values as well, so code that ignores lda or reads
    // beyond K misses the reference.
    lda = c.K + (c.form == Form::Plain ? 3 : 0);
    ldd = nout + 2;
    const uint32_t s = c.seed * 31u;
    // At least one element, so that data() points at storage even when there are no rows.
    a = blas_test::random_values<TX>(size_t(std::max<int64_t>(1, r.a_rows * lda)), s);
    if constexpr (std::is_same_v<TW, int4_t>) {
      std::mt19937 gen(s + 1);
      codes.resize(size_t(c.E * c.N * c.K));
      // Covers the full int4 range, -8 to 7, so with a qmax of 7 a code may go slightly beyond its
      // scale.
      for (auto& q : codes) q = int8_t(int(gen() % 16u) - 8);
      // Each weight row starts on a byte boundary: K = 37 takes 19 bytes and leaves the last high
      // nibble zero.
      const int64_t rb = (c.K + 1) / 2;
      w.assign(size_t(c.E * c.N * rb), int4_t{0});
      for (int64_t row = 0; row < c.E * c.N; ++row)
        for (int64_t k = 0; k < c.K; ++k) {
          // Even k goes to the low nibble and odd k to the high one. For k = 5 and code -3 that is
          // byte 2, with 13 shifted to 0xD0. The bytes must start at zero because the nibbles are
          // merged with OR.
          uint8_t& byte = reinterpret_cast<uint8_t&>(w[size_t(row * rb + k / 2)].x);
          byte |= uint8_t((codes[size_t(row * c.K + k)] & 0xF) << (k % 2 ? 4 : 0));
        }
      // The logical row length in int4 elements, so 37 and not the 19 bytes actually stored.
      ldw = c.K;
    } else {
      ldw = (c.trans_b ? c.K : c.N) + (c.form == Form::Plain ? 1 : 0);
      w = blas_test::random_values<TW>(size_t(c.E * (c.trans_b ? c.N : c.K) * ldw), s + 1);
    }
    // NaN marks every element as not yet written. verify() relies on it to tell rows and padding
    // columns the call left alone from those it touched.
    d.assign(size_t(r.d_rows * ldd + 2 * kGuard), TY(std::numeric_limits<float>::quiet_NaN()));
    // The guards sit directly before and after D and hold a finite value, so a stray write at
    // either end shows up without running out of the allocation.
    for (int64_t i = 0; i < kGuard; ++i) d[size_t(i)] = d[d.size() - 1 - size_t(i)] = TY(-77.0f);
    if (c.residual) cres = blas_test::random_values<TY>(size_t(r.d_rows * ldd), s + 2);
    // Both arrays are made at full size even for mode 0, where only their first elements count, so
    // a call that indexes by row in that mode gives wrong values.
    if (c.form == Form::Plain && c.scale >= 0) {
      sa = blas_test::random_floats(size_t(r.a_rows), s + 3, 0.5f, 2.0f);
      sb = blas_test::random_floats(size_t(c.E * c.N), s + 4, 0.5f, 2.0f);
    }
    if (c.form != Form::Plain) {
      // Rounded up so a partial last block has its own factor: K = 700 with blocks of 128 gives 6,
      // and N = 400 gives 4.
      kb = (c.K + c.bk - 1) / c.bk;
      nb = (c.N + c.bn - 1) / c.bn;
      if (c.scale > 0) {
        sa = blas_test::random_floats(size_t(r.a_rows * kb), s + 3, 0.5f, 2.0f);
        sb = blas_test::random_floats(size_t(c.E * nb * kb), s + 4, 0.5f, 2.0f);
      }
    }
    if (c.bias)
      bias = blas_test::random_floats(size_t((c.bias_mode == 1 ? c.E : 1) * c.N), s + 5, -1.0f, 1.0f);
    // Weights are indexed by slot in Normal mode and by row otherwise; the larger of the two row
    // counts covers both.
    if (c.weights) tw = blas_test::random_values<TWT>(size_t(std::max(r.a_rows, r.d_rows)), s + 6);
    garbage.assign(std::max<size_t>(1, r.ids.size()), 0x7fffffff);
    // Unscaled integers stay within float16's range.
    if ((is_int<TX>() || is_int<TW>()) && sa.empty()) alpha = 1.0 / 4096;
  }

  // The address handed to the call, past the front guard. Row f then starts at f * ldd.
  TY* d_ptr() { return d.data() + kGuard; }
  // The sorted modes may get null or garbage ids, which checks that they work from the offsets
  // alone. Normal mode gets the real list, since it cannot find its rows without it.
  const int* ids_ptr() const {
    if (c.mode != ryblas::Normal && c.ids == 1) return nullptr;
    if (c.mode != ryblas::Normal && c.ids == 2) return garbage.data();
    return r.ids.empty() ? garbage.data() : r.ids.data();
  }

  // The value of A the product should see, scale included. With K = 700 and blocks of 128 there
  // are 6 factors per row, so row 3, column 300 uses block 2, which is sa[3 * 6 + 2] = sa[20].
  double av(int64_t f, int64_t k) const {
    double v = value_of(a[size_t(f * lda + k)]);
    if (c.form == Form::Plain) {
      if (!sa.empty()) v *= double(sa[size_t(c.scale == 0 ? 0 : f)]) / qmax<TX>();
    } else if (!sa.empty()) {
      v *= double(sa[size_t(f * kb + k / c.bk)]) / qmax<TX>();
    }
    return v;
  }
  // The same for W. int4 is read from codes, not from the packed bytes, so the reference does not
  // depend on the packing. With nb = 4, kb = 6 and blocks of 128, expert 1, channel 200, column
  // 300 uses sb[(1 * 4 + 1) * 6 + 2] = sb[32].
  double wv(int64_t e, int64_t n, int64_t k) const {
    double v;
    if constexpr (std::is_same_v<TW, int4_t>)
      v = codes[size_t((e * c.N + n) * c.K + k)];
    else
      v = value_of(w[size_t(c.trans_b ? (e * c.N + n) * ldw + k : (e * c.K + k) * ldw + n)]);
    if (c.form == Form::Plain) {
      if (!sb.empty()) v *= double(sb[size_t(c.scale == 0 ? 0 : e * c.N + n)]) / qmax<TW>();
    } else if (!sb.empty()) {
      v *= double(sb[size_t((e * nb + n / c.bn) * kb + k / c.bk)]) / qmax<TW>();
    }
    return v;
  }

  // Recomputes each routed row in double and compares, then checks that nothing else was touched.
  // Call it only after the stream has been waited on, and after r.rows matches the routing
  // actually passed.
  void verify() {
    // Rounding errors of a sum tend to grow with the square root of its length; K = 100 allows
    // about 1e-4. The bound is applied to the sum of magnitudes, since terms that cancel leave a
    // small result with a much larger error.
    const double rel = 1e-5 * std::sqrt(double(c.K)) + 1e-6;
    std::vector<char> written(size_t(r.d_rows), 0);
    int bad = 0;
    double mx = 0;
    // A row routed twice (broken offsets) holds the later expert's result.
    std::vector<size_t> last(size_t(r.d_rows), 0);
    // Rows are listed in ascending expert order, so the entry left here is that of the highest
    // expert writing the D row.
    for (size_t i = 0; i < r.rows.size(); ++i) last[size_t(r.rows[i].d)] = i;
    for (size_t i = 0; i < r.rows.size(); ++i) {
      const Routed& row = r.rows[i];
      if (last[size_t(row.d)] != i) continue;
      written[size_t(row.d)] = 1;
      // pre is the value before the activation; mag is the same sum over absolute values and
      // scales the tolerance.
      std::vector<double> pre(size_t(c.N)), mag(size_t(c.N));
      for (int64_t j = 0; j < c.N; ++j) {
        double s = 0, m = 0;
        for (int64_t k = 0; k < c.K; ++k) {
          const double t = av(row.a, k) * wv(row.e, j, k);
          s += t;
          m += std::fabs(t);
        }
        const double b = bias.empty() ? 0.0 : bias[size_t((c.bias_mode == 1 ? row.e * c.N : 0) + j)];
        pre[size_t(j)] = alpha * s + b;
        mag[size_t(j)] = alpha * m + std::fabs(b);
      }
      // The routing weight multiplies the activated result, bias included, but not the residual
      // added below.
      const double rw = tw.empty() ? 1.0 : value_of(tw[size_t(row.w)]);
      for (int64_t j = 0; j < nout; ++j) {
        double v, err;
        if (c.act == api::SWISH_GLU) {
          // The first half of the channels is the gate, passed through x * sigmoid(x), and the
          // second half is the value it multiplies.
          const double g = pre[size_t(j)], u = pre[size_t(nout + j)], sg = g / (1 + std::exp(-g));
          v = sg * u;
          // Error of a product: the gate's error times |u| plus the gate's size times the error of
          // u. The 1.2 covers the steepest slope of the gate function, about 1.1; mag added to
          // |sg| keeps the bound valid when the gate itself is near zero.
          err = rel * (1.2 * mag[size_t(j)] * std::fabs(u) + (std::fabs(sg) + mag[size_t(j)]) * mag[size_t(nout + j)]);
        } else {
          v = blas_test::act_ref(c.act, pre[size_t(j)]);
          // The 1.2 allows for an activation that amplifies the input error; GELU's slope peaks
          // near 1.13.
          err = rel * 1.2 * mag[size_t(j)];
        }
        v *= rw;
        err = err * std::fabs(rw) + 1e-6 * std::fabs(v);
        // The 0.5 must equal the beta that call_plain() sets for a residual.
        if (c.residual) v += 0.5 * value_of(cres[size_t(row.d * ldd + j)]);
        // Rounding to the output type comes last, so its share is taken from the final value,
        // residual included.
        err += blas_test::out_eps<TY>() * std::fabs(v) + blas_test::out_floor<TY>() + 1e-30;
        const double got = value_of(d_ptr()[row.d * ldd + j]);
        // Taken from the stored outputs, not from the reference, so that d_max can be compared
        // exactly at the end.
        mx = std::max(mx, std::fabs(got));
        // Written as a negated comparison so that a NaN output fails too. Only the first three
        // mismatches of a case are printed.
        if (!(std::fabs(got - v) <= err) && bad++ < 3)
          ADD_FAILURE() << c.text() << ": expert " << row.e << " row " << row.d << " col " << j << " = "
                        << got << ", want " << v << " +- " << err;
      }
    }
    // A computed row may differ from NaN only in its first nout columns; a row that was not routed
    // must be NaN across the whole stride.
    for (int64_t f = 0; f < r.d_rows; ++f)
      for (int64_t j = written[size_t(f)] ? nout : 0; j < ldd; ++j)
        if (!std::isnan(value_of(d_ptr()[f * ldd + j]))) {
          ADD_FAILURE() << c.text() << ": wrote row " << f << " col " << j << " outside the routing";
          return;
        }
    for (int64_t i = 0; i < kGuard; ++i)
      if (value_of(d[size_t(i)]) != value_of(TY(-77.0f)) ||
          value_of(d[d.size() - 1 - size_t(i)]) != value_of(TY(-77.0f))) {
        ADD_FAILURE() << c.text() << ": wrote a guard element";
        return;
      }
    EXPECT_EQ(double(d_max), mx) << c.text();
  }
};

// Block-scale record of a [d0, d1, d2] tensor (rank 2 drops d0).
template <int N, class T>
ryblas::NdScaleTensor<N, T, const float> nd(T* ptr, const int64_t (&shape)[3], const int64_t (&stride)[3],
                                            const float* scale, const int64_t (&block)[3]) {
  ryblas::NdScaleTensor<N, T, const float> t;
  t.ptr = ptr;
  t.scale = scale;
  // Leading dimensions to drop: for rank 2, entry i of the record comes from entry i + 1 of the
  // arrays.
  constexpr int o = 3 - N;
  int64_t ss[3], sst[3];
  // Ceiling division, with the divisor kept at 1 or more so a block size of 0 does not divide by
  // zero.
  for (int i = 0; i < 3; ++i) ss[i] = (shape[i] + block[i] - 1) / std::max<int64_t>(block[i], 1);
  // The scales are stored densely. A shape of [8, 400, 700] with blocks [1, 128, 128] has scale
  // shape [8, 4, 6] and strides [24, 6, 1].
  sst[2] = 1;
  sst[1] = ss[2];
  sst[0] = ss[1] * ss[2];
  for (int i = 0; i < N; ++i) {
    t.shape[i] = shape[i + o];
    t.stride[i] = stride[i + o];
    t.scale_block_shape[i] = block[i + o];
    t.scale_shape[i] = ss[i + o];
    t.scale_stride[i] = sst[i + o];
  }
  return t;
}

// Translates a Case into the plain records and returns the call's status. It does not wait, so the
// Case must stay alive, and its D unread, until wait() has returned.
template <class TX, class TW, class TY, class TGEMM, class TIR, class TWT>
int call_plain(Case<TX, TW, TY, TWT>& t) {
  const Cfg& c = t.c;
  Context* ctx = c.cpu ? &host() : &device();
  ryblas::FcFusionTensor<const TX> x{t.a.data(), nullptr, t.r.a_rows, c.K, t.lda, false};
  ryblas::FcFusionBatchTensor<const TW, 0> w{t.w.data(), nullptr, c.E, c.trans_b ? c.N : c.K,
                                             c.trans_b ? c.K : c.N, (c.trans_b ? c.N : c.K) * t.ldw,
                                             t.ldw, c.trans_b};
  ryblas::FcFusionBatchTensor<const TY, 0> res;
  if (c.residual) res = {t.cres.data(), nullptr, t.r.d_rows, 1, t.nout, t.ldd, t.ldd, false};
  // Normal: [slots, 1, N] as the unsorted block's outputs; sorted: [1, rows, N].
  ryblas::FcFusionBatchTensor<TY, 0> y =
      c.mode == ryblas::Normal
          ? ryblas::FcFusionBatchTensor<TY, 0>{t.d_ptr(), &t.d_max, t.r.d_rows, 1, t.nout, t.ldd, t.ldd, false}
          : ryblas::FcFusionBatchTensor<TY, 0>{t.d_ptr(), &t.d_max, 1, t.r.d_rows, t.nout,
                                               t.r.d_rows * t.ldd, t.ldd, false};
  ryblas::MoeDesc<TGEMM, float, TIR, TWT, int> desc;
  desc.alpha = float(t.alpha);
  desc.beta = c.residual ? 0.5f : 1.0f;  // an empty residual adds nothing
  desc.tokens = c.tokens;
  desc.topk = c.topk;
  desc.topk_weights = t.tw.empty() ? nullptr : t.tw.data();
  // Garbage on purpose: the result must come from the offsets and sorted ids, not from the
  // unsorted choices.
  desc.topk_ids = t.garbage.data();
  desc.sorted_tokens_num_lod = t.r.lod.data();
  desc.sorted_tokens_ids = t.ids_ptr();
  // All operands share one sort mode, because the reference describes no mixture of them.
  desc.a_sort_mode = desc.d_sort_mode = desc.topk_weights_sort_mode = c.mode;
  desc.c_sort_mode = c.mode;
  ryblas::MoeEpilogue<float, float> ep;
  ep.act = Activation_t(c.act, 0.0f);
  ep.bias = t.bias.empty() ? nullptr : t.bias.data();
  ep.scale_a = t.sa.empty() ? nullptr : t.sa.data();
  ep.scale_b = t.sb.empty() ? nullptr : t.sb.data();
  ep.bias_mode = c.bias_mode;
  // A Cfg without scales holds -1, which is raised to 0, a mode the call accepts; the null
  // pointers are what switch scaling off.
  ep.scale_a_mode = ep.scale_b_mode = std::max(c.scale, 0);
  return ryblas::moe_fc_fusion<TX, TW, TY, TY, TGEMM, float, TIR, TWT, int, float, float>(ctx, x, w, res, y,
                                                                                       desc, ep);
}

template <int NA, class TX, class TW, class TY, class TGEMM, class TIR, class TWT>
int call_scaled(Case<TX, TW, TY, TWT>& t) {
  const Cfg& c = t.c;
  Context* ctx = c.cpu ? &host() : &device();
  const bool pad = c.mode == ryblas::SortedByExpertPadding;
  const int64_t R = c.rows_per_block;
  // Padded A is [E, R, K]. Otherwise it is one run of rows, and nd() drops the leading 1 when NA
  // is 2.
  const int64_t ashape[3] = {pad ? c.E : 1, pad ? R : t.r.a_rows, c.K};
  const int64_t astride[3] = {ashape[1] * t.lda, t.lda, 1};
  const int64_t bshape[3] = {c.E, c.N, c.K}, bstride[3] = {c.N * c.K, c.K, 1};
  const float* sa = t.sa.empty() ? nullptr : t.sa.data();
  const float* sb = t.sb.empty() ? nullptr : t.sb.data();
  // One factor per row and block of K. These block sizes must be the ones Case used to size and
  // index sa and sb.
  auto a = nd<NA, const TX>(t.a.data(), ashape, astride, sa, {1, 1, c.bk});
  auto b = nd<3, const TW>(t.w.data(), bshape, bstride, sb, {1, c.bn, c.bk});
  ryblas::FcFusionBatchTensor<const TY, 0> res;
  ryblas::FcFusionBatchTensor<TY, 0> y{t.d_ptr(), &t.d_max, pad ? c.E : 1, pad ? R : t.r.d_rows, t.nout,
                                       (pad ? R : t.r.d_rows) * t.ldd, t.ldd, false};
  ryblas::MoeDescV2<TGEMM, float, TIR, int> desc;
  desc.trans_b = true;
  desc.alpha = float(t.alpha);
  desc.tokens = c.tokens;
  desc.topk = c.topk;
  desc.topk_ids = t.garbage.data();
  desc.sorted_tokens_num_lod = t.r.lod.data();
  desc.sorted_tokens_ids = t.ids_ptr();
  desc.a_sort_mode = desc.d_sort_mode = c.mode;
  ryblas::MoeEpilogueV2<float, TWT, float> ep;
  ep.act = Activation_t(c.act, 0.0f);
  ep.bias = t.bias.empty() ? nullptr : t.bias.data();
  ep.topk_weights = t.tw.empty() ? nullptr : t.tw.data();
  ep.bias_mode = c.bias_mode;
  ep.topk_weights_sort_mode = c.mode;
  return ryblas::moe_fc_fusion<NA, TX, float, 3, TW, float, TY, TY, TGEMM, float, TIR, int, float, TWT,
                               float>(ctx, a, b, res, y, desc, ep);
}

// V3 as the sorted wrapper fills it: one scale per activation row and per
// expert and weight row; DENSE sorted rows or SPARSE padded blocks.
template <int N, class TX, class TW, class TY, class TGEMM, class TIR, class TWT>
int call_v3(Case<TX, TW, TY, TWT>& t) {
  const Cfg& c = t.c;
  Context* ctx = c.cpu ? &host() : &device();
  const int64_t R = c.rows_per_block;
  const int64_t ashape[3] = {N == 3 ? c.E : 1, N == 3 ? R : t.r.a_rows, c.K};
  const int64_t astride[3] = {ashape[1] * t.lda, t.lda, 1};
  const int64_t bshape[3] = {c.E, c.N, c.K}, bstride[3] = {c.N * c.K, c.K, 1};
  const int64_t dshape[3] = {N == 3 ? c.E : 1, N == 3 ? R : t.r.d_rows, t.nout};
  const int64_t dstride[3] = {dshape[1] * t.ldd, t.ldd, 1};
  const float* sa = t.sa.empty() ? nullptr : t.sa.data();
  const float* sb = t.sb.empty() ? nullptr : t.sb.data();
  // The block is the full row, so this matches the factors in Case only when the Cfg has bn = 1
  // and bk = K, as each case in v3_suite() does.
  auto a = nd<N, const TX>(t.a.data(), ashape, astride, sa, {1, 1, c.K});
  auto b = nd<3, const TW>(t.w.data(), bshape, bstride, sb, {1, 1, c.K});
  ryblas::NdScaleTensor<N, const TY, const float> res;
  auto y = nd<N, TY>(t.d_ptr(), dshape, dstride, nullptr, {1, 1, t.nout});
  // nd() fills only shapes, strides and scales, so the address for the maximum is set separately.
  y.maxptr = &t.d_max;
  ryblas::MoeDescV3<TGEMM, float, TIR, int> desc;
  desc.trans_b = true;
  desc.alpha = float(t.alpha);
  desc.tokens = c.tokens;
  desc.topk = c.topk;
  // Exactly one of the two is set: offsets for sorted rows, counts per expert for padded blocks,
  // where the block position already tells where an expert starts.
  desc.sorted_tokens_num_lod = N == 3 ? nullptr : t.r.lod.data();
  desc.sorted_tokens_num = N == 3 ? t.r.counts.data() : nullptr;
  desc.sorted_tokens_ids = t.ids_ptr();
  desc.a_sort_mode = desc.c_sort_mode = desc.d_sort_mode = c.mode;
  ryblas::MoeEpilogueV2<float, TWT, float> ep;
  ep.act = Activation_t(c.act, 0.0f);
  ep.bias = t.bias.empty() ? nullptr : t.bias.data();
  ep.topk_weights = t.tw.empty() ? nullptr : t.tw.data();
  ep.bias_mode = c.bias_mode;
  ep.topk_weights_sort_mode = c.mode;
  return ryblas::moe_fc_fusion<N, TX, float, 3, TW, float, N, TY, float, N, TY, float, TGEMM, float, TIR, int,
                               float, TWT, float>(ctx, a, b, res, y, desc, ep);
}

// Drains the stream, so that D and d_max are final before verify() reads them, and requires that
// no fault was recorded.
void wait(const Cfg& c) {
  Context* ctx = c.cpu ? &host() : &device();
  ASSERT_EQ(ryx_wait(ctx->get_stream()), 0) << c.text();
}

// The plain form's cases: both sort modes, top-k 2 / 8 over 8 / 64 experts,
// groups on both sides of the streaming kernel, scale modes, bias modes.
std::vector<Cfg> plain_cases(bool swiglu) {
  std::vector<Cfg> out;
  uint32_t seed = 11;
  int turn = 0;
  for (auto [E, topk, tokens] : {std::tuple{8, 2, 20}, std::tuple{64, 8, 24}, std::tuple{8, 2, 150}})
    for (SortMode mode : {ryblas::Normal, ryblas::SortedByExpert}) {
      Cfg c;
      c.E = E;
      c.topk = topk;
      c.tokens = tokens;
      c.mode = mode;
      // Runs through -1, 0, 1, 2 and starts over. The options cycle with different periods, so six
      // cases meet many combinations without a full product.
      c.scale = turn % 4 - 1;
      c.weights = turn % 3 != 2;
      c.bias = turn % 2 == 0;
      c.bias_mode = (turn / 2) % 2;
      c.ids = mode == ryblas::Normal ? 0 : 1 + turn % 2;
      c.act = turn % 3 == 0 ? api::GELU : turn % 3 == 1 && swiglu ? api::SWISH_GLU : api::LINEAR;
      c.residual = turn == 1;
      // The large Normal case, with 150 tokens and SwiGLU where allowed, runs on the CPU context.
      c.cpu = turn == 4;
      c.seed = seed++;
      out.push_back(c);
      ++turn;
    }
  return out;
}

// Each Cfg gets a fresh Case, so D starts as NaN again. The order call, wait, verify is required:
// the status covers the records, the wait covers the execution.
template <class TX, class TW, class TY, class TGEMM, class TIR, class TWT>
void plain_suite() {
  for (const Cfg& c : plain_cases(true)) {
    Case<TX, TW, TY, TWT> t(c);
    ASSERT_EQ((call_plain<TX, TW, TY, TGEMM, TIR, TWT>(t)), 0) << c.text();
    wait(c);
    t.verify();
  }
}

// The type names are pasted into the test name, so they must be single identifiers, which is what
// the short aliases provide. TIR and TWT are not part of the name, so two entries differing only
// there would clash.
#define PLAIN(TX, TW, TY, TGEMM, TIR, TWT) \
  TEST(MoePlain, TX##_##TW##_##TY##_##TGEMM) { plain_suite<TX, TW, TY, TGEMM, TIR, TWT>(); }
PLAIN(f16, f16, f16, f16, f16, f16)
PLAIN(f16, i8, f16, f16, f16, f16)
PLAIN(f16, i8, f16, int8_wo_t, f16, f16)
PLAIN(f16, i8, bf16, int8_wo_t, f16, f16)
PLAIN(f16, i4, f16, int4_wo_int15, f16, f16)
PLAIN(f16, i4, bf16, int4_wo_int15, bf16, bf16)
PLAIN(f16, f16, bf16, float, float, bf16)
PLAIN(bf16, bf16, bf16, float, float, bf16)
PLAIN(bf16, i8, bf16, float, float, float)
PLAIN(float, float, float, float, float, float)
PLAIN(i8, i8, f16, i8, f16, f16)
PLAIN(i8, i4, f16, int4_wo_int8, f16, f16)
PLAIN(i8, i8, bf16, i8, float, float)
PLAIN(i8, i4, bf16, int4_wo_int8, bf16, bf16)

// Weights stored [K, N] (not transposed) read as such.
TEST(MoePlain, UntransposedWeights) {
  Cfg c;
  // Each expert is now 37 rows of 24 channels with a stride of 25, and call_plain() swaps rows and
  // cols to match.
  c.trans_b = false;
  c.scale = 1;
  c.weights = true;
  Case<float, float, float, float> t(c);
  ASSERT_EQ((call_plain<float, float, float, float, float, float>(t)), 0);
  wait(c);
  t.verify();
}

// Outputs wider than one task's block of columns: SwiGLU halves, channel
// scales, per-expert bias, residual and routing weights read at column
// offsets, for experts of few rows (run side by side: oneDNN per task, or
// for groups of up to 16 rows the streaming and byte-dot kernels), of many
// rows (side by side in blocks of rows where oneDNN multiplies them, else one
// at a time over all threads) and of over 1024 rows (pairs oneDNN has no
// kernel for: oneDNN on weights converted per task, stored either way).
template <class TX, class TW, class TY, class TGEMM, class TIR, class TWT>
void wide_suite() {
  Cfg few;
  // 300 slots over 8 experts, some 37 rows each, which is past the 16-row groups; tiny below
  // spreads 192 slots over 64 experts, about 3 each.
  few.tokens = 150;
  few.N = 600;
  few.K = 40;
  few.scale = 2;
  few.weights = few.bias = few.residual = true;
  few.bias_mode = 1;
  few.act = api::SWISH_GLU;
  Cfg tiny = few;
  tiny.E = 64;
  tiny.topk = 8;
  tiny.tokens = 24;
  tiny.act = api::GELU;
  tiny.seed = 2;
  Cfg large = few;
  // With topk 1 the 900 slots fall on three experts, about 300 rows each, and those of expert 1
  // are not routed.
  large.E = 3;
  large.topk = 1;
  large.tokens = 900;
  large.mode = ryblas::SortedByExpert;
  large.ids = 1;
  large.scale = 1;
  large.seed = 3;
  Cfg big = few;
  big.E = 2;
  big.topk = 1;
  // Split between two experts this is about 1150 rows for expert 0; expert 1 is never routed.
  big.tokens = 2300;
  big.N = 200;
  big.K = 45;
  big.seed = 4;
  Cfg big_kn = big;
  big_kn.trans_b = false;
  big_kn.act = api::GELU;
  big_kn.seed = 5;
  std::vector<Cfg> cfgs{few, tiny, large, big};
  // Case packs int4 weights only as [N, K] rows, so the untransposed variant is left out for them.
  if constexpr (!std::is_same_v<TW, int4_t>) cfgs.push_back(big_kn);
  for (const Cfg& c : cfgs) {
    Case<TX, TW, TY, TWT> t(c);
    ASSERT_EQ((call_plain<TX, TW, TY, TGEMM, TIR, TWT>(t)), 0) << c.text();
    wait(c);
    t.verify();
  }
}

TEST(MoeWide, f16_f16_f16) { wide_suite<f16, f16, f16, f16, f16, f16>(); }
TEST(MoeWide, bf16_bf16_bf16) { wide_suite<bf16, bf16, bf16, float, float, bf16>(); }
TEST(MoeWide, i8_i8_f16) { wide_suite<i8, i8, f16, i8, f16, f16>(); }
TEST(MoeWide, i8_i4_bf16) { wide_suite<i8, i4, bf16, int4_wo_int8, bf16, bf16>(); }

// The block-scaled form: the 128 x 128 geometry of the blocks at small size
// ([10, 700] x [8, 400, 700], K not a multiple of 128), smaller blocks with
// top-k 8 over 64 experts, and the padded rank-3 form.
template <int NA, class TX, class TW, class TY, class TGEMM, class TIR, class TWT>
void scaled_suite() {
  std::vector<Cfg> cases;
  if constexpr (NA == 2) {
    Cfg big;
    big.form = Form::Scaled;
    big.mode = ryblas::SortedByExpert;
    big.tokens = 5;
    big.N = 400;
    big.K = 700;
    big.bn = big.bk = 128;
    big.scale = 1;
    big.ids = 2;
    cases.push_back(big);
    Cfg many = big;
    many.E = 64;
    many.topk = 8;
    many.tokens = 30;
    many.N = 40;
    many.K = 75;
    // Neither dimension divides evenly: 40 channels make blocks of 16, 16 and 8, and 75 columns
    // make 32, 32 and 11. The SwiGLU split at channel 20 falls inside the second channel block.
    many.bn = 16;
    many.bk = 32;
    many.bias = true;
    many.bias_mode = 1;
    many.weights = true;
    many.act = api::SWISH_GLU;
    many.ids = 1;
    cases.push_back(many);
    Cfg one_deep = many;  // one block along k: row and channel factors
    one_deep.bk = 128;
    one_deep.N = 300;
    one_deep.seed = 4;
    cases.push_back(one_deep);
    Cfg normal = many;
    normal.mode = ryblas::Normal;
    normal.E = 8;
    normal.topk = 2;
    normal.tokens = 60;
    normal.ids = 0;
    normal.act = api::GELU;
    normal.cpu = true;
    cases.push_back(normal);
    Cfg unscaled = normal;
    // Leaves sa and sb empty, so the records carry null scales and the codes count as plain
    // integers under the smaller alpha.
    unscaled.scale = 0;
    unscaled.cpu = false;
    cases.push_back(unscaled);
  } else {
    Cfg pad;
    pad.form = Form::Scaled;
    pad.mode = ryblas::SortedByExpertPadding;
    pad.E = 8;
    pad.rows_per_block = 20;
    pad.N = 100;
    pad.K = 100;
    pad.bn = pad.bk = 64;
    pad.scale = 1;
    pad.bias = true;
    cases.push_back(pad);
    // The vector holds a copy of the first case, so pad can be altered and reused; bias and the
    // block sizes carry over.
    pad.rows_per_block = 3;
    pad.E = 64;
    pad.bias_mode = 1;
    pad.weights = true;
    cases.push_back(pad);
  }
  for (const Cfg& c : cases) {
    Case<TX, TW, TY, TWT> t(c);
    ASSERT_EQ((call_scaled<NA, TX, TW, TY, TGEMM, TIR, TWT>(t)), 0) << c.text();
    wait(c);
    t.verify();
  }
}

TEST(MoeScaled, i8_i8_bf16_rank2) { scaled_suite<2, i8, i8, bf16, i8, float, float>(); }
TEST(MoeScaled, i8_i4_bf16_rank2) { scaled_suite<2, i8, i4, bf16, int4_wo_int8, bf16, bf16>(); }
TEST(MoeScaled, i8_i8_bf16_rank3) { scaled_suite<3, i8, i8, bf16, i8, float, float>(); }

// V3: the sorted wrapper's DENSE example (x [12, 64], w [4, 32, 64]) and its
// SPARSE one (x [4, 6, 64]), then top-k 8 over 64 experts with odd K.
template <class TX, class TW, class TY, class TGEMM, class TIR, class TWT>
void v3_suite() {
  Cfg dense;
  dense.form = Form::V3;
  dense.mode = ryblas::SortedByExpert;
  dense.E = 4;
  dense.tokens = 6;
  dense.topk = 2;
  dense.N = 32;
  dense.K = 64;
  // Together with bk = K this gives one factor per weight row. Variants that change K must change
  // bk with it.
  dense.bn = 1;
  dense.bk = 64;
  dense.scale = 1;
  dense.ids = 1;
  Cfg sparse = dense;
  sparse.mode = ryblas::SortedByExpertPadding;
  sparse.rows_per_block = 6;
  Cfg many = dense;
  many.E = 64;
  many.topk = 8;
  many.tokens = 40;
  many.K = 37;
  many.bk = 37;
  many.N = 24;
  many.bias = true;
  many.weights = true;
  many.ids = 2;
  many.act = api::GELU;
  Cfg many_sparse = many;
  many_sparse.mode = ryblas::SortedByExpertPadding;
  many_sparse.rows_per_block = 5;
  many_sparse.scale = 0;
  many_sparse.cpu = true;
  Cfg large = dense;  // groups past the streaming kernel
  large.E = 8;
  large.tokens = 200;
  large.bias = true;
  large.bias_mode = 1;
  Cfg wide = many;  // output channels past one task's columns
  wide.E = 8;
  wide.topk = 2;
  wide.tokens = 150;
  wide.N = 300;
  wide.K = 40;
  wide.bk = 40;
  Cfg one_expert = dense;  // many rows of one expert: all threads on it
  one_expert.E = 2;
  one_expert.topk = 1;
  one_expert.tokens = 700;
  one_expert.bias = true;
  // These go through the rank 2 call, which passes offsets. The padded ones below need rank 3,
  // because only their routing fills the counts it passes.
  for (const Cfg& c : {dense, many, large, wide, one_expert}) {
    Case<TX, TW, TY, TWT> t(c);
    ASSERT_EQ((call_v3<2, TX, TW, TY, TGEMM, TIR, TWT>(t)), 0) << c.text();
    wait(c);
    t.verify();
  }
  for (const Cfg& c : {sparse, many_sparse}) {
    Case<TX, TW, TY, TWT> t(c);
    ASSERT_EQ((call_v3<3, TX, TW, TY, TGEMM, TIR, TWT>(t)), 0) << c.text();
    wait(c);
    t.verify();
  }
}

#define V3(TX, TW, TY, TGEMM, TIR, TWT) \
  TEST(MoeV3, TX##_##TW##_##TY##_##TGEMM) { v3_suite<TX, TW, TY, TGEMM, TIR, TWT>(); }
V3(f16, i4, f16, int4_wo_int15, f16, f16)
V3(f16, i4, f16, int4_wo_int8, f16, f16)
V3(f16, i8, f16, f16, f16, f16)
V3(f16, i8, f16, int8_wo_t, f16, f16)
V3(f16, i8, f16, float, float, float)
V3(bf16, i8, bf16, float, float, float)
V3(bf16, bf16, bf16, float, float, float)
V3(f16, i4, bf16, int4_wo_int15, bf16, bf16)
V3(i8, i4, bf16, int4_wo_int8, bf16, bf16)
V3(i8, i8, bf16, i8, bf16, float)
V3(i8, i8, f16, i8, f16, f16)

// ---- routing faults -----------------------------------------------------------

// A bad expert or row is skipped, the rest is computed, nothing outside D is
// written, and the stream's next wait reports the fault.
TEST(MoeFaults, BadRoutingSkipsAndReports) {
  enum Fault { DecreasingLod, NegativeLod, LodPastBound, SlotNegative, SlotPastSlots };
  for (Fault f : {DecreasingLod, NegativeLod, LodPastBound, SlotNegative, SlotPastSlots})
    for (SortMode mode : {ryblas::Normal, ryblas::SortedByExpert}) {
      // The sorted modes do not look at ids, so a bad slot is no fault there.
      if (mode == ryblas::SortedByExpert && (f == SlotNegative || f == SlotPastSlots)) continue;
      Cfg c;
      c.mode = mode;
      c.seed = 90 + uint32_t(f);
      SCOPED_TRACE("fault " + std::to_string(int(f)));
      Case<f16, f16, f16, f16> t(c);
      // ids as long as the slots, its tail no slot at all.
      t.r.ids.resize(size_t(c.tokens * c.topk), -5);
      // Position 0, read before the switch alters lod[0]. It belongs to the first expert that has
      // any rows.
      const int64_t first = t.r.lod[0];
      switch (f) {
        case DecreasingLod: t.r.lod[3] = t.r.lod[2] - 1; break;
        case NegativeLod: t.r.lod[0] = -1; break;
        case LodPastBound:
          // One past the limit that contract_rows() applies, 41 against 40 slots in Normal mode,
          // so only the last expert is dropped.
          t.r.lod[size_t(c.E)] = int(mode == ryblas::Normal ? c.tokens * c.topk + 1 : t.r.a_rows + 1);
          break;
        case SlotNegative: t.r.ids[size_t(first)] = -1; break;
        case SlotPastSlots: t.r.ids[size_t(first)] = int(c.tokens * c.topk); break;
      }
      // The list from make_routing() describes the intact routing. Rebuilding it makes verify()
      // expect the surviving rows and treat the skipped ones as untouched.
      t.r.rows = contract_rows(c, t.r);
      // The records themselves are well formed, so the call returns 0 and the fault appears only
      // at the wait.
      ASSERT_EQ((call_plain<f16, f16, f16, f16, f16, f16>(t)), 0);
      EXPECT_EQ(ryx_wait(device().get_stream()), RYX_ERROR_DEVICE_FAULT) << c.text() << " fault " << f;
      // The first wait consumes the fault. A second one returning 0 shows that the stream is
      // usable again, which the following cases depend on.
      EXPECT_EQ(ryx_wait(device().get_stream()), 0);
      t.verify();
    }
}

// On the CPU context the same kind of bad slot is reported by the call's own return value, not by
// a later wait.
TEST(MoeFaults, CpuContextReportsRuntimeError) {
  Cfg c;
  c.cpu = true;
  Case<float, float, float, float> t(c);
  t.r.ids[0] = -1;
  EXPECT_EQ((call_plain<float, float, float, float, float, float>(t)), api::RUNTIME_ERROR);
}

// ---- refusals -------------------------------------------------------------------

TEST(MoeRefusals, BadRecordsAreRefusedBeforeAnyWork) {
  // Each entry starts from valid records and spoils them through edit. In this table status 4 goes
  // with a transposed x, smoothing and an unknown activation, and status 1 with values that are
  // missing, out of range or inconsistent.
  struct Bad {
    const char* what;
    int status;
    std::function<void(ryblas::FcFusionTensor<const f16>&, ryblas::FcFusionBatchTensor<const f16, 0>&,
                       ryblas::FcFusionBatchTensor<f16, 0>&, ryblas::MoeDesc<f16, float, f16, f16, int>&,
                       ryblas::MoeEpilogue<float, float>&)>
        edit;
  };
  // The entry for y's ld also sets rows to 2, because the Normal layout has one row per batch and
  // a short ld matters only between rows.
  const std::vector<Bad> bads = {
      {"topk 0 in Normal", 1, [](auto&, auto&, auto&, auto& d, auto&) { d.topk = 0; }},
      {"negative tokens", 1, [](auto&, auto&, auto&, auto& d, auto&) { d.tokens = -1; }},
      {"k of x differs", 1, [](auto& x, auto&, auto&, auto&, auto&) { x.cols -= 1; }},
      {"x ld below its row", 1, [](auto& x, auto&, auto&, auto&, auto&) { x.ld = x.cols - 1; }},
      {"w ld below its row", 1, [](auto&, auto& w, auto&, auto&, auto&) { w.ld = w.cols - 1; }},
      {"y ld below its row", 1, [](auto&, auto&, auto& y, auto&, auto&) { y.ld = y.cols - 1; y.rows = 2; }},
      {"y width not n", 1, [](auto&, auto&, auto& y, auto&, auto&) { y.cols -= 1; }},
      {"null ids in Normal", 1, [](auto&, auto&, auto&, auto& d, auto&) { d.sorted_tokens_ids = nullptr; }},
      {"null lod", 1, [](auto&, auto&, auto&, auto& d, auto&) { d.sorted_tokens_num_lod = nullptr; }},
      {"scale mode 3", 1, [](auto&, auto&, auto&, auto&, auto& e) { e.scale_a_mode = 3; }},
      {"bias mode 2", 1, [](auto&, auto&, auto&, auto&, auto& e) { e.bias_mode = 2; }},
      {"null weights", 1, [](auto&, auto& w, auto&, auto&, auto&) { w.ptr = nullptr; }},
      {"transposed x", 4, [](auto& x, auto&, auto&, auto&, auto&) { x.trans = true; }},
      {"smoothing", 4, [](auto&, auto&, auto&, auto&, auto& e) { e.smooth = reinterpret_cast<const float*>(&e); }},
      {"unknown activation", 4, [](auto&, auto&, auto&, auto&, auto& e) { e.act = Activation_t(api::act_enum(99), 0); }},
  };
  Cfg c;
  for (const Bad& b : bads) {
    Case<f16, f16, f16, f16> t(c);
    ryblas::FcFusionTensor<const f16> x{t.a.data(), nullptr, t.r.a_rows, c.K, t.lda, false};
    ryblas::FcFusionBatchTensor<const f16, 0> w{t.w.data(), nullptr, c.E, c.N, c.K, c.N * t.ldw, t.ldw, true};
    ryblas::FcFusionBatchTensor<const f16, 0> res;
    ryblas::FcFusionBatchTensor<f16, 0> y{t.d_ptr(), nullptr, t.r.d_rows, 1, c.N, t.ldd, t.ldd, false};
    ryblas::MoeDesc<f16, float, f16, f16, int> desc;
    desc.tokens = c.tokens;
    desc.topk = c.topk;
    desc.sorted_tokens_num_lod = t.r.lod.data();
    desc.sorted_tokens_ids = t.r.ids.data();
    ryblas::MoeEpilogue<float, float> ep;
    b.edit(x, w, y, desc, ep);
    EXPECT_EQ((ryblas::moe_fc_fusion<f16, f16, f16, f16, f16, float, f16, f16, int, float, float>(
                  &device(), x, w, res, y, desc, ep)),
              b.status)
        << b.what;
    // A refused call must leave no fault on the stream either; the loop below then checks that D
    // is still all NaN.
    ASSERT_EQ(ryx_wait(device().get_stream()), 0);
    for (int64_t i = 0; i < t.r.d_rows * t.ldd; ++i)
      ASSERT_TRUE(std::isnan(value_of(t.d_ptr()[i]))) << b.what << ": wrote D";
  }
}

// Block sizes and scale shapes that do not describe the tensors.
TEST(MoeRefusals, BlockScaleGeometry) {
  Cfg c;
  c.form = Form::Scaled;
  c.mode = ryblas::SortedByExpert;
  c.N = 400;
  c.K = 700;
  c.bn = c.bk = 128;
  c.scale = 1;
  using Edit = std::function<void(ryblas::NdScaleTensor<2, const i8, const float>&,
                                  ryblas::NdScaleTensor<3, const i8, const float>&)>;
  // The valid scale shapes here are 6 along K and 4 along N, so 5 and 3 are each one short. In the
  // last entry 699 columns still need 6 blocks, which leaves the differing k as the only mismatch.
  const std::vector<std::pair<const char*, Edit>> bads = {
      {"k block 0", [](auto& a, auto&) { a.scale_block_shape[1] = 0; }},
      {"n block -1", [](auto&, auto& b) { b.scale_block_shape[1] = -1; }},
      {"a scale shape not ceil", [](auto& a, auto&) { a.scale_shape[1] = 5; }},
      {"b scale shape not ceil", [](auto&, auto& b) { b.scale_shape[1] = 3; }},
      {"b k differs", [](auto&, auto& b) { b.shape[2] = 699; b.scale_shape[2] = 6; }},
  };
  for (const auto& [what, edit] : bads) {
    Case<i8, i8, bf16, float> t(c);
    const int64_t as[3] = {1, t.r.a_rows, c.K}, ast[3] = {t.r.a_rows * t.lda, t.lda, 1};
    const int64_t bs[3] = {c.E, c.N, c.K}, bst[3] = {c.N * c.K, c.K, 1};
    auto a = nd<2, const i8>(t.a.data(), as, ast, t.sa.data(), {1, 1, c.bk});
    auto b = nd<3, const i8>(t.w.data(), bs, bst, t.sb.data(), {1, c.bn, c.bk});
    edit(a, b);
    ryblas::FcFusionBatchTensor<const bf16, 0> res;
    ryblas::FcFusionBatchTensor<bf16, 0> y{t.d_ptr(), nullptr, 1, t.r.d_rows, c.N, t.r.d_rows * t.ldd, t.ldd, false};
    ryblas::MoeDescV2<i8, float, float, int> desc;
    desc.trans_b = true;
    desc.tokens = c.tokens;
    desc.topk = c.topk;
    desc.sorted_tokens_num_lod = t.r.lod.data();
    desc.a_sort_mode = desc.d_sort_mode = ryblas::SortedByExpert;
    ryblas::MoeEpilogueV2<float, float, float> ep;
    EXPECT_EQ((ryblas::moe_fc_fusion<2, i8, float, 3, i8, float, bf16, bf16, i8, float, float, int, float, float,
                                     float>(&device(), a, b, res, y, desc, ep)),
              1)
        << what;
  }
  // One wait after the loop is enough, since a fault from any of the refused calls would still be
  // pending here.
  ASSERT_EQ(ryx_wait(device().get_stream()), 0);
}

}  // namespace moe_test
