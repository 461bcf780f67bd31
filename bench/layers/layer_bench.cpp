// The decoder layers <float16, float16, float16(, float16)> against the GEMM
// and attention calls they make, timed alone on the same operands in one
// run: prefill of 4096 tokens (four prompts of 1024) and one decoding step of
// 64 sequences at context 2048, hidden 4096, heads 32 / 8, head_dim 128, FFN
// 14336; the paged-attention layers with cache blocks of 16 and of 64 tokens,
// the dense layers over per-slot caches of 2048 positions (fused split,
// rotary and cache write). The two sides alternate within
// one benchmark and each keeps its best round, so that load from other
// processes hits both alike. The table at the end gives
// layer / (QKV + attention + output projection + FC1 + FC2).
//
//   layer_bench [--benchmark_filter=...] [--rounds=N]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/bench_support.h"
#include "blocks/attention_block/core_attention_block.h"
#include "blocks/fc_block/fc_block.h"
#include "blocks/transformer_block/transformer_block.h"
#include "blocks/transformer_block/transformer_pa_block.h"
#include "ryx/runtime.h"

namespace {

using bench_support::device;
using bench_support::seconds_of;
using bench_support::wait_ok;

using namespace quarn::ryx;
using namespace quarn::ryx::dmtblock;
using T = float16;

// With 32 heads of 128 the hidden width is 4096, the 8 key/value heads give 1024, and one QKV row
// holds 4096 + 2 * 1024 = 6144 values.
constexpr int64_t kHeads = 32, kKvHeads = 8, kHeadDim = 128, kHidden = kHeads * kHeadDim;
constexpr int64_t kKvHidden = kKvHeads * kHeadDim, kQkv = kHidden + 2 * kKvHidden;
constexpr int64_t kFfn = 14336, kMaxPos = 4096;
// Timed rounds per benchmark. main sets it before any benchmark runs and keeps it at 1 or more,
// because with no rounds the best times would stay at their 1e30 start values.
int g_rounds = 3;

// n elements of E in device memory with small seeded values (or the given
// host values), freed at the end of the scope.
template <class E>
class DeviceBuf {
 public:
  // gen() % 129 is 0..128, so the values are whole steps from -64 to 64 times scale: within 0.0625
  // of zero by default, within 1 at scale 1/64. The cast to int comes before the subtraction
  // because the generator's type is unsigned and would wrap below zero. The same seed gives the
  // same contents on each run.
  explicit DeviceBuf(size_t n, uint32_t seed = 0, float scale = 1.0f / 1024) : n_(n) {
    // A request for zero elements still allocates room for one.
    if (ryx_malloc(&p_, std::max<size_t>(n, 1) * sizeof(E), RYX_MEM_GM) != 0) std::abort();
    std::vector<E> v(n);
    std::minstd_rand gen(seed);
    for (auto& e : v) e = E(float(int(gen() % 129) - 64) * scale);
    put(v);
  }
  explicit DeviceBuf(const std::vector<E>& v) : n_(v.size()) {
    if (ryx_malloc(&p_, std::max<size_t>(n_, 1) * sizeof(E), RYX_MEM_GM) != 0) std::abort();
    put(v);
  }
  // The buffer has one owner. Copying is deleted because two objects holding the same pointer
  // would free it twice. This also makes the structs that contain a DeviceBuf non-copyable.
  ~DeviceBuf() { ryx_free(p_); }
  DeviceBuf(const DeviceBuf&) = delete;
  DeviceBuf& operator=(const DeviceBuf&) = delete;
  E* get() const { return static_cast<E*>(p_); }

