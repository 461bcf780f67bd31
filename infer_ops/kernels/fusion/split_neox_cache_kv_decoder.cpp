#include <algorithm>

#include "kernels/fusion/split_neox_cache_kv.h"
#include "kernels/fusion/split_rows.h"

namespace ryx3 {
namespace {

using namespace split_rows;

// About as many pieces as a decoding step is cut into at most (pieces_of).
constexpr int64_t kStepPieces = 64;

// Tokens an invocation takes in a step of kStepPieces tokens or more.
constexpr int64_t kStepTokens = 4;

// The invocation's pieces of the step (decoder_tokens).
template <class T, class TR, class TC>
__attribute__((noinline)) void decoder_pieces(const Pieces& pieces, const T* qkv, const TR* table,
                                              const int* block_table, const int* real_batch,
                                              T* q_emb, T* k_emb, T* v_out, TC* k_cache,
                                              TC* v_cache, const int* seq_lens, int64_t batch,
                                              int64_t max_len, int64_t q_heads, int64_t head_dim,
                                              int64_t K, int64_t table_batch, int64_t rows,
                                              int64_t block_size, int64_t mbps, int64_t code) {
  if (seq_lens == nullptr || real_batch == nullptr || head_dim <= 0 || head_dim % 2 != 0 ||
      head_dim > kMaxHeadDim || q_heads < 0 || K < 0 || max_len < 1 || table_batch < 1 ||
      block_size < 1 || mbps < 1 || rows < 0 || (code != kNormal && code != kNeox)) {
    ryx_device_fault("infer_qkv_split_neox_cache_kv_decoder: sizes the kernel does not serve");
    return;
  }
  const int64_t width = q_heads + 2 * K;
  const TR* sin_block = table + table_batch * max_len * head_dim;
  const Modes m = kernel_modes();
  // q, k and v out and the two cache rows of every token. The cache rows
  // stream at every size (stream_cache): a step's rows lie in random blocks,
  // a page per head, and are not read again here; whole lines stored around
  // the caches need no read of the line first, where a plain store (or a
  // prefetch for writing) fetched each one from memory.
  const bool stream = streams(double(batch) * double(width + 2 * K) * double(head_dim) *
                              double(sizeof(T)));
  bool bad = false;
  RowValues rv;
  for_each_piece(pieces, width, [&](int64_t b, int64_t h0, int64_t h1) {
    const int64_t p = int64_t(seq_lens[b]) - 1;
    // The new token's row of the first slice.
    if (p < 0 || p >= max_len) {
      bad = true;
      return;
    }
    TokenOut<T, TC> o{q_emb + b * q_heads * head_dim,
                      k_emb ? k_emb + b * K * head_dim : nullptr,
                      v_out ? v_out + b * K * head_dim : nullptr,
                      nullptr,
                      nullptr,
                      block_size * head_dim,
                      nullptr,
                      nullptr,
                      stream,
                      true};
    // Only a piece with key or value heads writes cache rows, so only such a
    // piece reads the token's block-table entry (at a random row: often a
    // cache miss). The token's first piece checks it as well, so that a bad
    // cache position is reported whatever the token's heads.
    if ((h1 > q_heads || h0 == 0) &&
        !place_cache_rows(o, k_cache, v_cache, block_table, real_batch[b], p, rows, mbps,
                          block_size, K, head_dim))
      bad = true;
    if (h0 < q_heads + K) rv.load<T>(table + p * head_dim, sin_block + p * head_dim, head_dim, code);
    token_heads<T, TR, TC>(qkv + b * width * head_dim, o, h0, h1, q_heads, K, head_dim, code, rv,
                           m);
  });
  end_streaming();
  if (bad)
    ryx_device_fault(
        "infer_qkv_split_neox_cache_kv_decoder: a position, block-table row or block id outside "
        "its bounds");
}

template <class T, class TR, class TC>
void decoder_tokens(const T* qkv, const TR* table, const int* block_table, const int* real_batch,
                    T* q_emb, T* k_emb, T* v_out, TC* k_cache, TC* v_cache, const int* seq_lens,
                    int64_t batch, int64_t max_len, int64_t q_heads, int64_t head_dim, int64_t K,
                    int64_t table_batch, int64_t rows, int64_t block_size, int64_t mbps,
                    int64_t code) {
  if (batch <= 0) return;
  // A step of kStepPieces tokens or more goes in runs of kStepTokens tokens
  // behind a first invocation that holds (runs_behind_hold): at 13 threads,
  // 64 tokens of 48 heads took about a seventh less so, 256 tokens about a
  // quarter less, and on one thread 5-10% less (the hold included). Runs of
  // one token behind the hold gained nothing; runs of four without it gained
  // nothing at 64 tokens and less than with it at 256 (the first run then
  // ran alone).
  if (Pieces run; runs_behind_hold(batch, kStepPieces, kStepTokens, &run)) {
    if (run.empty()) return;
    return decoder_pieces<T, TR, TC>(run, qkv, table, block_table, real_batch, q_emb, k_emb,
                                     v_out, k_cache, v_cache, seq_lens, batch, max_len, q_heads,
                                     head_dim, K, table_batch, rows, block_size, mbps, code);
  }
  // Every piece loads its token's table row and block-table entry and
  // dispatches its own rows, so a decoding step's tokens are cut into groups
  // of no fewer than kMinPieceHeads heads rather than spread one or two heads
  // per invocation, and only while the step has fewer than kStepPieces
  // pieces: a step too long for the runs above goes in whole tokens, several
  // to an invocation. (Sixteen heads rather than eight: a step of 64 tokens
  // of 48 heads on one core took about a sixth less; whole tokens in place
  // of three pieces each about a tenth less again, at 64 and 256 tokens.)
  const Pieces pieces = pieces_of(batch, q_heads + 2 * K, kMinPieceHeads, kStepPieces);
  // Invocations past the last piece have nothing to do, nor has any after
  // them: they end here, before the size checks and the body's frame (see
  // snr_tokens). Sizes the kernel does not serve are reported by the
  // invocations with pieces.
  if (pieces.past_last()) return ryx::idle_from_here();
  decoder_pieces<T, TR, TC>(pieces, qkv, table, block_table, real_batch, q_emb, k_emb, v_out,
                            k_cache, v_cache, seq_lens, batch, max_len, q_heads, head_dim, K,
                            table_batch, rows, block_size, mbps, code);
}

}  // namespace

template <class T, class TR, class TC, class TS, bool WITH_KV_OUT>
void infer_qkv_split_neox_cache_kv_decoder<T, TR, TC, TS, WITH_KV_OUT>::run(
    const T* qkv, const TR* rotary_pos_emb, const int* block_table, const int* real_batch,
    T* q_emb, T* k_emb, T* v_out, TC* k_cache, TC* v_cache, const TS*, const TS*, const TS*,
    const TS*, const int* seq_lens, int64_t seq_count, int64_t max_len, int64_t q_heads,
    int64_t head_dim, int64_t kv_heads, int64_t table_batch, int64_t block_table_rows,
    int64_t block_size, int64_t max_blocks_per_seq, int64_t rope_code, int64_t) {
  decoder_tokens<T, TR, TC>(qkv, rotary_pos_emb, block_table, real_batch, q_emb,
                            WITH_KV_OUT ? k_emb : nullptr, WITH_KV_OUT ? v_out : nullptr,
                            k_cache, v_cache, seq_lens, seq_count, max_len, q_heads, head_dim,
                            kv_heads, table_batch, block_table_rows, block_size,
                            max_blocks_per_seq, rope_code);
}

#define RYX3_SPLIT_DECODER_STUB(I)                                                             \
  template <class T, class TR, class TC, class TS, bool WITH_KV_OUT>                           \
  int __device_stub__infer_qkv_split_neox_cache_kv_decoder(                                    \
      const T* qkv, const TR* table, const int* block_table, const int* real_batch, T* q_emb,  \
      T* k_emb, T* v_out, TC* k_cache, TC* v_cache, const TS* ks, const TS* vs, const TS* kz, \
      const TS* vz, const int* seq_lens, I seq_count, I max_len, I q_heads, I head_dim,       \
      I kv_heads, I table_batch, I rows, I block_size, I mbps, I rope_code,                   \
      I heads_per_chunk) {                                                                     \
    return infer_ops::fw::kernel_stub<                                                         \
        infer_qkv_split_neox_cache_kv_decoder<T, TR, TC, TS, WITH_KV_OUT>>(                    \
        qkv, table, block_table, real_batch, q_emb, k_emb, v_out, k_cache, v_cache, ks, vs,   \
        kz, vz, seq_lens, int64_t(seq_count), int64_t(max_len), int64_t(q_heads),             \
        int64_t(head_dim), int64_t(kv_heads), int64_t(table_batch), int64_t(rows),            \
        int64_t(block_size), int64_t(mbps), int64_t(rope_code), int64_t(heads_per_chunk));    \
  }
RYX3_SPLIT_DECODER_STUB(long)
RYX3_SPLIT_DECODER_STUB(long long)
#undef RYX3_SPLIT_DECODER_STUB

// Twenty-five 8-byte arguments: the sequence count at 112, rope_code at 184,
// heads_per_chunk at 192.
using decoder_layout = ryx::kernel::layout<ryx::kernel::params_of<
    infer_qkv_split_neox_cache_kv_decoder<float16, float, float16, float, true>>>;
static_assert(decoder_layout::offsets[14] == 112 && decoder_layout::offsets[23] == 184);
static_assert(decoder_layout::offsets[24] == 192 && decoder_layout::size == 200);

}  // namespace ryx3

