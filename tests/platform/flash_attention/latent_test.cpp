// Latent attention in its four-input and two-input forms against a float64
// reference, on one cache content held both ways (equal results); its
// refusals and the faults of device lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "attention_case.h"
#include "op_test.h"
#include "ryfa/ryfa.h"

namespace latent_test {

using namespace ryfa_test;
namespace api = quarn::ryx::api;
namespace diag = quarn::ryx::api::diag;
namespace ryfa = quarn::ryx::ryfa;

// One problem to build. The list of lengths must not be empty, since longest() dereferences its
// maximum, though single lengths may be 0. The rank is the width of the first part of a query or
// key and also of an output row; the rope part adds to the scores only. The seed fixes both the
// data and the block placement.
struct LSpec {
  std::vector<int> lens;
  int64_t heads = 16, rank = 64, rope = 16, block_size = 16;
  float scale = 0.1f;
  uint64_t seed = 3;
};

// Holds one problem twice: the two parts of each query and key in separate arrays for the
// four-input form, and joined rows of W = R + P for the two-input form. Both forms share one block
// table, so a token has the same cache row index in each. The double vectors serve the reference
// alone and are dense, indexed by sequence and position instead of by block.
template <class T>
struct LCase {
  api::Context& ctx;
  LSpec s;
  // The buffers further down take their sizes from these values, so these must stay declared ahead
  // of them: members are initialised in declaration order, whatever order the constructor's list
  // has.
  int64_t S, H, R, P, W, L, max_blocks;
  std::vector<T> qc, qr, qj, c, pe, joined;
  std::vector<int> table, lens;
  std::vector<double> qcd, qrd, cd, ped;  // [S][H][..], [S][L][..]
  op_test::Buf<T> bqc, bqr, bqj, bc, bpe, bj, bo4, bo2;
  op_test::Buf<int> btable;

  // At least 1, so a problem made of empty sequences still has nonzero extents.
  static int64_t longest(const LSpec& s) {
    return std::max<int64_t>(1, *std::max_element(s.lens.begin(), s.lens.end()));
  }
  // Rounds up and adds one spare table entry per sequence: 70 tokens in blocks of 16 need 5 blocks
  // and get 6 entries.
  static int64_t blocks_of(const LSpec& s) {
    return (longest(s) + s.block_size - 1) / s.block_size + 1;
  }
  // Two blocks more than the tables name: six sequences with 6 entries each give 36 + 2 = 38
  // blocks, or 608 rows at 16 rows a block.
  static size_t cache_rows(const LSpec& s) {
    return size_t((int64_t(s.lens.size()) * blocks_of(s) + 2) * s.block_size);
  }

