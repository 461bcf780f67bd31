// Bad calls of the activation, evaluation, gate and quantisation, norm,
// rotary, cache and fused operators.
#include <cstdint>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/act.h"
#include "infer_ops/evaluation.h"
#include "infer_ops/fusion.h"
#include "infer_ops/gemm.h"
#include "infer_ops/layer_norm.h"
#include "infer_ops/paged_cache.h"
#include "infer_ops/quant.h"
#include "infer_ops/rms_norm.h"
#include "infer_ops/rope.h"
#include "infer_ops/seq_cache.h"
#include "probe.h"
#include "ryx/runtime.h"

namespace {

using probe::CPU;
using probe::Probe;
using probe::RYX3;

using probe::k2p61;
using probe::kNoScratch;

}  // namespace

PROBE_ROWS(act) {
  using probe::add;
  const char* ep = "infer_ops/src/wrapper/act/swiglu_ep";
  const char* unt2 = "infer_ops/src/wrapper/act/swiglu_unt2";
  for (probe::Where w : {CPU, RYX3}) {
    add({"act", "unt2_null_counts", w,
         {.status = 1, .kind = "invalid_memory", .file = unt2, .line = 118, .texts = {"recv_counts"}},
         [](Probe& p) {
           // Four rows of 8 values make the 32 inputs, and the gate halves the width, giving 16
           // outputs. The counts are required here, so null is refused rather than taken as full
           // blocks.
           return infer_ops::swiglu_unt2<float>(p.ctx(), p.buf<float>(32), p.buf<float>(16), 4, 8, 2, nullptr,
                                                false);
         }});
  }
  // A count beyond its block: the host refuses it before writing, the device
  // processes the rows inside and reports a fault at the wait.
  add({"act", "unt2_count_beyond_block", CPU,
       {.status = 1, .kind = "compare_fail", .file = unt2, .line = 119, .texts = {"3", "<=", "2"}},
       [](Probe& p) {
         // Four rows in two blocks leave 2 rows for each. The first count, 1, fits; the second, 3,
         // does not, and gives the texts 3 <= 2. No output may change, not even for the first
         // block.
         return infer_ops::swiglu_unt2<float>(p.ctx(), p.buf<float>(32), p.buf<float>(16), 4, 8, 2,
                                              p.buf<int>({1, 3}), false);
       }});
  // Status 0 means only that the call was accepted; the fault shows when the harness waits for the
  // stream. With kind left empty no report is compared, and may_write lifts the check on buffer
  // contents but not on the guard zones.
  add({"act", "unt2_count_beyond_block", RYX3,
       {.status = 0, .wait = RYX_ERROR_DEVICE_FAULT, .may_write = true}, [](Probe& p) {
         return infer_ops::swiglu_unt2<float>(p.ctx(), p.buf<float>(32), p.buf<float>(16), 4, 8, 2,
                                              p.buf<int>({1, 3}), false);
       }});
  add({"act", "ep_rows_beyond_x", CPU,
       {.status = 1, .kind = "compare_fail", .file = ep, .line = 112, .texts = {"9", "<=", "4"}},
       [](Probe& p) {
         // The offsets rise from 0 to 2 to 9, but x has only 4 rows, so the last one is compared
         // as 9 <= 4. The first range, rows 0 and 1, is valid, which shows that the end offset is
         // checked as well.
         return infer_ops::swiglu_ep<float, int>(p.ctx(), p.buf<float>(32), p.buf<float>(16),
                                                 p.buf<int>({0, 2, 9}), 2, 4, 8);
       }});
  add({"act", "ep_rows_beyond_x", RYX3, {.status = 0, .wait = RYX_ERROR_DEVICE_FAULT, .may_write = true},
       [](Probe& p) {
         return infer_ops::swiglu_ep<float, int>(p.ctx(), p.buf<float>(32), p.buf<float>(16),
                                                 p.buf<int>({0, 2, 9}), 2, 4, 8);
       }});
  // Valid regions whose float scratch no host holds.
  add({"act", "ep_host_scratch_too_large", CPU,
       {.status = 3, .kind = "compare_fail", .file = ep, .line = 119, .texts = kNoScratch},
       [](Probe& p) {
         // The width is even, as a gate that splits it in two needs, and 2^61 + 2 float16 values
         // take 2^62 + 4 bytes, within 63 bits. As floats they need 2^63 + 8. Null offsets with a
         // count of 0 must pass, or the call would fail with status 1 before asking for scratch.
         return infer_ops::swiglu_ep<float16, int>(p.ctx(), p.buf<float16>(8), p.buf<float16>(8), nullptr, 0,
                                                   1, k2p61 + 2);
       }});
  add({"act", "swiglu_host_scratch_too_large", CPU,
       {.status = 3, .kind = "compare_fail", .file = "infer_ops/src/wrapper/act/swiglu", .line = 205,
        .texts = kNoScratch},
       [](Probe& p) {
         // The shape is one row of 2^61 + 2 values, split along axis 1. The null third argument
         // has to be accepted for the call to get as far as the scratch.
         return infer_ops::swiglu<float16>(p.ctx(), p.buf<float16>(8), nullptr, p.buf<float16>(8),
                                           {1, k2p61 + 2}, 1, false);
       }});
}

