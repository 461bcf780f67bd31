// Bad calls of the framework's region check and of the basic operators:
// fill and copy, cast, add, sort, transpose, sequence padding.
#include <cstdint>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/add.h"
#include "infer_ops/basic.h"
#include "infer_ops/cast.h"
#include "infer_ops/sequence.h"
#include "infer_ops/sort.h"
#include "infer_ops/transpose.h"
#include "probe.h"

namespace {

using probe::CPU;
using probe::Probe;
using probe::RYX3;
namespace api = quarn::ryx::api;

using probe::k2p61;
using probe::kNoScratch;

// 0 when the region of n elements of T at p is valid on the probe's context.
template <class T>
int region_refused(Probe& p, const void* at, int64_t n) {
  // The region takes an untyped pointer and a count; the element type enters only through
  // is_valid<T>, so the same n stands for four times as many bytes with float as with signed char.
  // The bool becomes a status here, 1 for a refusal, to match the rows' Want.
  api::memory_region r(true, at, n, 0);
  return r.is_valid<T>(p.ctx()) ? 0 : 1;
}

}  // namespace

PROBE_ROWS(framework) {
  using probe::add;
  // Byte spans that leave 63 bits, on the CPU as on a device.
  add({"framework", "region_bytes_past_2_63", CPU, {.status = 1},
       [](Probe& p) { return region_refused<float>(p, p.buf<float>(4), int64_t(1) << 62); }});
  // The start is 2^64 - 17, so adding 64 bytes wraps round to 47. The size itself is small: what
  // has to be caught is the end address, not the length.
  add({"framework", "region_wraps_the_address_space", CPU, {.status = 1}, [](Probe& p) {
         return region_refused<signed char>(p, reinterpret_cast<void*>(~uintptr_t(0) - 16), 64);
       }});
  // Host memory whose address the device map takes for global memory.
  add({"framework", "region_host_page_on_device", RYX3, {.status = 1},
       [](Probe& p) { return region_refused<float>(p, p.outside<float>(), 16); }});
  add({"framework", "region_past_the_arena", RYX3, {.status = 1}, [](Probe& p) {
         return region_refused<float>(p, reinterpret_cast<void*>(0x7F00000000ull), 16);
       }});
}

PROBE_ROWS(fill_copy) {
  using probe::add;
  // The harness compares file and line exactly with the last report, so when a check moves within
  // its wrapper, the line in its row has to move too.
  const char* constant_file = "infer_ops/src/wrapper/basic/constant";
  const char* copy_file = "infer_ops/src/wrapper/basic/copy";
  // 2^62 floats of 4 bytes make 2^64 bytes, which wraps to 0. A check that multiplied in 64 bits
  // would take this for an empty region and let the fill run past the 8 elements.
  add({"fill_copy", "constant_len_2_62", CPU,
       {.status = 1, .kind = "invalid_memory", .file = constant_file, .line = 34, .texts = {"x"}},
       [](Probe& p) { return infer_ops::constant<float>(p.ctx(), p.buf<float>(8), int64_t(1) << 62, 1.0f); }});
  // len * sizeof(long) wraps to 0 in 64 bits.
  add({"fill_copy", "copy_bytes_wrap", CPU,
       {.status = 1, .kind = "invalid_memory", .file = copy_file, .line = 32, .texts = {"x"}},
       [](Probe& p) {
         // Both pointers lie in one block, 4 elements apart, yet the expected report is
         // invalid_memory on x: the region check has to answer before the overlap check does.
         long* b = p.buf<long>(8);
         return infer_ops::copy<long>(p.ctx(), b, b + 4, k2p61);
       }});
  // The lambda does not capture w. The harness builds the Probe from the row's where, and p.buf
  // then picks host or device memory. Both rows can share a name because the test name ends in
  // _cpu or _ryx3.
  for (probe::Where w : {CPU, RYX3}) {
    add({"fill_copy", "copy_overlapping", w,
         {.status = 1, .kind = "compare_fail", .file = copy_file, .line = 32,
          .texts = {"y", "does not overlap", "x"}},
         [](Probe& p) {
           // x covers elements 0 to 7 and y 3 to 10, so 3 to 7 are shared. Both ranges stay inside
           // the 16 elements, which leaves the overlap as the one fault to report.
           float* b = p.buf<float>(16);
           return infer_ops::copy<float>(p.ctx(), b, b + 3, 8);
         }});
  }
  add({"fill_copy", "copy_host_page", RYX3,
       {.status = 1, .kind = "invalid_memory", .file = copy_file, .line = 32, .texts = {"x"}},
       [](Probe& p) { return infer_ops::copy<float>(p.ctx(), p.outside<float>(), p.buf<float>(64), 64); }});
  // x is a valid device buffer, so the check gets past it and names y. Unlike the page in the row
  // above, this is plain heap memory from host().
  add({"fill_copy", "copy_host_heap", RYX3,
       {.status = 1, .kind = "invalid_memory", .file = copy_file, .line = 32, .texts = {"y"}},
       [](Probe& p) { return infer_ops::copy<float>(p.ctx(), p.buf<float>(64), p.host<float>(64), 64); }});
  add({"fill_copy", "constant_host_page", RYX3,
       {.status = 1, .kind = "invalid_memory", .file = constant_file, .line = 34, .texts = {"x"}},
       [](Probe& p) { return infer_ops::constant<float>(p.ctx(), p.outside<float>(), 64, 2.0f); }});
}

