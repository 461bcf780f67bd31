// The scratch guard of one operator call: it marks the context's two stack
// allocators when it opens and returns them to those marks when it closes,
// frees the host blocks it handed out, and honours the context's user hooks
// for global memory.
#pragma once

#include <cstdlib>
#include <vector>

#include "ryxapi/context.h"
#include "ryxapi/records.h"

namespace quarn::ryx::api {

class ctx_guard {
 public:
  explicit ctx_guard(Context* ctx) : _ctx(ctx) {
    if (ctx->overload_alloc_gm) {
      set_overload_alloc(ctx->overload_alloc_gm, ctx->overload_free_gm);
      if (ctx->overload_save_gm) ctx->overload_save_gm();
    }
    ctx->_gm_mgr.save();
    ctx->_l3_mgr.save();
  }

  ~ctx_guard() {
    if (overload_free_gm) overload_free_gm();
    if (_ctx) {
      _ctx->_gm_mgr.restore(_ctx->ryx_stream);
      _ctx->_l3_mgr.restore(_ctx->ryx_stream);
    }
    for (void* p : cpu_vec) std::free(p);
  }

  ctx_guard(const ctx_guard&) = delete;
  ctx_guard& operator=(const ctx_guard&) = delete;

  void set_overload_alloc(GMAllocFunc alloc, GMFreeFunc free) {
    overload_alloc_gm = std::move(alloc);
    overload_free_gm = std::move(free);
  }

  // Host scratch, freed when the guard closes.
  template <typename T>
  T* alloc_cpu(size_t n) {
    size_t bytes;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) return nullptr;
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) return nullptr;
    cpu_vec.push_back(p);
    return static_cast<T*>(p);
  }

  // Global memory (host memory on a CPU context); never L3.
  template <typename T>
  T* alloc(size_t n) {
    if (_ctx == nullptr) return nullptr;
    if (_ctx->_dev.type_ == CPU) return alloc_cpu<T>(n);
    size_t bytes;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) return nullptr;
    return static_cast<T*>(gm_alloc(bytes));
  }

  // L3 only.
  template <typename T>
  T* alloc_l3(size_t n) {
    if (_ctx == nullptr) return nullptr;
    if (_ctx->_dev.type_ == CPU) return alloc_cpu<T>(n);
    size_t bytes;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) return nullptr;
    return static_cast<T*>(_ctx->_l3_mgr.alloc(_ctx->impl, bytes, _ctx->ryx_stream));
  }

  // L3 first, then global memory.
  template <typename T>
  T* alloc_l3_or_gm(size_t n) {
    if (_ctx == nullptr) return nullptr;
    if (_ctx->_dev.type_ == CPU) return alloc_cpu<T>(n);
    size_t bytes;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) return nullptr;
    if (void* p = _ctx->_l3_mgr.alloc(_ctx->impl, bytes, _ctx->ryx_stream)) return static_cast<T*>(p);
    return static_cast<T*>(gm_alloc(bytes));
  }

  Context* _ctx;
  std::vector<void*> cpu_vec;
  GMAllocFunc overload_alloc_gm;
  GMFreeFunc overload_free_gm;

 private:
  void* gm_alloc(size_t bytes) {
    if (overload_alloc_gm) return overload_alloc_gm(bytes);
    return _ctx->_gm_mgr.alloc(_ctx->impl, bytes, _ctx->ryx_stream);
  }
};

}  // namespace quarn::ryx::api
