// The paged and slot-cache decoding entries against a float64 softmax
// attention of the same cache contents: every instance over lengths around
// the block and tile sizes, grouped heads, slopes, value head sizes, int8
// codes and transposed value tiles; their refusals, the faults of device
// arrays, and agreement with the prefill entry on one cache.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "decode_case.h"
#include "op_test.h"
#include "prefill_call.h"

namespace decode_test {

using namespace ryfa_test;
namespace diag = quarn::ryx::api::diag;

// Both the paged and the slot refusals compare a report's file with this string, so it has to
// follow the file that raises them if that file moves.
constexpr const char* kFile = "platform/flash_attention/src/decode";

using PBf16 = Paged<bfloat16, bfloat16, float, tfloat32, tfloat32, float, false, 0>;
using PF16 = Paged<float16, float16, float16, float16, float16, float, false, 0>;
using PF16I8 = Paged<float16, int8_t, float16, float16, float16, float, false, 0>;
using PBf16I8CT = Paged<bfloat16, int8_t, float, int8_wo_t, int8_wo_t, float, true, 3>;
using PBf16I8C = Paged<bfloat16, int8_t, bfloat16, int8_wo_t, int8_wo_t, float, false, 3>;
using PBf16I8T = Paged<bfloat16, int8_t, float, int8_wo_t, int8_wo_t, float, true, 0>;
using PBf16I8 = Paged<bfloat16, int8_t, float, int8_wo_t, int8_wo_t, float, false, 0>;

using SBf16 = Slots<bfloat16, bfloat16, float, tfloat32, tfloat32, float, 0, false>;
using SF16 = Slots<float16, float16, float16, float16, float16, float16, 0, false>;
using SF16F = Slots<float16, float16, float16, float16, float16, float, 0, false>;
using SBf16I8CT = Slots<bfloat16, int8_t, float, int8_wo_t, int8_wo_t, float, 3, true>;
using SBf16I8C = Slots<bfloat16, int8_t, bfloat16, int8_wo_t, int8_wo_t, float, 3, false>;
using SF16I8CT = Slots<float16, int8_t, float16, int8_wo_t, int8_wo_t, float16, 3, true>;
using SF16I8C = Slots<float16, int8_t, float16, int8_wo_t, int8_wo_t, float16, 3, false>;
using SF16I8 = Slots<float16, int8_t, float16, float16, float16, float16, 0, false>;

// Each test gets its own pair of contexts. Work on dev is queued and must be waited for before its
// output is read; work on cpu is finished when the call returns.
class Decode : public ::testing::Test {
 protected:
  // Drains the stream so that no queued work outlives the test. The status is dropped here, so a
  // test that cares about it has to wait itself.
  void TearDown() override { ryx_wait(dev.get_stream()); }
  api::Context cpu{api::CPU};
  api::Context dev{api::RYX3};
};

struct Named {
  const char* name;
  DSpec spec;
};

// Takes the spec by value, so the base stays as it was and each entry differs from it only in the
// fields its edit sets.
DSpec with(DSpec s, const std::function<void(DSpec&)>& edit) {
  edit(s);
  return s;
}

// Lengths around the block size (16) and the kernels' key tile (64), one
// batch of unequal lengths with an empty sequence, grouped heads, slopes,
// a long sequence that is split along its keys, a batch with no keys at all.
std::vector<Named> problems(bool paged) {
  DSpec base;
  base.paged = paged;
  // 70 fills four blocks of 16 and 6 positions of a fifth, and runs 6 past one tile of 64. 33
  // needs a third block for a single position, and 16 ends exactly on a block edge.
  base.lens = {70, 5, 33, 0, 16};
  std::vector<Named> list = {
      {"unequal lengths", base},
      {"length 1", with(base,
                        [](DSpec& s) {
                          s.lens = {1, 1, 1};
                        })},
      {"block size - 1 and block size", with(base,
                                             [](DSpec& s) {
                                               // The last block is one short, exactly full, and
                                               // followed by a new block that holds one position.
                                               s.lens = {15, 16, 17};
                                             })},
      {"gqa 32/8, head size 128",
       with(base,
            [](DSpec& s) {
              // Four query heads share each kv head here, and 130 keys are two whole tiles and 2
              // more.
              s.heads = 32, s.kv_heads = 8, s.dim = 128, s.lens = {40, 130};
            })},
      {"slopes", with(base,
                      [](DSpec& s) {
                        s.slopes = true, s.lens = {50, 20, 1};
                      })},
      {"split along its keys", with(base,
                                    [](DSpec& s) {
                                      // 3000 keys are 46 whole tiles of 64 and 56 left over, next
                                      // to a sequence that does not fill one block.
                                      s.heads = 2, s.kv_heads = 1, s.lens = {3000, 7};
                                    })},
      {"odd head size 40", with(base,
                                [](DSpec& s) {
                                  s.dim = 40, s.lens = {30, 65};
                                })},
      {"every sequence empty", with(base, [](DSpec& s) { s.lens = {0, 0}; })},
  };
  // These options exist in one of the two entries only, so they are added per entry instead of
  // being part of the common list.
  if (paged) {
    list.push_back({"value head size 32", with(base, [](DSpec& s) { s.v_dim = 32; })});
    // With this block size the sequence of 70 takes two blocks, the second holding 6 positions,
    // and the shorter ones fit in one.
    list.push_back({"blocks of 64", with(base, [](DSpec& s) { s.block_size = 64; })});
  } else {
    list.push_back({"smoothing factors", with(base, [](DSpec& s) { s.smooth = true; })});
    list.push_back({"tiles of 32", with(base, [](DSpec& s) { s.v_tile = 32, s.smooth = true; })});
  }
  return list;
}

// The asserts return from this function only: a failed call ends the remaining problems of its
// instance, while the caller goes on to the next instance. A mismatch in the values does not stop
// the list.
template <class I>
void expect_matches(api::Context& ctx, const std::vector<Named>& list, const std::string& inst) {
  for (const Named& n : list) {
    SCOPED_TRACE(inst + ": " + n.name);
    DCase<I> t(ctx, n.spec);
    ASSERT_EQ(t.run(), 0);
    // A queued call can return 0 and still fault when it runs, so the wait's status is checked
    // apart from the call's and before any output is compared.
    ASSERT_EQ(t.wait_status, 0);
    EXPECT_EQ(t.mismatches(), 0);
  }
}

TEST_F(Decode, PagedInstancesMatchTheReference) {
  const std::vector<Named> list = problems(true);
  // The text only labels failures. What is exercised is chosen by the type alias, whose template
  // arguments select the instance.
  expect_matches<PBf16>(dev, list, "bfloat16");
  expect_matches<PF16>(dev, list, "float16");
  expect_matches<PF16I8>(dev, list, "float16 over int8, one scale");
  expect_matches<PBf16I8CT>(dev, list, "bfloat16 over int8, channel scales, value tiles");
  expect_matches<PBf16I8C>(dev, list, "bfloat16 over int8, channel scales");
  expect_matches<PBf16I8T>(dev, list, "bfloat16 over int8, one scale, value tiles");
  expect_matches<PBf16I8>(dev, list, "bfloat16 over int8, one scale");
}

TEST_F(Decode, SlotInstancesMatchTheReference) {
  const std::vector<Named> list = problems(false);
  expect_matches<SBf16>(dev, list, "bfloat16");
  expect_matches<SF16>(dev, list, "float16");
  // Differs from the instance above only in the last type argument, float instead of float16, so
  // the same problems run through both.
  expect_matches<SF16F>(dev, list, "float16, float compute");
  expect_matches<SBf16I8CT>(dev, list, "bfloat16 over int8, channel scales, value tiles");
  expect_matches<SBf16I8C>(dev, list, "bfloat16 over int8, channel scales");
  expect_matches<SF16I8CT>(dev, list, "float16 over int8, channel scales, value tiles");
  expect_matches<SF16I8C>(dev, list, "float16 over int8, channel scales");
  expect_matches<SF16I8>(dev, list, "float16 over int8, one scale");
}

TEST_F(Decode, CpuContextRunsAtOnce) {
  for (bool paged : {true, false}) {
    DSpec s;
    s.paged = paged;
    s.lens = {70, 0, 9};
    SCOPED_TRACE(paged ? "paged" : "slots");
    if (paged) {
      DCase<PBf16I8CT> t(cpu, s);
      // Calls the entry directly and compares without a wait in between, so the output has to be
      // complete when the call returns.
      ASSERT_EQ(PBf16I8CT::call(&cpu, t.call), 0);
      EXPECT_EQ(t.mismatches(), 0);
    } else {
      DCase<SF16> t(cpu, s);
      ASSERT_EQ(SF16::call(&cpu, t.call), 0);
      EXPECT_EQ(t.mismatches(), 0);
    }
  }
}

// Without the value tiles transposed, the transposed forms read other
// values: the layout is what they rely on.
TEST_F(Decode, TransposedFormsReadTheTiles) {
  DSpec s;
  s.lens = {40};
  DCase<PBf16I8T> tiles(dev, s);
  DCase<PBf16I8> rows(dev, s);
  tiles.call.v = rows.call.v;  // a cache whose tiles are stored by rows
  // The entry gets a bare pointer and cannot tell how the tiles are stored, so the call still
  // succeeds and only the output shows the difference.
  ASSERT_EQ(tiles.run(), 0);
  std::vector<double> ref = tiles.reference();
  std::vector<float> got = tiles.output();
  double worst = 0;
  for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(got[i] - ref[i]));
  // One element off by more than 0.01 is enough. If the transposed form read its values by rows,
  // the output would agree with the reference and this would fail.
  EXPECT_GT(worst, 0.01);
}

