// The call sequence every exported operator runs: context test, per-call
// guard, optional trace, checks in the operator's order, one region check per
// tensor argument, dispatch on the device type. An operator's entry reads as
// its list of checks and regions followed by one dispatch.
//
//   if (!ctx) return INVALID_PARAM;
//   fw::Call call(ctx, kFile);
//   call.trace<T>("constant", x, len, value, fw::l3_size);
//   if (int s = call.out<T>("x", x, len, 34)) return s;
//   return call.dispatch(42, [&] { return cpu_wrapper(...); },
//                            [&] { return ryx3_wrapper(...); });
#pragma once

#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "elem_types.h"
#include "region.h"
#include "ryxapi/context.h"
#include "ryxapi/guard.h"
#include "ryxapi/precision.h"
#include "ryxapi/report.h"
#include "trace.h"

namespace infer_ops::fw {

using quarn::ryx::api::Context;
using quarn::ryx::api::ContextStackGuard;

// The element count of a tensor region as a checked product of its extents:
// -1, which no region accepts, when a factor is negative or the product
// leaves 64 bits.
inline int64_t region_count(std::initializer_list<int64_t> factors) {
  int64_t n = 1;
  for (int64_t f : factors)
    if (f < 0 || __builtin_mul_overflow(n, f, &n)) return -1;
  return n;
}

// True when the byte ranges [a, a + an) and [b, b + bn) share a byte.
inline bool overlapping(const void* a, int64_t an, const void* b, int64_t bn) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return an > 0 && bn > 0 && pa < pb + uint64_t(bn) && pb < pa + uint64_t(an);
}

// A failed comparison: lhs must have stood in relation op to rhs.
inline int compare_fail(Context* ctx, const char* file, int line, const std::string& lhs,
                        const char* op, const std::string& rhs) {
  quarn::ryx::api::_log_compare_fail(ctx, file, line, lhs, op, rhs);
  return quarn::ryx::api::INVALID_PARAM;
}

// Trace argument that stands for the size of the context's L3 allocator,
// printed as "l3_size=<bytes>" so a reader can tell it from the positional
// arguments before it.
struct L3Size {};
inline constexpr L3Size l3_size{};

