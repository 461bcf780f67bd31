// One decoding problem for the tests: a query token per sequence, the keys
// and values of every sequence placed in a paged cache (shuffled block ids)
// or a slot cache (shuffled slots), int8 codes with their scales, value
// tiles transposed where the cache writers transpose them, and the float64
// attention of what the elements mean. The entries' arguments are fields a
// test can change.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <type_traits>
#include <vector>

#include "attention_case.h"
#include "op_test.h"
#include "ryfa/ryfa.h"

namespace ryfa_test {

namespace api = quarn::ryx::api;
namespace ryfa = quarn::ryx::ryfa;

// Raw settings; DCase::settled() resolves the slot cache defaults before anything is sized from
// them. As in Spec, heads has to be a multiple of kv_heads.
struct DSpec {
  std::vector<int> lens;
  int64_t heads = 4;
  int64_t kv_heads = 2;
  int64_t dim = 64;
  int64_t v_dim = -1;  // -1: dim (paged caches only)
  bool paged = true;
  int64_t block_size = 16;   // paged
  // An explicit value must be at least the longest length, because each kv head owns just this
  // many rows of a slot and a longer sequence would spill into the next head.
  int64_t max_seq_len = -1;  // slot caches; -1: the longest length + 5
  int64_t v_tile = 16;       // tile of the transposed-value forms of slot caches
  bool slopes = false;
  bool smooth = false;  // slot caches
  float scale = 0.125f;
  uint64_t seed = 1;

  int64_t seqs() const { return int64_t(lens.size()); }
  int64_t vdim() const { return v_dim == -1 ? dim : v_dim; }
  // No sequences gives 0; users of it raise that to 1 so strides and divisors stay nonzero.
  int64_t longest() const { return lens.empty() ? 0 : *std::max_element(lens.begin(), lens.end()); }
};

// The arguments the decoding entries share.
template <class T, class TKV>
struct DCall {
  T* o = nullptr;
  const T* q = nullptr;
  const TKV* k = nullptr;
  const TKV* v = nullptr;
  int64_t seqs = 0, heads = 0, kv_heads = 0, head_dim = 0, vo_head_dim = -1;
  float scale = 1.0f;
  const float* slopes = nullptr;
  api::VectorParam<int> lens, slots;
  const int* table = nullptr;
  int64_t block_size = 0, max_context_len = 0, max_blocks = 0;  // paged
  int64_t max_seq_len = 0, v_trans_threshold = -1;              // slot caches
  const T* smooth = nullptr;
  float* k_scale = nullptr;
  float* v_scale = nullptr;
};

// A paged_attention_dmt instance.
template <class T_, class TKV_, class TACC, class G0, class G1, class EW, bool VT, int MODE_>
struct Paged {
  using T = T_;
  using TKV = TKV_;
  // DCase reads these constants to choose the scales and whether value tiles are transposed. The
  // template order of VT and MODE_ differs between Paged and Slots.
  static constexpr int MODE = MODE_;
  static constexpr bool kVTrans = VT;
  static constexpr bool kPaged = true;
  // max_seq_len, v_trans_threshold and smooth are not forwarded, so changing them in a DCall has
  // no effect on a paged instance.
  static int call(api::Context* ctx, const DCall<T, TKV>& c) {
    return ryfa::paged_attention_dmt<T, TKV, T, TACC, G0, G1, EW, int, VT, MODE>(
        ctx, c.o, c.q, nullptr, nullptr, c.k, c.v, c.kv_heads, c.scale, c.table, c.lens, c.slots,
        c.block_size, c.max_context_len, c.slopes, c.seqs, c.heads, c.head_dim, c.max_blocks,
        nullptr, nullptr, nullptr, c.k_scale, c.v_scale, nullptr, nullptr, nullptr, nullptr,
        nullptr, c.vo_head_dim);
  }
};

// A multihead_attention_trt_llm instance.
template <class T_, class TKV_, class TACC, class G0, class G1, class EW, int MODE_, bool VT>
struct Slots {
  using T = T_;
  using TKV = TKV_;
  static constexpr int MODE = MODE_;
  static constexpr bool kVTrans = VT;
  static constexpr bool kPaged = false;
  // The block table, its sizes and vo_head_dim are not forwarded. Values therefore share the key
  // width, which settled() enforces by resetting v_dim.
  static int call(api::Context* ctx, const DCall<T, TKV>& c) {
    return ryfa::multihead_attention_trt_llm<T, TKV, T, TACC, G0, G1, EW, int, MODE, VT>(
        ctx, c.o, c.q, c.k, c.v, c.lens, c.slots, c.seqs, c.max_seq_len, c.heads, c.head_dim,
        c.kv_heads, c.slopes, c.scale, nullptr, c.smooth, nullptr, c.k_scale, c.v_scale, nullptr,
        -1, c.v_trans_threshold);
  }
};

// Stores tile [tile][dim] at p as [dim][tile].
template <class E>
void transpose_tile(E* p, int64_t tile, int64_t dim) {
  // Goes through a copy because writing in place would overwrite elements not yet read. With tile
  // 2 and dim 3, element j = 1, d = 0 moves from index 3 to index 1.
  std::vector<E> t(size_t(tile * dim));
  for (int64_t j = 0; j < tile; ++j)
    for (int64_t d = 0; d < dim; ++d) t[size_t(d * tile + j)] = p[j * dim + d];
  std::copy(t.begin(), t.end(), p);
}

template <class I>
struct DCase {
  using T = typename I::T;
  using TKV = typename I::TKV;
  static constexpr bool kInt8 = std::is_same_v<TKV, int8_t>;
  // Only int8 with MODE 3 has a scale per channel; int8 in another mode uses a single scale for
  // the tensor.
  static constexpr bool kChannel = kInt8 && I::MODE == 3;