TEST_F(Decode, SmoothingFactorsAbsentLeaveTheOutput) {
  DSpec s;
  s.paged = false;
  s.lens = {20, 45};
  DCase<SF16> plain(dev, s);
  s.smooth = true;
  DCase<SF16> smoothed(dev, s);
  ASSERT_EQ(plain.run(), 0);
  ASSERT_EQ(smoothed.run(), 0);
  EXPECT_EQ(plain.mismatches(), 0);
  EXPECT_EQ(smoothed.mismatches(), 0);
  // Each output already matches its own reference. This also requires that the factors change the
  // result, which a problem insensitive to them would not show.
  EXPECT_NE(plain.output(), smoothed.output());
}

// One way to break a valid call. The paged and slot instances for float16 take the same call type,
// so one list of edits serves both.
struct Refusal {
  const char* what;
  std::function<void(DCall<float16, float16>&)> edit;
  std::string lhs;  // the report's first text
};

TEST_F(Decode, RefusalsReportAndWriteNothing) {
  // These are static because the edits below capture nothing and can name only objects of static
  // storage. In the two-element arrays the first entry is valid, so the report has to name index
  // 1.
  static std::vector<int> short_lens = {20};
  static std::vector<int> negative = {20, -1};
  static std::vector<int> too_long = {20, 34};  // max_context_len and the slots are 33 long
  static std::vector<int> beyond_table = {20, 33};
  static std::vector<int> bad_slot = {0, -3};
  for (bool paged : {true, false}) {
    // Each edit leaves one reason to refuse. For the grouping, 6 query heads over 4 kv heads leave
    // 6 % 4 = 2, the remainder that the report's text shows.
    std::vector<Refusal> list = {
        {"head_num", [](auto& c) { c.heads = 0; }, "head_num=0"},
        {"kv_head_num", [](auto& c) { c.kv_heads = 0; }, "kv_head_num=0"},
        {"grouping", [](auto& c) { c.heads = 6, c.kv_heads = 4; }, "head_num % kv_head_num=2"},
        {"head_dim", [](auto& c) { c.head_dim = -1; }, "head_dim=-1"},
        {"sequences", [](auto& c) { c.seqs = -1; }, "sequences=-1"},
        {"null q", [](auto& c) { c.q = nullptr; }, "q"},
        {"null o", [](auto& c) { c.o = nullptr; }, "o"},
        {"null k cache", [](auto& c) { c.k = nullptr; }, "k_cache"},
        {"null v cache", [](auto& c) { c.v = nullptr; }, "v_cache"},
        {"short lengths",
         [](auto& c) {
           // The fields are the host array, the count and the device array. One length is too few
           // for the two sequences of this call.
           c.lens = {short_lens.data(), 1, nullptr};
         },
         "seq_lens.len=1"},
        {"no lengths",
         [](auto& c) {
           // The count fits the two sequences, but neither a host nor a device array is given.
           c.lens = {nullptr, 2, nullptr};
         },
         "seq_lens arrays"},
        {"negative length", [](auto& c) { c.lens.cpu = negative.data(); }, "seq_lens[1]=-1"},
        {"too long", [](auto& c) { c.lens.cpu = too_long.data(); }, "seq_lens[1]=34"},
    };
    if (paged) {
      list.push_back({"vo_head_dim", [](auto& c) { c.vo_head_dim = 0; }, "vo_head_dim=0"});
      list.push_back({"block_size", [](auto& c) { c.block_size = 0; }, "block_size=0"});
      list.push_back(
          {"blocks per sequence", [](auto& c) { c.max_blocks = 0; }, "max_blocks_per_seq=0"});
      list.push_back(
          {"max_context_len", [](auto& c) { c.max_context_len = 0; }, "max_context_len=0"});
      list.push_back({"null block table", [](auto& c) { c.table = nullptr; }, "block_table"});
      // Two blocks of 16 hold fewer than 33 positions.
      list.push_back({"beyond the block table",
                      [](auto& c) { c.max_blocks = 2, c.lens.cpu = beyond_table.data(); },
                      "seq_lens[1]=33"});
    } else {
      list.push_back({"max_seq_len", [](auto& c) { c.max_seq_len = 0; }, "max_seq_len=0"});
      list.push_back(
          {"negative slot", [](auto& c) { c.slots.cpu = bad_slot.data(); }, "slot_mapping[1]=-3"});
      list.push_back({"short slots",
                      [](auto& c) {
                        // The one entry given is slot 0, which is valid, so the count alone is the
                        // reason for the refusal.
                        c.slots = {bad_slot.data(), 1, nullptr};
                      },
                      "slot_mapping.len=1"});
    }
    DSpec s;
    s.paged = paged;
    s.lens = {20, 33};
    // The second sequence is exactly at this limit, so the unedited call is valid and a length of
    // 34 is the first one above it.
    s.max_seq_len = 33;
    for (const Refusal& r : list) {
      SCOPED_TRACE(std::string(paged ? "paged: " : "slots: ") + r.what);
      if (paged) {
        DCase<PF16> t(dev, s);
        // The edit works on a copy of the call, so the case keeps its own buffers and output for
        // the checks that follow.
        DCall<float16, float16> c = t.call;
        r.edit(c);
        // Clears what earlier calls reported, since the check below expects exactly one report.
        diag::clear(&dev);
        EXPECT_EQ(PF16::call(&dev, c), 1);
        // A refusal leaves no fault on the stream. The wait also makes the check of the output
        // meaningful, because any work queued by mistake would have run by then.
        EXPECT_EQ(ryx_wait(dev.get_stream()), 0);
        const diag::Report rep = op_test::only_report(&dev);
        EXPECT_EQ(rep.file, kFile);
        ASSERT_FALSE(rep.texts.empty());
        EXPECT_EQ(rep.texts[0], r.lhs);
        EXPECT_TRUE(t.bo.untouched());
      } else {
        DCase<SF16> t(dev, s);
        DCall<float16, float16> c = t.call;
        r.edit(c);
        diag::clear(&dev);
        EXPECT_EQ(SF16::call(&dev, c), 1);
        EXPECT_EQ(ryx_wait(dev.get_stream()), 0);
        const diag::Report rep = op_test::only_report(&dev);
        EXPECT_EQ(rep.file, kFile);
        ASSERT_FALSE(rep.texts.empty());
        EXPECT_EQ(rep.texts[0], r.lhs);
        EXPECT_TRUE(t.bo.untouched());
      }
    }
  }
  DSpec s;
  s.lens = {3};
  DCase<PF16> t(dev, s);
  // Without a context there is nowhere to read a report from, so only the status is checked.
  EXPECT_EQ(PF16::call(nullptr, t.call), 1);
}

