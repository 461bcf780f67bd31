/*
 * Pairs the caller's Context with a sibling Context and an event that belong to the calling
 * thread. DMTContext keeps the caller's pointer and a scratch guard on it, while the sibling
 * resources are built on first request and shared by the DMTContext objects used on that thread.
 * An event has to be recorded on one stream before it can hold back another.
 */
#include "core/context.h"

#include "core/check.h"

namespace quarn::ryx::dmtblock {

using quarn::ryx::api::Context;

thread_local ResourceContextWrapper DMTContext::resource_context_wrapper_;

RYXCtxWrapper::RYXCtxWrapper() : rydnn_context_(new Context(quarn::ryx::api::RYX3)) {}

Context* RYXCtxWrapper::get_context() { return rydnn_context_.get(); }

RYXStream RYXCtxWrapper::get_stream() { return rydnn_context_->ryx_stream; }

RYXEventWrapper::RYXEventWrapper(bool create_now) {
  if (create_now) create_ryx_event(true);
}

RYXEventWrapper::~RYXEventWrapper() { destroy_ryx_event(); }

void RYXEventWrapper::create_ryx_event(bool required) {
  if (event_ != nullptr) return;
  // A failed creation leaves null, so a later call tries again and the destructor has nothing to
  // destroy.
  if (ryx_event_create(&event_) != 0) event_ = nullptr;
  if (required) check(event_ != nullptr, __FILE__, __LINE__);
}

void RYXEventWrapper::destroy_ryx_event() {
  if (event_ != nullptr) ryx_event_destroy(event_);
  event_ = nullptr;
  // Cleared along with the handle, so that block() does not wait on an event that is gone.
  condition_ = false;
}

void RYXEventWrapper::record_on(RYXStream stream) {
  create_ryx_event(true);
  check(ryx_event_record(event_, stream) == 0, __FILE__, __LINE__);
  condition_ = true;
}

void RYXEventWrapper::block(RYXStream stream) {
  // Before the first record_on there is nothing to wait for, and the call returns without error.
  if (!condition_) return;
  check(ryx_stream_wait_event(stream, event_) == 0, __FILE__, __LINE__);
}

RYXEventWrapper* ResourceContext::get_event_wrapper() { return &event_wrapper_; }

ResourceContextWrapper::ResourceContextWrapper() = default;

// Runs at the thread's exit: the event first, then the sibling context
// (whose destructor waits for and destroys its stream).
ResourceContextWrapper::~ResourceContextWrapper() { resource_context_.reset(); }

ResourceContext* ResourceContextWrapper::get_resource_context() {
  // If the construction throws, the flag stays unset and the next call tries again.
  std::call_once(init_flag_, [this] { resource_context_ = std::make_unique<ResourceContext>(); });
  return resource_context_.get();
}

DMTContext::DMTContext(Context* ctx, RYXCLContext_t ryxcl_ctx)
    : rydnn_ctx_(ctx), ryxcl_ctx_(ryxcl_ctx), buf_manager_(ctx) {
  // Refuses a null context before the guard is built on it; buf_manager_ has only stored the
  // pointer so far.
  check(ctx != nullptr, __FILE__, __LINE__);
  rt_guard_ = buf_manager_.create_guard();
}

Context* DMTContext::get_context() { return rydnn_ctx_; }

RYXCLContext_t DMTContext::get_ryxcl_context() { return ryxcl_ctx_; }

RuntimeGuard* DMTContext::get_rt_guard() { return rt_guard_.get(); }

// Pointers from an earlier get_rt_guard() dangle after this. Were the new guard made first, it
// would take id 2 and the old guard 1 would end out of order.
void DMTContext::reset_rt_guard() {
  rt_guard_.reset();  // the old guard ends before the new one starts
  rt_guard_ = buf_manager_.create_guard();
}

RYXStream DMTContext::get_main_stream() { return rydnn_ctx_->ryx_stream; }

ResourceContext* DMTContext::get_resource_context() {
  return resource_context_wrapper_.get_resource_context();
}

// The stream depends on the calling thread, not on this object: two threads using one DMTContext
// get different siblings.
RYXStream DMTContext::get_sibling_stream() { return get_resource_context()->ctx_wrapper_.get_stream(); }

Context* DMTContext::get_sibling_rydnn_ctx() { return get_resource_context()->ctx_wrapper_.get_context(); }

RYXEventWrapper* DMTContext::get_event_wrapper() { return get_resource_context()->get_event_wrapper(); }

}  // namespace quarn::ryx::dmtblock
