// What the rotary kernels share: the element types widened to float and
// narrowed back with the host's conversions, table rows turned into float
// vectors, the rotation of interleaved (GPT-J) and half-split (NeoX) pairs,
// and the way a launch's tokens are dealt out.
//
// A kernel computes a vector of results with plain float arithmetic. That
// gives the host's bits in every lane whose result is a number: the
// operations are the host's and the rotary sources are built without
// contraction into fused multiply-adds. Which NaN comes out of an operation
// with two NaN operands depends on operand order, which the compiler may
// change; so a vector whose results hold a NaN has those lanes computed again,
// one at a time, with the operations of framework/nan_first.h in the host's
// operand order.
//
// The vector bodies (rotate_simd.h) are compiled for AVX-512, for AVX2 and
// for the x86-64 baseline, and the set the processor supports is chosen once
// per process.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <immintrin.h>

#include "framework/framework.h"
#include "kernels/act/silu_mul.h"
#include "kernels/common/isa.h"
#include "kernels/common/row_groups.h"
#include "ryx/cpu_level.h"
#include "ryx/stream.h"

namespace ryx3::rope {

// Floats per block of a row that a kernel converts at a time.
inline constexpr int kBlock = 256;
// The longest row norm_heads takes.
inline constexpr int64_t kMaxNormRow = 128;
// The least magnitudes of nonzero table values and weights with which
// norm_rotate_heads may round bfloat16 by the conversion instruction, two
// vectors at a time (window_values_paired): paired_table, paired_weights.
inline constexpr float kPairedTableLeast = 0x1p-59f;
inline constexpr float kPairedWeightLeast = 0x1p-20f;

// Outputs go past the caches (streaming stores) only from launches that
// write at least this much: smaller ones, a decoding step's, stay cached
// for the calls that read them next, and their stores cost less there.
inline constexpr double kStreamBytes = double(8 << 20);
inline bool streams(double bytes_written) { return bytes_written >= kStreamBytes; }

// The process-wide narrowing modes (framework/float16.h): float16 results
// that come out zero or subnormal keep only their sign unless the mode keeps
// subnormals; bfloat16 ties go away from zero when the mode asks for it, else
// to even.
struct Modes {
  uint32_t f16_flush;  // ~0u: flush; 0: keep subnormals
  uint32_t bf16_away;  // 1: ties away from zero; 0: ties to even
  // bfloat16 nearest even through the processor's conversion instruction,
  // which gives the same bits (only where machine_bf16_convert() says the
  // processor has it; never with ties away from zero).
  bool bf16_instr = false;
};
inline Modes process_modes() {
  return {infer_ops::fp::fp16_keeps_subnormals() ? 0u : ~0u,
          infer_ops::fp::bf16_ties_away() ? 1u : 0u};
}
// The modes the kernels narrow their outputs by: process_modes() with the
// conversion instruction where it serves. Fixed for the process, so built
// once: every invocation of a launch asks for them, and building the struct
// each time went through memory, narrow stores read back wider (which a
// store cannot forward).
inline Modes kernel_modes() {
  static const Modes modes = [] {
    Modes m = process_modes();
    m.bf16_instr = m.bf16_away == 0 && machine_bf16_convert();
    return m;
  }();
  return modes;
}
// The same with bfloat16 ties away from zero, as the device converts a table
// to the data's type.
// (Built once, as kernel_modes: row_values asks for them on every row.)
inline Modes device_table_modes() {
  static const Modes modes = {process_modes().f16_flush, 1u};
  return modes;
}

// Kernels with 64-bit ids are instantiated with long; their launch stubs
// answer to long long as well.
template <class TID>
using kernel_id_t = std::conditional_t<std::is_same_v<TID, long long>, long, TID>;

inline float widen(float v) { return v; }
inline float widen(float16 v) { return act::f16_to_f32(v.x); }
inline float widen(bfloat16 v) { return infer_ops::fp::bf16_to_f32(v.x); }

// T nearest to v: float16 to nearest even, NaN 0x7E00 with v's sign;
// bfloat16 by the tie mode, NaN 0x7FC0.
template <class T>
inline T narrow(float v, Modes m) {
  if constexpr (std::is_same_v<T, float>) {
    (void)m;
    return v;
  } else if constexpr (std::is_same_v<T, float16>) {
    return float16(act::f32_to_f16(v, m.f16_flush), float16::from_bits());
  } else {
    static_assert(std::is_same_v<T, bfloat16>);
    const uint32_t w = infer_ops::fp::bits(v);
    const uint32_t nan = 0u - uint32_t((w & 0x7FFFFFFFu) > 0x7F800000u);
    const uint32_t r = (w + 0x7FFFu + (((w >> 16) & 1u) | m.bf16_away)) >> 16;
    return bfloat16(uint16_t((r & ~nan) | (0x7FC0u & nan)), bfloat16::from_bits());
  }
}

// v rounded to T and widened again.
template <class T>
inline float round_to(float v, Modes m) {
  if constexpr (std::is_same_v<T, float>) return v;
  else return widen(narrow<T>(v, m));
}

// The GPT-J rotation of interleaved pairs (2i, 2i+1), for rotary_embedding_gptj
// and vsl_rotary_embedding_gptj. With R the conversion to T (none for float)
// and p the pair's partner vector:
//   kGptj  table values already in T; p = (R(0 - x1), x0);
//          out = R(R(x * c) + R(p * s))
//   kVsl1  p = (x1, x0) and s holds -sin at even elements; out = R(x * c + p * s)
//   kVsl3  the same with each product rounded to T
enum class Pairs { kGptj, kVsl1, kVsl3 };

// Element j of a pair block as the host computes it, its NaN included; x, c
// and s start at the block's first (even) element.
template <class T, Pairs F>
float pair_exact(const float* x, const float* c, const float* s, int j, Modes m) {
  using namespace infer_ops::fp;
  const auto R = [m](float v) { return round_to<T>(v, m); };
  const float x0 = x[j & ~1], x1 = x[j | 1];
  if constexpr (F == Pairs::kGptj) {
    if ((j & 1) == 0) {
      // The host negates by a scale of -1 with a bias of 0.
      const float p = R(add_nan_first(mul_nan_first(x1, -1.0f), 0.0f));
      return add_nan_first(R(mul_nan_first(x0, c[j])), R(mul_nan_first(p, s[j])));
    }
    return add_nan_first(R(mul_nan_first(x1, c[j])), R(mul_nan_first(x0, s[j])));
  } else {
    const auto Rp = [&](float v) { return F == Pairs::kVsl3 ? R(v) : v; };
    if ((j & 1) == 0) {
      const float sin = from_bits(bits(s[j]) ^ 0x80000000u);
      return sub_nan_first(Rp(mul_nan_first(x0, c[j])), Rp(mul_nan_first(x1, sin)));
    }
    return add_nan_first(Rp(mul_nan_first(x0, s[j])), Rp(mul_nan_first(x1, c[j])));
  }
}

// The NeoX pair (x, y) with cos c and sin s as the host computes it:
// x * c - y * s and y * c + x * s; sin_first: the sin products are formed as
// s * y and s * x.
inline void half_pair_exact(float x, float y, float c, float s, bool sin_first, float& ox,
                            float& oy) {
  using namespace infer_ops::fp;
  const float ys = sin_first ? mul_nan_first(s, y) : mul_nan_first(y, s);
  const float xs = sin_first ? mul_nan_first(s, x) : mul_nan_first(x, s);
  ox = sub_nan_first(mul_nan_first(x, c), ys);
  oy = add_nan_first(mul_nan_first(y, c), xs);
}

// The NeoX pair (x, y) with a table value per element of each half, as the
// variable-length host path computes it: x' = cl * x - sl * y and
// y' = sh * x + ch * y; round_products: each product rounded to T first
// (with the difference and the sum still rounded by the caller's narrowing).
template <class T, bool round_products>
void window_pair_exact(float x, float y, float cl, float sl, float ch, float sh, Modes m,
                       float& ox, float& oy) {
  using namespace infer_ops::fp;
  const auto Rp = [m](float v) { return round_products ? round_to<T>(v, m) : v; };
  ox = sub_nan_first(Rp(mul_nan_first(cl, x)), Rp(mul_nan_first(sl, y)));
  oy = add_nan_first(Rp(mul_nan_first(sh, x)), Rp(mul_nan_first(ch, y)));
}

// The sequence s < batch whose tokens lod[s] .. lod[s+1] - 1 hold packed row
// t, or -1. A binary search for the last offset at or below t; the offsets
// come from device memory and need not be ordered, so what it finds is checked.
inline int64_t sequence_of(const int* lod, int64_t batch, int64_t t) {
  int64_t lo = 0, hi = batch;  // the answer lies in [lo - 1, hi)
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (lod[mid] <= t) lo = mid + 1;
    else hi = mid;
  }
  const int64_t s = lo - 1;
  if (s < 0 || !(lod[s] <= t && t < lod[s + 1])) return -1;
  return s;
}

