// The device planner: the swaps it plans for a shape and permutation, the
// buffers each swap reads and writes, the kernel and geometry that carry it,
// and its failures (no scratch buffer, a failed launch).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "infer_ops/transpose.h"
#include "ryx/runtime.h"
#include "ryxapi/report.h"
#include "kernels/basic/transpose.h"
#include "src/wrapper/basic/transpose_plan.h"

namespace {

using namespace quarn::ryx::api;
using namespace infer_ops::transpose_plan;
using Dims = std::vector<int64_t>;
using Sizes = std::array<int64_t, 4>;  // outer, h, l, inner

// The two addresses are only tokens to compare. They lie 0x100000 bytes apart, far more than the
// 2880 bytes (720 floats) of the largest shape planned with them, so the ranges never overlap.
struct Buffers {
  float* x = reinterpret_cast<float*>(0x4000100000);  // never dereferenced by the planner
  float* y = reinterpret_cast<float*>(0x4000200000);
};

// Drops the source and destination of each step, so a plan can be compared with literal extents
// even when it was made without buffers.
template <class T>
std::vector<Sizes> sizes_of(const Plan<T>& plan) {
  std::vector<Sizes> v;
  // The binding relies on the field order of a step: four extents, then source, then destination.
  // The buffer test below reads the last two by position, as elements 4 and 5.
  for (const auto& [outer, h, l, inner, src, dst] : plan) v.push_back({outer, h, l, inner});
  return v;
}

// The steps are listed in the order they run; an empty list means the permutation leaves the
// memory order unchanged.
struct PlanCase {
  Dims shape, perm;
  std::vector<Sizes> steps;
};

// In the first case, {1, 24, 5, 1} treats 2*3*4 as one axis of 24 and moves the 5 to the front,
// giving extents 5, 2, 3, 4. Then {5, 2, 3, 4} swaps the 2 and the 3 inside each of 5 blocks,
// carrying 4 elements at a time, which completes {3, 1, 0, 2}.
TEST(TransposePlan, StepsForTheListedShapes) {
  const std::vector<PlanCase> cases = {
      {{2, 3, 4, 5}, {3, 1, 0, 2}, {{1, 24, 5, 1}, {5, 2, 3, 4}}},
      {{2, 3, 4, 5}, {3, 2, 1, 0}, {{1, 24, 5, 1}, {5, 6, 4, 1}, {20, 2, 3, 1}}},
      {{2, 3, 4, 5}, {2, 3, 0, 1}, {{1, 6, 20, 1}}},
      {{2, 3, 4, 5}, {0, 2, 1, 3}, {{2, 3, 4, 5}}},
      {{2, 3, 4}, {2, 0, 1}, {{1, 6, 4, 1}}},
      {{4, 1, 6, 3}, {0, 3, 1, 2}, {{4, 6, 3, 1}}},
      {{3, 1, 4}, {1, 0, 2}, {}},
      {{1, 1}, {1, 0}, {}},
      {{2, 3, 4, 5, 6}, {0, 1, 2, 3, 4}, {}},
      {{7, 15}, {1, 0}, {{1, 7, 15, 1}}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " " + ::testing::PrintToString(c.perm));
    EXPECT_EQ(sizes_of(swaps<float>(drop_unit_axes(c.shape, c.perm))), c.steps);
  }
  // The axis of extent 1 disappears and the axes after it are renumbered: 0, 2, 3 become 0, 1, 2,
  // so the permutation {0, 3, 1, 2} shrinks to {0, 2, 1}.
  const Working w = drop_unit_axes({4, 1, 6, 3}, {0, 3, 1, 2});
  EXPECT_EQ(w.shape, (Dims{4, 6, 3}));
  EXPECT_EQ(w.perm, (Dims{0, 2, 1}));
  // A shape made only of unit axes keeps one of them, so the working shape is not empty.
  EXPECT_EQ(drop_unit_axes({1, 1}, {1, 0}).shape, Dims{1});
}

TEST(TransposePlan, ReversalTakesRankMinusOneSwapsOfSingleElements) {
  for (int n = 2; n <= 7; ++n) {
    Dims shape, perm;
    // Extents start at 2, so no axis is dropped as a unit axis and the rank really is n. For n = 3
    // this gives shape {2, 3, 4} and permutation {2, 1, 0}, which needs two swaps.
    for (int i = 0; i < n; ++i) shape.push_back(2 + i), perm.push_back(n - 1 - i);
    const auto steps = sizes_of(swaps<float>(drop_unit_axes(shape, perm)));
    ASSERT_EQ(int(steps.size()), n - 1);
    for (const Sizes& s : steps) EXPECT_EQ(s[3], 1);
  }
}

// Buffers alternate so that the last swap writes y; x is read only first.
TEST(TransposePlan, BuffersAlternateAndTheLastSwapWritesY) {
  Context ctx(RYX3);
  const Buffers b;
  // The four permutations take one, two, three and four swaps, so both parities of the alternation
  // are covered.
  for (const auto& [shape, perm] : std::vector<std::pair<Dims, Dims>>{
           {{2, 3, 4, 5}, {2, 3, 0, 1}}, {{2, 3, 4, 5}, {3, 1, 0, 2}}, {{2, 3, 4, 5}, {3, 2, 1, 0}},
           {{2, 3, 4, 5, 6}, {4, 3, 2, 1, 0}}}) {
    ctx_guard guard(&ctx);
    // Read after the guard is made, so the comparison below sees only what the planner itself
    // takes.
    const size_t used = ctx._gm_mgr.used();
    Plan<float> plan;
    ASSERT_EQ(plan_transpose<float>(guard, b.x, b.y, shape, perm, plan), 0);
    const size_t steps = plan.size();
    // A scratch buffer of exactly numel elements, only for two or more swaps.
    EXPECT_EQ(ctx._gm_mgr.used() > used, steps >= 2);
    // The test cannot know the scratch address in advance. It learns it from the first step that
    // does not write y and holds later steps to it.
    float* scratch = nullptr;
    for (size_t s = 0; s < steps; ++s) {
      float* src = std::get<4>(plan[s]);
      float* dst = std::get<5>(plan[s]);
      // Each step must read exactly what the step before it wrote; a break in this chain would
      // lose the partial result.
      EXPECT_EQ(src, s == 0 ? b.x : std::get<5>(plan[s - 1]));
      EXPECT_NE(src, dst);
      // Counting back from the last step, every other one writes y. With three steps, s = 0 gives
      // 3 (y), s = 1 gives 4 (scratch) and s = 2 gives 5 (y); with two steps the first writes
      // scratch.
      if ((steps + s) % 2 == 1) {
        EXPECT_EQ(dst, b.y);
      } else {
        if (scratch == nullptr) scratch = dst;
        EXPECT_EQ(dst, scratch);
        // Scratch must differ from x as well, or a later swap would overwrite the caller's input.
        EXPECT_NE(dst, b.x);
      }
    }
    EXPECT_EQ(std::get<5>(plan.back()), b.y);
  }
}

// The line is the number the launch choice carries, under which a failed launch of that kernel is
// reported.
struct KernelCase {
  int elem;  // element size: 4 float, 2 float16, 1 int8
  int64_t h, l, inner;
  Kernel kernel;
  int line;
};

TEST(TransposePlan, KernelChoiceAndGeometry) {
  Context ctx(RYX3);
  // Different counts for clusters and tensor engines, so the result shows which of the two a
  // kernel was given.
  ctx._ncluster = 5;
  ctx._nqtu = 3;
  // With 4-byte elements k29 of them span 2^31 bytes, while k29 - 1 span 2^31 - 4 and still fit.
  // With 2-byte elements k30 and k30 - 1 mark the same edge.
  constexpr int64_t k29 = int64_t(1) << 29, k30 = int64_t(1) << 30;
  // An inner extent above 1 selects the general kernel for all three element sizes. For single
  // 4-byte elements, l = 15 takes the small-dimension kernel and l = 16 the tensor engine. Single
  // bytes with l = 3 keep their own kernel even at the largest h.
  const std::vector<KernelCase> cases = {
      {4, 3, 4, 5, Kernel::transpose_0213_cluster, 230},
      {2, 3, 4, 5, Kernel::transpose_0213_cluster, 230},
      {1, 3, 4, 5, Kernel::transpose_0213_cluster, 230},
      {4, 7, 15, 1, Kernel::transpose_021_small_dim_cluster, 211},
      {4, 7, 16, 1, Kernel::transpose_021_qtu_bsp, 217},
      {4, 24, 5, 1, Kernel::transpose_021_small_dim_cluster, 211},
      {2, 24, 5, 1, Kernel::transpose_021_qtu_bsp, 217},
      {2, 6, 3, 1, Kernel::transpose_021_qtu_bsp, 217},
      {1, 6, 3, 1, Kernel::transpose_nhwc_c3, 204},
      {1, 6, 4, 1, Kernel::transpose_021_qtu_bsp, 217},
      {1, 24, 5, 1, Kernel::transpose_021_qtu_bsp, 217},
      // Blocks whose byte extent reaches 2^31 - 1 stay off the tensor engine.
      {4, k29, 16, 1, Kernel::transpose_0213_cluster, 222},
      {4, k29 - 1, 16, 1, Kernel::transpose_021_qtu_bsp, 217},
      {4, 16, k29, 1, Kernel::transpose_0213_cluster, 222},
      {4, k29, 15, 1, Kernel::transpose_021_small_dim_cluster, 211},
      {2, k30, 3, 1, Kernel::transpose_0213_cluster, 222},
      {2, k30 - 1, 3, 1, Kernel::transpose_021_qtu_bsp, 217},
      {1, 2147483647, 4, 1, Kernel::transpose_0213_cluster, 222},
      {1, 2147483646, 4, 1, Kernel::transpose_021_qtu_bsp, 217},
      {1, 2147483647, 3, 1, Kernel::transpose_nhwc_c3, 204},
  };
  for (const KernelCase& c : cases) {
    SCOPED_TRACE("elem " + std::to_string(c.elem) + " h " + std::to_string(c.h) + " l " +
                 std::to_string(c.l) + " inner " + std::to_string(c.inner));
    // The element type is a template argument, so the size in the table has to be turned into one
    // of three instantiations at run time.
    const Launch k = c.elem == 4   ? choose_kernel<float>(&ctx, c.h, c.l, c.inner)
                     : c.elem == 2 ? choose_kernel<float16>(&ctx, c.h, c.l, c.inner)
                                   : choose_kernel<int8_t>(&ctx, c.h, c.l, c.inner);
    EXPECT_EQ(k.kernel, c.kernel);
    EXPECT_EQ(k.line, c.line);
    // Only the tensor engine kernel is sized by _nqtu, with 8 cores; the others use _ncluster,
    // with 64.
    const bool engine = c.kernel == Kernel::transpose_021_qtu_bsp;
    EXPECT_EQ(k.clusters, engine ? 3 : 5);
    EXPECT_EQ(k.cores, engine ? 8 : 64);
  }
}

TEST(TransposePlan, Int64TravelsAsPairsOfWordsOnTheGeneralKernel) {
  Context ctx(RYX3);
  for (const auto& [shape, perm] : std::vector<std::pair<Dims, Dims>>{
           {{2, 3, 4, 5}, {3, 2, 1, 0}}, {{7, 16}, {1, 0}}, {{4, 6, 3}, {0, 2, 1}}, {{9}, {0}}}) {
    // A trailing axis of two words is added and stays last: shape {7, 16} with {1, 0} becomes {7,
    // 16, 2} with {1, 0, 2}.
    const auto [wshape, wperm] = as_word_pairs(shape, perm);
    EXPECT_EQ(wshape.back(), 2);
    EXPECT_EQ(wperm.back(), int64_t(shape.size()));
    // Since the word axis never moves, it is part of every inner extent. That keeps the extent
    // even, so the two halves of a value stay together and the single-element kernels are not
    // chosen. {9} is an identity without swaps, so only the checks above apply to it.
    for (const auto& s : sizes_of(swaps<float>(drop_unit_axes(wshape, wperm)))) {
      EXPECT_EQ(s[3] % 2, 0);
      EXPECT_EQ(choose_kernel<float>(&ctx, s[1], s[2], s[3]).kernel, Kernel::transpose_0213_cluster);
    }
  }
}

// Owns one block of global memory until the end of the scope. Declared after the context in these
// tests, it is released before the context is destroyed.
struct Device {
  void* p = nullptr;
  explicit Device(size_t bytes) { EXPECT_EQ(ryx_malloc(&p, bytes, RYX_MEM_GM), 0); }
  ~Device() { ryx_free(p); }
};

TEST(TransposePlan, NoScratchGivesStatus3AfterTwoReports) {
  Context ctx(RYX3);
  // The allocation hook fails every request for global memory, and the matching free hook does
  // nothing because there is nothing to give back.
  ctx.overload_alloc_gm = [](size_t) -> void* { return nullptr; };
  ctx.overload_free_gm = [] {};
  // 480 bytes hold the 2*3*4*5 = 120 floats of the shape.
  Device x(480), y(480);
  EXPECT_EQ(infer_ops::transpose<float>(&ctx, static_cast<float*>(x.p), static_cast<float*>(y.p),
                                        {2, 3, 4, 5}, {3, 1, 0, 2}),
            3);
  const auto r = diag::reports(&ctx);
  ASSERT_EQ(r.size(), 2u);
  // The failure is reported twice: first where the null scratch pointer is found, then where the
  // caller sees status 3 instead of success.
  EXPECT_EQ(r[0].line, 156);
  EXPECT_EQ(r[0].texts, (std::vector<std::string>{"ptr(0)", "!=", "nullptr"}));
  EXPECT_EQ(r[1].line, 188);
  EXPECT_EQ(r[1].texts, (std::vector<std::string>{"3", "==", "SUCCESS"}));
  // One swap needs no scratch, so it succeeds all the same.
  diag::clear(&ctx);
  // The failing hook is still installed. This permutation is the single swap {1, 6, 20, 1}, which
  // goes straight from x to y.
  EXPECT_EQ(infer_ops::transpose<float>(&ctx, static_cast<float*>(x.p), static_cast<float*>(y.p),
                                        {2, 3, 4, 5}, {2, 3, 0, 1}),
            0);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  EXPECT_TRUE(diag::reports(&ctx).empty());
}

TEST(TransposePlan, FailedLaunchIsReportedAtItsKernelsLine) {
  Context ctx(RYX3);
  Device x(480), y(480);
  // Second of two swaps (infer_transpose_0213_cluster), then the first of
  // three on int8 (the tensor engine), then the configuration of the third.
  struct Case {
    // skip is the number of launches or configurations let through before the fault strikes.
    int point, skip;
    bool int8;
    Dims perm;
    int line;
  };
  for (const Case& c : {Case{RYX_FAULT_LAUNCH, 1, false, {3, 1, 0, 2}, 230},
                        Case{RYX_FAULT_LAUNCH, 0, true, {3, 2, 1, 0}, 217},
                        Case{RYX_FAULT_CONFIG, 2, true, {3, 2, 1, 0}, 204}}) {
    diag::clear(&ctx);
    ryx_inject_fault(c.point, RYX_ERROR_INVALID_VALUE, c.skip);
    const int st = c.int8 ? infer_ops::transpose<int8_t>(&ctx, static_cast<int8_t*>(x.p),
                                                         static_cast<int8_t*>(y.p), {2, 3, 4, 5}, c.perm)
                          : infer_ops::transpose<float>(&ctx, static_cast<float*>(x.p),
                                                        static_cast<float*>(y.p), {2, 3, 4, 5}, c.perm);
    // Disarms the fault so that it cannot reach the next case.
    ryx_inject_fault(c.point, 0, 0);
    EXPECT_EQ(st, 2);
    const auto r = diag::reports(&ctx);
    // Unlike the scratch failure, a failed launch leaves a single report; status 2 is passed on
    // without a second one.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, "kernel_fail");
    EXPECT_EQ(r[0].line, c.line);
    EXPECT_EQ(r[0].texts, std::vector<std::string>{std::to_string(RYX_ERROR_INVALID_VALUE)});
    EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);  // the swaps launched before still run
  }
}

