// Cases of the latent-attention and per-sequence cache operators for the
// device-versus-host comparison and opcheck: every instantiation on small
// batches with an empty sequence, a first offset above 0 and slots or block
// ids out of order (tokens without a slot in the latent write), the awkward
// values and multipliers in the quantising and dequantising forms, both
// copycache layouts packed and padded, and the large batches of the
// performance report (16 sequences of 512 tokens, 8 and 32 heads of 128).
#include <numeric>

#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/seq_cache.h"
#include "load_scales.cases.h"

namespace {

using namespace opcheck;
using quarn::ryx::api::VectorParam;

// Joins the parts with commas and leaves out null ones: "float16" and "int" give "float16,int".
std::string tname(const char* a, const char* b = nullptr, const char* c = nullptr) {
  std::string s = a;
  if (b) s += std::string(",") + b;
  if (c) s += std::string(",") + c;
  return s;
}
template <class T>
const char* nm() {
  return infer_ops::fw::type_name<T>();
}
// long and long long are distinct types even where both have 64 bits, so their labels must differ.
// Both arms of the conditional are compiled, so type_name must also accept long long.
template <class T>
const char* id_nm() {
  return std::is_same_v<T, long long> ? "long long" : infer_ops::fw::type_name<T>();
}

// A seeded permutation of 0 .. n - 1.
std::vector<int> permutation(int n, uint64_t seed) {
  // The order depends on the seed alone, so a case gets the same slots or block ids each time it
  // is built with the same library.
  std::vector<int> p(static_cast<size_t>(n));
  std::iota(p.begin(), p.end(), 0);
  std::shuffle(p.begin(), p.end(), std::mt19937_64(seed));
  return p;
}

// Running row offsets, one entry more than lens. Lengths 3, 0, 5, 1, 7 with first = 2 give 2, 5,
// 5, 10, 11, 18; an empty sequence shows as a repeated offset, and the rows below first belong to
// no sequence.
std::vector<int> lod_of(const std::vector<int>& lens, int first = 0) {
  std::vector<int> lod{first};
  for (int n : lens) lod.push_back(lod.back() + n);
  return lod;
}

// dst must hold at least src.size() elements, because nothing is checked here; the callers size it
// from the same vector.
template <class T>
void copy_into(std::span<T> dst, const std::vector<T>& src) {
  std::copy(src.begin(), src.end(), dst.begin());
}

// ---------------------------------------------------------------------------
// concat_and_cache_mla

template <class T, class TID, class TS>
void add_mla(int64_t tokens, int64_t r, int64_t p, int64_t block_size, int64_t blocks,
             bool perf = false) {
  // The cache has block_size * blocks rows, and tokens must not exceed that, since perm is indexed
  // by token below. 4 blocks of 16 give 64 rows for 37 tokens.
  const int64_t rows = block_size * blocks, width = r + p;
  // Distinct slots in a shuffled order; every seventh token has none.
  const std::vector<int> perm = permutation(int(rows), uint64_t(tokens * 31 + block_size));
  std::vector<TID> slots;
  // Distinct slots keep two tokens from writing the same row, which would make the result depend
  // on write order. With 37 tokens, numbers 3, 10, 17, 24 and 31 get -1; performance cases give
  // every token a slot.
  for (int64_t i = 0; i < tokens; ++i) slots.push_back(!perf && i % 7 == 3 ? TID(-1) : TID(perm[size_t(i)]));
  Case c{.op = "concat_and_cache_mla",
         .types = tname(nm<T>(), id_nm<TID>(), id_nm<TS>()),
         .size = "tokens=" + std::to_string(tokens) + " R=" + std::to_string(r) +
                 " P=" + std::to_string(p) + " bs=" + std::to_string(block_size),
         .perf = perf};
  // The order of the add_in and add_out calls fixes the indices that run uses, so the two lambdas
  // must change together. They capture by copy, so slots remains valid after add_mla returns.
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(tokens * r)), rng);
    fill_random(d.add_in<T>(size_t(tokens * p)), rng);
    copy_into(d.add_in<TID>(slots.size()), slots);
    d.add_out<T>(size_t(rows * width));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::concat_and_cache_mla<T, TID, TS>(
        ctx, static_cast<const T*>(in[0]), static_cast<const T*>(in[1]),
        static_cast<const TID*>(in[2]), static_cast<T*>(out[0]), TS(tokens), TS(r), TS(p),
        TS(block_size));
  };
  // The factor 2 counts each row once as read and once as written.
  c.bytes = double(tokens) * double(width) * sizeof(T) * 2;
  add(std::move(c));
}

