// Cases of the paged key/value-cache operators for the device-versus-host
// comparison and opcheck. Slots name blocks of a permutation of twice as many
// blocks as the tokens fill, so writes land scattered over the caches; the
// quick cases also leave tokens out (negative slots) and carry the awkward
// values (NaN, infinities, signed zeros, subnormals) in their rows.
#include <algorithm>
#include <memory>
#include <numeric>

#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/paged_cache.h"
#include "load_scales.cases.h"

namespace {

using namespace opcheck;
using infer_ops::fw::type_name;
using quarn::ryx::api::VectorParam;

// Sizes of one slot-mapped case. Brace lists fill the fields by position, so a value head size
// needs the perf flag written out before it, as in {37, 3, 24, 16, false, 40}.
struct Shape {
  int64_t tokens, heads, head_dim, block_size;
  bool perf = false;
  int64_t v_head_dim = 0;  // 0: head_dim
  int64_t vd() const { return v_head_dim ? v_head_dim : head_dim; }
  // Rounds the tokens up to whole blocks, then doubles: 37 tokens in blocks of 16 fill 3 blocks,
  // so the cache gets 6.
  int64_t blocks() const { return 2 * ((tokens + block_size - 1) / block_size); }
  std::string text() const {
    return "tokens=" + std::to_string(tokens) + " heads=" + std::to_string(heads) +
           " head_dim=" + std::to_string(head_dim) +
           (v_head_dim ? "/" + std::to_string(v_head_dim) : "") +
           " block=" + std::to_string(block_size);
  }
};

// Token t's slot: its position in a block of a seeded permutation of the
// cache's blocks; with `skips`, one token in eleven is left out.
template <class TID>
void fill_slots(std::span<TID> slots, const Shape& s, std::mt19937_64& rng, bool skips) {
  // Shuffling all the blocks and using the first half leaves the unused blocks scattered between
  // the written ones, where a stray write changes a row that no token owns.
  std::vector<int64_t> perm(size_t(s.blocks()));
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);
  // With blocks of 16, token 20 is entry 4 of its second block; if perm[1] is 5, its slot is 5 *
  // 16 + 4 = 84. Distinct blocks keep the slots distinct, so no two tokens write the same row and
  // the order of the writes cannot matter.
  for (int64_t t = 0; t < s.tokens; ++t)
    slots[size_t(t)] = TID(perm[size_t(t / s.block_size)] * s.block_size + t % s.block_size);
  // Tokens 3, 14 and 25 get -1, -3 and -2, so the cases cover several negative values and not just
  // -1. Starting at 3 lets even the shape of 5 tokens leave one out.
  if (skips)
    for (int64_t t = 3; t < s.tokens; t += 11) slots[size_t(t)] = TID(-1 - t % 3);
}

// {64, 8, 128, 16, 96} is a decoding step: no more rows than invocations, so
// each invocation takes one token's rows whole, in widths of whole lines.
std::vector<Shape> slot_shapes() {
  // The first shape has value heads of 40 against key heads of 24, so a mix-up of the two sizes
  // shows. The shape {5, 1, 13, 1} has blocks of a single token, where the slot is the block
  // number itself.
  return {{37, 3, 24, 16, false, 40}, {200, 8, 128, 16}, {129, 2, 64, 64},
          {5, 1, 13, 1},              {64, 8, 128, 16, false, 96},
          {8192, 8, 128, 16, true},   {8192, 32, 128, 16, true},
          {8192, 8, 128, 64, true},   {8192, 32, 128, 64, true}};
}