TEST(TransposePlan, IdentityIsOneCopyWhoseStatusIsReturned) {
  Context ctx(RYX3);
  Device x(64), y(64);
  // The host writes the block directly, and no value is zero, so a y left zeroed would not compare
  // equal.
  for (int i = 0; i < 16; ++i) static_cast<float*>(x.p)[i] = float(i) - 0.5f;
  EXPECT_EQ(infer_ops::transpose<float>(&ctx, static_cast<float*>(x.p), static_cast<float*>(y.p),
                                        {4, 1, 4}, {0, 1, 2}),
            0);
  ASSERT_EQ(ryx_wait(ctx.ryx_stream), 0);
  EXPECT_EQ(std::memcmp(x.p, y.p, 64), 0);
  // With no swap to launch, the fault hits the copy itself, and its status 2 must come back
  // through the transpose.
  ryx_inject_fault(RYX_FAULT_LAUNCH, RYX_ERROR_INVALID_VALUE, 0);
  EXPECT_EQ(infer_ops::transpose<float>(&ctx, static_cast<float*>(x.p), static_cast<float*>(y.p),
                                        {16}, {0}),
            2);
  ryx_inject_fault(RYX_FAULT_LAUNCH, 0, 0);
  for (const auto& r : diag::reports(&ctx)) EXPECT_NE(r.file, kFile);  // the copy's own report only
}

