#include "core/tensor.h"

#include <cstring>
#include <iostream>
#include <type_traits>
#include <vector>

#include "ryx/runtime.h"

namespace quarn::ryx::dmtblock {

using quarn::ryx::api::Context;

Tensor::Tensor() = default;

Tensor::Tensor(RuntimeGuard* block_guard, const DataType& data_type, const std::vector<int64_t>& shape,
               bool required_max, bool required_scale, AllocType alloc_type, std::string name)
    : block_guard_(block_guard),
      data_type_(data_type),
      shape_(shape),
      alloc_type_(alloc_type),
      name_(std::move(name)) {
  check(data_type_ != DT_INVALID, __FILE__, __LINE__);
  check(block_guard_ != nullptr, __FILE__, __LINE__);
  check(!(required_scale && shape_.empty()), __FILE__, __LINE__);  // one scale per row of shape[0]
  // No memory at all for a zero or negative dimension or an overflowing count.
  const int64_t n = numel();
  for (int64_t d : shape_) if (d < 0) return;
  if (n <= 0) return;
  xdata_ = block_guard->alloc(data_type_, size_t(n), alloc_type_, &use_l3_);
  if (xdata_ == nullptr) xdata_ = block_guard->alloc(data_type_, size_t(n), GM, &use_l3_);
  if (required_max) max_val_ = static_cast<float*>(block_guard->alloc(DT_FLOAT, MAXPTR_N));
  if (required_scale) pc_scale_ = static_cast<float*>(block_guard->alloc(DT_FLOAT, size_t(shape_[0])));
}

// A named tensor holds no memory until its lazy allocation, which gives it
// its shape too (reset_lazy) or allocates the one element of its empty shape
// (lazy_malloc). Its element type is fixed here, so the lazy allocation of
// another type is refused.
Tensor::Tensor(const DataType& data_type, std::string name)
    : data_type_(data_type), name_(std::move(name)) {
  check(data_type_ != DT_INVALID, __FILE__, __LINE__);
}

Tensor::Tensor(void* src_data, const DataType& data_type, const std::vector<int64_t>& shape)
    : xdata_(src_data), data_type_(data_type), shape_(shape) {}

Tensor::Tensor(void* src_data, float* max_data, const DataType& data_type, const std::vector<int64_t>& shape)
    : xdata_(src_data), data_type_(data_type), shape_(shape), max_val_(max_data) {}

Tensor::Tensor(void* src_data, float* max_data, float* pc_scale, const DataType& data_type,
               const std::vector<int64_t>& shape)
    : xdata_(src_data), data_type_(data_type), shape_(shape), pc_scale_(pc_scale), max_val_(max_data) {}

Tensor::Tensor(Tensor&& tensor) { *this = std::move(tensor); }

Tensor& Tensor::operator=(Tensor&& tensor) {
  if (&tensor == this) return *this;
  xdata_ = tensor.xdata_;
  data_type_ = tensor.data_type_;
  shape_ = tensor.shape_;
  use_l3_ = tensor.use_l3_;
  is_proxy_ = tensor.is_proxy_;
  name_ = tensor.name_;
  pc_scale_ = tensor.pc_scale_;
  max_val_ = tensor.max_val_;
  space_ = tensor.space_;
  tensor.reset();
  return *this;
}

namespace {

// Bytes of n elements of T, or -1 when n is negative or the product
// overflows; such a size is never asked of the allocator.
template <typename T>
int64_t lazy_bytes(int64_t n) {
  int64_t bytes;
  return n < 0 || __builtin_mul_overflow(n, int64_t(sizeof(T)), &bytes) ? -1 : bytes;
}
}  // namespace

template <typename T>
T* Tensor::lazy_malloc(bool required_max) {
  check(numel() != 0, __FILE__, __LINE__);
  memory_size_ = lazy_bytes<T>(numel());
  check(space_ == 0, __FILE__, __LINE__);
  if (data_type_ == DT_INVALID) data_type_ = DataTypeToEnum<T>::value;
  // A tensor that has an element type can only be allocated for that type.
  check(data_type_ == DataTypeToEnum<T>::value, __FILE__, __LINE__);
  is_proxy_ = false;
  xdata_ = nullptr;
  // The allocator's status is not needed: the pointer tells. A size that
  // does not fit is not asked for, so the data pointer stays null.
  if (memory_size_ >= 0) ryx_malloc(&xdata_, size_t(memory_size_), 0);
  max_val_ = nullptr;
  if (required_max) {
    // 64 elements of T, not 64 floats: 64 bytes for int8_t, 512 for int64_t.
    // Its status is not looked at either.
    ryx_malloc(reinterpret_cast<void**>(&max_val_), MAXPTR_N * sizeof(T), 0);
  }
  // The tensor owns what it got even when a check below throws.

  check(xdata_ != nullptr, __FILE__, __LINE__);
  // The max buffer is checked after the data, so a failure names the data.
  if (required_max) check(max_val_ != nullptr, __FILE__, __LINE__);
  space_ = memory_size_;
  return static_cast<T*>(xdata_);
}


template <typename T>
void Tensor::reset_lazy(const std::vector<int64_t>& shape, bool required_max) {
  check(numel() != 0, __FILE__, __LINE__);
  if (!shape.empty()) {
    const int64_t bytes = lazy_bytes<T>(count_elements(shape));  // -1: refused before it is taken
    check(bytes >= 0, __FILE__, __LINE__);
    shape_ = shape;
    memory_size_ = bytes;
  }
  is_proxy_ = false;
  if (data_type_ == DT_INVALID) data_type_ = DataTypeToEnum<T>::value;
  check(data_type_ == DataTypeToEnum<T>::value, __FILE__, __LINE__);
  if (space_ < memory_size_) {
    if (xdata_ != nullptr) {
      ryx_free(xdata_);
      xdata_ = nullptr;
    }
    int status;
    if (max_val_ == nullptr) {
      status = ryx_malloc(&xdata_, size_t(memory_size_), 0);
      if (required_max) status |= ryx_malloc(reinterpret_cast<void**>(&max_val_), MAXPTR_N * sizeof(T), 0);
    } else if (required_max) {
      status = ryx_malloc(&xdata_, size_t(memory_size_), 0);
    } else {
      // The block grows without a max buffer: the old one goes.
      ryx_free(max_val_);
      max_val_ = nullptr;
      status = ryx_malloc(&xdata_, size_t(memory_size_), 0);
    }
    // The old contents are not carried over into the new block.
    // Both statuses count; a failed block leaves its pointer null.
    check(status == 0, __FILE__, __LINE__);
    space_ = memory_size_;
  }
  // Without growth no max buffer is added.
  check(xdata_ != nullptr, __FILE__, __LINE__);

  if (required_max) check(max_val_ != nullptr, __FILE__, __LINE__);
}

template signed char* Tensor::lazy_malloc<signed char>(bool);
template short* Tensor::lazy_malloc<short>(bool);
template long* Tensor::lazy_malloc<long>(bool);
template float16* Tensor::lazy_malloc<float16>(bool);
template float* Tensor::lazy_malloc<float>(bool);
template void Tensor::reset_lazy<short>(const std::vector<int64_t>&, bool);
template void Tensor::reset_lazy<long>(const std::vector<int64_t>&, bool);
template void Tensor::reset_lazy<float16>(const std::vector<int64_t>&, bool);
template void Tensor::reset_lazy<float>(const std::vector<int64_t>&, bool);

Tensor::~Tensor() {
  if (!is_proxy_) {
    if (xdata_ != nullptr) ryx_free(xdata_);
    if (max_val_ != nullptr) ryx_free(max_val_);
    if (pc_scale_ != nullptr) ryx_free(pc_scale_);
  }
  xdata_ = nullptr;
  max_val_ = nullptr;
  pc_scale_ = nullptr;
}

Tensor Tensor::view(const std::vector<int64_t>& new_shape) {
  return Tensor(xdata_, max_val_, pc_scale_, data_type_, new_shape);
}

Tensor Tensor::ref() { return Tensor(xdata_, max_val_, pc_scale_, data_type_, shape_); }

void Tensor::reset() {
  xdata_ = nullptr;
  data_type_ = DT_INVALID;
  shape_.clear();
  use_l3_ = false;
  is_proxy_ = false;
  name_.clear();
  pc_scale_ = nullptr;
  max_val_ = nullptr;
  space_ = 0;
}

template <typename T>
void Tensor::print(Context* ctx, const std::string& tensor_name, int max_print) const {
  static_assert(std::is_same_v<T, int>, "only 32-bit integer tensors are printed");
  const int64_t count = numel();
  const int64_t n = count > 0 ? count : 0;
  std::vector<int32_t> host(size_t(n), 0);
  ryx_wait(ctx->ryx_stream);  // queued writes of the tensor first
  const int* src = data<int>();
  if (n > 0) {
    if (ctx->_dev.type_ == quarn::ryx::api::CPU) {
      std::memcpy(host.data(), src, size_t(n) * 4);
    } else {
      ryx_memcpy(host.data(), src, size_t(n) * 4, RYX_DEVICE_TO_HOST);
    }
  }
  std::ostream& out = std::cout;
  if (shape_.size() <= 1) {
    out << tensor_name << " [";
    if (max_print > 0) {
      const int64_t head = max_print < n ? max_print : n;
      for (int64_t i = 0; i < head; ++i) out << host[i] << ", ";
      out << "  ...  ";
      const int64_t tail = n - max_print - 1 > 0 ? n - max_print - 1 : 0;
      for (int64_t i = tail; i < n; ++i) out << host[i] << ", ";
    } else {
      for (int64_t i = 0; i < n; ++i) out << (i ? ", " : "") << host[i];
    }
    out << "]" << std::endl;
    return;
  }
  out << tensor_name << " [ " << std::endl;
  const int64_t cols = shape_[shape_.size() - 1];
  int64_t rows = shape_[shape_.size() - 2] < 5 ? shape_[shape_.size() - 2] : 5;
  if (cols > 0 && rows > n / cols) rows = n / cols;  // never past the values read
  for (int64_t i = 0; i < rows; ++i) {
    const int32_t* row = host.data() + i * cols;
    out << " [ ";
    const int64_t head = max_print < cols ? max_print : cols;
    for (int64_t j = 0; j < head; ++j) out << row[j] << ", ";
    out << "  ...  ";
    const int64_t tail = cols - max_print - 1 > 0 ? cols - max_print - 1 : 0;
    for (int64_t j = tail; j < cols; ++j) out << row[j] << ", ";
    out << " ]" << std::endl;
  }
  out << "]" << std::endl;
}

template void Tensor::print<int>(Context*, const std::string&, int) const;

void print_tensor_type(const Tensor* t) {
  switch (t->dtype()) {
    case DT_FLOAT16: std::cout << "RYX_DATA_FLOAT16" << std::endl; break;
    case DT_INT64: std::cout << "RYX_DATA_INT64" << std::endl; break;
    case DT_FLOAT: std::cout << "RYX_DATA_FLOAT" << std::endl; break;
    default: std::cout << "unknown dtype" << std::endl; break;
  }
}

}  // namespace quarn::ryx::dmtblock
