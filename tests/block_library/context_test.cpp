// The block context and the per-thread sibling resources.
#include <gtest/gtest.h>

#include <thread>

#include "core/context.h"
#include "core/tensor.h"
#include "ryx/stream.h"

namespace {

using namespace quarn::ryx::dmtblock;
using quarn::ryx::api::Context;

// The handles come back as the very pointers passed in. The int's address serves as an opaque
// communicator handle and is only compared here, so its type and value do not matter.
TEST(DMTContext, HoldsTheCallersHandlesAndAGuard) {
  Context ctx(quarn::ryx::api::RYX3);
  int comm_tag = 0;
  DMTContext dc(&ctx, &comm_tag);
  EXPECT_EQ(dc.get_context(), &ctx);
  EXPECT_EQ(dc.get_ryxcl_context(), &comm_tag);
  EXPECT_EQ(dc.get_main_stream(), ctx.ryx_stream);
  RuntimeGuard* g = dc.get_rt_guard();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(dc.get_rt_guard(), g);  // still owned by the context
  EXPECT_EQ(g->get_context(), &ctx);
  bool l3;
  EXPECT_NE(g->alloc(DT_FLOAT, 8, GM, &l3), nullptr);  // the innermost guard
}

TEST(DMTContext, ResettingTheGuardReleasesItsScratch) {
  Context ctx(quarn::ryx::api::RYX3);
  DMTContext dc(&ctx, nullptr);
  // Taken before the guard is first asked for, so equality after the reset means that everything
  // the guard drew from the GM pool went back.
  const size_t base = ctx._gm_mgr.used();
  Tensor a(dc.get_rt_guard(), DT_FLOAT, {1024}, false, false, GM, "a");
  EXPECT_GT(ctx._gm_mgr.used(), base);
  dc.reset_rt_guard();
  EXPECT_EQ(ctx._gm_mgr.used(), base);
  Tensor b(dc.get_rt_guard(), DT_FLOAT, {1024}, false, false, GM, "b");
  // Only the addresses are compared, because a's memory was given back at the reset. A second
  // tensor of the same size landing there shows that the pool is reused from the same point.
  EXPECT_EQ(b.raw_data(), a.raw_data());
}

// Only the context is mandatory: the test above builds a DMTContext with a null communicator.
TEST(DMTContext, RefusesANullContext) { EXPECT_THROW(DMTContext(nullptr, nullptr), std::runtime_error); }

struct Sibling {
  Context* ctx;
  RYXStream stream;
  RYXEventWrapper* event;
};

// The getters are static and answer for the calling thread, so this must run on the thread being
// examined, not on the one that compares the results.
Sibling sibling_of_this_thread() {
  return {DMTContext::get_sibling_rydnn_ctx(), DMTContext::get_sibling_stream(), DMTContext::get_event_wrapper()};
}

TEST(SiblingResources, SharedWithinAThreadApartAcrossThreads) {
  const Sibling mine = sibling_of_this_thread();
  ASSERT_NE(mine.ctx, nullptr);
  EXPECT_EQ(mine.stream, mine.ctx->ryx_stream);
  EXPECT_EQ(mine.ctx->_dev.type_, quarn::ryx::api::RYX3);
  const Sibling again = sibling_of_this_thread();
  EXPECT_EQ(again.ctx, mine.ctx);
  EXPECT_EQ(again.event, mine.event);

  Sibling other{};
  std::thread([&] { other = sibling_of_this_thread(); }).join();
  // The other thread's objects are gone by now, so only their addresses are used. They were
  // created while this thread's were alive, so they cannot coincide.
  EXPECT_NE(other.ctx, mine.ctx);
  EXPECT_NE(other.event, mine.event);
  // Released at that thread's exit: its sibling stream is gone.
  EXPECT_EQ(::ryx::enqueue(other.stream, [] { return 0; }), RYX_ERROR_INVALID_VALUE);
  EXPECT_EQ(::ryx::enqueue(mine.stream, [] { return 0; }), RYX_SUCCESS);
}

TEST(SiblingResources, EventOrdersTwoStreams) {
  Context ctx(quarn::ryx::api::RYX3);
  DMTContext dc(&ctx, nullptr);
  RYXEventWrapper* ev = DMTContext::get_event_wrapper();
  ev->block(dc.get_main_stream());  // never recorded: nothing to wait for
  std::atomic<int> step{0};
  int seen = -1;
  // The sleep holds the sibling stream back, so a main stream that did not wait would most likely
  // read step as 0. A seen of -1 would mean that the reader never ran.
  ASSERT_EQ(::ryx::enqueue(DMTContext::get_sibling_stream(), [&] {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              step = 1;
              return 0;
            }),
            0);
  // The order matters: recording after the sleeping task makes the event cover it, and blocking
  // before the reader is queued makes the reader wait.
  ev->record_on(DMTContext::get_sibling_stream());
  ev->block(dc.get_main_stream());
  ASSERT_EQ(::ryx::enqueue(dc.get_main_stream(), [&] {
              seen = step.load();
              return 0;
            }),
            0);
  EXPECT_EQ(ryx_wait(dc.get_main_stream()), 0);
  EXPECT_EQ(seen, 1);
}

TEST(SiblingResources, AThreadThatNeverAsksMakesNone) {
  // Only a thread that asks creates a sibling context: the L3 window has room
  // for one more context share per asking thread, none for the others.
  const size_t before = ryx_arena_free_bytes(RYX_DEVICE_RYX3, RYX_MEM_L3);
  std::thread([] {
    Context ctx(quarn::ryx::api::CPU);
    DMTContext dc(&ctx, nullptr);
    (void)dc.get_rt_guard();
  }).join();
  EXPECT_EQ(ryx_arena_free_bytes(RYX_DEVICE_RYX3, RYX_MEM_L3), before);
  size_t during = 0;
  std::thread([&] {
    (void)DMTContext::get_sibling_stream();
    // Read inside the thread, while its sibling context still holds its share of L3.
    during = ryx_arena_free_bytes(RYX_DEVICE_RYX3, RYX_MEM_L3);
  }).join();
  EXPECT_LT(during, before);
  EXPECT_EQ(ryx_arena_free_bytes(RYX_DEVICE_RYX3, RYX_MEM_L3), before);  // released at exit
}

}  // namespace