  LCase(api::Context& cx, const LSpec& sp)
      : ctx(cx),
        s(sp),
        S(int64_t(sp.lens.size())),
        H(sp.heads),
        R(sp.rank),
        P(sp.rope),
        W(sp.rank + sp.rope),
        L(longest(sp)),
        max_blocks(blocks_of(sp)),
        lens(sp.lens),
        bqc(cx, size_t(S * H * R)),
        bqr(cx, size_t(S * H * P)),
        bqj(cx, size_t(S * H * W)),
        bc(cx, cache_rows(sp) * size_t(R)),
        bpe(cx, cache_rows(sp) * size_t(P)),
        bj(cx, cache_rows(sp) * size_t(W)),
        bo4(cx, size_t(S * H * R)),
        bo2(cx, size_t(S * H * R)),
        btable(cx, size_t(S * max_blocks)) {
    // The fills and the shuffle draw from this one generator in turn, so adding or moving a draw
    // changes everything after it for the same seed.
    std::mt19937_64 rng(s.seed);
    auto uni = [&](double r) { return std::uniform_real_distribution<double>(-r, r)(rng); };
    auto fill = [&](std::vector<T>& v, std::vector<double>& d, size_t n, double r) {
      for (size_t i = 0; i < n; ++i) {
        v.push_back(T(float(uni(r))));
        // Stores the value after its rounding to T, so the reference starts from the operator's
        // own operands and input rounding does not count as error.
        d.push_back(float(v.back()));
      }
    };
    fill(qc, qcd, size_t(S * H * R), 1.0);
    fill(qr, qrd, size_t(S * H * P), 1.0);
    std::vector<T> cl, pl;
    fill(cl, cd, size_t(S * L * R), 1.0);
    fill(pl, ped, size_t(S * L * P), 1.0);
    for (int64_t i = 0; i < S * H; ++i) {
      qj.insert(qj.end(), qc.begin() + i * R, qc.begin() + (i + 1) * R);
      qj.insert(qj.end(), qr.begin() + i * P, qr.begin() + (i + 1) * P);
    }
    // The shuffle scatters each sequence's blocks over the cache, so code that assumed consecutive
    // blocks would read wrong rows. Two ids stay outside the table.
    std::vector<int> ids(size_t(S * max_blocks + 2));
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), rng);
    table.assign(ids.begin(), ids.begin() + S * max_blocks);
    const size_t rows = cache_rows(s);
    c.assign(rows * size_t(R), T(0.0f));
    pe.assign(rows * size_t(P), T(0.0f));
    joined.assign(rows * size_t(W), T(0.0f));
    for (int64_t b = 0; b < S; ++b)
      for (int64_t j = 0; j < lens[size_t(b)]; ++j) {
        // The table gives the block, the remainder the row in it: with blocks of 16, token 37 of
        // sequence 0 lies in row table[2] * 16 + 5. Rows that no token reaches stay zero.
        const int64_t r =
            table[size_t(b * max_blocks + j / s.block_size)] * s.block_size + j % s.block_size;
        std::copy_n(&cl[size_t((b * L + j) * R)], R, &c[size_t(r * R)]);
        std::copy_n(&pl[size_t((b * L + j) * P)], P, &pe[size_t(r * P)]);
        std::copy_n(&cl[size_t((b * L + j) * R)], R, &joined[size_t(r * W)]);
        std::copy_n(&pl[size_t((b * L + j) * P)], P, &joined[size_t(r * W + R)]);
      }
    bqc.put(qc);
    bqr.put(qr);
    bqj.put(qj);
    bc.put(c);
    bpe.put(pe);
    bj.put(joined);
    btable.put(table);
  }

  // Gives the lengths as host memory. The result points into this object's vector, so it must not
  // outlive the case.
  api::VectorParam<int> lens_vp() const { return {lens.data(), int64_t(lens.size()), nullptr}; }

  // Plain softmax attention in double over the dense copies: both parts add to a key's score, and
  // the weighted sum runs over the R-wide part only. A sequence of length 0 keeps its zeros, so
  // the operator is expected to write zeros there.
  std::vector<double> reference() const {
    std::vector<double> o(size_t(S * H * R), 0.0);
    for (int64_t b = 0; b < S; ++b) {
      const int64_t len = lens[size_t(b)];
      for (int64_t h = 0; h < H && len > 0; ++h) {
        std::vector<double> sc(static_cast<size_t>(len));
        double m = -kInf;
        for (int64_t j = 0; j < len; ++j) {
          double dot = 0;
          for (int64_t d = 0; d < R; ++d)
            dot += qcd[size_t((b * H + h) * R + d)] * cd[size_t((b * L + j) * R + d)];
          for (int64_t d = 0; d < P; ++d)
            dot += qrd[size_t((b * H + h) * P + d)] * ped[size_t((b * L + j) * P + d)];
          sc[size_t(j)] = dot * double(s.scale);
          m = std::max(m, sc[size_t(j)]);
        }
        double sum = 0;
        std::vector<double> acc(static_cast<size_t>(R), 0.0);
        for (int64_t j = 0; j < len; ++j) {
          // With the maximum subtracted, the largest weight is exp(0) = 1. The exponentials cannot
          // overflow, and the sum is at least 1 when it divides below.
          const double p = std::exp(sc[size_t(j)] - m);
          sum += p;
          for (int64_t d = 0; d < R; ++d) acc[size_t(d)] += p * cd[size_t((b * L + j) * R + d)];
        }
        for (int64_t d = 0; d < R; ++d) o[size_t((b * H + h) * R + d)] = acc[size_t(d)] / sum;
      }
    }
    return o;
  }

  // The bfloat16 form takes its value products in bfloat16: the rounding of
  // the probabilities, at most one bfloat16 step of the value scale.
  int mismatches(const op_test::Buf<T>& o, const std::vector<int64_t>& skipped = {}) const {
    // Sequences listed as skipped must still hold the marker bytes; the others are compared with
    // the reference. The returned count covers every bad element, while only the first five are
    // printed.
    const std::vector<double> ref = reference();
    const std::vector<T> raw = o.read();
    const std::vector<float> got = op_test::to_floats(raw);
    const double tol_abs = std::is_same_v<T, bfloat16> ? 0x1.0p-8 : 1e-5;
    int bad = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      const int64_t b = int64_t(i) / (H * R);
      if (std::find(skipped.begin(), skipped.end(), b) != skipped.end()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&raw[i]);
        if ((bytes[0] != op_test::kMarker || bytes[1] != op_test::kMarker) && ++bad <= 5)
          ADD_FAILURE() << "sequence " << b << " was written";
        continue;
      }
      const double err = std::abs(double(got[i]) - ref[i]);
      // Written as a negated comparison so that a NaN result counts as a mismatch.
      if (!(err <= ulp<T>(ref[i]) + tol_abs) && ++bad <= 5)
        ADD_FAILURE() << "element " << i << ": got " << got[i] << ", want " << ref[i];
    }
    return bad;
  }
};