// ---------------------------------------------------------------------------
// gather_cache

template <class T>
void add_gather(const std::vector<int>& lens, int64_t r, int64_t p, int64_t block_size,
                int64_t max_blocks, bool fused, bool perf = false) {
  // Outside performance runs the first offset is 2, so total also counts two leading rows that no
  // sequence owns. Lengths 5, 0, 17, 33 give offsets 2, 7, 7, 24, 57 and a total of 57.
  const std::vector<int> lod = lod_of(lens, perf ? 0 : 2);
  const int64_t batch = int64_t(lens.size()), total = lod.back();
  // Three blocks more than the table has entries: 4 sequences of up to 3 blocks fill 12 entries
  // out of 15 ids, so no id occurs twice and some blocks are never named.
  const int64_t blocks = batch * max_blocks + 3;
  // Block ids out of order; entries past a sequence's blocks are never read.
  const std::vector<int> perm = permutation(int(blocks), uint64_t(batch * 17 + block_size));
  std::vector<int> table(size_t(batch * max_blocks));
  for (size_t i = 0; i < table.size(); ++i) table[i] = perm[i];
  const int64_t rows = blocks * block_size;
  Case c{.op = "gather_cache",
         .types = tname(nm<T>(), fused ? "fused" : "separate"),
         .size = "batch=" + std::to_string(batch) + " tokens=" + std::to_string(total) +
                 " R=" + std::to_string(r) + " P=" + std::to_string(p) +
                 " bs=" + std::to_string(block_size),
         .perf = perf};
  // The fused form has one cache with rows of r + p elements, the separate form two caches of r
  // and p. The block table is therefore input 1 when fused and input 2 otherwise, which run has to
  // follow.
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    if (fused) {
      fill_random(d.add_in<T>(size_t(rows * (r + p))), rng);
    } else {
      fill_random(d.add_in<T>(size_t(rows * r)), rng);
      fill_random(d.add_in<T>(size_t(rows * p)), rng);
    }
    copy_into(d.add_in<int>(table.size()), table);
    d.add_out<T>(size_t(total * r));
    d.add_out<T>(size_t(total * p));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    // The view points into the lambda's own copy of lod, so it is made anew on each run instead of
    // being stored in the case.
    const VectorParam<int> seq_lod{lod.data(), int64_t(lod.size()), nullptr};
    T* kv_c = static_cast<T*>(out[0]);
    T* k_pe = static_cast<T*>(out[1]);
    if (fused)
      return infer_ops::gather_cache<T, int>(ctx, static_cast<const T*>(in[0]), kv_c, k_pe, r, p,
                                             seq_lod, static_cast<const int*>(in[1]), block_size,
                                             max_blocks);
    return infer_ops::gather_cache<T, int>(ctx, static_cast<const T*>(in[0]),
                                           static_cast<const T*>(in[1]), kv_c, k_pe, r, p,
                                           seq_lod, static_cast<const int*>(in[2]), block_size,
                                           max_blocks);
  };
  c.bytes = double(total) * double(r + p) * sizeof(T) * 2;
  add(std::move(c));
}

// ---------------------------------------------------------------------------
// The per-slot and per-sequence caches.

