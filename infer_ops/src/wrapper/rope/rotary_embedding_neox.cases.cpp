// Cases of rotary_embedding_neox for the device-versus-host comparison and
// opcheck: every instantiation at and across the kernel-choice thresholds
// (tokens against _ncluster * 64, one key head, 341 tokens, head_num 1 and 7,
// heads x head size 1023), rot_dim 16 to 128 with and without elements past
// it, two launches, NaN and other awkward values in the data and the table.
#include "infer_ops/rope.h"
#include "rope_cases.h"

namespace {

using namespace opcheck;

struct Shape {
  int64_t tokens, heads, kv_heads, head_size, rot_dim;
  int64_t rows = 64;  // of the table
  int nclusters = 12;
  bool awkward = true;
};

template <class T, class TW, class TID>
void add_case(const Shape& s, bool perf = false) {
  const size_t nq = size_t(s.tokens * s.heads * s.head_size);
  const size_t nk = size_t(s.tokens * s.kv_heads * s.head_size);
  Case c{.op = "rotary_embedding_neox",
         .types = rope_cases::type_names<T, TW, TID>(),
         .size = "t=" + std::to_string(s.tokens) + " h=" + std::to_string(s.heads) + "/" +
                 std::to_string(s.kv_heads) + " d=" + std::to_string(s.head_size) +
                 " rot=" + std::to_string(s.rot_dim) +
                 (s.nclusters != 12 ? " ncluster=" + std::to_string(s.nclusters) : ""),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto pos = d.add_in<TID>(size_t(s.tokens));
    for (TID& p : pos) p = TID(rng() % uint64_t(s.rows));
    auto table = d.add_in<TW>(size_t(s.rows * s.rot_dim));
    if (s.awkward) {
      fill_random(table, rng, -1, 1, true);
    } else {
      for (int64_t r = 0; r < s.rows; ++r) {
        auto row = table.subspan(size_t(r * s.rot_dim), size_t(s.rot_dim));
        rope_cases::rotations(row.first(row.size() / 2), row.last(row.size() / 2), 1, rng);
      }
    }
    // In place: the outputs start as the inputs.
    fill_random(d.add_out<T>(nq), rng, -4, 4, s.awkward);
    fill_random(d.add_out<T>(nk), rng, -4, 4, s.awkward);
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::rotary_embedding_neox<T, TW, TID>(
        ctx, static_cast<const TID*>(in[0]), static_cast<T*>(out[0]), static_cast<T*>(out[1]),
        static_cast<const TW*>(in[1]), s.rot_dim, s.heads, s.kv_heads, s.head_size, s.tokens);
  };
  c.configure = [s](Context* ctx) { ctx->_ncluster = s.nclusters; };
  // q and k read and written, one table row per token.
  c.bytes = double(2 * (nq + nk) * sizeof(T) + size_t(s.tokens * s.rot_dim) * sizeof(TW));
  add(std::move(c));
}

template <class T, class TW, class TID>
void add_combination() {
  // One cluster: 64 tokens take the plain or the gqa kernel, 63 a small case.
  add_case<T, TW, TID>({.tokens = 64, .heads = 4, .kv_heads = 4, .head_size = 64, .rot_dim = 64,
                        .nclusters = 1});
  add_case<T, TW, TID>({.tokens = 64, .heads = 4, .kv_heads = 2, .head_size = 96, .rot_dim = 48,
                        .nclusters = 1});
  add_case<T, TW, TID>({.tokens = 63, .heads = 6, .kv_heads = 1, .head_size = 128,
                        .rot_dim = 128, .nclusters = 1});
  add_case<T, TW, TID>({.tokens = 5, .heads = 7, .kv_heads = 1, .head_size = 32, .rot_dim = 16});
  add_case<T, TW, TID>({.tokens = 3, .heads = 3, .kv_heads = 5, .head_size = 341, .rot_dim = 80});
  add_case<T, TW, TID>({.tokens = 2, .heads = 1, .kv_heads = 1, .head_size = 1024,
                        .rot_dim = 1024});
}

}  // namespace

OPCHECK_CASES(rotary_embedding_neox) {
  add_combination<float16, float16, int>();
  add_combination<bfloat16, float, int>();
  add_combination<bfloat16, bfloat16, int>();
  add_combination<float, float, int>();
  add_combination<float16, float16, long>();
  add_combination<float16, float, long>();
  add_combination<bfloat16, float, long>();
  add_combination<bfloat16, bfloat16, long>();
  add_combination<float, float, long>();
  // Two launches, the second of one token.
  add_case<float16, float, long>({.tokens = 32769, .heads = 1, .kv_heads = 1, .head_size = 32,
                                  .rot_dim = 32, .rows = 40000});
  // The sizes of the speed bar.
  for (int64_t tokens : {4096, 16384}) {
    const Shape s{.tokens = tokens, .heads = 32, .kv_heads = 32, .head_size = 128,
                  .rot_dim = 128, .rows = 32768, .awkward = false};
    add_case<float16, float, long>(s, true);
    add_case<float16, float16, long>(s, true);
    add_case<bfloat16, float, long>(s, true);
    add_case<bfloat16, bfloat16, long>(s, true);
  }
}