 private:
  // Copies the host values to the device and aborts on failure, so no benchmark runs on partly
  // filled operands. An empty vector is skipped, since its data() need not point at anything.
  void put(const std::vector<E>& v) {
    if (!v.empty() && ryx_memcpy(p_, v.data(), v.size() * sizeof(E), RYX_HOST_TO_DEVICE) != 0)
      std::abort();
  }
  void* p_ = nullptr;
  size_t n_;
};

// The layer's weights (this is one rank holding the whole model).
struct Weights {
  // The tensors wrap raw pointers taken from the buffers, so the buffers have to be declared, and
  // thus constructed, before them. Weight shapes are {outputs, inputs}. FC1 has 2 * 14336 = 28672
  // outputs while FC2 takes 14336 inputs, so FC1's output cannot be fed to FC2 directly.
  Weights()
      : ln(std::vector<float>(size_t(kHidden), 1.0f)),
        zero(std::vector<float>(size_t(kHidden), 0.0f)),
        qkv_d(size_t(kQkv * kHidden), 1),
        o_d(size_t(kHidden * kHidden), 2),
        w1_d(size_t(2 * kFfn * kHidden), 3),
        w2_d(size_t(kHidden * kFfn), 4),
        table_d(table()),
        ln_w(ln.get(), DT_FLOAT, {kHidden}),
        ln_b(zero.get(), DT_FLOAT, {kHidden}),
        qkv(qkv_d.get(), DT_FLOAT16, {kQkv, kHidden}),
        o(o_d.get(), DT_FLOAT16, {kHidden, kHidden}),
        w1(w1_d.get(), DT_FLOAT16, {2 * kFfn, kHidden}),
        w2(w2_d.get(), DT_FLOAT16, {kHidden, kFfn}),
        rope(table_d.get(), DT_FLOAT16, {1, kMaxPos, 1, kHeadDim}) {
    // w stores addresses of this object's own tensors, so the object must stay where it was built.
    // Both layernorms share one weight of ones and one bias of zeros.
    w.input_layernorm_weight = &ln_w;
    w.input_layernorm_bias = &ln_b;
    w.attention_out_layernorm_weight = &ln_w;
    w.attention_out_layernorm_bias = &ln_b;
    w.qkv_weight = &qkv;
    w.attention_out_weight = &o;
    w.ffn_inter_weight = &w1;
    w.ffn_outer_weight = &w2;
    w.rotary_pos_embedding = &rope;
  }
  // NeoX rows: 64 cosines, then 64 sines per position.
  static std::vector<T> table() {
    // The angle is p * 10000^(-2i / 128): for p = 1 it is 1 at i = 0 and 0.01 at i = 32. Position
    // p starts at element p * 128, with its cosine i at offset i and its sine i at offset 64 + i,
    // which is the order the {1, 4096, 1, 128} shape of rope expects. Angles are computed in
    // double and narrowed at the end.
    std::vector<T> t;
    for (int64_t p = 0; p < kMaxPos; ++p)
      for (int part = 0; part < 2; ++part)
        for (int64_t i = 0; i < kHeadDim / 2; ++i) {
          const double a = double(p) * std::pow(10000.0, -2.0 * double(i) / double(kHeadDim));
          t.push_back(T(float(part == 0 ? std::cos(a) : std::sin(a))));
        }
    return t;
  }