struct Batch {
  // Rows per sequence, where 0 is allowed. No length may exceed max_seq_len, or places_of would
  // compute a negative offset.
  std::vector<int> lens;
  int64_t heads, head_dim, max_seq_len;
  int first = 0;       // x_lod[0]
  int spare_rows = 0;  // packed rows past x_lod[batch]
};

// Slots out of order and offsets that end inside or exactly at each slot.
struct Places {
  // lod has one entry more than there are sequences, while slot and offset have one per sequence.
  // slots is the number of slots the cache holds, not the size of slot.
  std::vector<int> lod, slot, offset;
  int64_t slots;
};
// Turns a Batch into index arrays. With slots the cache gets two more than the batch needs, so
// some stay unused; without them sequence j uses place j, and the callers ignore pl.slot.
Places places_of(const Batch& b, bool with_slots) {
  Places pl{lod_of(b.lens, b.first), {}, {}, 0};
  const int batch = int(b.lens.size());
  pl.slots = with_slots ? batch + 2 : batch;
  const std::vector<int> perm = permutation(int(pl.slots), uint64_t(batch * 13 + b.heads));
  for (int j = 0; j < batch; ++j) {
    pl.slot.push_back(perm[size_t(j)]);
    const int room = int(b.max_seq_len) - b.lens[size_t(j)];
    // Even sequences end exactly at max_seq_len, odd ones usually before it. With max_seq_len 9
    // and lengths 3, 0, 5, 1, 7 the room is 6, 9, 4, 8, 2 and the offsets become 6, 3, 4, 2, 2.
    pl.offset.push_back(j % 2 == 0 ? room : room / 3);
  }
  return pl;
}

// Which multiplier pointers add_store_kv passes: none, the one for keys alone, or both. The
// pointers left out are null.
enum class Scales { None, Key, Both };

// One store case for a batch. values = false passes a null value pointer, which tests the form
// that stores keys alone.
template <class T, class TC>
void add_store_kv(const Batch& b, Scales scales, bool values, bool perf = false) {
  const Places pl = places_of(b, true);
  const int64_t batch = int64_t(b.lens.size());
  // Counts the rows before first and the spare ones at the end as well. Lengths 3, 0, 5, 1, 7 with
  // first = 2 and two spare rows make 20 packed rows, of which 16 belong to sequences.
  const int64_t token_num = pl.lod.back() + b.spare_rows;
  const int64_t row = b.heads * b.head_dim;
  const int64_t cache = pl.slots * b.max_seq_len * row;
  Case c{.op = "store_kv_cache",
         .types = tname(nm<T>(), nm<TC>(),
                        scales == Scales::None ? "no_scale" : scales == Scales::Key ? "key_scale" : "scales"),
         .size = "batch=" + std::to_string(batch) + " tokens=" + std::to_string(token_num) +
                 " H=" + std::to_string(b.heads) + " D=" + std::to_string(b.head_dim) +
                 (values ? "" : " keys_only"),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    // Codes across the whole int8 range and beyond, with the awkward values.
    const double span = std::is_same_v<TC, signed char> && scales == Scales::None ? 300 : 8;
    // All seven inputs are added whatever the scales and values settings, so the indices in run
    // stay the same for each variant and only the pointers passed change.
    fill_random(d.add_in<T>(size_t(token_num * row)), rng, -span, span, !perf);
    fill_random(d.add_in<T>(size_t(token_num * row)), rng, -span, span, !perf);
    copy_into(d.add_in<int>(pl.slot.size()), pl.slot);
    copy_into(d.add_in<int>(pl.offset.size()), pl.offset);
    copy_into(d.add_in<int>(pl.lod.size()), pl.lod);
    // One multiplier per channel of each head. Inputs up to 8 times multipliers up to 40 reach
    // 320, well past the int8 range, so limiting is exercised too.
    fill_random(d.add_in<float>(size_t(row)), rng, 0.5, 40, !perf);
    fill_random(d.add_in<float>(size_t(row)), rng, 0.5, 40, !perf);
    d.add_out<TC>(size_t(cache));
    d.add_out<TC>(size_t(cache));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const float* ks = scales != Scales::None ? static_cast<const float*>(in[5]) : nullptr;
    const float* vs = scales == Scales::Both ? static_cast<const float*>(in[6]) : nullptr;
    return infer_ops::store_kv_cache<T, TC>(
        ctx, static_cast<const T*>(in[0]), values ? static_cast<const T*>(in[1]) : nullptr,
        static_cast<TC*>(out[0]), static_cast<TC*>(out[1]), static_cast<const int*>(in[2]),
        static_cast<const int*>(in[3]), static_cast<const int*>(in[4]), ks, vs, batch, token_num,
        pl.slots, b.max_seq_len, b.heads, b.head_dim);
  };
  // Only rows owned by a sequence count, hence the subtraction of first. Each element is charged
  // its source size plus its stored size, and keys-only cases count one tensor.
  c.bytes = double(pl.lod.back() - b.first) * double(row) * (values ? 2 : 1) *
            double(sizeof(T) + sizeof(TC));
  add(std::move(c));
}

