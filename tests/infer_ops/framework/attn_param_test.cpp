#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ryxapi/attn_param.h"
#include "ryxapi/report.h"

namespace api = quarn::ryx::api;

namespace {

// Builds attention parameter records and checks the fields their constructors derive: batch size,
// longest sequence, mask strides, default scale and the views of the offset arrays. An offset
// array of n + 1 entries describes n sequences, each as long as the difference of two neighbours.
// The helper here only borrows the vector's storage, so the vector must outlive any use of the
// record's offsets. Constructors accept bad offsets and mark the lengths with -1, and the later
// tests show selfcheck rejecting such records.
api::VectorParam<int> lod(const std::vector<int>& v) { return {v.data(), int64_t(v.size()), nullptr}; }

TEST(AttnParam, LodMaximum) {
  const std::vector<int> ok = {0, 3, 5, 9}, zero = {0, 3, 3, 9}, shifted = {1, 3, 5, 9};
  // The decode record has batch = len / 2 - 1, so pad each array to 2 * (batch + 1).
  auto max_of = [](std::vector<int> o, int64_t floor) {
    // Padding to 8 entries gives batch 3, so the original four offsets form the first array.
    // Repeating the last offset keeps the padding from falling.
    o.resize(8, o.back());
    return api::NewDecodeAttnParam<int>(lod(o), floor, 8, 64, 0, 0, -1, {}).max_seqlen;
  };
  // The lengths are 3, 2 and 4, so the maximum is 4 unless a larger value is passed. An empty
  // sequence (3, 3) or a first offset other than 0 makes the derived maximum -1, leaving just the
  // passed value.
  EXPECT_EQ(max_of(ok, -1), 4);
  EXPECT_EQ(max_of(ok, 10), 10);
  EXPECT_EQ(max_of(zero, -1), -1);
  EXPECT_EQ(max_of(zero, 7), 7);
  EXPECT_EQ(max_of(shifted, -1), -1);
}

TEST(AttnParam, DefaultScale) {
  auto alpha = [](int64_t head_dim, float a) {
    return api::NewQKVAttnParam<int>(1, 16, 8, head_dim, std::vector<int64_t>{}, api::Activation_t(),
                                     0, false, -1, false, false, 0, api::ATTN_WHOLE_BATCH, -1, a)
        .alpha;
  };
  // The default is 1 / sqrt(head_dim): 1/8 for 64, and infinity for 0. Negative zero compares
  // equal to 0 and also selects the default, while 0.5 is kept as given.
  EXPECT_FLOAT_EQ(alpha(64, 0), 0.125f);
  EXPECT_FLOAT_EQ(alpha(128, 0), 0.088388346f);
  EXPECT_EQ(alpha(0, 0), INFINITY);
  EXPECT_FLOAT_EQ(alpha(64, -0.0f), 0.125f);
  EXPECT_FLOAT_EQ(alpha(64, 0.5f), 0.5f);
}

TEST(AttnParam, QkvRecord) {
  std::vector<int> o = {0, 10, 20, 37, 40};
  api::NewQKVAttnParam<int> p(lod(o), 8, 64, api::Activation_t(), 0, false, 5, -1, false, false, 0,
                              std::vector<int64_t>{}, api::ATTN_PER_BATCH, -1, lod(o), 0, 100);
  EXPECT_EQ(p.batch, 4);
  // The longest sequence in the offsets is 17 (20 to 37), but the larger maximum passed as the
  // last argument wins.
  EXPECT_EQ(p.max_seqlen, 100);
  // 512 is not passed in; it is 8 heads times a head size of 64.
  EXPECT_EQ(p.hidden_dim, 512);
  EXPECT_EQ(p.pad_seqlen, 5);
  EXPECT_EQ(p.get_attn_type(), api::QKV_ATTENTION);
  EXPECT_EQ(p.get_mac_max_ptr_type(), api::ATTN_PER_BATCH);
  // Comparing addresses shows that the record refers to the caller's array and holds no copy.
  EXPECT_EQ(p.get_qlod().cpu, o.data());
  EXPECT_EQ(p.get_vbmap().cpu, nullptr);
  EXPECT_EQ(p.key_value_head_num, 8);
  EXPECT_EQ(p.m_config, -1);
  EXPECT_EQ(p.scale_of_hidden_units, 4);
  EXPECT_EQ(p.max_pos_len, 512);
}

TEST(AttnParam, MaskRule) {
  auto make = [](std::vector<int64_t> z) {
    return api::NewQKVAttnParam<int>(2, 16, 8, 64, z, api::Activation_t(), 0, false, -1, false, false,
                                     0, api::ATTN_WHOLE_BATCH, -1, 0);
  };
  auto a = make({1, 1, 16, 16});
  // A {1, 1, 16, 16} mask is shared by the whole batch, so the step from one batch entry to the
  // next is 0.
  EXPECT_EQ(a.mask_ld, 0);
  EXPECT_EQ(a.ldz, 16);
  auto b = make({2, 8, 16, 16});
  // One batch entry spans 8 * 16 * 16 = 2048 mask elements, and two entries give the length of
  // 4096.
  EXPECT_EQ(b.mask_ld, 2048);
  EXPECT_EQ(b.get_mask_len(), 4096);
  auto c = make({2, 8, 16, 17});
  EXPECT_EQ(c.ldz, 17);
  EXPECT_EQ(c.mask_ld, -1);  // no match: a defined value, not garbage
  auto d = make({2, 16, 16});
  // A three-dimensional mask shape is not recognised here, so the row stride and the length are
  // both -1.
  EXPECT_EQ(d.ldz, -1);
  EXPECT_EQ(d.get_mask_len(), -1);
  EXPECT_EQ(d.pad_seqlen, -1);
  EXPECT_EQ(d.sqlod.len, 0);
}

TEST(AttnParam, DifferentLengths) {
  std::vector<int> o = {0, 2, 5, 0, 4, 10};
  api::NewDifSeqAttnParam<int> p(lod(o), 8, 64, 1, 0, std::vector<int64_t>{}, false, true);
  // Six entries are two arrays of three, so batch is 6 / 2 - 1 = 2. The query lengths are 2 and 3,
  // and the key/value lengths 4 and 6.
  EXPECT_EQ(p.batch, 2);
  EXPECT_EQ(p.max_q_seq, 3);
  EXPECT_EQ(p.max_kv_seq, 6);
  EXPECT_EQ(p.max_seqlen, 6);
  EXPECT_EQ(p.get_qlod().cpu, o.data());
  EXPECT_EQ(p.get_qlod().len, 3);
  EXPECT_EQ(p.get_kvlod().cpu, o.data() + 3);
  EXPECT_EQ(p.get_kvlod().len, 3);
  std::vector<int> o2 = {0, 2, 5, 1, 4, 10};  // the key/value start is not subtracted
  api::NewDifSeqAttnParam<int> q(lod(o2), 8, 64, 1, 0, std::vector<int64_t>{}, false, 1);
  EXPECT_EQ(q.max_kv_seq, 6);
  api::NewDifSeqAttnParam<int> r(3, 5, 9, 8, 64, std::vector<int64_t>{1, 2, 3, 4}, 1, 0, false, 7);
  EXPECT_EQ(r.max_seqlen, 9);
  EXPECT_TRUE(r.is_train_grad);
  // The mask length is the product of its dimensions, 1 * 2 * 3 * 4.
  EXPECT_EQ(r.get_mask_len(), 24);
}

TEST(AttnParam, Decode) {
  std::vector<int> o = {0, 1, 2, 0, 5, 9};
  api::NewDecodeAttnParam<int> p(lod(o), 16, 8, 64, 3, 0, -1, {});
  EXPECT_EQ(p.batch, 2);
  EXPECT_EQ(p.vbatch, 2);
  // Unlike the record for differing lengths, the query view here spans all six entries, although
  // the key/value view still starts at the fourth.
  EXPECT_EQ(p.get_qlod().len, 6);
  EXPECT_EQ(p.get_kvlod().cpu, o.data() + 3);
  EXPECT_FALSE(p.do_fc_qkv_fusion);
  EXPECT_EQ(p.get_attn_type(), api::DECODE_ATTENTION);
}

TEST(AttnParam, Cross) {
  // The batch size is explicit here, so the entry count decides the layout: 2 * (2 + 1) entries
  // hold separate query and key/value arrays, while 2 + 1 entries serve as both.
  std::vector<int> split = {0, 4, 6, 0, 3, 9};
  api::NewCrossAttnParam<int> a(2, lod(split), 8, 64, false, std::vector<int64_t>{}, 0, 0, 1, 0, -1,
                                -1, {}, 0);
  EXPECT_EQ(a.max_q_seq, 4);
  EXPECT_EQ(a.max_kv_seq, 6);
  EXPECT_EQ(a.max_seqlen, 6);
  EXPECT_EQ(a.step, -1);
  EXPECT_EQ(a.vbatch, 2);
  EXPECT_EQ(a.get_kvlod().cpu, split.data() + 3);
  std::vector<int> shared = {0, 4, 6};
  api::NewCrossAttnParam<int> b(2, lod(shared), 8, 64, false, std::vector<int64_t>{}, 0, 0, 1, 0, 0,
                                0, {}, 0);
  EXPECT_EQ(b.max_q_seq, 4);
  EXPECT_EQ(b.max_kv_seq, 4);
  EXPECT_EQ(b.get_kvlod().cpu, shared.data());
  EXPECT_EQ(b.get_kvlod().len, 3);
  // An empty sequence is accepted by this record, so the maximum stays 4, in contrast to the
  // decode record. A falling offset gives a length of -1 and turns all three maxima into -1.
  std::vector<int> zero = {0, 4, 4}, negative = {0, 4, 3};
  EXPECT_EQ(api::NewCrossAttnParam<int>(2, lod(zero), 8, 64, false, std::vector<int64_t>{}, 0, 0, 1,
                                        0, 0, 0, {}, 0).max_seqlen, 4);
  api::NewCrossAttnParam<int> n(2, lod(negative), 8, 64, false, std::vector<int64_t>{}, 0, 0, 1, 0, 0,
                                0, {}, 0);
  EXPECT_EQ(n.max_q_seq, -1);
  EXPECT_EQ(n.max_kv_seq, -1);
  EXPECT_EQ(n.max_seqlen, -1);
  api::NewCrossAttnParam<int> c(3, 128, 8, 64, false, -1, -1, std::vector<int64_t>{}, 0, 0, 1, 0, -1,
                                -1, {}, 0);
  // Without offset arrays, the fixed length of 128 serves both sides and becomes the step, which
  // is -1 when offsets are given.
  EXPECT_EQ(c.max_q_seq, 128);
  EXPECT_EQ(c.max_kv_seq, 128);
  EXPECT_EQ(c.step, 128);
  EXPECT_EQ(c.vbatch, 3);
  EXPECT_EQ(c.get_qlod().cpu, nullptr);
  EXPECT_EQ(c.get_kvlod().len, 0);
}

TEST(AttnParam, ShortOffsetArraysAreNotReadPastTheirLength) {
  // A batch of three needs four offsets. The length must be compared with the batch before
  // reading, or the loop would run past the vector.
  std::vector<int> o = {0, 4};  // two entries for a batch of three
  api::NewCrossAttnParam<int> a(3, lod(o), 8, 64, false, std::vector<int64_t>{}, 0, 0, 1, 0, 0, 0, {}, 0);
  EXPECT_EQ(a.max_seqlen, -1);
  // The stated length of 3 would suit a batch of two, so the null pointer itself has to be
  // noticed.
  api::VectorParam<int> none{nullptr, 3, nullptr};
  api::NewCrossAttnParam<int> b(2, none, 8, 64, false, std::vector<int64_t>{}, 0, 0, 1, 0, 0, 0, {}, 0);
  EXPECT_EQ(b.max_seqlen, -1);
}

TEST(AttnParam, PagedRecordAndChecks) {
  api::PageAttnParam<int> p(16, 4, 8, {}, 1, "anything");
  EXPECT_EQ(p.page_layout, 0);
  EXPECT_EQ(p.block_size, 16);
  api::Context ctx(api::CPU);
  std::vector<int> good = {0, 3, 5}, falling = {0, 3, 2};
  api::NewQKVAttnParam<int> ok(lod(good), 8, 64, api::Activation_t(), 0, false, -1, -1, false, false, 0,
                               std::vector<int64_t>{}, api::ATTN_WHOLE_BATCH, -1, {}, 0, -1);
  EXPECT_EQ(ok.selfcheck(&ctx), api::SUCCESS);
  int64_t b = 0, q = 0, kv = 0, qt = 0, kvt = 0;
  // Sequences of 3 and 2 tokens give a longest length of 3 and a total of 5.
  ok.attn_lens_info(&ctx, &b, &q, &kv, &qt, &kvt);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(q, 3);
  EXPECT_EQ(qt, 5);
  // The explicit maximum of 4 does not excuse the falling offsets: selfcheck looks at the array
  // itself.
  api::NewQKVAttnParam<int> bad(lod(falling), 8, 64, api::Activation_t(), 0, false, -1, -1, false,
                                false, 0, std::vector<int64_t>{}, api::ATTN_WHOLE_BATCH, -1, {}, 0, 4);
  EXPECT_EQ(bad.selfcheck(&ctx), api::INVALID_PARAM);
}

// Two offset arrays back to back are two arrays: each starts at 0 and never
// falls, whatever the first one ends at.
TEST(AttnParam, TwoOffsetArraysAreCheckedOnTheirOwn) {
  api::Context ctx(api::CPU);
  std::vector<int> good = {0, 2, 5, 0, 4, 10}, falls = {0, 2, 5, 0, 4, 3}, late = {0, 2, 5, 1, 4, 10};
  auto check = [&](const std::vector<int>& o) {
    api::NewDifSeqAttnParam<int> p(lod(o), 8, 64, 1, 0, std::vector<int64_t>{}, false, 0);
    return p.selfcheck(&ctx);
  };
  EXPECT_EQ(check(good), api::SUCCESS);
  EXPECT_EQ(check(falls), api::INVALID_PARAM);
  // The texts hold the offending offset, the relation and its predecessor: 3 should have been at
  // least 4. Reports pile up in the shared context, so the newest is taken.
  EXPECT_EQ(api::diag::reports(&ctx).back().texts, (std::vector<std::string>{"3", ">=", "4"}));
  EXPECT_EQ(check(late), api::INVALID_PARAM);  // the second array starts at 1
  EXPECT_EQ(api::diag::reports(&ctx).back().line, 32);
  // Token counts of fixed-length records are checked products.
  api::NewDifSeqAttnParam<int> big(int64_t(1) << 40, int64_t(1) << 40, 4, 8, 64, std::vector<int64_t>{},
                                   1, 0, false, 0);
  int64_t qt = 0, kvt = 0;
  // Outputs the caller does not want may be null.
  big.attn_lens_info(&ctx, nullptr, nullptr, nullptr, &qt, &kvt);
  EXPECT_EQ(qt, -1);
  EXPECT_EQ(kvt, int64_t(1) << 42);
}

TEST(Activation, TwoArgumentConstructor) {
  // The float argument is cut towards zero, so -2.9 becomes -2 and not -3.
  EXPECT_EQ(api::Activation_t(api::LIMIT_EXP, 2.9f).exp_sqrt_cnt, 2);
  EXPECT_EQ(api::Activation_t(api::LIMIT_EXP, -2.9f).exp_sqrt_cnt, -2);
  // The second argument goes to the field of the chosen activation, so with GELU the count stays
  // 0.
  EXPECT_EQ(api::Activation_t(api::GELU, 0.5f).exp_sqrt_cnt, 0);
  EXPECT_FLOAT_EQ(api::Activation_t(api::LEAKY_RELU, 0.25f).leaky_alpha, 0.25f);
  EXPECT_FLOAT_EQ(api::Activation_t(api::ELU, 1.5f).elu_alpha, 1.5f);
  EXPECT_FLOAT_EQ(api::Activation_t(api::HARD_SIGMOID, 0.2f).hard_sigmoid_slope, 0.2f);
  // Converting NaN to int is undefined in C++, so the constructor has to handle it before the cast
  // to give 0.
  EXPECT_EQ(api::Activation_t(api::LIMIT_EXP, NAN).exp_sqrt_cnt, 0);
}

}  // namespace
