// vsl_rotary_embedding_gptj: the check order with its report lines and the
// offset arrays it now refuses, the table rows of every sequence, both modes
// and both layouts, an odd head, the kernel and its fourteen or fifteen
// arguments, the device copies, and device offsets the kernel must bound.
#include "infer_ops/rope.h"
#include "kernels/rope/vsl_rotary_embedding_gptj.h"
#include "rope_test.h"

namespace vsl_test {

using namespace quarn::ryx::api;
using namespace rope_test;
using op_test::expect_report;
using op_test::only_report;

constexpr const char* kFile = "infer_ops/src/wrapper/rope/vsl_rotary_embedding_gptj";

struct Shape {
  std::vector<int> lod = {0, 2, 5};
  int64_t table_batch = 1, max_len = 4, heads = 2, head_dim = 64;
  std::string layout = "BLHD";
  std::vector<int> pos_offset = {};
  std::string mode = "NORMAL";
  int64_t k_heads = 1;
  bool flag = false;
};

int64_t total(const Shape& s) { return s.lod.empty() ? 0 : s.lod.back(); }

template <class T, class TW>
struct Call {
  Call(const Context& ctx, const Shape& s)
      : s(s),
        q(ctx, size_t(std::max<int64_t>(total(s), 1) * s.heads * s.head_dim)),
        k(ctx, size_t(std::max<int64_t>(total(s), 1) * std::max<int64_t>(s.k_heads, s.heads) *
                      s.head_dim)),
        table(ctx, size_t(2 * s.table_batch * s.max_len * s.head_dim)),
        q_emb(ctx, q.size()),
        k_emb(ctx, k.size()) {
    q.put(seeded<T>(q.size(), 1));
    k.put(seeded<T>(k.size(), 2));
    table.put(seeded<TW>(table.size(), 3, -1, 1));
  }
  int run(Context* ctx, const Shape& a, const VectorParam<int>& lod,
          const VectorParam<int>& offsets) {
    return infer_ops::vsl_rotary_embedding_gptj<T, TW, int>(
        ctx, q.get(), k.get(), table.get(), q_emb.get(), k_emb.get(), lod, a.table_batch,
        a.max_len, a.heads, a.head_dim, a.layout, offsets, a.mode, a.k_heads, a.flag);
  }
  int run(Context* ctx, const Shape& a) {
    return run(ctx, a, {a.lod.data(), int64_t(a.lod.size()), nullptr},
               {a.pos_offset.data(), int64_t(a.pos_offset.size()), nullptr});
  }
  int run(Context* ctx) { return run(ctx, s); }
  bool untouched() const { return q_emb.untouched() && k_emb.untouched(); }