PROBE_ROWS(evaluation) {
  using probe::add;
  const char* file = "infer_ops/src/wrapper/evaluation/eval_simd";
  // Both rows expect the same report line, so each keeps the other argument valid: here the loop
  // count is 1 and the operation 7 is above the largest index, 2.
  add({"evaluation", "op_outside_table", RYX3,
       {.status = 1, .kind = "compare_fail", .file = file, .line = 30, .texts = {"7", "<=", "2"}},
       [](Probe& p) { return infer_ops::eval_simd<float>(p.ctx(), p.buf<float>(64), 4, 16, 7, 1); }});
  // Operation 0 is inside the table, so the negative loop count is what gets reported. The texts
  // hold the value, the comparison and the bound, in that order.
  add({"evaluation", "negative_loop", RYX3,
       {.status = 1, .kind = "compare_fail", .file = file, .line = 30, .texts = {"-5", ">=", "0"}},
       [](Probe& p) { return infer_ops::eval_simd<float>(p.ctx(), p.buf<float>(64), 4, 16, 0, -5); }});
}

PROBE_ROWS(gemm) {
  using probe::add;
  for (probe::Where w : {CPU, RYX3}) {
    // The 8 values match 2 * 4, which leaves the -1 as the bad argument. Zero is the lowest value
    // the check lets through.
    add({"gemm", "gate_negative_topk", w,
         {.status = 1, .kind = "compare_fail", .file = "infer_ops/src/wrapper/gemm/balanced_gate",
          .line = 72, .texts = {"-1", ">=", "0"}},
         [](Probe& p) { return infer_ops::balanced_gate<float>(p.ctx(), p.buf<float>(8), 2, 4, -1, 2); }});
  }
  add({"gemm", "smooth_quant_host_scratch_too_large", CPU,
       {.status = 3, .kind = "compare_fail", .file = "infer_ops/src/wrapper/gemm/smooth_quant2d",
        .line = 146, .texts = kNoScratch},
       [](Probe& p) {
         // The input spans 2^62 + 2 bytes and the int8_t output 2^61 + 1, both within 63 bits,
         // while the float scratch would need 2^63 + 4. The blocks hold 8 elements, so nothing may
         // be quantised before the scratch is found.
         return infer_ops::smooth_quant2d<float16>(p.ctx(), p.buf<float16>(8), p.buf<float16>(8), nullptr,
                                                   p.buf<int8_t>(8), p.buf<float>(1), 1, k2p61 + 1, false);
       }});
}

// The families below share one class of fault: host memory handed to a device
// context, at an address the device map takes for global memory.
PROBE_ROWS(quant) {
  probe::add({"quant", "quant2d_x_host_page", RYX3,
              {.status = 1, .kind = "invalid_memory", .file = "infer_ops/src/wrapper/quant/quant2d",
               .line = 169, .texts = {"x"}},
              [](Probe& p) {
                // Four rows of 64 give 256 elements, the size of the output. From x that is 512
                // bytes, less than a page, so the address is at fault and not the length.
                return infer_ops::quant2d<float16>(p.ctx(), p.outside<float16>(), p.buf<signed char>(256),
                                                   p.buf<float>(4), 4, 64, 64, false);
              }});
}

PROBE_ROWS(quant_indexed) {
  probe::add({"quant_indexed", "reduce_absmax_y_host_page", RYX3,
              {.status = 1, .kind = "invalid_memory", .file = "infer_ops/src/wrapper/quant/reduce_absmax",
               .line = 509, .texts = {"y"}},
              [](Probe& p) {
                // Reducing axis 1 of a 4 by 64 shape leaves 4 floats, so y needs just 16 bytes of
                // the page. Here the page is the output, and the harness watches it for writes
                // like any buffer.
                return infer_ops::reduce_absmax<float16>(p.ctx(), p.buf<float16>(256), p.outside<float>(),
                                                         {4, 64}, {1});
              }});
}

