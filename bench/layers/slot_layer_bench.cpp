// The layers over per-slot caches against the GEMM and attention calls they
// make, timed alone on the same operands in one run:
//   parallel attention/MLP layer   hidden 4096, heads 64 / 8, head_dim 64,
//                                  MLP 16384: decoding 64 sequences at context
//                                  2048, prefill of 4096 tokens (4 x 1024)
//   encoder layer                  4096 tokens (4 x 1024), hidden 1024, 16
//                                  heads of 64, FFN 4096
//   attention-only blocks          heads 32 / 8, head_dim 128: decoding 64 at
//                                  context 2048, prefill of 4096 tokens
// Each side alternates with the other within one benchmark and keeps its best
// round, so that load from other processes hits both alike. The table at the
// end gives layer / (its GEMM and attention calls alone).
//
//   slot_layer_bench [--benchmark_filter=...] [--rounds=N]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "blocks/fc_block/fc_block.h"
#include "blocks/transformer_block/attention_block.h"
#include "blocks/transformer_block/encoder_transformer_block.h"
#include "blocks/transformer_block/falcon_transformer_block.h"
#include "common/bench_support.h"
#include "ryfa/ryfa.h"

namespace {

using bench_support::device;
using bench_support::DeviceBuf;
using bench_support::seconds_of;
using bench_support::wait_ok;

using namespace quarn::ryx;
using namespace quarn::ryx::dmtblock;
using T = float16;

// Set from --rounds= before the benchmarks run and kept at 1 or more. Since every benchmark is
// registered with one iteration, this is the number of timed layer/calls pairs behind each result.
int g_rounds = 3;

// Both times are in seconds; they are scaled to milliseconds where they are reported.
struct Result {
  double layer = 0, alone = 0;
};
// Keyed by the step name given to measure(), so the closing table comes out in alphabetical order,
// and a step measured again replaces its earlier result.
std::map<std::string, Result> g_results;

// Widths follow from the head counts: 64 heads, 8 key/value heads and head_dim 64 give hidden
// 4096, kv_hidden 512 and qkv 4096 + 2 * 512 = 5120.
struct Shape {
  int64_t heads, kv_heads, head_dim, ffn;
  int64_t hidden() const { return heads * head_dim; }
  int64_t kv_hidden() const { return kv_heads * head_dim; }
  int64_t qkv() const { return hidden() + 2 * kv_hidden(); }
};

// A device buffer and a tensor over it.
template <class E>
struct Dev {
  Dev(std::vector<int64_t> shape, uint32_t seed, DataType dt)
      : buf(size_t(std::accumulate(shape.begin(), shape.end(), int64_t(1),
                                   std::multiplies<int64_t>())),
            seed),
        t(buf.get(), dt, shape) {}
  // Must stay declared before t: members are initialised in declaration order, and t is built from
  // buf.get().
  DeviceBuf<E> buf;
  Tensor t;
};
using Dev16 = Dev<T>;

// Returned by pointer so that the address of t, which the weight structs and layer calls take,
// stays put when ownership moves.
std::unique_ptr<Dev16> dev16(std::vector<int64_t> shape, uint32_t seed) {
  return std::make_unique<Dev16>(std::move(shape), seed, DT_FLOAT16);
}

// Host and device copies of an index array.
struct Index {
  // dev is sized from host, not from v, which has been moved from by then; host must therefore
  // stay declared first. An empty array skips the copy.
  explicit Index(std::vector<int> v) : host(std::move(v)), dev(host.size()) {
    if (!host.empty() &&
        ryx_memcpy(dev.get(), host.data(), host.size() * sizeof(int), RYX_HOST_TO_DEVICE) != 0)
      std::abort();
  }
  // The result points into both copies held here, so this Index must outlive every use of it. The
  // const_cast only serves the parameter's non-const host pointer.
  VectorParam<int> vp() const {
    return {const_cast<int*>(host.data()), int64_t(host.size()), dev.get()};
  }
  std::vector<int> host;
  DeviceBuf<int> dev;
};

// One step over per-slot caches: `seqs` sequences in slots 0 .. seqs - 1,
// prefill of `len` tokens each, or one new token at context `len`.
struct SlotStep {
  // rows is the number of token rows fed to the layer: 4 sequences of 1024 give 4096 in prefill,
  // while decoding has one row per sequence, 64 for 64.
  SlotStep(const Shape& s, bool prefill_, int64_t seqs_, int64_t len_, int64_t slot_len)
      : prefill(prefill_), seqs(seqs_), len(len_), rows(prefill_ ? seqs_ * len_ : seqs_) {
    std::vector<int> usual, slots(static_cast<size_t>(seqs)), per_slot, starts;
    std::iota(slots.begin(), slots.end(), 0);
    // Row offsets with seqs + 1 entries: 0, 1024, 2048, 3072, 4096 for a prefill of 4 x 1024, and
    // 0, 1, ..., 64 for decoding 64 sequences.
    for (int64_t q = 0; q <= seqs; ++q) per_slot.push_back(int(q * (prefill ? len : 1)));
    if (prefill) {
      // In prefill the lengths are given as offsets, and each sequence starts at position 0 of its
      // slot.
      usual = per_slot;
      starts.assign(size_t(seqs), 0);
    } else {
      // In decoding the lengths are given one per sequence and count the new token: at context
      // 2048 each entry is 2048 and the token sits at position 2047, the last one a slot of 2048
      // can hold.
      usual.assign(size_t(seqs), int(len));
      starts.assign(size_t(seqs), int(len - 1));
    }
    // The arrays are kept as members because vsl holds pointers into them for as long as the step
    // is used.
    usual_i = std::make_unique<Index>(usual);
    slots_i = std::make_unique<Index>(slots);
    rows_i = std::make_unique<Index>(per_slot);
    starts_i = std::make_unique<Index>(starts);
    vsl.usual_lod_vp = usual_i->vp();
    vsl.slot_mapping_vp = slots_i->vp();
    // The two modes fill these two fields the other way round: prefill passes row offsets here and
    // start positions below, decoding passes start positions here and row offsets below. Swapping
    // one without the other would hand the layer positions as offsets.
    vsl.slot_seq_lod_vp = prefill ? rows_i->vp() : starts_i->vp();
    vsl.input_or_offset_vp = prefill ? starts_i->vp() : rows_i->vp();
    // One slot per sequence, laid out as slot, head, position, head_dim. The 64-sequence step with
    // 8 key/value heads of 64 takes 64 * 8 * 2048 * 64 float16 values, 128 MiB for each cache.
    k_cache = dev16({seqs, s.kv_heads, slot_len, s.head_dim}, 8);
    v_cache = dev16({seqs, s.kv_heads, slot_len, s.head_dim}, 9);
    std::vector<float> table;
    // The whole cosine table comes first and the sine table follows, matching the leading
    // dimension of 2 in the rope tensor's shape.
    for (int part = 0; part < 2; ++part)
      for (int64_t p = 0; p < slot_len; ++p)
        for (int64_t e = 0; e < s.head_dim; ++e) {
          // The angle is the position times a rate that falls with e. The modulo repeats the rates
          // in the second half: with head_dim 64, e = 1 and e = 33 both use 10000^(-2/64).
          // Position 0 gives cosine 1 and sine 0 throughout.
          const double a = double(p) * std::pow(10000.0, -2.0 * double(e % (s.head_dim / 2)) /
                                                             double(s.head_dim));
          table.push_back(float(part == 0 ? std::cos(a) : std::sin(a)));
        }
    table_d = std::make_unique<DeviceBuf<float>>(table.size());
    if (ryx_memcpy(table_d->get(), table.data(), table.size() * sizeof(float),
                   RYX_HOST_TO_DEVICE) != 0)
      std::abort();
    // The tensor lies over table_d, so that buffer has to live as long as the tensor is used.
    rope = std::make_unique<Tensor>(table_d->get(), DT_FLOAT,
                                    std::vector<int64_t>{2, 1, slot_len, s.head_dim});
    p.batch_size = seqs;
    p.head_num = s.heads;
    p.kv_head_num = s.kv_heads;
    p.head_dim = s.head_dim;
    // There are exactly as many slots as sequences, so the identity slot mapping above fills them
    // all.
    p.max_batch_size = seqs;
    p.max_seq_len = slot_len;
    p.rotary_type = "rotary_neox";
  }
  bool prefill;
  int64_t seqs, len, rows;
  std::unique_ptr<Index> usual_i, slots_i, rows_i, starts_i;
  std::unique_ptr<Dev16> k_cache, v_cache;
  std::unique_ptr<DeviceBuf<float>> table_d;
  std::unique_ptr<Tensor> rope;
  TransformerParam p;
  TransformerVsl vsl;
};

// The attention call of a step alone, as the layers make it.
int attention_alone(api::Context& ctx, const SlotStep& st, const Shape& s, const Tensor& q,
                    const Tensor& k, const Tensor& v, Tensor& o, bool causal) {
  // Prefill attends over the packed q, k and v and leaves the caches alone. The same offsets go in
  // twice because queries and keys come from the same sequences.
  if (st.prefill) {
    const T* no = nullptr;
    return ryfa::flash_attention_context_qelm<T, T, T, T, T, T, T, T, int, 0>(
        &ctx, static_cast<const T*>(q.unsafe_data<T>()), k.unsafe_data<T>(), v.unsafe_data<T>(),
        no, o.unsafe_data<T>(), st.seqs, st.len, st.len, s.heads, s.head_dim, s.kv_heads, nullptr,
        st.vsl.usual_lod_vp, st.vsl.usual_lod_vp, {}, {}, causal, false, ATTN_BLHD, ATTN_LVSL,
        nullptr, nullptr, nullptr, nullptr, -1, no, no, nullptr, nullptr, -1, -1, -1, nullptr,
        1.0f, -1, -1);
  }
  // Decoding reads keys and values from the slot caches, so k and v are ignored here. The scale is
  // 1 / sqrt(head_dim), 0.125 for head_dim 64.
  return ryfa::multihead_attention_trt_llm<T, T, T, T, T, T, float, int, 0, false>(
      &ctx, o.unsafe_data<T>(), q.unsafe_data<T>(), st.k_cache->t.unsafe_data<T>(),
      st.v_cache->t.unsafe_data<T>(), st.vsl.usual_lod_vp, st.vsl.slot_mapping_vp, st.seqs,
      st.p.max_seq_len, s.heads, s.head_dim, s.kv_heads, nullptr,
      1.0f / std::sqrt(float(s.head_dim)), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      -1, -1);
}

// Weights come shaped output by input, such as 5120 x 4096 for the qkv projection. There is no
// wait in here; callers wait once after their last call, so the calls can queue as they do in a
// layer.
void fc(DMTContext& dc, const Tensor* x, const Tensor* w, Tensor* y, api::act_enum act) {
  if (dmt_fc_block<T, T, T, T>(&dc, x, w, y, nullptr, api::Activation_t(act, 0.0f), false, true,
                               1.0f, 0.0f, 0, 0, false, false) != 0)
    std::abort();
}

// Times the layer and its calls alone, alternating, best of g_rounds each.
void measure(benchmark::State& state, const std::string& name,
             const std::function<void()>& layer, const std::function<void()>& alone) {
  // One untimed run of each side first, so that one-off costs of a first call stay out of the best
  // times.
  layer();
  alone();
  Result best{1e30, 1e30};
  for (auto _ : state) {
    for (int r = 0; r < g_rounds; ++r) {
      best.layer = std::min(best.layer, seconds_of(layer));
      best.alone = std::min(best.alone, seconds_of(alone));
    }
  }
  state.counters["layer_ms"] = best.layer * 1e3;
  state.counters["calls_ms"] = best.alone * 1e3;
  // The two best times may come from different rounds; the ratio compares each side at its least
  // disturbed.
  state.counters["ratio"] = best.layer / best.alone;
  g_results[name] = best;
}

// The weights of a layer with layer norms and a GELU feed-forward network.
struct NormWeights {
  // Shapes are output by input. For hidden 4096 and FFN 16384 the four matrices take 40, 32, 128
  // and 128 MiB.
  explicit NormWeights(const Shape& s)
      : ln_w(dev16({s.hidden()}, 11)),
        ln_b(dev16({s.hidden()}, 12)),
        qkv(dev16({s.qkv(), s.hidden()}, 13)),
        out(dev16({s.hidden(), s.hidden()}, 14)),
        w1(dev16({s.ffn, s.hidden()}, 15)),
        w2(dev16({s.hidden(), s.ffn}, 16)) {
    ln_w->buf.fill(T(1.0f));
  }
  std::unique_ptr<Dev16> ln_w, ln_b, qkv, out, w1, w2;
};

void parallel_layer(benchmark::State& state, bool prefill) {
  api::Context& ctx = device();
  const Shape s{64, 8, 64, 16384};
  // Built on first use and kept until the process ends, so decoding and prefill share one set;
  // this works because the shape is the same for both.
  static NormWeights* w = new NormWeights(s);
  SlotStep st(s, prefill, prefill ? 4 : 64, prefill ? 1024 : 2048, 2048);
  FalconTransformerWeight fw;
  fw.layernorm_attn_weight = &w->ln_w->t;
  fw.layernorm_attn_bias = &w->ln_b->t;
  // Both norms point at the same weight and bias.
  fw.layernorm_mlp_weight = &w->ln_w->t;
  fw.layernorm_mlp_bias = &w->ln_b->t;
  fw.attn_qkv_weight = &w->qkv->t;
  fw.attn_dense_weight = &w->out->t;
  fw.mlp_inter_weight = &w->w1->t;
  fw.mlp_outer_weight = &w->w2->t;
  fw.rotary_pos_embedding = st.rope.get();
  const int64_t m = st.rows;
  auto x = dev16({m, s.hidden()}, 7);
  auto y = dev16({m, s.hidden()}, 0);
  // The calls alone read and write intermediates made once, in a guard
  // below the one the calls run in.
  DMTContext held(&ctx, nullptr);
  // Resetting dc's guard after each round must not give these tensors back, so they belong to
  // held, which is created before dc and outlives the timed runs.
  RuntimeGuard* hg = held.get_rt_guard();
  Tensor h(hg, DT_FLOAT16, {m, s.hidden()}, false, false, L3, "");
  Tensor qkv(hg, DT_FLOAT16, {m, s.qkv()}, false, false, L3, "");
  Tensor q(hg, DT_FLOAT16, {m, s.hidden()}, false, false, L3, "");
  Tensor k(hg, DT_FLOAT16, {m, s.kv_hidden()}, false, false, L3, "");
  Tensor v(hg, DT_FLOAT16, {m, s.kv_hidden()}, false, false, L3, "");
  Tensor a(hg, DT_FLOAT16, {m, s.hidden()}, false, false, L3, "");
  Tensor d(hg, DT_FLOAT16, {m, s.hidden()}, false, false, L3, "");
  Tensor f1(hg, DT_FLOAT16, {m, s.ffn}, false, false, L3, "");
  // The copy is capped at the size of x because f1 is four times as wide and gets just its first
  // quarter filled; k and v are narrower and take fewer values. qkv and d are left out since the
  // calls write them.
  for (Tensor* t : {&h, &q, &k, &v, &a, &f1})
    if (ryx_memcpy(t->raw_data(), x->buf.get(),
                   size_t(std::min(t->numel(), m * s.hidden())) * sizeof(T),
                   RYX_DEVICE_TO_DEVICE) != 0)
      std::abort();
  DMTContext dc(&ctx, nullptr);
  // The wait is inside the timed body, so queued device work counts. Resetting the guard then
  // releases the round's scratch before the next one.
  auto layer = [&] {
    const int rc =
        prefill ? dmt_falcon_context_transformer_block<T, T, T, T>(
                      &dc, &x->t, &st.k_cache->t, &st.v_cache->t, &y->t, st.p, fw, st.vsl)
                : dmt_falcon_decoder_transformer_block<T, T, T, T>(
                      &dc, &x->t, &st.k_cache->t, &st.v_cache->t, &y->t, st.p, fw, st.vsl);
    if (rc != 0) std::abort();
    wait_ok(ctx);
    dc.reset_rt_guard();
  };
  // Attention and the MLP both start from the same h, as suits a parallel layer. Attention reads
  // the prepared q, k and v rather than a split of qkv, so whatever the layer does beyond these
  // five calls shows up in the ratio. Both branches overwrite d, whose contents are not used.
  auto alone = [&] {
    fc(dc, &h, &w->qkv->t, &qkv, api::LINEAR);
    if (attention_alone(ctx, st, s, q, k, v, a, true) != 0) std::abort();
    fc(dc, &a, &w->out->t, &d, api::LINEAR);
    fc(dc, &h, &w->w1->t, &f1, api::GELU);
    fc(dc, &f1, &w->w2->t, &d, api::LINEAR);
    wait_ok(ctx);
    dc.reset_rt_guard();
  };
  measure(state, prefill ? "parallel prefill 4096" : "parallel decode 64x2048", layer, alone);
}

void encoder_layer(benchmark::State& state) {
  api::Context& ctx = device();
  // With as many key/value heads as heads, the qkv projection is three times hidden: 3 * 1024 =
  // 3072.
  const Shape s{16, 16, 64, 4096};
  static NormWeights* w = new NormWeights(s);
  SlotStep st(s, true, 4, 1024, 1024);
  // Has to agree with the false passed for causal in the calls alone, or the two sides would time
  // different attention.
  st.p.is_casual_mask = false;
  st.p.max_valid_seqlen = 1024;
  TransformerWeight tw;
  tw.input_layernorm_weight = &w->ln_w->t;
  tw.input_layernorm_bias = &w->ln_b->t;
  tw.attention_out_layernorm_weight = &w->ln_w->t;
  tw.attention_out_layernorm_bias = &w->ln_b->t;
  tw.qkv_weight = &w->qkv->t;
  tw.attention_out_weight = &w->out->t;
  tw.ffn_inter_weight = &w->w1->t;
  tw.ffn_outer_weight = &w->w2->t;
  const int64_t m = st.rows;
  auto x = dev16({m, s.hidden()}, 7);
  auto y = dev16({m, s.hidden()}, 0);
  DMTContext held(&ctx, nullptr);
  RuntimeGuard* hg = held.get_rt_guard();
  Tensor qkv(hg, DT_FLOAT16, {m, s.qkv()}, false, false, GM, "");
  Tensor q(hg, DT_FLOAT16, {m, s.hidden()}, false, false, GM, "");
  Tensor k(hg, DT_FLOAT16, {m, s.kv_hidden()}, false, false, GM, "");
  Tensor v(hg, DT_FLOAT16, {m, s.kv_hidden()}, false, false, GM, "");
  Tensor a(hg, DT_FLOAT16, {m, s.hidden()}, false, false, GM, "");
  Tensor d(hg, DT_FLOAT16, {m, s.hidden()}, false, false, GM, "");
  Tensor f1(hg, DT_FLOAT16, {m, s.ffn}, false, false, L3, "");
  // No copy of the input is needed here: the first GEMM reads x itself.
  for (Tensor* t : {&q, &k, &v, &a, &f1})
    if (ryx_memcpy(t->raw_data(), x->buf.get(),
                   size_t(std::min(t->numel(), m * s.hidden())) * sizeof(T),
                   RYX_DEVICE_TO_DEVICE) != 0)
      std::abort();
  DMTContext dc(&ctx, nullptr);
  auto layer = [&] {
    if (encoder_transformer_block<T, T, T>(&dc, &x->t, tw, st.p, st.vsl, &y->t) != 0)
      std::abort();
    wait_ok(ctx);
    dc.reset_rt_guard();
  };
  // Unlike the parallel layer, the steps form a chain: the FFN reads d, the output of the
  // attention projection, and its last GEMM then overwrites d. The order matters.
  auto alone = [&] {
    fc(dc, &x->t, &w->qkv->t, &qkv, api::LINEAR);
    if (attention_alone(ctx, st, s, q, k, v, a, false) != 0) std::abort();
    fc(dc, &a, &w->out->t, &d, api::LINEAR);
    fc(dc, &d, &w->w1->t, &f1, api::GELU);
    fc(dc, &f1, &w->w2->t, &d, api::LINEAR);
    wait_ok(ctx);
    dc.reset_rt_guard();
  };
  measure(state, "encoder 4096", layer, alone);
}

void attention_blocks(benchmark::State& state, bool prefill) {
  api::Context& ctx = device();
  // No feed-forward network, so ffn is 0 and unused. Hidden is 4096, kv_hidden 1024 and qkv 6144.
  const Shape s{32, 8, 128, 0};
  SlotStep st(s, prefill, prefill ? 4 : 64, prefill ? 1024 : 2048, 2048);
  TransformerWeight tw;
  tw.rotary_pos_embedding = st.rope.get();
  const int64_t m = st.rows;
  // Each input row already holds the query, key and value, 6144 values wide, which is why no
  // projection weights are set and the rotary table is all the weights carry.
  auto x = dev16({m, s.qkv()}, 7);
  auto y = dev16({m, s.hidden()}, 0);
  DMTContext held(&ctx, nullptr);
  RuntimeGuard* hg = held.get_rt_guard();
  Tensor q(hg, DT_FLOAT16, {m, s.hidden()}, false, false, GM, "");
  Tensor k(hg, DT_FLOAT16, {m, s.kv_hidden()}, false, false, GM, "");
  Tensor v(hg, DT_FLOAT16, {m, s.kv_hidden()}, false, false, GM, "");
  Tensor a(hg, DT_FLOAT16, {m, s.hidden()}, false, false, GM, "");
  // x is wider than each of these, so whole tensors can be filled without the cap used in the
  // other benchmarks.
  for (Tensor* t : {&q, &k, &v})
    if (ryx_memcpy(t->raw_data(), x->buf.get(), size_t(t->numel()) * sizeof(T),
                   RYX_DEVICE_TO_DEVICE) != 0)
      std::abort();
  DMTContext dc(&ctx, nullptr);
  auto layer = [&] {
    const int rc =
        prefill ? dmt_context_attenion_block<T, T, T>(&dc, &x->t, &st.k_cache->t,
                                                      &st.v_cache->t, &y->t, tw, st.p, st.vsl)
                : dmt_decoder_attenion_block<T, T, T>(&dc, &x->t, &st.k_cache->t,
                                                      &st.v_cache->t, &y->t, tw, st.p, st.vsl);
    if (rc != 0) std::abort();
    wait_ok(ctx);
    dc.reset_rt_guard();
  };
  // The attention call takes ctx directly and nothing here allocates from dc, so there is no guard
  // to reset.
  auto alone = [&] {
    if (attention_alone(ctx, st, s, q, k, v, a, true) != 0) std::abort();
    wait_ok(ctx);
  };
  measure(state, prefill ? "attention prefill 4096" : "attention decode 64x2048", layer, alone);
}

}  // namespace