// A quantising store without slot ids: sequence j goes to cache entry j, so the cache holds
// exactly batch entries.
template <class T>
void add_store_quant(const Batch& b, bool perf = false) {
  const Places pl = places_of(b, false);
  const int64_t batch = int64_t(b.lens.size());
  // There are no spare rows here: the operator takes no token count and has to learn the end of
  // the data from the last offset.
  const int64_t tokens = pl.lod.back();
  const int64_t row = b.heads * b.head_dim;
  const int64_t cache = batch * b.max_seq_len * row;
  Case c{.op = "store_cache_quant",
         .types = nm<T>(),
         .size = "batch=" + std::to_string(batch) + " tokens=" + std::to_string(tokens) +
                 " H=" + std::to_string(b.heads) + " D=" + std::to_string(b.head_dim),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(tokens * row)), rng, -8, 8, !perf);
    fill_random(d.add_in<T>(size_t(tokens * row)), rng, -8, 8, !perf);
    // The multipliers come before the index arrays here, as inputs 2 and 3, unlike in
    // add_store_kv, where they are last.
    fill_random(d.add_in<float>(size_t(row)), rng, 0.5, 40, !perf);
    fill_random(d.add_in<float>(size_t(row)), rng, 0.5, 40, !perf);
    copy_into(d.add_in<int>(pl.lod.size()), pl.lod);
    copy_into(d.add_in<int>(pl.offset.size()), pl.offset);
    d.add_out<signed char>(size_t(cache));
    d.add_out<signed char>(size_t(cache));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::store_cache_quant<T>(
        ctx, static_cast<const T*>(in[0]), static_cast<const T*>(in[1]),
        static_cast<signed char*>(out[0]), static_cast<signed char*>(out[1]),
        static_cast<const float*>(in[2]), static_cast<const float*>(in[3]),
        static_cast<const int*>(in[4]), static_cast<const int*>(in[5]), batch, b.max_seq_len,
        b.heads, b.head_dim);
  };
  // The added 1 is the single byte of each int8 element written.
  c.bytes = double(tokens - b.first) * double(row) * 2 * double(sizeof(T) + 1);
  add(std::move(c));
}

