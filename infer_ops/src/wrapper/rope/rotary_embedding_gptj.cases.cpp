// Cases of rotary_embedding_gptj for the device-versus-host comparison and
// opcheck: every instantiation with and without positions (ids in range, from
// the end, outside the table), half rotation, more and fewer key heads than
// query heads, rows past the table without positions, in-place calls, NaN and
// other awkward values in the data and the table, and launches of several
// chunks.
#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/rope.h"

namespace {

using namespace opcheck;

// The sizes and switches of one case. max_pos is the number of table rows; half rotates only the
// first head_dim / 2 elements of each head.
struct Shape {
  int64_t tokens, heads, k_heads, head_dim, max_pos;
  bool half = false;
  bool with_positions = true;
  bool in_place = false;
  bool awkward_table = false;
};

template <class T, class TW, class TID>
void add_case(const Shape& s, bool perf = false) {
  // Length of the cos part, and of the sin part, of a table row. With head_dim 128 and half set it
  // is 64, so 16 rows take 2 * 16 * 64 = 2048 values.
  const int64_t rot = s.half ? s.head_dim / 2 : s.head_dim;
  const size_t nq = size_t(s.tokens * s.heads * s.head_dim);
  const size_t nk = size_t(s.tokens * s.k_heads * s.head_dim);
  const size_t nt = size_t(2 * s.max_pos * rot);
  Case c{.op = "rotary_embedding_gptj",
         .types = std::string(infer_ops::fw::type_name<T>()) + "," + infer_ops::fw::type_name<TW>() +
                  "," + infer_ops::fw::type_name<TID>(),
         .size = "t=" + std::to_string(s.tokens) + " h=" + std::to_string(s.heads) + "/" +
                 std::to_string(s.k_heads) + " d=" + std::to_string(s.head_dim) +
                 " max_pos=" + std::to_string(s.max_pos) + (s.half ? " half" : "") +
                 (s.with_positions ? "" : " no_positions") + (s.in_place ? " in_place" : "") +
                 (s.awkward_table ? " awkward_table" : ""),
         .perf = perf};
  // The order of the add_in and add_out calls fixes the indices that run reads: q, k, table and
  // positions are in[0] to in[3], the results out[0] and out[1]. Capturing by value copies the
  // Shape, which is a temporary at most call sites.
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto q = d.add_in<T>(nq);
    auto k = d.add_in<T>(nk);
    fill_random(q, rng, -4, 4, !perf);
    fill_random(k, rng, -4, 4, !perf);
    // The table has its own switch, so that awkward values in q and k are also tested against a
    // plain table.
    fill_random(d.add_in<TW>(nt), rng, -1, 1, s.awkward_table);
    // Filled even for cases without positions; run then passes null instead.
    auto pos = d.add_in<TID>(size_t(s.tokens));
    // Mostly rows inside the table, some counted from its end, a few outside.
    for (TID& p : pos) {
      // The low bits of r choose the kind of id and the bits above 8 its value. With max_pos 5, 1
      // in 16 ids is 5 to 7, 1 in 16 is -6 or -7, 4 in 16 are -1 to -5 and the other 10 are 0 to
      // 4.
      const uint64_t r = rng();
      if (r % 16 == 0) p = TID(s.max_pos + int64_t(r >> 8) % 3);
      else if (r % 16 == 1) p = TID(-s.max_pos - 1 - int64_t(r >> 8) % 2);
      else if (r % 4 == 2) p = TID(-1 - int64_t((r >> 8) % uint64_t(s.max_pos)));
      else p = TID(int64_t((r >> 8) % uint64_t(s.max_pos)));
    }
    auto qo = d.add_out<T>(nq);
    auto ko = d.add_out<T>(nk);
    // run then passes the outputs as sources too, so they must start with the input values.
    if (s.in_place) {
      std::copy(q.begin(), q.end(), qo.begin());
      std::copy(k.begin(), k.end(), ko.begin());
    }
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    T* qo = static_cast<T*>(out[0]);
    T* ko = static_cast<T*>(out[1]);
    return infer_ops::rotary_embedding_gptj<T, TW, TID>(
        ctx, s.in_place ? qo : static_cast<const T*>(in[0]),
        s.in_place ? ko : static_cast<const T*>(in[1]), static_cast<const TW*>(in[2]), qo, ko,
        s.with_positions ? static_cast<const TID*>(in[3]) : nullptr, s.max_pos, s.heads,
        s.k_heads, s.head_dim, s.tokens, s.half);
  };
  // q and k read and written, and one table row per token.
  c.bytes = double(2 * (nq + nk) * sizeof(T) + size_t(s.tokens) * 2 * size_t(rot) * sizeof(TW)) +
            (s.with_positions ? double(size_t(s.tokens) * sizeof(TID)) : 0.0);
  add(std::move(c));
}

