/*
 * Exercises the context and the services that hang on it: scratch memory, the report ring,
 * debugging switches, ordered copies, the CPU thread pool and the sigmoid table. Most tests build
 * a context with small explicit workspaces, take buffers from its managers and queue copies and
 * kernels on its stream. Device memory comes from arenas shared by the whole process, so tests
 * that measure free bytes or fill a window rely on earlier contexts having given theirs back. A
 * kernel launch needs its configuration first, then its arguments, then the launch itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "ryx/kernel.h"
#include "ryx/runtime.h"
#include "ryxapi/attn_param.h"
#include "ryxapi/context.h"
#include "ryxapi/copy.h"
#include "ryxapi/cpu.h"
#include "ryxapi/precision.h"
#include "ryxapi/report.h"

namespace api = quarn::ryx::api;

namespace api_test {
// Adds one to every element of its slice, after a pause that makes a copy
// that does not wait for it visible.
struct AddOne {
  static void run(int* x, int64_t n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Each worker handles only its own slice, so the slices together add one to every element
    // exactly once.
    const auto s = ryx::worker_slice(n);
    for (int64_t i = s.begin; i < s.end; ++i) x[i] += 1;
  }
};
}  // namespace api_test
RYX_KERNEL(0, api_test::AddOne)

namespace {

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(Context, DeviceContextsTakeMemoryOfTheirDevice) {
  api::Context ryx3(api::RYX3, {.gm_workspace_bytes = 1 << 20, .l3_bytes = 1 << 20});
  EXPECT_EQ(ryx3._ncluster, 12);
  EXPECT_EQ(ryx3._nqtu, 12);
  EXPECT_NE(ryx3.get_stream(), nullptr);
  // Explicit sizes replace the defaults, and the managers must report exactly what was asked for.
  EXPECT_EQ(ryx3._gm_mgr._size, size_t(1) << 20);
  EXPECT_EQ(ryx3._l3_mgr._size, size_t(1) << 20);
  void* gm = ryx3._gm_mgr.alloc(ryx3.impl, 100, ryx3.ryx_stream);
  void* l3 = ryx3._l3_mgr.alloc(ryx3.impl, 100, ryx3.ryx_stream);
  // Global memory of this device has bit 38 set in its addresses, while its L3 window runs from
  // 0x90000000 up to 0x96000000, which is 96 MiB.
  EXPECT_NE(addr(gm) & 0x4000000000ull, 0u);
  EXPECT_GE(addr(l3), 0x90000000u);
  EXPECT_LT(addr(l3), 0x96000000u);

  api::Context ryx2(api::RYX2, {.gm_workspace_bytes = 1 << 20, .l3_bytes = 1 << 20});
  void* gm2 = ryx2._gm_mgr.alloc(ryx2.impl, 100, ryx2.ryx_stream);
  void* l32 = ryx2._l3_mgr.alloc(ryx2.impl, 100, ryx2.ryx_stream);
  // A shift by 35 that leaves 1 means an address from 0x800000000 up to, but not including,
  // 0x1000000000. The L3 window of this device is the 64 MiB from 0xC0000000.
  EXPECT_EQ(addr(gm2) >> 35, 1u);
  EXPECT_GE(addr(l32), 0xC0000000u);
  EXPECT_LT(addr(l32), 0xC4000000u);

  api::Context cpu(api::CPU);
  cpu._dev.type_compared_to_cpu = api::RYX3;
  EXPECT_EQ(cpu.type_compared_to_cpu_value(), api::RYX3);
  // A CPU context sets no global memory aside.
  EXPECT_EQ(cpu._gm_mgr._size, 0u);
}

TEST(Context, DestroyingAContextGivesItsMemoryBack) {
  // Measured before the context exists; the inner block below ends its life before the second
  // measurement.
  const size_t gm_before = ryx_arena_free_bytes(RYX_DEVICE_RYX3, RYX_MEM_GM);
  const size_t l3_before = ryx_arena_free_bytes(RYX_DEVICE_RYX3, RYX_MEM_L3);
  {
    api::Context ctx(api::RYX3, {.gm_workspace_bytes = 8 << 20, .l3_bytes = 4 << 20});
    std::tuple<float*, unsigned> table{nullptr, 0};
    // The table takes device memory besides the workspaces, so equality afterwards shows that it
    // is released as well.
    ASSERT_EQ(ctx.impl->act_table()->get_sigmoid_table<1>(&table), 0);
    EXPECT_LT(ryx_arena_free_bytes(RYX_DEVICE_RYX3, RYX_MEM_GM), gm_before);
  }
  EXPECT_EQ(ryx_arena_free_bytes(RYX_DEVICE_RYX3, RYX_MEM_GM), gm_before);
  EXPECT_EQ(ryx_arena_free_bytes(RYX_DEVICE_RYX3, RYX_MEM_L3), l3_before);
}

TEST(Context, AFullL3WindowLeavesTheContextWithoutL3) {
  // 96 MiB is the whole L3 window, so this needs every other context in the process to have
  // returned its L3.
  api::Context big(api::RYX3, {.gm_workspace_bytes = 0, .l3_bytes = 96 << 20});
  api::Context late(api::RYX3, {.gm_workspace_bytes = 0, .l3_bytes = 1 << 20});
  // Construction goes on without the memory; callers learn of it from a size of 0 and null
  // allocations.
  EXPECT_EQ(late._l3_mgr._size, 0u);
  EXPECT_EQ(late._l3_mgr.alloc(late.impl, 64, late.ryx_stream), nullptr);
}

TEST(BufferMgr, MarksNestAndExhaustionGivesNull) {
  api::Context ctx(api::RYX3, {.gm_workspace_bytes = 4096, .l3_bytes = 4096});
  for (api::BufferMgr* m : {&ctx._gm_mgr, &ctx._l3_mgr}) {
    char* a = static_cast<char*>(m->alloc(ctx.impl, 100, nullptr));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(addr(a) % api::BufferMgr::kAlign, 0u);
    m->save();
    char* b = static_cast<char*>(m->alloc(ctx.impl, 1000, nullptr));
    // Sizes are rounded up for alignment: 100 bytes take 128 and 1000 take 1024, so b starts at
    // offset 128 and c at 1152.
    EXPECT_EQ(b, a + 128);
    m->save();
    char* c = static_cast<char*>(m->alloc(ctx.impl, 64, nullptr));
    EXPECT_EQ(c, b + 1024);
    EXPECT_EQ(m->alloc(ctx.impl, 4096, nullptr), nullptr);  // full: null, and nothing taken
    // Goes back to the latest mark, set just after b, so the next block lands where c was.
    m->restore(nullptr);
    EXPECT_EQ(m->alloc(ctx.impl, 64, nullptr), c);  // the inner scratch comes back
    m->restore(nullptr);
    // The second restore uses the mark set just after a, which releases b too. The two restores
    // have used up both marks.
    EXPECT_EQ(m->alloc(ctx.impl, 8, nullptr), b);   // back to the outer mark
    EXPECT_EQ(m->marks(), 0u);
  }
}

TEST(Reports, TheRingKeepsFileLineKindAndTexts) {
  api::Context ctx(api::CPU);
  api::_log_compare_fail(&ctx, "infer_ops/src/wrapper/basic/x", 12, "3", "<", "2");
  api::_log_invalid_shape(&ctx, "f", 13, {2L, -1L});
  api::_log_unimplement(&ctx, "f", 14);
  api::_log_kernel_fail(&ctx, "f", 15, 7);
  // A region with a null pointer, the kind of argument the operators' memory check refuses.
  api::memory_region r(true, nullptr, 4, 0);
  api::_log_invalid_memory(&ctx, r);
  const auto reports = api::diag::reports(&ctx);
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].kind, "compare_fail");
  EXPECT_EQ(reports[0].file, "infer_ops/src/wrapper/basic/x");
  EXPECT_EQ(reports[0].line, 12);
  EXPECT_EQ(reports[0].texts, (std::vector<std::string>{"3", "<", "2"}));
  EXPECT_EQ(reports[1].texts, (std::vector<std::string>{"2", "-1"}));
  EXPECT_EQ(reports[2].kind, "unimplement");
  EXPECT_EQ(reports[3].texts, (std::vector<std::string>{"7"}));
  EXPECT_EQ(reports[4].kind, "invalid_memory");
  for (int i = 0; i < 40; ++i) api::_log_unimplement(&ctx, "f", 100 + i);
  const auto after = api::diag::reports(&ctx);
  EXPECT_EQ(after.size(), api::diag::kRingSize);
  EXPECT_EQ(after.back().line, 139);
}

// Failures may be reported from any thread: reports, traces and readers
// racing on one context leave a full, intact ring (run under the thread
// sanitizer or ASan this is the race detector's case).
TEST(Reports, TheRingTakesReportsFromManyThreads) {
  api::Context ctx(api::CPU);
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        api::_log_compare_fail(&ctx, "f", t, std::to_string(i), "<", "0");
        if (i % 50 == 0) seen += int(api::diag::reports(&ctx).size());
        // Each thread clears at i = 0, 150 and 300. Whichever clear comes last, its thread still
        // adds 99 reports (i = 301 to 399), enough to fill the ring again before the final check.
        if (i % 150 == 0) api::diag::clear(&ctx);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto reports = api::diag::reports(&ctx);
  ASSERT_EQ(reports.size(), api::diag::kRingSize);
  // A report torn by two writers would show up as a wrong kind, a wrong number of texts or a
  // misplaced operator.
  for (const auto& r : reports) {
    EXPECT_EQ(r.kind, "compare_fail");
    ASSERT_EQ(r.texts.size(), 3u);
    EXPECT_EQ(r.texts[1], "<");
  }
  EXPECT_GT(seen.load(), 0);
}

TEST(Precision, QueriesAreOffUntilSwitchedOn) {
  api::Context ctx(api::RYX3, {.gm_workspace_bytes = 0, .l3_bytes = 0});
  EXPECT_FALSE(api::api_infrastructure::should_check_precision(&ctx, "cast"));
  EXPECT_FALSE(api::_get_checksum_accelerate_flag(&ctx));
  api::diag::set_check_precision(&ctx, true);
  api::diag::set_checksum_accelerate(&ctx, true);
  EXPECT_TRUE(api::api_infrastructure::should_check_precision(&ctx, "cast"));
  EXPECT_TRUE(api::_get_checksum_accelerate_flag(&ctx));
  const int before = api::_get_ctx_opcount(&ctx);
  { api::ContextStackGuard g(&ctx, "INFRA"); }
  EXPECT_EQ(api::_get_ctx_opcount(&ctx), before + 1);
  // Everything before infer_ops is cut off and the line is appended after a colon. The second form
  // turns the slashes into underscores, giving a single flat file name.
  EXPECT_EQ(api::short_file_path("/src/infer_ops/src/wrapper/basic/cast", 136),
            "infer_ops/src/wrapper/basic/cast:136");
  EXPECT_EQ(api::npy_short_file_path("infer_ops/src/wrapper/basic/cast", 136),
            "infer_ops_src_wrapper_basic_cast_136.npy");
}

// A copy queued behind a kernel sees the kernel's result, and the host buffer
// of a host-to-device copy may be reused as soon as the call returns.
TEST(Copies, AreOrderedOnTheContextStream) {
  api::Context ctx(api::RYX3, {.gm_workspace_bytes = 1 << 20, .l3_bytes = 0});
  constexpr int64_t n = 4096;
  int* dev = static_cast<int*>(ctx._gm_mgr.alloc(ctx.impl, n * sizeof(int), ctx.ryx_stream));
  {
    // The vector dies at the end of this block, so the copy must have taken its contents by the
    // time the call returns.
    std::vector<int> host(n);
    std::iota(host.begin(), host.end(), 0);
    ASSERT_EQ(api::do_host2device(&ctx, host.data(), dev, n * sizeof(int)), 0);
  }  // freed before the copy has run
  ASSERT_EQ(ryx_launch_config(2, 8, ctx.ryx_stream), 0);
  ASSERT_EQ(ryx::kernel::set_arguments<api_test::AddOne>(dev, n), 0);
  ASSERT_EQ(ryx_launch_async(ryx::kernel::descriptor_of<api_test::AddOne>()), 0);
  std::vector<int> back(n, -1);
  // No wait stands between the launch and this copy. The stream order must hold it back until the
  // kernel has finished, and the data must be in place on return because it is read at once.
  ASSERT_EQ(api::do_device2host(&ctx, dev, back.data(), n * sizeof(int)), 0);
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(back[i], i + 1);
  int host = 0;
  EXPECT_NE(api::do_host2device(&ctx, &host, &host, 4), 0);  // not device memory
}

TEST(CpuPool, CoversTheRangeOnceInParallel) {
  // 10007 is prime, so two or more threads cannot share the range evenly and the uneven split is
  // covered as well.
  std::vector<std::atomic<int>> hits(10007);
  std::atomic<int> max_thread{0};
  api::cpu::internal::invoke_parallel(0, 10007, 0, [&](int64_t b, int64_t e) {
    // A range that goes to one thread runs on the caller, outside a region.
    EXPECT_EQ(api::cpu::in_parallel_region(), api::cpu::get_num_threads() > 1);
    int t = api::cpu::get_thread_num();
    int seen = max_thread.load();
    // Raises the maximum only. A failed exchange reloads seen, and the loop ends once another
    // thread has stored a value at least as large.
    while (t > seen && !max_thread.compare_exchange_weak(seen, t)) {}
    for (int64_t i = b; i < e; ++i) hits[i]++;
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  EXPECT_LT(max_thread.load(), api::cpu::get_num_threads());
  EXPECT_FALSE(api::cpu::in_parallel_region());
  int calls = 0;
  // An empty range must not call the function at all, not even with an empty slice.
  api::cpu::internal::invoke_parallel(5, 5, 0, [&](int64_t, int64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ActTable, SigmoidTableLiesInDeviceMemory) {
  // Both workspaces are empty, so the table must come from device memory of its own.
  api::Context ctx(api::RYX3, {.gm_workspace_bytes = 0, .l3_bytes = 0});
  std::tuple<float*, unsigned> t{nullptr, 0};
  ASSERT_EQ(ctx.impl->act_table()->get_sigmoid_table<1>(&t), 0);
  ASSERT_NE(std::get<0>(t), nullptr);
  EXPECT_EQ(std::get<1>(t), api::RYX3ActTable::kSigmoidLength);
  EXPECT_EQ(ryx_is_device_range(std::get<0>(t), std::get<1>(t) * sizeof(float)), 1);
  std::vector<float> host(std::get<1>(t));
  ASSERT_EQ(api::do_device2host(&ctx, std::get<0>(t), host.data(), host.size() * 4), 0);
  // The middle entry is the value at 0, and the ends have to be saturated close to 0 and 1.
  EXPECT_NEAR(host[api::RYX3ActTable::kSigmoidLength / 2], 0.5f, 1e-6);  // sigmoid(0)
  EXPECT_LT(host.front(), 1e-6f);
  EXPECT_GT(host.back(), 1 - 1e-6f);
}

}  // namespace

namespace {

// RYXAPI_DEBUG_LEVEL gives new contexts their debug level; the processes that
// set it say what they expect (tests/platform/CMakeLists.txt).
TEST(Context, DebugLevelOfNewContextsComesFromTheSetting) {
  // Without the variable the test skips itself, so an ordinary run of the program does not depend
  // on the environment.
  const char* want = std::getenv("API_TEST_EXPECTED_DEBUG_LEVEL");
  if (want == nullptr) GTEST_SKIP() << "run by the tests that set RYXAPI_DEBUG_LEVEL";
  api::Context cpu(api::CPU), ryx3(api::RYX3, {.gm_workspace_bytes = 1 << 20, .l3_bytes = 0});
  EXPECT_EQ(cpu._max_debug_level, std::atoi(want));
  EXPECT_EQ(ryx3._max_debug_level, std::atoi(want));
}

}  // namespace