// The opposite direction to add_store_kv: the contiguous cache is the input and the packed rows
// are the output.
template <class TC, class T>
void add_load(const Batch& b, bool perf = false, LoadScales scales = LoadScales::awkward) {
  const Places pl = places_of(b, true);
  const int64_t batch = int64_t(b.lens.size());
  const int64_t token_num = pl.lod.back() + b.spare_rows;
  const int64_t row = b.heads * b.head_dim;
  const int64_t cache = pl.slots * b.max_seq_len * row;
  Case c{.op = "load_kv_cache",
         .types = tname(nm<TC>(), nm<T>(), "int"),
         .size = "batch=" + std::to_string(batch) + " tokens=" + std::to_string(token_num) +
                 " H=" + std::to_string(b.heads) + " D=" + std::to_string(b.head_dim) +
                 scales_text(scales),
         .perf = perf};
  configure_load_scales(c, scales);
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    // The bounds cover every int8 code; the same bounds serve the caches of 16-bit floats.
    fill_random(d.add_in<TC>(size_t(cache)), rng, -128, 127, !perf);
    copy_into(d.add_in<int>(pl.slot.size()), pl.slot);
    copy_into(d.add_in<int>(pl.offset.size()), pl.offset);
    copy_into(d.add_in<int>(pl.lod.size()), pl.lod);
    fill_load_scales(d.add_in<float>(size_t(row)), rng, scales, perf);
    // The output has room for all token_num rows, including those before first and the spare ones,
    // which no sequence fills.
    d.add_out<T>(size_t(token_num * row));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::load_kv_cache<TC, T, int>(
        ctx, static_cast<const TC*>(in[0]), static_cast<T*>(out[0]),
        static_cast<const int*>(in[1]), static_cast<const int*>(in[2]),
        static_cast<const int*>(in[3]), static_cast<const float*>(in[4]), token_num, batch,
        pl.slots, b.max_seq_len, b.heads, b.head_dim);
  };
  c.bytes = double(pl.lod.back() - b.first) * double(row) * double(sizeof(T) + sizeof(TC));
  add(std::move(c));
}

// The offsets and positions are passed as VectorParam views instead of case inputs, so the only
// input is x and the only output is the cache.
template <class T, class TID>
void add_copycache(const Batch& b, const std::string& layout, int64_t fixed_len,
                   bool perf = false) {
  const Places pl = places_of(b, false);
  const int64_t batch = int64_t(b.lens.size());
  const int64_t row = b.heads * b.head_dim;
  // A fixed_len above 0 means padded input, with fixed_len rows for each sequence; 0 means packed
  // rows. For five sequences of 16 rows in all and first = 2, a fixed_len of 7 gives 35 rows and 0
  // gives 18.
  const int64_t rows = fixed_len > 0 ? batch * fixed_len : pl.lod.back();
  // The views need elements of type TID, so the int arrays are converted here. The lambda captures
  // these vectors by copy, which keeps the views in run valid.
  const std::vector<TID> lods(pl.lod.begin(), pl.lod.end());
  const std::vector<TID> offsets(pl.offset.begin(), pl.offset.end());
  Case c{.op = "copycache",
         .types = tname(nm<T>(), nm<TID>(), layout.c_str()),
         .size = "batch=" + std::to_string(batch) + " tokens=" + std::to_string(pl.lod.back()) +
                 " H=" + std::to_string(b.heads) + " D=" + std::to_string(b.head_dim) +
                 " fixed_len=" + std::to_string(fixed_len),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(rows * row)), rng, -4, 4, !perf);
    // One size fits both layouts, since they order the same dimensions differently.
    d.add_out<T>(size_t(batch * b.max_seq_len * row));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const VectorParam<TID> x_lods{lods.data(), int64_t(lods.size()), nullptr};
    const VectorParam<TID> offset{offsets.data(), int64_t(offsets.size()), nullptr};
    return infer_ops::copycache<T, TID>(ctx, static_cast<const T*>(in[0]),
                                        static_cast<T*>(out[0]), x_lods, offset, batch,
                                        b.max_seq_len, b.heads, b.head_dim, fixed_len, layout);
  };
  c.bytes = double(pl.lod.back() - b.first) * double(row) * sizeof(T) * 2;
  add(std::move(c));
}

// Holds an empty sequence in the middle, a first offset above 0 and rows past the last sequence,
// so a path that assumes gapless data starting at row 0 gives a different result.
const Batch kSmall{.lens = {3, 0, 5, 1, 7}, .heads = 3, .head_dim = 64, .max_seq_len = 9,
                   .first = 2, .spare_rows = 2};
