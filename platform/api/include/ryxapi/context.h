// The execution context of the operator-API library: the device it drives,
// its stream, its two stack allocators (global memory and on-chip L3) and its
// debug switches. Created and owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "ryxapi/types.h"

namespace quarn::ryx::api {

class ContextImpl;

// Stack allocator over one block of device memory. save() pushes a mark,
// restore() returns to the last mark; marks nest. Device memory released by
// restore() may be handed out again at once: every write into it is queued on
// the same stream behind the work that still reads it.
class BufferMgr {
 public:
  static constexpr size_t kAlign = 64;

  RYXAPI_EXPORT void* alloc(ContextImpl* impl, size_t bytes, void* stream);
  RYXAPI_EXPORT void save();
  RYXAPI_EXPORT void restore(void* stream);

  // Bytes taken since the manager was created (the current top of the stack).
  size_t used() const { return _top; }
  size_t marks() const { return _marks.size(); }

  // Binds the manager to [base, base + size); drops every mark.
  RYXAPI_EXPORT void reset(void* base, size_t size);

  size_t _size = 0;  // byte size of the managed block
  char* _base = nullptr;
  size_t _top = 0;
  std::vector<size_t> _marks;
};

struct Device {
  DeviceType type_ = CPU;
  // The device whose numerics a CPU run reproduces (CPU contexts only).
  DeviceType type_compared_to_cpu = CPU;
  int id_ = 0;
};

// Sizes a context is created with; a negative value takes the setting's default.
struct ContextOptions {
  int64_t gm_workspace_bytes = -1;  // RYXAPI_GM_WORKSPACE_SIZE
  int64_t l3_bytes = -1;            // RYXAPI_L3_SIZE
};

class Context {
 public:
  RYXAPI_EXPORT explicit Context(DeviceType type, ContextOptions options = {});
  RYXAPI_EXPORT ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Bits 4-7 hold the checksum level of traced calls.
  RYXAPI_EXPORT int debug_level() const;
  void* get_stream() const { return ryx_stream; }
  DeviceType type_compared_to_cpu_value() const { return _dev.type_compared_to_cpu; }

  ContextImpl* impl = nullptr;
  Device _dev;
  int _max_debug_level = 0;
  int _ncluster = 12;
  int _nqtu = 12;
  int _max_ptr_size = 64;
  void* ryx_stream = nullptr;
  BufferMgr _gm_mgr;
  BufferMgr _l3_mgr;
  GMAllocFunc overload_alloc_gm;
  GMFreeFunc overload_free_gm;
  GMSaveFunc overload_save_gm;
};

// Device tables of activation functions, owned by the context.
class RYX3ActTable {
 public:
  // Fills a device pointer to a float sigmoid table and its length; 0 on success.
  // Table i holds sigmoid(kSigmoidLo + i * kSigmoidStep).
  template <int N>
  int get_sigmoid_table(std::tuple<float*, unsigned>* table);

  static constexpr unsigned kSigmoidLength = 4096;
  static constexpr float kSigmoidLo = -16.0f;
  static constexpr float kSigmoidStep = 32.0f / 4096;

  explicit RYX3ActTable(Context* ctx) : ctx_(ctx) {}
  RYXAPI_EXPORT ~RYX3ActTable();
  RYX3ActTable(const RYX3ActTable&) = delete;
  RYX3ActTable& operator=(const RYX3ActTable&) = delete;

 private:
  Context* ctx_;
  float* sigmoid_ = nullptr;
};

// What the library keeps per context beyond the public members.
class ContextImpl {
 public:
  struct State;  // reports, traces and switches; private to the library

  RYXAPI_EXPORT explicit ContextImpl(Context* ctx);
  RYXAPI_EXPORT ~ContextImpl();
  ContextImpl(const ContextImpl&) = delete;
  ContextImpl& operator=(const ContextImpl&) = delete;

  RYX3ActTable* act_table() { return &act_table_; }
  State* state() { return state_; }

 private:
  RYX3ActTable act_table_;
  State* state_;
};

}  // namespace quarn::ryx::api