// reshape_and_cache and reshape_and_cache_cast.
template <class T, class TC, class TID>
void add_slot_write(const Shape& s) {
  // Differing element types select the cast operator. The label below spells out float16 for any
  // cast, so an instantiation with another target type would need that text changed too.
  const bool cast = !std::is_same_v<T, TC>;
  Case c{.op = cast ? "reshape_and_cache_cast" : "reshape_and_cache",
         .types = std::string(type_name<T>()) + (cast ? "->float16" : "") + "," +
                  (sizeof(TID) == 8 ? "int64" : "int32"),
         .size = s.text(),
         .perf = s.perf};
  const int64_t kn = s.tokens * s.heads * s.head_dim, vn = s.tokens * s.heads * s.vd();
  // The lambdas capture by copy, which copies the Shape behind the reference s. They move into the
  // case with it and must not depend on the caller's loop variable.
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(kn)), rng, -4, 4, !s.perf);
    fill_random(d.add_in<T>(size_t(vn)), rng, -4, 4, !s.perf);
    // The order of the add_in and add_out calls fixes the indices that run uses: keys, values and
    // slots are in[0] to in[2], the two caches out[0] and out[1]. Reordering them here means
    // changing run as well.
    fill_slots(d.add_in<TID>(size_t(s.tokens)), s, rng, !s.perf);
    // Caches are laid out block, head, position in the block, channel. By slot_row in
    // paged_host.h, slot 84 with 3 heads and blocks of 16 puts head 2 in row (5 * 3 + 2) * 16 + 4
    // = 276, of 6 * 3 * 16 = 288 rows.
    d.add_out<TC>(size_t(s.blocks() * s.heads * s.block_size * s.head_dim));
    d.add_out<TC>(size_t(s.blocks() * s.heads * s.block_size * s.vd()));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    auto* slots = static_cast<TID*>(in[2]);
    // The branch is taken at compile time, so the cast operator is not instantiated for equal
    // types, nor the plain one for differing types.
    if constexpr (std::is_same_v<T, TC>)
      return infer_ops::reshape_and_cache<T, TID>(
          ctx, static_cast<const T*>(in[0]), static_cast<const T*>(in[1]),
          static_cast<T*>(out[0]), static_cast<T*>(out[1]), slots, s.tokens, s.blocks(),
          s.heads, s.head_dim, s.vd(), s.block_size);
    else
      return infer_ops::reshape_and_cache_cast<T, TC, TID>(
          ctx, static_cast<const T*>(in[0]), static_cast<const T*>(in[1]),
          static_cast<TC*>(out[0]), static_cast<TC*>(out[1]), slots, s.tokens, s.blocks(),
          s.heads, s.head_dim, s.vd(), s.block_size);
  };
  // Counts each element once as read and once as written, plus the slot list. For float16, 8192
  // tokens, 8 heads and 128 channels for keys and values alike make 64 MiB, and int32 slots add 32
  // KiB. Tokens left out in quick cases are still counted.
  c.bytes = double(kn + vn) * double(sizeof(T) + sizeof(TC)) + double(s.tokens * sizeof(TID));
  add(std::move(c));
}

// MODE is a template argument of the operator and also decides how many bounds a case needs: one
// per head in mode 0, twelve otherwise.
template <class T, int MODE>
void add_quant(const Shape& s) {
  Case c{.op = "reshape_and_cache_quant",
         .types = std::string(type_name<T>()) + ",int8,mode" + std::to_string(MODE),
         .size = s.text(),
         .perf = s.perf};
  const int64_t kn = s.tokens * s.heads * s.head_dim, vn = s.tokens * s.heads * s.vd();
  // The lists made below never hold fewer than 12 floats, the _max_ptr_size that configure sets.
  // In mode 0, 3 heads still get 12 entries, while 32 heads get 32. Raising the size in configure
  // means raising both the 12 here and the ones in make.
  const int64_t nmax = MODE == 0 ? s.heads : 12;
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(kn)), rng, -4, 4, !s.perf);
    fill_random(d.add_in<T>(size_t(vn)), rng, -4, 4, !s.perf);
    fill_slots(d.add_in<int32_t>(size_t(s.tokens)), s, rng, !s.perf);
    // Bounds near the rows' maxima, some negative, so codes cover the range.
    fill_random(d.add_in<float>(size_t(std::max<int64_t>(nmax, 12))), rng, -5, 5, false);
    // The last argument is false in quick cases too, so the bounds stay ordinary numbers while the
    // rows carry the awkward ones.
    fill_random(d.add_in<float>(size_t(std::max<int64_t>(nmax, 12))), rng, -5, 5, false);
    d.add_out<signed char>(size_t(s.blocks() * s.heads * s.block_size * s.head_dim));
    d.add_out<signed char>(size_t(s.blocks() * s.heads * s.block_size * s.vd()));
  };
  c.configure = [](Context* ctx) { ctx->_max_ptr_size = 12; };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    // This operator is not told the number of blocks, unlike reshape_and_cache, so the caches'
    // sizes in make and the slots from fill_slots must agree by themselves.
    return infer_ops::reshape_and_cache_quant<T, int8_t, MODE>(
        ctx, static_cast<const T*>(in[0]), static_cast<const T*>(in[1]),
        static_cast<int8_t*>(out[0]), static_cast<int8_t*>(out[1]), static_cast<int32_t*>(in[2]),
        static_cast<float*>(in[3]), static_cast<float*>(in[4]), s.tokens, s.heads, s.head_dim,
        s.vd(), s.block_size);
  };
  c.bytes = double(kn + vn) * double(sizeof(T) + 1) + double(s.tokens * 4);
  add(std::move(c));
}