  api::Context& ctx;
  // Members are initialised in declaration order. s has to stay ahead of the sizes, and both ahead
  // of the buffers, whose constructors use them.
  DSpec s;
  int64_t S, H, KV, D, Dv, g, max_blocks = 0, msl = 0, tile = 0;
  std::vector<T> q, smooth;
  std::vector<TKV> k, v;  // the caches
  std::vector<int> table, slots;
  std::vector<float> slopes, k_scale, v_scale;
  // The third axis has a stride of at least 1, even when all sequences are empty; reference()
  // recomputes the same stride.
  std::vector<double> qd, kd, vd;  // meaning: q, keys and values [S][KV][longest][dim]
  std::vector<int> lens;
  op_test::Buf<T> bq, bo, bsmooth;
  op_test::Buf<TKV> bk, bv;
  op_test::Buf<int> btable;
  op_test::Buf<float> bslopes, bks, bvs;
  DCall<T, TKV> call;
  int wait_status = 0;

  // Applying it twice changes nothing, which lets cache_size() settle a spec that the constructor
  // has already settled.
  static DSpec settled(DSpec s) {
    if (!s.paged && s.max_seq_len < 0) s.max_seq_len = s.longest() + 5;
    if (!s.paged) s.v_dim = -1;
    return s;
  }

