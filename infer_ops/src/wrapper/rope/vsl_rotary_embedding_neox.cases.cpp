// Cases of vsl_rotary_embedding_neox for the device-versus-host comparison and
// opcheck: every member with 32-bit offsets, with empty sequences and a first
// offset above 0, one table slice or one per sequence, start rows, the
// window at the front or the back of the head, windows as wide as the head,
// odd and narrow ones and halves that leave a vector tail, in-place calls,
// the key head count from -1, a single token, and the members without k.
#include "infer_ops/rope.h"
#include "rope_cases.h"

namespace {

using namespace opcheck;

// Input layout for one case. lod holds running token offsets, so n sequences take n + 1 entries,
// and two equal neighbours make an empty sequence: {0, 5, 5, 9} gives lengths 5, 0 and 4.
struct Shape {
  std::vector<int> lod;
  // k_heads may be -1, which stands for the same count as heads.
  int64_t heads, k_heads, head_dim, rot_dim, max_len;
  int64_t table_batch = 1;
  std::vector<int> pos_offset = {};
  bool in_place = false;
  bool flag = false;
  // Also picks the table: random numbers when set, otherwise the values written by
  // rope_cases::rotations.
  bool awkward = true;
};

template <class T, class TW, bool tail, bool with_k>
void add_case(const Shape& s, bool perf = false) {
  // The last offset counts tokens before lod[0] too, because offsets index from token 0: {2, 6, 6,
  // 13} needs buffers of 13 tokens although 11 are rotated.
  const int64_t total = s.lod.back();
  // Resolves -1 the way the wrapper does; sizing k with the raw value would give a negative count.
  const int64_t kh = s.k_heads == -1 ? s.heads : s.k_heads;
  const size_t nq = size_t(total * s.heads * s.head_dim);
  const size_t nk = with_k ? size_t(total * kh * s.head_dim) : 0;
  const size_t block = size_t(s.table_batch * s.max_len * s.rot_dim);
  Case c{.op = "vsl_rotary_embedding_neox",
         .types = rope_cases::type_names<T, TW>() + (tail ? ",tail" : "") +
                  (with_k ? "" : ",q only"),
         .size = "b=" + std::to_string(s.lod.size() - 1) + " t=" + std::to_string(total) +
                 " h=" + std::to_string(s.heads) + "/" + std::to_string(s.k_heads) +
                 " d=" + std::to_string(s.head_dim) + " rot=" + std::to_string(s.rot_dim) +
                 " tb=" + std::to_string(s.table_batch) +
                 (s.pos_offset.empty() ? "" : " offsets") + (s.in_place ? " in_place" : "") +
                 (s.flag ? " flag" : ""),
         .perf = perf};
  // Both lambdas capture by value and so own a copy of the Shape. add_member passes temporaries,
  // which a reference would outlive.
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto q = d.add_in<T>(nq);
    fill_random(q, rng, -4, 4, s.awkward);
    // The order of registration fixes the indices used in run: q is in[0], the table in[1], k
    // in[2]. The cos block comes first and the sin block second.
    auto table = d.add_in<TW>(2 * block);
    if (s.awkward) fill_random(table, rng, -1, 1, true);
    else rope_cases::rotations(table.first(block), table.last(block), 1, rng);
    auto qo = d.add_out<T>(nq);
    // An in-place call reads its input from the output buffer, so that buffer has to start out
    // holding q.
    if (s.in_place) std::copy(q.begin(), q.end(), qo.begin());
    if constexpr (with_k) {
      auto k = d.add_in<T>(nk);
      fill_random(k, rng, -4, 4, s.awkward);
      auto ko = d.add_out<T>(nk);
      if (s.in_place) std::copy(k.begin(), k.end(), ko.begin());
    }
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    // The device pointer is left null; the wrapper makes the device copy itself. The host pointer
    // refers to the lambda's own copy of the vector.
    const quarn::ryx::api::VectorParam<int> lod{s.lod.data(), int64_t(s.lod.size()), nullptr};
    const quarn::ryx::api::VectorParam<int> offsets{s.pos_offset.data(),
                                                    int64_t(s.pos_offset.size()), nullptr};
    T* qo = static_cast<T*>(out[0]);
    T* ko = with_k ? static_cast<T*>(out[1]) : nullptr;
    const T* q = s.in_place ? qo : static_cast<const T*>(in[0]);
    const T* k = !with_k ? nullptr : s.in_place ? ko : static_cast<const T*>(in[2]);
    return infer_ops::vsl_rotary_embedding_neox<T, TW, int, tail, with_k>(
        ctx, q, k, static_cast<const TW*>(in[1]), qo, ko, lod, s.table_batch, s.max_len, s.heads,
        s.head_dim, s.rot_dim, "BLHD", offsets, "NORMAL", s.k_heads, s.flag);
  };
  // q and k read and written, one cos and one sin row per token.
  c.bytes = double(2 * (nq + nk) * sizeof(T)) + double(total) * 2 * double(s.rot_dim) * sizeof(TW);
  add(std::move(c));
}