// store_paged_kv_cache; scales: 0 none, 1 keys only, 2 both.
template <class T, class TC>
void add_store(const Shape& s, int scales) {
  Case c{.op = "store_paged_kv_cache",
         .types = std::string(type_name<T>()) + "->" + type_name<TC>() +
                  (scales == 0 ? "" : scales == 1 ? ",key_scale" : ",scales"),
         .size = s.text(),
         .perf = s.perf};
  // One count serves keys and values, as the operator takes a single head size. A Shape with its
  // own v_head_dim does not belong here: its label would show a size that the data does not have.
  const int64_t n = s.tokens * s.heads * s.head_dim;
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    // Wide values, so the no-scale int8 rule wraps and truncates.
    fill_random(d.add_in<T>(size_t(n)), rng, -300, 300, !s.perf);
    fill_random(d.add_in<T>(size_t(n)), rng, -300, 300, !s.perf);
    fill_slots(d.add_in<int32_t>(size_t(s.tokens)), s, rng, !s.perf);
    // Both scale lists are made whatever `scales` says. This keeps the input indices fixed and the
    // random draws the same for all three variants; run then passes null for a list that is not
    // wanted.
    fill_random(d.add_in<float>(size_t(s.heads * s.head_dim)), rng, -0.6, 0.6, !s.perf);
    fill_random(d.add_in<float>(size_t(s.heads * s.head_dim)), rng, -0.6, 0.6, !s.perf);
    d.add_out<TC>(size_t(s.blocks() * s.heads * s.block_size * s.head_dim));
    d.add_out<TC>(size_t(s.blocks() * s.heads * s.block_size * s.head_dim));
  };
  // The thresholds nest: 1 passes the key scales alone, 2 passes both lists, and 0 leaves both
  // null.
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::store_paged_kv_cache<T, TC>(
        ctx, static_cast<const T*>(in[0]), static_cast<const T*>(in[1]),
        static_cast<TC*>(out[0]), static_cast<TC*>(out[1]), static_cast<int32_t*>(in[2]),
        scales >= 1 ? static_cast<float*>(in[3]) : nullptr,
        scales >= 2 ? static_cast<float*>(in[4]) : nullptr, s.tokens, s.heads, s.head_dim,
        s.blocks(), s.block_size);
  };
  c.bytes = double(2 * n) * double(sizeof(T) + sizeof(TC)) + double(s.tokens * 4);
  add(std::move(c));
}

// The cache type comes first here, the reverse of add_store, following the direction of the data:
// add_load<signed char, float16> reads int8 codes and writes float16 rows.
template <class TC, class T>
void add_load(const Shape& s, LoadScales scales = LoadScales::awkward) {
  Case c{.op = "load_paged_kv_cache",
         .types = std::string(type_name<TC>()) + "->" + type_name<T>(),
         .size = s.text() + scales_text(scales),
         .perf = s.perf};
  // The scale kind has to reach three places together: the size text, this setting of the case,
  // and the fill in make.
  configure_load_scales(c, scales);
  const int64_t n = s.tokens * s.heads * s.head_dim;
  const int64_t cache = s.blocks() * s.heads * s.block_size * s.head_dim;
  // The cache is an input here and is filled whole, unused blocks included, so a read from a wrong
  // row brings back other data. The slots are in[1] and not in[2] as in the writes.
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<TC>(size_t(cache)), rng, -127, 127, !s.perf);
    fill_slots(d.add_in<int32_t>(size_t(s.tokens)), s, rng, !s.perf);
    fill_load_scales(d.add_in<float>(size_t(s.heads * s.head_dim)), rng, scales, s.perf);
    d.add_out<T>(size_t(n));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::load_paged_kv_cache<TC, T, int32_t>(
        ctx, static_cast<const TC*>(in[0]), static_cast<T*>(out[0]),
        static_cast<int32_t*>(in[1]), static_cast<float*>(in[2]), s.tokens, s.heads, s.head_dim,
        s.blocks(), s.block_size);
  };
  // Counts the rows of the tokens, not the whole cache, which is at least twice as large.
  c.bytes = double(n) * double(sizeof(T) + sizeof(TC)) + double(s.tokens * 4);
  add(std::move(c));
}