int main(int argc, char** argv) {
  // The parallel prefill's MLP intermediate alone takes 128M of scratch.
  setenv("RYXAPI_GM_WORKSPACE_SIZE", "3G", 0);
  // Text that is not a number parses as 0 and is raised to 1, so at least one round is timed and
  // the 1e30 starting values never reach the table.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) g_rounds = std::max(1, std::atoi(argv[i] + 9));
  // A single iteration leaves the repeating to g_rounds; otherwise the library would choose a
  // count and multiply the rounds.
  auto reg = [](const char* name, std::function<void(benchmark::State&)> fn) {
    benchmark::RegisterBenchmark(name, std::move(fn))
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  reg("attention_block/decode", [](benchmark::State& s) { attention_blocks(s, false); });
  reg("attention_block/prefill", [](benchmark::State& s) { attention_blocks(s, true); });
  reg("encoder_layer/prefill", [](benchmark::State& s) { encoder_layer(s); });
  reg("parallel_layer/decode", [](benchmark::State& s) { parallel_layer(s, false); });
  reg("parallel_layer/prefill", [](benchmark::State& s) { parallel_layer(s, true); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nlayer / (its GEMM and attention calls alone), best of %d rounds (kernel threads: %d)\n",
              g_rounds, ryx_hw_threads());
  std::printf("%-28s %11s %11s %7s\n", "step", "layer ms", "calls ms", "ratio");
  // Steps left out by --benchmark_filter have no entry and so no line in the table.
  for (const auto& [name, r] : g_results)
    std::printf("%-28s %11.2f %11.2f %7.3f\n", name.c_str(), r.layer * 1e3, r.alone * 1e3,
                r.layer / r.alone);
  return 0;
}
