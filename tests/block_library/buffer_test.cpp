// Scratch guards: nesting, memory kinds, the allocation hook, failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "arena.h"
#include "core/buffer.h"
#include "ryx/runtime.h"

namespace {

using namespace quarn::ryx::dmtblock;
using quarn::ryx::api::Context;
using quarn::ryx::api::ContextOptions;

using block_core_test::in_gm;
using block_core_test::in_l3;

std::string domain_error_of(RuntimeGuard& g) {
  bool l3 = false;
  try {
    g.alloc(DT_FLOAT, 4, GM, &l3);
  } catch (const std::domain_error& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

TEST(RuntimeGuard, OnlyTheInnermostGuardAllocates) {
  Context ctx(quarn::ryx::api::RYX3);
  BufManager mgr(&ctx);
  auto outer = mgr.create_guard();
  {
    auto inner = mgr.create_guard();
    EXPECT_EQ(domain_error_of(*outer),
              "Due to used buf manager from api,which is maintained on the stack,so it must ensure that "
              "there is no crossover in guard life sycle.however current used guard id is 1 ,  the guard "
              "count is 2");
    bool l3 = true;
    EXPECT_NE(inner->alloc(DT_FLOAT, 4, GM, &l3), nullptr);
    EXPECT_FALSE(l3);
  }
  bool l3 = true;
  EXPECT_NE(outer->alloc(DT_FLOAT, 4, GM, &l3), nullptr);
}

// The two-argument allocation of an outer guard is not checked: its block
// lies above the inner guard's mark and goes when the inner guard ends.
TEST(RuntimeGuard, UncheckedAllocationOfAnOuterGuardEndsWithTheInner) {
  Context ctx(quarn::ryx::api::RYX3);
  BufManager mgr(&ctx);
  auto outer = mgr.create_guard();
  void* above = nullptr;
  {
    auto inner = mgr.create_guard();
    above = outer->alloc(DT_INT32, 100);
    ASSERT_NE(above, nullptr);
  }
  EXPECT_EQ(outer->alloc(DT_INT32, 100), above);  // released, handed out again
}

TEST(RuntimeGuard, EndingReleasesEverything) {
  Context ctx(quarn::ryx::api::RYX3);
  BufManager mgr(&ctx);
  void* first = nullptr;
  {
    auto g = mgr.create_guard();
    bool l3;
    first = g->alloc(DT_FLOAT16, 1000, GM, &l3);
    EXPECT_NE(g->alloc(DT_FLOAT16, 1000, L3, &l3), nullptr);
  }
  auto g = mgr.create_guard();
  bool l3;
  EXPECT_EQ(g->alloc(DT_FLOAT16, 1000, GM, &l3), first);
}

TEST(RuntimeGuard, L3FallsBackToGlobalMemory) {
  ContextOptions opt;
  opt.l3_bytes = 4096;
  Context ctx(quarn::ryx::api::RYX3, opt);
  BufManager mgr(&ctx);
  auto g = mgr.create_guard();
  bool l3 = false;
  void* small = g->alloc(DT_FLOAT, 256, L3, &l3);  // 1 KiB: fits
  EXPECT_TRUE(l3);
  EXPECT_TRUE(in_l3(small));
  void* big = g->alloc(DT_FLOAT, 4096, L3, &l3);  // 16 KiB: does not
  EXPECT_FALSE(l3);
  EXPECT_TRUE(in_gm(big));
  EXPECT_EQ(g->alloc_with_type(DT_FLOAT, 4096, true), nullptr);  // L3 only
  EXPECT_TRUE(in_gm(g->alloc(DT_INT8, 10)));
  // A caller need not ask where the block went.
  EXPECT_TRUE(in_l3(g->alloc(DT_FLOAT, 16, L3, nullptr)));
  EXPECT_TRUE(in_gm(g->alloc(DT_FLOAT, 4096, L3, nullptr)));
}

TEST(RuntimeGuard, HostMemoryOnACpuContext) {
  Context ctx(quarn::ryx::api::CPU);
  BufManager mgr(&ctx);
  auto g = mgr.create_guard();
  bool l3 = false;
  auto* p = static_cast<int64_t*>(g->alloc(DT_INT64, 1000, L3, &l3));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(l3);  // the L3 request was served (by malloc)
  p[999] = 5;       // host memory, freed when the guard ends
  EXPECT_EQ(ryx_is_device_range(p, 8000), 0);
  EXPECT_NE(g->alloc(DT_FLOAT, 3), nullptr);
}

TEST(RuntimeGuard, RefusedRequestsGiveNull) {
  Context ctx(quarn::ryx::api::RYX3);
  BufManager mgr(&ctx);
  auto g = mgr.create_guard();
  for (DataType t : {DT_INT4, DT_INVALID, DataType(9)}) {
    for (AllocType a : {L3, GM}) {
      bool l3 = true;
      EXPECT_EQ(g->alloc(t, 16, a, &l3), nullptr) << t;
      EXPECT_FALSE(l3);
    }
    EXPECT_EQ(g->alloc(t, 16), nullptr);
  }
  bool l3 = true;
  EXPECT_EQ(g->alloc(DT_FLOAT, 16, AllocType(2), &l3), nullptr);
  EXPECT_FALSE(l3);
  // A byte count that overflows gives no block, never a short one.
  EXPECT_EQ(g->alloc(DT_FLOAT, SIZE_MAX / 2 + 2), nullptr);
  EXPECT_EQ(g->alloc(DT_INT64, (SIZE_MAX >> 3) + 2, L3, &l3), nullptr);
  EXPECT_EQ(g->alloc_with_type(DT_FLOAT16, SIZE_MAX, true), nullptr);
  // More than the workspace holds.
  EXPECT_EQ(g->alloc(DT_INT8, size_t(8) << 30), nullptr);
}

TEST(RuntimeGuard, GlobalMemoryGoesThroughTheContextsHook) {
  Context ctx(quarn::ryx::api::RYX3);
  std::vector<size_t> asked;
  std::vector<std::string> events;
  static char pool[4096];
  ctx.overload_alloc_gm = [&](size_t bytes) -> void* {
    asked.push_back(bytes);
    return pool;
  };
  ctx.overload_free_gm = [&] { events.push_back("free:" + std::to_string(ctx._gm_mgr.marks())); };
  ctx.overload_save_gm = [&] { events.push_back("save"); };
  BufManager mgr(&ctx);
  {
    auto g = mgr.create_guard();
    bool l3;
    EXPECT_EQ(g->alloc(DT_FLOAT, 10, GM, &l3), pool);
    EXPECT_EQ(g->alloc(DT_INT16, 7), pool);
    EXPECT_TRUE(in_l3(g->alloc(DT_FLOAT, 10, L3, &l3)));  // L3 never uses the hook
    EXPECT_TRUE(l3);
  }
  EXPECT_EQ(asked, (std::vector<size_t>{40, 14}));
  // Saved once at the start; freed once at the end, before the rewind.
  EXPECT_EQ(events, (std::vector<std::string>{"save", "free:1"}));
}

TEST(RuntimeGuard, ContextIsTheManagers) {
  Context a(quarn::ryx::api::RYX3), b(quarn::ryx::api::RYX3);
  BufManager mgr(&a);
  auto g = mgr.create_guard(&b);
  EXPECT_EQ(g->get_context(), &a);
  bool l3;
  // It allocates from the context it was made on.
  const size_t before = b._gm_mgr.used();
  EXPECT_NE(g->alloc(DT_FLOAT, 100, GM, &l3), nullptr);
  EXPECT_GT(b._gm_mgr.used(), before);
}

#ifndef NDEBUG
TEST(RuntimeGuardDeathTest, EndingOutOfOrderAssertsInDebugBuilds) {
  EXPECT_DEATH(
      {
        Context ctx(quarn::ryx::api::CPU);
        BufManager mgr(&ctx);
        auto outer = mgr.create_guard();
        auto inner = mgr.create_guard();
        outer.reset();
      },
      "innermost first");
}
#endif

}  // namespace