// The share [begin, end) of n items that this invocation owns, as
// ryx::worker_slice deals them over all w = cluster_num() * core_num()
// invocations: with fewer items than invocations (a decoding step),
// invocation i owns item i and those from n on have nothing to do. Every
// invocation tells the runtime so at once (ryx::idle_from(n)), so that from
// the first invocation it runs it starts none of the idle ones and sizes the
// runs of invocations it hands its threads, and its decision to wake a
// sleeping one, by the n that have work. (Before the runtime took that
// announcement, the items were spread evenly over the whole launch so that
// its runs, sized from all 768 invocations of a launch, held a token or two
// each, not a thread's whole share of a step's 64 tokens, which a thread
// that was not running held up; but every idle invocation between them was
// started, 704 of 768 at 64 tokens.)
__attribute__((always_inline)) inline ryx::Slice piece_slice(int64_t n) {
  const int64_t workers = int64_t(ryx::cluster_num()) * ryx::core_num();
  if (n >= workers) return ryx::worker_slice(n);
  if (n <= 0) n = 0;
  ryx::idle_from(n);
  const int64_t me = int64_t(ryx::cluster_id()) * ryx::core_num() + ryx::core_id();
  return me < n ? ryx::Slice{me, me + 1} : ryx::Slice{n, n};
}

