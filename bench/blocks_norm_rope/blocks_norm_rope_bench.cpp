// The norm, rotary and split blocks against the operator calls they make,
// in one run, on the simulated device: for each block, element type and size
// the block and the same operator calls on the same operands, each enqueued
// and waited for. The two sides alternate within one benchmark and each
// keeps its best round, so that load from other processes hits both alike;
// the counter "ratio" is block / operators.
//
//   blocks_norm_rope_bench [--benchmark_filter=...] [--rounds=N]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "blocks/norm_block/add_layernorm_block.h"
#include "blocks/norm_block/add_rmsnorm_block.h"
#include "blocks/rope_block/rotary_block_v1.h"
#include "blocks/rope_block/rotary_block_v2.h"
#include "blocks/split_qkv_block.h"
#include "infer_ops/layer_norm.h"
#include "infer_ops/rms_norm.h"
#include "infer_ops/rope.h"
#include "ryx/runtime.h"
#include "ryxapi/tensor_ops.h"

namespace {

using namespace quarn::ryx;
using namespace quarn::ryx::dmtblock;

// With these shapes a token has 32 * 128 = 4096 query elements and 8 * 128 = 1024 key elements.
// kMaxPos is the number of rows in the position table of rotary_v2, so position ids must stay
// below it.
constexpr int64_t kQHeads = 32, kKHeads = 8, kHeadDim = 128, kMaxPos = 16384;
// Timed rounds per side in compare. main sets it before any benchmark runs and keeps it at 1 or
// more.
int g_rounds = 3;

// Built on first use and never deleted, so no destructor runs at exit. Both sides of every
// comparison enqueue on this one context, which is why waiting on its stream in wait_ok covers
// either of them.
api::Context& device() {
  static api::Context* c = new api::Context(api::RYX3);
  return *c;
}

// n elements of T in device memory with small seeded values.
template <class T>
class DeviceBuf {
 public:
  explicit DeviceBuf(size_t n, uint32_t seed = 0) {
    // A zero n still allocates one element, so the request is never for zero bytes; the copy below
    // is then skipped.
    if (ryx_malloc(&p_, std::max<size_t>(n, 1) * sizeof(T), RYX_MEM_GM) != 0) std::abort();
    std::vector<T> v(n);
    std::minstd_rand gen(seed);
    // The remainder 0..128 maps to -1..1 in steps of 1/64: 96 becomes 32 / 64 = 0.5. The same seed
    // gives the same contents on every run. An integer T truncates this to -1, 0 or 1, so integer
    // buffers need their real values copied in afterwards.
    for (auto& e : v) e = T(float(int(gen() % 129) - 64) / 64.0f);
    if (n > 0 && ryx_memcpy(p_, v.data(), n * sizeof(T), RYX_HOST_TO_DEVICE) != 0) std::abort();
  }
  ~DeviceBuf() { ryx_free(p_); }
  // Copying is disabled because two owners would both free p_.
  DeviceBuf(const DeviceBuf&) = delete;
  DeviceBuf& operator=(const DeviceBuf&) = delete;
  T* get() const { return static_cast<T*>(p_); }