  Shape s;
  Buf<T> q, k;
  Buf<TW> table;
  Buf<T> q_emb, k_emb;
};

class VslChecks : public op_test::CpuAndDevice {};

TEST_F(VslChecks, OrderAndLines) {
  std::vector<int> many(15362);
  for (size_t i = 0; i < many.size(); ++i) many[i] = int(i / 8);
  for (Context* ctx : {&cpu, &dev}) {
    const auto refused = [&](const char* what, const Shape& s, const char* kind, int line,
                             const std::vector<std::string>& texts,
                             const VectorParam<int>* lod = nullptr) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU " : "RYX3 ") + what);
      Call<float16, float> c(*ctx, {});
      diag::clear(ctx);
      const VectorParam<int> own{s.lod.data(), int64_t(s.lod.size()), nullptr};
      EXPECT_EQ(c.run(ctx, s, lod ? *lod : own,
                      {s.pos_offset.data(), int64_t(s.pos_offset.size()), nullptr}),
                1);
      expect_report(only_report(ctx), kind, kFile, line, texts);
      EXPECT_TRUE(c.untouched());
    };
    const auto with = [](auto change) {
      Shape s;
      change(s);
      return s;
    };
    refused("batch 0", with([](Shape& s) { s.lod = {0}; }), "invalid_memory", 468, {"q"});
    refused("an empty lod", with([](Shape& s) { s.lod = {}; }), "invalid_memory", 468, {"q"});
    const VectorParam<int> hostless{nullptr, 3, nullptr};
    refused("a lod without host entries", {}, "invalid_memory", 468, {"q"}, &hostless);
    refused("a negative total", with([](Shape& s) { s.lod = {0, -5}; }), "invalid_memory", 468,
            {"q"});
    refused("no key heads", with([](Shape& s) { s.k_heads = 0; }), "invalid_memory", 470, {"k"});
    refused("key heads -2", with([](Shape& s) { s.k_heads = -2; }), "invalid_memory", 470, {"k"});
    const std::vector<int> l15361(many.begin(), many.begin() + 15362);
    refused("15361 sequences", with([&](Shape& s) {
              s.lod = l15361;
              s.head_dim = 1;
              s.max_len = 8;
            }),
            "compare_fail", 473, {"15361", "<=", "15360"});
    refused("a lower-case mode", with([](Shape& s) { s.mode = "half_head_dim"; }), "compare_fail",
            475, {"0", "==", "1"});
    refused("no table rows", with([](Shape& s) { s.max_len = 0; }), "invalid_memory", 479,
            {"rotary_pos_emb"});
    refused("a sequence longer than max_len", with([](Shape& s) { s.lod = {0, 5, 5, 9}; }),
            "compare_fail", 487, {"5", "<=", "4"});
    refused("a decreasing offset", with([](Shape& s) { s.lod = {0, 4, 2}; }), "compare_fail",
            488, {"-2", ">=", "0"});
    refused("a negative first offset", with([](Shape& s) { s.lod = {-2, 0, 3}; }),
            "compare_fail", 488, {"-2", ">=", "0"});
    refused("a lower-case layout", with([](Shape& s) { s.layout = "bhld"; }), "compare_fail", 490,
            {"0", "==", "1"});
    refused("one start for two sequences", with([](Shape& s) { s.pos_offset = {1}; }),
            "compare_fail", 492, {"2", "==", "1"});
    refused("rows past the table", with([](Shape& s) { s.pos_offset = {0, 2}; }), "compare_fail",
            492, {"4", "<", "4"});
    refused("a row before the table", with([](Shape& s) { s.pos_offset = {-1, 0}; }),
            "compare_fail", 492, {"-1", ">=", "0"});
    refused("rows of a third slice past two", with([](Shape& s) {
              s.table_batch = 2;
              s.lod = {0, 2, 5, 6};
            }),
            "compare_fail", 492, {"8", "<", "8"});
    refused("the flag with one value per pair", with([](Shape& s) {
              s.mode = "HALF_HEAD_DIM";
              s.flag = true;
            }),
            "compare_fail", 496, {"0", "==", "1"});
  }
  // Starts without host entries, and 15360 sequences, which pass.
  Call<float16, float> c(cpu, {});
  Shape s;
  const std::vector<int> starts = {0, 0};
  diag::clear(&cpu);
  EXPECT_EQ(c.run(&cpu, s, {s.lod.data(), 3, nullptr}, {nullptr, 2, nullptr}), 1);
  expect_report(only_report(&cpu), "compare_fail", kFile, 492, {"ptr(0)", "!=", "nullptr"});
  const std::vector<int> l15360(many.begin(), many.begin() + 15361);
  s.lod = l15360;
  s.head_dim = 2;
  s.max_len = 8;
  Call<float16, float> c2(cpu, s);
  EXPECT_EQ(c2.run(&cpu), 0);
}

TEST_F(VslChecks, DevicesWithoutAPath) {
  for (DeviceType type : {RYX2, RYX4, RYX5}) {
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    Call<bfloat16, bfloat16> c(type == RYX2 ? ctx : dev, {});
    const size_t used = ctx._gm_mgr.used();
    EXPECT_EQ(c.run(&ctx), 4);
    expect_report(only_report(&ctx), "unimplement", kFile, type == RYX2 ? 522 : 543);
    EXPECT_EQ(ctx._gm_mgr.used(), used);
    EXPECT_TRUE(c.untouched());
  }
}

class VslExamples : public op_test::CpuAndDevice {};

