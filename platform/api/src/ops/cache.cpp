// Cache re-orderings: the per-sequence head-major regrouping of key or value
// rows (vsl_cache_transpose) and the write of a step's keys and values into
// paged caches through a block table (reshape_cached_kv_v2). Host arrays are
// checked at the call and copied into the device work; what lives only on
// the device (a device offset array, the block table) is checked as the work
// runs, and an entry that breaks the rules is skipped with a device fault.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "op_common.h"
#include "ryx/put_rows.h"
#include "ryxapi/tensor_ops.h"
#include "strided.h"

namespace quarn::ryx::api {
namespace {

using namespace ops;

constexpr const char* kFile = "platform/api/src/ops/cache";

// ---------------------------------------------------------------------------
// vsl_cache_transpose.

// Whether sequence b of lod may be moved: its offsets within [0, rows],
// not decreasing, no longer than max_seq_len, and the first starting at 0.
template <class TID>
bool sequence_fits(const TID* lod, int64_t b, int64_t max_seq_len, int64_t rows) {
  const int64_t s = int64_t(lod[b]), e = int64_t(lod[b + 1]);
  return (b > 0 || s == 0) && s >= 0 && s <= e && e - s <= max_seq_len && e <= rows;
}

// Moves the sequences that fit, each [len][heads][head_dim] from row lod[b]
// of x to [heads][len][head_dim] at row lod[b] of y, over all kernel
// threads at once. The work is cut into pieces of a few tokens of one
// sequence, about 64 KiB: a piece reads one contiguous stretch of x and
// writes one contiguous stretch per head, so both sides stay within a few
// pages. Returns false when a sequence was skipped.
template <class TID>
bool move_heads(const char* x, char* y, const TID* lod, int64_t batch, int64_t max_seq_len,
                int64_t heads, int64_t head_dim, int64_t esize, bool stream) {
  const int64_t row = head_dim * esize;  // bytes of one (token, head) row
  const int64_t chunk =
      std::max<int64_t>(1, (int64_t(64) << 10) / std::max<int64_t>(heads * row, 1));
  // first[k]: the first piece of the k-th sequence that fits.
  std::vector<int64_t> seq, first{0};
  bool skipped = false;
  for (int64_t b = 0; b < batch; ++b) {
    if (!sequence_fits(lod, b, max_seq_len, batch * max_seq_len)) {
      skipped = true;
      continue;
    }
    const int64_t len = int64_t(lod[b + 1]) - lod[b];
    if (len == 0) continue;
    seq.push_back(b);
    first.push_back(first.back() + (len + chunk - 1) / chunk);
  }
  parallel_blocks(
      first.back(), 1,
      [&](int64_t p0, int64_t p1) {
        size_t k = size_t(std::upper_bound(first.begin(), first.end(), p0) - first.begin()) - 1;
        for (int64_t p = p0; p < p1; ++p) {
          while (p >= first[k + 1]) ++k;
          const int64_t at = lod[seq[k]], len = int64_t(lod[seq[k] + 1]) - at;
          const int64_t t0 = (p - first[k]) * chunk, t1 = std::min(len, t0 + chunk);
          // Token by token, so x is read front to back (the hardware
          // prefetcher follows it) while each head's stretch of y is
          // written front to back too, one stream per head.
          const char* s = x + (at + t0) * heads * row;
          for (int64_t t = t0; t < t1; ++t) {
            char* d = y + (at * heads + t) * row;
            for (int64_t h = 0; h < heads; ++h, s += row) copy_bytes(d + h * len * row, s, row, stream);
          }
        }
        if (stream) stream_fence();
      },
      1);
  return !skipped;
}

template <class T, class TID>
int vsl_cache_transpose_impl(Context* ctx, const T* x, T* y, const VectorParam<TID>& lod,
                             int batch, int max_seq_len, int heads, int head_dim) {
  if (ctx == nullptr) return INVALID_PARAM;
  int64_t n;
  if (!count_of(ctx, kFile, 10, {batch, max_seq_len, heads, head_dim}, &n)) return INVALID_PARAM;
  if (lod.len < int64_t(batch) + 1) {
    report_compare(ctx, kFile, 11, lod.len, ">=", int64_t(batch) + 1);
    return INVALID_PARAM;
  }
  const bool device = ctx->_dev.type_ == RYX3;
  if (lod.cpu == nullptr && !(device && lod.ryx != nullptr)) {
    _log_compare_fail(ctx, kFile, 12, "lod.cpu", "!=", "nullptr");
    return INVALID_PARAM;
  }
  std::vector<TID> offsets;
  if (lod.cpu != nullptr) {
    offsets.assign(lod.cpu, lod.cpu + batch + 1);
    if (offsets[0] != 0) {
      report_compare(ctx, kFile, 13, int64_t(offsets[0]), "==", 0);
      return INVALID_PARAM;
    }
    for (int b = 0; b < batch; ++b) {
      const int64_t s = offsets[size_t(b)], e = offsets[size_t(b) + 1];
      if (e < s) {
        report_compare(ctx, kFile, 14, e, ">=", s);
        return INVALID_PARAM;
      }
      if (e - s > max_seq_len) {
        report_compare(ctx, kFile, 15, e - s, "<=", max_seq_len);
        return INVALID_PARAM;
      }
    }
    if (offsets[size_t(batch)] == 0) return SUCCESS;
  }
  if (n == 0) return SUCCESS;
  if (!present(ctx, kFile, 16, x, "x") || !present(ctx, kFile, 17, y, "y")) return INVALID_PARAM;
  // With host offsets only the rows they name are touched: a caller's x and
  // y need hold no more than those.
  const int64_t touched =
      offsets.empty() ? n : int64_t(offsets[size_t(batch)]) * heads * head_dim;
  if (overlaps(y, size_t(touched) * sizeof(T), x, size_t(touched) * sizeof(T))) {
    _log_compare_fail(ctx, kFile, 18, "y", "does not overlap", "x");
    return INVALID_PARAM;
  }
  const int64_t H = heads, D = head_dim, S = max_seq_len;
  return run(
      ctx, kFile, 19,
      [&] {
        for (int b = 0; b < batch; ++b) {
          const int64_t at = offsets[size_t(b)], len = offsets[size_t(b) + 1] - at;
          for (int64_t h = 0; h < H; ++h)
            for (int64_t t = 0; t < len; ++t)
              std::memcpy(y + (at * H + h * len + t) * D, x + ((at + t) * H + h) * D,
                          size_t(D) * sizeof(T));
        }
        return 0;
      },
      [=, ryx_lod = lod.ryx] {
        const TID* l = offsets.empty() ? ryx_lod : offsets.data();
        const bool stream = n * int64_t(sizeof(T)) >= kStreamBytes;
        const bool moved = move_heads(reinterpret_cast<const char*>(x), reinterpret_cast<char*>(y),
                                      l, batch, S, H, D, int64_t(sizeof(T)), stream);
        return moved ? 0 : int(RYX_ERROR_DEVICE_FAULT);
      });
}

// ---------------------------------------------------------------------------
// reshape_cached_kv_v2.

// The checked host arrays of one call, copied: n + 1 offsets, n start
// positions and n table rows in one buffer, so the call's copy and the
// device work's copy are one allocation each (the decode writes run this on
// every step).
struct Batch {
  Batch(const int* l, const int* s, const int* r, size_t count) : a(3 * count + 1), n(count) {
    std::copy(l, l + n + 1, a.data());
    std::copy(s, s + n, a.data() + n + 1);
    std::copy(r, r + n, a.data() + 2 * n + 1);
    point();
  }
  Batch(const Batch& o) : a(o.a), n(o.n) { point(); }
  // The device work's copy is moved on into the stream's task, not copied
  // again: a moved buffer keeps its address, and the pointers follow it.
  Batch(Batch&& o) noexcept : a(std::move(o.a)), n(o.n) { point(); }
  Batch& operator=(const Batch&) = delete;

