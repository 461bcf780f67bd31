// Cases of vsl_rotary_embedding_gptj for the device-versus-host comparison and
// opcheck: every instantiation with empty sequences and a first offset above
// 0, one table slice or one per sequence, start rows, both table modes, both
// layouts, heads of 512 and 513 elements, an odd head_dim, in-place calls, the
// key head count from -1 and the flag.
#include "infer_ops/rope.h"
#include "rope_cases.h"

namespace {

using namespace opcheck;

struct Shape {
  std::vector<int> lod;
  // k_heads of -1 asks the entry to use the query's head count; max_len is the number of rows in
  // one table slice.
  int64_t heads, k_heads, head_dim, max_len;
  int64_t table_batch = 1;
  // Empty, or one start row per sequence, counted within that sequence's slice.
  std::vector<int> pos_offset = {};
  std::string layout = "BLHD";
  std::string mode = "NORMAL";
  bool in_place = false;
  bool flag = false;
  bool awkward = true;
};

template <class T, class TW>
void add_case(const Shape& s, bool perf = false) {
  // The last offset sizes the buffers, so tokens before the first offset are included: {2, 6, 6,
  // 13} allocates 13 tokens though the sequences begin at token 2.
  const int64_t total = s.lod.back();
  // Resolved here for the buffer sizes alone; run passes the raw -1 so that the entry's own
  // handling is exercised.
  const int64_t kh = s.k_heads == -1 ? s.heads : s.k_heads;
  const size_t nq = size_t(total * s.heads * s.head_dim);
  const size_t nk = size_t(total * kh * s.head_dim);
  const bool per_pair = s.mode == "HALF_HEAD_DIM";
  // Elements in the cosine half of the table, equal to the sine half. One slice of 8 rows with
  // head_dim 96 takes 768 in NORMAL mode and 384 with one value per pair.
  const size_t block = size_t(s.table_batch * s.max_len * s.head_dim) / (per_pair ? 2 : 1);
  Case c{.op = "vsl_rotary_embedding_gptj",
         .types = rope_cases::type_names<T, TW>(),
         .size = "b=" + std::to_string(s.lod.size() - 1) + " t=" + std::to_string(total) +
                 " h=" + std::to_string(s.heads) + "/" + std::to_string(s.k_heads) +
                 " d=" + std::to_string(s.head_dim) + " tb=" + std::to_string(s.table_batch) +
                 " " + s.layout + " " + s.mode + (s.pos_offset.empty() ? "" : " offsets") +
                 (s.in_place ? " in_place" : "") + (s.flag ? " flag" : ""),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    // The order of these calls fixes what run finds: q in[0], k in[1], table in[2].
    auto q = d.add_in<T>(nq);
    auto k = d.add_in<T>(nk);
    fill_random(q, rng, -4, 4, s.awkward);
    fill_random(k, rng, -4, 4, s.awkward);
    auto table = d.add_in<TW>(2 * block);
    if (s.awkward) fill_random(table, rng, -1, 1, true);
    else rope_cases::rotations(table.first(block), table.last(block), per_pair ? 1 : 2, rng);
    auto qo = d.add_out<T>(nq);
    auto ko = d.add_out<T>(nk);
    // In place, run passes the output buffers as q and k too, so they must start with the input
    // values.
    if (s.in_place) {
      std::copy(q.begin(), q.end(), qo.begin());
      std::copy(k.begin(), k.end(), ko.begin());
    }
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const quarn::ryx::api::VectorParam<int> lod{s.lod.data(), int64_t(s.lod.size()), nullptr};
    const quarn::ryx::api::VectorParam<int> offsets{s.pos_offset.data(),
                                                    int64_t(s.pos_offset.size()), nullptr};
    T* qo = static_cast<T*>(out[0]);
    T* ko = static_cast<T*>(out[1]);
    return infer_ops::vsl_rotary_embedding_gptj<T, TW, int>(
        ctx, s.in_place ? qo : static_cast<const T*>(in[0]),
        s.in_place ? ko : static_cast<const T*>(in[1]), static_cast<const TW*>(in[2]), qo, ko,
        lod, s.table_batch, s.max_len, s.heads, s.head_dim, s.layout, offsets, s.mode,
        s.k_heads, s.flag);
  };
  // q and k read and written, one cos and one sin row per token.
  c.bytes = double(2 * (nq + nk) * sizeof(T)) +
            double(total) * 2 * double(per_pair ? s.head_dim / 2 : s.head_dim) * sizeof(TW);
  add(std::move(c));
}

template <class T, class TW>
void add_combination() {
  // The middle sequence is empty, and the longest, 5 tokens, fits the 6 rows of the shared slice.
  add_case<T, TW>({.lod = {0, 5, 5, 9}, .heads = 3, .k_heads = 2, .head_dim = 64, .max_len = 6});
  // Sequence 2 starts at row 2 * 10 + 2 = 22 and its 7 tokens end at row 28, within the 30 rows.
  add_case<T, TW>({.lod = {2, 6, 6, 13}, .heads = 2, .k_heads = -1, .head_dim = 128,
                   .max_len = 10, .table_batch = 3, .pos_offset = {3, 0, 2}, .in_place = true});
  add_case<T, TW>({.lod = {0, 4, 11}, .heads = 2, .k_heads = 3, .head_dim = 96, .max_len = 8,
                   .layout = "BHLD", .mode = "HALF_HEAD_DIM"});
  // 33 elements make 16 pairs and a last element that is copied.
  add_case<T, TW>({.lod = {0, 3, 7}, .heads = 3, .k_heads = 1, .head_dim = 33, .max_len = 5,
                   .table_batch = 2, .layout = "BHLD", .flag = true});
  // 512 is the widest head for the opt kernels; the float16 ones among them are not given the
  // flag.
  add_case<T, TW>({.lod = {0, 2, 5}, .heads = 2, .k_heads = 2, .head_dim = 512, .max_len = 3,
                   .pos_offset = {0, 0}, .flag = true});
  // One element wider, which moves the call to the func kernels, and odd, so element 512 is
  // copied.
  add_case<T, TW>({.lod = {1, 3, 4}, .heads = 1, .k_heads = 2, .head_dim = 513, .max_len = 4,
                   .layout = "BHLD", .in_place = true, .flag = true});
  add_case<T, TW>({.lod = {0, 3, 8}, .heads = 1, .k_heads = 1, .head_dim = 1024, .max_len = 5,
                   .mode = "HALF_HEAD_DIM"});
}

}  // namespace

OPCHECK_CASES(vsl_rotary_embedding_gptj) {
  add_combination<float, float>();
  add_combination<float16, float>();
  add_combination<float16, float16>();
  add_combination<bfloat16, float>();
  add_combination<bfloat16, bfloat16>();
  // Sixteen sequences of the speed bar's sizes.
  for (int tokens : {4096, 16384}) {
    // Sixteen sequences need 17 offsets. Both token counts divide by 16, giving 256 or 1024 tokens
    // each, and the last offset equals tokens.
    std::vector<int> lod(17);
    for (int i = 0; i <= 16; ++i) lod[size_t(i)] = tokens / 16 * i;
    const Shape s{.lod = lod, .heads = 32, .k_heads = 32, .head_dim = 128, .max_len = tokens,
                  .awkward = false};
    add_case<float16, float>(s, true);
    add_case<float16, float16>(s, true);
    add_case<bfloat16, float>(s, true);
    add_case<bfloat16, bfloat16>(s, true);
  }
}