// Row of token i of sequence s: base(s) + i, base(s) = s * max_len with a
// slice per sequence, plus pos_offset[s]. Row r of the table holds cos 0 and
// sin r + 1 in every column, so the pair (a, b) of a token becomes
// (-(r + 1) b, (r + 1) a).
TEST_F(VslExamples, RowsOfEachSequence) {
  struct Example {
    const char* what;
    Shape s;
    std::vector<int> row_of;  // per packed token
  };
  const Example examples[] = {
      {"one slice", {.lod = {0, 2, 5}, .max_len = 4}, {0, 1, 0, 1, 2}},
      {"one slice, starts {3, 0}", {.lod = {0, 1, 3}, .max_len = 4, .pos_offset = {3, 0}},
       {3, 0, 1}},
      {"two slices", {.lod = {0, 2, 5}, .table_batch = 2, .max_len = 3}, {0, 1, 3, 4, 5}},
      {"an empty sequence and a first offset", {.lod = {1, 1, 3}, .max_len = 2}, {-1, 0, 1}},
  };
  for (const Example& e : examples) {
    for (const char* mode : {"NORMAL", "HALF_HEAD_DIM"}) {
      for (const char* layout : {"BLHD", "BHLD"}) {
        Shape s = e.s;
        s.mode = mode;
        s.layout = layout;
        s.heads = 1;  // one head: both layouts address alike
        const bool per_pair = s.mode == "HALF_HEAD_DIM";
        const int64_t rows = s.table_batch * s.max_len, w = per_pair ? 32 : 64;
        std::vector<float> table(size_t(2 * rows * w), 0.0f);
        for (int64_t r = 0; r < rows; ++r)
          for (int64_t c = 0; c < w; ++c) table[size_t((rows + r) * w + c)] = float(r + 1);
        for (Context* ctx : {&cpu, &dev}) {
          SCOPED_TRACE(std::string(e.what) + " " + mode + " " + layout +
                       (ctx == &cpu ? " CPU" : " RYX3"));
          Call<float, float> c(*ctx, s);
          c.table.put(table);
          ASSERT_EQ(c.run(ctx), 0);
          ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
          const auto in = c.q.read(), out = c.q_emb.read();
          for (size_t t = 0; t < e.row_of.size(); ++t) {
            const float f = float(e.row_of[t] + 1);
            for (size_t j = 0; j < 64; j += 2) {
              const size_t at = t * 64 + j;
              if (e.row_of[t] < 0) {
                EXPECT_EQ(std::bit_cast<uint32_t>(out[at]), 0xA5A5A5A5u) << t;  // not a token
                continue;
              }
              EXPECT_EQ(out[at], -(in[at + 1] * f)) << t << " " << j;
              EXPECT_EQ(out[at + 1], in[at] * f) << t << " " << j;
            }
          }
        }
      }
    }
  }
}

