// The serving engine of tiny_lm on one operator-API context (an RYX3 device
// or the CPU): the model's weights in that context's memory (this rank's
// shards of the layers), the key/value caches and their bookkeeping, and the
// two kinds of step: prefill of every prompt in one call per layer, and one
// decoding step of every sequence together.
//
// A step gathers the embeddings of its tokens on the host, uploads them and
// the step's index arrays, runs every layer (one scratch guard each), the
// final RMS norm and the LM head on the context, copies the logits back and
// waits for the stream once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"
#include "layers.h"
#include "paged_cache.h"
#include "ryxapi/context.h"
#include "ryxcl/ryxcl.h"
#include "tlm_file.h"

namespace tiny_lm {

namespace api = quarn::ryx::api;

struct EngineConfig {
  LayerKind kind = LayerKind::kPaged;
  RYXCLContext_t comm = nullptr;  // the tensor-parallel group (null: one rank)
  int rank = 0, ranks = 1;
  std::vector<int> max_lengths;  // per sequence: prompt + new tokens
  uint32_t cache_seed = 1;       // shuffles the free list of cache blocks
};

struct StepResult {
  std::vector<float> logits;  // [sequences][vocab]
  double seconds = 0;         // between the stream waits that bracket the step
  double alone_seconds = 0;   // its library calls, each timed alone: the best round's sum
};

// Device (or host) memory of one context, freed with the object.
class Memory {
 public:
  Memory(const api::Context& ctx, size_t bytes);
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  void* get() const { return p_; }
  size_t bytes() const { return bytes_; }

 private:
  void* p_ = nullptr;
  size_t bytes_;
  bool device_;
};

class Engine {
 public:
  Engine(api::Context& ctx, const ModelFile& file, const EngineConfig& config);
  ~Engine();

  // Every prompt at once; the logits of each prompt's last token.
  // time_alone: also time the step's library calls one by one.
  StepResult prefill(const std::vector<std::vector<int>>& prompts, bool time_alone);
  // One new token per sequence (tokens[s] follows sequence s).
  StepResult decode(const std::vector<int>& tokens, bool time_alone);

  int cache_blocks() const { return pool_.size(); }

 private:
  struct LayerWeights;
  struct StepPlan;

  void load(const ModelFile& file);
  Memory* upload_weight(const FileTensor& t, size_t row0, size_t rows, size_t col0,
                        size_t cols);
  // Runs a planned step: uploads, layers, norm, head, download, one wait.
  StepResult run(StepPlan& plan, bool time_alone);
  void put(void* dst, const void* src, size_t bytes);
  void wait();

  api::Context& ctx_;
  std::unique_ptr<dmt::DMTContext> xctx_;
  ModelDims d_;
  EngineConfig cfg_;
  int64_t local_heads_, local_kv_heads_, local_qkv_, local_q_, local_ffn_;
  int batch_;
  int64_t max_rows_;

  std::vector<uint16_t> embedding_;  // float16 bits, on the host: the gather runs there
  std::vector<std::unique_ptr<Memory>> memory_;  // everything the weights live in
  std::vector<std::unique_ptr<LayerWeights>> layers_;
  Memory* final_norm_ = nullptr;
  std::unique_ptr<dmt::Tensor> lm_head_, rotary_;
  Memory* lm_head_mem_ = nullptr;

  // Caches: one key and one value cache per layer.
  std::vector<std::unique_ptr<Memory>> cache_mem_;
  std::vector<std::unique_ptr<dmt::Tensor>> k_cache_, v_cache_;
  BlockPool pool_;
  std::vector<SequenceBlocks> seqs_;
  std::vector<int> lengths_;  // tokens cached per sequence
  int table_columns_;

  // Activations: the input of every layer and the output of the last, so
  // that each call can be run again alone on the inputs it had.
  std::vector<std::unique_ptr<Memory>> hidden_;
  std::unique_ptr<Memory> last_, normed_, logits_;
  // A step's index arrays, in one block of the context's memory so that the
  // step uploads them with one copy.
  enum Index { kLod, kPositions, kSlots, kTable, kSlotLod, kOffsets, kSlotIds, kIndexCount };
  std::unique_ptr<Memory> index_;
  size_t index_at_[kIndexCount + 1] = {};
  void* index_ptr(Index i) const { return static_cast<char*>(index_->get()) + index_at_[i]; }
  bool warmed_prefill_ = false, warmed_decode_ = false;
};

}  // namespace tiny_lm
