// rotary_embedding_neox: the check order with its report lines, the worked
// rotation, the kernel each shape takes, the chunks and their arguments,
// launch failures, ids the kernels must skip, and the kernels no operator
// launches, started through their stubs.
#include "infer_ops/rope.h"
#include "kernels/rope/rotary_embedding_neox.h"
#include "rope_test.h"

namespace neox_test {

using namespace quarn::ryx::api;
using namespace rope_test;
using op_test::expect_report;
using op_test::only_report;

constexpr const char* kFile = "infer_ops/src/wrapper/rope/rotary_embedding_neox";

struct Shape {
  int64_t rot_dim = 32, heads = 2, kv_heads = 1, head_size = 48, tokens = 3;
  int64_t rows = 4;
};

template <class T, class TW, class TID>
struct Call : InPlaceHeads<T> {
  Call(const Context& ctx, const Shape& s)
      : InPlaceHeads<T>(ctx, size_t(s.tokens * s.heads * s.head_size),
                        size_t(s.tokens * s.kv_heads * s.head_size)),
        s(s),
        pos(ctx, size_t(s.tokens)),
        table(ctx, size_t(s.rows * s.rot_dim)) {
    std::vector<TID> p(pos.size());
    for (size_t t = 0; t < p.size(); ++t) p[t] = TID(int64_t(t * 3) % s.rows);
    pos.put(p);
    table.put(seeded<TW>(table.size(), 3, -1, 1));
  }
  int run(Context* ctx, const TID* p, T* q, T* k, const TW* t, const Shape& a) {
    return infer_ops::rotary_embedding_neox<T, TW, TID>(ctx, p, q, k, t, a.rot_dim, a.heads,
                                                         a.kv_heads, a.head_size, a.tokens);
  }
  int run(Context* ctx) { return run(ctx, pos.get(), this->query.get(), this->key.get(), table.get(), s); }
  Shape s;
  Buf<TID> pos;
  Buf<TW> table;
};

class NeoxChecks : public op_test::CpuAndDevice {};

TEST_F(NeoxChecks, OrderAndLines) {
  struct Bad {
    const char* what;
    Shape s;
    int null;  // 1 positions, 2 query, 3 key, 4 table
    const char* kind;
    int line;
    std::vector<std::string> texts;
  };
  const Bad bad[] = {
      // The first failing check is reported even when later ones fail too.
      {"rot_dim above head_size", {.rot_dim = 128, .head_size = 64, .tokens = 0}, 0,
       "compare_fail", 234, {"64", ">=", "128"}},
      {"no tokens", {.tokens = 0}, 0, "compare_fail", 235, {"0", ">", "0"}},
      {"rot_dim 0", {.rot_dim = 0}, 0, "compare_fail", 236, {"0", ">", "0"}},
      {"negative rot_dim", {.rot_dim = -16}, 0, "compare_fail", 236, {"-16", ">", "0"}},
      {"rot_dim 8", {.rot_dim = 8}, 0, "compare_fail", 237, {"8", "==", "0"}},
      {"rot_dim 24", {.rot_dim = 24}, 0, "compare_fail", 237, {"8", "==", "0"}},
      {"null positions", {}, 1, "invalid_memory", 239, {"positions"}},
      {"null query", {}, 2, "invalid_memory", 240, {"query"}},
      {"no query heads", {.heads = 0}, 0, "invalid_memory", 240, {"query"}},
      {"null key", {}, 3, "invalid_memory", 241, {"key"}},
      {"negative key heads", {.kv_heads = -1}, 0, "invalid_memory", 241, {"key"}},
      {"null table", {}, 4, "compare_fail", 241, {"ptr(0)", "!=", "nullptr"}},
  };
  for (Context* ctx : {&cpu, &dev}) {
    for (const Bad& b : bad) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU " : "RYX3 ") + b.what);
      Call<float16, float16, int> c(*ctx, {});
      diag::clear(ctx);
      EXPECT_EQ(c.run(ctx, b.null == 1 ? nullptr : c.pos.get(),
                      b.null == 2 ? nullptr : c.query.get(), b.null == 3 ? nullptr : c.key.get(),
                      b.null == 4 ? nullptr : c.table.get(), b.s),
                1);
      expect_report(only_report(ctx), b.kind, kFile, b.line, b.texts);
      EXPECT_TRUE(c.unchanged());
    }
  }
  // On the host a negative id names no row: refused before anything is written.
  Call<float, float, long> c(cpu, {});
  c.pos.put({0, -1, 2});
  diag::clear(&cpu);
  EXPECT_EQ(c.run(&cpu), 1);
  expect_report(only_report(&cpu), "compare_fail", kFile, 239, {"-1", ">=", "0"});
  EXPECT_TRUE(c.unchanged());
}