// An invocation's share of a launch over `tokens` tokens of `heads` heads
// each (the q heads, then the k heads): whole tokens when there are at least
// as many tokens as invocations, else every token's heads cut into groups so
// that each invocation has some, groups of at least min_heads heads where the
// token has that many (each group pays for its own table row and dispatch).
// With `enough`, tokens are cut only as far as it takes to make about that
// many pieces in all (a kernel whose pieces each pay for a table row and a
// block-table entry, and whose tokens are few but already plenty for the
// host's threads). The pieces [slice.begin, slice.end) of piece_slice are its
// own, piece u being group u % groups of token u / groups. An invocation
// with an empty slice is past the last piece (past_last), as is every one
// after it.
struct Pieces {
  int64_t groups;
  int64_t total;  // tokens * groups
  ryx::Slice slice;
  bool empty() const { return slice.begin >= slice.end; }
  bool past_last() const { return slice.begin >= total; }
};
// The fewest heads a group takes unless a kernel asks otherwise: every piece
// converts its token's table row and dispatches its own rows, which for a
// head or two cost more than the heads themselves (a decoding step of 16
// tokens of 40 heads came in 640 pieces of one head).
inline constexpr int64_t kMinPieceHeads = 16;
__attribute__((always_inline)) inline Pieces pieces_of(int64_t tokens, int64_t heads,
                                                       int64_t min_heads = kMinPieceHeads,
                                                       int64_t enough = 0) {
  const int64_t workers = int64_t(ryx::cluster_num()) * ryx::core_num();
  const int64_t wanted = enough > 0 ? std::min(enough, workers) : workers;
  int64_t groups = 1;
  if (tokens > 0 && tokens < wanted && heads > 1) {
    // (32 bits where they hold: the launch's idle invocations all do this.)
    groups = wanted < (int64_t(1) << 31)
                 ? int64_t((uint32_t(wanted) + uint32_t(tokens) - 1) / uint32_t(tokens))
                 : (wanted + tokens - 1) / tokens;
    const int64_t most = std::max<int64_t>(1, heads / std::max<int64_t>(1, min_heads));
    if (groups > most) groups = most;
  }
  const int64_t total = std::max<int64_t>(tokens, 0) * groups;
  return {groups, total, piece_slice(total)};
}
// Whole tokens, dealt as pieces_of deals its pieces.
__attribute__((always_inline)) inline Pieces whole_tokens(int64_t tokens) {
  const int64_t total = std::max<int64_t>(tokens, 0);
  return {1, total, piece_slice(total)};
}