PROBE_ROWS(cast) {
  using probe::add;
  const char* file = "infer_ops/src/wrapper/basic/cast";
  add({"cast", "same_type_bytes_wrap", CPU,
       {.status = 1, .kind = "invalid_memory", .file = file, .line = 136, .texts = {"x"}},
       [](Probe& p) { return infer_ops::cast<long, long>(p.ctx(), p.buf<long>(8), p.buf<long>(8), k2p61); }});
  // The two cast rows expect different report lines because x and y are checked by separate
  // statements, x first. Only with a valid x does the call get as far as y.
  add({"cast", "output_host_page", RYX3,
       {.status = 1, .kind = "invalid_memory", .file = file, .line = 137, .texts = {"y"}},
       [](Probe& p) {
         return infer_ops::cast<float, float16>(p.ctx(), p.buf<float>(64), p.outside<float16>(), 64);
       }});
}

PROBE_ROWS(add) {
  using probe::add;
  const char* file = "infer_ops/src/wrapper/basic/add";
  // Valid regions of 2^61 + 1 bfloat16 values, whose float scratch no host holds.
  add({"add", "host_scratch_too_large", CPU,
       {.status = 3, .kind = "compare_fail", .file = file, .line = 91, .texts = kNoScratch},
       [](Probe& p) {
         // At 2 bytes each the values span 2^62 + 2 bytes, which still fits 63 bits, but as floats
         // they need 2^63 + 4. The block really holds 8, so the refusal must come before any
         // element is touched. Using it for all three tensors has to be accepted, or status 3 is
         // never reached.
         bfloat16* b = p.buf<bfloat16>(8);
         return infer_ops::add<bfloat16>(p.ctx(), b, b, b, 1, k2p61 + 1, false);
       }});
  add({"add", "input_host_page", RYX3,
       {.status = 1, .kind = "invalid_memory", .file = file, .line = 79, .texts = {"y"}},
       [](Probe& p) {
         return infer_ops::add<float>(p.ctx(), p.buf<float>(64), p.outside<float>(), p.buf<float>(64), 8, 8,
                                      false);
       }});
}

PROBE_ROWS(sort) {
  using probe::add;
  const char* file = "infer_ops/src/wrapper/basic/sort";
  for (probe::Where w : {CPU, RYX3}) {
    add({"sort", "x_is_y", w,
         {.status = 1, .kind = "compare_fail", .file = file, .line = 360,
          .texts = {"y", "does not overlap", "x"}},
         [](Probe& p) {
           // The same pointer as x and y is a full overlap, which sort refuses although add
           // accepts it. The 32 elements match 2 * 16, and the index has its own block.
           float* x = p.buf<float>(32);
           return infer_ops::sort<float, int>(p.ctx(), x, x, p.buf<int>(32), 2, 16, true);
         }});
    add({"sort", "index_overlaps_y", w,
         {.status = 1, .kind = "compare_fail", .file = file, .line = 360,
          .texts = {"index", "does not overlap", "y"}},
         [](Probe& p) {
           // y covers elements 0 to 31 and the index 16 to 47, so they share 16 to 31 while both
           // fit in the 48. Both sort rows expect the same report line; the texts tell which pair
           // collided.
           int* y = p.buf<int>(48);
           return infer_ops::sort<int, int>(p.ctx(), p.buf<int>(32), y, y + 16, 2, 16, false);
         }});
  }
}

