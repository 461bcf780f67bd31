// The records through which the engine describes one layer call: its
// hyper-parameters, its weights and its variable-length batch. Plain
// structures: copying is memberwise; Tensor* fields and the pointers inside
// VectorParam are borrowed (null means absent); a record owns only its
// strings and TransformerParam::positions. Integer fields are signed 64-bit
// unless stated; -1 marks a value the caller has not set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "ryxapi/activation.h"
#include "ryxapi/records.h"

namespace quarn::ryx::dmtblock {

using quarn::ryx::api::Activation_t;
using quarn::ryx::api::VectorParam;

enum PosEmbeddingType : int {
  NONE = -1,
  ABS = 0,
  ROPE = 1,
  ROPE_HALF = 2,
  ROPE_NEOX = 3,
  ROPE_2D = 4,
  ALIBI = 5,
  RELATIVE = 6,
  ROPE_NEOX_NTK = 7,
  ROPE_GPTJ = 8,
};

// Paged-cache settings of a layer (this library's record; the operator-API
// library has its own of the same name).
struct PageAttnParam {
  int64_t block_batch = 0;              // sequences in the block table
  int64_t max_context_len = 0;          // longest context of the call
  int64_t block_size = 0;               // tokens per cache block
  int64_t max_num_blocks_per_seq = 0;   // columns of the block table
  bool v_trans = false;                 // the paged value cache is transposed
  Tensor* block_table = nullptr;        // DT_INT32 [sequences, max_num_blocks_per_seq]
  int64_t block_num = 0;                // cache blocks
  int32_t* slot_mapping = nullptr;      // slot of each new token: block * block_size + offset
};

struct FFNWeight {
  Tensor* ffn_inter_weight = nullptr;
  Tensor* ffn_inter_bias = nullptr;
  Tensor* ffn_outer_weight = nullptr;
  Tensor* ffn_outer_bias = nullptr;
  Tensor* ffn_inter_smooth = nullptr;
  Tensor* ffn_outer_smooth = nullptr;
};

struct FFNParam {
  bool fast_swiglu = false;
  Activation_t act_type{quarn::ryx::api::LINEAR, 0.0f};
};

// Weights of the MoE feed-forward part; expert weights have the expert count
// as their first dimension, the group scales are block-wise weight scales of
// scale_block_n x scale_block_k (output x reduction) blocks.
struct MoeFFNWeight {
  Tensor* gate_weight = nullptr;
  Tensor* ffn_inter_weights = nullptr;
  Tensor* ffn_inter_bias = nullptr;
  Tensor* ffn_outer_weights = nullptr;
  Tensor* ffn_outer_bias = nullptr;
  Tensor* ffn_inter_smooth = nullptr;
  Tensor* ffn_outer_smooth = nullptr;
  Tensor* score_bias = nullptr;  // the router's correction bias
  Tensor* group_scale_inter = nullptr;
  Tensor* group_scale_outer = nullptr;
  int64_t scale_block_n = 0;
  int64_t scale_block_k = 0;
};

struct MoeFFNParam {
  int64_t expert_num = -1;           // routed experts
  int64_t moe_top_k = -1;            // experts chosen per token
  bool fast_swiglu = false;          // fast SwiGLU between the expert GEMMs
  bool use_grouped_topk = false;     // group-limited expert selection
  int64_t expert_group_num = -1;
  int64_t moe_topk_group = -1;       // groups kept per token
  bool renormalize = false;          // renormalise the chosen routing weights
  bool use_expert_parallel = false;  // experts split over ranks
  int64_t ep_size = 1;
  int64_t ep_rank = 0;
  std::string scoring_func = "softmax";  // "softmax" or "sigmoid"
  float router_scale = 1.0f;             // factor on the routing weights
  Activation_t act_type{quarn::ryx::api::LINEAR, 0.0f};
};

struct MLAParam {
  int64_t qk_nope_head_dim = -1;  // per-head query/key width without the rotary part
  int64_t qk_rope_head_dim = -1;  // per-head rotary width
  int64_t v_head_dim = -1;
  int64_t q_lora_rank = -1;       // rank of the compressed query projection
  int64_t kv_lora_rank = -1;      // latent width of keys and values
  float q_a_layernorm_eps = 1e-5f;
  float kv_a_layernorm_eps = 1e-5f;
  float scale = 0.0f;             // attention scale; 0: the attention block's default
  bool use_parallel = false;      // all-reduce the output over the tensor-parallel group
  bool qc_qr_separat = true;      // compressed and rotary query parts passed separately
};

struct MLAWeight {
  Tensor* qkv_a_proj_weight = nullptr;
  Tensor* qkv_a_proj_smooth = nullptr;
  Tensor* q_a_proj_weight = nullptr;
  Tensor* q_a_proj_smooth = nullptr;
  Tensor* q_a_layernorm_weight = nullptr;
  Tensor* q_a_layernorm_bias = nullptr;
  Tensor* q_b_proj_weight = nullptr;
  Tensor* q_b_proj_smooth = nullptr;
  Tensor* q_proj_weight = nullptr;
  Tensor* q_proj_smooth = nullptr;
  Tensor* kv_a_proj_weight = nullptr;
  Tensor* kv_a_proj_smooth = nullptr;
  Tensor* kv_a_layernorm_weight = nullptr;
  Tensor* kv_a_layernorm_bias = nullptr;
  Tensor* kv_b_proj_weight = nullptr;
  Tensor* kv_b_proj_smooth = nullptr;
  Tensor* o_proj_weight = nullptr;
  Tensor* o_proj_smooth = nullptr;
};

// The hyper-parameters of one layer call. The caller sets the batch size,
// the head counts and the head size (they start at -1, unset); the layers use
// head_num / mp_size and kv_head_num / mp_size heads on each rank.
struct TransformerParam {
  int64_t batch_size = -1;
  int64_t head_num = -1;
  int64_t kv_head_num = -1;
  int64_t head_dim = -1;
  int64_t max_batch_size = 0;  // sequence capacity of contiguous caches
  int64_t max_seq_len = 0;     // token capacity per sequence of contiguous caches
  int64_t mp_size = 1;         // tensor-parallel ranks; above 1 the layers all-reduce
  int64_t local_rank = 0;
  bool is_casual_mask = true;  // causal prefill attention when no mask is given
  float layer_norm_eps = 1e-5f;
  float input_layernorm_eps = 1e-5f;
  float post_attention_layernorm_eps = 1e-5f;
  std::string layer_norm_type = "RMS";
  std::string rotary_type = "rotary";  // read through get_pos_emb
  bool use_moe = false;                // MoE feed-forward (moe_param, moe_weight)
  MoeFFNParam moe_param;
  MLAParam mla_param;
  PageAttnParam page_attn;
  Tensor* position = nullptr;              // position ids
  std::vector<int64_t> positions{0};       // host list of positions
  bool fast_swish_glu = false;
  bool use_page_attn = false;              // paged cache (page_attn) instead of contiguous
  int64_t vo_head_dim = -1;                // value/output head size when not head_dim
  int64_t max_valid_seqlen = -1;
  int64_t max_kv_valid_seqlen = -1;
  bool use_norm_sp = false;                // sequence-parallel residual normalisation
  bool use_cache_per_channel = true;       // int8 caches carry per-channel scales
  bool use_v_trans = false;                // the value cache is stored transposed
  int64_t v_trans_threshold = 256;
  Tensor* slopes = nullptr;                // ALiBi slopes (DT_FLOAT)
  Tensor* mask = nullptr;                  // attention mask (DT_FLOAT)
  Tensor* distance = nullptr;
  bool is_lvsl = true;
  int64_t prefill_len = -1;                // above 0: prefill reads through the block table
  bool is_cross_attn = false;
  bool is_speculative = false;

