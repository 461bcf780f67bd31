// The failure primitives, the element-type vocabulary and the layer records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/check.h"
#include "core/param.h"
#include "core/tensor.h"
#include "core/types.h"

namespace {

using namespace quarn::ryx::dmtblock;
using quarn::ryx::api::Activation_t;

// Returns the message of the runtime_error thrown by f. The marker text turns a missing exception
// into an ordinary string mismatch, while an exception of another type passes through and fails
// the test in gtest.
std::string thrown_by(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// Here 0 is the failure value and anything else passes, negative numbers included. check_vocl
// below works the other way round.
TEST(Check, OnlyZeroFails) {
  EXPECT_NO_THROW(check(1, "a/b.cpp", 1));
  EXPECT_NO_THROW(check(-5, "a/b.cpp", 1));
  EXPECT_THROW(check(0, "a/b.cpp", 1), std::runtime_error);
}

TEST(Check, MessageNamesTheBaseNameAndLine) {
  struct Case {
    const char* file;
    int line;
    const char* message;
  };
  // The name printed is what follows the last slash, so "dir/" leaves it empty and two spaces
  // remain before "line:". Line numbers are printed as given, even zero or negative ones.
  const Case cases[] = {
      {"dir/sub/name", 12, "[dmt_block_ERROR] return non-zero in file: name line: 12"},
      {"name", 12, "[dmt_block_ERROR] return non-zero in file: name line: 12"},
      {"dir/", 3, "[dmt_block_ERROR] return non-zero in file:  line: 3"},
      {"/abs/x.h", -7, "[dmt_block_ERROR] return non-zero in file: x.h line: -7"},
      {"x.h", 0, "[dmt_block_ERROR] return non-zero in file: x.h line: 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(thrown_by([&] { check(0, c.file, c.line); }), c.message) << c.file;
}

TEST(CheckVocl, NamesTheResult) {
  struct Case {
    int code;
    const char* file;
    const char* message;
  };
  // Codes 1 to 4 have names, and any other non-zero code, such as 9 or -1, falls back to the
  // unknown text. Unlike check, the line number follows the file name after a colon.
  const Case cases[] = {
      {1, "a/b/dist.cpp", "[RYXCL_RUNTIME_ERROR] return non-zero error in file: dist.cpp: 18"},
      {2, "a/b/dist.cpp", "[RYXCL_SYSTEM_ERROR] return non-zero error in file: dist.cpp: 18"},
      {3, "dist.cpp", "[RYXCL_INTERNAL_ERROR] return non-zero error in file: dist.cpp: 18"},
      {4, "dist.cpp", "[RYXCL_INVALID_ARGUMENT] return non-zero error in file: dist.cpp: 18"},
      {9, "no_slash", "[UNKNOWN VOCL ERROR] return non-zero error in file: no_slash: 18"},
      {-1, "x/", "[UNKNOWN VOCL ERROR] return non-zero error in file: : 18"},
  };
  // 0 is success for this function, matching RYXCL_SUCCESS rather than the convention of check.
  EXPECT_NO_THROW(check_vocl(0, "x", 18));
  for (const Case& c : cases)
    EXPECT_EQ(thrown_by([&] { check_vocl(c.code, c.file, 18); }), c.message) << c.code;
}

TEST(Types, EnumerationsAndTraits) {
  // The numbers themselves are pinned, so reordering the enumerations fails here even if all code
  // using the names still compiles.
  EXPECT_EQ(DT_INVALID, 0);
  EXPECT_EQ(DT_FLOAT16, 2);
  EXPECT_EQ(DT_INT8, 5);
  EXPECT_EQ(DT_BFLOAT16, 8);
  EXPECT_EQ(L3, 0);
  EXPECT_EQ(GM, 1);
  EXPECT_EQ(DataTypeToEnum<float>::value, DT_FLOAT);
  EXPECT_EQ(DataTypeToEnum<int8_t>::value, DT_INT8);
  EXPECT_EQ(DataTypeToEnum<int4_t>::value, 7);
  EXPECT_EQ(DataTypeToEnum<int16_t>::value, DT_INT16);
  EXPECT_EQ(DataTypeToEnum<int32_t>::value, DT_INT32);
  EXPECT_EQ(DataTypeToEnum<int64_t>::value, DT_INT64);
  EXPECT_EQ(DataTypeToEnum<float16>::value, DT_FLOAT16);
  EXPECT_EQ(DataTypeToEnum<bfloat16>::value, 8);
}

TEST(Types, CollectiveTypesKeepTheElementWidth) {
  EXPECT_EQ(dmt2VoclType(DT_FLOAT), RYXCL_FLOAT);
  EXPECT_EQ(dmt2VoclType(DT_FLOAT16), RYXCL_FLOAT16);
  EXPECT_EQ(dmt2VoclType(DT_INT32), RYXCL_INT32);
  // The 16-bit integer maps to a 2-byte float type. That is enough for moving bits, but a
  // reduction under that type would treat them as float16 values.
  EXPECT_EQ(dmt2VoclType(DT_INT16), RYXCL_FLOAT16);
  EXPECT_EQ(dmt2VoclType(DT_INT64), RYXCL_INT64);
  EXPECT_EQ(dmt2VoclType(DT_BFLOAT16), RYXCL_BFLOAT16);
  EXPECT_EQ(dmt2VoclType(DT_INT8), RYXCL_UINT8);  // bytes, never a wider type
  // Types without a counterpart must map outside the range from RYXCL_FLOAT to RYXCL_UINT8. The
  // exact value is left open, so callers should test the range and not one number.
  for (DataType none : {DT_INVALID, DT_INT4, DataType(9), DataType(-3)}) {
    const int t = dmt2VoclType(none);
    EXPECT_TRUE(t < RYXCL_FLOAT || t > RYXCL_UINT8) << none;
  }
}

TEST(Params, TransformerParamDefaults) {
  const TransformerParam p;
  EXPECT_EQ(p.max_batch_size, 0);
  EXPECT_EQ(p.max_seq_len, 0);
  EXPECT_EQ(p.mp_size, 1);
  EXPECT_EQ(p.local_rank, 0);
  EXPECT_TRUE(p.is_casual_mask);
  EXPECT_EQ(p.layer_norm_eps, 1e-5f);
  EXPECT_EQ(p.input_layernorm_eps, 1e-5f);
  EXPECT_EQ(p.post_attention_layernorm_eps, 1e-5f);
  EXPECT_EQ(p.layer_norm_type, "RMS");
  EXPECT_EQ(p.rotary_type, "rotary");
  // Not a stored default: get_pos_emb derives it from rotary_type, whose default "rotary" gives
  // ROPE.
  EXPECT_EQ(p.get_pos_emb(), ROPE);
  EXPECT_FALSE(p.use_moe);
  EXPECT_EQ(p.position, nullptr);
  // One entry holding 0, not an empty vector, so reading the first position of a default record is
  // valid.
  EXPECT_EQ(p.positions, std::vector<int64_t>{0});
  EXPECT_FALSE(p.fast_swish_glu);
  EXPECT_FALSE(p.use_page_attn);
  EXPECT_EQ(p.vo_head_dim, -1);
  EXPECT_EQ(p.max_valid_seqlen, -1);
  EXPECT_EQ(p.max_kv_valid_seqlen, -1);
  EXPECT_FALSE(p.use_norm_sp);
  EXPECT_TRUE(p.use_cache_per_channel);
  EXPECT_FALSE(p.use_v_trans);
  EXPECT_EQ(p.v_trans_threshold, 256);
  EXPECT_EQ(p.slopes, nullptr);
  EXPECT_EQ(p.mask, nullptr);
  EXPECT_EQ(p.distance, nullptr);
  EXPECT_TRUE(p.is_lvsl);
  EXPECT_EQ(p.prefill_len, -1);
  EXPECT_FALSE(p.is_cross_attn);
  EXPECT_FALSE(p.is_speculative);
}

// The nested records have their own defaults, the same standing alone.
TEST(Params, NestedRecordDefaults) {
  const TransformerParam t;
  // Each check runs on the record inside a default TransformerParam and on one built alone, so a
  // default overridden by the outer record would be caught.
  for (const MoeFFNParam& m : {t.moe_param, MoeFFNParam()}) {
    EXPECT_EQ(m.expert_num, -1);
    EXPECT_EQ(m.moe_top_k, -1);
    EXPECT_FALSE(m.fast_swiglu);
    EXPECT_FALSE(m.use_grouped_topk);
    EXPECT_EQ(m.expert_group_num, -1);
    EXPECT_EQ(m.moe_topk_group, -1);
    EXPECT_FALSE(m.renormalize);
    EXPECT_FALSE(m.use_expert_parallel);
    EXPECT_EQ(m.ep_size, 1);
    EXPECT_EQ(m.ep_rank, 0);
    EXPECT_EQ(m.scoring_func, "softmax");
    EXPECT_EQ(m.router_scale, 1.0f);
    EXPECT_EQ(m.act_type.type, quarn::ryx::api::LINEAR);
    EXPECT_EQ(m.act_type.exp_sqrt_cnt, 0);
  }
  // The ranks and head sizes start at -1 rather than 0, whereas PageAttnParam below starts its
  // counts at 0. Code that tests for an unset value has to use the right one for each record.
  for (const MLAParam& m : {t.mla_param, MLAParam()}) {
    EXPECT_EQ(m.qk_nope_head_dim, -1);
    EXPECT_EQ(m.qk_rope_head_dim, -1);
    EXPECT_EQ(m.v_head_dim, -1);
    EXPECT_EQ(m.q_lora_rank, -1);
    EXPECT_EQ(m.kv_lora_rank, -1);
    EXPECT_EQ(m.q_a_layernorm_eps, 1e-5f);
    EXPECT_EQ(m.kv_a_layernorm_eps, 1e-5f);
    EXPECT_EQ(m.scale, 0.0f);
    EXPECT_FALSE(m.use_parallel);
    EXPECT_TRUE(m.qc_qr_separat);
  }
  for (const PageAttnParam& p : {t.page_attn, PageAttnParam()}) {
    EXPECT_EQ(p.block_batch, 0);
    EXPECT_EQ(p.max_context_len, 0);
    EXPECT_EQ(p.block_size, 0);
    EXPECT_EQ(p.max_num_blocks_per_seq, 0);
    EXPECT_FALSE(p.v_trans);
    EXPECT_EQ(p.block_table, nullptr);
    EXPECT_EQ(p.block_num, 0);
    EXPECT_EQ(p.slot_mapping, nullptr);
  }
}

TEST(Params, RotaryKindByExactText) {
  // The whole text must match: a capital letter, a trailing space or a longer name such as
  // "rotary_neox_ntk" gives ABS, as does the empty string. No error is raised for an unknown text.
  const std::pair<const char*, PosEmbeddingType> cases[] = {
      {"rotary", ROPE},          {"rotary_half", ROPE_HALF}, {"rotary_neox", ROPE_NEOX},
      {"rotary_2d", ROPE_2D},    {"rotary_gptj", ROPE_GPTJ}, {"", ABS},
      {"Rotary", ABS},           {"rotary ", ABS},           {"ROTARY_NEOX", ABS},
      {"alibi", ABS},            {"rotary_neox_ntk", ABS},
  };
  for (const auto& [text, kind] : cases) {
    TransformerParam p;
    p.rotary_type = text;
    EXPECT_EQ(p.get_pos_emb(), kind) << '"' << text << '"';
  }
}

TEST(Params, ActivationKeepsOnlyTheParametrisedValues) {
  // The float parameter is cut towards zero when stored as a count: 2.9 becomes 2 and -2.9 becomes
  // -2, where rounding down would give -3.
  EXPECT_EQ(Activation_t(quarn::ryx::api::LIMIT_EXP, 2.9f).exp_sqrt_cnt, 2);
  EXPECT_EQ(Activation_t(quarn::ryx::api::LIMIT_EXP, -2.9f).exp_sqrt_cnt, -2);
  // GELU takes no count, so the 0.5 passed in leaves exp_sqrt_cnt at 0.
  EXPECT_EQ(Activation_t(quarn::ryx::api::GELU, 0.5f).exp_sqrt_cnt, 0);
  // For the types below, the same constructor argument is kept unrounded and read back through the
  // field that belongs to the type.
  EXPECT_EQ(Activation_t(quarn::ryx::api::LEAKY_RELU, 0.25f).leaky_alpha, 0.25f);
  EXPECT_EQ(Activation_t(quarn::ryx::api::ELU, 1.5f).elu_alpha, 1.5f);
  EXPECT_EQ(Activation_t(quarn::ryx::api::HARD_SIGMOID, 0.2f).hard_sigmoid_slope, 0.2f);
  EXPECT_EQ(Activation_t(quarn::ryx::api::SWISH, 3.0f).type, quarn::ryx::api::SWISH);
}

}  // namespace