// shared: every layer's pointers name the same two caches (the perf rows'
// layers would not fit in memory otherwise; the copies are the same).
template <class T>
void add_copy_blocks(int64_t layers, int64_t pairs, int64_t numel, bool perf, bool shared = false) {
  Case c{.op = "qelm_copy_blocks",
         .types = type_name<T>(),
         .size = "layers=" + std::to_string(layers) + " pairs=" + std::to_string(pairs) +
                 " block=" + std::to_string(numel) + (shared ? " shared" : ""),
         .perf = perf};
  // One block for each source and one for each destination: 5 pairs use 10 blocks.
  const int64_t blocks = 2 * pairs;
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto map = d.add_in<int32_t>(size_t(2 * pairs + 1));  // an odd last entry, ignored
    std::vector<int32_t> perm(static_cast<size_t>(blocks));
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    // The first half of the permutation gives sources and the second half destinations, so no
    // block is both until the chain below is made. With the chain, pair 2 reads what pair 0 wrote:
    // waves() in qelm_copy_blocks.cpp puts it in wave 1 after wave 0, and running them in the
    // other order would leave different data.
    for (int64_t j = 0; j < pairs; ++j) {
      map[size_t(2 * j)] = perm[size_t(j)];
      map[size_t(2 * j + 1)] = perm[size_t(pairs + j)];
    }
    // Chains in the quick cases: a later pair copies an earlier destination.
    if (!perf && pairs >= 3) map[4] = map[1];
    // With 5 pairs this is 15, outside the 10 blocks. The operator halves the mapping length, 11 /
    // 2 = 5 pairs, and so never checks or copies this entry; reading it as a block id would fail
    // the call.
    map[size_t(2 * pairs)] = int32_t(blocks + 5);
    // The operator works in place, so the caches are outputs that need contents beforehand. They
    // alternate key, value by layer. For 32 layers of 512 blocks of 262144 float16 values, a cache
    // takes 256 MiB: sharing needs two of them, 512 MiB, in place of 16 GiB.
    for (int64_t l = 0; l < (shared ? 2 : 2 * layers); ++l) {
      auto cache = d.add_out<T>(size_t(blocks * numel));
      fill_random(cache, rng, -4, 4, !perf);
    }
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    std::vector<T*> kc, vc;
    // The vectors need one entry per layer even when shared, as the operator compares their sizes
    // with the layer count. Shared layers repeat the same destinations, so on RYX3 each layer of a
    // perf row lands in a wave of its own: 32 waves of 512 copies.
    for (int64_t l = 0; l < layers; ++l) {
      kc.push_back(static_cast<T*>(out[shared ? 0 : size_t(2 * l)]));
      vc.push_back(static_cast<T*>(out[shared ? 1 : size_t(2 * l + 1)]));
    }
    return infer_ops::qelm_copy_blocks<T>(ctx, kc, vc, static_cast<int32_t*>(in[0]), blocks,
                                          2 * pairs + 1, layers, numel);
  };
  // The first 2 stands for the key and value caches, the 2.0 for reading and writing each block.
  c.bytes = double(2 * layers * pairs * numel) * 2.0 * sizeof(T);
  add(std::move(c));
}

template <class T>
void add_transpose(bool encoder, int64_t batch, int64_t heads, int64_t max_len, int64_t head_dim,
                   int64_t tbs, bool perf) {
  Case c{.op = encoder ? "transpose_cache_encoder" : "transpose_cache_decoder",
         .types = type_name<T>(),
         .size = "batch=" + std::to_string(batch) + " heads=" + std::to_string(heads) +
                 " max_len=" + std::to_string(max_len) + " head_dim=" + std::to_string(head_dim) +
                 " tile=" + std::to_string(tbs),
         .perf = perf};
  // Three rows more than the batch, so some rows of the buffer belong to no sequence and must come
  // out unchanged.
  const int64_t max_batch = batch + 3;
  // make fills these lists and run reads them. Capturing plain vectors would give each lambda its
  // own copy and leave run with empty lists, so both hold the same ones through a shared pointer.
  auto lens = std::make_shared<std::vector<int>>();
  auto rows = std::make_shared<std::vector<int>>();
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    // Clearing first lets make be called again without adding to the lists of an earlier call.
    lens->clear();
    rows->clear();
    std::vector<int> perm(static_cast<size_t>(max_batch));
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    for (int64_t i = 0; i < batch; ++i) {
      // Quick lengths run from 0 to max_len, but every seventh sequence, from the first on, is
      // shifted down to between -max_len and 0, so empty and negative lengths occur.
      int len;
      if (perf) len = int(encoder ? max_len : max_len - (i % 2) * tbs);
      else len = int(rng() % uint64_t(max_len + 1)) - (i % 7 == 0 ? int(max_len) : 0);
      // For the decoder, even sequences are drawn again as whole numbers of tiles: max_len 48 with
      // tiles of 16 gives 16, 32 or 48. This must follow the general draw, which it replaces;
      // sequence 7 keeps its length of zero or less.
      if (!perf && !encoder && i % 2 == 0) len = int(tbs * int64_t(1 + rng() % uint64_t(max_len / tbs)));
      lens->push_back(len);
      // Rows come from a permutation, so no two sequences transpose the same row, which in place
      // would depend on their order.
      rows->push_back(perm[size_t(i)]);
    }
    fill_random(d.add_out<T>(size_t(max_batch * heads * max_len * head_dim)), rng, -4, 4, !perf);
  };
  c.run = [=](Context* ctx, const Pointers&, const Pointers& out) {
    // Built at each run and not captured, since the vectors' data pointers are settled only once
    // make has filled them.
    const VectorParam<int> l{lens->data(), int64_t(lens->size()), nullptr};
    const VectorParam<int> r{rows->data(), int64_t(rows->size()), nullptr};
    auto* v = static_cast<T*>(out[0]);
    return encoder ? infer_ops::transpose_cache_encoder<T, int>(ctx, v, nullptr, l, r, batch,
                                                                max_len, heads, head_dim,
                                                                max_batch, 16, 1, tbs)
                   : infer_ops::transpose_cache_decoder<T, int>(ctx, v, nullptr, l, r, batch,
                                                                max_len, heads, head_dim,
                                                                max_batch, 16, 1, tbs);
  };
  // Every selected tile read and written once.
  c.bytes = encoder ? double(batch * heads * (max_len - max_len % tbs) * head_dim) * 2 * sizeof(T)
                    : -1;
  // Decoder cases carry -1 in place of a byte count, and their quick ones are marked untimed as
  // well.
  if (!encoder) c.untimed = !perf;
  add(std::move(c));
}

