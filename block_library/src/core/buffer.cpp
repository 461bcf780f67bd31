/*
 * Hands out typed scratch memory that is tied to the life of a guard object. The manager counts
 * the guards now open, and each guard keeps the count it saw at its creation as its id, so
 * comparing the two shows whether it is the innermost. A request passes through alloc_with_type,
 * which turns the run-time element type into a C++ type for the ctx_guard held by the guard.
 */
#include "core/buffer.h"

#include <cassert>
#include <stdexcept>
#include <string>

#include "framework/float16.h"

namespace quarn::ryx::dmtblock {

using quarn::ryx::api::Context;

BufManager::BufManager(Context* ctx) : ctx_(ctx) {}

std::unique_ptr<RuntimeGuard> BufManager::create_guard(Context* ctx) {
  return std::make_unique<RuntimeGuard>(ctx, this);
}

std::unique_ptr<RuntimeGuard> BufManager::create_guard() { return create_guard(ctx_); }

Context* BufManager::get_context() { return ctx_; }

RuntimeGuard::RuntimeGuard(Context* ctx, BufManager* mem) : ctx_guard_(ctx), pmem_(mem) {
  // The id is a nesting depth, not a unique number: the first guard gets 1, one opened inside it
  // gets 2, and 2 is used again once that one has ended.
  guard_id_ = ++pmem_->guard_cnt_;
}

RuntimeGuard::~RuntimeGuard() {
  // A guard ending before one opened inside it rewinds the stack allocators
  // out of order.
  assert(pmem_->guard_cnt_ == guard_id_ && "scratch guards must end innermost first");
  --pmem_->guard_cnt_;
}

Context* RuntimeGuard::get_context() { return pmem_->get_context(); }

void* RuntimeGuard::alloc(const DataType& data_type, size_t cnt, AllocType alloc_type, bool* is_l3) {
  // With guards 1 and 2 open the count is 2, so this call on guard 1 throws until guard 2 ends.
  if (pmem_->guard_cnt_ != guard_id_) {
    throw std::domain_error(
        "Due to used buf manager from api,which is maintained on the stack,so it must ensure that "
        "there is no crossover in guard life sycle." +
        ("however current used guard id is " + std::to_string(guard_id_)) +
        (" ,  the guard count is " + std::to_string(pmem_->guard_cnt_)));
  }
  // is_l3 may be null for a caller that does not ask where the block went.
  if (is_l3 != nullptr) *is_l3 = false;
  switch (alloc_type) {
    case L3:
      if (void* p = alloc_with_type(data_type, cnt, true)) {
        if (is_l3 != nullptr) *is_l3 = true;
        return p;
      }
      // L3 had no block to give, so the request falls back to GM and *is_l3 stays false.
      return alloc_with_type(data_type, cnt, false);
    case GM:
      return alloc_with_type(data_type, cnt, false);
    default:
      return nullptr;
  }
}

void* RuntimeGuard::alloc(const DataType& data_type, size_t cnt) {
  return alloc_with_type(data_type, cnt, false);
}

namespace {

template <typename T>
void* typed(quarn::ryx::api::ctx_guard& g, size_t cnt, bool use_l3) {
  // An overflowing byte count gives no block, never a short one.
  size_t bytes;
  // With a 64-bit size_t, 2^62 floats would need 2^64 bytes, which wraps to 0.
  if (__builtin_mul_overflow(cnt, sizeof(T), &bytes)) return nullptr;
  return use_l3 ? static_cast<void*>(g.alloc_l3<T>(cnt)) : static_cast<void*>(g.alloc<T>(cnt));
}

}  // namespace

void* RuntimeGuard::alloc_with_type(const DataType& data_type, size_t cnt, bool use_l3) {
  // cnt is in elements, so the case picks the width: 10 of DT_INT16 take 20 bytes.
  switch (data_type) {
    case DT_FLOAT: return typed<float>(ctx_guard_, cnt, use_l3);
    case DT_FLOAT16: return typed<float16>(ctx_guard_, cnt, use_l3);
    case DT_INT32: return typed<int32_t>(ctx_guard_, cnt, use_l3);
    case DT_INT16: return typed<int16_t>(ctx_guard_, cnt, use_l3);
    case DT_INT8: return typed<int8_t>(ctx_guard_, cnt, use_l3);
    case DT_INT64: return typed<int64_t>(ctx_guard_, cnt, use_l3);
    case DT_BFLOAT16: return typed<bfloat16>(ctx_guard_, cnt, use_l3);
    default: return nullptr;  // DT_INVALID, DT_INT4 and unknown values
  }
}

}  // namespace quarn::ryx::dmtblock