// Runs the four-input form on the split arrays. The lengths are a parameter so a test can pass a
// device array or other values, while the longest host length stays the limit.
template <class T, class G>
int call4(LCase<T>& t, const api::VectorParam<int>& lens, T* o = nullptr) {
  const api::VectorParam<int> none{};
  return ryfa::multi_latent_attention<T, T, T, T, G, G, float, int, 0>(
      &t.ctx, o ? o : t.bo4.get(), t.bqc.get(), t.bqr.get(), t.bc.get(), t.bpe.get(),
      t.btable.get(), lens, none, t.S, t.L, t.H, t.R, t.P, nullptr, t.s.scale, t.s.block_size,
      t.max_blocks, 0, nullptr, nullptr, nullptr, nullptr);
}

// Same arguments as call4 but with the joined arrays, and its own output buffer, so both results
// exist side by side for comparison.
template <class T, class G>
int call2(LCase<T>& t, const api::VectorParam<int>& lens) {
  const api::VectorParam<int> none{};
  return ryfa::multi_latent_attention<T, T, T, G, float, int, 0>(
      &t.ctx, t.bo2.get(), t.bqj.get(), t.bj.get(), t.btable.get(), lens, none, t.S, t.L, t.H, t.R,
      t.P, nullptr, t.s.scale, t.s.block_size, t.max_blocks, 0, nullptr, nullptr, nullptr);
}

class Latent : public ::testing::Test {
 protected:
  // Drains the stream while the context still exists, also when an assertion has ended the test
  // body early.
  void TearDown() override { ryx_wait(dev.get_stream()); }
  api::Context dev{api::RYX3};
};

// Queues both forms before a single wait. An ASSERT here leaves only this helper, so the caller's
// loop goes on to its next problem.
template <class T, class G>
void expect_forms_match(api::Context& ctx, const LSpec& s, const std::string& what) {
  SCOPED_TRACE(what);
  LCase<T> t(ctx, s);
  ASSERT_EQ((call4<T, G>(t, t.lens_vp())), 0);
  ASSERT_EQ((call2<T, G>(t, t.lens_vp())), 0);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  EXPECT_EQ(t.mismatches(t.bo4), 0);
  const std::vector<T> a = t.bo4.read(), b = t.bo2.read();
  // Compares bytes, not values within a tolerance; this also ties the two-input output to the
  // reference already checked for the other form.
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(T))) << "the two forms differ";
}

TEST_F(Latent, BothFormsMatchTheReferenceAndEachOther) {
  LSpec base;
  base.lens = {70, 1, 15, 16, 0, 33};
  std::vector<std::pair<std::string, LSpec>> list = {{"unequal lengths", base}};
  LSpec big = base;
  big.heads = 128, big.rank = 512, big.rope = 64, big.lens = {200, 17}, big.block_size = 64;
  // Keeps the scores' spread near that of the base case: a dot product of 576 uniform pairs has a
  // standard deviation of 24 / 3 = 8, and 8 * 0.04 = 0.32, against about 0.30 for 80 pairs at 0.1.
  big.scale = 0.04f;
  list.push_back({"128 heads, rank 512, rope 64", big});
  LSpec odd = base;
  odd.rank = 40, odd.rope = 24, odd.heads = 5;
  list.push_back({"widths off the vector size", odd});
  LSpec split = base;
  // One sequence with 4 heads leaves few query rows but 2500 keys, spread over 157 blocks of which
  // the last holds 4.
  split.heads = 4, split.lens = {2500};
  list.push_back({"split along its keys", split});
  for (const auto& [name, s] : list) {
    expect_forms_match<bfloat16, tfloat32>(dev, s, "bfloat16: " + name);
    expect_forms_match<float16, float16>(dev, s, "float16: " + name);
  }
}

