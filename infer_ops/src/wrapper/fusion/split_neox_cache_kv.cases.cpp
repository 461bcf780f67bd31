// Cases of the fused split-rotate-store operators for the device-versus-host
// comparison and opcheck. The decoder: every instance, NeoX and GPT-J
// rotation, with and without k_emb and v_out, a given and a null block
// table, the key head count from -1, table slices beyond the first, heads of
// 64 to 256 elements and the awkward values. The encoder: every instance,
// the three rotations, 16-bit and int8 caches with seeded scales, empty
// sequences, an empty lod, a first offset above 0, one table slice or one
// per sequence, both kernels. Instances without a host path are compared
// with the same composition built here from the exported host rotary
// operators: the split and the cache rows are plain copies or the int8
// rule.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "framework/quant_round.h"
#include "infer_ops/fusion.h"
#include "infer_ops/rope.h"
#include "src/wrapper/rope/rope_cases.h"

namespace {

using namespace opcheck;
using quarn::ryx::api::VectorParam;

// Block ids for `rows` block-table rows of mbps columns: every entry a
// different block of rows * mbps, in seeded order.
std::vector<int> shuffled_table(int64_t rows, int64_t mbps, uint64_t seed) {
  std::vector<int> t(size_t(rows * mbps));
  std::iota(t.begin(), t.end(), 0);
  std::mt19937_64 rng(seed);
  std::shuffle(t.begin(), t.end(), rng);
  return t;
}

struct DecShape {
  std::vector<int> seq_lens, real_batch;
  int64_t q_heads, kv_heads, head_dim;
  int64_t max_len, block_size, mbps, rows;
  std::string rope = "NEOX";
  bool table = true;  // a block table, else the identity
  bool kv_out = true;
  int64_t table_batch = 1;
  bool awkward = true;
  std::vector<int> block_table = {};  // empty: shuffled_table
};

// The decoder's meaning, for the instances without a host path: the split
// and the stores by hand, the rotation by the host rotary operator of the
// same (T, TR).
template <class T, class TR>
int compose_decoder(Context* ctx, const DecShape& s, const T* qkv, const TR* table,
                    const int* block_table, T* q_emb, T* k_emb, T* v_out, T* k_cache,
                    T* v_cache) {
  const int64_t batch = int64_t(s.seq_lens.size()), hd = s.head_dim;
  const int64_t K = s.kv_heads == -1 ? s.q_heads : s.kv_heads, width = s.q_heads + 2 * K;
  std::vector<T> keys(size_t(batch * K * hd)), values(keys.size());
  for (int64_t b = 0; b < batch; ++b) {
    const T* row = qkv + b * width * hd;
    std::memcpy(q_emb + b * s.q_heads * hd, row, size_t(s.q_heads * hd) * sizeof(T));
    std::memcpy(keys.data() + b * K * hd, row + s.q_heads * hd, size_t(K * hd) * sizeof(T));
    std::memcpy(values.data() + b * K * hd, row + (s.q_heads + K) * hd,
                size_t(K * hd) * sizeof(T));
  }
  std::vector<int> offsets(size_t(batch) + 1), positions;
  std::iota(offsets.begin(), offsets.end(), 0);
  for (int len : s.seq_lens) positions.push_back(len - 1);
  const VectorParam<int> lod{offsets.data(), batch + 1, nullptr};
  const VectorParam<int> pos{positions.data(), batch, nullptr};
  // The first slice's cos rows, then its sin rows.
  const int64_t n = s.max_len * (s.rope == "HALF_HEAD_DIM" ? hd / 2 : hd);
  std::vector<TR> first(table, table + n);
  first.insert(first.end(), table + s.table_batch * n, table + s.table_batch * n + n);
  table = first.data();
  const int st =
      s.rope == "NEOX"
          ? infer_ops::vsl_rotary_embedding_neox<T, TR, int, false, true>(
                ctx, q_emb, keys.data(), table, q_emb, keys.data(), lod, 1, s.max_len, s.q_heads,
                hd, hd, "BLHD", pos, "NORMAL", K, false)
          : infer_ops::vsl_rotary_embedding_gptj<T, TR, int>(
                ctx, q_emb, keys.data(), table, q_emb, keys.data(), lod, 1, s.max_len, s.q_heads,
                hd, "BLHD", pos, s.rope, K, false);
  if (st != 0) return st;
  for (int64_t b = 0; b < batch; ++b) {
    const int64_t p = positions[size_t(b)];
    const int64_t at = s.real_batch[size_t(b)] * s.mbps + p / s.block_size;
    const int64_t blk = block_table ? block_table[at] : at;
    for (int64_t h = 0; h < K; ++h) {
      const int64_t dst = ((blk * K + h) * s.block_size + p % s.block_size) * hd;
      std::memcpy(k_cache + dst, keys.data() + (b * K + h) * hd, size_t(hd) * sizeof(T));
      std::memcpy(v_cache + dst, values.data() + (b * K + h) * hd, size_t(hd) * sizeof(T));
    }
  }
  if (k_emb) {
    std::memcpy(k_emb, keys.data(), keys.size() * sizeof(T));
    std::memcpy(v_out, values.data(), values.size() * sizeof(T));
  }
  return 0;
}

template <class T, class TR>
void add_decoder(const DecShape& s, bool perf = false) {
  const int64_t batch = int64_t(s.seq_lens.size()), hd = s.head_dim;
  const int64_t K = s.kv_heads == -1 ? s.q_heads : s.kv_heads, width = s.q_heads + 2 * K;
  const std::vector<int> bt =
      !s.table ? std::vector<int>{}
               : !s.block_table.empty() ? s.block_table : shuffled_table(s.rows, s.mbps, 7);
  const int64_t blocks = s.table ? int64_t(*std::max_element(bt.begin(), bt.end())) + 1
                                 : s.rows * s.mbps;
  const size_t cache = size_t(blocks * K * s.block_size * hd);
  const size_t table_n = size_t(2 * s.table_batch * s.max_len * hd);
  Case c{.op = "split_neox_cache_kv_decoder",
         .types = rope_cases::type_names<T, TR>(),
         .size = "b=" + std::to_string(batch) + " h=" + std::to_string(s.q_heads) + "/" +
                 std::to_string(s.kv_heads) + " d=" + std::to_string(hd) + " " + s.rope +
                 " bs=" + std::to_string(s.block_size) + (s.table ? " table" : " identity") +
                 (s.kv_out ? " kv_out" : "") +
                 (s.table_batch != 1 ? " tb=" + std::to_string(s.table_batch) : ""),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto qkv = d.add_in<T>(size_t(batch * width * hd));
    fill_random(qkv, rng, -4, 4, s.awkward);
    auto table = d.add_in<TR>(table_n);
    if (s.awkward) fill_random(table, rng, -1, 1, true);
    else rope_cases::rotations(table.first(table_n / 2), table.last(table_n / 2), 1, rng);
    auto t = d.add_in<int>(std::max<size_t>(bt.size(), 1));
    std::copy(bt.begin(), bt.end(), t.begin());
    d.add_out<T>(size_t(batch * s.q_heads * hd));
    d.add_out<T>(s.kv_out ? size_t(batch * K * hd) : 1);
    d.add_out<T>(s.kv_out ? size_t(batch * K * hd) : 1);
    d.add_out<T>(cache);
    d.add_out<T>(cache);
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const T* qkv = static_cast<const T*>(in[0]);
    const TR* table = static_cast<const TR*>(in[1]);
    const int* block_table = s.table ? static_cast<const int*>(in[2]) : nullptr;
    T* q = static_cast<T*>(out[0]);
    T* k = s.kv_out ? static_cast<T*>(out[1]) : nullptr;
    T* v = s.kv_out ? static_cast<T*>(out[2]) : nullptr;
    T* kc = static_cast<T*>(out[3]);
    T* vc = static_cast<T*>(out[4]);
    constexpr bool kHost = std::is_same_v<T, float16> && std::is_same_v<TR, float>;
    if (!kHost && ctx->_dev.type_ == quarn::ryx::api::CPU)
      return compose_decoder<T, TR>(ctx, s, qkv, table, block_table, q, k, v, kc, vc);
    const VectorParam<int> lens{s.seq_lens.data(), batch, nullptr};
    const VectorParam<int> rows{s.real_batch.data(), batch, nullptr};
    return infer_ops::split_neox_cache_kv_decoder<T, TR, T, float, int>(
        ctx, qkv, table, block_table, q, k, v, kc, vc, lens, rows, batch, s.table_batch,
        s.max_len, s.q_heads, s.kv_heads, hd, s.rows, s.block_size, s.mbps, "BLHD", "HLD",
        s.rope, nullptr, nullptr, nullptr, nullptr);
  };
  // qkv read, q (and k, v) written, the new rows written to both caches, one
  // table row per token.
  const double e = double(sizeof(T));
  c.bytes = double(batch * width * hd) * e + double(batch * s.q_heads * hd) * e +
            (s.kv_out ? 2.0 * double(batch * K * hd) * e : 0.0) + 2.0 * double(batch * K * hd) * e +
            double(batch) * 2.0 * double(hd) * double(sizeof(TR)) +
            (s.table ? double(batch) * sizeof(int) : 0.0);
  add(std::move(c));
}

template <class T, class TR>
void add_decoder_instance() {
  // The worked example: table rows [10, 11], [12, 13], [14, 15]; sequence 0
  // (row 2, position 4) lands in block 15 at slot 0, sequence 1 (row 0,
  // position 0) in block 10 at slot 0.
  add_decoder<T, TR>({.seq_lens = {5, 1}, .real_batch = {2, 0}, .q_heads = 2, .kv_heads = 1,
                      .head_dim = 64, .max_len = 8, .block_size = 4, .mbps = 2, .rows = 3,
                      .block_table = {10, 11, 12, 13, 14, 15}});
  for (const char* rope : {"NEOX", "NORMAL"}) {
    add_decoder<T, TR>({.seq_lens = {7, 1, 12}, .real_batch = {3, 0, 1}, .q_heads = 4,
                        .kv_heads = 2, .head_dim = 64, .max_len = 12, .block_size = 4,
                        .mbps = 3, .rows = 4, .rope = rope});
    add_decoder<T, TR>({.seq_lens = {3, 9}, .real_batch = {1, 2}, .q_heads = 3, .kv_heads = -1,
                        .head_dim = 128, .max_len = 16, .block_size = 16, .mbps = 1, .rows = 3,
                        .rope = rope, .table = false, .kv_out = false, .table_batch = 3});
    add_decoder<T, TR>({.seq_lens = {16, 1, 5, 2}, .real_batch = {0, 3, 2, 1}, .q_heads = 2,
                        .kv_heads = 2, .head_dim = 256, .max_len = 16, .block_size = 8,
                        .mbps = 2, .rows = 4, .rope = rope, .kv_out = false});
    // Few tokens of many heads: each token's heads are cut into pieces of
    // several heads, the last holding query, key and value heads.
    add_decoder<T, TR>({.seq_lens = {9, 3}, .real_batch = {1, 0}, .q_heads = 20, .kv_heads = 4,
                        .head_dim = 64, .max_len = 12, .block_size = 4, .mbps = 3, .rows = 2,
                        .rope = rope});
    // Pieces of 16 heads whose ends fall among the key heads (4 query and
    // 30 key heads: keys 0-11, 12-27 and 28-29 in three pieces), which are
    // rotated a piece's run at a time.
    add_decoder<T, TR>({.seq_lens = {2, 6}, .real_batch = {0, 1}, .q_heads = 4, .kv_heads = 30,
                        .head_dim = 64, .max_len = 8, .block_size = 4, .mbps = 2, .rows = 2,
                        .rope = rope});
  }
  // A step of 40 tokens of 32 heads: two pieces a token (about 64 pieces in
  // all), the second holding query, key and value heads.
  std::vector<int> lens40(40), rows40(40);
  for (int b = 0; b < 40; ++b) lens40[size_t(b)] = 1 + (b * 7) % 12, rows40[size_t(b)] = (b * 3) % 40;
  add_decoder<T, TR>({.seq_lens = lens40, .real_batch = rows40, .q_heads = 24, .kv_heads = 4,
                      .head_dim = 64, .max_len = 12, .block_size = 4, .mbps = 3, .rows = 40});
  // More sequences than invocations: whole tokens per invocation.
  std::vector<int> lens(800), rows(800);
  for (int b = 0; b < 800; ++b) lens[size_t(b)] = 1 + (b * 37) % 20, rows[size_t(b)] = 799 - b;
  add_decoder<T, TR>({.seq_lens = lens, .real_batch = rows, .q_heads = 2, .kv_heads = 1,
                      .head_dim = 64, .max_len = 20, .block_size = 8, .mbps = 3, .rows = 800});
}

// A block table whose entries name random blocks of 2 * batch, the one each
// new token uses a different block for every sequence: caches of a size
// that fits the machine, with the writes spread over them.
std::vector<int> random_table(const std::vector<int>& lens, const std::vector<int>& rows,
                              int64_t table_rows, int64_t mbps, int64_t block_size,
                              uint64_t seed) {
  const int64_t blocks = 2 * int64_t(lens.size());
  std::mt19937_64 rng(seed);
  std::vector<int> t(size_t(table_rows * mbps));
  for (int& id : t) id = int(rng() % uint64_t(blocks));
  std::vector<int> ids(static_cast<size_t>(blocks));
  std::iota(ids.begin(), ids.end(), 0);
  std::shuffle(ids.begin(), ids.end(), rng);
  for (size_t b = 0; b < lens.size(); ++b)
    t[size_t(rows[b] * mbps + (lens[b] - 1) / block_size)] = ids[b];
  return t;
}

// The speed bar's decoding steps: sequences up to 1024 tokens in random
// blocks, and the layers' form (no table, one block per sequence).
template <class T, class TR>
void add_decoder_perf() {
  for (int batch : {64, 256}) {
    std::mt19937_64 rng(static_cast<uint64_t>(batch));
    std::vector<int> lens(static_cast<size_t>(batch)), rows(static_cast<size_t>(batch));
    for (int b = 0; b < batch; ++b)
      lens[size_t(b)] = 1 + int(rng() % 1024), rows[size_t(b)] = (b * 5 + 3) % batch;
    for (const char* rope : {"NEOX", "NORMAL"})
      for (int64_t bs : {16, 64})
        add_decoder<T, TR>({.seq_lens = lens, .real_batch = rows, .q_heads = 32, .kv_heads = 8,
                            .head_dim = 128, .max_len = 1024, .block_size = bs,
                            .mbps = 1024 / bs, .rows = batch, .rope = rope, .awkward = false,
                            .block_table = random_table(lens, rows, batch, 1024 / bs, bs, 11)},
                           true);
    if (batch == 64)
      for (const char* rope : {"NEOX", "NORMAL"})
        add_decoder<T, TR>({.seq_lens = lens, .real_batch = rows, .q_heads = 32, .kv_heads = 8,
                            .head_dim = 128, .max_len = 1024, .block_size = 1024, .mbps = 1,
                            .rows = batch, .rope = rope, .table = false, .awkward = false},
                           true);
  }
}


struct EncShape {
  std::vector<int> lod;  // empty: batch sequences of max_len tokens
  int64_t batch;
  std::vector<int> real_batch;
  int64_t q_heads, kv_heads, head_dim;
  int64_t max_len, block_size, mbps, rows;
  std::string rope = "NEOX";
  int64_t table_batch = 1;
  bool table = true;
  bool scales = true;  // given to the 16-bit caches too
  bool awkward = true;
  int clusters = 0;    // 0: the context's own
};

int64_t tokens_of(const EncShape& s) { return s.lod.empty() ? s.batch * s.max_len : s.lod.back(); }

// The encoder's meaning, for the instances without a host path.
template <class T, class TR, class TC>
int compose_encoder(Context* ctx, const EncShape& s, const T* qkv, const TR* table,
                    const int* block_table, T* q_emb, T* k_emb, T* v_out, TC* k_cache,
                    TC* v_cache, const float* ks, const float* vs) {
  const int64_t B = s.lod.empty() ? s.batch : int64_t(s.lod.size()) - 1, hd = s.head_dim;
  const int64_t K = s.kv_heads == -1 ? s.q_heads : s.kv_heads, width = s.q_heads + 2 * K;
  const int64_t N = tokens_of(s);
  std::vector<T> qs(size_t(N * s.q_heads * hd)), kk(size_t(N * K * hd));
  for (int64_t t = 0; t < N; ++t) {
    const T* row = qkv + t * width * hd;
    std::memcpy(qs.data() + t * s.q_heads * hd, row, size_t(s.q_heads * hd) * sizeof(T));
    std::memcpy(kk.data() + t * K * hd, row + s.q_heads * hd, size_t(K * hd) * sizeof(T));
    std::memcpy(v_out + t * K * hd, row + (s.q_heads + K) * hd, size_t(K * hd) * sizeof(T));
  }
  std::vector<int> offsets = s.lod, zeros(size_t(B), 0);
  if (offsets.empty())
    for (int64_t b = 0; b <= B; ++b) offsets.push_back(int(b * s.max_len));
  const VectorParam<int> lod{offsets.data(), B + 1, nullptr};
  const VectorParam<int> start{zeros.data(), B, nullptr};
  const int st =
      s.rope == "NEOX"
          ? infer_ops::vsl_rotary_embedding_neox<T, TR, int, false, true>(
                ctx, qs.data(), kk.data(), table, q_emb, k_emb, lod, s.table_batch, s.max_len,
                s.q_heads, hd, hd, "BLHD", start, "NORMAL", K, false)
          : infer_ops::vsl_rotary_embedding_gptj<T, TR, int>(
                ctx, qs.data(), kk.data(), table, q_emb, k_emb, lod, s.table_batch, s.max_len,
                s.q_heads, hd, "BLHD", start, s.rope, K, false);
  if (st != 0) return st;
  const auto store = [&](const T* x, TC* y, const float* scale_inv, int64_t h) {
    if constexpr (std::is_same_v<TC, int8_t>) {
      const float max = 1.0f / scale_inv[h];
      for (int64_t j = 0; j < hd; ++j)
        y[j] = quarn::ryx::api::__fp32_to_intx<signed char, 127>(float(x[j]), max);
    } else {
      std::memcpy(y, x, size_t(hd) * sizeof(T));
    }
  };
  for (int64_t b = 0; b < B; ++b)
    for (int64_t i = 0; i < offsets[size_t(b) + 1] - offsets[size_t(b)]; ++i) {
      const int64_t t = offsets[size_t(b)] + i;
      const int64_t at = s.real_batch[size_t(b)] * s.mbps + i / s.block_size;
      const int64_t blk = block_table ? block_table[at] : at;
      for (int64_t h = 0; h < K; ++h) {
        const int64_t dst = ((blk * K + h) * s.block_size + i % s.block_size) * hd;
        store(k_emb + (t * K + h) * hd, k_cache + dst, ks, h);
        store(v_out + (t * K + h) * hd, v_cache + dst, vs, h);
      }
    }
  return 0;
}

template <class T, class TR, class TC>
void add_encoder(const EncShape& s, bool perf = false) {
  constexpr bool kInt8 = std::is_same_v<TC, int8_t>;
  const int64_t hd = s.head_dim, N = tokens_of(s);
  const int64_t K = s.kv_heads == -1 ? s.q_heads : s.kv_heads, width = s.q_heads + 2 * K;
  const std::vector<int> bt = s.table ? shuffled_table(s.rows, s.mbps, 5) : std::vector<int>{};
  const size_t cache = size_t(s.rows * s.mbps * K * s.block_size * hd);
  const int64_t w = s.rope == "HALF_HEAD_DIM" ? hd / 2 : hd;
  const size_t table_n = size_t(2 * s.table_batch * s.max_len * w);
  const bool scales = kInt8 || s.scales;
  Case c{.op = "split_neox_cache_kv_encoder",
         .types = rope_cases::type_names<T, TR, TC>(),
         .size = "b=" + std::to_string(s.lod.empty() ? s.batch : int64_t(s.lod.size()) - 1) +
                 " t=" + std::to_string(N) + (s.lod.empty() ? " no lod" : "") +
                 " h=" + std::to_string(s.q_heads) + "/" + std::to_string(s.kv_heads) +
                 " d=" + std::to_string(hd) + " " + s.rope + " bs=" + std::to_string(s.block_size) +
                 (s.table ? " table" : " identity") +
                 (s.table_batch != 1 ? " tb=" + std::to_string(s.table_batch) : "") +
                 (s.clusters ? " c=" + std::to_string(s.clusters) : ""),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto qkv = d.add_in<T>(size_t(N * width * hd));
    fill_random(qkv, rng, -4, 4, s.awkward);
    auto table = d.add_in<TR>(table_n);
    if (s.awkward) fill_random(table, rng, -1, 1, true);
    else rope_cases::rotations(table.first(table_n / 2), table.last(table_n / 2), 1, rng);
    auto t = d.add_in<int>(std::max<size_t>(bt.size(), 1));
    std::copy(bt.begin(), bt.end(), t.begin());
    // Inverse scales of heads whose absolute maxima lie between 1 and 8.
    std::uniform_real_distribution<float> u(1.0f, 8.0f);
    for (int side = 0; side < 2; ++side)
      for (float& x : d.add_in<float>(size_t(K))) x = 1.0f / u(rng);
    d.add_out<T>(size_t(N * s.q_heads * hd));
    d.add_out<T>(size_t(N * K * hd));
    d.add_out<T>(size_t(N * K * hd));
    d.add_out<TC>(cache);
    d.add_out<TC>(cache);
  };
  c.configure = [=](Context* ctx) {
    if (s.clusters) ctx->_ncluster = s.clusters;
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const T* qkv = static_cast<const T*>(in[0]);
    const TR* table = static_cast<const TR*>(in[1]);
    const int* block_table = s.table ? static_cast<const int*>(in[2]) : nullptr;
    const float* ks = scales ? static_cast<const float*>(in[3]) : nullptr;
    const float* vs = scales ? static_cast<const float*>(in[4]) : nullptr;
    T* q = static_cast<T*>(out[0]);
    T* k = static_cast<T*>(out[1]);
    T* v = static_cast<T*>(out[2]);
    TC* kc = static_cast<TC*>(out[3]);
    TC* vc = static_cast<TC*>(out[4]);
    constexpr bool kHost = std::is_same_v<T, float16>;
    if (!kHost && ctx->_dev.type_ == quarn::ryx::api::CPU)
      return compose_encoder<T, TR, TC>(ctx, s, qkv, table, block_table, q, k, v, kc, vc, ks, vs);
    const VectorParam<int> lod{s.lod.data(), int64_t(s.lod.size()), nullptr};
    const VectorParam<int> rows{s.real_batch.data(), int64_t(s.real_batch.size()), nullptr};
    return infer_ops::split_neox_cache_kv_encoder<T, TR, TC, int>(
        ctx, qkv, table, block_table, q, k, v, kc, vc, lod, rows, s.batch, s.table_batch,
        s.max_len, s.q_heads, s.kv_heads, hd, s.rows, s.block_size, s.mbps, "BLHD", "HLD", s.rope,
        ks, vs, nullptr, nullptr, nullptr, nullptr);
  };
  // qkv read, q, k and v written, every token's rows written to both caches,
  // one table row per token.
  const double e = double(sizeof(T));
  c.bytes = double(N * width * hd) * e + double(N * (s.q_heads + 2 * K) * hd) * e +
            2.0 * double(N * K * hd) * double(sizeof(TC)) + double(N) * 2.0 * double(w) * sizeof(TR);
  add(std::move(c));
}

template <class T, class TR, class TC>
void add_encoder_instance() {
  for (const char* rope : {"NEOX", "NORMAL", "HALF_HEAD_DIM"}) {
    add_encoder<T, TR, TC>({.lod = {0, 5, 5, 12}, .batch = 0, .real_batch = {3, 0, 1},
                            .q_heads = 4, .kv_heads = 2, .head_dim = 64, .max_len = 8,
                            .block_size = 4, .mbps = 2, .rows = 4, .rope = rope});
    // No lod: three sequences of max_len tokens (12 in all); a slice per sequence.
    add_encoder<T, TR, TC>({.lod = {}, .batch = 3, .real_batch = {2, 0, 1}, .q_heads = 2,
                            .kv_heads = -1, .head_dim = 128, .max_len = 4, .block_size = 2,
                            .mbps = 2, .rows = 3, .rope = rope, .table_batch = 3, .table = false,
                            .scales = false});
    // Tokens ahead of the first sequence keep only their values.
    add_encoder<T, TR, TC>({.lod = {2, 6, 9}, .batch = 7, .real_batch = {1, 0, 5}, .q_heads = 3,
                            .kv_heads = 1, .head_dim = 128, .max_len = 4, .block_size = 16,
                            .mbps = 1, .rows = 2, .rope = rope});
  }
  // GPT-J over the widest heads.
  add_encoder<T, TR, TC>({.lod = {0, 3, 4}, .batch = 0, .real_batch = {0, 1}, .q_heads = 2,
                          .kv_heads = 1, .head_dim = 512, .max_len = 3, .block_size = 4,
                          .mbps = 1, .rows = 2, .rope = "NORMAL", .table_batch = 2});
  // Both kernels at the long-sequence kernel's thresholds on 8 clusters:
  // 384 and 600 tokens take the short kernel, 385, 512 and 641 the long one.
  for (int n : {384, 385, 512, 600, 641}) {
    const int half = n / 2;
    add_encoder<T, TR, TC>({.lod = {0, half, n}, .batch = 0, .real_batch = {1, 0}, .q_heads = 2,
                            .kv_heads = 1, .head_dim = 64, .max_len = n - half, .block_size = 16,
                            .mbps = 21, .rows = 2, .rope = n % 2 ? "NEOX" : "NORMAL",
                            .clusters = 8});
  }
}

// The speed bar's prefill: 16 sequences of 4096 and of 16384 tokens in all,
// random blocks.
template <class T, class TR, class TC>
void add_encoder_perf() {
  for (int tokens : {4096, 16384}) {
    const int len = tokens / 16;
    std::vector<int> lod(17), rows(16);
    for (int i = 0; i <= 16; ++i) lod[size_t(i)] = i * len;
    for (int i = 0; i < 16; ++i) rows[size_t(i)] = 15 - i;
    for (const char* rope : {"NEOX", "NORMAL"})
      for (int64_t bs : {16, 64})
        add_encoder<T, TR, TC>({.lod = lod, .batch = 16, .real_batch = rows, .q_heads = 32,
                                .kv_heads = 8, .head_dim = 128, .max_len = len, .block_size = bs,
                                .mbps = (len + bs - 1) / bs, .rows = 16, .rope = rope,
                                .scales = false, .awkward = false},
                               true);
  }
}

}  // namespace

OPCHECK_CASES(split_neox_cache_kv_decoder) {
  add_decoder_instance<float16, float>();
  add_decoder_instance<float16, float16>();
  add_decoder_instance<bfloat16, float>();
  add_decoder_instance<bfloat16, bfloat16>();
  add_decoder_perf<float16, float>();
  add_decoder_perf<float16, float16>();
  add_decoder_perf<bfloat16, float>();
  add_decoder_perf<bfloat16, bfloat16>();
}

OPCHECK_CASES(split_neox_cache_kv_encoder) {
  add_encoder_instance<float16, float, float16>();
  add_encoder_instance<float16, float, int8_t>();
  add_encoder_instance<bfloat16, float, bfloat16>();
  add_encoder_instance<bfloat16, float, int8_t>();
  add_encoder_instance<bfloat16, bfloat16, bfloat16>();
  add_encoder_perf<float16, float, float16>();
  add_encoder_perf<float16, float, int8_t>();
  add_encoder_perf<bfloat16, float, bfloat16>();
  add_encoder_perf<bfloat16, float, int8_t>();
  add_encoder_perf<bfloat16, bfloat16, bfloat16>();
}