// Other device types pass every check, then report that they have no path.
TEST_F(NeoxChecks, DevicesWithoutAPath) {
  for (DeviceType type : {RYX2, RYX4, RYX5}) {
    SCOPED_TRACE(type);
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    Call<bfloat16, float, int> c(type == RYX2 ? ctx : dev, {});
    EXPECT_EQ(c.run(&ctx), 4);
    expect_report(only_report(&ctx), "unimplement", kFile, 272);
    EXPECT_TRUE(c.unchanged());
  }
}

// A head of 2^31 elements lies in the device's address range and passes its
// region, but not the kernels' 32-bit sizes.
TEST_F(NeoxChecks, SizesTheKernelsCannotTake) {
  Call<float16, float16, int> c(dev, {});
  const Shape huge{.heads = 1, .kv_heads = 1, .head_size = int64_t(1) << 31, .tokens = 1};
  diag::clear(&dev);
  EXPECT_EQ(c.run(&dev, c.pos.get(), reinterpret_cast<float16*>(0x4100000000),
                  reinterpret_cast<float16*>(0x4200000000), c.table.get(), huge),
            1);
  expect_report(only_report(&dev), "compare_fail", kFile, 210, {"2147483648", "<=", "2147483647"});
  EXPECT_TRUE(launch_spy::launches().empty());
}

class NeoxExamples : public op_test::CpuAndDevice {};