TEST_F(Latent, CpuContextRunsAtOnce) {
  api::Context cpu{api::CPU};
  LSpec s;
  s.lens = {40, 3};
  LCase<float16> t(cpu, s);
  ASSERT_EQ((call4<float16, float16>(t, t.lens_vp())), 0);
  // Reads the output with no wait in between: on a CPU context the work must be finished when the
  // call returns.
  EXPECT_EQ(t.mismatches(t.bo4), 0);
}

TEST_F(Latent, RefusalsAndDeviceFaults) {
  LSpec s;
  s.lens = {20, 40};
  LCase<bfloat16> t(dev, s);
  const api::VectorParam<int> none{};
  // Exposes the arguments that the rows below spoil one at a time; the rest stay valid, so each
  // refusal has a single cause.
  auto call = [&](int64_t seqs, int64_t heads, int64_t rank, int64_t rope, int64_t bs,
                  int64_t max_len, const bfloat16* q_r, const int* table,
                  const api::VectorParam<int>& lens) {
    return ryfa::multi_latent_attention<bfloat16, bfloat16, bfloat16, bfloat16, tfloat32, tfloat32,
                                        float, int, 0>(
        &dev, t.bo4.get(), t.bqc.get(), q_r, t.bc.get(), t.bpe.get(), table, lens, none, seqs,
        max_len, heads, rank, rope, nullptr, 0.1f, bs, t.max_blocks, 0, nullptr, nullptr, nullptr,
        nullptr);
  };
  const api::VectorParam<int> lens = t.lens_vp();
  // One key above the limit of 40. The table's 4 blocks of 16 would still hold 41 keys, so the
  // length limit alone is broken.
  const std::vector<int> long_lens = {20, 41};
  const api::VectorParam<int> too_long{long_lens.data(), 2, nullptr};
  struct Row {
    const char* what;
    std::function<int()> run;
    std::string lhs;
  };
  const Row rows[] = {
      {"heads", [&] { return call(2, 0, 64, 16, 16, 40, t.bqr.get(), t.btable.get(), lens); },
       "head_num=0"},
      {"rank", [&] { return call(2, 16, 0, 16, 16, 40, t.bqr.get(), t.btable.get(), lens); },
       "kv_lora_rank=0"},
      {"rope", [&] { return call(2, 16, 64, 0, 16, 40, t.bqr.get(), t.btable.get(), lens); },
       "qk_rope_head_dim=0"},
      {"block size", [&] { return call(2, 16, 64, 16, 0, 40, t.bqr.get(), t.btable.get(), lens); },
       "block_size=0"},
      {"q_r", [&] { return call(2, 16, 64, 16, 16, 40, nullptr, t.btable.get(), lens); }, "q_r"},
      {"table", [&] { return call(2, 16, 64, 16, 16, 40, t.bqr.get(), nullptr, lens); },
       "block_table"},
      {"too long",
       [&] { return call(2, 16, 64, 16, 16, 40, t.bqr.get(), t.btable.get(), too_long); },
       "seq_lens[1]=41"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.run(), 1);
    const diag::Report rep = op_test::last_report(&dev);
    ASSERT_FALSE(rep.texts.empty());
    EXPECT_EQ(rep.texts[0], r.lhs);
  }
  // Checked before the accepted call below, which writes to the same buffer. A clean wait shows
  // that the refused calls left no fault on the stream.
  EXPECT_EQ(ryx_wait(dev.get_stream()), 0);
  EXPECT_TRUE(t.bo4.untouched());

  // A device length above max_context_len skips its sequence.
  op_test::Buf<int> dl(dev, 2);
  dl.put({20, 41});
  ASSERT_EQ((call4<bfloat16, tfloat32>(t, {nullptr, 2, dl.get()})), 0);
  EXPECT_EQ(ryx_wait(dev.get_stream()), RYX_ERROR_DEVICE_FAULT);
  // Sequence 0 has the same length, 20, in both the device array and the reference, so it is
  // compared in full; sequence 1 must keep its marker.
  EXPECT_EQ(t.mismatches(t.bo4, {1}), 0);
}

}  // namespace latent_test
