// A variable-length batch over per-slot "BHLD" caches, as the layers over
// such caches take it: the sequences' slots and prompt lengths, the index
// arrays of a prefill and of one decoding step after it, and the cache rows
// the sequences own.
#pragma once

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "layer_test.h"

namespace layer_test {

// Three sequences of unequal length in slots 0, 2 and 3 of four; slot 1 must
// stay as it was.
struct SlotBatch {
  std::vector<int64_t> lens{5, 17, 10};
  std::vector<int> slots{0, 2, 3};  // increasing: the per-slot offsets follow the packed rows
  int64_t max_batch_size = 4;
  int64_t max_seq_len = 64;
  int64_t tokens() const { return std::accumulate(lens.begin(), lens.end(), int64_t(0)); }
  int64_t seqs() const { return int64_t(lens.size()); }
};

// The index arrays of one step, on the host and in the context's memory.
// Prefill: usual_lod_vp the prompts' offsets, slot_seq_lod_vp the per-slot
// row offsets, input_or_offset_vp each slot's first position (0). Decoding
// (one new token per sequence after its prompt): usual_lod_vp each length
// with the new token, slot_seq_lod_vp each slot's position of its new token,
// input_or_offset_vp the per-slot row offsets.
class SlotArrays {
 public:
  SlotArrays(const api::Context& ctx, const SlotBatch& b, bool prefill) {
    std::vector<int> usual, positions(size_t(b.max_batch_size), 0),
        rows(size_t(b.max_batch_size + 1), 0);
    if (prefill) usual.push_back(0);
    for (size_t s = 0; s < b.lens.size(); ++s) {
      if (prefill)
        usual.push_back(usual.back() + int(b.lens[s]));
      else
        usual.push_back(int(b.lens[s] + 1));
      if (!prefill && b.slots[s] >= 0 && b.slots[s] < b.max_batch_size)
        positions[size_t(b.slots[s])] = int(b.lens[s]);
    }
    // Slot slots[s] holds sequence s.
    for (int64_t slot = 0, s = 0; slot < b.max_batch_size; ++slot) {
      rows[size_t(slot + 1)] = rows[size_t(slot)];
      while (size_t(s) < b.slots.size() && b.slots[size_t(s)] == slot) {
        rows[size_t(slot + 1)] += prefill ? int(b.lens[size_t(s)]) : 1;
        ++s;
      }
    }
    usual_ = std::make_unique<Vp>(ctx, usual);
    slots_ = std::make_unique<Vp>(ctx, b.slots);
    rows_ = std::make_unique<Vp>(ctx, rows);
    positions_ = std::make_unique<Vp>(ctx, positions);
    prefill_ = prefill;
  }
  TransformerVsl vsl() const {
    TransformerVsl v;
    v.usual_lod_vp = usual_->get();
    v.slot_mapping_vp = slots_->get();
    v.slot_seq_lod_vp = prefill_ ? rows_->get() : positions_->get();
    v.input_or_offset_vp = prefill_ ? positions_->get() : rows_->get();
    return v;
  }

 private:
  std::unique_ptr<Vp> usual_, slots_, rows_, positions_;
  bool prefill_ = true;
};

// The cache rows of every sequence's tokens (with the new ones when
// `with_new`), sequence after sequence, token-major [token][kv head][D].
template <class T>
std::vector<double> slot_rows(const std::vector<T>& c, const SlotBatch& b, int64_t kv, int64_t D,
                              bool with_new) {
  const int64_t L = b.max_seq_len;
  std::vector<double> r;
  for (size_t s = 0; s < b.lens.size(); ++s)
    for (int64_t t = 0; t < b.lens[s] + (with_new ? 1 : 0); ++t)
      for (int64_t h = 0; h < kv; ++h)
        for (int64_t e = 0; e < D; ++e)
          r.push_back(blas_test::value_of(c[size_t(((b.slots[s] * kv + h) * L + t) * D + e)]));
  return r;
}

// Every cache row the sequences do not own still holds `fill`.
template <class T>
bool slot_others_untouched(const std::vector<T>& c, const SlotBatch& b, int64_t kv, int64_t D,
                           float fill, bool with_new) {
  const int64_t L = b.max_seq_len;
  const T f(fill);
  for (int64_t slot = 0; slot < b.max_batch_size; ++slot) {
    int64_t used = 0;
    for (size_t s = 0; s < b.slots.size(); ++s)
      if (b.slots[s] == slot) used += b.lens[s] + (with_new ? 1 : 0);
    for (int64_t h = 0; h < kv; ++h)
      for (int64_t t = used; t < L; ++t)
        for (int64_t e = 0; e < D; ++e)
          if (std::memcmp(&c[size_t(((slot * kv + h) * L + t) * D + e)], &f, sizeof(T)) != 0)
            return false;
  }
  return true;
}

}  // namespace layer_test