  // The rotary kind of rotary_type, by exact, case-sensitive text; ABS for
  // any other text.
  PosEmbeddingType get_pos_emb() const {
    if (rotary_type == "rotary") return ROPE;
    if (rotary_type == "rotary_half") return ROPE_HALF;
    if (rotary_type == "rotary_neox") return ROPE_NEOX;
    if (rotary_type == "rotary_2d") return ROPE_2D;
    if (rotary_type == "rotary_gptj") return ROPE_GPTJ;
    return ABS;
  }
};

struct TransformerWeight {
  Tensor* input_layernorm_weight = nullptr;
  Tensor* input_layernorm_bias = nullptr;
  Tensor* qkv_weight = nullptr;
  Tensor* qkv_bias = nullptr;
  Tensor* qkv_smooth = nullptr;
  Tensor* attention_out_weight = nullptr;
  Tensor* attention_out_bias = nullptr;
  Tensor* attention_out_layernorm_weight = nullptr;
  Tensor* attention_out_layernorm_bias = nullptr;
  Tensor* attention_out_smooth = nullptr;
  Tensor* ffn_inter_weight = nullptr;
  Tensor* ffn_inter_bias = nullptr;
  Tensor* ffn_outer_weight = nullptr;
  Tensor* ffn_outer_bias = nullptr;
  Tensor* ffn_outer_smooth = nullptr;
  Tensor* rotary_pos_embedding = nullptr;  // the precomputed rotary table
  Tensor* attention_mask = nullptr;
  Tensor* shift = nullptr;   // smooth quantisation: shift
  Tensor* smooth = nullptr;  // smooth quantisation: smoothing factors
  MoeFFNWeight moe_weight;
  MLAWeight mla_weight;
};

struct FalconTransformerWeight {
  Tensor* layernorm_attn_weight = nullptr;
  Tensor* layernorm_attn_bias = nullptr;
  Tensor* layernorm_mlp_weight = nullptr;
  Tensor* layernorm_mlp_bias = nullptr;
  Tensor* attn_qkv_weight = nullptr;
  Tensor* attn_qkv_bias = nullptr;
  Tensor* attn_dense_weight = nullptr;
  Tensor* attn_dense_bias = nullptr;
  Tensor* mlp_inter_weight = nullptr;
  Tensor* mlp_inter_bias = nullptr;
  Tensor* mlp_outer_weight = nullptr;
  Tensor* mlp_outer_bias = nullptr;
  Tensor* rotary_pos_embedding = nullptr;
  Tensor* attention_mask = nullptr;
};

// The variable-length batch of a layer call. usual_lod_vp and kv_lod_vp are
// offset arrays (batch + 1 prefix sums of token counts) over the new tokens
// and over all keys and values; slot_mapping_vp holds each sequence's cache
// slot; the others carry the per-sequence offsets and positions of the cache
// writes and the rotary blocks.
struct TransformerVsl {
  VectorParam<int> slot_seq_lod_vp;
  VectorParam<int> usual_lod_vp;
  VectorParam<int> slot_mapping_vp;
  VectorParam<int> input_or_offset_vp;
  VectorParam<int> pos_offset;
  VectorParam<int> rope_seq_lod_vp;
  VectorParam<int> kv_lod_vp;
};

struct GLUWeight {
  Tensor* linear_proj_weight = nullptr;
  Tensor* linear_layernorm_weight = nullptr;
  Tensor* linear_layernorm_bias = nullptr;
  Tensor* merged_proj_weight = nullptr;
  Tensor* dense_4h_to_h_weight = nullptr;
};

struct GLUParam {
  float layer_norm_eps = 1e-5f;
  int64_t ffn_hidden_size = -1;
  int64_t mp_size = 1;
  bool fast_swish_glu = false;
};

}  // namespace quarn::ryx::dmtblock