// reshape_and_cached_lod: sequences of seeded lengths at seeded starts of
// seeded block-table rows, with the maxima kept when `maxima`.
template <class TC>
void add_lod(int64_t batch, int64_t heads, int64_t head_dim, int64_t block_size, bool bhld,
             bool maxima, bool perf, int max_len = 40, double scale_lo = 1) {
  Case c{.op = "reshape_and_cached_lod",
         .types = std::string("float16->") + type_name<TC>() + (bhld ? ",BHLD" : ",BLHD") +
                  (maxima ? ",maxima" : ""),
         .size = "batch=" + std::to_string(batch) + " heads=" + std::to_string(heads) +
                 " head_dim=" + std::to_string(head_dim) + " block=" +
                 std::to_string(block_size),
         .perf = perf};
  const int64_t max_batch = batch + 2;
  // A start is below max_len and a length at most max_len, so a sequence ends within 2 * max_len
  // positions. For 40 and blocks of 16 that is 5 blocks, plus one to spare: 96 positions for at
  // most 39 + 40 = 79.
  const int64_t mbps = (2 * max_len + block_size - 1) / block_size + 1;
  const int64_t blocks = max_batch * mbps;
  struct Lists {
    std::vector<int> lod, start, rows;
  };
  auto lists = std::make_shared<Lists>();
  // Matches the four floats per maximum made below: 4 * max_batch for outputs 2 and 3, and 4 for
  // outputs 4 and 5. The numbers must change together.
  c.configure = [](Context* ctx) { ctx->_max_ptr_size = 4; };
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    Lists& L = *lists;
    L = {};
    // The offsets start at 0 and gain one entry per sequence, batch + 1 in all; sequence m has the
    // rows from lod[m] up to lod[m + 1].
    L.lod.push_back(0);
    std::vector<int> perm(static_cast<size_t>(max_batch));
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    for (int64_t m = 0; m < batch; ++m) {
      const int len = perf ? max_len : int(rng() % uint64_t(max_len + 1));
      L.lod.push_back(L.lod.back() + len);
      L.start.push_back(perf ? 0 : int(rng() % uint64_t(max_len)));
      L.rows.push_back(perm[size_t(m)]);
    }
    // All the quick lengths can be drawn as 0. The inputs then still get one token's rows, so
    // their buffers are not empty.
    const int64_t total = L.lod.back();
    fill_random(d.add_in<float16>(size_t(std::max<int64_t>(total, 1) * heads * head_dim)), rng,
                -4, 4, !perf);
    fill_random(d.add_in<float16>(size_t(std::max<int64_t>(total, 1) * heads * head_dim)), rng,
                -4, 4, !perf);
    // The table is a permutation of all block ids, so each block belongs to exactly one entry and
    // sequences cannot overwrite each other.
    auto table = d.add_in<int>(size_t(max_batch * mbps));
    std::vector<int> ids(static_cast<size_t>(blocks));
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), rng);
    std::copy(ids.begin(), ids.end(), table.begin());
    fill_random(d.add_in<float>(size_t(heads)), rng, scale_lo, 5, false);
    fill_random(d.add_in<float>(size_t(heads)), rng, scale_lo, 5, false);
    d.add_out<TC>(size_t(blocks * heads * block_size * head_dim));
    d.add_out<TC>(size_t(blocks * heads * block_size * head_dim));
    // The maxima per table row start from values of 0 to 3, so an earlier maximum may exceed the
    // new rows or fall below them. All four buffers exist even without `maxima`; run passes null
    // for them then.
    for (int i = 0; i < 2; ++i) fill_random(d.add_out<float>(size_t(4 * max_batch)), rng, 0, 3, false);
    for (int i = 0; i < 2; ++i) d.add_out<float>(4);
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const Lists& L = *lists;
    const VectorParam<int> lod{L.lod.data(), int64_t(L.lod.size()), nullptr};
    const VectorParam<int> start{L.start.data(), int64_t(L.start.size()), nullptr};
    const VectorParam<int> rows{L.rows.data(), int64_t(L.rows.size()), nullptr};
    auto f = [&](size_t i) { return static_cast<float*>(out[i]); };
    return infer_ops::reshape_and_cached_lod<float16, TC, int>(
        ctx, static_cast<const float16*>(in[0]), static_cast<const float16*>(in[1]),
        static_cast<TC*>(out[0]), static_cast<TC*>(out[1]), static_cast<const int*>(in[2]), lod,
        start, rows, batch, heads, head_dim, max_batch, block_size, mbps,
        bhld ? "BHLD" : "BLHD", "HLD", static_cast<const float*>(in[3]),
        static_cast<const float*>(in[4]), maxima ? f(2) : nullptr, maxima ? f(3) : nullptr,
        maxima ? f(4) : nullptr, maxima ? f(5) : nullptr);
  };
  // Assumes max_len for each sequence. That is exact for perf cases, and an upper bound for quick
  // ones, whose lengths are random.
  c.bytes = double(batch * max_len * heads * head_dim) * 2 * double(2 + sizeof(TC));
  add(std::move(c));
}