// The smallest batch: one sequence that fills its slot completely, so its offset is 0.
const Batch kOne{.lens = {4}, .heads = 1, .head_dim = 128, .max_seq_len = 4};
// Heads of 37 channels: every vector row body ends in its scalar tail.
const Batch kOdd{.lens = {2, 0, 3}, .heads = 2, .head_dim = 37, .max_seq_len = 5};
// Over 8 MiB of cache rows: the stores stream them past the caches.
const Batch kStreamed{.lens = {2048, 0, 1999, 97}, .heads = 8, .head_dim = 128,
                      .max_seq_len = 2048};
// A load of 8 MiB of output and more streams it: rows of 400 bytes,
// a quarter of them on a line boundary, each with a tail past its lines.
const Batch kStreamedLoad{.lens = {1500, 0, 1201, 33}, .heads = 12, .head_dim = 200,
                          .max_seq_len = 1500};
// Enough rows for an invocation of one cluster to convert many per head,
// heads of 72 channels (a tail past the vectors).
const Batch kLoadRows{.lens = {300, 0, 257, 31}, .heads = 2, .head_dim = 72, .max_seq_len = 300,
                      .first = 3};
// Each of the 16 sequences fills its slot, so all offsets are 0 and the packed rows number 8192.
Batch perf_batch(int64_t heads) {
  return {.lens = std::vector<int>(16, 512), .heads = heads, .head_dim = 128,
          .max_seq_len = 512};
}

// Six cases on kSmall, from three scale settings with and without values, plus one on kOne with
// both scales.
template <class T, class TC>
void add_store_pair() {
  for (Scales s : {Scales::None, Scales::Key, Scales::Both})
    for (bool values : {true, false}) add_store_kv<T, TC>(kSmall, s, values);
  add_store_kv<T, TC>(kOne, Scales::Both, true);
}

}  // namespace

