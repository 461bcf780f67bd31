// Cases of rotary_embedding_neox_mrope for the device-versus-host comparison
// and opcheck: segments with an ignored first offset and an empty one, a
// single segment, an odd rot_dim, the kernel-choice thresholds (tokens against
// _ncluster * 64, one key head shared by 2 to 6 query heads, rot_dim 256, 341
// tokens), and three launches of _ncluster * 16384, chunk and 1 tokens.
#include "infer_ops/rope.h"
#include "rope_cases.h"

namespace {

using namespace opcheck;

// The sizes of one case. head_size may exceed rot_dim; the elements of a head past rot_dim are
// then not rotated.
struct Shape {
  int64_t tokens, heads, kv_heads, head_size, rot_dim, max_pos;
  std::vector<int> lod;  // sections + 1 offsets, the last one tokens
  // One cluster lowers the limit for the small cases from 12 * 64 = 768 tokens to 64, and the
  // chunk from 196608 tokens to 16384.
  int nclusters = 12;
  bool awkward = true;
};

template <class T>
void add_case(const Shape& s, bool perf = false) {
  const size_t nq = size_t(s.tokens * s.heads * s.head_size);
  const size_t nk = size_t(s.tokens * s.kv_heads * s.head_size);
  // There is one offset more than there are sections, and each section has its own block of
  // max_pos rows: {5, 10, 20} with max_pos 9 and rot_dim 64 needs 2 * 9 * 64 = 1152 table
  // elements.
  const int64_t sections = int64_t(s.lod.size()) - 1;
  const size_t nt = size_t(sections * s.max_pos * s.rot_dim);
  std::string lod = "{";
  for (size_t i = 0; i < s.lod.size() && i < 5; ++i) {
    if (i) lod += ",";
    lod += std::to_string(s.lod[i]);
  }
  lod += s.lod.size() > 5 ? ",...}" : "}";
  Case c{.op = "rotary_embedding_neox_mrope",
         .types = rope_cases::type_names<T>(),
         .size = "t=" + std::to_string(s.tokens) + " h=" + std::to_string(s.heads) + "/" +
                 std::to_string(s.kv_heads) + " d=" + std::to_string(s.head_size) +
                 " rot=" + std::to_string(s.rot_dim) + " lod=" + lod +
                 (s.nclusters != 12 ? " ncluster=" + std::to_string(s.nclusters) : ""),
         .perf = perf};
  // Both lambdas copy s, because they run after add_case has returned. The order of the add calls
  // fixes the indices run uses: positions in[0], table in[1], query out[0], key out[1].
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto pos = d.add_in<int64_t>(size_t(s.tokens));
    // Ids count rows within the token's own section block, so they stay below max_pos whatever the
    // section.
    for (int64_t& p : pos) p = int64_t(rng() % uint64_t(s.max_pos));
    auto table = d.add_in<T>(nt);
    if (s.awkward) {
      fill_random(table, rng, -1, 1, true);
    } else {
      // Each row holds rot_dim / 2 cosines and then as many sines, the split the wrapper reads.
      for (size_t r = 0; r < nt / size_t(s.rot_dim); ++r) {
        auto row = table.subspan(r * size_t(s.rot_dim), size_t(s.rot_dim));
        rope_cases::rotations(row.first(row.size() / 2), row.last(row.size() / 2), 1, rng);
      }
    }
    // The op rotates in place, so the outputs need their starting values here.
    fill_random(d.add_out<T>(nq), rng, -4, 4, s.awkward);
    fill_random(d.add_out<T>(nk), rng, -4, 4, s.awkward);
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    // Just the host pointer is set; the wrapper makes the device copy itself.
    const quarn::ryx::api::VectorParam<int> section_lod{s.lod.data(), int64_t(s.lod.size()),
                                                        nullptr};
    return infer_ops::rotary_embedding_neox_mrope<T>(
        ctx, static_cast<const int64_t*>(in[0]), static_cast<T*>(out[0]),
        static_cast<T*>(out[1]), static_cast<const T*>(in[1]), s.rot_dim, s.heads, s.kv_heads,
        s.head_size, s.tokens, s.max_pos, sections, section_lod);
  };
  c.configure = [s](Context* ctx) { ctx->_ncluster = s.nclusters; };
  // Query and key count twice, as read and written, and each token adds one table row.
  c.bytes = double(2 * (nq + nk) * sizeof(T) + size_t(s.tokens * s.rot_dim) * sizeof(T));
  add(std::move(c));
}

template <class T>
void add_type() {
  // The first offset, 5, changes nothing: tokens 0 to 9 fall in section 0 and 10 to 19 in section
  // 1.
  add_case<T>({.tokens = 20, .heads = 3, .kv_heads = 2, .head_size = 64, .rot_dim = 64,
               .max_pos = 9, .lod = {5, 10, 20}});
  add_case<T>({.tokens = 10, .heads = 2, .kv_heads = 1, .head_size = 32, .rot_dim = 32,
               .max_pos = 6, .lod = {0, 4, 4, 10}});
  // rot_dim 5 gives the pairs (0, 2) and (1, 3); elements 4 to 7 of each head stay as they are.
  add_case<T>({.tokens = 12, .heads = 4, .kv_heads = 3, .head_size = 8, .rot_dim = 5,
               .max_pos = 7, .lod = {0, 12}});
  // One cluster: 63 tokens take a small case, 64 the plain or the gqa kernel.
  add_case<T>({.tokens = 63, .heads = 4, .kv_heads = 1, .head_size = 128, .rot_dim = 128,
               .max_pos = 50, .lod = {0, 30, 63}, .nclusters = 1});
  // Differs from the case above in its width of 256, which alone moves it from the shared-key
  // small case to the general one.
  add_case<T>({.tokens = 63, .heads = 4, .kv_heads = 1, .head_size = 256, .rot_dim = 256,
               .max_pos = 50, .lod = {0, 30, 63}, .nclusters = 1});
  add_case<T>({.tokens = 64, .heads = 8, .kv_heads = 8, .head_size = 96, .rot_dim = 80,
               .max_pos = 70, .lod = {0, 1, 64}, .nclusters = 1});
  add_case<T>({.tokens = 64, .heads = 8, .kv_heads = 3, .head_size = 100, .rot_dim = 100,
               .max_pos = 70, .lod = {0, 64, 64}, .nclusters = 1});
  // One token over 341 and still below 768: the general small case, in spite of the single key
  // head.
  add_case<T>({.tokens = 342, .heads = 6, .kv_heads = 1, .head_size = 64, .rot_dim = 64,
               .max_pos = 400, .lod = {0, 100, 200, 342}});
}

}  // namespace

OPCHECK_CASES(rotary_embedding_neox_mrope) {
  add_type<float16>();
  add_type<float>();
  add_type<bfloat16>();
  // One cluster: launches of 16384, 16384 and 1 tokens.
  add_case<bfloat16>({.tokens = 32769, .heads = 1, .kv_heads = 1, .head_size = 16, .rot_dim = 16,
                      .max_pos = 100, .lod = {0, 10000, 20000, 32769}, .nclusters = 1});
  // The speed cases use real rotations; with 12 clusters both sizes take the plain kernel in a
  // single launch.
  for (int64_t tokens : {4096, 16384}) {
    const int t = int(tokens);
    const Shape s{.tokens = tokens, .heads = 32, .kv_heads = 32, .head_size = 128,
                  .rot_dim = 128, .max_pos = 16384, .lod = {0, t / 4, t / 2, t},
                  .awkward = false};
    add_case<float16>(s, true);
    add_case<bfloat16>(s, true);
  }
}