template <class T, class TW, bool tail, bool with_k>
void add_member() {
  add_case<T, TW, tail, with_k>(
      {.lod = {0, 5, 5, 9}, .heads = 3, .k_heads = 2, .head_dim = 64, .rot_dim = 64, .max_len = 6});
  // Sequence 2 has 7 tokens and starts at row 2 * 10 + 2 = 22, so it ends at row 28 of the table's
  // 30. Sequence 1 is empty and takes no rows.
  add_case<T, TW, tail, with_k>({.lod = {2, 6, 6, 13}, .heads = 2, .k_heads = -1, .head_dim = 128,
                                 .rot_dim = 32, .max_len = 10, .table_batch = 3,
                                 .pos_offset = {3, 0, 2}, .in_place = true});
  // Halves of 19 elements; with tail set the window starts at element 58 of 96.
  add_case<T, TW, tail, with_k>({.lod = {0, 4, 11}, .heads = 2, .k_heads = 3, .head_dim = 96,
                                 .rot_dim = 38, .max_len = 12, .pos_offset = {5, 1}});
  // An odd window of 33 makes 16 pairs, and its last element is copied unrotated.
  add_case<T, TW, tail, with_k>({.lod = {0, 3, 7}, .heads = 3, .k_heads = 1, .head_dim = 40,
                                 .rot_dim = 33, .max_len = 5, .table_batch = 2});
  // The flag needs a window that is a multiple of 64 for bfloat16 data with a float table; 256
  // meets that, as does 128 in the last case.
  add_case<T, TW, tail, with_k>({.lod = {1, 3, 4}, .heads = 1, .k_heads = 2, .head_dim = 257,
                                 .rot_dim = 256, .max_len = 4, .in_place = true, .flag = true});
  add_case<T, TW, tail, with_k>({.lod = {0, 1}, .heads = 5, .k_heads = 3, .head_dim = 20,
                                 .rot_dim = 2, .max_len = 1, .table_batch = 1});
  add_case<T, TW, tail, with_k>({.lod = {0, 3, 3}, .heads = 2, .k_heads = 2, .head_dim = 130,
                                 .rot_dim = 128, .max_len = 3, .table_batch = 2, .flag = true});
}

template <class T, class TW>
void add_members() {
  add_member<T, TW, false, true>();
  add_member<T, TW, true, true>();
  add_member<T, TW, false, false>();
  add_member<T, TW, true, false>();
}

}  // namespace

OPCHECK_CASES(vsl_rotary_embedding_neox) {
  add_members<float, float>();
  add_members<float16, float16>();
  add_members<float16, float>();
  add_members<bfloat16, bfloat16>();
  add_members<bfloat16, float>();
  // Sixteen sequences of the speed bar's sizes: the whole head rotated, or
  // its last half with the first half copied.
  for (int tokens : {4096, 16384}) {
    std::vector<int> lod(17);
    // 4096 tokens give offsets 0, 256, 512 and so on up to 4096, so each sequence exactly fills
    // max_len.
    for (int i = 0; i <= 16; ++i) lod[size_t(i)] = tokens / 16 * i;
    for (int64_t rot : {128, 64}) {
      const Shape s{.lod = lod, .heads = 32, .k_heads = 32, .head_dim = 128, .rot_dim = rot,
                    .max_len = tokens / 16, .awkward = false};
      // With the window as wide as the head, tail would move nothing, so the full window is timed
      // with tail off and the half window with it on.
      if (rot == 128) {
        add_case<float16, float, false, true>(s, true);
        add_case<float16, float16, false, true>(s, true);
        add_case<bfloat16, float, false, true>(s, true);
        add_case<bfloat16, bfloat16, false, true>(s, true);
      } else {
        add_case<float16, float, true, true>(s, true);
        add_case<float16, float16, true, true>(s, true);
        add_case<bfloat16, float, true, true>(s, true);
        add_case<bfloat16, bfloat16, true, true>(s, true);
      }
    }
  }
}