// "BHLD": within a sequence's block, head h of token i lies at h * len + i;
// an odd head_dim copies the last element of every head.
TEST_F(VslExamples, HeadsOfBhldAndAnOddHead) {
  Shape s{.lod = {0, 2, 5}, .max_len = 3, .heads = 2, .head_dim = 5, .layout = "BHLD",
          .k_heads = 3};
  std::vector<float> table(size_t(2 * 3 * 5), 0.0f);
  for (int64_t r = 0; r < 3; ++r)
    for (int64_t c = 0; c < 5; ++c) {
      table[size_t(r * 5 + c)] = float(10 * r + c);  // cos
      table[size_t(15 + r * 5 + c)] = 0.0f;         // sin
    }
  for (Context* ctx : {&cpu, &dev}) {
    Call<float, float> c(*ctx, s);
    c.table.put(table);
    ASSERT_EQ(c.run(ctx), 0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    const auto in = c.k.read(), out = c.k_emb.read();
    const int lod[] = {0, 2, 5};
    for (int seq = 0; seq < 2; ++seq) {
      const int64_t len = lod[seq + 1] - lod[seq];
      for (int64_t h = 0; h < 3; ++h)
        for (int64_t i = 0; i < len; ++i) {
          const size_t at = size_t((lod[seq] * 3 + h * len + i) * 5);
          for (size_t j = 0; j < 4; ++j)
            EXPECT_EQ(out[at + j], in[at + j] * float(10 * i + int64_t(j))) << seq << h << i << j;
          EXPECT_EQ(std::bit_cast<uint32_t>(out[at + 4]), std::bit_cast<uint32_t>(in[at + 4]));
        }
    }
  }
}

// 2-byte data with a table of its type in interleaved pairs: the device
// rounds float16 products by a split in float arithmetic where they are
// normal halves and converts two bfloat16 vectors at a time where none holds
// a subnormal (small_heads), against the host's bits.
TEST_F(VslExamples, SmallValuesOfTwoByteTypes) {
  const Shape s{.lod = {0, 3}, .max_len = 3, .heads = 4, .head_dim = 64};
  expect_small_values_alike(
      cpu, dev,
      [&](Context& ctx, auto tag) { return Call<decltype(tag), decltype(tag)>(ctx, s); },
      [](const auto& c) { return c.q_emb.read(); });
}

class VslLaunches : public op_test::CpuAndDevice {};

// One launch: opt kernels up to 512 elements a head, func kernels above,
// float16 data its own fp16 kernels without the flag; the pointers as given,
// batch = entries - 1, the key head count resolved, no starts as null.
TEST_F(VslLaunches, KernelAndArguments) {
  struct Choice {
    bool fp16;
    int64_t head_dim;
    const char* layout;
    std::string kernel;
    size_t block;
  };
  const Choice choices[] = {
      {false, 512, "BLHD", "ryx3::infer_vsl_rotary_embedding_opt_blhd<bfloat16, float>", 89},
      {false, 513, "BHLD", "ryx3::infer_vsl_rotary_embedding_func_bhld<bfloat16, float>", 89},
      {true, 512, "BHLD", "ryx3::infer_vsl_rotary_embedding_opt_bhld_fp16<float>", 88},
      {true, 128, "BLHD", "ryx3::infer_vsl_rotary_embedding_opt_blhd_fp16<float>", 88},
      {true, 1024, "BLHD", "ryx3::infer_vsl_rotary_embedding_func_blhd<float16, float>", 89},
  };
  for (const Choice& ch : choices) {
    SCOPED_TRACE(ch.kernel + " " + std::to_string(ch.head_dim));
    Shape s{.lod = {0, 1, 3, 3, 4}, .max_len = 2, .heads = 3, .head_dim = ch.head_dim,
            .layout = ch.layout, .k_heads = -1, .flag = true};
    launch_spy::clear();
    const auto check = [&](auto& c) {
      ASSERT_EQ(c.run(&dev), 0);
      ASSERT_EQ(kernels(), std::vector<std::string>{ch.kernel});
      const auto& l = launch_spy::launches()[0];
      EXPECT_EQ(l.block.size(), ch.block);
      EXPECT_EQ(l.at<uintptr_t>(0), address(c.q.get()));
      EXPECT_EQ(l.at<uintptr_t>(8), address(c.k.get()));
      EXPECT_EQ(l.at<uintptr_t>(16), address(c.table.get()));
      EXPECT_EQ(l.at<uintptr_t>(24), address(c.q_emb.get()));
      EXPECT_EQ(l.at<uintptr_t>(32), address(c.k_emb.get()));
      EXPECT_NE(l.at<uintptr_t>(40), 0u);
      const int ints[] = {4, 2, 3, int(ch.head_dim), 1};
      for (size_t i = 0; i < 5; ++i) EXPECT_EQ(l.at<int>(48 + 4 * i), ints[i]) << i;
      EXPECT_EQ(l.at<uintptr_t>(72), 0u);
      EXPECT_EQ(l.at<bool>(80), false);
      EXPECT_EQ(l.at<int>(84), 3);
      if (ch.block == 89) {
        EXPECT_EQ(l.at<bool>(88), true);
      }
      EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
    };
    if (ch.fp16) {
      Call<float16, float> c(dev, s);
      check(c);
    } else {
      Call<bfloat16, float> c(dev, s);
      check(c);
    }
  }
  // The mode reaches the kernel as a flag, the starts as their device copy.
  Shape s{.lod = {0, 1, 3}, .max_len = 3, .mode = "HALF_HEAD_DIM"};
  s.pos_offset = {1, 0};
  Call<float, float> c(dev, s);
  launch_spy::clear();
  ASSERT_EQ(c.run(&dev), 0);
  EXPECT_EQ(launch_spy::launches()[0].at<bool>(80), true);
  EXPECT_NE(launch_spy::launches()[0].at<uintptr_t>(72), 0u);
}

// Failed launches report line 436, or 334 / 353 for the fp16 kernels by
// layout; a device copy that could not be made is reported at the same line
// with status 3. Nothing is started.
TEST_F(VslLaunches, Failures) {
  struct Failure {
    bool fp16;
    const char* layout;
    int point;
    int status, line;
  };
  const Failure failures[] = {
      {false, "BLHD", RYX_FAULT_CONFIG, 2, 436}, {false, "BHLD", RYX_FAULT_ARGUMENT, 2, 436},
      {true, "BLHD", RYX_FAULT_LAUNCH, 2, 334},  {true, "BHLD", RYX_FAULT_CONFIG, 2, 353},
      {false, "BLHD", RYX_FAULT_MEMCPY, 3, 436}, {true, "BHLD", RYX_FAULT_MEMCPY, 3, 353},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(std::to_string(f.point) + " " + f.layout + (f.fp16 ? " fp16" : ""));
    Shape s;
    s.layout = f.layout;
    launch_spy::clear();
    diag::clear(&dev);
    const auto fail = [&](auto& c) {
      ryx_inject_fault(f.point, RYX_ERROR_INVALID_VALUE, 0);
      EXPECT_EQ(c.run(&dev), f.status);
      op_test::disarm_faults();
      if (f.status == 2)
        expect_report(only_report(&dev), "kernel_fail", kFile, f.line,
                      {std::to_string(RYX_ERROR_INVALID_VALUE)});
      else
        expect_report(only_report(&dev), "compare_fail", kFile, f.line,
                      {"ptr(0)", "!=", "nullptr"});
      EXPECT_TRUE(launch_spy::launches().empty());
      EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
      EXPECT_TRUE(c.untouched());
    };
    if (f.fp16) {
      Call<float16, float16> c(dev, s);
      fail(c);
    } else {
      Call<float, float> c(dev, s);
      fail(c);
    }
  }
}

// Offsets the caller already holds on the device reach the kernel unchanged;
// rows past the table are skipped and reported at the next wait.
TEST_F(VslLaunches, DeviceOffsetsAreBounded) {
  cpu._dev.type_compared_to_cpu = RYX3;
  Call<float, float> d(dev, {}), h(cpu, {});
  Filled<int> starts(dev, {0, 3});  // the host copy says {0, 0}
  const std::vector<int> lod = {0, 2, 5}, host_starts = {0, 0};
  ASSERT_EQ(d.run(&dev, d.s, {lod.data(), 3, nullptr}, {host_starts.data(), 2, starts.get()}), 0);
  EXPECT_EQ(launch_spy::launches()[0].at<uintptr_t>(72), address(starts.get()));
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  ASSERT_EQ(h.run(&cpu), 0);
  const auto dq = bits_of(d.q_emb.read()), hq = bits_of(h.q_emb.read());
  // Sequence 1 (tokens 2 to 4) takes rows 3 to 5 of 4 on the device: its
  // tokens at rows 4 and 5 are skipped.
  const size_t per = 2 * 64;
  for (size_t i = 0; i < dq.size(); ++i) {
    if (i / per >= 3) {
      EXPECT_EQ(dq[i], 0xA5A5A5A5u) << i;
    } else if (i / per < 2) {
      EXPECT_EQ(dq[i], hq[i]) << i;
    }
  }
}

// float16 data with heads of at most 512 elements always takes the fp16
// kernels; the general opt kernels of float16 exist too and, started through
// their stubs, give what the host gives.
TEST_F(VslLaunches, KernelsNoOperatorLaunches) {
  cpu._dev.type_compared_to_cpu = RYX3;
  const Shape s{.lod = {0, 2, 5}, .max_len = 3, .heads = 2, .head_dim = 96, .k_heads = 3};
  for (const char* layout : {"BLHD", "BHLD"}) {
    Shape a = s;
    a.layout = layout;
    const bool bhld = a.layout == "BHLD";
    const auto check = [&](auto tag, auto stub) {
      using TW = decltype(tag);
      Call<float16, TW> h(cpu, a), d(dev, a);
      ASSERT_EQ(h.run(&cpu), 0);
      Filled<int> lod(dev, a.lod);
      ASSERT_EQ(ryx_launch_config(2, 3, dev.ryx_stream), 0);
      ASSERT_EQ(stub(d.q.get(), d.k.get(), d.table.get(), d.q_emb.get(), d.k_emb.get(), lod.get(),
                     2, 3, 2, 96, 1, nullptr, false, 3, false),
                0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      EXPECT_EQ(bits_of(d.q_emb.read()), bits_of(h.q_emb.read()));
      EXPECT_EQ(bits_of(d.k_emb.read()), bits_of(h.k_emb.read()));
    };
    SCOPED_TRACE(layout);
    check(float{}, bhld ? ryx3::__device_stub__infer_vsl_rotary_embedding_opt_bhld<float16, float>
                        : ryx3::__device_stub__infer_vsl_rotary_embedding_opt_blhd<float16, float>);
    check(float16{}, bhld
                         ? ryx3::__device_stub__infer_vsl_rotary_embedding_opt_bhld<float16, float16>
                         : ryx3::__device_stub__infer_vsl_rotary_embedding_opt_blhd<float16, float16>);
  }
}

TEST_F(VslLaunches, TraceRecord) {
  dev._max_debug_level = 1;
  Shape s;
  s.k_heads = -1;
  Call<float16, float16> c(dev, s);
  ASSERT_EQ(c.run(&dev), 0);
  ASSERT_FALSE(diag::traces(&dev).empty());
  EXPECT_EQ(diag::traces(&dev).back(),
            "vsl_rotary_embedding_gptj<float16, float16, int>(\"GM\", \"GM\", \"GM\", \"GM\", "
            "\"GM\", {0, 2, 5}, 1, 4, 2, 64, BLHD, \"cpu_nullptr\", NORMAL, -1, false, " +
                ("l3_size=" + std::to_string(dev._l3_mgr._size)) + ")");
}

}  // namespace vsl_test
