// Scoped scratch memory of the blocks. A RuntimeGuard marks the operator-API
// context's two stack allocators (global memory and on-chip L3) when it
// starts and rewinds them when it ends, so everything allocated while it
// lives goes back in one step. A BufManager counts the live guards of one
// context, so that a guard can refuse to allocate while a guard opened inside
// it lives: the allocators are stacks, and the inner guard's end would
// release the outer guard's newer blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/types.h"
#include "framework/scratch.h"
#include "ryxapi/context.h"

namespace quarn::ryx::dmtblock {

class RuntimeGuard;

class DMT_EXPORT BufManager {
 public:
  BufManager() = default;
  explicit BufManager(quarn::ryx::api::Context* ctx);
  BufManager(const BufManager&) = delete;
  BufManager(BufManager&&) = delete;
  BufManager& operator=(const BufManager&) = delete;
  BufManager& operator=(BufManager&&) = delete;

  // A guard on `ctx` counted by this manager; destroying it ends the guard.
  std::unique_ptr<RuntimeGuard> create_guard(quarn::ryx::api::Context* ctx);
  // The same on the manager's own context.
  std::unique_ptr<RuntimeGuard> create_guard();

 private:
  friend class RuntimeGuard;
  quarn::ryx::api::Context* get_context();

  quarn::ryx::api::Context* ctx_ = nullptr;
  uint32_t guard_cnt_ = 0;  // live guards counted here
};

class DMT_EXPORT RuntimeGuard {
 public:
  // Both must be non-null and outlive the guard.
  RuntimeGuard(quarn::ryx::api::Context* ctx, BufManager* mem);
  ~RuntimeGuard();
  RuntimeGuard(const RuntimeGuard&) = delete;
  RuntimeGuard(RuntimeGuard&&) = delete;
  RuntimeGuard& operator=(const RuntimeGuard&) = delete;
  RuntimeGuard& operator=(RuntimeGuard&&) = delete;

  // The manager's context (the one blocks run their operators on).
  quarn::ryx::api::Context* get_context();

  // cnt elements of data_type, from L3 when alloc_type is L3 and L3 has room
  // (*is_l3 tells, when is_l3 is not null), else from global memory. Only the
  // innermost live guard of the manager may call it: std::domain_error
  // otherwise. Null when there is
  // no memory, the type has no byte size, the byte count overflows or
  // alloc_type is neither L3 nor GM.
  void* alloc(const DataType& data_type, size_t cnt, AllocType alloc_type, bool* is_l3);
  // cnt elements in global memory, without the innermost test.
  void* alloc(const DataType& data_type, size_t cnt);
  // The typed allocation under both: L3 only when use_l3, else global memory
  // (through the context's allocation hook when it has one). Host memory on
  // a CPU context.
  void* alloc_with_type(const DataType& data_type, size_t cnt, bool use_l3);

 private:
  quarn::ryx::api::ctx_guard ctx_guard_;
  BufManager* pmem_;
  uint32_t guard_id_;  // the manager's count right after this guard started
};

}  // namespace quarn::ryx::dmtblock
