// The typed, shaped handle on device memory that every block receives and
// creates. A Tensor is a small record around a raw address: the element type,
// the shape (dense, row-major, outermost first) and two optional companion
// float buffers of quantised data (a max buffer and a per-channel scale
// buffer, one float per row of the outermost dimension).
//
// Ownership, by how the tensor was made:
//   view      (the view constructors, view(), ref())  borrows the caller's memory
//   scratch   (the guard constructor)                 borrows from its RuntimeGuard,
//                                                     released when the guard ends
//   lazy      (lazy_malloc, reset_lazy)               owns its blocks (ryx_malloc)
//   empty     (Tensor(), reset(), a moved-from one)   holds nothing
// Only a lazily allocated tensor frees anything. Lazy allocation is meant for
// tensors that borrow nothing (a named tensor, or a view of a null pointer):
// afterwards the destructor frees every buffer the tensor holds. A lazily
// allocated tensor must not be the target of a move assignment while it owns
// memory, since the assignment overwrites its pointers.
//
// Scratch lifetime. A scratch tensor's memory lives until its guard ends, with
// two exceptions that come from the allocators being stacks: a block handed
// out by an outer guard while an inner guard lives (the two-argument alloc)
// lies above the inner guard's mark and goes when the inner guard ends, and a
// block handed out while an operator's own ctx_guard lives goes when that
// operator returns. Scratch that must outlive an operator call is therefore
// made before the call. Destroying a scratch tensor (also while an exception
// unwinds) releases nothing.
//
// Blocks build their intermediate results as
//   Tensor t;  t = Tensor(guard, DT_FLOAT16, {m, n}, false, false, L3, "t");
// and read use_l3_ (not alloc_type_) to learn where the data went: a move
// assignment keeps the target's own guard record and memory kind.
//
// Failures. Every broken precondition is a check (core/check.h): the typed
// accessors, reshape, the named and scratch constructors and the lazy
// allocation throw std::runtime_error naming this header or the tensor
// source and the line of the check. A scratch tensor whose allocation failed
// is built without error and holds a null data pointer; the operator it is
// handed to refuses it, and the block's check of that status throws.
//
// Sizes. Element counts and byte counts are multiplied with overflow checks:
// a shape whose size does not fit gives no memory, never a short block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/check.h"
#include "core/types.h"
#include "framework/elem_types.h"
#include "framework/float16.h"
#include "ryxapi/context.h"

namespace quarn::ryx::dmtblock {

// The DataType of a scalar type (int4_t is the operator framework's tag of
// packed 4-bit integers); given for exactly these eight types, in this
// order (not the numeric order of DataType). The typed accessors and the lazy
// allocation test a tensor's element type against it.
template <typename T>
struct DataTypeToEnum;

template <>
struct DataTypeToEnum<float> {
  static constexpr DataType value = DT_FLOAT;
};
template <>
struct DataTypeToEnum<signed char> {
  static constexpr DataType value = DT_INT8;
};
template <>
struct DataTypeToEnum<int4_t> {
  static constexpr DataType value = DT_INT4;
};
template <>
struct DataTypeToEnum<short> {
  static constexpr DataType value = DT_INT16;
};
template <>
struct DataTypeToEnum<int> {
  static constexpr DataType value = DT_INT32;
};
template <>
struct DataTypeToEnum<long> {
  static constexpr DataType value = DT_INT64;
};
template <>
struct DataTypeToEnum<float16> {
  static constexpr DataType value = DT_FLOAT16;
};
template <>
struct DataTypeToEnum<bfloat16> {
  static constexpr DataType value = DT_BFLOAT16;
};

class Tensor;

// Writes "RYX_DATA_FLOAT16", "RYX_DATA_INT64", "RYX_DATA_FLOAT" or "unknown
// dtype" and a line end to standard output (a debugging aid).
DMT_EXPORT void print_tensor_type(const Tensor* t);

class DMT_EXPORT Tensor {
 public:
  // Empty: no data, DT_INVALID, an empty shape, frees nothing; the usual
  // target of a move assignment.
  Tensor();

  // Views of caller memory. Nothing is tested; a null src_data is accepted.
  // The view borrows the data and the companion buffers it is given and
  // keeps no guard, no name and the memory kind GM.
  Tensor(void* src_data, const DataType& data_type, const std::vector<int64_t>& shape);
  Tensor(void* src_data, float* max_data, const DataType& data_type, const std::vector<int64_t>& shape);
  Tensor(void* src_data, float* max_data, float* pc_scale, const DataType& data_type,
         const std::vector<int64_t>& shape);

