// Device kernels of sequence_pad and sequence_unpad, and their launch stubs.
// Both move bytes, so one kernel per offset width serves every element type.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// Packed rows -> padded slots: sequence b's rows lod[b] .. lod[b+1] - 1 of x go
// to slots b * max_seq_len + t of y. Padding positions are not written.
template <class TID>
struct infer_sequence_pad {
  static void run(const void* x, void* y, const TID* lod, int64_t batch, int64_t max_seq_len,
                  int64_t row_bytes);
};

// Padded slots -> packed rows: the first len_b slots of sequence b go to the
// rows of y that start at lod[b] - lod[0].
template <class TID>
struct infer_sequence_unpad {
  static void run(const void* x, void* y, const TID* lod, int64_t batch, int64_t max_seq_len,
                  int64_t row_bytes);
};

template <class TID>
int __device_stub__infer_sequence_pad(const void* x, void* y, const TID* lod, long batch,
                                      long max_seq_len, long row_bytes);
template <class TID>
int __device_stub__infer_sequence_pad(const void* x, void* y, const TID* lod, long long batch,
                                      long long max_seq_len, long long row_bytes);
template <class TID>
int __device_stub__infer_sequence_unpad(const void* x, void* y, const TID* lod, long batch,
                                        long max_seq_len, long row_bytes);
template <class TID>
int __device_stub__infer_sequence_unpad(const void* x, void* y, const TID* lod, long long batch,
                                        long long max_seq_len, long long row_bytes);

}  // namespace ryx3