TEST_F(Decode, Int8FormsNeedTheirScales) {
  DSpec s;
  s.lens = {3};
  // The first turn takes away the key scales and the second the value scales, each with the other
  // one still in place.
  for (bool key : {true, false}) {
    DCase<PBf16I8C> t(dev, s);
    (key ? t.call.k_scale : t.call.v_scale) = nullptr;
    diag::clear(&dev);
    EXPECT_EQ(PBf16I8C::call(&dev, t.call), 1);
    EXPECT_EQ(op_test::only_report(&dev).texts[0], key ? "key scales" : "value scales");
    // The same spec is switched to slots for the second case and back at the end of the turn,
    // because the next turn builds its paged case from it first.
    s.paged = false;
    DCase<SF16I8CT> u(dev, s);
    (key ? u.call.k_scale : u.call.v_scale) = nullptr;
    EXPECT_EQ(SF16I8CT::call(&dev, u.call), 1);
    // With both scales put back, the threshold is the only thing left to refuse. The report of the
    // call before it is discarded by the clear, so only the threshold's is read.
    u.call.v_trans_threshold = 0;
    u.call.k_scale = u.bks.get();
    u.call.v_scale = u.bvs.get();
    diag::clear(&dev);
    EXPECT_EQ(SF16I8CT::call(&dev, u.call), 1);
    EXPECT_EQ(op_test::only_report(&dev).texts[0], "v_trans_threshold=0");
    s.paged = true;
  }
}