PROBE_ROWS(transpose) {
  using probe::add;
  const char* file = "infer_ops/src/wrapper/basic/transpose";
  for (probe::Where w : {CPU, RYX3}) {
    add({"transpose", "overlapping", w,
         {.status = 1, .kind = "compare_fail", .file = file, .line = 292,
          .texts = {"y", "does not overlap", "x"}},
         [](Probe& p) {
           // The shape 4 by 8 gives 32 elements: x takes 0 to 31 and y 5 to 36, within the 64
           // allocated.
           float* b = p.buf<float>(64);
           return infer_ops::transpose<float>(p.ctx(), b, b + 5, {4, 8}, {1, 0});
         }});
  }
  add({"transpose", "output_host_heap", RYX3,
       {.status = 1, .kind = "invalid_memory", .file = file, .line = 291, .texts = {"y"}},
       [](Probe& p) {
         return infer_ops::transpose<float>(p.ctx(), p.buf<float>(32), p.host<float>(32), {4, 8}, {1, 0});
       }});
}

PROBE_ROWS(sequence) {
  using probe::add;
  const char* pad = "infer_ops/src/wrapper/basic/sequence_pad";
  const char* unpad = "infer_ops/src/wrapper/basic/sequence_unpad";
  for (probe::Where w : {CPU, RYX3}) {
    add({"sequence", "pad_null_x", w,
         {.status = 1, .kind = "invalid_memory", .file = pad, .line = 85, .texts = {"x"}},
         [](Probe& p) {
           // The offsets {0, 2, 3} describe two sequences of 2 and 1 rows. Padded to 4 rows of 4
           // values each, they fill 2 * 4 * 4 = 32 elements, so the null x is the only bad
           // argument.
           return infer_ops::sequence_pad<float, int>(p.ctx(), nullptr, p.buf<float>(32), p.buf<int>({0, 2, 3}), 2,
                                                     4, 4, true, 0.0f);
         }});
    add({"sequence", "pad_null_lod", w,
         {.status = 1, .kind = "invalid_memory", .file = pad, .line = 85, .texts = {"lod"}},
         [](Probe& p) {
           // x holds the 3 packed rows of 4 values, 12 in all. The offsets must be refused before
           // they are read.
           return infer_ops::sequence_pad<float, int>(p.ctx(), p.buf<float>(12), p.buf<float>(32), nullptr, 2, 4,
                                                     4, true, 0.0f);
         }});
    add({"sequence", "unpad_null_y", w,
         {.status = 1, .kind = "invalid_memory", .file = unpad, .line = 71, .texts = {"y"}},
         [](Probe& p) {
           return infer_ops::sequence_unpad<float, int>(p.ctx(), p.buf<float>(32), nullptr,
                                                       p.buf<int>({0, 2, 3}), 2, 4, 4, false);
         }});
  }
  add({"sequence", "pad_lod_host_page", RYX3,
       {.status = 1, .kind = "invalid_memory", .file = pad, .line = 85, .texts = {"lod"}},
       [](Probe& p) {
         return infer_ops::sequence_pad<float, int>(p.ctx(), p.buf<float>(12), p.buf<float>(32),
                                                   p.outside<int>(), 2, 4, 4, true, 0.0f);
       }});
  add({"sequence", "unpad_y_host_heap", RYX3,
       {.status = 1, .kind = "invalid_memory", .file = unpad, .line = 71, .texts = {"y"}},
       [](Probe& p) {
         // The packed output needs 12 elements and gets 32, so its size cannot be the cause; only
         // its place on the host heap is wrong.
         return infer_ops::sequence_unpad<float, int>(p.ctx(), p.buf<float>(32), p.host<float>(32),
                                                     p.buf<int>({0, 2, 3}), 2, 4, 4, false);
       }});
}
