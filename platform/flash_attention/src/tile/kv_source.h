// Where the rows of a key or value tile come from: a plain token-major buffer
// or a paged cache, holding floats, halves, bfloat16 or int8 codes with their
// dequantisation. Shared by every attention entry of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace quarn::ryx::ryfa::detail {

// Element types the tiles load and store.
enum class Elem : uint8_t { F32, F16, BF16, I8 };

inline constexpr int64_t elem_bytes(Elem e) { return e == Elem::F32 ? 4 : e == Elem::I8 ? 1 : 2; }

// Dequantisation of int8 codes.
enum class Quant : uint8_t {
  None,        // the stored value
  PerTensor,   // code * scale[0] / 127
  PerChannel,  // code / scale[head * dim + d]
};

// Keys or values of every kv head, as the caller laid them out.
struct KvSource {
  const void* base = nullptr;
  Elem type = Elem::F32;
  int64_t heads = 0;  // kv heads
  int64_t dim = 0;    // elements of one head's row
  // Elements from the start of one row to the next in its block (paged) or
  // from one token's row of a head to the next head's (plain); 0: dim. A row
  // may so be a leading or trailing part of a wider stored row.
  int64_t stride = 0;
  // Paged form when block_table is set: [blocks][heads][block_size][dim],
  // with one row of max_blocks ids per sequence. Plain form otherwise:
  // [tokens][heads][dim].
  const int* block_table = nullptr;
  int64_t block_size = 0;
  int64_t max_blocks = 0;
  Quant quant = Quant::None;
  const float* scale = nullptr;
};

// The rows of one kv head of one sequence. row(j) is the address of key j's
// dim elements.
class KvRows {
 public:
  // Plain rows start at token `first_row` of the buffer; paged rows use the
  // block-table row of sequence `seq`.
  KvRows(const KvSource& src, int64_t seq, int64_t first_row, int64_t head)
      : base_(static_cast<const char*>(src.base)),
        row_bytes_((src.stride != 0 ? src.stride : src.dim) * elem_bytes(src.type)) {
    if (src.block_table != nullptr) {
      table_ = src.block_table + seq * src.max_blocks;
      block_size_ = src.block_size;
      block_bytes_ = src.heads * src.block_size * row_bytes_;
      base_ += head * src.block_size * row_bytes_;
      if (src.max_blocks == 1) {
        // One block per sequence (a slot): its rows lie a row apart.
        base_ += int64_t(table_[0]) * block_bytes_;
        stride_ = row_bytes_;
        table_ = nullptr;
      } else if ((block_size_ & (block_size_ - 1)) == 0) {
        // A row's block and place in it without a division.
        shift_ = __builtin_ctzll(uint64_t(block_size_));
      }
    } else {
      stride_ = src.heads * row_bytes_;
      base_ += first_row * stride_ + head * row_bytes_;
    }
  }

  // Rows from j to the end of its block: they lie step() bytes apart.
  int64_t run(int64_t j) const {
    if (table_ == nullptr) return std::numeric_limits<int64_t>::max();
    return block_size_ - (shift_ >= 0 ? j & (block_size_ - 1) : j % block_size_);
  }
  int64_t step() const { return table_ == nullptr ? stride_ : row_bytes_; }

  const void* row(int64_t j) const {
    if (table_ == nullptr) return base_ + j * stride_;
    if (shift_ >= 0)
      return base_ + int64_t(table_[j >> shift_]) * block_bytes_ +
             (j & (block_size_ - 1)) * row_bytes_;
    const int64_t block = table_[j / block_size_];
    return base_ + block * block_bytes_ + (j % block_size_) * row_bytes_;
  }

 private:
  const char* base_;
  int64_t row_bytes_;
  int64_t stride_ = 0;
  const int* table_ = nullptr;
  int64_t block_size_ = 1;
  int64_t block_bytes_ = 0;
  int shift_ = -1;  // log2 of a power-of-two block size
};

}  // namespace quarn::ryx::ryfa::detail