template <class T>
void add_static(int64_t batch, int64_t heads, int64_t head_dim, int64_t block_size,
                int64_t max_seq_len, bool with_lod, bool perf) {
  Case c{.op = "cache_quant_static",
         .types = std::string(type_name<T>()) + (with_lod ? ",lod" : ""),
         .size = "batch=" + std::to_string(batch) + " heads=" + std::to_string(heads) +
                 " head_dim=" + std::to_string(head_dim) + " block=" +
                 std::to_string(block_size) + " max_len=" + std::to_string(max_seq_len),
         .perf = perf};
  // With a lod each sequence has a single block, so callers must pass a max_seq_len no larger than
  // block_size. Without one, the length is rounded up to whole blocks.
  const int64_t mbps = with_lod ? 1 : (max_seq_len + block_size - 1) / block_size;
  const int64_t max_batch = batch + 1;
  const int64_t cache = heads * head_dim * max_batch * block_size * mbps;
  auto lod = std::make_shared<std::vector<int>>();
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(cache)), rng, -300, 300, !perf);
    fill_random(d.add_in<T>(size_t(cache)), rng, -300, 300, !perf);
    fill_random(d.add_in<float>(size_t(heads * head_dim)), rng, -1, 1, !perf);
    fill_random(d.add_in<float>(size_t(heads * head_dim)), rng, -1, 1, !perf);
    auto table = d.add_in<int>(size_t(batch * mbps));
    // Ids are drawn from the blocks of batch + 1 sequences but the table takes those of batch, so
    // one sequence's worth of blocks is named by no entry.
    std::vector<int> ids(static_cast<size_t>(max_batch * mbps));
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), rng);
    std::copy(ids.begin(), ids.begin() + batch * mbps, table.begin());
    // For 4 sequences of 5 blocks this is entry 7, the third of sequence 1, which leaves it two
    // blocks. The condition mbps > 2 keeps the index inside that sequence's own row; the next line
    // marks entry 15, the first of the last sequence.
    if (!perf && !with_lod && mbps > 2) table[size_t(mbps + 2)] = -1;  // sequence 1 ends early
    if (!perf && !with_lod) table[size_t((batch - 1) * mbps)] = -1;      // the last has none
    lod->clear();
    if (with_lod) {
      lod->push_back(0);
      for (int64_t b = 0; b < batch; ++b)
        lod->push_back(lod->back() + (perf ? int(max_seq_len) : int(rng() % uint64_t(max_seq_len + 1))));
    }
    d.add_out<signed char>(size_t(cache));
    d.add_out<signed char>(size_t(cache));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    // Without a lod the list is empty and its length goes in as 0.
    const VectorParam<int> l{lod->data(), int64_t(lod->size()), nullptr};
    return infer_ops::cache_quant_static<T, int>(
        ctx, static_cast<const T*>(in[0]), static_cast<const T*>(in[1]),
        static_cast<const float*>(in[2]), static_cast<const float*>(in[3]),
        static_cast<const int*>(in[4]), static_cast<int8_t*>(out[0]), static_cast<int8_t*>(out[1]),
        l, batch, heads, head_dim, max_batch, max_seq_len, block_size, mbps);
  };
  c.bytes = double(2 * batch * heads * head_dim * max_seq_len) * double(sizeof(T) + 1);
  add(std::move(c));
}

}  // namespace