// Device lengths, slots and block ids are read when the work runs: a broken
// one skips its sequence, writes none of its rows, and the stream's next
// wait returns the fault; the other sequences are written.
TEST_F(Decode, BrokenDeviceArraysSkipTheirSequence) {
  DSpec s;
  s.lens = {20, 33, 9};
  s.max_seq_len = 33;
  // Turns 0 to 2 break a length or a block id of the paged entry, and turn 3 a slot of the other
  // one. The broken sequence is the middle one each time, so sequences on both sides of it must
  // still be written.
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    s.paged = which != 3;
    DCase<PF16> p(dev, s);
    DCase<SF16> c(dev, s);
    std::vector<int> lens = s.lens;
    std::vector<int> slots = c.slots;
    std::vector<int> table = p.table;
    if (which == 0) lens[1] = -2;
    if (which == 1) lens[1] = 34;  // above max_context_len
    // The table holds max_blocks entries per sequence, so this is the second block of sequence 1.
    // Its 33 positions need three blocks of 16, which means the broken id is really used.
    if (which == 2) table[size_t(1 * p.max_blocks + 1)] = -1;
    if (which == 3) slots[1] = -1;
    op_test::Buf<int> dl(dev, lens.size()), ds(dev, slots.size());
    dl.put(lens);
    ds.put(slots);
    // The table is written into the case's own buffer, so the call needs no new pointer. Except in
    // turn 2 its contents are unchanged.
    p.btable.put(table);
    int st;
    if (s.paged) {
      // With the host pointer null the entry has only the device array to go by, so it cannot
      // judge the values at the call and returns 0.
      p.call.lens = {nullptr, 3, dl.get()};
      st = PF16::call(&dev, p.call);
    } else {
      c.call.slots = {nullptr, 3, ds.get()};
      st = SF16::call(&dev, c.call);
    }
    EXPECT_EQ(st, 0);
    EXPECT_EQ(ryx_wait(dev.get_stream()), RYX_ERROR_DEVICE_FAULT);
    // The first wait hands the fault over and clears it, so the stream is usable again and the
    // second wait succeeds.
    EXPECT_EQ(ryx_wait(dev.get_stream()), 0);
    if (s.paged)
      EXPECT_EQ(p.mismatches({1}), 0);
    else
      EXPECT_EQ(c.mismatches({1}), 0);
  }
}

