// The split of an attention call into tasks: one per (sequence, kv head,
// query tile), each covering the query heads of that kv head so that they
// share every key and value tile it loads. Tasks come in the order threads
// should take them one at a time: by sequence and kv head, so that the
// threads working at one moment read the same keys and values (which then
// come from cache, not memory), and within a kv head largest first, so that
// they end together.
#pragma once

#include <cstdint>
#include <vector>

namespace quarn::ryx::ryfa::detail {

// One sequence of the call, after its offsets were checked.
struct Sequence {
  int64_t index = 0;   // position in the batch (block-table row, mask and slope batch index)
  int64_t q_row0 = 0;  // first query token
  int64_t q_len = 0;
  int64_t kv_row0 = 0;  // first key token (plain sources)
  int64_t kv_len = 0;
};

struct Task {
  int32_t seq = 0;  // index into the call's sequences
  int32_t kv_head = 0;
  int64_t q_begin = 0;  // query rows [q_begin, q_end) of the sequence
  int64_t q_end = 0;
  int64_t work = 0;  // keys the task visits, times its rows
};

// Keys query i of a sequence sees: [0, visible_keys(i)).
inline int64_t visible_keys(const Sequence& s, bool causal, int64_t i) {
  if (!causal) return s.kv_len;
  const int64_t n = i + 1 + s.kv_len - s.q_len;
  return n < 0 ? 0 : n > s.kv_len ? s.kv_len : n;
}

std::vector<Task> split_tasks(const std::vector<Sequence>& seqs, int64_t kv_heads, bool causal,
                              int64_t tile_q, int64_t tile_k);

}  // namespace quarn::ryx::ryfa::detail
