/*
 * Exercises the scoped scratch memory of a context and the copying of host vectors into it. A
 * guard marks the context's allocators when built and restores them when destroyed, so guards nest
 * and the inner one's blocks go first. An allocation hook on the context can take over global
 * memory, and on a CPU context the guard keeps its host blocks in a list of its own. VectorParam
 * draws its device copy from the guard, which must therefore outlive any use of that copy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/framework.h"
#include "ryx/runtime.h"

namespace api = quarn::ryx::api;

namespace {

// 64 KiB of global memory and 4 KiB of L3: the 1 << 12 floats asked for below take 16 KiB, which
// only global memory can hold.
api::ContextOptions small() { return {.gm_workspace_bytes = 1 << 16, .l3_bytes = 1 << 12}; }

TEST(CtxGuard, BracketsBothAllocatorsAndNests) {
  api::Context ctx(api::RYX3, small());
  void* outer_keep = nullptr;
  {
    api::ctx_guard outer(&ctx);
    outer_keep = outer.alloc<float>(100);
    ASSERT_NE(outer_keep, nullptr);
    const size_t gm_top = ctx._gm_mgr.used();
    {
      api::ctx_guard inner(&ctx);
      EXPECT_NE(inner.alloc<int>(1000), nullptr);
      EXPECT_GT(ctx._gm_mgr.used(), gm_top);
      float* l3 = inner.alloc_l3_or_gm<float>(16);  // L3 first when it has room
      EXPECT_EQ(api::pointer_kind(api::RYX3, l3), api::L3);
      float* gm = inner.alloc_l3_or_gm<float>(1 << 12);  // more than L3 holds: global memory
      EXPECT_EQ(api::pointer_kind(api::RYX3, gm), api::GM);
      // No fallback here: a request L3 cannot hold returns null.
      EXPECT_EQ(inner.alloc_l3<float>(1 << 12), nullptr);
    }
    EXPECT_EQ(ctx._gm_mgr.used(), gm_top);  // the inner scratch is gone, the outer kept
    EXPECT_EQ(ctx._l3_mgr.used(), 0u);
  }
  EXPECT_EQ(ctx._gm_mgr.used(), 0u);
  EXPECT_EQ(ctx._gm_mgr.marks(), 0u);
}

TEST(CtxGuard, HooksServeGlobalMemoryInOrder) {
  api::Context ctx(api::RYX3, small());
  std::vector<std::string> calls;
  static char block[256];
  ctx.overload_save_gm = [&] {
    calls.push_back("save:" + std::to_string(ctx._gm_mgr.marks()));  // before the allocators' marks
  };
  ctx.overload_alloc_gm = [&](size_t bytes) -> void* {
    calls.push_back("alloc:" + std::to_string(bytes));
    return bytes <= sizeof block ? block : nullptr;
  };
  ctx.overload_free_gm = [&] {
    calls.push_back("free:" + std::to_string(ctx._gm_mgr.marks()));  // before the restores
  };
  {
    api::ctx_guard g(&ctx);
    EXPECT_EQ(g.alloc<long>(4), reinterpret_cast<long*>(block));
    EXPECT_EQ(g.alloc<long>(1000), nullptr);  // the hook's null stands, the allocator has room
    EXPECT_EQ(ctx._gm_mgr.used(), 0u);
    EXPECT_EQ(api::pointer_kind(api::RYX3, g.alloc_l3_or_gm<float>(8)), api::L3);  // L3 first
  }
  // The L3 request leaves no entry, since L3 served it without reaching the allocation hook. 4 and
  // 1000 longs of 8 bytes give the 32 and 8000.
  EXPECT_EQ(calls, (std::vector<std::string>{"save:0", "alloc:32", "alloc:8000", "free:1"}));
}

TEST(CtxGuard, SaveAndFreeHooksWithoutAnAllocationHookAreNotCalled) {
  api::Context ctx(api::RYX3, small());
  int saves = 0, frees = 0;
  ctx.overload_save_gm = [&] { ++saves; };
  ctx.overload_free_gm = [&] { ++frees; };
  {
    api::ctx_guard g(&ctx);
    EXPECT_NE(g.alloc<float>(4), nullptr);
  }
  EXPECT_EQ(saves + frees, 0);
}

TEST(CtxGuard, HostScratchOnACpuContext) {
  api::Context ctx(api::CPU);
  api::ctx_guard g(&ctx);
  float* a = g.alloc<float>(10);
  bfloat16* b = g.alloc_l3_or_gm<bfloat16>(10);
  unsigned* c = g.alloc_cpu<unsigned>(3);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(g.cpu_vec, (std::vector<void*>{a, b, c}));
  // About 2^63 floats of 4 bytes do not fit size_t. The refused request returns null and adds
  // nothing to cpu_vec, so its size stays 3.
  EXPECT_EQ(g.alloc_cpu<float>(~size_t(0) / 2), nullptr);  // the byte count overflows
  EXPECT_EQ(g.cpu_vec.size(), 3u);
}

TEST(VectorParam, ToRyxCopiesIntoGuardScratch) {
  api::Context ctx(api::RYX3, small());
  const long host[3] = {7, -8, 9};
  api::ctx_guard g(&ctx);
  const size_t before = ctx._gm_mgr.used();
  api::VectorParam<long> v{host, 3, nullptr};
  api::VectorParam<long> d = v.to_ryx(g);
  ASSERT_NE(d.ryx, nullptr);
  EXPECT_EQ(d.cpu, host);
  EXPECT_EQ(d.len, 3);
  EXPECT_EQ(ctx._gm_mgr.used() - before, 64u);  // 24 bytes, one aligned block
  long back[3] = {};
  ASSERT_EQ(api::do_device2host(&ctx, d.ryx, back, sizeof back), 0);
  EXPECT_EQ(back[1], -8);
  // A set device copy is kept as it is.
  api::VectorParam<long> again = d.to_ryx(g);
  EXPECT_EQ(again.ryx, d.ryx);
  EXPECT_EQ(ctx._gm_mgr.used() - before, 64u);
}

TEST(VectorParam, ToRyxOnCpuAndOnFailures) {
  const int host[2] = {1, 2};
  api::Context cpu(api::CPU);
  api::ctx_guard gc(&cpu);
  api::VectorParam<int> v{host, 2, nullptr};
  // On the CPU no device copy is made: ryx stays null and no host scratch is taken.
  EXPECT_EQ(v.to_ryx(gc).ryx, nullptr);
  EXPECT_TRUE(gc.cpu_vec.empty());

  api::Context dev(api::RYX3, {.gm_workspace_bytes = 0, .l3_bytes = 0});
  api::ctx_guard gd(&dev);
  EXPECT_EQ(v.to_ryx(gd).ryx, nullptr);  // no workspace

  api::Context dev2(api::RYX3, small());
  api::ctx_guard g2(&dev2);
  // Makes the next memory copy fail with error 9; the last argument is how many copies pass first.
  ryx_inject_fault(RYX_FAULT_MEMCPY, 9, 0);
  EXPECT_EQ(v.to_ryx(g2).ryx, nullptr);  // the copy failed
}

}  // namespace
