// How the cache kernels copy rows into a cache. Nothing reads a written row
// before the kernel ends, so a large write stores them past the processor's
// caches: a streaming store does not first read the line it replaces, and
// rows scattered over a large cache would otherwise cost a read of every
// line they fill. Two kinds of rows are written in place: rows computed element
// by element (staged in the first-level cache and streamed from there they
// came out slower: the wide loads of the stream wait on the narrower stores
// that made the row), and the dense outputs of loads and gathers, which the
// next operator reads and which often still sit in the processor's caches
// (but loads of many rows stream theirs: see load_kv_cache and
// load_paged_kv_cache).
#pragma once

#include <cstdint>
#include <cstring>

#include "kernels/common/stream_out.h"

namespace ryx3::row_out {

// Whether a launch that writes `bytes` of rows into a key/value cache
// streams them. A large write scatters its rows over a cache far larger
// than the processor's caches; a decoding step's few rows are stored
// plainly, as a streamed row costs more than an ordinary one whose lines
// are still held (and the fence at the end is paid by every invocation).
inline bool streams(int64_t bytes) { return bytes >= kernel_detail::kStreamOutBytes; }

// dst[0, bytes) := src[0, bytes) past the caches; dst 64-byte aligned and
// bytes a multiple of 64.
void stream_lines(void* dst, const void* src, int64_t bytes);

// dst[0, bytes) := src[0, bytes), past the caches with `stream` when the
// row is whole 64-byte lines (a part of a line would be merged in memory).
inline void put(void* dst, const void* src, int64_t bytes, bool stream) {
  if (stream && ((reinterpret_cast<uintptr_t>(dst) | uintptr_t(bytes)) % 64) == 0)
    stream_lines(dst, src, bytes);
  else
    std::memcpy(dst, src, size_t(bytes));
}

// One token's rows, stored plainly: rows[r] of `bytes` from src + r * bytes
// to dst + r * stride, for r in [0, count). A decoding step moves a few
// hundred such rows of a few hundred bytes: one call per token keeps the
// copy loop in registers, where a call per row reloaded its operands.
void put_rows(void* dst, int64_t stride, const void* src, int64_t bytes, int64_t count);

// An invocation that streamed makes its stores visible before it ends.
inline void end(bool stream) {
  if (stream) kernel_detail::stream_fence();
}

}  // namespace ryx3::row_out