// Decimal texts of the values' own types, as the reports print them.
inline std::string text(long v) { return std::to_string(v); }
inline std::string text(long long v) { return std::to_string(v); }
inline std::string text(unsigned long v) { return std::to_string(v); }
inline std::string text(int v) { return std::to_string(v); }
inline std::string text(const char* s) { return s; }
// A float as "%f" prints it (six decimals), as the reports of value limits give it.
inline std::string fixed_text(double v) {
  char buf[512];  // the largest float takes 46 characters
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// A scratch allocation that gave null.
template <class T>
int null_scratch(Context* ctx, const char* file, int line, T* p) {
  quarn::ryx::api::_log_compare_fail(ctx, file, line, quarn::ryx::api::__wrapper_tostring(p), "!=",
                                     "nullptr");
  return quarn::ryx::api::NO_ENOUGH_WORKSPACE;
}

// Runs one path of an operator. Host scratch that the process cannot hold
// (a size past the allocator's limit, or memory exhausted) ends the call with
// NO_ENOUGH_WORKSPACE and a report of the failed allocation at `line`: no
// exception leaves an operator's int interface.
template <class F>
int guarded(Context* ctx, const char* file, int line, F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {  // bad_array_new_length included
  } catch (const std::length_error&) {
  }
  try {
    return null_scratch(ctx, file, line, static_cast<float*>(nullptr));
  } catch (...) {  // not even the report's text could be made
    return quarn::ryx::api::NO_ENOUGH_WORKSPACE;
  }
}

class Call {
 public:
  Call(Context* ctx, const char* file) : ctx_(ctx), file_(file), guard_(ctx, "INFRA") {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Context* ctx() const { return ctx_; }
  const char* file() const { return file_; }
  ContextStackGuard& guard() { return guard_; }
  quarn::ryx::api::function_info& info() { return guard_._info; }

  // Trace header, one text per argument, emit; each step only while tracing is on.
  template <class... Types, class... Args>
  void trace(const char* op, const Args&... args) {
    using quarn::ryx::api::tracing_on;
    if (!tracing_on(ctx_)) return;
    guard_.profile(op);
    info()._op_name = op;
    (info()._type_names.emplace_back(type_name<Types>()), ...);
    (add(args), ...);
    if (tracing_on(ctx_)) guard_.trace();
  }

  // The same for a template whose arguments include values: the operator
  // gives every type string itself (values printed with "%d").
  template <class... Args>
  void trace_as(const char* op, std::initializer_list<std::string> type_names,
                const Args&... args) {
    using quarn::ryx::api::tracing_on;
    if (!tracing_on(ctx_)) return;
    guard_.profile(op);
    info()._op_name = op;
    for (const std::string& t : type_names) info()._type_names.push_back(t);
    (add(args), ...);
    if (tracing_on(ctx_)) guard_.trace();
  }

  // One more trace text, for arguments whose form an operator chooses itself.
  template <class A>
  void add(const A& a) {
    if (!quarn::ryx::api::tracing_on(ctx_)) return;
    auto& params = info()._params;
    using U = std::remove_cv_t<A>;
    if constexpr (std::is_same_v<U, L3Size>) {
      params.push_back("l3_size=" + std::to_string(static_cast<unsigned long>(ctx_->_l3_mgr._size)));
    } else if constexpr (std::is_pointer_v<U>) {
      using E = std::remove_cv_t<std::remove_pointer_t<U>>;
      if constexpr (std::is_same_v<E, char>)
        info().add_param<char>(ctx_, const_cast<char*>(a));
      else
        info().add_param<E>(ctx_, const_cast<E*>(a));
    } else if constexpr (std::is_same_v<U, bool>) {
      params.emplace_back(a ? "true" : "false");
    } else if constexpr (std::is_same_v<U, float>) {
      params.push_back(quarn::ryx::api::rydnn_param_to_str<float>(ctx_, a));
    } else if constexpr (std::is_same_v<U, double>) {
      params.push_back(format("%f", a));
    } else if constexpr (std::is_same_v<U, float16> || std::is_same_v<U, bfloat16>) {
      params.push_back(format("%f", double(float(a))));
    } else if constexpr (std::is_integral_v<U> && sizeof(U) == 8 && std::is_signed_v<U>) {
      params.push_back(std::to_string(static_cast<long>(a)));
    } else if constexpr (std::is_integral_v<U> && sizeof(U) == 8) {
      params.push_back(std::to_string(static_cast<unsigned long>(a)));
    } else if constexpr (std::is_integral_v<U>) {
      params.push_back(std::to_string(static_cast<int>(a)));
    } else if constexpr (std::is_same_v<U, std::string>) {
      info().add_param<std::string>(ctx_, a);
    } else if constexpr (std::is_same_v<U, std::vector<long>>) {
      params.push_back(quarn::ryx::api::rydnn_param_to_str<long>(ctx_, a));
    } else if constexpr (std::is_same_v<U, quarn::ryx::api::VectorParam<int>> ||
                         std::is_same_v<U, quarn::ryx::api::VectorParam<long>>) {
      params.push_back(quarn::ryx::api::rydnn_param_to_str(ctx_, a));
    } else {
      static_assert(sizeof(U) == 0, "no trace text for this argument type");
    }
  }

  // The region of a tensor the operator reads (in) or writes (out).
  template <class T>
  int in(const char* name, const T* p, int64_t n, int line) {
    return region<T>(true, name, p, n, line);
  }
  template <class T>
  int out(const char* name, const T* p, int64_t n, int line) {
    return region<T>(false, name, p, n, line);
  }

  template <class T>
  int region(bool is_input, const char* name, const T* p, int64_t n, int line) {
    using namespace quarn::ryx::api;
    using E = std::remove_cv_t<T>;
    const bool with_detail =
        tracing_on(ctx_) ? true : api_infrastructure::should_check_precision(ctx_, info()._op_name);
    if (!with_detail) {
      // Nothing is recorded but the region's (empty) name: the test runs on
      // a region this thread keeps, whose one-extent shape and strides are
      // reused, where a fresh region cost four heap calls per argument on
      // every operator call (a decoding step's cache write checks five).
      memory_region& r = plain_region();
      r.ptr = p;
      r.shape[0] = n;
      r.strides[0] = 1;
      r.is_input = is_input;
      if (!r.is_valid<E>(ctx_)) {
        _log_invalid_memory(ctx_, r);
        return INVALID_PARAM;
      }
      _log_memory(guard_, ctx_, r);
      return SUCCESS;
    }
    const int level = debug_checksum_level(ctx_);
    memory_region r(is_input, p, n, level);
    const int opcount = _get_ctx_opcount(ctx_);
    const bool acc = _get_checksum_accelerate_flag(ctx_);
    r.init_detail<E>(with_detail, opcount, file_, line, name, acc, nullptr);
    if (!r.is_valid<E>(ctx_)) {
      _log_invalid_memory(ctx_, r);
      return INVALID_PARAM;
    }
    _log_memory(guard_, ctx_, r);
    if (api_infrastructure::should_check_precision(ctx_, info()._op_name))
      guard_._regions.emplace(name, r);
    return SUCCESS;
  }

  // An output must not share a byte with an input it reads (or, for two
  // outputs, with the other one): the work would read what it has already
  // written, and on the device in no fixed order. Counts are elements of the
  // regions already checked, so the byte sizes fit 64 bits.
  template <class A, class B>
  int apart(int line, const char* a_name, const A* a, int64_t a_n, const char* b_name, const B* b,
            int64_t b_n) {
    if (!overlapping(a, a_n * int64_t(sizeof(A)), b, b_n * int64_t(sizeof(B)))) return 0;
    return fail(line, a_name, "does not overlap", b_name);
  }
  // The same, with the buffer itself allowed: an output that is its input
  // element for element, or lies apart from it.
  template <class A, class B>
  int same_or_apart(int line, const char* a_name, const A* a, int64_t a_n, const char* b_name,
                    const B* b, int64_t b_n) {
    if (static_cast<const void*>(a) == static_cast<const void*>(b)) return 0;
    return apart(line, a_name, a, a_n, b_name, b, b_n);
  }

  // A tensor whose extent follows from an index array the call does not read
  // itself: its first element must still pass the region test, which refuses
  // a null pointer everywhere and memory outside the device on a device
  // context. Nothing is recorded for it when it passes.
  template <class T>
  int first_element(bool is_input, const char* name, const T* p, int line) {
    using namespace quarn::ryx::api;
    using E = std::remove_cv_t<T>;
    memory_region r(is_input, p, 1, debug_checksum_level(ctx_));
    if (r.is_valid<E>(ctx_)) return SUCCESS;
    r.init_detail<E>(true, _get_ctx_opcount(ctx_), file_, line, name,
                     _get_checksum_accelerate_flag(ctx_), nullptr);
    _log_invalid_memory(ctx_, r);
    return INVALID_PARAM;
  }

  // A failed comparison: lhs must have stood in relation op to rhs.
  int fail(int line, const std::string& lhs, const char* op, const std::string& rhs) {
    return compare_fail(ctx_, file_, line, lhs, op, rhs);
  }
  int invalid_shape(int line, const std::vector<long>& shape) {
    quarn::ryx::api::_log_invalid_shape(ctx_, file_, line, shape);
    return quarn::ryx::api::INVALID_PARAM;
  }
  int invalid_shape(int line, std::initializer_list<long> shape) {
    quarn::ryx::api::_log_invalid_shape(ctx_, file_, line, shape);
    return quarn::ryx::api::INVALID_PARAM;
  }
  int unimplemented(int line) {
    quarn::ryx::api::_log_unimplement(ctx_, file_, line);
    return quarn::ryx::api::NOT_IMPLEMENT;
  }

  // CPU: host path; RYX3: device path; anything else is not implemented.
  // Either path's host allocations that fail end the call with
  // NO_ENOUGH_WORKSPACE, reported at the same line.
  template <class Cpu, class Ryx3>
  int dispatch(int unimplemented_line, Cpu&& cpu, Ryx3&& ryx3) {
    switch (ctx_->_dev.type_) {
      case quarn::ryx::api::CPU: return guarded(ctx_, file_, unimplemented_line, cpu);
      case quarn::ryx::api::RYX3: return guarded(ctx_, file_, unimplemented_line, ryx3);
      default: return unimplemented(unimplemented_line);
    }
  }

  // RYX2 and RYX3 share the device path.
  template <class Cpu, class Dev>
  int dispatch_ryx2or3(int unimplemented_line, Cpu&& cpu, Dev&& dev) {
    switch (ctx_->_dev.type_) {
      case quarn::ryx::api::CPU: return guarded(ctx_, file_, unimplemented_line, cpu);
      case quarn::ryx::api::RYX2:
      case quarn::ryx::api::RYX3: return guarded(ctx_, file_, unimplemented_line, dev);
      default: return unimplemented(unimplemented_line);
    }
  }

 private:
  // The region the plain checks reuse: shape {n}, strides {1}, level 0, no
  // detail. Nothing it calls checks a region itself.
  static quarn::ryx::api::memory_region& plain_region() {
    thread_local quarn::ryx::api::memory_region r(true, nullptr, 1, 0);
    return r;
  }

  template <class V>
  static std::string format(const char* f, V v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
  }

  Context* ctx_;
  const char* file_;
  ContextStackGuard guard_;
};

// Reports of a device path, which has the context and the file but no Call.

// A nested operator's non-zero status, passed on unchanged.
inline int nested_failed(Context* ctx, const char* file, int line, int status) {
  quarn::ryx::api::_log_compare_fail(ctx, file, line, std::to_string(status), "==", "SUCCESS");
  return status;
}
#define INFER_OPS_NESTED(ctx, file, line, expr)                                  \
  do {                                                                            \
    if (const int nested_status_ = (expr); nested_status_ != 0)                   \
      return ::infer_ops::fw::nested_failed((ctx), (file), (line), nested_status_); \
  } while (0)


}  // namespace infer_ops::fw