  std::vector<int> a;
  size_t n;
  const int* lod;
  const int* start;
  const int* row;

 private:
  void point() {
    lod = a.data();
    start = lod + n + 1;
    row = start + n;
  }
};

// The cache element of (block, head 0, offset 0), or -1 when the id is
// negative or the offset leaves 64 bits.
int64_t block_base(int64_t blk, int64_t block_elems) {
  int64_t at;
  if (blk < 0 || __builtin_mul_overflow(blk, block_elems, &at)) return -1;
  return at;
}

// Whether every block that sequence m writes has a usable id.
template <class TID>
bool blocks_fit(const Batch& b, size_t m, const TID* table, int64_t mbps, int64_t bs,
                int64_t block_elems) {
  const int64_t len = b.lod[m + 1] - b.lod[m];
  if (len <= 0) return true;
  const int64_t first = b.start[m] / bs, last = (b.start[m] + len - 1) / bs;
  for (int64_t j = first; j <= last; ++j)
    if (block_base(int64_t(table[int64_t(b.row[m]) * mbps + j]), block_elems) < 0) return false;
  return true;
}

struct CacheGeometry {
  int64_t heads, head_dim, block_size, mbps, block_elems;
  bool blhd;
};

// Positions [p0, p1) of sequence m, all in one cache block, for every head.
template <class T, class TC>
void write_block(const T* k, const T* v, TC* kc, TC* vc, const Batch& b, size_t m, int64_t base,
                 int64_t p0, int64_t p1, const CacheGeometry& g, bool stream) {
  const int64_t H = g.heads, D = g.head_dim, len = b.lod[m + 1] - b.lod[m];
  const int64_t first = b.lod[m], s = b.start[m];
  const size_t row_bytes = size_t(D) * sizeof(T);
  if (!g.blhd) {  // head-major input: each head's rows of the block are one run
    for (int64_t h = 0; h < H; ++h) {
      const int64_t to = base + (h * g.block_size + p0 % g.block_size) * D;
      const int64_t from = first * H * D + (h * len + (p0 - s)) * D;
      copy_bytes(kc + to, k + from, (p1 - p0) * int64_t(row_bytes), stream);
      copy_bytes(vc + to, v + from, (p1 - p0) * int64_t(row_bytes), stream);
    }
    return;
  }
  // Token-major input: each token's rows are read in turn, straight through
  // both inputs, while every head's run of the block fills a row at a time.
  // Head by head, the input was read in rows lying a token apart, each
  // token's row read in as many passes as there are heads (about half the
  // speed).
  for (int64_t p = p0; p < p1; ++p) {
    const int64_t from = (first + p - s) * H * D;
    const int64_t to = base + (p % g.block_size) * D;
    if (!stream) {
      const int64_t stride = g.block_size * D * int64_t(sizeof(TC));
      ::ryx::put_rows(kc + to, stride, k + from, int64_t(row_bytes), H);
      ::ryx::put_rows(vc + to, stride, v + from, int64_t(row_bytes), H);
      continue;
    }
    for (int64_t h = 0; h < H; ++h) {
      const int64_t at = to + h * g.block_size * D;
      copy_bytes(kc + at, k + from + h * D, int64_t(row_bytes), stream);
      copy_bytes(vc + at, v + from + h * D, int64_t(row_bytes), stream);
    }
  }
}

template <class T, class TC, class TID>
int reshape_impl(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                 const TID* block_table, const VectorParam<int>& kv_seq_lod,
                 const VectorParam<int>& start_tokens, const VectorParam<int>& real_batch,
                 int64_t batch, int64_t num_heads, int64_t head_dim, int64_t max_batch,
                 int64_t block_size, int64_t max_blocks_per_seq, const std::string& layout,
                 const std::string& cache_layout, const float* k_batch_maxptrs,
                 const float* v_batch_maxptrs, const float* k_maxptrs, const float* v_maxptrs) {
  if (ctx == nullptr) return INVALID_PARAM;
  if (kv_seq_lod.len != batch + 1) {
    report_compare(ctx, kFile, 30, batch + 1, "==", kv_seq_lod.len);
    return INVALID_PARAM;
  }
  if (start_tokens.len != batch) {
    report_compare(ctx, kFile, 31, batch, "==", start_tokens.len);
    return INVALID_PARAM;
  }
  if (real_batch.len != batch) {
    report_compare(ctx, kFile, 32, batch, "==", real_batch.len);
    return INVALID_PARAM;
  }
  int64_t block_elems, table_n;
  if (!count_of(ctx, kFile, 33, {num_heads, block_size, head_dim}, &block_elems) ||
      !count_of(ctx, kFile, 33, {max_batch, max_blocks_per_seq}, &table_n))
    return INVALID_PARAM;
  if (layout != "BHLD" && layout != "BLHD") {
    _log_compare_fail(ctx, kFile, 34, "1", "==", "0");
    return INVALID_PARAM;
  }
  if (cache_layout != "HLD") {
    _log_compare_fail(ctx, kFile, 35, "1", "==", "0");
    return INVALID_PARAM;
  }
  // The running maxima are not kept by this library.
  if (k_maxptrs || v_maxptrs || k_batch_maxptrs || v_batch_maxptrs) {
    _log_unimplement(ctx, kFile, 36);
    return NOT_IMPLEMENT;
  }
  if (batch <= 0) return SUCCESS;
  if (!present(ctx, kFile, 37, kv_seq_lod.cpu, "kv_seq_lod.cpu") ||
      !present(ctx, kFile, 37, start_tokens.cpu, "start_tokens.cpu") ||
      !present(ctx, kFile, 37, real_batch.cpu, "real_batch.cpu"))
    return INVALID_PARAM;
  const Batch b(kv_seq_lod.cpu, start_tokens.cpu, real_batch.cpu, size_t(batch));
  if (b.lod[0] < 0) {
    report_compare(ctx, kFile, 38, b.lod[0], ">=", 0);
    return INVALID_PARAM;
  }
  bool writes = false;
  for (size_t m = 0; m < size_t(batch); ++m) {
    const int64_t len = int64_t(b.lod[m + 1]) - b.lod[m];
    if (len < 0) {
      report_compare(ctx, kFile, 39, b.lod[m + 1], ">=", b.lod[m]);
      return INVALID_PARAM;
    }
    if (len == 0) continue;
    writes = true;
    if (block_size < 1) {
      report_compare(ctx, kFile, 40, block_size, ">=", 1);
      return INVALID_PARAM;
    }
    if (b.start[m] < 0) {
      report_compare(ctx, kFile, 41, b.start[m], ">=", 0);
      return INVALID_PARAM;
    }
    // max_blocks_per_seq * block_size fits 64 bits: the table's extent did.
    if (int64_t(b.start[m]) + len > max_blocks_per_seq * block_size) {
      report_compare(ctx, kFile, 42, int64_t(b.start[m]) + len, "<=",
                     max_blocks_per_seq * block_size);
      return INVALID_PARAM;
    }
    if (b.row[m] < 0 || b.row[m] >= max_batch) {
      report_compare(ctx, kFile, 43, b.row[m], b.row[m] < 0 ? ">=" : "<",
                     b.row[m] < 0 ? 0 : max_batch);
      return INVALID_PARAM;
    }
  }
  int64_t tokens_n;
  if (!count_of(ctx, kFile, 44, {int64_t(b.lod[size_t(batch)]), num_heads, head_dim}, &tokens_n))
    return INVALID_PARAM;
  if (!writes || block_elems == 0) return SUCCESS;
  if (!present(ctx, kFile, 45, k, "k") || !present(ctx, kFile, 45, v, "v") ||
      !present(ctx, kFile, 46, k_cache, "k_cache") || !present(ctx, kFile, 46, v_cache, "v_cache") ||
      !present(ctx, kFile, 47, block_table, "block_table"))
    return INVALID_PARAM;
  const CacheGeometry g{num_heads, head_dim, block_size, max_blocks_per_seq, block_elems,
                        layout == "BLHD"};
  return run(
      ctx, kFile, 49,
      [&] {
        // The table is host memory here: every id is checked before a row moves.
        for (size_t m = 0; m < size_t(batch); ++m)
          if (!blocks_fit(b, m, block_table, g.mbps, g.block_size, g.block_elems)) {
            _log_compare_fail(ctx, kFile, 48, "block_table[" + std::to_string(b.row[m]) + "]",
                              ">=", "0");
            return int(INVALID_PARAM);
          }
        for (size_t m = 0; m < size_t(batch); ++m) {
          const int64_t len = b.lod[m + 1] - b.lod[m];
          for (int64_t h = 0; h < g.heads; ++h)
            for (int64_t p = b.start[m]; p < b.start[m] + len; ++p) {
              const int64_t blk = block_table[int64_t(b.row[m]) * g.mbps + p / g.block_size];
              const int64_t to = ((blk * g.heads + h) * g.block_size + p % g.block_size) * g.head_dim;
              const int64_t i = p - b.start[m];
              const int64_t from = g.blhd ? ((b.lod[m] + i) * g.heads + h) * g.head_dim
                                          : (b.lod[m] * g.heads + h * len + i) * g.head_dim;
              std::memcpy(k_cache + to, k + from, size_t(g.head_dim) * sizeof(T));
              std::memcpy(v_cache + to, v + from, size_t(g.head_dim) * sizeof(T));
            }
        }
        return int(SUCCESS);
      },
      [=] {
        // One item per (sequence, cache block) it writes. The list is kept
        // by the thread that runs the work and refilled on each call: a
        // decode step's list is the same size every step, and taking it
        // afresh cost about half a microsecond of a 15-25 us call. The work
        // queues nothing and so never runs inside itself on one thread; the
        // pool's threads only read the list while this call waits for them.
        struct Item {
          size_t m;
          int64_t p0, p1, base;
        };
        // (A reference: named in the pool's lambda, a thread_local would be
        // each pool thread's own, empty list.)
        thread_local std::vector<Item> kept;
        std::vector<Item>& items = kept;
        items.clear();
        // A sequence of len tokens spans at most len / block_size + 2 blocks.
        items.reserve(2 * b.n + size_t((b.lod[b.n] - b.lod[0]) / g.block_size));
        bool skipped = false;
        for (size_t m = 0; m < b.n; ++m) {
          const int64_t len = b.lod[m + 1] - b.lod[m];
          if (len == 0) continue;
          if (!blocks_fit(b, m, block_table, g.mbps, g.block_size, g.block_elems)) {
            skipped = true;
            continue;
          }
          for (int64_t p = b.start[m]; p < b.start[m] + len;) {
            const int64_t e = std::min<int64_t>(b.start[m] + len, (p / g.block_size + 1) * g.block_size);
            const int64_t blk = block_table[int64_t(b.row[m]) * g.mbps + p / g.block_size];
            items.push_back({m, p, e, blk * g.block_elems});
            p = e;
          }
        }
        const int64_t written = 2 * tokens_n * int64_t(sizeof(TC));
        const bool stream = written >= kStreamBytes;
        // Each block of items writes at least kMinSharedBytes: a decoding
        // step's write (64 tokens, 256 KiB) ran in 11-13 us on one thread,
        // its rows staying in that core's cache from call to call, and in
        // 16-29 us shared over 13 threads (late joins, rows moving between
        // cores); so it now runs on the caller alone.
        constexpr int64_t kMinSharedBytes = int64_t(512) << 10;
        const int64_t per_item = std::max<int64_t>(1, written / std::max<int64_t>(1, int64_t(items.size())));
        parallel_blocks(
            int64_t(items.size()),
            std::max<int64_t>({1, 16384 / std::max<int64_t>(1, g.block_elems),
                               (kMinSharedBytes + per_item - 1) / per_item}),
            [&](int64_t i0, int64_t i1) {
              for (int64_t i = i0; i < i1; ++i) {
                const Item& it = items[size_t(i)];
                write_block(k, v, k_cache, v_cache, b, it.m, it.base, it.p0, it.p1, g, stream);
              }
              if (stream) stream_fence();
            },
            1);
        return skipped ? int(RYX_ERROR_DEVICE_FAULT) : 0;
      });
}

}  // namespace

template <typename T, typename TID>
int vsl_cache_transpose(Context* ctx, const T* x, T* y, const VectorParam<TID>& lod, int batch,
                        int max_seq_len, int heads, int head_dim) {
  return vsl_cache_transpose_impl(ctx, x, y, lod, batch, max_seq_len, heads, head_dim);
}

template <typename T, typename TC, typename TID>
int reshape_cached_kv_v2(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                         const TID* block_table, const VectorParam<int>& kv_seq_lod,
                         const VectorParam<int>& start_tokens, const VectorParam<int>& real_batch,
                         int64_t batch, int64_t num_heads, int64_t head_dim, int64_t max_batch,
                         int64_t block_size, int64_t max_blocks_per_seq, const std::string& layout,
                         const std::string& cache_layout, const float* /*k_scale*/,
                         const float* /*v_scale*/, float* k_batch_maxptrs, float* v_batch_maxptrs,
                         float* k_maxptrs, float* v_maxptrs) {
  return reshape_impl(ctx, k, v, k_cache, v_cache, block_table, kv_seq_lod, start_tokens,
                      real_batch, batch, num_heads, head_dim, max_batch, block_size,
                      max_blocks_per_seq, layout, cache_layout, k_batch_maxptrs, v_batch_maxptrs,
                      k_maxptrs, v_maxptrs);
}

template RYXAPI_EXPORT int vsl_cache_transpose<float16, int>(Context*, const float16*, float16*,
                                                             const VectorParam<int>&, int, int, int,
                                                             int);
template RYXAPI_EXPORT int reshape_cached_kv_v2<float16, float16, int>(
    Context*, const float16*, const float16*, float16*, float16*, const int*,
    const VectorParam<int>&, const VectorParam<int>&, const VectorParam<int>&, int64_t, int64_t,
    int64_t, int64_t, int64_t, int64_t, const std::string&, const std::string&, const float*,
    const float*, float*, float*, float*, float*);

}  // namespace quarn::ryx::api