template <class T, class TW, class TID>
void add_combination() {
  add_case<T, TW, TID>({.tokens = 7, .heads = 3, .k_heads = 2, .head_dim = 64, .max_pos = 5});
  // More key heads than query heads: the host path has to size its scratch by k, 9 * 3 * 128 =
  // 3456 elements, not by the 2304 of q.
  add_case<T, TW, TID>({.tokens = 9, .heads = 2, .k_heads = 3, .head_dim = 128, .max_pos = 16,
                        .half = true});
  // Without positions a token's index is its row, so tokens 12 to 19 fall past the 12 rows.
  add_case<T, TW, TID>({.tokens = 20, .heads = 4, .k_heads = 4, .head_dim = 64, .max_pos = 12,
                        .with_positions = false});
  // 1024 is the largest head_dim the device path accepts.
  add_case<T, TW, TID>({.tokens = 5, .heads = 2, .k_heads = 1, .head_dim = 1024, .max_pos = 8,
                        .awkward_table = true});
  // Elements 96 to 191 of each head are not rotated and must come through the in-place call
  // unchanged.
  add_case<T, TW, TID>({.tokens = 6, .heads = 2, .k_heads = 2, .head_dim = 192, .max_pos = 9,
                        .half = true, .in_place = true});
  add_case<T, TW, TID>({.tokens = 300, .heads = 1, .k_heads = 2, .head_dim = 64, .max_pos = 200,
                        .with_positions = false, .in_place = true});
}

}  // namespace

// The type triples match the explicit instantiations in rotary_embedding_gptj.cpp; any other would
// not link.
OPCHECK_CASES(rotary_embedding_gptj) {
  add_combination<float, float, int>();
  add_combination<float16, float16, int>();
  add_combination<float16, float, int>();
  add_combination<bfloat16, float, int>();
  add_combination<bfloat16, bfloat16, int>();
  add_combination<float, float, long>();
  add_combination<float16, float16, long>();
  add_combination<float16, float, long>();
  add_combination<bfloat16, float, long>();
  add_combination<bfloat16, bfloat16, long>();
  // Two launches, the second of one token.
  add_case<float16, float, int>({.tokens = 32769, .heads = 1, .k_heads = 1, .head_dim = 64,
                                 .max_pos = 300});
  // Repeated with 64-bit ids: the second launch starts at token 32768, so the q, k and positions
  // pointers must all advance.
  add_case<bfloat16, bfloat16, long>({.tokens = 32769, .heads = 1, .k_heads = 1, .head_dim = 64,
                                      .max_pos = 100});
  // The sizes of the speed bar.
  for (int64_t tokens : {4096, 16384}) {
    for (bool positions : {true, false}) {
      // Without positions the table gets one row per token, so every lookup stays inside it.
      const Shape s{.tokens = tokens, .heads = 32, .k_heads = 32, .head_dim = 128,
                    .max_pos = positions ? 32768 : tokens, .with_positions = positions};
      add_case<float16, float, int>(s, true);
      add_case<float16, float16, int>(s, true);
      add_case<bfloat16, float, int>(s, true);
      add_case<bfloat16, bfloat16, int>(s, true);
    }
  }
}