 private:
  void* p_ = nullptr;
};

template <class T>
constexpr DataType type_of = DataTypeToEnum<T>::value;

// Measures host wall time around f, so f has to end with wait_ok; without the wait only the
// enqueueing would be timed.
double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void wait_ok() {
  if (ryx_wait(device().get_stream()) != 0) std::abort();
}

// Alternates the two sides, keeps each one's best round, reports the ratio.
void compare(benchmark::State& st, const std::function<void()>& block,
             const std::function<void()>& ops) {
  block();  // untimed: first touch of the pages
  ops();
  // Larger than any real round, so the first round always replaces it.
  double b = 1e30, o = 1e30;
  for (auto _ : st) {
    // The sides take turns within a round, and each minimum is kept on its own, so the two best
    // times may come from different rounds. The library's own time column spans both sides and all
    // rounds; the counters below are the figures to compare.
    for (int r = 0; r < g_rounds; ++r) {
      b = std::min(b, seconds_of(block));
      o = std::min(o, seconds_of(ops));
    }
  }
  st.counters["block_ms"] = b * 1e3;
  st.counters["ops_ms"] = o * 1e3;
  // Below 1 the block is faster: 2 ms against 4 ms gives 0.5.
  st.counters["ratio"] = b / o;
}

// Aborts in every build type, unlike assert. A call that failed early would otherwise be recorded
// as a very fast round.
void ok(int rc) {
  if (rc != 0) std::abort();
}

// Residual add and RMS norm: the block against add_rms_layer_norm.
template <class T>
void add_rmsnorm(benchmark::State& st) {
  const int64_t m = st.range(0), n = st.range(1);
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  // x and r are the inputs, z and s the outputs that both sides overwrite in turn. The weights
  // stay float whatever T is.
  DeviceBuf<T> x(size_t(m * n), 1), r(size_t(m * n), 2), z(size_t(m * n)), s(size_t(m * n));
  DeviceBuf<float> w(size_t(n), 3);
  // The tensors describe memory that the DeviceBufs free. The buffers are declared first and so
  // are destroyed after the tensors.
  Tensor tx(x.get(), type_of<T>, {m, n}), tr(r.get(), type_of<T>, {m, n}),
      tz(z.get(), type_of<T>, {m, n}), ts(s.get(), type_of<T>, {m, n}), tw(w.get(), DT_FLOAT, {n});
  compare(
      st,
      [&] {
        ok(dmt_add_rmsnorm_block<T, float>(&dc, &tx, &tr, &tw, nullptr, nullptr, 1e-6f, &tz, &ts,
                                           false, false, false));
        wait_ok();
      },
      [&] {
        // Epsilon, weights and output buffers have to match the block call above, or the ratio
        // would compare different work.
        ok(infer_ops::add_rms_layer_norm<T, float>(&ctx, x.get(), r.get(), z.get(), m, n, 1e-6f,
                                                   w.get(), nullptr, nullptr, s.get(), nullptr,
                                                   false));
        wait_ok();
      });
}

// Residual add and layer norm: the block against fused_add_layer_norm.
template <class T>
void add_layernorm(benchmark::State& st) {
  const int64_t m = st.range(0), n = st.range(1);
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  DeviceBuf<T> x(size_t(m * n), 1), r(size_t(m * n), 2), z(size_t(m * n)), s(size_t(m * n));
  DeviceBuf<float> w(size_t(n), 3), b(size_t(n), 4);
  Tensor tx(x.get(), type_of<T>, {m, n}), tr(r.get(), type_of<T>, {m, n}),
      tz(z.get(), type_of<T>, {m, n}), ts(s.get(), type_of<T>, {m, n}),
      tw(w.get(), DT_FLOAT, {n}), tb(b.get(), DT_FLOAT, {n});
  compare(
      st,
      [&] {
        ok(dmt_add_layernorm_block<T, float, T>(&dc, &tx, &tr, &tw, &tb, 1e-5f, false, &tz, &ts));
        wait_ok();
      },
      [&] {
        // Takes the same 1e-5f epsilon, scale, bias and outputs z and s as the block.
        ok(infer_ops::fused_add_layer_norm<T, float, T>(&ctx, x.get(), r.get(), z.get(), m, n,
                                                        1e-5f, w.get(), b.get(), s.get(), nullptr,
                                                        false));
        wait_ok();
      });
}

// The packed QKV split: the block against its three copy2d calls.
template <class T>
void split_qkv(benchmark::State& st) {
  const int64_t m = st.range(0);
  // One packed row is 4096 + 1024 + 1024 = 6144 elements; key and value have the same width.
  const int64_t qd = kQHeads * kHeadDim, kd = kKHeads * kHeadDim, w = qd + 2 * kd;
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  DeviceBuf<T> qkv(size_t(m * w), 1), q(size_t(m * qd)), k(size_t(m * kd)), v(size_t(m * kd));
  Tensor tqkv(qkv.get(), type_of<T>, {m, w}), tq(q.get(), type_of<T>, {m, qd}),
      tk(k.get(), type_of<T>, {m, kd}), tv(v.get(), type_of<T>, {m, kd});
  compare(
      st,
      [&] {
        ok(split_qkv_block<T>(&dc, &tqkv, &tq, &tk, &tv, int(m), int(kQHeads), int(kKHeads),
                              int(kHeadDim)));
        wait_ok();
      },
      [&] {
        // Each copy walks m source rows with stride w and writes densely. Query takes columns
        // 0..4095, key starts at qd = 4096 and value at qd + kd = 5120.
        ok(api::copy2d<T>(&ctx, qkv.get(), q.get(), m, w, qd, qd));
        ok(api::copy2d<T>(&ctx, qkv.get() + qd, k.get(), m, w, kd, kd));
        ok(api::copy2d<T>(&ctx, qkv.get() + qd + kd, v.get(), m, w, kd, kd));
        wait_ok();
      });
}

// The table-form rotary block in place over one sequence of m tokens:
// NeoX (the variable-length NeoX operator), GPT-J (its GPT-J operator) and
// the half applier (against its two splits, the rotation and two concats).
template <class T>
void rotary_v1(benchmark::State& st, PosEmbeddingType type) {
  const int64_t m = st.range(0);
  // The half form rotates only the first 64 of the 128 elements of each head, so its table has 64
  // columns instead of 128.
  const int64_t width = type == ROPE_HALF ? kHeadDim / 2 : kHeadDim;
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  DeviceBuf<T> q(size_t(m * kQHeads * kHeadDim), 1), k(size_t(m * kKHeads * kHeadDim), 2);
  DeviceBuf<float> table(size_t(2 * m * width), 3);
  Tensor tq(q.get(), type_of<T>, {m, kQHeads, kHeadDim}), tk(k.get(), type_of<T>, {m, kKHeads, kHeadDim}),
      tt(table.get(), DT_FLOAT, {2, 1, m, width});
  // Offsets {0, m} describe a single sequence holding all m tokens. lod keeps a pointer into
  // lod_v, so the vector must outlive every call that uses it.
  const std::vector<int> lod_v{0, int(m)};
  const VectorParam<int> lod{lod_v.data(), 2, nullptr}, none{};
  // The half applier's own steps, over scratch made once.
  RuntimeGuard* g = dc.get_rt_guard();
  // Scratch for the operator side of ROPE_HALF: rq and rk take the part to rotate, hq and hk the
  // part passed through. It is made outside the timed code, so its allocation isn't charged to the
  // operators.
  Tensor rq(g, type_of<T>, {m, kQHeads * width}, false, false, L3, "");
  Tensor hq(g, type_of<T>, {m, kQHeads * width}, false, false, L3, "");
  Tensor rk(g, type_of<T>, {m, kKHeads * width}, false, false, L3, "");
  Tensor hk(g, type_of<T>, {m, kKHeads * width}, false, false, L3, "");
  // The block gets its own context because its guard is reset after every round; resetting the
  // guard of dc would affect the scratch tensors made from it.
  DMTContext inner(&ctx, nullptr);
  compare(
      st,
      [&] {
        // Inputs and outputs are the same tensors, so each call rotates what the previous one
        // left, whichever side that was.
        ok(rotary_embedding_v1<T, float>(&inner, &tq, &tk, &tq, &tk, &tt, kQHeads, kKHeads,
                                         kHeadDim, m, "BLHD", none, lod, type));
        wait_ok();
        // Comes after the wait, so no queued work can still be using what the guard holds. It is
        // inside the timed function and counts towards the block.
        inner.reset_rt_guard();
      },
      [&] {
        if (type == ROPE_NEOX) {
          ok(infer_ops::vsl_rotary_embedding_neox<T, float, int, false, true>(
              &ctx, q.get(), k.get(), table.get(), q.get(), k.get(), lod, 1, m, kQHeads, kHeadDim,
              kHeadDim, "BLHD", none, "NORMAL", kKHeads, false));
        } else if (type == ROPE) {
          ok(infer_ops::vsl_rotary_embedding_gptj<T, float, int>(
              &ctx, q.get(), k.get(), table.get(), q.get(), k.get(), lod, 1, m, kQHeads, kHeadDim,
              "BLHD", none, "NORMAL", kKHeads, false));
        } else {
          // Heads are flattened into rows: for m = 4096 the query becomes 4096 * 32 = 131072 rows
          // of 128, cut on axis 1 into two pieces of 64.
          ok(api::split<T>(&ctx, q.get(), {rq.data<T>(), hq.data<T>()}, {m * kQHeads, kHeadDim},
                           {width, width}, 1));
          ok(api::split<T>(&ctx, k.get(), {rk.data<T>(), hk.data<T>()}, {m * kKHeads, kHeadDim},
                           {width, width}, 1));
          // The head size passed is width, not kHeadDim, to match both the 64-element pieces and
          // the table columns.
          ok(infer_ops::vsl_rotary_embedding_gptj<T, float, int>(
              &ctx, rq.data<T>(), rk.data<T>(), table.get(), rq.data<T>(), rk.data<T>(), lod, 1, m,
              kQHeads, width, "BLHD", none, "NORMAL", kKHeads, false));
          // Joins the rotated piece and the untouched one back into q, so this path ends in place
          // like the block.
          ok(api::concat<T>(&ctx, {rq.data<T>(), hq.data<T>()}, q.get(),
                            {{m * kQHeads, width}, {m * kQHeads, width}}, 1));
          ok(api::concat<T>(&ctx, {rk.data<T>(), hk.data<T>()}, k.get(),
                            {{m * kKHeads, width}, {m * kKHeads, width}}, 1));
        }
        wait_ok();
      });
}

// The position-id rotary block, NeoX in place, against rotary_embedding_neox.
template <class T>
void rotary_v2(benchmark::State& st) {
  const int64_t m = st.range(0);
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  DeviceBuf<T> q(size_t(m * kQHeads * kHeadDim), 1), k(size_t(m * kKHeads * kHeadDim), 2);
  DeviceBuf<T> table(size_t(kMaxPos * kHeadDim), 3);
  std::vector<int64_t> pos_host(static_cast<size_t>(m));
  // Ids select table rows, so the modulo keeps them in 0..kMaxPos - 1. The largest m registered is
  // 16384, equal to kMaxPos, so at present the ids run 0..m - 1 without wrapping.
  for (int64_t t = 0; t < m; ++t) pos_host[size_t(t)] = t % kMaxPos;
  DeviceBuf<int64_t> pos(static_cast<size_t>(m));
  // Replaces the seeded fill of the constructor, which could contain -1, with the real ids. The 8
  // is the byte size of int64_t.
  if (ryx_memcpy(pos.get(), pos_host.data(), size_t(m) * 8, RYX_HOST_TO_DEVICE) != 0) std::abort();
  Tensor tq(q.get(), type_of<T>, {m, kQHeads, kHeadDim}), tk(k.get(), type_of<T>, {m, kKHeads, kHeadDim}),
      tt(table.get(), type_of<T>, {1, kMaxPos, 1, kHeadDim}), tp(pos.get(), DT_INT64, {m});
  compare(
      st,
      [&] {
        ok(rotary_embedding_v2<T, T>(&dc, &tq, &tk, &tq, &tk, &tt, &tp, "BLHD", ROPE_NEOX, kQHeads,
                                     kKHeads, kHeadDim, -1, -1));
        wait_ok();
      },
      [&] {
        // No output pointers are passed: q and k are rotated where they lie, matching the block,
        // which gets tq and tk as both input and output.
        ok(infer_ops::rotary_embedding_neox<T, T, long>(&ctx, pos.get(), q.get(), k.get(),
                                                        table.get(), kHeadDim, kQHeads, kKHeads,
                                                        kHeadDim, m));
        wait_ok();
      });
}

// Registers four m, n pairs, read back as range(0) and range(1). One iteration stops the library
// from choosing its own repeat count, so g_rounds alone sets how many timed rounds run.
void norm_sizes(benchmark::internal::Benchmark* b) {
  for (int64_t m : {4096, 16384})
    for (int64_t n : {4096, 8192}) b->Args({m, n});
  b->Unit(benchmark::kMillisecond)->Iterations(1);
}
void token_sizes(benchmark::internal::Benchmark* b) {
  for (int64_t m : {4096, 16384}) b->Args({m});
  b->Unit(benchmark::kMillisecond)->Iterations(1);
}

}  // namespace

