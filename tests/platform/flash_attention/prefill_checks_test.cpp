// What the prefill entry refuses, with its status and report, and what the
// work item does with offsets and block ids it finds broken on the device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "op_test.h"
#include "prefill_call.h"

namespace prefill_checks_test {

using namespace ryfa_test;
namespace api = quarn::ryx::api;
namespace diag = quarn::ryx::api::diag;

// The source path that a refusal's report must carry, which shows that the prefill entry itself
// refused and not some code it calls.
constexpr const char* kFile = "platform/flash_attention/src/prefill";

class PrefillChecks : public ::testing::Test {
 protected:
  void TearDown() override { ryx_wait(dev.get_stream()); }
  api::Context dev{api::RYX3};
};

// Two sequences, the first the longer in queries and keys, so the limits are 20 and 30. The broken
// offsets in the refusal table are built around these numbers.
Spec small() {
  Spec s;
  s.q_lens = {20, 9};
  s.kv_lens = {30, 9};
  return s;
}

// The same problem with its keys and values in a block cache: a positive block size makes Case
// pass the cache pointers and block table in place of k and v.
Spec paged() {
  Spec s = small();
  s.block_size = 16;
  return s;
}

// One way to spoil a valid call and the answer expected. Status 1 needs a matching first report
// text; status 4 stands for an unsupported form, whose text is not compared. The prefix flag
// starts from paged() instead of small().
struct Refusal {
  const char* what;
  std::function<void(Call<F32>&)> edit;
  std::string lhs;  // the report's first text
  int status = 1;
  bool prefix = false;
};

TEST_F(PrefillChecks, RefusalsReportAndWriteNothing) {
  // Static, so the captureless lambdas can name them and the pointers they store stay valid
  // through the call. Each array breaks one rule: two sequences need three offsets, the first must
  // be 0, none may fall, and no sequence may exceed its limit. For example, from_one keeps the
  // lengths 20 and 9, so only its start is wrong.
  static std::vector<int> short_lod = {0, 20};
  static std::vector<int> from_one = {1, 21, 30};
  static std::vector<int> falling = {0, 20, 11};
  static std::vector<int> too_many_queries = {0, 21, 30};  // max_q_len is 20
  static std::vector<int> too_many_keys = {0, 31, 40};     // max_kv_len is 30
  const std::vector<Refusal> refusals = {
      {"head_num", [](auto& c) { c.head_num = 0; }, "head_num=0"},
      {"kv_head_num", [](auto& c) { c.kv_head_num = -2; }, "kv_head_num=-2"},
      {"head_dim", [](auto& c) { c.head_dim = 0; }, "head_dim=0"},
      {"grouping", [](auto& c) { c.head_num = 6, c.kv_head_num = 4; }, "head_num % kv_head_num=2"},
      {"vo_head_dim", [](auto& c) { c.vo_head_dim = 0; }, "vo_head_dim=0"},
      {"batch", [](auto& c) { c.batch = -1; }, "batch=-1"},
      {"max_q_len", [](auto& c) { c.max_q_len = -1; }, "max_q_len=-1"},
      {"null q", [](auto& c) { c.q = nullptr; }, "q"},
      {"null o", [](auto& c) { c.o = nullptr; }, "o"},
      {"null k", [](auto& c) { c.k = nullptr; }, "k"},
      {"null v", [](auto& c) { c.v = nullptr; }, "v"},
      {"o is q with another value size",
       [](auto& c) { c.o = const_cast<float*>(c.q), c.vo_head_dim = 32; }, "o"},
      {"vsl type", [](auto& c) { c.vsl = 2; }, "vsl_type=2"},
      {"short offsets",
       [](auto& c) {
         c.q_lod = {short_lod.data(), 2, nullptr};
       },
       "q_lod.len=2"},
      {"no offsets",
       [](auto& c) {
         c.kv_lod = {nullptr, 3, nullptr};
       },
       "kv_lod arrays"},
      {"offsets from 1", [](auto& c) { c.q_lod.cpu = from_one.data(); }, "q_lod[0]=1"},
      {"falling offsets", [](auto& c) { c.q_lod.cpu = falling.data(); }, "sequence 1"},
      {"too many queries", [](auto& c) { c.q_lod.cpu = too_many_queries.data(); }, "sequence 0"},
      {"too many keys", [](auto& c) { c.kv_lod.cpu = too_many_keys.data(); }, "sequence 0"},
      {"mask rank",
       [](auto& c) {
         c.mask = c.o, c.mask_shape = {1, 2, 4, 20, 30};
       },
       "mask rank=5"},
      {"mask extent",
       [](auto& c) {
         c.mask = c.o, c.mask_shape = {2, 4, 20, 29};
       },
       "mask_shape[3]=29"},
      {"slope shape", [](auto& c) { c.slopes = c.o, c.slopes_shape = {3}; }, "alibi_slopes_shape"},
      {"layout", [](auto& c) { c.layout = ATTN_BHLD; }, "", 4},
      {"layout", [](auto& c) { c.layout = ATTN_LBHD; }, "", 4},
      {"fused qkv", [](auto& c) { c.qkv_fusion = true; }, "", 4},
      {"null k cache", [](auto& c) { c.k_cache = nullptr; }, "k_cache", 1, true},
      {"null v cache", [](auto& c) { c.v_cache = nullptr; }, "v_cache", 1, true},
      {"null block table", [](auto& c) { c.block_table = nullptr; }, "block_table", 1, true},
      {"block size", [](auto& c) { c.block_size = 0; }, "block_size=0", 1, true},
      {"blocks per sequence", [](auto& c) { c.max_blocks = 0; }, "max_blocks_per_seq=0", 1, true},
      // 2 blocks of 16 hold fewer keys than the first sequence's 30.
      {"keys beyond the block table", [](auto& c) { c.max_blocks = 1; }, "sequence 0", 1, true},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    // A fresh case for each row gives an output that is still fully marked, and the edit is
    // applied to a copy of its call.
    Case<F32> t(dev, r.prefix ? paged() : small());
    Call<F32> c = t.call;
    r.edit(c);
    // Drops earlier reports, so the single report read below belongs to this call.
    diag::clear(&dev);
    EXPECT_EQ(c(&dev), r.status);
    // A refused call must leave no fault behind on the stream.
    EXPECT_EQ(ryx_wait(dev.get_stream()), 0);
    const diag::Report rep = op_test::only_report(&dev);
    EXPECT_EQ(rep.kind, r.status == 4 ? "unimplement" : "compare_fail");
    EXPECT_EQ(rep.file, kFile);
    if (r.status == 1) {
      ASSERT_FALSE(rep.texts.empty());
      EXPECT_EQ(rep.texts[0], r.lhs);
    }
    EXPECT_TRUE(t.o.untouched());
  }
  // Without a context there is nowhere to look up a report, so only the status is checked.
  EXPECT_EQ(Case<F32>(dev, small()).call(nullptr), 1);
}

TEST_F(PrefillChecks, Int8FormsNeedTheirScales) {
  // Case fills in both scales for an int8 form; each pass removes one, and the report must name
  // that one.
  for (bool key : {true, false}) {
    Case<BF16I8C> t(dev, small());
    (key ? t.call.k_scale : t.call.v_scale) = nullptr;
    diag::clear(&dev);
    EXPECT_EQ(t.call(&dev), 1);
    EXPECT_EQ(op_test::only_report(&dev).texts[0], key ? "k_cache_scale" : "v_cache_scale");
  }
}

// The call cannot see a device offset array or block table: the work item
// checks them, skips a broken sequence without writing any of its rows, and
// the stream's next wait returns the fault.
TEST_F(PrefillChecks, BrokenDeviceArraysSkipTheirSequence) {
  // The offsets become 0, 10, 100, 130, so output rows 10 to 99 belong to the broken second
  // sequence and the rows around them must still be right.
  Spec s;
  s.q_lens = {10, 90, 30};  // the second is longer than max_q_len
  s.kv_lens = {10, 60, 30};
  s.max_q_len = 70;
  Case<F32> t(dev, s);
  op_test::DeviceArray<int> q_lod(t.in.q_off), kv_lod(t.in.kv_off);
  // A null host pointer with a device pointer is what hides the values from the call, so it
  // returns 0 here. Three sequences take four offsets.
  t.call.q_lod = {nullptr, 4, q_lod.p};
  t.call.kv_lod = {nullptr, 4, kv_lod.p};
  ASSERT_EQ(t.call(&dev), 0);
  EXPECT_EQ(ryx_wait(dev.get_stream()), RYX_ERROR_DEVICE_FAULT);
  // The first wait hands over the fault and clears it; a second one must succeed.
  EXPECT_EQ(ryx_wait(dev.get_stream()), 0);
  const std::vector<float> got = t.output();
  const std::vector<double> ref = t.in.reference();
  // The marker is a byte pattern, so the skipped rows are checked byte by byte instead of as
  // floats.
  const std::vector<uint8_t> raw = [&] {
    std::vector<float> o = t.o.read();
    const auto* b = reinterpret_cast<const uint8_t*>(o.data());
    return std::vector<uint8_t>(b, b + o.size() * 4);
  }();
  const size_t row = size_t(s.heads * s.dim);
  for (size_t i = 0; i < got.size(); ++i) {
    if (i / row >= 10 && i / row < 100) {
      for (size_t b = 0; b < 4; ++b) ASSERT_EQ(raw[i * 4 + b], op_test::kMarker) << i;
    } else {
      ASSERT_LE(std::abs(got[i] - ref[i]), t.tolerance(ref[i])) << i;
    }
  }
}

// The lengths read from these offsets, 19 and 9, are both within the limits. Only the start is
// wrong, and that must rule out the second sequence as well as the first.
TEST_F(PrefillChecks, DeviceOffsetsThatDoNotStartAtZeroSkipEverySequence) {
  Case<F32> t(dev, small());
  std::vector<int> lod = t.in.q_off;
  lod[0] = 1;
  op_test::DeviceArray<int> q_lod(lod);
  t.call.q_lod = {nullptr, 3, q_lod.p};
  ASSERT_EQ(t.call(&dev), 0);
  EXPECT_EQ(ryx_wait(dev.get_stream()), RYX_ERROR_DEVICE_FAULT);
  EXPECT_TRUE(t.o.untouched());
}

TEST_F(PrefillChecks, NegativeBlockIdSkipsItsSequence) {
  Spec s = paged();
  Case<F32> t(dev, s);
  std::vector<int> table = t.in.table;
  // Each sequence owns max_blocks consecutive entries, so this index is where the second one
  // begins.
  table[size_t(1 * t.in.max_blocks)] = -1;  // the second sequence's first block
  // Rewrites the buffer that the call already points to, so the call itself needs no edit.
  t.table.put(table);
  ASSERT_EQ(t.call(&dev), 0);
  EXPECT_EQ(ryx_wait(dev.get_stream()), RYX_ERROR_DEVICE_FAULT);
  const std::vector<float> got = t.output();
  const std::vector<double> ref = t.in.reference();
  const size_t row = size_t(s.heads * s.dim);
  // The first sequence's 20 rows must match the reference; the 9 rows after them must keep their
  // marker.
  for (size_t i = 0; i < 20 * row; ++i)
    ASSERT_LE(std::abs(got[i] - ref[i]), t.tolerance(ref[i])) << i;
  std::vector<float> o = t.o.read();
  const auto* b = reinterpret_cast<const uint8_t*>(o.data() + 20 * row);
  for (size_t i = 0; i < 9 * row * 4; ++i) ASSERT_EQ(b[i], op_test::kMarker) << i;
}

// A CPU context has no stream work to wait for: a broken array is the
// call's own failure.
TEST_F(PrefillChecks, CpuContextReturnsTheFault) {
  api::Context cpu{api::CPU};
  Case<F32> t(cpu, small());
  std::vector<int> lod = t.in.q_off;
  lod[0] = 1;
  // The offsets go in the device slot although they are host memory, which is where a CPU
  // context's arrays live. The call therefore meets the bad start in its work and not in its
  // argument checks.
  t.call.q_lod = {nullptr, 3, lod.data()};
  diag::clear(&cpu);
  EXPECT_EQ(t.call(&cpu), api::RUNTIME_ERROR);
  const diag::Report rep = op_test::only_report(&cpu);
  EXPECT_EQ(rep.kind, "kernel_fail");
  // The report's one text is the fault code in decimal, so the cause is still available although
  // the status is only the general runtime error.
  EXPECT_EQ(rep.texts, std::vector<std::string>{std::to_string(RYX_ERROR_DEVICE_FAULT)});
  EXPECT_TRUE(t.o.untouched());
}

}  // namespace prefill_checks_test
