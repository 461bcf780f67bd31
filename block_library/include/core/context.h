// The block context: the first argument of every block. It bundles the
// operator-API context every operator and library call runs on (its stream is
// the main stream), the collective communicator, the buffer manager and the
// current scratch guard. It also reaches a per-thread set of sibling
// resources, a second operator-API context with its own stream and a device
// event, shared by every DMTContext of a thread and released at that thread's
// exit.
#pragma once

#include <memory>
#include <mutex>

#include "core/buffer.h"
#include "core/types.h"
#include "ryx/runtime.h"
#include "ryxapi/context.h"
#include "ryxcl/ryxcl.h"

namespace quarn::ryx::dmtblock {

// Owns the sibling operator-API context (a RYX3 context, created with its own
// stream).
class DMT_EXPORT RYXCtxWrapper {
 public:
  RYXCtxWrapper();
  quarn::ryx::api::Context* get_context();
  RYXStream get_stream();

 private:
  std::unique_ptr<quarn::ryx::api::Context> rydnn_context_;
};

// Owns one device event. The event is made at construction when asked for,
// else when it is first recorded; condition_ tells whether it has been
// recorded, so that blocking on an event never recorded waits for nothing.
class DMT_EXPORT RYXEventWrapper {
 public:
  explicit RYXEventWrapper(bool create_now);
  ~RYXEventWrapper();
  RYXEventWrapper(const RYXEventWrapper&) = delete;
  RYXEventWrapper(RYXEventWrapper&&) = delete;
  RYXEventWrapper& operator=(const RYXEventWrapper&) = delete;
  RYXEventWrapper& operator=(RYXEventWrapper&&) = delete;

  // Records the event at the current end of `stream`.
  void record_on(RYXStream stream);
  // Makes `stream` wait for the last recording.
  void block(RYXStream stream);

 private:
  // Creates the event unless one exists; `required`: a failure throws.
  void create_ryx_event(bool required);
  void destroy_ryx_event();

  RYXEvent event_ = nullptr;
  bool condition_ = false;
};

// The sibling resources of one thread. The event is released before the
// context (reverse order of the fields).
struct DMT_EXPORT ResourceContext {
  RYXCtxWrapper ctx_wrapper_;
  RYXEventWrapper event_wrapper_{false};

  RYXEventWrapper* get_event_wrapper();
};

// The per-thread holder: empty until a thread first asks for its resources.
struct DMT_EXPORT ResourceContextWrapper {
  ResourceContextWrapper();
  ~ResourceContextWrapper();
  ResourceContextWrapper(const ResourceContextWrapper&) = delete;
  ResourceContextWrapper& operator=(const ResourceContextWrapper&) = delete;

  // The thread's resources, created on first use.
  ResourceContext* get_resource_context();

  std::unique_ptr<ResourceContext> resource_context_;
  std::once_flag init_flag_;
};

class DMT_EXPORT DMTContext {
 public:
  // Borrows both handles; ctx must be non-null and outlive the context. A
  // scratch guard on ctx is open from here on.
  DMTContext(quarn::ryx::api::Context* ctx, RYXCLContext_t ryxcl_ctx);
  DMTContext(const DMTContext&) = delete;
  DMTContext& operator=(const DMTContext&) = delete;

  quarn::ryx::api::Context* get_context();
  RYXCLContext_t get_ryxcl_context();
  // The current scratch guard, still owned by the context: the innermost
  // live guard of its manager for as long as blocks run with it.
  RuntimeGuard* get_rt_guard();
  // Ends the current scratch guard, releasing every scratch block of it, and
  // opens a new one. For the caller, between block calls; blocks never do it.
  void reset_rt_guard();
  RYXStream get_main_stream();

  static RYXStream get_sibling_stream();
  static quarn::ryx::api::Context* get_sibling_rydnn_ctx();
  static RYXEventWrapper* get_event_wrapper();

 private:
  static ResourceContext* get_resource_context();

  quarn::ryx::api::Context* rydnn_ctx_;
  RYXCLContext_t ryxcl_ctx_;
  BufManager buf_manager_;
  std::unique_ptr<RuntimeGuard> rt_guard_;  // ends before buf_manager_
  static thread_local ResourceContextWrapper resource_context_wrapper_;
};

}  // namespace quarn::ryx::dmtblock