  DCase(api::Context& c, const DSpec& spec)
      : ctx(c),
        s(settled(spec)),
        S(s.seqs()),
        H(s.heads),
        KV(s.kv_heads),
        D(s.dim),
        Dv(s.vdim()),
        g(s.heads / s.kv_heads),
        lens(s.lens),
        bq(c, size_t(S * H * D)),
        bo(c, size_t(S * H * Dv)),
        bsmooth(c, size_t(H * Dv)),
        bk(c, cache_size(s, s.dim)),
        bv(c, cache_size(s, s.vdim())),
        btable(c, table_size(s)),
        bslopes(c, size_t(H)),
        bks(c, size_t(KV * D)),
        bvs(c, size_t(KV * Dv)) {
    // One engine feeds everything in a fixed order. Slopes and smooth factors are drawn even when
    // switched off, so toggling them leaves the rest of the data unchanged.
    std::mt19937_64 rng(s.seed);
    auto uni = [&](double r) { return std::uniform_real_distribution<double>(-r, r)(rng); };
    const int64_t L = std::max<int64_t>(s.longest(), 1);
    for (int64_t i = 0; i < S * H * D; ++i) {
      // The query is rounded to T before its meaning is recorded, so the reference works from the
      // element the entry reads.
      q.push_back(T(float(uni(2.0))));
      qd.push_back(float(q.back()));
    }
    if constexpr (kChannel) {
      for (int64_t c2 = 0; c2 < KV * D; ++c2) k_scale.push_back(float(100.0 + uni(60.0)));
      for (int64_t c2 = 0; c2 < KV * Dv; ++c2) v_scale.push_back(float(100.0 + uni(60.0)));
    } else if constexpr (kInt8) {
      k_scale = {float(2.0 + uni(1.0))};
      v_scale = {float(2.0 + uni(1.0))};
    }
    std::vector<TKV> kl, vl;
    auto fill = [&](std::vector<TKV>& stored, std::vector<double>& meaning, int64_t width,
                    const std::vector<float>& sc) {
      const int64_t n = S * KV * L * width;
      for (int64_t i = 0; i < n; ++i) {
        // Reduces a dense [S][KV][L][width] index to head * width + column, the order in which the
        // per-channel scales were drawn.
        const int64_t ch = (i / (L * width)) % KV * width + i % width;
        if constexpr (kInt8) {
          stored.push_back(int8_t(std::lround(uni(127.0))));
          meaning.push_back(kChannel ? double(stored.back()) / sc[size_t(ch)]
                                     : double(stored.back()) * sc[0] / 127.0);
        } else {
          stored.push_back(TKV(float(uni(1.0))));
          meaning.push_back(float(stored.back()));
        }
      }
    };
    fill(kl, kd, D, k_scale);
    fill(vl, vd, Dv, v_scale);
    auto logical = [&](int64_t b, int64_t h, int64_t j, int64_t width) {
      return size_t(((b * KV + h) * L + j) * width);
    };
    // Whatever no sequence fills, such as spare blocks, spare slots and positions past a length,
    // stays zero.
    k.assign(bk.size(), TKV(0));
    v.assign(bv.size(), TKV(0));
    // Where position j of sequence b, kv head h starts, in rows of the cache.
    std::function<int64_t(int64_t, int64_t, int64_t)> row_of;
    if (s.paged) {
      const int64_t bs = s.block_size;
      // Has to match the formula in cache_size() and table_size(), which sized the buffers
      // earlier. Longest 20 with blocks of 16 gives 3 table entries per sequence.
      max_blocks = (L + bs - 1) / bs + 1;
      std::vector<int> ids(size_t(S * max_blocks + 3));
      std::iota(ids.begin(), ids.end(), 0);
      std::shuffle(ids.begin(), ids.end(), rng);
      // The last three shuffled ids are left out, so those blocks belong to no sequence.
      table.assign(ids.begin(), ids.begin() + S * max_blocks);
      row_of = [this, bs](int64_t b, int64_t h, int64_t j) {
        return (int64_t(table[size_t(b * max_blocks + j / bs)]) * KV + h) * bs + j % bs;
      };
      // A transposed tile needs consecutive rows, and paged rows are sure to be consecutive only
      // inside one block, so the tile is the whole block.
      tile = I::kVTrans ? bs : 0;
    } else {
      msl = s.max_seq_len;
      // Two slots more than there are sequences, matching the + 2 in cache_size().
      std::vector<int> ids(size_t(S + 2));
      std::iota(ids.begin(), ids.end(), 0);
      std::shuffle(ids.begin(), ids.end(), rng);
      slots.assign(ids.begin(), ids.begin() + S);
      row_of = [this](int64_t b, int64_t h, int64_t j) {
        // For slot 3, 2 kv heads, h = 1, msl = 25 and j = 4, the row is (3 * 2 + 1) * 25 + 4 =
        // 179.
        return (int64_t(slots[size_t(b)]) * KV + h) * msl + j;
      };
      tile = I::kVTrans ? s.v_tile : 0;
    }
    // Values are first placed as plain rows, because the transposing pass below works on tiles
    // already in the cache. It touches full tiles only: length 20 with tile 16 transposes
    // positions 0 to 15 and leaves 16 to 19 as rows.
    for (int64_t b = 0; b < S; ++b)
      for (int64_t h = 0; h < KV; ++h)
        for (int64_t j = 0; j < lens[size_t(b)]; ++j) {
          const int64_t r = row_of(b, h, j);
          std::copy_n(&kl[logical(b, h, j, D)], D, &k[size_t(r * D)]);
          std::copy_n(&vl[logical(b, h, j, Dv)], Dv, &v[size_t(r * Dv)]);
        }
    // The tiles a sequence has filled, as the cache writers leave them.
    if (tile > 0)
      for (int64_t b = 0; b < S; ++b)
        for (int64_t h = 0; h < KV; ++h)
          for (int64_t t0 = 0; t0 + tile <= lens[size_t(b)]; t0 += tile)
            transpose_tile(&v[size_t(row_of(b, h, t0) * Dv)], tile, Dv);
    for (int64_t h = 0; h < H; ++h) slopes.push_back(float(0.05 + 0.1 * std::abs(uni(1.0))));
    // Factors lie between 0.5 and 1.5; value_scale() relies on that upper bound.
    for (int64_t i = 0; i < H * Dv; ++i) smooth.push_back(T(float(1.0 + 0.5 * uni(1.0))));

    bq.put(q);
    bk.put(k);
    bv.put(v);
    btable.put(table);
    bslopes.put(slopes);
    bsmooth.put(smooth);
    bks.put(k_scale);
    bvs.put(v_scale);
    // call holds raw pointers into this object's buffers, so it is usable only while the DCase
    // lives.
    DCall<T, TKV>& a = call;
    a.o = bo.get();
    a.q = bq.get();
    a.k = bk.get();
    a.v = bv.get();
    a.seqs = S;
    a.heads = H;
    a.kv_heads = KV;
    a.head_dim = D;
    // Passes the setting itself, so -1 reaches the entry when no separate value width was asked
    // for.
    a.vo_head_dim = s.v_dim;
    a.scale = s.scale;
    // A null pointer switches the slopes off; the buffer is filled either way, so a test can still
    // point to it.
    a.slopes = s.slopes ? bslopes.get() : nullptr;
    a.lens = {lens.data(), int64_t(lens.size()), nullptr};
    a.slots = {slots.data(), int64_t(slots.size()), nullptr};
    a.table = btable.get();
    a.block_size = s.block_size;
    a.max_context_len = L;
    a.max_blocks = max_blocks;
    a.max_seq_len = msl;
    a.v_trans_threshold = I::kVTrans ? s.v_tile : -1;
    a.smooth = s.smooth ? bsmooth.get() : nullptr;
    // For other element types the scale pointers keep their null default.
    if (kInt8) {
      a.k_scale = bks.get();
      a.v_scale = bvs.get();
    }
  }