PROBE_ROWS(layer_norm) {
  probe::add({"layer_norm", "x_host_page", RYX3,
              {.status = 1, .kind = "invalid_memory", .file = "infer_ops/src/wrapper/layer_norm/layer_norm",
               .line = 166, .texts = {"x"}},
              [](Probe& p) {
                // The output holds 4 * 64 = 256 elements, and the two float buffers hold one value
                // per column, so x alone is wrong.
                return infer_ops::layer_norm<float16, float>(p.ctx(), p.outside<float16>(), p.buf<float16>(256),
                                                             4, 64, 1e-5f, p.buf<float>(64), p.buf<float>(64),
                                                             false, false);
              }});
}

PROBE_ROWS(rms_norm) {
  probe::add({"rms_norm", "x_host_page", RYX3,
              {.status = 1, .kind = "invalid_memory", .file = "infer_ops/src/wrapper/rms_norm/rms_layer_norm",
               .line = 210, .texts = {"x"}},
              [](Probe& p) {
                return infer_ops::rms_layer_norm<float16, float>(p.ctx(), p.outside<float16>(),
                                                                 p.buf<float16>(256), 4, 64, 1e-5f,
                                                                 p.buf<float>(64), nullptr, nullptr, false);
              }});
}

PROBE_ROWS(rope) {
  probe::add({"rope", "neox_positions_host_page", RYX3,
              {.status = 1, .kind = "invalid_memory", .file = "infer_ops/src/wrapper/rope/rotary_embedding_neox",
               .line = 239, .texts = {"positions"}},
              [](Probe& p) {
                // The page stands for the integer positions, not for a tensor of values: index
                // inputs need the same region check as data.
                return infer_ops::rotary_embedding_neox<float16, float16, int>(
                    p.ctx(), p.outside<int>(), p.buf<float16>(512), p.buf<float16>(512),
                    p.buf<float16>(64 * 16), 64, 2, 2, 64, 4);
              }});
}

PROBE_ROWS(seq_cache) {
  probe::add({"seq_cache", "store_key_host_page", RYX3,
              {.status = 1, .kind = "invalid_memory", .file = "infer_ops/src/wrapper/cache/store_kv_cache",
               .line = 250, .texts = {"key"}},
              [](Probe& p) {
                // The value buffer holds 2 * 64 = 128 elements and each cache 4 * 64 = 256. The
                // braces in {0} matter: a plain 0 would ask for a block with no elements.
                return infer_ops::store_kv_cache<float16, float16>(
                    p.ctx(), p.outside<float16>(), p.buf<float16>(128), p.buf<float16>(256),
                    p.buf<float16>(256), p.buf<int>({0}), p.buf<int>({0}), p.buf<int>({0, 2}), nullptr, nullptr,
                    1, 2, 1, 4, 1, 64);
              }});
}

PROBE_ROWS(paged_cache) {
  probe::add({"paged_cache", "reshape_k_host_page", RYX3,
              {.status = 1, .kind = "invalid_memory", .file = "infer_ops/src/wrapper/cache/reshape_and_cache",
               .line = 84, .texts = {"k"}},
              [](Probe& p) {
                // The value buffer has 2 * 64 elements and each cache 16 * 64. The two slots, 0
                // and 1, are distinct and lie inside the cache, so they give no other reason for a
                // refusal.
                return infer_ops::reshape_and_cache<float16, int>(
                    p.ctx(), p.outside<float16>(), p.buf<float16>(128), p.buf<float16>(1024),
                    p.buf<float16>(1024), p.buf<int>({0, 1}), 2, 1, 1, 64, 64, 16);
              }});
}

PROBE_ROWS(fusion) {
  probe::add({"fusion", "split_norm_rope_qkv_host_page", RYX3,
              {.status = 1, .kind = "invalid_memory", .file = "infer_ops/src/wrapper/fusion/split_norm_rope_neox",
               .line = 282, .texts = {"qkv"}},
              [](Probe& p) {
                // The last three buffers hold 2 * 64 = 128 elements each. As may_write is not set,
                // they must keep their pattern: the host page has to be refused before any part is
                // split off.
                return infer_ops::split_norm_rope_neox<float16, int>(
                    p.ctx(), p.outside<float16>(), p.buf<float16>(8 * 64), p.buf<float16>(64),
                    p.buf<float16>(64), p.buf<int>({0, 1}), p.buf<float16>(128), p.buf<float16>(128),
                    p.buf<float16>(128), 2, 1, 8, 1, 1, 64, 64);
              }});
}
