// Runs a decoding problem: the split into tasks, the tasks over the
// runtime's threads, and for each sequence, once its last task has run, the
// merge of its partial states into its output rows.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "decode.h"
#include "ryx/half_bits.h"
#include "ryx/runtime.h"
#include "ryx/stream.h"
#include "tile/softmax_state.h"

namespace quarn::ryx::ryfa::detail {
namespace {

// A small batch is split along its keys until it has about this many tasks
// (whatever the thread count, so that the result does not depend on it),
// in chunks of no fewer keys than this.
constexpr int64_t kTargetTasks = 64;
constexpr int64_t kMinChunk = 512;

// Row x [n] of floats from n elements of type t at base (t is not int8).
void row_from(const void* base, Elem t, int64_t n, float* x) {
  switch (t) {
    case Elem::F32:
      std::memcpy(x, base, size_t(n) * 4);
      break;
    case Elem::F16:
      for (int64_t d = 0; d < n; ++d) x[d] = ::ryx::f16_to_f32(static_cast<const uint16_t*>(base)[d]);
      break;
    case Elem::BF16:
      for (int64_t d = 0; d < n; ++d) x[d] = ::ryx::bf16_to_f32(static_cast<const uint16_t*>(base)[d]);
      break;
    case Elem::I8:
      for (int64_t d = 0; d < n; ++d) x[d] = float(static_cast<const int8_t*>(base)[d]);
      break;
  }
}

// Working memory of the calls run on one stream's thread, kept between them.
struct PartialBuffers {
  std::vector<float> acc, max, sum;
};

}  // namespace

int decode(const DecodeProblem& p, const std::vector<DecodeSeq>& seqs, const DecodeKernels& k) {
  const int64_t g = p.heads / p.kv_heads;
  const int64_t vdim = p.v.dim;
  // Over a paged cache each task takes every kv head where the kernels can:
  // a block holds the rows of all its kv heads together, read so as one
  // run; its chunks are as much work as those of a single kv head.
  const bool paged = p.k[0].block_table != nullptr && p.k[0].max_blocks > 1;
  const bool span = paged && k.spans_kv_heads(p);
  const int64_t task_kv = span ? p.kv_heads : 1;
  const int64_t min_chunk =
      span ? std::max<int64_t>(k.tile_k, kMinChunk / p.kv_heads) : kMinChunk;
  // Heads of a kv head in balanced blocks of at most kDecodeRows.
  const int64_t blocks = span ? 1 : (g + kDecodeRows - 1) / kDecodeRows;
  const int64_t block_rows = (g + blocks - 1) / blocks;
  const int64_t groups = int64_t(seqs.size()) * (p.kv_heads / task_kv) * blocks;
  const int64_t want =
      std::max<int64_t>(1, (kTargetTasks + groups - 1) / std::max<int64_t>(groups, 1));

  std::vector<int64_t> chunk_len(seqs.size()), chunks(seqs.size()), first(seqs.size());
  size_t lead = 0;  // the longest sequence
  for (size_t i = 0; i < seqs.size(); ++i) {
    const int64_t len = seqs[i].len;
    int64_t n = std::min(want, (len + min_chunk - 1) / min_chunk);
    int64_t step = 0;
    if (n > 0) {
      step = (len + n - 1) / n;
      step = (step + k.tile_k - 1) / k.tile_k * k.tile_k;
      n = (len + step - 1) / step;
    }
    chunks[i] = n;
    chunk_len[i] = step;
    if (len > seqs[lead].len) lead = i;
  }
  // The runtime's caller runs a run's first index alone before the other
  // threads join, and the longest tasks come first: a call of a few tasks
  // per thread took one whole task longer than its tasks spread evenly (a
  // ninth of the call for 64 tasks on 8 threads). So the longest sequence's
  // last one or two tiles of keys become a chunk of their own, whose task
  // runs first.
  int64_t cut = -1;  // lead's last chunk starts here, when split off
  if (!seqs.empty() && chunks[lead] > 0) {
    const int64_t len = seqs[lead].len;
    const int64_t at = (len - k.tile_k) / k.tile_k * k.tile_k;
    if (at > (chunks[lead] - 1) * chunk_len[lead]) {
      cut = at;
      ++chunks[lead];
    }
  }
  // Keys [begin, end) of chunk c of sequence i.
  const auto chunk_keys = [&](size_t i, int64_t c) {
    const int64_t len = seqs[i].len;
    if (i == lead && cut >= 0 && c >= chunks[i] - 2)
      return c == chunks[i] - 1 ? std::pair{cut, len} : std::pair{c * chunk_len[i], cut};
    return std::pair{c * chunk_len[i], std::min(len, (c + 1) * chunk_len[i])};
  };
  int64_t entries = 0;
  for (size_t i = 0; i < seqs.size(); ++i) {
    first[i] = entries;
    entries += chunks[i] * p.heads;
  }

  thread_local PartialBuffers buf;
  try {
    if (buf.acc.size() < size_t(entries * vdim)) buf.acc.resize(size_t(entries * vdim));
    if (buf.max.size() < size_t(entries)) {
      buf.max.resize(size_t(entries));
      buf.sum.resize(size_t(entries));
    }
  } catch (const std::exception&) {  // no memory, or more than a vector holds
    return 1;
  }
  const Partials part{buf.acc.data(), buf.max.data(), buf.sum.data(), vdim};

  std::vector<DecodeTask> tasks;
  for (size_t i = 0; i < seqs.size(); ++i)
    for (int64_t kv = 0; kv < p.kv_heads; kv += task_kv)
      for (int64_t chunk = 0; chunk < chunks[i]; ++chunk)
        for (int64_t h0 = 0; h0 < g * task_kv; h0 += block_rows * task_kv) {
          DecodeTask t;
          t.seq = int32_t(i);
          t.kv_head = int32_t(kv);
          t.kv_end = int32_t(kv + task_kv);
          t.head_begin = kv * g + h0;
          t.head_end = span ? (kv + task_kv) * g : kv * g + std::min(g, h0 + block_rows);
          std::tie(t.key_begin, t.key_end) = chunk_keys(i, chunk);
          t.entry = first[i] + chunk * p.heads + t.head_begin;
          tasks.push_back(t);
        }
  // Longest first, so that the threads end together; tasks over the same
  // keys stay next to each other.
  std::stable_sort(tasks.begin(), tasks.end(), [](const DecodeTask& a, const DecodeTask& b) {
    return a.key_end - a.key_begin > b.key_end - b.key_begin;
  });
  if (cut >= 0) {
    const auto split_off = std::find_if(tasks.begin(), tasks.end(), [&](const DecodeTask& t) {
      return size_t(t.seq) == lead && t.key_begin == cut;
    });
    std::rotate(tasks.begin(), split_off, split_off + 1);
  }

  // Every output row of sequence i: the merged state of its chunks,
  // normalised, the value scales and the smoothing factors applied, stored
  // once. x and smooth hold vdim floats (smooth only with p.smooth).
  const float tensor_v = p.v_quant == Quant::PerTensor ? p.v_scale[0] / 127.0f : 1.0f;
  const int64_t out_bytes = elem_bytes(p.o_type);
  const auto finish_sequence = [&](size_t i, float* x, float* smooth) {
    for (int64_t h = 0; h < p.heads; ++h) {
      SoftmaxRow st;
      std::fill_n(x, vdim, 0.0f);
      for (int64_t chunk = 0; chunk < chunks[i]; ++chunk) {
        const int64_t e = first[i] + chunk * p.heads + h;
        const float* pa = part.acc + e * vdim;
        if (chunk == 0) {
          st = {part.max[e], part.sum[e]};
          std::copy_n(pa, vdim, x);
        } else {
          merge(st, x, SoftmaxRow{part.max[e], part.sum[e]}, pa, vdim);
        }
      }
      void* dst = static_cast<char*>(p.o) + (seqs[i].index * p.heads + h) * vdim * out_bytes;
      if (!row_has_keys(st)) {
        std::fill_n(x, vdim, 0.0f);
        k.store_row(x, vdim, p.o_type, dst);
        continue;
      }
      // Each step over the whole row, in the order the value takes them.
      const float f = finish_factor(st);
      for (int64_t d = 0; d < vdim; ++d) x[d] *= f;
      if (p.v_quant == Quant::PerChannel) {
        const float* channel_v = p.v_scale + (h / (p.heads / p.kv_heads)) * vdim;
        for (int64_t d = 0; d < vdim; ++d) x[d] = x[d] / channel_v[d];
      } else if (tensor_v != 1.0f) {
        for (int64_t d = 0; d < vdim; ++d) x[d] *= tensor_v;
      }
      if (p.smooth != nullptr) {
        row_from(static_cast<const char*>(p.smooth) + h * vdim * out_bytes, p.o_type, vdim,
                 smooth);
        for (int64_t d = 0; d < vdim; ++d) x[d] *= smooth[d];
      }
      k.store_row(x, vdim, p.o_type, dst);
    }
  };
  // Per sequence, its tasks not yet run.
  std::unique_ptr<std::atomic<int64_t>[]> left;
  try {
    left.reset(new std::atomic<int64_t>[seqs.size()]());
  } catch (const std::exception&) {
    return 1;
  }
  for (const DecodeTask& t : tasks) left[size_t(t.seq)].fetch_add(1, std::memory_order_relaxed);

  // One index per task, as in the prefill: the pool deals them out and idle
  // threads take over a slow one's. The last of a sequence's tasks to end
  // merges that sequence. A pass of its own, after every task, ran mostly on
  // the caller, the other threads having gone to sleep by then: float16
  // latent attention over 32 x 4096 keys on 13 threads spent 0.3-0.5 ms in
  // it, about what it took on one thread.
  std::atomic<int> failed{0};
  ::ryx::parallel_for(int64_t(tasks.size()), [&](int64_t i) {
    // The split-off piece is short and every task after it long: the pool is
    // to share the rest at once and wake every sleeper for it.
    if (i == 0 && cut >= 0) ::ryx::hold_alone_phase();
    const DecodeTask& t = tasks[size_t(i)];
    if (k.run_task(p, seqs[size_t(t.seq)], t, part) != 0)
      failed.store(1, std::memory_order_relaxed);
    // The last task of the sequence sees every other one's partial states.
    if (left[size_t(t.seq)].fetch_sub(1, std::memory_order_acq_rel) != 1 ||
        failed.load(std::memory_order_relaxed) != 0)
      return;
    thread_local std::vector<float> row;
    if (row.size() < size_t(2 * vdim)) {
      try {
        row.resize(size_t(2 * vdim));
      } catch (const std::exception&) {
        failed.store(1, std::memory_order_relaxed);
        return;
      }
    }
    finish_sequence(size_t(t.seq), row.data(), row.data() + vdim);
  });
  if (failed.load() != 0) return 1;
  // Sequences without keys have no task: rows of zeros.
  if (std::find(chunks.begin(), chunks.end(), 0) != chunks.end()) {
    std::vector<float> row;
    try {
      row.resize(size_t(2 * vdim));
    } catch (const std::exception&) {
      return 1;
    }
    for (size_t i = 0; i < seqs.size(); ++i)
      if (chunks[i] == 0) finish_sequence(i, row.data(), row.data() + vdim);
  }
  return 0;
}

}  // namespace quarn::ryx::ryfa::detail