// (x, y) by (c, s): (x c - y s, y c + x s), each rounded once; the elements
// past rot_dim keep their bits.
TEST_F(NeoxExamples, TheHalfSplitRule) {
  const int64_t rot_dim = 16, head_size = 20;
  std::vector<float> table(2 * rot_dim);
  for (int64_t j = 0; j < 8; ++j) {
    table[size_t(rot_dim + j)] = 0.5f + float(j);         // row 1, cos
    table[size_t(rot_dim + 8 + j)] = -0.25f * float(j);   // row 1, sin
  }
  const std::vector<float> q = seeded<float>(size_t(head_size), 7);
  for (Context* ctx : {&cpu, &dev}) {
    Filled<long> pos(*ctx, {1});
    Filled<float> bq(*ctx, q), bk(*ctx, q), bt(*ctx, table);
    ASSERT_EQ((infer_ops::rotary_embedding_neox<float, float, long>(
                  ctx, pos.get(), bq.get(), bk.get(), bt.get(), rot_dim, 1, 1, head_size, 1)),
              0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    const std::vector<float> r = bq.read();
    for (size_t j = 0; j < 8; ++j) {
      const float c = table[size_t(rot_dim) + j], s = table[size_t(rot_dim) + 8 + j];
      EXPECT_EQ(r[j], q[j] * c - q[j + 8] * s);
      EXPECT_EQ(r[j + 8], q[j + 8] * c + q[j] * s);
    }
    for (size_t j = 16; j < 20; ++j) EXPECT_EQ(r[j], q[j]);
    EXPECT_EQ(bits_of(bk.read()), bits_of(r));
  }
}

class NeoxLaunches : public op_test::CpuAndDevice {};

std::string neox_kernel(const std::string& variant, bool b) {
  return "ryx3::rotary_embedding_neox" + variant + "<float16, float16, long, " +
         (b ? "true>" : "false>");
}

// The kernel of a shape: tokens against _ncluster * 64, equal head counts,
// then the small cases by one key head, head_num 1 and 7, 341 tokens and
// heads x head size 1023; rot_dim 32 takes the true kernels, 16 the false.
TEST_F(NeoxLaunches, KernelChoice) {
  struct Choice {
    int nclusters;
    Shape s;
    const char* variant;
  };
  const Choice choices[] = {
      {1, {.rot_dim = 32, .heads = 4, .kv_heads = 4, .head_size = 32, .tokens = 64}, ""},
      {1, {.rot_dim = 32, .heads = 4, .kv_heads = 2, .head_size = 32, .tokens = 64}, "_gqa"},
      {1, {.rot_dim = 32, .heads = 2, .kv_heads = 4, .head_size = 32, .tokens = 64}, "_gqa"},
      {1, {.rot_dim = 32, .heads = 4, .kv_heads = 4, .head_size = 32, .tokens = 63}, "_small_case"},
      {1, {.rot_dim = 32, .heads = 6, .kv_heads = 1, .head_size = 128, .tokens = 63},
       "_small_case_gqa"},
      {1, {.rot_dim = 32, .heads = 1, .kv_heads = 1, .head_size = 128, .tokens = 5}, "_small_case"},
      {1, {.rot_dim = 32, .heads = 7, .kv_heads = 1, .head_size = 128, .tokens = 5}, "_small_case"},
      {1, {.rot_dim = 32, .heads = 3, .kv_heads = 1, .head_size = 341, .tokens = 5},
       "_small_case_gqa"},
      {1, {.rot_dim = 32, .heads = 8, .kv_heads = 1, .head_size = 128, .tokens = 5}, "_small_case"},
      {1, {.rot_dim = 32, .heads = 8, .kv_heads = 1, .head_size = 127, .tokens = 5},
       "_small_case_gqa"},
      {12, {.rot_dim = 32, .heads = 2, .kv_heads = 1, .head_size = 32, .tokens = 341},
       "_small_case_gqa"},
      {12, {.rot_dim = 32, .heads = 2, .kv_heads = 1, .head_size = 32, .tokens = 342}, "_small_case"},
      {12, {.rot_dim = 16, .heads = 16, .kv_heads = 2, .head_size = 32, .tokens = 767},
       "_small_case"},
      {12, {.rot_dim = 16, .heads = 16, .kv_heads = 2, .head_size = 32, .tokens = 768}, "_gqa"},
  };
  for (const Choice& ch : choices) {
    SCOPED_TRACE(std::string(ch.variant) + " tokens " + std::to_string(ch.s.tokens) + " heads " +
                 std::to_string(ch.s.heads) + "/" + std::to_string(ch.s.kv_heads));
    dev._ncluster = ch.nclusters;
    Call<float16, float16, long> c(dev, ch.s);
    launch_spy::clear();
    ASSERT_EQ(c.run(&dev), 0);
    ASSERT_EQ(kernels(), std::vector<std::string>{neox_kernel(ch.variant, ch.s.rot_dim % 32 == 0)});
    const auto& l = launch_spy::launches()[0];
    EXPECT_EQ(l.clusters, ch.nclusters);
    EXPECT_EQ(l.cores, 64);
    EXPECT_EQ(l.block.size(), 52u);
    EXPECT_EQ(l.at<int>(32), ch.s.rot_dim);
    EXPECT_EQ(l.at<int>(36), ch.s.heads);
    EXPECT_EQ(l.at<int>(40), ch.s.kv_heads);
    EXPECT_EQ(l.at<int>(44), ch.s.head_size);
    EXPECT_EQ(l.at<int>(48), ch.s.tokens);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  }
}

// 32769 tokens: two launches of the kernel chosen for the whole call, the
// second with positions, query and key advanced by 32768 tokens; a failure at
// the second leaves the first enqueued: its tokens rotated, the rest not.
TEST_F(NeoxLaunches, ChunksAndFailures) {
  const Shape s{.rot_dim = 16, .heads = 1, .kv_heads = 2, .head_size = 16, .tokens = 32769};
  Call<float16, float16, long> c(dev, s);
  ASSERT_EQ(c.run(&dev), 0);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  const auto& l = launch_spy::launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].kernel, l[0].kernel);
  EXPECT_EQ(l[0].kernel, neox_kernel("_gqa", false));
  EXPECT_EQ(l[0].at<int>(48), 32768);
  EXPECT_EQ(l[1].at<int>(48), 1);
  EXPECT_EQ(l[1].at<uintptr_t>(0), address(c.pos.get() + 32768));
  EXPECT_EQ(l[1].at<uintptr_t>(8), address(c.query.get() + 32768 * 16));
  EXPECT_EQ(l[1].at<uintptr_t>(16), address(c.key.get() + 32768 * 2 * 16));
  EXPECT_EQ(l[1].at<uintptr_t>(24), address(c.table.get()));

  Call<float16, float16, long> f(dev, s);
  launch_spy::clear();
  diag::clear(&dev);
  ryx_inject_fault(RYX_FAULT_LAUNCH, RYX_ERROR_INVALID_VALUE, 1);
  EXPECT_EQ(f.run(&dev), 2);
  op_test::disarm_faults();
  expect_report(only_report(&dev), "kernel_fail", kFile, 210,
                {std::to_string(RYX_ERROR_INVALID_VALUE)});
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_EQ(launch_spy::launches().size(), 1u);
  const auto before = bits_of(seeded<float16>(f.query.size(), 1));
  const auto after = bits_of(f.query.read());
  EXPECT_NE(std::vector<uint16_t>(after.begin(), after.begin() + 16),
            std::vector<uint16_t>(before.begin(), before.begin() + 16));
  EXPECT_EQ(std::vector<uint16_t>(after.end() - 16, after.end()),
            std::vector<uint16_t>(before.end() - 16, before.end()));

  launch_spy::clear();
  ryx_inject_fault(RYX_FAULT_CONFIG, RYX_ERROR_INVALID_VALUE, 0);
  EXPECT_EQ(f.run(&dev), 2);
  op_test::disarm_faults();
  EXPECT_TRUE(launch_spy::launches().empty());
}