// A prompt's prefill over a paged prefix and the decoding of its last token
// over the same cache give the same last row, each with its default scale
// (the prefill entry's 1.0, the decoder's 1/sqrt(head_dim)).
TEST_F(Decode, AgreesWithPrefillOnTheLastToken) {
  // A single token, exactly one block, and 75 = 4 * 16 + 11, which uses five blocks and passes the
  // tile edge at 64.
  for (int len : {1, 16, 75}) {
    SCOPED_TRACE(len);
    Spec s;
    // Queries and keys have the same length, so the last query row attends to every key, under a
    // causal mask too. That is what a decoding step over the full cache computes.
    s.q_lens = {len};
    s.kv_lens = {len};
    s.block_size = 16;
    s.heads = 8;
    s.kv_heads = 2;
    Case<F16> pre(dev, s);
    ASSERT_EQ(pre.run(), 0);
    ASSERT_EQ(pre.wait_status, 0);
    const int64_t H = s.heads, D = s.dim;
    op_test::Buf<float16> o(dev, size_t(H * D));
    std::vector<int> lens = {len};
    DCall<float16, float16> c;
    c.o = o.get();
    // Query rows are stored token by token, H * D values each. For a length of 16 the last one
    // starts after 15 * H * D values.
    c.q = pre.q.get() + (len - 1) * H * D;
    c.k = pre.k.get();
    c.v = pre.v.get();
    c.seqs = 1;
    c.heads = H;
    c.kv_heads = s.kv_heads;
    c.head_dim = D;
    // The decoder uses the scale as given, so it has to be spelled out here; a head size of 64
    // would make it 0.125.
    c.scale = 1.0f / std::sqrt(float(D));
    c.lens = {lens.data(), 1, nullptr};
    c.table = pre.table.get();
    c.block_size = s.block_size;
    c.max_context_len = len;
    // The table belongs to the prefill case, so its row length must be taken from there too, or
    // the block ids would be looked up at the wrong places.
    c.max_blocks = pre.in.max_blocks;
    ASSERT_EQ(PF16::call(&dev, c), 0);
    ASSERT_EQ(ryx_wait(dev.get_stream()), 0);
    const std::vector<float> last = pre.output();
    const std::vector<float> got = op_test::to_floats(o.read());
    for (int64_t i = 0; i < H * D; ++i) {
      const double want = last[size_t((len - 1) * H * D + i)];
      // Either result may be off the exact value by one tolerance, in opposite directions, so the
      // two may differ by twice that.
      EXPECT_LE(std::abs(got[size_t(i)] - want), 2 * pre.tolerance(want)) << i;
    }
  }
}

