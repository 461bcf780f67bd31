/*
 * Serves a fixed batch of sequences by turning each prefill or decoding step into an ordered list
 * of library calls over buffers allocated once. The constructor checks the configuration, sizes
 * the block pool and has the weights, caches and work buffers set up in the context's memory.
 * Prefill and decode then fill a plan on the host with embeddings, positions, cache slots and
 * offsets, and hand it to one shared routine that uploads, runs and downloads. Both advance the
 * same per-sequence lengths and block lists, and decoding continues from the lengths that prefill
 * left, so prefill comes first.
 */
#include "engine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>

#include "blocks/fc_block/fc_block.h"
#include "framework/float16.h"
#include "infer_ops/rms_norm.h"
#include "rotary.h"
#include "ryx/runtime.h"

namespace tiny_lm {

using dmt::Tensor;

namespace {

// Seconds on the steady clock, which wall-clock adjustments do not move, so only differences
// between two readings mean anything.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Turns a nonzero library status into an exception that names the step, so callers never have to
// pass statuses along.
void ok(int status, const char* what) {
  if (status != 0)
    throw std::runtime_error(std::string(what) + " failed with status " + std::to_string(status));
}

// Rounds per step when timing is asked for; an untimed step runs once.
constexpr int kTimingRounds = 5;

// Reinterprets the 16 bits as a float16 without numeric conversion: 0x3C00 becomes 1.0, not 15360.
float16 half_of(uint16_t bits) { return float16(bits, float16::from_bits()); }

}  // namespace

// Asks for at least 64 bytes, so that an empty request still yields a real address. bytes_ keeps
// the size that was asked for, not the rounded one.
Memory::Memory(const api::Context& ctx, size_t bytes)
    : bytes_(bytes), device_(ctx._dev.type_ != api::CPU) {
  const size_t n = std::max<size_t>(bytes, 64);
  if (device_) {
    if (ryx_malloc(&p_, n, RYX_MEM_GM) != 0)
      throw std::runtime_error("out of device memory (" + std::to_string(n) + " bytes)");
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become (100 + 63)
    // / 64 * 64 = 128.
    p_ = std::aligned_alloc(64, (n + 63) / 64 * 64);
    if (p_ == nullptr) throw std::bad_alloc();
  }
}

// device_ was fixed at construction and selects the matching release call, since the two
// allocators do not mix.
Memory::~Memory() {
  if (device_) ryx_free(p_);
  else std::free(p_);
}

// One layer's weights on the context: this rank's shards, with the tensors
// the layer's weight record points at.
struct Engine::LayerWeights {
  Tensor input_norm, input_norm_bias, qkv, attn_out, post_norm, post_norm_bias, fc1, fc2;
  Tensor input_norm_half;  // the dense layers read their first norm's weight in float16
  // Holds pointers to the tensors above, so the struct must keep its address once load has filled
  // it; layers_ therefore stores it behind a unique_ptr.
  dmt::TransformerWeight w;
};

// Everything one step hands the layers and the calls it makes.
struct Engine::StepPlan {
  bool prefill = false;
  int64_t rows = 0;
  std::vector<uint16_t> embeddings;  // [rows, hidden] float16 bits
  // Prefill fills lod with running token counts, decoding fills lengths with cached tokens
  // including the new one. The other three serve the dense layers, and their contents differ
  // between the two kinds of step.
  std::vector<int> lod, lengths, slot_lod, offsets, slot_ids;
  std::vector<int64_t> positions;
  // slots has one cache slot per row. table is filled by decoding only and stays empty in prefill.
  std::vector<int32_t> slots, table;
  std::vector<int> last_rows;  // prefill: the row of each sequence's last token
  dmt::TransformerParam param;
  dmt::TransformerVsl vsl;
  // Owns the tensors whose raw pointers the calls capture, so the plan must outlive its calls.
  std::vector<std::unique_ptr<Tensor>> tensors;
  std::vector<std::function<void()>> calls;  // the library calls, in order
};

// Members are set up in the order the header declares them, and pool_ is sized here from the
// config because the block count must be known before the first prompt arrives.
Engine::Engine(api::Context& ctx, const ModelFile& file, const EngineConfig& config)
    : ctx_(ctx),
      d_(file.dims),
      cfg_(config),
      batch_(int(config.max_lengths.size())),
      pool_([&] {
        // Room for all sequences at their full length at once. The length checks in prefill and
        // decode keep each sequence within its share.
        int blocks = 0;
        for (int len : config.max_lengths) blocks += blocks_for(len);
        return blocks;
      }(), config.cache_seed) {
  if (batch_ < 1) throw std::runtime_error("no sequences to serve");
  // Each rank takes an equal share of query heads, key/value heads and FFN width. With 8 heads and
  // 2 key/value heads, 2 ranks get 4 and 1 each, while 4 ranks are refused because 2 % 4 is not 0.
  const int r = cfg_.ranks;
  if (r < 1 || d_.heads % r != 0 || d_.kv_heads % r != 0 || d_.ffn % r != 0)
    throw std::runtime_error("the model's heads and FFN width do not split over " +
                             std::to_string(r) + " ranks");
  // The rotary table and the dense caches have max_positions entries per sequence, so no sequence
  // may be longer than that.
  for (int len : cfg_.max_lengths)
    if (len < 1 || uint32_t(len) > d_.max_positions)
      throw std::runtime_error("a sequence of " + std::to_string(len) +
                               " tokens does not fit the model's " +
                               std::to_string(d_.max_positions) + " positions");
  // Checked before any weight is uploaded. A model of 0 layers passes, since it needs just the
  // norm and the head.
  if (d_.layers > 0 && !layers_available(cfg_.kind))
    throw std::runtime_error("this build has no transformer layers: only models of 0 layers run");
  xctx_ = std::make_unique<dmt::DMTContext>(&ctx_, cfg_.comm);
  local_heads_ = d_.heads / r;
  local_kv_heads_ = d_.kv_heads / r;
  // Row counts of this rank's shards. With 8 heads, 2 key/value heads, head_dim 16 and 2 ranks,
  // local_q_ is 4 * 16 = 64 and local_qkv_ is (4 + 2) * 16 = 96.
  local_q_ = local_heads_ * d_.head_dim;
  local_qkv_ = (local_heads_ + 2 * local_kv_heads_) * d_.head_dim;
  local_ffn_ = d_.ffn / r;
  // The most rows a step can have: prefill packs all prompts together, and decoding needs one row
  // per sequence, which is no more because every length is at least 1.
  max_rows_ = 0;
  for (int len : cfg_.max_lengths) max_rows_ += len;
  seqs_.resize(size_t(batch_));
  lengths_.assign(size_t(batch_), 0);
  // The block table is rectangular, so its width follows the sequence that needs the most blocks.
  table_columns_ = 0;
  for (int len : cfg_.max_lengths) table_columns_ = std::max(table_columns_, blocks_for(len));
  load(file);
}

Engine::~Engine() {
  // Nothing of ours may still be queued when the memory goes.
  ryx_wait(ctx_.get_stream());
}

// On a CPU context the copy is finished on return; on a device it is queued on the context's
// stream with the other work. Zero bytes return early, so empty arrays need no care from the
// caller.
void Engine::put(void* dst, const void* src, size_t bytes) {
  if (bytes == 0) return;
  if (ctx_._dev.type_ == api::CPU) std::memcpy(dst, src, bytes);
  else ok(ryx_memcpy_async(dst, src, bytes, RYX_HOST_TO_DEVICE, ctx_.get_stream()), "upload");
}

// Does nothing on a CPU context, where put has already copied. A failed stream surfaces here as an
// exception.
void Engine::wait() {
  if (ctx_._dev.type_ != api::CPU) ok(ryx_wait(ctx_.get_stream()), "the device stream");
}

// Rows [row0, row0 + rows) and columns [col0, col0 + cols) of a row-major
// matrix (all of a vector), packed.
Memory* Engine::upload_weight(const FileTensor& t, size_t row0, size_t rows, size_t col0,
                              size_t cols) {
  // Anything that is not float16 is taken as 4 bytes per element.
  const size_t es = t.type == ElemType::kFloat16 ? 2 : 4;
  // A vector counts as one row as wide as its length, so row 0, one row and all columns select the
  // whole of it.
  const size_t width = t.shape.size() > 1 ? size_t(t.shape[1]) : size_t(t.shape[0]);
  std::vector<uint8_t> packed(rows * cols * es);
  // Copies one row slice at a time and closes the gaps. For a float16 matrix 8 wide, 2 rows from
  // column 4 with 4 columns read bytes 8 to 15 and 24 to 31 and land at 0 and 8.
  for (size_t i = 0; i < rows; ++i)
    std::memcpy(&packed[i * cols * es], &t.bytes[((row0 + i) * width + col0) * es], cols * es);
  // memory_ owns the block. The returned pointer survives later growth of the vector, because only
  // the unique_ptr moves.
  memory_.push_back(std::make_unique<Memory>(ctx_, packed.size()));
  Memory* m = memory_.back().get();
  put(m->get(), packed.data(), packed.size());
  return m;
}

// The rotary table has to be built before the layer loop, since each layer's weight record takes
// its pointer. The final wait covers all uploads queued here.
void Engine::load(const ModelFile& file) {
  const auto& T = file.tensors;
  const size_t hidden = d_.hidden, hd = d_.head_dim;
  const size_t r = size_t(cfg_.rank);
  const auto& emb = T.at("embedding");
  // Two bytes per element: the table stays in host memory as raw float16 bits, and steps copy rows
  // out of it.
  embedding_.resize(emb.bytes.size() / 2);
  std::memcpy(embedding_.data(), emb.bytes.data(), emb.bytes.size());
  final_norm_ = upload_weight(T.at("final_norm"), 0, 1, 0, hidden);
  // The head is not split: every rank uploads all vocab rows and computes full logits.
  lm_head_mem_ = upload_weight(T.at("lm_head"), 0, d_.vocab, 0, hidden);
  lm_head_ = std::make_unique<Tensor>(lm_head_mem_->get(), dmt::DT_FLOAT16,
                                      std::vector<int64_t>{d_.vocab, int64_t(hidden)});

  if (d_.layers > 0) {
    // The rotary table in the type and layout the layers read.
    if (cfg_.kind == LayerKind::kPaged) {
      // The paged layers get a float16 table, the dense ones a float32 table with a leading axis
      // of 2, so the byte counts use 2 and 4 per element.
      const std::vector<uint16_t> t = paged_rotary_table(d_);
      memory_.push_back(std::make_unique<Memory>(ctx_, t.size() * 2));
      put(memory_.back()->get(), t.data(), t.size() * 2);
      rotary_ = std::make_unique<Tensor>(
          memory_.back()->get(), dmt::DT_FLOAT16,
          std::vector<int64_t>{1, d_.max_positions, 1, int64_t(hd)});
    } else {
      const std::vector<float> t = dense_rotary_table(d_);
      memory_.push_back(std::make_unique<Memory>(ctx_, t.size() * 4));
      put(memory_.back()->get(), t.data(), t.size() * 4);
      rotary_ = std::make_unique<Tensor>(
          memory_.back()->get(), dmt::DT_FLOAT,
          std::vector<int64_t>{2, 1, d_.max_positions, int64_t(hd)});
    }
  }

  const size_t lq = size_t(local_q_), lkv = size_t(local_kv_heads_) * hd;
  const size_t lf = size_t(local_ffn_);
  for (uint32_t l = 0; l < d_.layers; ++l) {
    auto w = std::make_unique<LayerWeights>();
    // Norm weights are not split: each rank uploads the full hidden width.
    auto vec = [&](const char* name) {
      return Tensor(upload_weight(T.at(layer_name(l, name)), 0, 1, 0, hidden)->get(),
                    dmt::DT_FLOAT, {int64_t(hidden)});
    };
    w->input_norm = vec("input_norm");
    w->post_norm = vec("post_norm");
    // The biases the layers require exist, without data (bias 0).
    w->input_norm_bias = Tensor(nullptr, dmt::DT_FLOAT, {int64_t(hidden)});
    w->post_norm_bias = Tensor(nullptr, dmt::DT_FLOAT, {int64_t(hidden)});
    {
      // This rank's query heads, then its key heads, then its value heads.
      const FileTensor& qkv = T.at(layer_name(l, "qkv"));
      // Row counts before the split: in the file's matrix the keys start at row q_all and the
      // values at q_all + kv_all.
      const size_t q_all = size_t(d_.q_width()), kv_all = size_t(d_.kv_width());
      std::vector<uint8_t> rows;
      auto take = [&](size_t row0, size_t n) {
        rows.insert(rows.end(), qkv.bytes.begin() + ptrdiff_t(row0 * hidden * 2),
                    qkv.bytes.begin() + ptrdiff_t((row0 + n) * hidden * 2));
      };
      // With 8 query and 2 key/value heads of 16 on 2 ranks, rank 1 takes rows 64 to 127, then 144
      // to 159, then 176 to 191: 96 rows, which matches local_qkv_.
      take(r * lq, lq);
      take(q_all + r * lkv, lkv);
      take(q_all + kv_all + r * lkv, lkv);
      memory_.push_back(std::make_unique<Memory>(ctx_, rows.size()));
      put(memory_.back()->get(), rows.data(), rows.size());
      w->qkv = Tensor(memory_.back()->get(), dmt::DT_FLOAT16, {local_qkv_, int64_t(hidden)});
    }
    // Output projection and FC2 by input columns; FC1 its gate rows, then
    // its up rows.
    w->attn_out = Tensor(upload_weight(T.at(layer_name(l, "attn_out")), 0, hidden, r * lq, lq)
                             ->get(),
                         dmt::DT_FLOAT16, {int64_t(hidden), int64_t(lq)});
    {
      const FileTensor& fc1 = T.at(layer_name(l, "fc1"));
      std::vector<uint8_t> rows;
      // The two halves are cut separately so that a gate row and its up row stay on the same rank.
      // For ffn 256 on 2 ranks, rank 1 takes rows 128 to 255 and 384 to 511.
      for (size_t row0 : {r * lf, size_t(d_.ffn) + r * lf})
        rows.insert(rows.end(), fc1.bytes.begin() + ptrdiff_t(row0 * hidden * 2),
                    fc1.bytes.begin() + ptrdiff_t((row0 + lf) * hidden * 2));
      memory_.push_back(std::make_unique<Memory>(ctx_, rows.size()));
      put(memory_.back()->get(), rows.data(), rows.size());
      w->fc1 = Tensor(memory_.back()->get(), dmt::DT_FLOAT16, {int64_t(2 * lf), int64_t(hidden)});
    }
    w->fc2 = Tensor(upload_weight(T.at(layer_name(l, "fc2")), 0, hidden, r * lf, lf)->get(),
                    dmt::DT_FLOAT16, {int64_t(hidden), int64_t(lf)});
    if (cfg_.kind == LayerKind::kDense) {
      const FileTensor& n = T.at(layer_name(l, "input_norm"));
      std::vector<uint16_t> half(hidden);
      for (size_t i = 0; i < hidden; ++i) {
        float v;
        // The file's tensor is a byte array, so each float is copied out rather than read through
        // a cast pointer.
        std::memcpy(&v, &n.bytes[i * 4], 4);
        half[i] = infer_ops::fp::f32_to_f16(v, true);
      }
      memory_.push_back(std::make_unique<Memory>(ctx_, hidden * 2));
      put(memory_.back()->get(), half.data(), hidden * 2);
      w->input_norm_half = Tensor(memory_.back()->get(), dmt::DT_FLOAT16, {int64_t(hidden)});
    }

    // The record stores addresses inside *w, which stay valid below because moving the unique_ptr
    // does not move the struct.
    dmt::TransformerWeight& tw = w->w;
    tw.input_layernorm_weight =
        cfg_.kind == LayerKind::kDense ? &w->input_norm_half : &w->input_norm;
    tw.input_layernorm_bias = &w->input_norm_bias;
    tw.qkv_weight = &w->qkv;
    tw.attention_out_weight = &w->attn_out;
    tw.attention_out_layernorm_weight = &w->post_norm;
    tw.attention_out_layernorm_bias = &w->post_norm_bias;
    tw.ffn_inter_weight = &w->fc1;
    tw.ffn_outer_weight = &w->fc2;
    // One rotary table is shared by all layers; it is null only for a model without layers, which
    // never gets here.
    tw.rotary_pos_embedding = rotary_.get();
    layers_.push_back(std::move(w));
  }

  // Caches: paged [blocks, local kv heads, block size, head_dim]; dense
  // [sequences, local kv heads, max positions, head_dim].
  const std::vector<int64_t> cache_shape =
      cfg_.kind == LayerKind::kPaged
          ? std::vector<int64_t>{pool_.size(), local_kv_heads_, kBlockSize, int64_t(hd)}
          : std::vector<int64_t>{batch_, local_kv_heads_, d_.max_positions, int64_t(hd)};
  // Elements of one cache, at 2 bytes each. A dense cache of 4 sequences, 2 local key/value heads,
  // 512 positions and head_dim 16 has 65536 elements, or 131072 bytes.
  size_t cache_elems = 1;
  for (int64_t s : cache_shape) cache_elems *= size_t(s);
  for (uint32_t l = 0; l < d_.layers; ++l)
    for (auto* list : {&k_cache_, &v_cache_}) {
      cache_mem_.push_back(std::make_unique<Memory>(ctx_, cache_elems * 2));
      list->push_back(
          std::make_unique<Tensor>(cache_mem_.back()->get(), dmt::DT_FLOAT16, cache_shape));
    }

  // One buffer more than there are layers: layer l reads buffer l and writes buffer l + 1. Without
  // layers, buffer 0 takes the embeddings and feeds the norm directly.
  for (uint32_t l = 0; l <= d_.layers; ++l)
    hidden_.push_back(std::make_unique<Memory>(ctx_, size_t(max_rows_) * hidden * 2));
  last_ = std::make_unique<Memory>(ctx_, size_t(batch_) * hidden * 2);
  normed_ = std::make_unique<Memory>(ctx_, size_t(batch_) * hidden * 2);
  logits_ = std::make_unique<Memory>(ctx_, size_t(batch_) * d_.vocab * 2);
  const size_t b = size_t(batch_), rows = size_t(max_rows_);
  // Largest size of each index array, in the order of the Index enum. The two orders must change
  // together, or an array would be written into another one's space.
  const size_t bytes[kIndexCount] = {(b + 1) * 4, rows * 8, rows * 4, b * size_t(table_columns_) * 4,
                                     (b + 1) * 4, (b + 1) * 4, b * 4};
  // Starts each array on a 64-byte boundary. With 4 sequences and 200 rows, kLod needs 20 bytes,
  // so kPositions starts at 64, and its 1600 bytes put kSlots at 1664.
  for (int i = 0; i < kIndexCount; ++i)
    index_at_[i + 1] = index_at_[i] + (bytes[i] + 63) / 64 * 64;
  index_ = std::make_unique<Memory>(ctx_, index_at_[kIndexCount]);
  wait();
}

// Places each prompt at positions 0 onwards and sets, rather than adds to, the lengths decode
// continues from. Token ids index the embedding table directly, so the caller must have checked
// them against the vocabulary.
StepResult Engine::prefill(const std::vector<std::vector<int>>& prompts, bool time_alone) {
  if (int(prompts.size()) != batch_) throw std::runtime_error("one prompt per sequence");
  StepPlan p;
  p.prefill = true;
  p.lod.push_back(0);
  for (int s = 0; s < batch_; ++s) {
    const auto& toks = prompts[size_t(s)];
    if (toks.empty() || int(toks.size()) > cfg_.max_lengths[size_t(s)])
      throw std::runtime_error("a prompt does not fit its sequence");
    // The blocks must be there before the loop below asks for the slots of these positions.
    seqs_[size_t(s)].grow_to(int(toks.size()), pool_);
    for (size_t t = 0; t < toks.size(); ++t) {
      p.positions.push_back(int64_t(t));
      p.slots.push_back(seqs_[size_t(s)].slot(int(t)));
    }
    // Prompts of 7, 19 and 33 tokens give lod {0, 7, 26, 59} and last_rows {6, 25, 58}.
    p.lod.push_back(p.lod.back() + int(toks.size()));
    p.last_rows.push_back(p.lod.back() - 1);
    lengths_[size_t(s)] = int(toks.size());
  }
  p.rows = p.lod.back();
  // Same sequence order as lod, so that row i of the embeddings matches positions[i] and slots[i].
  std::vector<int> all;
  for (const auto& toks : prompts) all.insert(all.end(), toks.begin(), toks.end());
  p.embeddings.resize(size_t(p.rows) * d_.hidden);
  for (size_t i = 0; i < all.size(); ++i)
    std::memcpy(&p.embeddings[i * d_.hidden], &embedding_[size_t(all[i]) * d_.hidden],
                d_.hidden * 2);
  // Dense layers: slot s holds sequence s; its new tokens start at cache
  // position 0.
  p.slot_lod = p.lod;
  p.offsets.assign(size_t(batch_), 0);
  for (int s = 0; s < batch_; ++s) p.slot_ids.push_back(s);
  p.param.max_valid_seqlen = 0;
  for (int s = 0; s < batch_; ++s)
    p.param.max_valid_seqlen = std::max<int64_t>(p.param.max_valid_seqlen, lengths_[size_t(s)]);
  // Takes timings only if an earlier timed prefill has already warmed up; otherwise this run is
  // the warm-up and the plan is run again below.
  StepResult res = run(p, time_alone && warmed_prefill_);
  if (time_alone && !warmed_prefill_) {
    // The first prefill also sets up the libraries' plans: time a second one.
    warmed_prefill_ = true;
    res = run(p, true);
  }
  return res;
}

// Feeds one token per sequence at the position after its last cached one. After a prompt of 7
// tokens, pos is 7, the length passed on is 8, and the key and value go to the slot of position 7.
StepResult Engine::decode(const std::vector<int>& tokens, bool time_alone) {
  if (int(tokens.size()) != batch_) throw std::runtime_error("one token per sequence");
  StepPlan p;
  p.prefill = false;
  p.rows = batch_;
  p.embeddings.resize(size_t(batch_) * d_.hidden);
  p.offsets.push_back(0);
  for (int s = 0; s < batch_; ++s) {
    const int pos = lengths_[size_t(s)];
    // Refused before the sequence asks the pool for more than the blocks counted for it.
    if (pos + 1 > cfg_.max_lengths[size_t(s)])
      throw std::runtime_error("a sequence outgrew its length");
    seqs_[size_t(s)].grow_to(pos + 1, pool_);
    p.positions.push_back(pos);
    p.slots.push_back(seqs_[size_t(s)].slot(pos));
    p.lengths.push_back(pos + 1);
    p.slot_lod.push_back(pos);
    // With the 0 pushed before the loop this gives {0, 1, ..., batch_}: one new token per slot.
    p.offsets.push_back(s + 1);
    p.slot_ids.push_back(s);
    std::memcpy(&p.embeddings[size_t(s) * d_.hidden],
                &embedding_[size_t(tokens[size_t(s)]) * d_.hidden], d_.hidden * 2);
    // Advanced once while planning, so a second run of the same plan does not move the sequence
    // again.
    lengths_[size_t(s)] = pos + 1;
  }
  // Built after all sequences have grown, so that blocks taken for this step are in it.
  p.table = block_table(seqs_, table_columns_);
  // Warm-up is tracked apart from prefill's, since decoding goes through different layer calls.
  StepResult res = run(p, time_alone && warmed_decode_);
  if (time_alone && !warmed_decode_) {
    warmed_decode_ = true;
    res = run(p, true);
  }
  return res;
}

StepResult Engine::run(StepPlan& p, bool time_alone) {
  const int64_t hidden = d_.hidden;
  const bool paged = cfg_.kind == LayerKind::kPaged;
  // A plan may be run twice, so the tensors and calls of the previous run are dropped first.
  p.tensors.clear();
  p.calls.clear();
  // Pairs a host array with the address its uploaded copy will have. The array must be a field of
  // the plan, because the pointer is read later, when the calls run.
  auto vp = [&](const std::vector<int>& host, Index at) {
    api::VectorParam<int> v;
    v.cpu = host.data();
    v.len = int64_t(host.size());
    v.ryx = static_cast<int*>(index_ptr(at));
    return v;
  };
  auto tensor = [&](void* data, dmt::DataType type, std::vector<int64_t> shape) {
    p.tensors.push_back(std::make_unique<Tensor>(data, type, std::move(shape)));
    return p.tensors.back().get();
  };

  // The layers' records.
  dmt::TransformerParam& param = p.param;
  // Head counts are those of the whole model, not this rank's share; mp_size and local_rank go
  // along with them.
  param.batch_size = batch_;
  param.head_num = d_.heads;
  param.kv_head_num = d_.kv_heads;
  param.head_dim = d_.head_dim;
  param.mp_size = cfg_.ranks;
  param.local_rank = cfg_.rank;
  param.layer_norm_eps = param.input_layernorm_eps = param.post_attention_layernorm_eps =
      d_.rms_eps;
  param.rotary_type = "rotary_neox";
  param.position = tensor(index_ptr(kPositions), dmt::DT_INT64, {p.rows});
  if (paged) {
    param.page_attn.block_size = kBlockSize;
    param.page_attn.block_num = pool_.size();
    param.page_attn.slot_mapping = static_cast<int32_t*>(index_ptr(kSlots));
    param.page_attn.block_batch = batch_;
    param.page_attn.max_num_blocks_per_seq = table_columns_;
    param.page_attn.block_table =
        tensor(index_ptr(kTable), dmt::DT_INT32, {batch_, int64_t(table_columns_)});
    // Decoding only: lengths is empty in prefill, and the maximum of an empty range cannot be
    // dereferenced.
    if (!p.prefill)
      param.page_attn.max_context_len = *std::max_element(p.lengths.begin(), p.lengths.end());
    p.vsl.usual_lod_vp = vp(p.prefill ? p.lod : p.lengths, kLod);
  } else {
    param.max_batch_size = batch_;
    param.max_seq_len = d_.max_positions;
    // Prefill: per-slot token offsets and each slot's first cache position;
    // decoding: each slot's cache position and per-slot token offsets (the
    // two arrays swap roles).
    p.vsl.usual_lod_vp = vp(p.prefill ? p.lod : p.lengths, kLod);
    // For prompts of 7 and 19 tokens, prefill passes {0, 7, 26} as both lods and offsets {0, 0}.
    // The first decoding step passes lengths {8, 20}, slot lod {7, 19} and offsets {0, 1, 2}.
    p.vsl.slot_seq_lod_vp = vp(p.slot_lod, kSlotLod);
    p.vsl.input_or_offset_vp = vp(p.offsets, kOffsets);
    p.vsl.slot_mapping_vp = vp(p.slot_ids, kSlotIds);
  }

  // The calls.
  const std::vector<int64_t> act_shape{p.rows, hidden};
  for (uint32_t l = 0; l < d_.layers; ++l) {
    Tensor* in = tensor(hidden_[l]->get(), dmt::DT_FLOAT16, act_shape);
    Tensor* out = tensor(hidden_[l + 1]->get(), dmt::DT_FLOAT16, act_shape);
    LayerCall c{xctx_.get(), cfg_.comm, in, out, k_cache_[l].get(), v_cache_[l].get(),
                &param, &layers_[l]->w, &p.vsl};
    const LayerKind kind = cfg_.kind;
    const bool prefill = p.prefill;
    // The record is captured by value, but its pointers lead into the plan and the engine, so both
    // must be alive when the call runs.
    p.calls.push_back([this, kind, prefill, c] {
      run_layer(kind, prefill, c);
      xctx_->reset_rt_guard();  // one scratch guard per layer call
    });
  }
  // Norm and head work on one row per sequence. Decoding already has that in the last layer's
  // output, while prefill gathers it into last_ first.
  void* top = p.prefill ? last_->get() : hidden_[d_.layers]->get();
  Tensor* normed = tensor(normed_->get(), dmt::DT_FLOAT16, {batch_, hidden});
  Tensor* logits = tensor(logits_->get(), dmt::DT_FLOAT16, {batch_, int64_t(d_.vocab)});
  p.calls.push_back([this, top, hidden] {
    ok(infer_ops::rms_layer_norm<float16, float>(
           &ctx_, static_cast<const float16*>(top), static_cast<float16*>(normed_->get()),
           batch_, hidden, d_.rms_eps, static_cast<const float*>(final_norm_->get()), nullptr,
           nullptr, false),
       "the final norm");
  });
  p.calls.push_back([this, normed, logits] {
    ok(dmt::dmt_fc_block<float16, float16, float16, float16>(
           xctx_.get(), normed, lm_head_.get(), logits, nullptr,
           api::Activation_t(api::LINEAR, 0.0f), false, true, 1.0f, 0.0f, 0, 0, false, false),
       "the LM head");
    xctx_->reset_rt_guard();
  });
  // Layer calls sit at indices 0 to n_layers - 1, the norm at n_layers and the head after it; the
  // step relies on this order.
  const size_t n_layers = d_.layers;

  // The index arrays as the context will hold them.
  std::vector<uint8_t> staged(index_at_[kIndexCount], 0);
  auto stage = [&](Index at, const void* src, size_t n) {
    if (n > 0) std::memcpy(&staged[index_at_[at]], src, n);
  };
  // Taken from the parameter itself, which holds lod or lengths depending on the step, so the
  // uploaded copy matches what the layers were given.
  stage(kLod, p.vsl.usual_lod_vp.cpu, size_t(p.vsl.usual_lod_vp.len) * 4);
  stage(kPositions, p.positions.data(), p.positions.size() * 8);
  stage(kSlots, p.slots.data(), p.slots.size() * 4);
  stage(kTable, p.table.data(), p.table.size() * 4);
  stage(kSlotLod, p.slot_lod.data(), p.slot_lod.size() * 4);
  stage(kOffsets, p.offsets.data(), p.offsets.size() * 4);
  stage(kSlotIds, p.slot_ids.data(), p.slot_ids.size() * 4);

  std::vector<uint16_t> out(size_t(batch_) * d_.vocab);
  // The whole step as it is timed: both uploads, the layers, the gather in prefill, the norm, the
  // head, the download and one wait.
  auto step = [&] {
    put(hidden_[0]->get(), p.embeddings.data(), p.embeddings.size() * 2);
    put(index_->get(), staged.data(), staged.size());
    for (size_t i = 0; i < n_layers; ++i) p.calls[i]();
    if (p.prefill) {
      // The last token of every prompt goes on to the head.
      const size_t row = size_t(hidden) * 2;
      for (int s = 0; s < batch_; ++s) {
        char* dst = static_cast<char*>(last_->get()) + size_t(s) * row;
        const char* src = static_cast<const char*>(hidden_[d_.layers]->get()) +
                          size_t(p.last_rows[size_t(s)]) * row;
        if (ctx_._dev.type_ == api::CPU) std::memcpy(dst, src, row);
        else ok(ryx_memcpy_async(dst, src, row, RYX_DEVICE_TO_DEVICE, ctx_.get_stream()), "copy");
      }
    }
    // Must follow the gather above, because in prefill the norm reads last_.
    p.calls[n_layers]();
    p.calls[n_layers + 1]();
    if (ctx_._dev.type_ == api::CPU)
      std::memcpy(out.data(), logits_->get(), out.size() * 2);
    else
      ok(ryx_memcpy_async(out.data(), logits_->get(), out.size() * 2, RYX_DEVICE_TO_HOST,
                          ctx_.get_stream()),
         "download");
    // On a device the logits are in the host buffer only after this wait.
    wait();
  };

  StepResult res;
  // Drains earlier work, so that the first round's time does not include it.
  wait();
  // A step and its calls may run again on the same inputs with the same
  // result (the caches receive the same rows at the same slots): when
  // timing, the step and its calls alone take turns for a few rounds, and
  // each side keeps its best round, so that load from other processes does
  // not decide the ratio. A round of the calls alone runs them in the
  // step's order, each straight after the one before it, so that each meets
  // the caches as the step leaves them (a call repeated straight after
  // itself would find its own weights still in the cores' caches, which the
  // step never does), and its calls' times are summed: the best of each call
  // on its own would add up the luckiest moments of different rounds, which
  // one step, timed whole, cannot have.
  const int rounds = time_alone ? kTimingRounds : 1;
  // Starts above any real time so that the first round replaces it. The alone time stays 0 when it
  // was not measured, and the caller tests for that before dividing.
  res.seconds = 1e30;
  res.alone_seconds = time_alone ? 1e30 : 0.0;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = now();
    step();
    res.seconds = std::min(res.seconds, now() - t0);
    if (!time_alone) continue;
    double alone = 0;
    // Covers the layers, the norm and the head, not the uploads, gather or download, so the step's
    // surplus over this sum is the engine's own cost. The inputs are those the step just left in
    // its buffers.
    for (auto& call : p.calls) {
      const double a = now();
      call();
      wait();
      alone += now() - a;
    }
    res.alone_seconds = std::min(res.alone_seconds, alone);
  }
  // Taken from the last round, and widened from float16 bits to float.
  res.logits.resize(out.size());
  for (size_t i = 0; i < out.size(); ++i) res.logits[i] = float(half_of(out[i]));
  return res;
}

}  // namespace tiny_lm