BENCHMARK(add_rmsnorm<float16>)->Apply(norm_sizes);
BENCHMARK(add_rmsnorm<bfloat16>)->Apply(norm_sizes);
BENCHMARK(add_layernorm<float16>)->Apply(norm_sizes);
BENCHMARK(add_layernorm<bfloat16>)->Apply(norm_sizes);
BENCHMARK(split_qkv<float16>)->Apply(token_sizes);
BENCHMARK(split_qkv<bfloat16>)->Apply(token_sizes);
// BENCHMARK needs a plain function taking only the state, so the macro generates a wrapper that
// fixes the rotary type. Its name, such as rotary_v1_neox_float16, is what --benchmark_filter
// matches.
#define ROTARY_V1(T, name, type)                                               \
  void rotary_v1_##name##_##T(benchmark::State& st) { rotary_v1<T>(st, type); } \
  BENCHMARK(rotary_v1_##name##_##T)->Apply(token_sizes);
ROTARY_V1(float16, neox, ROPE_NEOX)
ROTARY_V1(bfloat16, neox, ROPE_NEOX)
ROTARY_V1(float16, gptj, ROPE)
ROTARY_V1(bfloat16, gptj, ROPE)
ROTARY_V1(float16, half, ROPE_HALF)
ROTARY_V1(bfloat16, half, ROPE_HALF)
BENCHMARK(rotary_v2<float16>)->Apply(token_sizes);
BENCHMARK(rotary_v2<bfloat16>)->Apply(token_sizes);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The 9 is the length of "--rounds=", so the number starts right after it. Text that isn't a
    // number reads as 0 and is raised to 1; if the flag is repeated, the last one wins.
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) g_rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  // The --rounds argument is still in argv here; it has no effect on the library, as main never
  // asks it to report unrecognized arguments.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