// A negative id reaches the kernels only from device memory the host never
// read: that token is skipped, the others rotate, and the next wait reports
// the fault.
TEST_F(NeoxLaunches, NegativeIdsAreSkipped) {
  cpu._dev.type_compared_to_cpu = RYX3;
  Call<bfloat16, bfloat16, int> d(dev, {}), h(cpu, {});
  d.pos.put({0, -5, 2});
  h.pos.put({0, 0, 2});
  ASSERT_EQ(d.run(&dev), 0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  ASSERT_EQ(h.run(&cpu), 0);
  const auto dq = bits_of(d.query.read()), hq = bits_of(h.query.read());
  const auto orig = bits_of(seeded<bfloat16>(d.query.size(), 1));
  const size_t per = 2 * 48;  // heads x head_size
  for (size_t i = 0; i < dq.size(); ++i) EXPECT_EQ(dq[i], i / per == 1 ? orig[i] : hq[i]) << i;
}

// (float16, float, int) has no operator, but its eight kernels exist: started
// through their stubs they give what the host path gives with 64-bit ids.
TEST_F(NeoxLaunches, KernelsNoOperatorLaunches) {
  cpu._dev.type_compared_to_cpu = RYX3;
  const Shape s{.rot_dim = 48, .heads = 3, .kv_heads = 2, .head_size = 64, .tokens = 9, .rows = 7};
  Call<float16, float, long> h(cpu, s);
  ASSERT_EQ(h.run(&cpu), 0);
  using Stub = int (*)(const int*, float16*, float16*, const float*, int, int, int, int, int);
  const Stub stubs[] = {
      ryx3::__device_stub__rotary_embedding_neox<float16, float, int, true>,
      ryx3::__device_stub__rotary_embedding_neox<float16, float, int, false>,
      ryx3::__device_stub__rotary_embedding_neox_gqa<float16, float, int, true>,
      ryx3::__device_stub__rotary_embedding_neox_gqa<float16, float, int, false>,
      ryx3::__device_stub__rotary_embedding_neox_small_case<float16, float, int, true>,
      ryx3::__device_stub__rotary_embedding_neox_small_case<float16, float, int, false>,
      ryx3::__device_stub__rotary_embedding_neox_small_case_gqa<float16, float, int, true>,
      ryx3::__device_stub__rotary_embedding_neox_small_case_gqa<float16, float, int, false>,
  };
  for (const Stub stub : stubs) {
    Call<float16, float, int> d(dev, s);
    ASSERT_EQ(ryx_launch_config(3, 5, dev.ryx_stream), 0);
    ASSERT_EQ(stub(d.pos.get(), d.query.get(), d.key.get(), d.table.get(), int(s.rot_dim),
                   int(s.heads), int(s.kv_heads), int(s.head_size), int(s.tokens)),
              0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    EXPECT_EQ(bits_of(d.query.read()), bits_of(h.query.read()));
    EXPECT_EQ(bits_of(d.key.read()), bits_of(h.key.read()));
  }
}

TEST_F(NeoxLaunches, TraceRecord) {
  dev._max_debug_level = 1;
  Call<bfloat16, float, long> c(dev, {});
  diag::clear(&dev);
  ASSERT_EQ((c.run(&dev, c.pos.get(), c.query.get(), c.key.get(), c.table.get(),
                   {.rot_dim = 8, .tokens = 3})),
            1);
  ASSERT_FALSE(diag::traces(&dev).empty());
  EXPECT_EQ(diag::traces(&dev).back(),
            "rotary_embedding_neox<bfloat16, float, int64_t>(\"GM\", \"GM\", \"GM\", \"GM\", 8, "
            "2, 1, 48, 3, " +
                ("l3_size=" + std::to_string(dev._l3_mgr._size)) + ")");
}

}  // namespace neox_test