  // A named tensor without memory and with an empty shape, for the lazy
  // allocation. data_type must not be DT_INVALID.
  Tensor(const DataType& data_type, std::string name);

  // A scratch tensor on block_guard (which must be the innermost live guard
  // of its manager, or std::domain_error propagates). The data comes from
  // alloc_type's memory (L3 falls back to global memory), the max buffer (64
  // floats) and the per-channel scales (shape[0] floats; the shape must then
  // have a dimension) from global memory. A shape with a zero or negative
  // dimension, or whose element count does not fit in 64 bits, gets no memory
  // at all; a failed allocation leaves the data pointer null.
  Tensor(RuntimeGuard* block_guard, const DataType& data_type, const std::vector<int64_t>& shape,
         bool required_max, bool required_scale, AllocType alloc_type, std::string name);

  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  // Both take the handle and leave the source empty (reset()). Assignment
  // keeps the target's own guard, memory kind and lazy size, and releases
  // nothing the target owned before.
  Tensor(Tensor&& tensor);
  Tensor& operator=(Tensor&& tensor);
  // Frees the data, max and scale buffers when the tensor owns them (lazy
  // allocation), each with ryx_free; every other tensor frees nothing. A
  // tensor that was lazily allocated while it borrowed a buffer would free
  // the borrowed buffer here: see the ownership rules above.
  ~Tensor();

  void* raw_data();
  std::string name() const;
  DataType dtype() const;
  const std::vector<int64_t>& shape() const;
  const std::vector<int64_t>& get_dims() const;
  // The product of the shape (1 for an empty shape); -1 when it does not fit
  // in 64 bits.
  int64_t numel() const;
  // Element `index` of the shape; std::out_of_range outside it.
  int64_t get_dim(int index) const;
  // The companion buffers: per-channel scales (one float per row of the
  // outermost dimension) and the max buffer of quantised data.
  float* perchannel_scale() const;
  float* max_data();
  const float* max_data() const;

  // Takes a shape of the same count, no extent negative (checked); nothing else.
  void reshape(const std::vector<int64_t>& shape);
  // The same memory and companions under another shape, as a view; the
  // element count is not compared.
  Tensor view(const std::vector<int64_t>& new_shape);
  // A view of the whole tensor.
  Tensor ref();
  // Forgets the handle without freeing anything.
  void reset();

  // Typed access: the element type must be T's (checked); the pointer is not,
  // so a view of a null pointer gives null. The blocks use data<T>() with
  // float, float16, bfloat16, int8_t, int32_t and int64_t, the const form
  // also with int16_t and int4_t, and mutable_data<T>() with float, float16,
  // bfloat16 and int8_t.
  template <typename T>
  DMT_HIDDEN T* mutable_data();
  template <typename T>
  DMT_HIDDEN const T* data() const;
  template <typename T>
  DMT_HIDDEN T* data();
  // The data pointer as T* without the element-type test.
  template <typename T>
  DMT_HIDDEN T* unsafe_data();
  template <typename T>
  DMT_HIDDEN const T* unsafe_data() const;

  // Owned device memory for the current shape (a named tensor's empty shape
  // counts one element), once; with a max buffer of 64 elements of T (its
  // size in bytes depends on T: 64 bytes for int8_t, 256 for float). The
  // tensor takes T's element type when it has none, and must have T's
  // otherwise. The scale buffer is left as it is.
  // Instantiated for int8_t, int16_t, int64_t, float16 and float.
  template <typename T>
  T* lazy_malloc(bool required_max);
  // Takes `shape` (an empty one keeps the current shape) and grows the owned
  // block when the new size exceeds it; the contents do not survive a growth,
  // and a smaller shape reuses the block. A max buffer is made or dropped
  // only when the block grows. The current shape must not hold a zero
  // dimension. Instantiated for int16_t, int64_t, float16 and float.
  template <typename T>
  void reset_lazy(const std::vector<int64_t>& shape, bool required_max);

  // Writes the values to standard output after the context's stream has
  // finished; `max_print` values from each end (all of a 1-D tensor when 0 or
  // less). A tensor of rank 2 or more prints the first rows (at most 5) of
  // its first matrix. The element type must be DT_INT32. Only T = int exists.
  template <typename T>
  void print(quarn::ryx::api::Context* ctx, const std::string& tensor_name, int max_print) const;