TEST(TransposeKernels, AnExtentOfOneIsACopy) {
  Device src(4 * 60), dst(4 * 60);
  int* s = static_cast<int*>(src.p);
  for (int i = 0; i < 60; ++i) s[i] = i * 7 - 3;
  // The outer extent 3, h*l = 5 and inner extent 4 give 60 elements; swapping with an extent of 1
  // keeps their order.
  for (auto [h, l] : {std::pair{1L, 5L}, {5L, 1L}}) {
    // Cleared on each pass, so the result of the first cannot satisfy the second.
    std::memset(dst.p, 0, 4 * 60);
    ASSERT_EQ(ryx_launch_config(3, 4, nullptr), 0);
    ASSERT_EQ(ryx3::__device_stub__infer_transpose_0213_cluster<float>(
                  static_cast<float*>(src.p), static_cast<float*>(dst.p), 3L, h, l, 4L),
              0);
    ASSERT_EQ(ryx_wait(nullptr), 0);
    EXPECT_EQ(std::memcmp(src.p, dst.p, 4 * 60), 0);
  }
}

TEST(TransposeKernels, SizesBeyond64BitsFaultInsteadOfMoving) {
  Device buf(64);
  // 2^40 * 2^20 * 4 * 4 is 2^64, which wraps to 0 in 64 bits. The launch still returns 0; the
  // fault shows only when the stream is waited on.
  ASSERT_EQ(ryx_launch_config(2, 4, nullptr), 0);
  ASSERT_EQ(ryx3::__device_stub__infer_transpose_0213_cluster<float>(
                static_cast<float*>(buf.p), static_cast<float*>(buf.p), int64_t(1) << 40,
                int64_t(1) << 20, 4L, 4L),
            0);
  EXPECT_EQ(ryx_wait(nullptr), RYX_ERROR_DEVICE_FAULT);
}

}  // namespace