  // Static and computed from the spec alone, since it runs in the initialiser list before
  // max_blocks and msl are set. Two sequences of at most 20 keys with blocks of 16 need 2 * 3 + 3
  // = 9 blocks.
  static size_t cache_size(const DSpec& s0, int64_t width) {
    const DSpec s = settled(s0);
    const int64_t L = std::max<int64_t>(s.longest(), 1);
    if (s.paged) {
      const int64_t mb = (L + s.block_size - 1) / s.block_size + 1;
      return size_t((s.seqs() * mb + 3) * s.kv_heads * s.block_size * width);
    }
    return size_t((s.seqs() + 2) * s.kv_heads * s.max_seq_len * width);
  }
  static size_t table_size(const DSpec& s0) {
    const int64_t L = std::max<int64_t>(s0.longest(), 1);
    return s0.paged ? size_t(s0.seqs() * ((L + s0.block_size - 1) / s0.block_size + 1)) : 0;
  }

  // Waits on the stream even when the call reports an error, and keeps the two statuses apart: the
  // entry's is returned, the wait's goes to wait_status. Tests may edit call beforehand, but
  // reference() reads s and the host vectors, so such edits do not change the expected result.
  int run() {
    const int st = I::call(&ctx, call);
    wait_status = ryx_wait(ctx.get_stream());
    return st;
  }