TEST_F(Decode, DistanceFormIsNotComputed) {
  api::Context& ctx = dev;
  // The report is read after the first call only. The two later calls add their own without a
  // clear, and for them just the status is checked.
  diag::clear(&ctx);
  const int st =
      ryfa::paged_attention<float16, int8_t, float16, float16, float16, float16, float, int, 0>(
          &ctx, nullptr, nullptr, nullptr, nullptr, 1, 1.0f, nullptr, nullptr, 16, 16, nullptr, 1,
          1, 64, 1, nullptr, nullptr, nullptr, nullptr, nullptr, -1);
  // The pointers are null, which the computed forms refuse with 1. Getting 4 shows that this form
  // is turned down before its arguments are looked at.
  EXPECT_EQ(st, 4);
  EXPECT_EQ(op_test::only_report(&ctx).kind, "unimplement");
  // The extra parentheses keep the commas of the template argument list from being taken as
  // separators of the macro's arguments.
  EXPECT_EQ((ryfa::paged_attention<bfloat16, bfloat16, bfloat16, float, tfloat32, tfloat32, float,
                                   int, 0>(&ctx, nullptr, nullptr, nullptr, nullptr, 1, 1.0f,
                                           nullptr, nullptr, 16, 16, nullptr, 1, 1, 64, 1, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, -1)),
            4);
  EXPECT_EQ(
      (ryfa::paged_attention<float16, float16, float16, float16, float16, float16, float, int, 0>(
          &ctx, nullptr, nullptr, nullptr, nullptr, 1, 1.0f, nullptr, nullptr, 16, 16, nullptr, 1,
          1, 64, 1, nullptr, nullptr, nullptr, nullptr, nullptr, -1)),
      4);
}

}  // namespace decode_test