OPCHECK_CASES(seq_cache) {
  // The latent-attention cache write, every instantiation.
#define MLA_TYPES(T)                                     \
  add_mla<T, int, long>(37, 24, 8, 16, 4);               \
  add_mla<T, int, long long>(37, 24, 8, 16, 4);          \
  add_mla<T, long, long>(20, 40, 24, 8, 3);              \
  add_mla<T, long long, long long>(9, 5, 3, 64, 1);
  // Each line adds four cases, one for each pair of id and size types listed in the macro. Their
  // token counts of 37, 20 and 9 fit the 64, 24 and 64 rows of their caches.
  MLA_TYPES(float)
  MLA_TYPES(float16)
  MLA_TYPES(bfloat16)
  MLA_TYPES(signed char)
#undef MLA_TYPES
  for (bool fused : {false, true}) {
    // The longest sequence must fit in max_blocks blocks: 33 tokens need three blocks of 16, the
    // last holding a single row.
    add_gather<float16>({5, 0, 17, 33}, 24, 8, 16, 3, fused);
    // 16 tokens fill two blocks of 8 exactly, and the batch ends with an empty sequence.
    add_gather<bfloat16>({1, 16, 0}, 40, 24, 8, 2, fused);
    add_gather<float>({64, 3}, 16, 4, 64, 1, fused);
  }
  add_store_pair<float16, float16>();
  add_store_pair<bfloat16, bfloat16>();
  add_store_pair<float16, signed char>();
  add_store_pair<bfloat16, signed char>();
  // These stay ordinary cases (perf is left false), so the large batches also get the awkward
  // values.
  add_store_kv<float16, float16>(kStreamed, Scales::None, true);
  add_store_kv<bfloat16, signed char>(kStreamed, Scales::Both, true);
  add_store_quant<float16>(kStreamed);
  // Streamed loads: rows of whole lines (kStreamed) and with tails.
  add_load<signed char, float16>(kStreamed);
  add_load<signed char, bfloat16>(kStreamedLoad);
  add_load<float16, float16>(kStreamed);
  add_load<bfloat16, bfloat16>(kStreamedLoad);
  // 8192 / 16 * 2 is 1024 blocks, or 16384 rows for 8192 tokens. As perf is false, every seventh
  // token still goes without a slot.
  add_mla<float16, int, long>(8192, 512, 64, 16, 8192 / 16 * 2);  // streamed rows
  // int8 loads whose scales let the device leave lines out of the
  // conversion.
  for (const Batch& b : {kLoadRows, kOdd})
    for (LoadScales k : {LoadScales::finite, LoadScales::below_normal, LoadScales::tiny,
                         LoadScales::with_infinities}) {
      add_load<signed char, float16>(b, false, k);
      add_load<signed char, bfloat16>(b, false, k);
    }
  for (const Batch& b : {kSmall, kOne, kOdd}) {
    add_store_quant<float16>(b);
    add_store_quant<float>(b);
    add_store_quant<bfloat16>(b);
    add_load<float16, float16>(b);
    add_load<signed char, float16>(b);
    add_load<bfloat16, bfloat16>(b);
    add_load<signed char, bfloat16>(b);
  }
  for (const char* layout : {"BLHD", "BHLD"}) {
    // 0 selects packed input. 7 is the longest length in kSmall, so that sequence has no padding
    // while the shorter ones do.
    for (int64_t fixed : {0, 7}) {
      add_copycache<float16, int>(kSmall, layout, fixed);
      add_copycache<float16, long>(kSmall, layout, fixed);
      add_copycache<float, int>(kSmall, layout, fixed);
      add_copycache<float, long>(kSmall, layout, fixed);
    }
  }

  // The performance report's sizes.
  for (int64_t bs : {16, 64}) {
    // Twice as many rows as tokens at either block size: 1024 blocks of 16 and 256 blocks of 64
    // both make 16384 rows.
    add_mla<float16, int, long>(8192, 512, 64, bs, 8192 / bs * 2, true);
    add_mla<bfloat16, long, long>(8192, 512, 64, bs, 8192 / bs * 2, true);
    add_mla<float, int, long>(8192, 512, 64, bs, 8192 / bs * 2, true);
    add_mla<signed char, int, long>(8192, 512, 64, bs, 8192 / bs * 2, true);
    const std::vector<int> lens(16, 512);
    for (bool fused : {false, true}) {
      // 512 / bs gives 32 or 8 blocks, exactly what a sequence of 512 tokens fills, so no table
      // entry goes unread.
      add_gather<float16>(lens, 512, 64, bs, 512 / bs, fused, true);
      add_gather<bfloat16>(lens, 512, 64, bs, 512 / bs, fused, true);
      add_gather<float>(lens, 512, 64, bs, 512 / bs, fused, true);
    }
  }
  for (int64_t heads : {8, 32}) {
    const Batch b = perf_batch(heads);
    // The final true marks a performance case, which also turns the awkward values off.
    add_store_kv<float16, float16>(b, Scales::None, true, true);
    add_store_kv<bfloat16, bfloat16>(b, Scales::None, true, true);
    add_store_kv<float16, signed char>(b, Scales::Both, true, true);
    add_store_kv<bfloat16, signed char>(b, Scales::Both, true, true);
    add_store_quant<float16>(b, true);
    add_store_quant<float>(b, true);
    add_store_quant<bfloat16>(b, true);
    add_load<float16, float16>(b, true);
    add_load<bfloat16, bfloat16>(b, true);
    add_load<signed char, float16>(b, true);
    add_load<signed char, bfloat16>(b, true);
    for (const char* layout : {"BLHD", "BHLD"}) {
      add_copycache<float16, int>(b, layout, 0, true);
      add_copycache<float, long>(b, layout, 0, true);
    }
  }
}