  // [S][H][Dv] in float64.
  std::vector<double> reference() const {
    const int64_t L = std::max<int64_t>(s.longest(), 1);
    std::vector<double> o(size_t(S * H * Dv), 0.0);
    for (int64_t b = 0; b < S; ++b) {
      const int64_t len = lens[size_t(b)];
      for (int64_t h = 0; h < H; ++h) {
        // An empty sequence keeps its zero rows; there would be no weight to divide by.
        if (len <= 0) continue;
        const int64_t kvh = h / g;
        std::vector<double> sc(static_cast<size_t>(len));
        double m = -kInf;
        for (int64_t j = 0; j < len; ++j) {
          double dot = 0;
          for (int64_t d = 0; d < D; ++d)
            dot += qd[size_t((b * H + h) * D + d)] * kd[size_t(((b * KV + kvh) * L + j) * D + d)];
          // The scale is used literally here; 1.0 has no special meaning, unlike in
          // Inputs::reference().
          double x = dot * double(s.scale);
          // The newest key, j = len - 1, gets no bias and older ones lose one slope per step: with
          // len 5, key 0 gets -4 slopes.
          if (s.slopes) x += double(slopes[size_t(h)]) * double(j - len + 1);
          sc[size_t(j)] = x;
          m = std::max(m, x);
        }
        double sum = 0;
        std::vector<double> acc(size_t(Dv), 0.0);
        for (int64_t j = 0; j < len; ++j) {
          // Scores are taken relative to the maximum, so no weight exceeds 1 and sum is at least
          // 1.
          const double p = std::exp(sc[size_t(j)] - m);
          sum += p;
          for (int64_t d = 0; d < Dv; ++d)
            acc[size_t(d)] += p * vd[size_t(((b * KV + kvh) * L + j) * Dv + d)];
        }
        for (int64_t d = 0; d < Dv; ++d) {
          double x = acc[size_t(d)] / sum;
          if (s.smooth) x *= double(float(smooth[size_t(h * Dv + d)]));
          o[size_t((b * H + h) * Dv + d)] = x;
        }
      }
    }
    return o;
  }

  double value_scale() const {
    double m = 0;
    for (double x : vd) m = std::max(m, std::abs(x));
    // Smoothing multiplies the averaged values by up to 1.5, so the bound grows by the same
    // factor.
    return m * (s.smooth ? 1.5 : 1.0);
  }

  std::vector<float> output() const { return op_test::to_floats(bo.read()); }

  // Elements off the reference by more than one rounding of T and 1e-5 of
  // the value scale (printing the first few); rows of the sequences in
  // `skipped` must be untouched instead.
  int mismatches(const std::vector<int64_t>& skipped = {}) const {
    const std::vector<double> ref = reference();
    // The raw elements are kept beside the floats because the untouched check compares bytes,
    // which a conversion would not preserve.
    const std::vector<T> raw = bo.read();
    const std::vector<float> got = op_test::to_floats(raw);
    const double vs = value_scale();
    int bad = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      const int64_t b = int64_t(i) / (H * Dv);
      if (std::find(skipped.begin(), skipped.end(), b) != skipped.end()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&raw[i]);
        const bool kept = std::all_of(bytes, bytes + sizeof(T),
                                      [](unsigned char c) { return c == op_test::kMarker; });
        // ++bad runs only for a failing element, and the count goes on past five while the
        // messages stop.
        if (!kept && ++bad <= 5) ADD_FAILURE() << "sequence " << b << " was written";
        continue;
      }
      const double err = std::abs(double(got[i]) - ref[i]);
      // Written as a negated <= so that a NaN output counts as a mismatch. The second term allows
      // for cancellation: when large values average to nearly 0, the rounding step at the result
      // alone would be far too tight.
      if (!(err <= ulp<T>(ref[i]) + 1e-5 * vs)) {
        if (++bad <= 5)
          ADD_FAILURE() << "element " << i << " (sequence " << b << ", head "
                        << i / size_t(Dv) % size_t(H) << ", dim " << i % size_t(Dv) << "): got "
                        << got[i] << ", want " << ref[i];
      }
    }
    // The full count, not just the failures printed; 0 means the output matches and the skipped
    // rows are untouched.
    return bad;
  }
};

}  // namespace ryfa_test