  DeviceBuf<float> ln, zero;
  DeviceBuf<T> qkv_d, o_d, w1_d, w2_d, table_d;
  Tensor ln_w, ln_b, qkv, o, w1, w2, rope;
  TransformerWeight w;
};

// Built on the first call and shared by the paged and the dense benchmarks, so these large
// matrices are filled once. The object is deliberately not deleted: its buffers would otherwise
// call ryx_free during static destruction.
Weights& weights() {
  static Weights* w = new Weights;
  return *w;
}

// Best round of each side, in seconds; the counters and the table convert to milliseconds.
struct Result {
  double layer = 0, alone = 0;
};
// Keyed by the step's name. The map order is the row order of the final table, and a second run
// under the same name replaces the first.
std::map<std::string, Result> g_results;

// One step's operands: tokens rows of `seqs` sequences of `len` new tokens
// each (decoding: one new token at context `len`), paged caches of blocks of
// `bs` tokens with the sequences' blocks in order.
struct Step {
  // The initializers call slots(), positions(), block_table() and lod(), which read the sizes set
  // just before them, so the size members must stay declared ahead of the buffers. blocks_per_seq
  // rounds up: 2048 tokens in blocks of 16 take 128 blocks, and 64 sequences take 8192. The caches
  // hold exactly these blocks.
  Step(bool prefill_, int64_t seqs_, int64_t len_, int64_t bs_)
      : prefill(prefill_),
        seqs(seqs_),
        len(len_),
        bs(bs_),
        tokens(prefill_ ? seqs_ * len_ : seqs_),
        blocks_per_seq((len_ + bs_ - 1) / bs_),
        blocks(seqs_ * blocks_per_seq),
        x_d(size_t(tokens * kHidden), 7, 1.0f / 64),
        y_d(size_t(tokens * kHidden)),
        k_d(size_t(blocks * bs * kKvHidden), 8),
        v_d(size_t(blocks * bs * kKvHidden), 9),
        slots_d(slots()),
        pos_d(positions()),
        table_d(block_table()),
        lod_d(lod()),
        x(x_d.get(), DT_FLOAT16, {tokens, kHidden}),
        y(y_d.get(), DT_FLOAT16, {tokens, kHidden}),
        k_cache(k_d.get(), DT_FLOAT16, {blocks, kKvHeads, bs, kHeadDim}),
        v_cache(v_d.get(), DT_FLOAT16, {blocks, kKvHeads, bs, kHeadDim}),
        position(pos_d.get(), DT_INT64, {tokens}),
        block_table_t(table_d.get(), DT_INT32, {seqs, blocks_per_seq}) {
    // p and vsl keep pointers to this object's tensors, device buffers and lod_host, so a Step has
    // to outlive the calls that use them and must not be moved. use_page_attn is not set here;
    // layer() sets it on a copy for one call.
    p.batch_size = seqs;
    p.head_num = kHeads;
    p.kv_head_num = kKvHeads;
    p.head_dim = kHeadDim;
    p.rotary_type = "rotary_neox";
    p.position = &position;
    p.max_valid_seqlen = len;
    p.page_attn.block_size = bs;
    p.page_attn.block_num = blocks;
    p.page_attn.slot_mapping = slots_d.get();
    p.page_attn.block_table = &block_table_t;
    p.page_attn.block_batch = seqs;
    p.page_attn.max_num_blocks_per_seq = blocks_per_seq;
    p.page_attn.max_context_len = len;
    lod_host = lod();
    vsl.usual_lod_vp.cpu = lod_host.data();
    vsl.usual_lod_vp.len = int64_t(lod_host.size());
    vsl.usual_lod_vp.ryx = lod_d.get();
  }
  // Prefill: every token at its position; decoding: the new token at len - 1.
  std::vector<int> slots() const {
    // A slot is the token's index in the whole block pool: block number times bs plus the offset
    // in the block. For sequence 1 when decoding at length 2048 with blocks of 16, t is 2047, the
    // block is 128 + 127 = 255 and the slot is 255 * 16 + 15 = 4095.
    std::vector<int> s;
    for (int64_t q = 0; q < seqs; ++q)
      for (int64_t t = prefill ? 0 : len - 1; t < len; ++t)
        s.push_back(int((q * blocks_per_seq + t / bs) * bs + t % bs));
    return s;
  }
  std::vector<long> positions() const {
    // Positions restart at 0 for each sequence in prefill, giving 0..1023 four times. Decoding
    // gives 2047 once per sequence. The order matches slots(), one entry per row of x.
    std::vector<long> v;
    for (int64_t q = 0; q < seqs; ++q)
      for (int64_t t = prefill ? 0 : len - 1; t < len; ++t) v.push_back(long(t));
    return v;
  }
  std::vector<int> block_table() const {
    // Numbering the blocks 0, 1, 2 and so on gives sequence q the blocks from q * blocks_per_seq.
    // slots() assumes this same layout, so the two must change together.
    std::vector<int> b(static_cast<size_t>(blocks));
    std::iota(b.begin(), b.end(), 0);
    return b;
  }
  // Prefill: token offsets; decoding: each sequence's length.
  std::vector<int> lod() const {
    // Prefill has seqs + 1 entries, here 0, 1024, 2048, 3072, 4096, the last being the token
    // count. Decoding has seqs entries, each 2048.
    std::vector<int> v;
    if (prefill) {
      for (int64_t q = 0; q <= seqs; ++q) v.push_back(int(q * len));
    } else {
      v.assign(size_t(seqs), int(len));
    }
    return v;
  }