#define RYX3_SPLIT_DECODER_ARGS(T, TR, I)                                                      \
  const T*, const TR*, const int*, const int*, T*, T*, T*, T*, T*, const float*, const float*, \
      const float*, const float*, const int*, I, I, I, I, I, I, I, I, I, I, I
#define RYX3_SPLIT_DECODER_ONE(T, TR, KV)                                                  \
  RYX_KERNEL(0, ryx3::infer_qkv_split_neox_cache_kv_decoder<T, TR, T, float, KV>)          \
  template INFER_OPS_EXPORT int                                                            \
  ryx3::__device_stub__infer_qkv_split_neox_cache_kv_decoder<T, TR, T, float, KV>(         \
      RYX3_SPLIT_DECODER_ARGS(T, TR, long));                                               \
  template INFER_OPS_EXPORT int                                                            \
  ryx3::__device_stub__infer_qkv_split_neox_cache_kv_decoder<T, TR, T, float, KV>(         \
      RYX3_SPLIT_DECODER_ARGS(T, TR, long long));
#define RYX3_SPLIT_DECODER_TYPES(T, TR)  \
  RYX3_SPLIT_DECODER_ONE(T, TR, true)    \
  RYX3_SPLIT_DECODER_ONE(T, TR, false)
RYX3_SPLIT_DECODER_TYPES(float16, float)
RYX3_SPLIT_DECODER_TYPES(float16, float16)
RYX3_SPLIT_DECODER_TYPES(bfloat16, float)
RYX3_SPLIT_DECODER_TYPES(bfloat16, bfloat16)
