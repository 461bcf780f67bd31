// Cases of split_norm_rope_neox for the device-versus-host comparison and
// opcheck: the four instances, both kernels (12 and 13 tokens) and both
// launched variants (rot_dim a multiple of 32 or not, odd ones among them),
// windows as wide as the head and narrower, one table for all tokens or a
// slice per token, 1024 tokens in any order and more than 1024 at random
// positions, the widest heads and the most key heads, the awkward values in
// inputs, weights and table; the variant-48 kernels through their stubs.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "infer_ops/fusion.h"
#include "kernels/fusion/split_norm_rope_neox.h"
#include "src/wrapper/rope/rope_cases.h"

namespace {

using namespace opcheck;

struct Shape {
  int64_t tokens, q_heads, kv_heads, head_dim, rot_dim, max_len;
  int64_t table_batch = 1;
  std::vector<int> positions = {};  // empty: seeded in [0, max_len)
  bool awkward = true;
  bool variant48 = false;  // the device runs the variant-48 kernel through its stub
};

template <class T, class TID>
void add_case(const Shape& s, bool perf = false) {
  const int64_t width = s.q_heads + 2 * s.kv_heads, hd = s.head_dim;
  const size_t block = size_t(s.table_batch * s.max_len * s.rot_dim);
  Case c{.op = "split_norm_rope_neox",
         .types = rope_cases::type_names<T, TID>(),
         .size = "t=" + std::to_string(s.tokens) + " h=" + std::to_string(s.q_heads) + "/" +
                 std::to_string(s.kv_heads) + " d=" + std::to_string(hd) +
                 " rot=" + std::to_string(s.rot_dim) +
                 (s.table_batch != 1 ? " tb=" + std::to_string(s.table_batch) : "") +
                 (s.variant48 ? " variant 48" : ""),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto qkv = d.add_in<T>(size_t(s.tokens * width * hd));
    fill_random(qkv, rng, -4, 4, s.awkward);
    auto table = d.add_in<T>(2 * block);
    if (s.awkward) fill_random(table, rng, -1, 1, true);
    else rope_cases::rotations(table.first(block), table.last(block), 1, rng);
    for (int w = 0; w < 2; ++w) fill_random(d.add_in<T>(size_t(hd)), rng, 0.5, 2, s.awkward);
    auto pos = d.add_in<TID>(size_t(s.tokens));
    for (int64_t t = 0; t < s.tokens; ++t)
      pos[size_t(t)] = s.positions.empty() ? TID(rng() % uint64_t(s.max_len))
                                           : TID(s.positions[size_t(t)]);
    d.add_out<T>(size_t(s.tokens * s.q_heads * hd));
    d.add_out<T>(size_t(s.tokens * s.kv_heads * hd));
    d.add_out<T>(size_t(s.tokens * s.kv_heads * hd));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const T* qkv = static_cast<const T*>(in[0]);
    const T* table = static_cast<const T*>(in[1]);
    const T* qw = static_cast<const T*>(in[2]);
    const T* kw = static_cast<const T*>(in[3]);
    const TID* pos = static_cast<const TID*>(in[4]);
    T* q = static_cast<T*>(out[0]);
    T* k = static_cast<T*>(out[1]);
    T* v = static_cast<T*>(out[2]);
    if (s.variant48 && ctx->_dev.type_ != quarn::ryx::api::CPU) {
      if (int st = ryx_launch_config(ctx->_ncluster, 64, ctx->ryx_stream)) return st;
      using Stub = int (*)(const T*, const T*, const T*, const T*, const TID*, T*, T*, T*, int,
                           int, int, int, int, int, int);
      Stub stub = ryx3::__device_stub__infer_split_norm_rope_neox_large<T, TID, 48>;
      if (s.tokens < 13) stub = ryx3::__device_stub__infer_split_norm_rope_neox<T, TID, 48>;
      return stub(qkv, table, qw, kw, pos, q, k, v, int(s.tokens), int(s.table_batch),
                  int(s.max_len), int(s.q_heads), int(s.kv_heads), int(hd), int(s.rot_dim));
    }
    return infer_ops::split_norm_rope_neox<T, TID>(ctx, qkv, table, qw, kw, pos, q, k, v,
                                                   s.tokens, s.table_batch, s.max_len, s.q_heads,
                                                   s.kv_heads, hd, s.rot_dim);
  };
  // qkv read, q, k and v written, one cos and one sin row per token, the weights.
  c.bytes = 2.0 * double(s.tokens * width * hd) * sizeof(T) +
            double(s.tokens) * (2.0 * double(s.rot_dim) * sizeof(T) + sizeof(TID)) +
            2.0 * double(hd) * sizeof(T);
  add(std::move(c));
}

template <class T, class TID>
void add_instance() {
  add_case<T, TID>({.tokens = 5, .q_heads = 4, .kv_heads = 2, .head_dim = 128, .rot_dim = 128,
                    .max_len = 9});
  add_case<T, TID>({.tokens = 12, .q_heads = 3, .kv_heads = 1, .head_dim = 128, .rot_dim = 64,
                    .max_len = 6});
  add_case<T, TID>({.tokens = 13, .q_heads = 3, .kv_heads = 1, .head_dim = 128, .rot_dim = 96,
                    .max_len = 6});
  add_case<T, TID>({.tokens = 17, .q_heads = 2, .kv_heads = 2, .head_dim = 64, .rot_dim = 48,
                    .max_len = 5, .table_batch = 20});
  add_case<T, TID>({.tokens = 9, .q_heads = 20, .kv_heads = 3, .head_dim = 40, .rot_dim = 33,
                    .max_len = 4, .table_batch = 9});
  add_case<T, TID>({.tokens = 3, .q_heads = 1, .kv_heads = 64, .head_dim = 128, .rot_dim = 2,
                    .max_len = 2});
  add_case<T, TID>({.tokens = 40, .q_heads = 2, .kv_heads = 1, .head_dim = 64, .rot_dim = 48,
                    .max_len = 7, .variant48 = true});
  add_case<T, TID>({.tokens = 6, .q_heads = 2, .kv_heads = 1, .head_dim = 64, .rot_dim = 48,
                    .max_len = 7, .variant48 = true});
  // 1024 tokens in a seeded order of positions, and 1100 at random ones.
  std::vector<int> order(1024);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  add_case<T, TID>({.tokens = 1024, .q_heads = 2, .kv_heads = 1, .head_dim = 64, .rot_dim = 64,
                    .max_len = 1024, .positions = order});
  add_case<T, TID>({.tokens = 1100, .q_heads = 2, .kv_heads = 1, .head_dim = 64, .rot_dim = 32,
                    .max_len = 50});
}

// The speed bar: decoding steps of 64 and 256 tokens at random positions,
// and 16 sequences of 4096 and 16384 tokens in all from position 0.
template <class T, class TID>
void add_perf() {
  for (int64_t rot : {128, 64}) {
    for (int64_t tokens : {64, 256})
      add_case<T, TID>({.tokens = tokens, .q_heads = 32, .kv_heads = 8, .head_dim = 128,
                        .rot_dim = rot, .max_len = 4096, .awkward = false},
                       true);
    for (int64_t tokens : {4096, 16384}) {
      std::vector<int> pos(static_cast<size_t>(tokens));
      for (int64_t t = 0; t < tokens; ++t) pos[size_t(t)] = int(t % (tokens / 16));
      add_case<T, TID>({.tokens = tokens, .q_heads = 32, .kv_heads = 8, .head_dim = 128,
                        .rot_dim = rot, .max_len = tokens / 16, .positions = pos,
                        .awkward = false},
                       true);
    }
  }
}

}  // namespace

OPCHECK_CASES(split_norm_rope_neox) {
  add_instance<float16, int>();
  add_instance<float16, long>();
  add_instance<bfloat16, int>();
  add_instance<bfloat16, long>();
  add_perf<float16, int>();
  add_perf<float16, long>();
  add_perf<bfloat16, int>();
  add_perf<bfloat16, long>();
}