  // Declaration order is construction order here: sizes first, then the buffers computed from
  // them, then the tensors that point into the buffers.
  bool prefill;
  int64_t seqs, len, bs, tokens, blocks_per_seq, blocks;
  DeviceBuf<T> x_d, y_d, k_d, v_d;
  DeviceBuf<int> slots_d;
  DeviceBuf<long> pos_d;
  DeviceBuf<int> table_d, lod_d;
  // Host copy of the lod. vsl points into its storage, so it must not be resized after
  // construction.
  std::vector<int> lod_host;
  Tensor x, y, k_cache, v_cache, position, block_table_t;
  TransformerParam p;
  TransformerVsl vsl;
};

// Times one paged layer against its separate calls. It sets up operands for both, runs each side
// once untimed, then alternates them and keeps the minimum of each. The sizes chosen here are
// repeated as text in the result names at the end.
void layer(benchmark::State& st, bool prefill, int64_t bs) {
  api::Context& ctx = device();
  Weights& w = weights();
  Step s(prefill, prefill ? 4 : 64, prefill ? 1024 : 2048, bs);
  const int64_t m = s.tokens;
  // The calls alone read and write intermediates made once, in a guard
  // below the one the calls run in, placed as the layer's scratch is.
  DMTContext held(&ctx, nullptr);
  RuntimeGuard* hg = held.get_rt_guard();
  // h stands in for the normalized input of both QKV and FC1. q, k, v and g are separate inputs,
  // since the calls alone do not derive them from qkv and f1.
  Tensor h(hg, DT_FLOAT16, {m, kHidden}, false, false, L3, "");
  Tensor qkv(hg, DT_FLOAT16, {m, kQkv}, false, false, L3, "");
  Tensor q(hg, DT_FLOAT16, {m, kHidden}, false, false, L3, "");
  Tensor k(hg, DT_FLOAT16, {m, kKvHidden}, false, false, L3, "");
  Tensor v(hg, DT_FLOAT16, {m, kKvHidden}, false, false, L3, "");
  Tensor a(hg, DT_FLOAT16, {m, kHidden}, false, false, L3, "");
  Tensor proj(hg, DT_FLOAT16, {m, kHidden}, false, false, L3, "");
  Tensor f1(hg, DT_FLOAT16, {m, 2 * kFfn}, false, false, L3, "");
  Tensor g(hg, DT_FLOAT16, {m, kFfn}, false, false, L3, "");
  // The timed work draws its scratch from this second context, and the resets below apply to it
  // alone. The intermediates belong to held, which is not reset, so they survive from round to
  // round.
  DMTContext dc(&ctx, nullptr);
  const api::Activation_t linear(api::LINEAR, 0.0f);
  // One timed layer run. The wait comes before the reset so that scratch is not given back while
  // queued work may still use it, and so that the measured time covers the execution as well as
  // the enqueue.
  auto run_layer = [&] {
    const int rc =
        prefill ? dmt_context_transformer_pa_block<T, T, T>(&dc, nullptr, &s.x, &s.k_cache,
                                                            &s.v_cache, &s.y, s.p, w.w, s.vsl)
                : dmt_decoder_transformer_pa_block<T, T, T>(&dc, nullptr, &s.x, &s.k_cache,
                                                            &s.v_cache, &s.y, s.p, w.w, s.vsl);
    if (rc != 0) std::abort();
    wait_ok(ctx);
    dc.reset_rt_guard();
  };
  // The decoding attention call below reads the paged caches directly and gets this copy with
  // paging switched on. The layers and the prefill attention get s.p unchanged.
  TransformerParam paged = s.p;
  paged.use_page_attn = true;
  auto alone = [&] {
    // A plain product: no bias, a linear activation, scale 1.0. The shapes of x, wt and o decide
    // which of the four products it is.
    auto fc = [&](const Tensor* x, const Tensor* wt, Tensor* o) {
      if (dmt_fc_block<T, T, T, T>(&dc, x, wt, o, nullptr, linear, false, true, 1.0f, 0.0f, 0, 0,
                                   false, false) != 0)
        std::abort();
    };
    // The calls are not a working layer: qkv is not split into q, k and v, and f1 is not reduced
    // to g. Work between the calls therefore stays out of this side and shows up in the ratio. The
    // one result passed on is a, from attention to the output projection.
    fc(&h, &w.qkv, &qkv);
    // Prefill attends over the k and v intermediates of the same tokens, whereas decoding takes
    // keys and values from the caches and has a query of one row per sequence.
    const int rc = prefill ? dmt_context_core_attenion_block<T, T, float>(&dc, &q, &k, &v, &a,
                                                                         s.p, s.vsl)
                           : dmt_decoder_core_attenion_block<T, T, T>(&dc, &q, &s.k_cache,
                                                                      &s.v_cache, &a, paged,
                                                                      s.vsl, nullptr);
    if (rc != 0) std::abort();
    fc(&a, &w.o, &proj);
    fc(&h, &w.w1, &f1);
    // FC2 writes over the output projection's result. Both are {m, 4096} and nothing reads proj
    // afterwards, so one tensor serves for both.
    fc(&g, &w.w2, &proj);
    wait_ok(ctx);
    dc.reset_rt_guard();
  };
  // Seeded contents for the calls alone: the layer's own first run leaves
  // its caches written; copy inputs into the intermediates.
  run_layer();
  // x_d holds m * 4096 elements, but g has m * 14336. The copy is capped at the size of x_d so
  // that it does not read past its end; for h, q and a the cap changes nothing.
  for (Tensor* t : {&h, &q, &a, &g}) {
    const size_t bytes = size_t(t->numel()) * sizeof(T);
    const size_t from = std::min<size_t>(bytes, size_t(m * kHidden) * sizeof(T));
    if (ryx_memcpy(t->raw_data(), s.x_d.get(), from, RYX_DEVICE_TO_DEVICE) != 0) std::abort();
  }
  // k and v have 1024 columns against the 4096 of x_d, so their full size fits in the source and
  // no cap is needed.
  for (Tensor* t : {&k, &v})
    if (ryx_memcpy(t->raw_data(), s.x_d.get(), size_t(t->numel()) * sizeof(T),
                   RYX_DEVICE_TO_DEVICE) != 0)
      std::abort();
  // With run_layer() above, this gives each side one untimed run, which keeps first-use costs out
  // of the rounds.
  alone();
  // Start values larger than any real time, so the first round replaces them.
  Result best{1e30, 1e30};
  // The benchmark is registered with one iteration, so the inner loop alone sets the number of
  // rounds. The time the benchmark library prints covers both sides and all rounds; the counters
  // below hold the figures to read.
  for (auto _ : st) {
    for (int r = 0; r < g_rounds; ++r) {
      best.layer = std::min(best.layer, seconds_of(run_layer));
      best.alone = std::min(best.alone, seconds_of(alone));
    }
  }
  st.counters["layer_ms"] = best.layer * 1e3;
  st.counters["calls_ms"] = best.alone * 1e3;
  // Above 1 the layer costs more than its calls: 12 ms against 10 ms gives 1.2.
  st.counters["ratio"] = best.layer / best.alone;
  g_results[std::string(prefill ? "prefill 4096" : "decode 64x2048") + " block " +
            std::to_string(bs)] = best;
}

// The dense layers: per-slot caches [slots][8][2048][128], a float table of
// 2048 positions (the fused operator's cache length), sequence s in slot s.
struct DenseStep {
  // Each sequence owns a full slot of 2048 positions whatever its length: prefill covers the first
  // 1024, while decoding at length 2048 reaches the slot's end. As in Step, sizes, buffers and
  // tensors must stay declared in this order.
  DenseStep(bool prefill_, int64_t seqs_, int64_t len_)
      : prefill(prefill_),
        seqs(seqs_),
        len(len_),
        tokens(prefill_ ? seqs_ * len_ : seqs_),
        x_d(size_t(tokens * kHidden), 7, 1.0f / 64),
        y_d(size_t(tokens * kHidden)),
        k_d(size_t(seqs * kKvHidden * kSlotLen), 8),
        v_d(size_t(seqs * kKvHidden * kSlotLen), 9),
        table_d(table()),
        ln16_d(std::vector<T>(size_t(kHidden), T(1.0f))),
        x(x_d.get(), DT_FLOAT16, {tokens, kHidden}),
        y(y_d.get(), DT_FLOAT16, {tokens, kHidden}),
        k_cache(k_d.get(), DT_FLOAT16, {seqs, kKvHeads, kSlotLen, kHeadDim}),
        v_cache(v_d.get(), DT_FLOAT16, {seqs, kKvHeads, kSlotLen, kHeadDim}),
        rope(table_d.get(), DT_FLOAT, {2, 1, kSlotLen, kHeadDim}),
        ln16(ln16_d.get(), DT_FLOAT16, {kHidden}) {
    p.batch_size = seqs;
    p.head_num = kHeads;
    p.kv_head_num = kKvHeads;
    p.head_dim = kHeadDim;
    p.max_batch_size = seqs;
    p.max_seq_len = kSlotLen;
    p.rotary_type = "rotary_neox";
    p.max_valid_seqlen = prefill ? len : -1;
    // The lod has the same two forms as in Step::lod(): seqs + 1 offsets for prefill, one length
    // per sequence for decoding. The slots are the identity, 0 to seqs - 1.
    std::vector<int> lod, slots(static_cast<size_t>(seqs));
    std::iota(slots.begin(), slots.end(), 0);
    if (prefill) {
      for (int64_t q = 0; q <= seqs; ++q) lod.push_back(int(q * len));
    } else {
      lod.assign(size_t(seqs), int(len));
    }
    lod_host = lod;
    slot_host = slots;
    // These buffers are built in the body because their contents are computed there. DeviceBuf has
    // no default constructor, hence the unique_ptr members.
    lod_d = std::make_unique<DeviceBuf<int>>(lod_host);
    slot_d = std::make_unique<DeviceBuf<int>>(slot_host);
    // Each entry pairs the host array with its device copy, both of the same length. The host
    // pointers refer to the member vectors, not to the locals, which are gone once the constructor
    // returns.
    vsl.usual_lod_vp = {lod_host.data(), int64_t(lod_host.size()), lod_d->get()};
    vsl.slot_mapping_vp = {slot_host.data(), int64_t(slot_host.size()), slot_d->get()};
  }
  // Unlike Weights::table(), this one stores the cosines of all positions first and the sines
  // after them, for the shape {2, 1, 2048, 128}. Each row holds its 64 angles twice through e %
  // 64: at p = 1, elements 0 and 64 both use angle 1. The value for (part, p, e) sits at (part *
  // 2048 + p) * 128 + e.
  static std::vector<float> table() {
    std::vector<float> t;
    for (int part = 0; part < 2; ++part)
      for (int64_t p = 0; p < kSlotLen; ++p)
        for (int64_t e = 0; e < kHeadDim; ++e) {
          const double a =
              double(p) * std::pow(10000.0, -2.0 * double(e % (kHeadDim / 2)) / double(kHeadDim));
          t.push_back(float(part == 0 ? std::cos(a) : std::sin(a)));
        }
    return t;
  }
  // Sizes both the caches and the rotary table, so the sequence length given to the constructor
  // must not exceed it.
  static constexpr int64_t kSlotLen = 2048;