// A batch of `from` tokens or more that has fewer runs of `run` tokens than
// the launch has invocations goes in such runs, invocation u + 1 taking run
// u, after a first invocation that only holds the thread running the launch
// until the runs are shared (ryx::hold_alone_phase). Dealt a token to an
// invocation, the first tokens ran alone on that thread while the others
// waited, and every invocation paid its own entry, checks and end of its
// streamed stores for one token. False where the batch keeps its other
// deal; else the invocations past the last run are idle (ryx::idle_from)
// and *mine is this invocation's run, empty for the first one (once it has
// held) and for those past the last run.
//
// With `rounds`, the runs are cut to the threads that run the launch, which
// take the invocations i with i mod ryx_hw_threads() equal to their own
// number (ryx/stream.h): runs of a fixed length gave some threads a run
// more than others (64 tokens in 16 runs of four on 13 threads: three
// threads ran eight tokens, and the call lasted as long). Each thread's
// invocations then hold its even share of the batch (4 or 5 of 64 tokens),
// in `rounds` runs or more of about `run` tokens, the longer ones first: the
// runs of a thread that comes late or not at all go to the others in small
// pieces at the end.
inline bool runs_behind_hold(int64_t tokens, int64_t from, int64_t run, Pieces* mine,
                             int64_t rounds = 0) {
  if (tokens < from) return false;
  const int64_t threads = rounds > 0 ? std::max(1, ryx_hw_threads()) : 1;
  const int64_t per = rounds > 0 ? std::max(rounds, (2 * tokens + threads * run) /
                                                        (2 * threads * run))
                                 : 0;
  const int64_t runs = rounds > 0 ? threads * per : tokens / run + (tokens % run != 0);
  if (runs >= launch_invocations()) return false;
  const int64_t u = run_behind_hold(runs);
  *mine = Pieces{1, tokens, ryx::Slice{0, 0}};
  if (u >= 0 && rounds > 0) {
    // Thread `own`'s share (it runs invocation u + 1), its round `j` of `per`.
    const int64_t own = (u + 1) % threads, j = u / threads;
    const int64_t first = own * tokens / threads, count = (own + 1) * tokens / threads - first;
    mine->slice = ryx::Slice{first + (j * count + per - 1) / per,
                             first + ((j + 1) * count + per - 1) / per};
  } else if (u >= 0) {
    const int64_t first = u * run;
    mine->slice = ryx::Slice{first, std::min(tokens, first + run)};
  }
  return true;
}

// Calls f(token, first head, end head) for each of the invocation's pieces.
template <class F>
void for_each_piece(const Pieces& p, int64_t heads, F&& f) {
  for (int64_t u = p.slice.begin; u < p.slice.end; ++u) {
    const int64_t t = u / p.groups, g = u % p.groups;
    f(t, g * heads / p.groups, (g + 1) * heads / p.groups);
  }
}
template <class F>
void for_each_piece(int64_t tokens, int64_t heads, F&& f, int64_t min_heads = kMinPieceHeads) {
  for_each_piece(pieces_of(tokens, heads, min_heads), heads, f);
}
// The same for a kernel that declares may_idle_early: an invocation past the
// last piece (as is every one after it) tells the runtime so, which then
// starts none of the rest.
template <class F>
void for_each_piece_or_idle(int64_t tokens, int64_t heads, F&& f) {
  const Pieces p = pieces_of(tokens, heads);
  if (p.past_last()) return ryx::idle_from_here();
  for_each_piece(p, heads, f);
}

}  // namespace ryx3::rope

