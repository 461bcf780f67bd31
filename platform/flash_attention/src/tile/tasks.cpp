#include "tile/tasks.h"

#include <algorithm>

namespace quarn::ryx::ryfa::detail {

std::vector<Task> split_tasks(const std::vector<Sequence>& seqs, int64_t kv_heads, bool causal,
                              int64_t tile_q, int64_t tile_k) {
  std::vector<Task> tasks;
  std::vector<Task> tiles;
  for (size_t si = 0; si < seqs.size(); ++si) {
    const Sequence& s = seqs[si];
    tiles.clear();
    for (int64_t q0 = 0; q0 < s.q_len; q0 += tile_q) {
      const int64_t q1 = std::min(s.q_len, q0 + tile_q);
      // Key tiles up to the last row's limit are loaded; a row that sees no
      // key still costs its write.
      const int64_t keys = visible_keys(s, causal, q1 - 1);
      const int64_t work = ((keys + tile_k - 1) / tile_k * tile_k + 1) * (q1 - q0);
      tiles.push_back(Task{int32_t(si), 0, q0, q1, work});
    }
    std::stable_sort(tiles.begin(), tiles.end(),
                     [](const Task& a, const Task& b) { return a.work > b.work; });
    for (int64_t h = 0; h < kv_heads; ++h)
      for (Task t : tiles) {
        t.kv_head = int32_t(h);
        tasks.push_back(t);
      }
  }
  return tasks;
}

}  // namespace quarn::ryx::ryfa::detail