  bool prefill;
  int64_t seqs, len, tokens;
  DeviceBuf<T> x_d, y_d, k_d, v_d;
  DeviceBuf<float> table_d;
  DeviceBuf<T> ln16_d;
  std::unique_ptr<DeviceBuf<int>> lod_d, slot_d;
  std::vector<int> lod_host, slot_host;
  Tensor x, y, k_cache, v_cache, rope, ln16;
  TransformerParam p;
  TransformerVsl vsl;
};

// The dense counterpart of layer(), with the same scheme of two contexts, an untimed run of each
// side and alternating rounds. It differs in the caches, the weights it overrides and where the
// intermediates live.
void dense_layer(benchmark::State& st, bool prefill) {
  api::Context& ctx = device();
  Weights& w = weights();
  DenseStep s(prefill, prefill ? 4 : 64, prefill ? 1024 : 2048);
  // A shallow copy: the two pointers replaced below change for this benchmark alone, and the
  // shared weights keep theirs for the paged layers. The other pointers still lead to the shared
  // tensors.
  TransformerWeight dw = w.w;
  dw.input_layernorm_weight = &s.ln16;
  dw.rotary_pos_embedding = &s.rope;
  const int64_t m = s.tokens;
  DMTContext held(&ctx, nullptr);
  RuntimeGuard* hg = held.get_rt_guard();
  // Prefill works on 4096 rows and decoding on 64, so the attention-side intermediates go to GM
  // for the first and L3 for the second. f1 and g ask for L3 in both cases.
  const AllocType where = prefill ? GM : L3;
  Tensor h(hg, DT_FLOAT16, {m, kHidden}, false, false, where, "");
  Tensor qkv(hg, DT_FLOAT16, {m, kQkv}, false, false, where, "");
  Tensor q(hg, DT_FLOAT16, {m, kHidden}, false, false, where, "");
  Tensor k(hg, DT_FLOAT16, {m, kKvHidden}, false, false, where, "");
  Tensor v(hg, DT_FLOAT16, {m, kKvHidden}, false, false, where, "");
  Tensor a(hg, DT_FLOAT16, {m, kHidden}, false, false, where, "");
  Tensor proj(hg, DT_FLOAT16, {m, kHidden}, false, false, where, "");
  Tensor f1(hg, DT_FLOAT16, {m, 2 * kFfn}, false, false, L3, "");
  Tensor g(hg, DT_FLOAT16, {m, kFfn}, false, false, L3, "");
  DMTContext dc(&ctx, nullptr);
  const api::Activation_t linear(api::LINEAR, 0.0f);
  auto run_layer = [&] {
    const int rc =
        prefill ? dmt_context_transformer_block<T, T, T, T>(&dc, &s.x, nullptr, &s.k_cache,
                                                            &s.v_cache, &s.y, nullptr, s.p, dw,
                                                            s.vsl)
                : dmt_decoder_transformer_block<T, T, T, T>(&dc, &s.x, nullptr, &s.k_cache,
                                                            &s.v_cache, &s.y, nullptr, s.p, dw,
                                                            s.vsl);
    if (rc != 0) std::abort();
    wait_ok(ctx);
    dc.reset_rt_guard();
  };
  // The same five calls as in layer(), again on prepared inputs instead of each other's results,
  // apart from a.
  auto alone = [&] {
    auto fc = [&](const Tensor* x, const Tensor* wt, Tensor* o) {
      if (dmt_fc_block<T, T, T, T>(&dc, x, wt, o, nullptr, linear, false, true, 1.0f, 0.0f, 0, 1,
                                   false, false) != 0)
        std::abort();
    };
    fc(&h, &w.qkv, &qkv);
    // Both attention calls take s.p as it is. The caches are indexed by slot here, so no copy with
    // paging switched on is needed.
    const int rc = prefill ? dmt_context_core_attenion_block<T, T, T>(&dc, &q, &k, &v, &a, s.p,
                                                                     s.vsl)
                           : dmt_decoder_core_attenion_block<T, T, T>(&dc, &q, &s.k_cache,
                                                                      &s.v_cache, &a, s.p, s.vsl,
                                                                      nullptr);
    if (rc != 0) std::abort();
    fc(&a, &w.o, &proj);
    fc(&h, &w.w1, &f1);
    fc(&g, &w.w2, &proj);
    wait_ok(ctx);
    dc.reset_rt_guard();
  };
  run_layer();
  // The cap is counted in elements: k and v are copied whole at m * 1024, and g receives m * 4096,
  // which is all that x_d holds.
  for (Tensor* t : {&h, &q, &a, &g, &k, &v}) {
    const size_t bytes = std::min<size_t>(size_t(t->numel()), size_t(m * kHidden)) * sizeof(T);
    if (ryx_memcpy(t->raw_data(), s.x_d.get(), bytes, RYX_DEVICE_TO_DEVICE) != 0) std::abort();
  }
  alone();
  Result best{1e30, 1e30};
  for (auto _ : st) {
    for (int r = 0; r < g_rounds; ++r) {
      best.layer = std::min(best.layer, seconds_of(run_layer));
      best.alone = std::min(best.alone, seconds_of(alone));
    }
  }
  st.counters["layer_ms"] = best.layer * 1e3;
  st.counters["calls_ms"] = best.alone * 1e3;
  st.counters["ratio"] = best.layer / best.alone;
  // No block size in the name, since the dense caches have no blocks.
  g_results[std::string(prefill ? "dense prefill 4096" : "dense decode 64x2048")] = best;
}

}  // namespace