// The vector bodies, once per instruction set.
RYX_TARGET_BEGIN("arch=x86-64-v4")
#define RYX3_ROPE_ISA avx512
#define RYX3_ROPE_LANES 16
#include "kernels/rope/rotate_simd.h"
#undef RYX3_ROPE_LANES
#undef RYX3_ROPE_ISA
RYX_TARGET_END

RYX_TARGET_BEGIN("arch=x86-64-v3")
#define RYX3_ROPE_ISA avx2
#define RYX3_ROPE_LANES 8
#include "kernels/rope/rotate_simd.h"
#undef RYX3_ROPE_LANES
#undef RYX3_ROPE_ISA
RYX_TARGET_END

#define RYX3_ROPE_ISA baseline
#define RYX3_ROPE_LANES 4
#include "kernels/rope/rotate_simd.h"
#undef RYX3_ROPE_LANES
#undef RYX3_ROPE_ISA

namespace ryx3::rope {

enum class Isa { kBaseline, kAvx2, kAvx512 };
inline Isa isa() {
  static const Isa chosen = ::ryx::cpu::runs_v4()   ? Isa::kAvx512
                            : ::ryx::cpu::runs_v3() ? Isa::kAvx2
                                                                  : Isa::kBaseline;
  return chosen;
}

// out[0, n) := table values row[0, n) as floats, widened exactly, or (to_t)
// rounded to T first, as the device converts a table to the data's type.
template <class T, class TW>
void row_values(const TW* row, int n, float* out, bool to_t) {
  switch (isa()) {
    case Isa::kAvx512: return avx512::row_values<T, TW>(row, n, out, to_t);
    case Isa::kAvx2: return avx2::row_values<T, TW>(row, n, out, to_t);
    default: return baseline::row_values<T, TW>(row, n, out, to_t);
  }
}

// Elements [0, n) (n even) of `heads` heads, `stride` elements apart, from
// src to dst (which may be src) rotated in pairs with c[0, n), s[0, n).
// Out of place and with may_stream the results may go out as streaming
// stores: an invocation that called this ends with end_streaming().
template <class T, Pairs F>
void rotate_pairs(const T* src, T* dst, int64_t heads, int64_t stride, int n, const float* c,
                  const float* s, Modes m, bool may_stream = true) {
  switch (isa()) {
    case Isa::kAvx512:
      return avx512::rotate_pairs_to<T, F>(src, dst, heads, stride, n, c, s, m, may_stream);
    case Isa::kAvx2:
      return avx2::rotate_pairs_to<T, F>(src, dst, heads, stride, n, c, s, m, may_stream);
    default:
      return baseline::rotate_pairs_to<T, F>(src, dst, heads, stride, n, c, s, m, may_stream);
  }
}

// The same into a buffer the caller reads again: no streaming stores.
template <class T, Pairs F>
void rotate_pairs_cached(const T* src, T* dst, int64_t heads, int64_t stride, int n,
                         const float* c, const float* s, Modes m) {
  switch (isa()) {
    case Isa::kAvx512:
      return avx512::rotate_pairs_to<T, F>(src, dst, heads, stride, n, c, s, m, false);
    case Isa::kAvx2: return avx2::rotate_pairs_to<T, F>(src, dst, heads, stride, n, c, s, m, false);
    default: return baseline::rotate_pairs_to<T, F>(src, dst, heads, stride, n, c, s, m, false);
  }
}

// Orders an invocation's streaming stores before the launch counts as done.
inline void end_streaming() { _mm_sfence(); }

// Elements [0, n) of the two halves of `heads` heads, `stride` elements
// apart, rotated in place by the NeoX rule: the first half at `head`, the
// second at head + half; sin_first as for half_pair_exact.
template <class T>
void rotate_half_pairs(T* head, int64_t heads, int64_t stride, int64_t half, int n,
                       const float* c, const float* s, Modes m, bool sin_first) {
  switch (isa()) {
    case Isa::kAvx512:
      return avx512::rotate_half_pairs<T>(head, heads, stride, half, n, c, s, m, sin_first);
    case Isa::kAvx2:
      return avx2::rotate_half_pairs<T>(head, heads, stride, half, n, c, s, m, sin_first);
    default:
      return baseline::rotate_half_pairs<T>(head, heads, stride, half, n, c, s, m, sin_first);
  }
}

// The rotated windows of `heads` heads, `stride` elements apart, from src
// to dst (which may be src): the pairs (i, half + i), i in [0, n), by
// window_pair_exact with the table values c[i], s[i] (first half) and
// c[half + i], s[half + i] (second half). Out of place and with may_stream
// the results may go out as streaming stores: an invocation that called
// this ends with end_streaming().
template <class T, bool round_products>
void rotate_windows(const T* src, T* dst, int64_t heads, int64_t stride, int64_t half, int n,
                    const float* c, const float* s, Modes m, bool may_stream = true) {
  switch (isa()) {
    case Isa::kAvx512:
      return avx512::rotate_windows_to<T, round_products>(src, dst, heads, stride, half, n, c, s,
                                                          m, may_stream);
    case Isa::kAvx2:
      return avx2::rotate_windows_to<T, round_products>(src, dst, heads, stride, half, n, c, s, m,
                                                        may_stream);
    default:
      return baseline::rotate_windows_to<T, round_products>(src, dst, heads, stride, half, n, c,
                                                            s, m, may_stream);
  }
}

// The same into a buffer the caller reads again: no streaming stores.
template <class T, bool round_products>
void rotate_windows_cached(const T* src, T* dst, int64_t heads, int64_t stride, int64_t half,
                           int n, const float* c, const float* s, Modes m) {
  switch (isa()) {
    case Isa::kAvx512:
      return avx512::rotate_windows_to<T, round_products>(src, dst, heads, stride, half, n, c, s,
                                                          m, false);
    case Isa::kAvx2:
      return avx2::rotate_windows_to<T, round_products>(src, dst, heads, stride, half, n, c, s, m,
                                                        false);
    default:
      return baseline::rotate_windows_to<T, round_products>(src, dst, heads, stride, half, n, c,
                                                            s, m, false);
  }
}

// The heads of which elements [copy0, copy0 + copy_n) are copied and the
// window at `win` (pairs (win + i, win + half + i), i in [0, n)) rotated as
// rotate_windows rotates it, from src to dst (not the same memory), with the
// same use of streaming stores. One call for all the heads: their pieces are
// too short to pay for a dispatch each.
template <class T, bool round_products>
void rotate_windows_copy(const T* src, T* dst, int64_t heads, int64_t stride, int64_t win,
                         int64_t half, int n, int64_t copy0, int64_t copy_n, const float* c,
                         const float* s, Modes m, bool may_stream = true) {
  switch (isa()) {
    case Isa::kAvx512:
      return avx512::rotate_windows_copy_to<T, round_products>(
          src, dst, heads, stride, win, half, n, copy0, copy_n, c, s, m, may_stream);
    case Isa::kAvx2:
      return avx2::rotate_windows_copy_to<T, round_products>(
          src, dst, heads, stride, win, half, n, copy0, copy_n, c, s, m, may_stream);
    default:
      return baseline::rotate_windows_copy_to<T, round_products>(
          src, dst, heads, stride, win, half, n, copy0, copy_n, c, s, m, may_stream);
  }
}

// `heads` rows of n <= kMaxNormRow elements, from src to dst, normalised by
// the host's RMS row rule: the squares summed in ascending order in float,
// the mean and eps added in float, 1 / sqrt in double, then
// ((x * rstd) * g) + 0 rounded to T. Rows are summed a vector of them at a
// time, a row per lane, so the order holds at full width.
template <class T>
void norm_heads(const T* src, T* dst, int64_t heads, int64_t n, const float* g, float eps,
                Modes m) {
  switch (isa()) {
    case Isa::kAvx512: return avx512::norm_heads<T>(src, dst, heads, n, g, eps, m);
    case Isa::kAvx2: return avx2::norm_heads<T>(src, dst, heads, n, g, eps, m);
    default: return baseline::norm_heads<T>(src, dst, heads, n, g, eps, m);
  }
}

// norm_heads into dst, with the pairs (i, half + i), i < half, of every row
// then rotated as rotate_windows<T, true> rotates rows of T (table values c
// and s for each half) and the elements from 2 * half on left normalised.
// With may_stream the results may go out as streaming stores: an invocation
// that called this ends with end_streaming().
// paired: the table values are zero or at least kPairedTableLeast in
// magnitude and the weights zero or at least kPairedWeightLeast
// (paired_table, paired_weights: a caller that rotates many rows with one
// table row or one set of weights asks once).
template <class T>
void norm_rotate_heads(const T* src, T* dst, int64_t heads, int64_t n, int64_t half,
                       const float* g, float eps, const float* c, const float* s, Modes m,
                       bool may_stream, bool paired) {
  switch (isa()) {
    case Isa::kAvx512:
      return avx512::norm_rotate_heads<T>(src, dst, heads, n, half, g, eps, c, s, m, may_stream,
                                          paired);
    case Isa::kAvx2:
      return avx2::norm_rotate_heads<T>(src, dst, heads, n, half, g, eps, c, s, m, may_stream,
                                        paired);
    default:
      return baseline::norm_rotate_heads<T>(src, dst, heads, n, half, g, eps, c, s, m,
                                            may_stream, paired);
  }
}
// Whether the body this processor runs pairs bfloat16 rows under the modes
// m, so that paired_table and paired_weights are worth asking: AVX-512 by
// the conversion instruction, AVX2 by a split in float arithmetic (which
// rounds ties to even only).
inline bool pairs_bf16(const Modes& m) {
  switch (isa()) {
    case Isa::kAvx512: return m.bf16_instr;
    case Isa::kAvx2: return m.bf16_away == 0;
    default: return false;
  }
}
// Whether the n values of each of c and s are zero or at least
// kPairedTableLeast in magnitude (NaNs and infinities pass), and the n
// weights g zero or at least kPairedWeightLeast: by the AVX-512 and AVX2
// bodies, which pair; false for the baseline.
inline bool paired_table(const float* c, const float* s, int n) {
  switch (isa()) {
    case Isa::kAvx512:
      return avx512::zero_or_at_least(c, n, kPairedTableLeast) &&
             avx512::zero_or_at_least(s, n, kPairedTableLeast);
    case Isa::kAvx2:
      return avx2::zero_or_at_least(c, n, kPairedTableLeast) &&
             avx2::zero_or_at_least(s, n, kPairedTableLeast);
    default: return false;
  }
}
inline bool paired_weights(const float* g, int n) {
  switch (isa()) {
    case Isa::kAvx512: return avx512::zero_or_at_least(g, n, kPairedWeightLeast);
    case Isa::kAvx2: return avx2::zero_or_at_least(g, n, kPairedWeightLeast);
    default: return false;
  }
}

// Elements [0, n) of `heads` heads, `stride` elements apart, copied bit for
// bit from src to dst (not the same memory); with may_stream by streaming
// stores where the heads are aligned for them.
template <class T>
void copy_heads(const T* src, T* dst, int64_t heads, int64_t stride, int64_t n,
                bool may_stream = true) {
  switch (isa()) {
    case Isa::kAvx512: return avx512::copy_heads<T>(src, dst, heads, stride, n, may_stream);
    case Isa::kAvx2: return avx2::copy_heads<T>(src, dst, heads, stride, n, may_stream);
    default: return baseline::copy_heads<T>(src, dst, heads, stride, n, may_stream);
  }
}

}  // namespace ryx3::rope
