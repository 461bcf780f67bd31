// The attention and cache-write blocks against the calls they make, timed
// alone on the same operands in one run: prefill (4 x 4096, 32 heads, 8 kv
// heads, head size 128; plain and from a paged prefix cache of block 64),
// decoding (64 sequences of 4096 over paged caches of block 16 and 64 and
// over contiguous caches; float16, bfloat16 and int8), latent decoding (32 x
// 4096, 16 heads, rank 512, rotary 64; four inputs, and two inputs with the
// join), encoder attention (8 x 512, hidden 1024, against its two
// projections and the attention call) and the cache writes (16384 prefill
// tokens and 64 decoding sequences, 8 kv heads, head size 128, block 16).
// Each side is enqueued and waited for; the two run back to back in rounds,
// taking turns at going first, so load from other processes hits both alike.
// The table gives the medians of the rounds: block / calls, and for the
// cache writes the bytes moved (read and written) per second as a share of
// this machine's copy bandwidth measured by a copy pass in the same round,
// and the block's time against one device copy of the bytes it writes (a
// launch and its wait, also once per round): a decoding step's write of a
// few hundred KiB is set by its launch and wait as much as by its bytes,
// which a copy of the same size pays too.
//
//   blocks_attention_bench [--benchmark_filter=...] [--rounds=N]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "../attention/bench_common.h"
#include "blocks/attention_block/core_attention_block.h"
#include "blocks/attention_block/core_reshape_cache_block.h"
#include "blocks/attention_block/encoder_attention.h"
#include "blocks/fc_block/fc_block.h"
#include "infer_ops/basic.h"
#include "infer_ops/paged_cache.h"
#include "infer_ops/seq_cache.h"
#include "ryfa/ryfa.h"
#include "ryx/runtime.h"
#include "ryxapi/tensor_ops.h"