// Order matters here: the workspace default and the round count are set first, then the benchmarks
// are registered and run, and the table is printed from what they stored. The final 0 passed to
// setenv keeps a value already present in the environment.
int main(int argc, char** argv) {
  // The prefill's feed-forward intermediates take about 700M of scratch.
  setenv("RYXAPI_GM_WORKSPACE_SIZE", "3G", 0);
  // Read by hand because the flag is not one of the benchmark library's. atoi gives 0 for text
  // that is not a number, and max turns that, like a negative count, into 1 round.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) g_rounds = std::max(1, std::atoi(argv[i] + 9));
  // Registers four rows, decoding before prefill, with names such as pa_layer/decode/block16. The
  // lambda captures by value because it runs after these loop variables are gone.
  for (bool prefill : {false, true})
    for (int64_t bs : {16, 64})
      benchmark::RegisterBenchmark(
          (std::string(prefill ? "pa_layer/prefill" : "pa_layer/decode") + "/block" +
           std::to_string(bs))
              .c_str(),
          [prefill, bs](benchmark::State& st) { layer(st, prefill, bs); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  for (bool prefill : {false, true})
    benchmark::RegisterBenchmark(prefill ? "dense_layer/prefill" : "dense_layer/decode",
                                 [prefill](benchmark::State& st) { dense_layer(st, prefill); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  // Nothing is timed before this point. Initialize handles the library's own flags, and as
  // leftover arguments are not checked, --rounds causes no error.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf(
      "\nlayer / (QKV + attention + output projection + FC1 + FC2 alone), hidden %ld, heads %ld/%ld,"
      " head_dim %ld, FFN %ld, best of %d rounds (kernel threads: %d)\n",
      long(kHidden), long(kHeads), long(kKvHeads), long(kHeadDim), long(kFfn), g_rounds,
      ryx_hw_threads());
  std::printf("%-28s %11s %11s %7s\n", "step", "layer ms", "calls ms", "ratio");
  // Rows exist for benchmarks that ran, so a filter shortens the table and one that matches
  // nothing leaves just the header.
  for (const auto& [name, r] : g_results)
    std::printf("%-28s %11.2f %11.2f %7.3f\n", name.c_str(), r.layer * 1e3, r.alone * 1e3,
                r.layer / r.alone);
  return 0;
}