OPCHECK_CASES(paged_cache) {
  for (const Shape& s : slot_shapes()) {
    // Quick shapes run the whole mix of types, slot widths and modes. Perf shapes get just the
    // five calls after this block, which run for both kinds.
    if (!s.perf) {
      add_slot_write<float, float, int>(s);
      add_slot_write<float, float, long>(s);
      add_slot_write<float16, float16, long>(s);
      add_slot_write<bfloat16, bfloat16, int>(s);
      add_slot_write<bfloat16, float16, long>(s);
      add_quant<float, 0>(s);
      add_quant<float, 2>(s);
      add_quant<float16, 2>(s);
      add_quant<bfloat16, 0>(s);
    }
    add_slot_write<float16, float16, int>(s);
    add_slot_write<bfloat16, bfloat16, long>(s);
    add_slot_write<bfloat16, float16, int>(s);
    add_quant<float16, 0>(s);
    add_quant<bfloat16, 2>(s);
  }
  // Per-channel store and load: head sizes multiples of 64.
  for (Shape s : {Shape{37, 3, 64, 16}, Shape{200, 2, 128, 64}, Shape{7, 1, 192, 1},
                  Shape{8192, 8, 128, 16, true}, Shape{8192, 32, 128, 64, true},
                  Shape{8192, 8, 128, 64, true}, Shape{8192, 32, 128, 16, true}}) {
    // A perf shape makes one pass: its int8 stores take both scale lists and its same-type stores
    // none. A quick shape passes three times, with 0, 1 and 2.
    for (int scales = 0; scales < (s.perf ? 1 : 3); ++scales) {
      add_store<float16, signed char>(s, s.perf ? 2 : scales);
      add_store<bfloat16, signed char>(s, s.perf ? 2 : scales);
      add_store<float16, float16>(s, scales);
      add_store<bfloat16, bfloat16>(s, scales);
    }
    add_load<float16, float16>(s);
    add_load<bfloat16, bfloat16>(s);
    add_load<signed char, float16>(s);
    add_load<signed char, bfloat16>(s);
  }
  // int8 loads whose scales let the device leave lines out of the
  // conversion (heads of 64 and 72 channels: a tail past the vectors).
  for (Shape s : {Shape{300, 3, 64, 16}, Shape{600, 2, 72, 4}})
    for (LoadScales k : {LoadScales::finite, LoadScales::below_normal, LoadScales::tiny,
                         LoadScales::with_infinities}) {
      add_load<signed char, float16>(s, k);
      add_load<signed char, bfloat16>(s, k);
    }
  add_load<signed char, bfloat16>(Shape{20000, 1, 64, 16});  // three launches
  // A load launch of 8 MiB of output and more streams it: a first launch
  // of that size (rows of 272 bytes, every fourth on a line boundary, or of
  // whole lines), then a small one.
  add_load<signed char, float16>(Shape{9000, 16, 136, 16});
  // 9000 tokens of 16 heads and 136 channels at 2 bytes are about 37 MiB of output, well beyond
  // the 8 MiB named above.
  add_load<signed char, bfloat16>(Shape{9000, 16, 136, 16});
  add_load<float16, float16>(Shape{9000, 16, 136, 16});
  add_load<bfloat16, bfloat16>(Shape{9000, 8, 128, 16});
  // Writes of 8 MiB and more store their rows past the caches: one of each
  // row kind (copies, casts, int8 codes) at such a size.
  const Shape streamed{2048, 8, 128, 16}, streamed_codes{4096, 8, 128, 16};
  // Keys and values together come to exactly 8 MiB in both shapes: 2048 * 8 * 128 values of 2
  // bytes, twice, or 4096 * 8 * 128 codes of 1 byte, twice. Making either shape smaller would drop
  // its cases below the size they are meant for.
  add_slot_write<float16, float16, int>(streamed);
  add_slot_write<bfloat16, float16, int>(streamed);
  add_store<float16, signed char>(streamed_codes, 2);
  add_store<bfloat16, bfloat16>(streamed, 0);
  add_quant<float16, 0>(streamed_codes);
  add_quant<bfloat16, 2>(streamed_codes);
  // The quick cases have at least 3 pairs each, which the chain in add_copy_blocks needs. Blocks
  // of 33 codes give a size in bytes that is odd.
  add_copy_blocks<float>(3, 5, 96, false);
  add_copy_blocks<float16>(2, 7, 130, false);
  add_copy_blocks<bfloat16>(1, 3, 64, false);
  add_copy_blocks<signed char>(2, 4, 33, false);
  add_copy_blocks<float16>(32, 256, 32 * 64 * 128, true, true);
  add_copy_blocks<bfloat16>(32, 256, 8 * 16 * 128, true, true);
  for (bool enc : {false, true}) {
    add_transpose<signed char>(enc, 9, 3, 48, 24, 16, false);
    add_transpose<float16>(enc, 12, 2, 40, 16, 8, false);
    add_transpose<bfloat16>(enc, 5, 4, 64, 128, 16, false);
    add_transpose<float16>(enc, 300, 1, 32, 8, 16, false);  // several launches
    // Tiles whose sides are not whole 8 x 8 blocks: edges of both kinds.
    add_transpose<bfloat16>(enc, 3, 2, 60, 20, 12, false);
    add_transpose<float16>(enc, 2, 3, 42, 13, 21, false);
  }
  add_transpose<float16>(true, 1, 8, 8192, 128, 16, true);
  add_transpose<bfloat16>(true, 4, 32, 2048, 128, 64, true);
  add_transpose<bfloat16>(true, 1, 8, 8192, 128, 64, true);
  add_transpose<float16>(true, 4, 32, 2048, 128, 16, true);
  // Lengths alternate between 256 and 240 here, one tile less for every second sequence.
  add_transpose<float16>(false, 1000, 8, 256, 128, 16, true);
  for (bool bhld : {false, true})
    for (bool maxima : {false, true}) {
      add_lod<float16>(6, 3, 24, 16, bhld, maxima, false);
      add_lod<signed char>(6, 3, 24, 16, bhld, maxima, false);
      add_lod<float16>(3, 2, 128, 1, bhld, maxima, false, 9);
    }
  // Many short sequences, some empty: an invocation's rows run across
  // heads and sequences in either order of dealing.
  for (bool bhld : {false, true}) {
    // Lengths are 0 to 4, so a sequence holds at most 12 rows over its 3 heads.
    add_lod<float16>(60, 3, 16, 4, bhld, true, false, 4);
    add_lod<signed char>(60, 3, 16, 4, bhld, false, false, 4, -5);
  }
  add_lod<float16>(8, 8, 128, 16, false, false, false, 1024);  // streamed rows
  // Streamed codes; bounds of both signs (a negative one codes by negation).
  add_lod<signed char>(8, 8, 128, 16, false, false, false, 1024, -5);
  add_lod<signed char>(5, 3, 64, 16, true, false, false, 40, -5);
  // 32 sequences of 256 tokens make 8192 tokens, as many as in the perf shapes of the slot writes.
  add_lod<float16>(32, 8, 128, 16, false, false, true, 256);
  add_lod<signed char>(32, 32, 128, 64, true, false, true, 256);
  add_lod<float16>(32, 32, 128, 64, true, false, true, 256);
  add_lod<signed char>(32, 8, 128, 16, false, false, true, 256);
  // The lengths passed are one block with a lod and several without, which keeps the single-block
  // rule of add_static. Without a lod each quick case has at least 3 blocks per sequence, so the
  // early end in its table is exercised.
  for (bool lod : {false, true}) {
    add_static<float>(4, 3, 40, 16, 16 * (lod ? 1 : 5), lod, false);
    add_static<float16>(3, 2, 64, 8, 8 * (lod ? 1 : 4), lod, false);
    add_static<bfloat16>(5, 1, 768, 4, 4 * (lod ? 1 : 3), lod, false);
  }
  // Marked quick despite its size, so its table has the -1 entries: 1056 positions are 66 blocks
  // of 16, of which sequence 1 keeps two and the last sequence none.
  add_static<float16>(4, 8, 128, 16, 1056, false, false);  // streamed codes
  add_static<float16>(8, 8, 128, 16, 1024, false, true);
  add_static<bfloat16>(8, 32, 128, 64, 1024, false, true);
  add_static<bfloat16>(8, 8, 128, 16, 1024, false, true);
  add_static<float16>(8, 32, 128, 64, 1024, false, true);
}