namespace {

using namespace quarn::ryx;
using namespace quarn::ryx::dmtblock;
namespace ryfa = quarn::ryx::ryfa;
using attention_bench::device_values;

int g_rounds = 5;

api::Context& device() {
  static api::Context* c = new api::Context(api::RYX3);
  return *c;
}

// Device memory of n seeded small values, freed at the end of the scope.
template <class T>
struct Mem {
  explicit Mem(size_t n, uint32_t seed = 1) : p(device_values<T>(std::max<size_t>(n, 1), seed)) {
    if (p == nullptr) std::abort();
  }
  Mem(const std::vector<T>& v) : p(device_values<T>(std::max<size_t>(v.size(), 1), 0)) {
    if (p == nullptr || ryx_memcpy(p, v.data(), v.size() * sizeof(T), RYX_HOST_TO_DEVICE) != 0)
      std::abort();
  }
  ~Mem() { ryx_free(p); }
  Mem(const Mem&) = delete;
  Mem& operator=(const Mem&) = delete;
  T* p;
};

template <class T>
constexpr DataType type_of = DataTypeToEnum<T>::value;

double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void ok(int rc) {
  if (rc != 0) {
    std::fprintf(stderr, "call failed: %d\n", rc);
    std::abort();
  }
}
void wait_ok() { ok(ryx_wait(device().get_stream())); }

struct Result {
  double block = 0, calls = 0;  // the rounds' medians, seconds
  double ratio = 0;             // the median of the rounds' block / calls
  // Cache writes: the median of the rounds' bytes per second of the block
  // over the host copy bandwidth of a copy pass in the same round, and of a
  // device copy's time over the block's; 0 where not measured.
  double of_copy = 0, of_dev_copy = 0;
};
std::map<std::string, Result> g_results;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

attention_bench::CopyMeter& copy_meter() {
  static attention_bench::CopyMeter* m = new attention_bench::CopyMeter;
  return *m;
}

// Times block and calls (each enqueued, then waited for) in rounds; within
// a round the two run back to back, so each ratio is taken under the same
// load, and they take turns at going first, so neither always follows the
// other (its caches, its threads' wake-ups). With bytes, each round also
// times a host copy pass, and with copy the same-size device copy: the
// block's share of either is taken against that round's. The table gives
// the medians: under load from other processes the best round of each side
// came from different moments and their ratio swung from 0.84 to 1.42.
void compare(benchmark::State& st, const std::string& name, DMTContext& dc,
             const std::function<void()>& block, const std::function<void()>& calls,
             double bytes = 0, const std::function<void()>& copy = nullptr) {
  auto b = [&] {
    block();
    wait_ok();
    dc.reset_rt_guard();
  };
  auto c = [&] {
    calls();
    wait_ok();
    dc.reset_rt_guard();
  };
  auto y = [&] {
    copy();
    wait_ok();
  };
  if (copy) y();  // untimed: pages, primitives
  b();
  c();
  // A call of well under a millisecond (a decoding step's cache write) is
  // at the mercy of one late thread wake-up: its median needs more rounds.
  const int rounds = seconds_of(b) < 1e-3 ? std::max(g_rounds, 51) : g_rounds;
  std::vector<double> tb, tc, ratio, host, dev;
  for (auto _ : st)
    for (int r = 0; r < rounds; ++r) {
      // The copies first, then one untimed call of each side: a copy leaves
      // the caches to its own bytes and the runtime's threads asleep, which
      // whatever came next paid for (the tenfold time of a decoding step's
      // write right after a host copy pass).
      if (bytes > 0 || copy) {
        if (bytes > 0) host.push_back(copy_meter().pass());
        if (copy) dev.push_back(seconds_of(y));
        b();
        c();
      }
      double sb = 0, sc = 0;
      if (r % 2 == 0) {
        sb = seconds_of(b);
        sc = seconds_of(c);
      } else {
        sc = seconds_of(c);
        sb = seconds_of(b);
      }
      tb.push_back(sb);
      tc.push_back(sc);
      ratio.push_back(sb / sc);
      if (bytes > 0) host.back() = bytes / sb / host.back();
      if (copy) dev.back() /= sb;
    }
  const Result res{median(tb), median(tc), median(ratio), median(host), median(dev)};
  st.counters["block_ms"] = res.block * 1e3;
  st.counters["calls_ms"] = res.calls * 1e3;
  st.counters["ratio"] = res.ratio;
  if (bytes > 0) st.counters["of_copy"] = res.of_copy;
  if (copy) st.counters["of_dev_copy"] = res.of_dev_copy;
  g_results[name] = res;
}

// ---------------------------------------------------------------------------
// Prefill.

constexpr int64_t kH = 32, kKV = 8, kD = 128;

void prefill(benchmark::State& st, bool prefix) {
  const int64_t batch = 4, len = 4096, tokens = batch * len, bs = 64;
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  Mem<float16> q(size_t(tokens * kH * kD), 1), o(size_t(tokens * kH * kD), 2);
  std::vector<int> lod(static_cast<size_t>(batch + 1));
  for (int64_t b = 0; b <= batch; ++b) lod[size_t(b)] = int(b * len);
  const int64_t mbps = len / bs, blocks = batch * mbps;
  std::vector<int> table(static_cast<size_t>(blocks));
  std::iota(table.begin(), table.end(), 0);
  const size_t kv_n = size_t(prefix ? blocks * kKV * bs * kD : tokens * kKV * kD);
  Mem<float16> k(kv_n, 3), v(kv_n, 4);
  Mem<int> t(table);
  Tensor qt(q.p, DT_FLOAT16, {tokens, kH, kD}), ot(o.p, DT_FLOAT16, {tokens, kH, kD});
  Tensor kt(k.p, DT_FLOAT16, {int64_t(kv_n) / (kKV * kD), kKV, kD});
  Tensor vt(v.p, DT_FLOAT16, {int64_t(kv_n) / (kKV * kD), kKV, kD});
  Tensor tt(t.p, DT_INT32, {batch, mbps});
  TransformerParam p;
  p.batch_size = batch;
  p.head_num = kH;
  p.kv_head_num = kKV;
  p.head_dim = kD;
  p.max_valid_seqlen = len;
  TransformerVsl vsl;
  vsl.usual_lod_vp = {lod.data(), batch + 1, nullptr};
  vsl.kv_lod_vp = vsl.usual_lod_vp;
  if (prefix) {
    p.prefill_len = len;
    p.page_attn.block_size = bs;
    p.page_attn.max_num_blocks_per_seq = mbps;
    p.page_attn.block_table = &tt;
  }
  const std::vector<int64_t> none;
  compare(
      st, prefix ? "prefill prefix (block 64)" : "prefill plain", dc,
      [&] {
        ok(dmt_context_core_attenion_block<float16, float16, float16>(&dc, &qt, &kt, &vt, &ot, p,
                                                                      vsl));
      },
      [&] {
        ok(ryfa::flash_attention_context_qelm<float16, float16, float16, float16, float16, float16,
                                              float16, float16, int, 0>(
            &ctx, q.p, prefix ? nullptr : k.p, prefix ? nullptr : v.p, nullptr, o.p, batch, len,
            len, kH, kD, kKV, nullptr, vsl.usual_lod_vp, vsl.kv_lod_vp, none, none, true, false,
            16, 16, nullptr, nullptr, nullptr, nullptr, -1, prefix ? k.p : nullptr,
            prefix ? v.p : nullptr, nullptr, nullptr, bs, mbps, prefix ? len : -1,
            prefix ? t.p : nullptr, 1.0f, -1, -1));
      });
}

// ---------------------------------------------------------------------------
// Decoding.

enum class Cache { Paged16, Paged64, Contiguous };

template <class T, class TKV, class TGEMM>
void decode(benchmark::State& st, const std::string& name, Cache form) {
  const int64_t seqs = 64, len = 4096;
  const bool paged = form != Cache::Contiguous;
  const int64_t bs = form == Cache::Paged64 ? 64 : form == Cache::Paged16 ? 16 : len;
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  const int64_t mbps = len / bs, blocks = seqs * mbps;
  const size_t cache_n = size_t(blocks * kKV * bs * kD);
  Mem<TKV> kc(cache_n, 5), vc(cache_n, 6);
  Mem<T> q(size_t(seqs * kH * kD), 7), o(size_t(seqs * kH * kD), 8);
  std::vector<float> scales(size_t(kKV * kD), 100.0f);
  Mem<float> ks(scales), vs(scales);
  std::vector<int> table(static_cast<size_t>(blocks)), lens(static_cast<size_t>(seqs), static_cast<int>(len)), slots(static_cast<size_t>(seqs));
  std::iota(table.begin(), table.end(), 0);
  std::iota(slots.begin(), slots.end(), 0);
  Mem<int> t(table);
  constexpr bool int8 = std::is_same_v<TKV, int8_t>;
  Tensor qt(q.p, type_of<T>, {seqs, kH, kD}), ot(o.p, type_of<T>, {seqs, kH, kD});
  const std::vector<int64_t> shape =
      paged ? std::vector<int64_t>{blocks, kKV, bs, kD} : std::vector<int64_t>{seqs, kKV, len, kD};
  Tensor kt(kc.p, int8 ? ks.p : nullptr, int8 ? ks.p : nullptr, type_of<TKV>, shape);
  Tensor vt(vc.p, int8 ? vs.p : nullptr, int8 ? vs.p : nullptr, type_of<TKV>, shape);
  Tensor tt(t.p, DT_INT32, {seqs, mbps});
  TransformerParam p;
  p.batch_size = seqs;
  p.head_num = kH;
  p.kv_head_num = kKV;
  p.head_dim = kD;
  p.use_page_attn = paged;
  p.max_seq_len = len;
  p.page_attn.block_size = bs;
  p.page_attn.max_num_blocks_per_seq = mbps;
  p.page_attn.max_context_len = len;
  p.page_attn.block_table = &tt;
  TransformerVsl vsl;
  vsl.usual_lod_vp = {lens.data(), seqs, nullptr};
  if (!paged) vsl.slot_mapping_vp = {slots.data(), seqs, nullptr};
  const float scale = 1.0f / sqrtf(float(kD));
  compare(
      st, name, dc,
      [&] {
        ok(dmt_decoder_core_attenion_block<T, TKV, TGEMM>(&dc, &qt, &kt, &vt, &ot, p, vsl,
                                                          nullptr));
      },
      [&] {
        // The instantiation the block selects for this form.
        if constexpr (std::is_same_v<T, bfloat16>) {
          if (paged)
            ok(ryfa::paged_attention_dmt<bfloat16, bfloat16, bfloat16, float, tfloat32, tfloat32,
                                         float, int, false, 0>(
                &ctx, o.p, q.p, nullptr, nullptr, kc.p, vc.p, kKV, scale, t.p, vsl.usual_lod_vp,
                vsl.slot_mapping_vp, bs, len, nullptr, seqs, kH, kD, mbps, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1));
          else
            ok(ryfa::multihead_attention_trt_llm<bfloat16, bfloat16, bfloat16, float, tfloat32,
                                                 tfloat32, float, int, 0, false>(
                &ctx, o.p, q.p, kc.p, vc.p, vsl.usual_lod_vp, vsl.slot_mapping_vp, seqs, len, kH,
                kD, kKV, nullptr, scale, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1,
                -1));
        } else if constexpr (int8) {
          if (paged)
            ok(ryfa::paged_attention_dmt<float16, int8_t, float16, float16, float16, float16,
                                         float, int, false, 0>(
                &ctx, o.p, q.p, nullptr, nullptr, kc.p, vc.p, kKV, scale, t.p, vsl.usual_lod_vp,
                vsl.slot_mapping_vp, bs, len, nullptr, seqs, kH, kD, mbps, nullptr, nullptr,
                nullptr, ks.p, vs.p, nullptr, nullptr, nullptr, nullptr, nullptr, -1));
          else
            ok(ryfa::multihead_attention_trt_llm<float16, int8_t, float16, float16, int8_wo_t,
                                                 int8_wo_t, float16, int, 3, false>(
                &ctx, o.p, q.p, kc.p, vc.p, vsl.usual_lod_vp, vsl.slot_mapping_vp, seqs, len, kH,
                kD, kKV, nullptr, scale, nullptr, nullptr, nullptr, ks.p, vs.p, nullptr, -1, -1));
        } else {
          if (paged)
            ok(ryfa::paged_attention_dmt<float16, float16, float16, float16, float16, float16,
                                         float, int, false, 0>(
                &ctx, o.p, q.p, nullptr, nullptr, kc.p, vc.p, kKV, scale, t.p, vsl.usual_lod_vp,
                vsl.slot_mapping_vp, bs, len, nullptr, seqs, kH, kD, mbps, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1));
          else
            ok(ryfa::multihead_attention_trt_llm<float16, float16, float16, float16, float16,
                                                 float16, float16, int, 0, false>(
                &ctx, o.p, q.p, kc.p, vc.p, vsl.usual_lod_vp, vsl.slot_mapping_vp, seqs, len, kH,
                kD, kKV, nullptr, scale, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1,
                -1));
        }
      });
}

// ---------------------------------------------------------------------------
// Latent decoding.

void latent(benchmark::State& st, bool two_inputs) {
  const int64_t seqs = 32, len = 4096, H = 16, R = 512, P = 64, bs = 64;
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  const int64_t mbps = len / bs, blocks = seqs * mbps;
  Mem<float16> qc(size_t(seqs * H * R), 1), qr(size_t(seqs * H * P), 2), o(size_t(seqs * H * R), 3);
  Mem<float16> joined(size_t(seqs * H * (R + P)), 4);
  Mem<float16> kv(size_t(blocks * bs * (two_inputs ? R + P : R)), 5), pe(size_t(blocks * bs * P), 6);
  std::vector<int> table(static_cast<size_t>(blocks)), lens(static_cast<size_t>(seqs), static_cast<int>(len));
  std::iota(table.begin(), table.end(), 0);
  Mem<int> t(table);
  Tensor qct(qc.p, DT_FLOAT16, {seqs, H, R}), qrt(qr.p, DT_FLOAT16, {seqs, H, P});
  Tensor ot(o.p, DT_FLOAT16, {seqs, H, R});
  Tensor kvt(kv.p, DT_FLOAT16, {blocks, 1, bs, two_inputs ? R + P : R});
  Tensor pet(two_inputs ? nullptr : pe.p, DT_FLOAT16, {blocks, 1, bs, P});
  Tensor tt(t.p, DT_INT32, {seqs, mbps});
  TransformerParam p;
  p.head_num = H;
  p.head_dim = R + P;
  p.mla_param.kv_lora_rank = R;
  p.mla_param.qk_rope_head_dim = P;
  p.use_page_attn = true;
  p.page_attn.block_size = bs;
  p.page_attn.max_num_blocks_per_seq = mbps;
  p.page_attn.max_context_len = len;
  p.page_attn.block_table = &tt;
  TransformerVsl vsl;
  vsl.usual_lod_vp = {lens.data(), seqs, nullptr};
  const api::VectorParam<int> none{};
  const float scale = 1.0f / sqrtf(float(R + P));
  compare(
      st, two_inputs ? "latent two inputs (+ join)" : "latent four inputs", dc,
      [&] {
        ok(dmt_decoder_core_attenion_block<float16, float16, float16>(&dc, &qct, &qrt, &kvt, &pet,
                                                                      &ot, p, vsl, nullptr));
      },
      [&] {
        if (two_inputs) {
          ok(api::concat<float16>(&ctx, {qc.p, qr.p}, joined.p, {{seqs, H, R}, {seqs, H, P}}, 2));
          ok(ryfa::multi_latent_attention<float16, float16, float16, float16, float, int, 0>(
              &ctx, o.p, joined.p, kv.p, t.p, vsl.usual_lod_vp, none, seqs, len, H, R, P, nullptr,
              scale, bs, mbps, 0, nullptr, nullptr, nullptr));
        } else {
          ok(ryfa::multi_latent_attention<float16, float16, float16, float16, float16, float16,
                                          float, int, 0>(
              &ctx, o.p, qc.p, qr.p, kv.p, pe.p, t.p, vsl.usual_lod_vp, none, seqs, len, H, R, P,
              nullptr, scale, bs, mbps, 0, nullptr, nullptr, nullptr, nullptr));
        }
      });
}

// ---------------------------------------------------------------------------
// Encoder attention.

void encoder(benchmark::State& st) {
  const int64_t batch = 8, len = 512, m = batch * len, hidden = 1024, H = 8, D = 128;
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  Mem<float16> x(size_t(m * hidden), 1), wqkv(size_t(3 * hidden * hidden), 2),
      wo(size_t(hidden * hidden), 3), y(size_t(m * hidden), 4);
  Mem<float16> q(size_t(m * hidden), 5), k(size_t(m * hidden), 6), v(size_t(m * hidden), 7),
      att(size_t(m * hidden), 8), qkv(size_t(3 * m * hidden), 9);
  Tensor xt(x.p, DT_FLOAT16, {m, hidden}), w1(wqkv.p, DT_FLOAT16, {3 * hidden, hidden});
  Tensor w2(wo.p, DT_FLOAT16, {hidden, hidden}), yt(y.p, DT_FLOAT16, {m, hidden});
  Tensor qkvt(qkv.p, DT_FLOAT16, {m, 3 * hidden}), attt(att.p, DT_FLOAT16, {m, hidden});
  std::vector<int> lod(static_cast<size_t>(batch + 1));
  for (int64_t b = 0; b <= batch; ++b) lod[size_t(b)] = int(b * len);
  TransformerWeight w;
  w.qkv_weight = &w1;
  w.attention_out_weight = &w2;
  TransformerParam p;
  p.batch_size = batch;
  p.head_num = H;
  p.kv_head_num = H;
  p.head_dim = D;
  p.max_valid_seqlen = len;
  TransformerVsl vsl;
  vsl.usual_lod_vp = {lod.data(), batch + 1, nullptr};
  const api::Activation_t linear(api::LINEAR, 0.0f);
  const std::vector<int64_t> none;
  compare(
      st, "encoder attention", dc,
      [&] { ok(encoder_attention<float16, float16, float16>(&dc, &xt, w, p, vsl, &yt)); },
      [&] {
        ok(dmt_fc_block<float16, float16, float16, float16>(&dc, &xt, &w1, &qkvt, nullptr, linear,
                                                            false, true, 1.0f, 0.0f, 0, 0, false,
                                                            false));
        // The attention over strided q, k, v is not a library form: the
        // call reads dense copies made once, as the block's split makes them.
        ok(ryfa::flash_attention_context_qelm<float16, float16, float16, float16, float16, float16,
                                              float16, float16, int, 0>(
            &ctx, q.p, k.p, v.p, nullptr, att.p, batch, len, len, H, D, H, nullptr,
            vsl.usual_lod_vp, vsl.usual_lod_vp, none, none, true, false, 16, 16, nullptr, nullptr,
            nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr, 0, 0, -1, nullptr, 1.0f, -1,
            -1));
        ok(dmt_fc_block<float16, float16, float16, float16>(&dc, &attt, &w2, &yt, nullptr, linear,
                                                            false, true, 1.0f, 0.0f, 0, 0, false,
                                                            false));
      });
}

// ---------------------------------------------------------------------------
// Cache writes.

enum class Write { SlotPrefill, SlotDecode, TablePrefill, TableDecode, ContigPrefill, ContigDecode };

void cache_write(benchmark::State& st, const std::string& name, Write form) {
  const bool prefill = form == Write::SlotPrefill || form == Write::TablePrefill ||
                       form == Write::ContigPrefill;
  const int64_t seqs = prefill ? 16 : 64, per_seq = prefill ? 1024 : 1, tokens = seqs * per_seq;
  const int64_t bs = 16, max_len = 2048, mbps = max_len / bs, blocks = seqs * mbps;
  const int64_t row = kKV * kD;
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  const bool contiguous = form == Write::ContigPrefill || form == Write::ContigDecode;
  const size_t cache_n = size_t(blocks * bs * row);
  Mem<float16> k(size_t(tokens * row), 1), v(size_t(tokens * row), 2);
  Mem<float16> kc(cache_n, 3), vc(cache_n, 4), kt_s(size_t(tokens * row), 5),
      vt_s(size_t(tokens * row), 6);
  // The same-size copy: keys and values side by side, one launch.
  Mem<float16> copy_in(size_t(2 * tokens * row), 7), copy_out(size_t(2 * tokens * row), 8);
  std::vector<int> table(static_cast<size_t>(blocks)), lod(static_cast<size_t>(seqs + 1)), slots, lens(static_cast<size_t>(seqs)),
      zeros(static_cast<size_t>(seqs), 0), rows(static_cast<size_t>(seqs + 1)), positions(static_cast<size_t>(seqs)), starts(static_cast<size_t>(seqs)),
      table_rows(static_cast<size_t>(seqs));
  std::iota(table.begin(), table.end(), 0);
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(table_rows.begin(), table_rows.end(), 0);
  for (int64_t s = 0; s <= seqs; ++s) lod[size_t(s)] = int(s * per_seq);
  for (int64_t s = 0; s < seqs; ++s) {
    const int64_t pos0 = prefill ? 0 : 1000 + s;  // the decoding token's position
    lens[size_t(s)] = int(pos0 + 1);
    positions[size_t(s)] = int(pos0);
    starts[size_t(s)] = int(pos0);
    for (int64_t j = 0; j < per_seq; ++j) {
      const int64_t at = pos0 + j;
      slots.push_back(table[size_t(s * mbps + at / bs)] * int(bs) + int(at % bs));
    }
  }
  if (prefill) std::fill(starts.begin(), starts.end(), 0);
  Mem<int> t(table), sm(slots);
  Tensor kt(k.p, DT_FLOAT16, {tokens, kKV, kD}), vt(v.p, DT_FLOAT16, {tokens, kKV, kD});
  const std::vector<int64_t> shape = contiguous ? std::vector<int64_t>{seqs, kKV, max_len, kD}
                                                : std::vector<int64_t>{blocks, kKV, bs, kD};
  Tensor kct(kc.p, DT_FLOAT16, shape), vct(vc.p, DT_FLOAT16, shape);
  Tensor tt(t.p, DT_INT32, {seqs, mbps});
  TransformerParam p;
  p.batch_size = seqs;
  p.kv_head_num = kKV;
  p.head_num = kH;
  p.head_dim = kD;
  p.use_page_attn = !contiguous;
  p.max_batch_size = seqs;
  p.max_seq_len = max_len;
  p.page_attn.block_size = bs;
  p.page_attn.block_num = blocks;
  p.page_attn.max_num_blocks_per_seq = mbps;
  p.page_attn.block_table = &tt;
  const bool slot = form == Write::SlotPrefill || form == Write::SlotDecode;
  if (slot) p.page_attn.slot_mapping = sm.p;
  TransformerVsl vsl;
  auto vp = [](const std::vector<int>& a) { return api::VectorParam<int>{a.data(), int64_t(a.size()), nullptr}; };
  if (prefill) {
    vsl.usual_lod_vp = vp(lod);
    vsl.slot_seq_lod_vp = vp(lod);
    vsl.input_or_offset_vp = vp(zeros);
  } else {
    vsl.usual_lod_vp = vp(lens);
    vsl.input_or_offset_vp = vp(rows);
    vsl.slot_seq_lod_vp = vp(positions);
  }
  // Read and written: keys and values once each way.
  const double bytes = 2.0 * 2.0 * double(tokens * row) * sizeof(float16);
  compare(
      st, name, dc,
      [&] { ok(dmt_core_reshape_cache_block<float16, float16>(&dc, &kt, &vt, &kct, &vct, prefill, p, vsl)); },
      [&] {
        if (slot) {
          ok(infer_ops::reshape_and_cache<float16, int>(&ctx, k.p, v.p, kc.p, vc.p, sm.p, tokens,
                                                        blocks, kKV, kD, kD, bs));
        } else if (!contiguous) {
          const std::vector<int>& offsets = prefill ? lod : rows;
          ok(api::reshape_cached_kv_v2<float16, float16, int>(
              &ctx, k.p, v.p, kc.p, vc.p, t.p, vp(offsets), vp(starts), vp(table_rows), seqs, kKV,
              kD, seqs, bs, mbps, "BLHD", "HLD", nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr));
        } else if (prefill) {
          ok(api::vsl_cache_transpose<float16, int>(&ctx, k.p, kt_s.p, vsl.usual_lod_vp, int(seqs),
                                                    int(max_len), int(kKV), int(kD)));
          ok(api::vsl_cache_transpose<float16, int>(&ctx, v.p, vt_s.p, vsl.usual_lod_vp, int(seqs),
                                                    int(max_len), int(kKV), int(kD)));
          ok(infer_ops::copycache<float16, int>(&ctx, kt_s.p, kc.p, vsl.slot_seq_lod_vp,
                                                vsl.input_or_offset_vp, seqs, max_len, kKV, kD, 0,
                                                "BHLD"));
          ok(infer_ops::copycache<float16, int>(&ctx, vt_s.p, vc.p, vsl.slot_seq_lod_vp,
                                                vsl.input_or_offset_vp, seqs, max_len, kKV, kD, 0,
                                                "BHLD"));
        } else {
          ok(infer_ops::copycache<float16, int>(&ctx, k.p, kc.p, vsl.input_or_offset_vp,
                                                vsl.slot_seq_lod_vp, seqs, max_len, kKV, kD, 0,
                                                "BHLD"));
          ok(infer_ops::copycache<float16, int>(&ctx, v.p, vc.p, vsl.input_or_offset_vp,
                                                vsl.slot_seq_lod_vp, seqs, max_len, kKV, kD, 0,
                                                "BHLD"));
        }
      },
      bytes, [&] { ok(infer_ops::copy<float16>(&ctx, copy_in.p, copy_out.p, 2 * tokens * row)); });
}

struct Case {
  std::string name;
  std::function<void(benchmark::State&)> run;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"prefill/plain", [](benchmark::State& s) { prefill(s, false); }});
  c.push_back({"prefill/prefix", [](benchmark::State& s) { prefill(s, true); }});
  const std::pair<Cache, const char*> forms[] = {
      {Cache::Paged16, "paged 16"}, {Cache::Paged64, "paged 64"}, {Cache::Contiguous, "contiguous"}};
  for (const auto& [f, n] : forms) {
    const std::string fn = n;
    c.push_back({"decode/float16 " + fn, [f = f, fn](benchmark::State& s) {
                   decode<float16, float16, float16>(s, "decode float16 " + fn, f);
                 }});
    c.push_back({"decode/bfloat16 " + fn, [f = f, fn](benchmark::State& s) {
                   decode<bfloat16, bfloat16, float>(s, "decode bfloat16 " + fn, f);
                 }});
    c.push_back({"decode/int8 " + fn, [f = f, fn](benchmark::State& s) {
                   decode<float16, int8_t, float16>(s, "decode int8 " + fn, f);
                 }});
  }
  c.push_back({"latent/four inputs", [](benchmark::State& s) { latent(s, false); }});
  c.push_back({"latent/two inputs", [](benchmark::State& s) { latent(s, true); }});
  c.push_back({"encoder", [](benchmark::State& s) { encoder(s); }});
  const std::pair<Write, const char*> writes[] = {
      {Write::SlotPrefill, "cache slot prefill"},     {Write::SlotDecode, "cache slot decode"},
      {Write::TablePrefill, "cache table prefill"},   {Write::TableDecode, "cache table decode"},
      {Write::ContigPrefill, "cache contiguous prefill"}, {Write::ContigDecode, "cache contiguous decode"}};
  for (const auto& [w, n] : writes) {
    const std::string wn = n;
    c.push_back({wn, [w = w, wn](benchmark::State& s) { cache_write(s, wn, w); }});
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("RYX_GM_ARENA_SIZE", "16G", 0);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) g_rounds = std::max(1, std::atoi(argv[i] + 9));
  for (const Case& c : cases())
    benchmark::RegisterBenchmark(c.name.c_str(), c.run)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf(
      "\nblock / the calls it makes, medians of %d rounds (at least 51 for calls under 1 ms;"
      " kernel threads %d); shares of copy against the same rounds' copies\n",
      g_rounds, ryx_hw_threads());
  std::printf("%-30s %10s %10s %7s %9s %12s\n", "case", "block ms", "calls ms", "ratio", "of copy",
              "of dev copy");
  for (const auto& [name, r] : g_results) {
    std::printf("%-30s %10.3f %10.3f %7.3f", name.c_str(), r.block * 1e3, r.calls * 1e3, r.ratio);
    if (r.of_copy > 0) std::printf(" %8.1f%%", 100.0 * r.of_copy);
    if (r.of_dev_copy > 0) std::printf(" %11.1f%%", 100.0 * r.of_dev_copy);
    std::printf("\n");
  }
  return 0;
}