 private:
  // The product of `shape`, or -1 when it overflows.
  static int64_t count_elements(const std::vector<int64_t>& shape);

  static const int64_t MAXPTR_N = 64;  // entries of a max buffer

  // The guard that served a scratch tensor (only recorded); null otherwise.
  const RuntimeGuard* block_guard_ = nullptr;
  // First element: device memory, or host memory on a CPU context.
  void* xdata_ = nullptr;
  DataType data_type_ = DT_INVALID;
  std::vector<int64_t> shape_;
  // The memory kind a scratch tensor asked for; GM for every other tensor.
  AllocType alloc_type_ = GM;
  // true: frees nothing; false: the destructor frees the three buffers.
  bool is_proxy_ = true;
  std::string name_;
  // A scratch tensor's data lies in on-chip L3.
  bool use_l3_ = false;
  float* pc_scale_ = nullptr;
  float* max_val_ = nullptr;
  // Bytes of the data block the tensor owns (0: none).
  int64_t space_ = 0;
  // Bytes the current shape needs for the lazily allocated element type.
  int64_t memory_size_ = 0;
};

inline int64_t Tensor::count_elements(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (__builtin_mul_overflow(n, d, &n)) return -1;
  }
  return n;
}

inline void* Tensor::raw_data() { return xdata_; }
inline std::string Tensor::name() const { return name_; }
inline DataType Tensor::dtype() const { return data_type_; }
inline const std::vector<int64_t>& Tensor::shape() const { return shape_; }
inline const std::vector<int64_t>& Tensor::get_dims() const { return shape_; }
inline int64_t Tensor::numel() const { return count_elements(shape_); }
inline int64_t Tensor::get_dim(int index) const { return shape_.at(index); }
inline float* Tensor::perchannel_scale() const { return pc_scale_; }
inline float* Tensor::max_data() { return max_val_; }
inline const float* Tensor::max_data() const { return max_val_; }

template <typename T>
T* Tensor::mutable_data() {
  check(data_type_ == DataTypeToEnum<T>::value, __FILE__, __LINE__);
  return static_cast<T*>(xdata_);
}

template <typename T>
const T* Tensor::data() const {
  check(data_type_ == DataTypeToEnum<T>::value, __FILE__, __LINE__);
  return static_cast<const T*>(xdata_);
}

template <typename T>
T* Tensor::data() {
  check(data_type_ == DataTypeToEnum<T>::value, __FILE__, __LINE__);
  return static_cast<T*>(xdata_);
}

// The instantiations the library defines (and exports); no other exists, and
// no other translation unit instantiates these members itself.
extern template signed char* Tensor::lazy_malloc<signed char>(bool);
extern template short* Tensor::lazy_malloc<short>(bool);
extern template long* Tensor::lazy_malloc<long>(bool);
extern template float16* Tensor::lazy_malloc<float16>(bool);
extern template float* Tensor::lazy_malloc<float>(bool);
extern template void Tensor::reset_lazy<short>(const std::vector<int64_t>&, bool);
extern template void Tensor::reset_lazy<long>(const std::vector<int64_t>&, bool);
extern template void Tensor::reset_lazy<float16>(const std::vector<int64_t>&, bool);
extern template void Tensor::reset_lazy<float>(const std::vector<int64_t>&, bool);
extern template void Tensor::print<int>(quarn::ryx::api::Context*, const std::string&, int) const;

// unsafe_data serves code that reinterprets a buffer on purpose (packed
// weights read as bytes, 16-bit data moved as another 16-bit type); it skips
// only the element-type test.
template <typename T>
T* Tensor::unsafe_data() {
  return static_cast<T*>(xdata_);
}

template <typename T>
const T* Tensor::unsafe_data() const {
  return static_cast<const T*>(xdata_);
}

// reshape keeps the tensor and its buffers and checks that the element
// count stays the same (two shapes whose counts overflow count alike, as -1);
// view makes a second handle on the same memory and checks nothing, so a
// block may look at a buffer under a shape of another size (a part of it, or
// a larger buffer it knows to be there). Neither touches the data, the
// element type or the companion buffers, and neither allocates.
inline void Tensor::reshape(const std::vector<int64_t>& shape) {
  check(numel() == count_elements(shape) && dims_non_negative(shape), __FILE__, __LINE__);
  shape_ = shape;
}

}  // namespace quarn::ryx::dmtblock
