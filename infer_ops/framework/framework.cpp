// The framework's exported template instances.
#include "framework.h"

namespace quarn::ryx::api {

// Gives back a copy of the descriptor whose ryx pointer the device can use, leaving this one
// unchanged. No status is returned: on a device context a null ryx in the result is the sign of
// failure, so callers must test it, while on a CPU context null is the normal outcome.
template <typename T>
VectorParam<T> VectorParam<T>::to_ryx(ctx_guard& guard) const {
  VectorParam<T> result{cpu, len, ryx};
  // Data that already has a device address is passed through, with no second allocation or copy.
  if (ryx != nullptr) return result;
  Context* ctx = guard._ctx;
  if (ctx->_dev.type_ == CPU) return result;
  size_t bytes;
  // A negative length or a byte count past size_t stops here with ryx still null. Unchecked, 2^61
  // longs of 8 bytes would wrap to a request for 0 bytes.
  if (len < 0 || __builtin_mul_overflow(size_t(len), sizeof(T), &bytes)) return result;
  // The guard's own allocation hook, when set, takes precedence over the context's global-memory
  // manager.
  void* p = guard.overload_alloc_gm ? guard.overload_alloc_gm(bytes)
                                    : ctx->_gm_mgr.alloc(ctx->impl, bytes, ctx->ryx_stream);
  result.ryx = static_cast<T*>(p);
  if (p == nullptr) return result;
  // A failed copy clears the pointer, so the caller never gets device memory without the host's
  // contents.
  if (do_host2device(ctx, cpu, p, int64_t(bytes)) != 0) result.ryx = nullptr;
  return result;
}

// The body of to_ryx is in this source file, so a further element type needs its own instance here
// to link from elsewhere.
template INFER_OPS_EXPORT VectorParam<int> VectorParam<int>::to_ryx(ctx_guard&) const;
template INFER_OPS_EXPORT VectorParam<long> VectorParam<long>::to_ryx(ctx_guard&) const;

template INFER_OPS_EXPORT int* ctx_guard::alloc<int>(size_t);
// T appears only in the return type, so callers must name it, as in alloc_cpu<float>(n).
#define INFER_OPS_ALLOC_CPU(T) template INFER_OPS_EXPORT T* ctx_guard::alloc_cpu<T>(size_t);
INFER_OPS_ALLOC_CPU(float)
INFER_OPS_ALLOC_CPU(float16)
INFER_OPS_ALLOC_CPU(bfloat16)
INFER_OPS_ALLOC_CPU(int)
INFER_OPS_ALLOC_CPU(unsigned int)
INFER_OPS_ALLOC_CPU(long)
INFER_OPS_ALLOC_CPU(bool)

#define INFER_OPS_POINTER_INSTANCES(T)                                              \
  template INFER_OPS_EXPORT void function_info::add_param<T>(Context*, T*);          \
  template INFER_OPS_EXPORT void memory_region::init_detail<T>(                      \
      bool, int, const char*, int, const char*, bool, const int*);                   \
  template INFER_OPS_EXPORT bool memory_region::is_valid<T>(Context*);

INFER_OPS_POINTER_INSTANCES(float)
INFER_OPS_POINTER_INSTANCES(float16)
INFER_OPS_POINTER_INSTANCES(bfloat16)
INFER_OPS_POINTER_INSTANCES(int)
INFER_OPS_POINTER_INSTANCES(bool)
INFER_OPS_POINTER_INSTANCES(signed char)
INFER_OPS_POINTER_INSTANCES(short)
INFER_OPS_POINTER_INSTANCES(long)
INFER_OPS_POINTER_INSTANCES(unsigned char)
INFER_OPS_POINTER_INSTANCES(double)
INFER_OPS_POINTER_INSTANCES(long long)
INFER_OPS_POINTER_INSTANCES(int4_t)

template INFER_OPS_EXPORT void function_info::add_param<float>(Context*, std::vector<float*>);
// The parameter list picks the overload that takes a vector of pointers, apart from the
// single-pointer instances above.
template INFER_OPS_EXPORT void function_info::add_param<float16>(Context*, std::vector<float16*>);
template INFER_OPS_EXPORT void function_info::add_param<bfloat16>(Context*, std::vector<bfloat16*>);
template INFER_OPS_EXPORT void function_info::add_param<signed char>(Context*,
                                                                     std::vector<signed char*>);
template INFER_OPS_EXPORT void function_info::add_param<std::string>(Context*, std::string);

// Call::add uses these four for index vectors, floats and VectorParam arguments.
template INFER_OPS_EXPORT std::string rydnn_param_to_str<long>(Context*, const std::vector<long>&);
template INFER_OPS_EXPORT std::string rydnn_param_to_str<float>(Context*, float);
template INFER_OPS_EXPORT std::string rydnn_param_to_str<int>(Context*, VectorParam<int>);
template INFER_OPS_EXPORT std::string rydnn_param_to_str<long>(Context*, VectorParam<long>);

// A const pointer deduces const T, which is a separate symbol, so both forms are instantiated.
#define INFER_OPS_TOSTRING(T)                                         \
  template INFER_OPS_EXPORT std::string __wrapper_tostring<T>(T*);    \
  template INFER_OPS_EXPORT std::string __wrapper_tostring<const T>(const T*);
INFER_OPS_TOSTRING(float)
INFER_OPS_TOSTRING(float16)
INFER_OPS_TOSTRING(bfloat16)
INFER_OPS_TOSTRING(int)
INFER_OPS_TOSTRING(signed char)
INFER_OPS_TOSTRING(short)
INFER_OPS_TOSTRING(long)
INFER_OPS_TOSTRING(unsigned char)
INFER_OPS_TOSTRING(bool)
template INFER_OPS_EXPORT std::string __wrapper_tostring<unsigned int>(unsigned int*);

}  // namespace quarn::ryx::api
