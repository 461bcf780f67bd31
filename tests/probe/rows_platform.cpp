// Bad calls of the platform libraries: the operator-API tensor operators and
// the GEMM, attention and convolution libraries.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "framework/elem_types.h"
#include "probe.h"
#include "ryblas/ryblas.h"
#include "ryfa/ryfa.h"
#include "ryx/runtime.h"
#include "ryxapi/copy.h"
#include "ryxapi/tensor_ops.h"
#include "ryxnn/ryxnn.h"

namespace {

using probe::CPU;
using probe::Probe;
using probe::RYX3;
namespace api = quarn::ryx::api;
namespace ryblas = quarn::ryx::ryblas;
namespace ryfa = quarn::ryx::ryfa;
namespace ryxnn = quarn::ryx::ryxnn;
using Dims = std::vector<int64_t>;

// Squared, this is 2^64, which is 0 in 64-bit arithmetic. Two such extents therefore make an
// element count that looks empty unless each multiplication is checked.
constexpr int64_t k2p32 = int64_t(1) << 32;
// Fits in int64_t as a count, but not once scaled: times 4 it is 2^64 and wraps to 0, and times 2
// it is 2^63, one past the largest int64_t.
constexpr int64_t k2p62 = int64_t(1) << 62;
// Every ordered comparison with NaN is false, so a range test rejects it only when written as the
// condition that must hold.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The sources the reports name. The operator-API library numbers its checks
// itself; the other libraries' reports carry source lines, which these rows
// do not compare.
const char* const kElementwise = "platform/api/src/ops/elementwise";
const char* const kActivation = "platform/api/src/ops/activation";
const char* const kReduce = "platform/api/src/ops/reduce";
const char* const kNorm = "platform/api/src/ops/norm";
const char* const kConvert = "platform/api/src/ops/convert";
const char* const kLayout = "platform/api/src/ops/layout";
const char* const kCache = "platform/api/src/ops/cache";
const char* const kPrefill = "platform/flash_attention/src/prefill";
const char* const kDecode = "platform/flash_attention/src/decode";

// A row of a library whose every exported entry keeps rows: named after the
// entry it calls.
void row(const char* family, const char* entry, const char* what, probe::Where where,
         probe::Want want, std::function<int(Probe&)> call) {
  // The entry goes in twice, as the prefix of the row's name and alone as the last field. For
  // example, "add" and "bytes_wrap" give "add_bytes_wrap".
  probe::add(
      {family, std::string(entry) + "_" + what, where, std::move(want), std::move(call), entry});
}

}  // namespace

// The buffers have the size a good call would need, or close to it, so that each row turns on one
// bad argument. The expected file, line and texts are tied to the library's check numbering and
// wording, so a change there has to be carried over here.
PROBE_ROWS(api) {
  // Element-wise.
  row("api", "add", "bytes_wrap", CPU,
      {.status = 1, .kind = "invalid_shape", .file = kElementwise, .line = 40}, [](Probe& p) {
        float* b = p.buf<float>(8);
        // 2^62 floats of 4 bytes are 2^64 bytes, which wraps to 0. The three operands coincide
        // exactly, so no partial overlap competes with the size as the reason for the refusal.
        return api::add<float>(p.ctx(), b, b, b, k2p62);
      });
  row("api", "mul", "output_partly_over_x", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kElementwise,
       .line = 44,
       .texts = {"z", "does not partly overlap", "x"}},
      [](Probe& p) {
        float* b = p.buf<float>(16);
        // x is b[0, 8), y is b[8, 16) and z is b[1, 9). The output shares seven elements with x
        // and also one, b[8], with y; the expected texts name x, so the order of the overlap tests
        // matters.
        return api::mul<float>(p.ctx(), b, b + 8, b + 1, 8);
      });
  row("api", "broadcast_mul", "count_overflows", CPU,
      {.status = 1, .kind = "invalid_shape", .file = kElementwise, .line = 50}, [](Probe& p) {
        float* b = p.buf<float>(8);
        // Each extent is valid alone, but 2^32 * 2^32 is 2^64 and wraps to 0. The shape {1}
        // broadcasts against anything, which leaves the count as the only fault.
        return api::broadcast_mul<float>(p.ctx(), b, b, p.buf<float>(8), {k2p32, k2p32}, {1});
      });
  row("api", "broadcast_add", "output_over_broadcast_input", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kElementwise,
       .line = 55,
       .texts = {"z", "does not overlap", "y"}},
      [](Probe& p) {
        float* x = p.buf<float>(8);
        float* y = p.buf<float>(8);
        // The output starts exactly at y, and that is refused too: y's 4 elements are read again
        // for the second row of {2, 4}, after writing the first row would have replaced them. y
        // has 8 elements so that the output fits.
        return api::broadcast_add<float>(p.ctx(), x, y, y, {2, 4}, {4});
      });
  row("api", "broadcast_div", "shapes_disagree", RYX3,
      {.status = 1,
       .kind = "compare_fail",
       .file = kElementwise,
       .line = 52,
       .texts = {"3", "==", "4"}},
      [](Probe& p) {
        // Aligned from the right, 3 meets 4, and neither is 1, so the shapes cannot broadcast.
        return api::broadcast_div<float16>(p.ctx(), p.buf<float16>(6), p.buf<float16>(4),
                                           p.buf<float16>(12), {2, 3}, {4});
      });
  // Activations.
  row("api", "sigmoid", "negative_count", CPU,
      {.status = 1, .kind = "invalid_shape", .file = kActivation, .line = 30, .texts = {"-8"}},
      [](Probe& p) {
        float* b = p.buf<float>(8);
        // The expected text carries the count as passed, sign included, so it must not be
        // converted to an unsigned type before it is reported.
        return api::sigmoid<float>(p.ctx(), b, b, -8, nullptr, nullptr);
      });
  row("api", "silu", "output_partly_over_x", RYX3,
      {.status = 1,
       .kind = "compare_fail",
       .file = kActivation,
       .line = 33,
       .texts = {"y", "does not partly overlap", "x"}},
      [](Probe& p) {
        float16* b = p.buf<float16>(16);
        // x is b[0, 8) and y is b[3, 11), so they share five elements. Writing y[0] would replace
        // x[3] before it is read.
        return api::silu<float16>(p.ctx(), b, b + 3, 8, nullptr, nullptr);
      });
  row("api", "gelu", "bytes_past_2_63", CPU,
      {.status = 1, .kind = "invalid_shape", .file = kActivation, .line = 30}, [](Probe& p) {
        float16* b = p.buf<float16>(8);
        // (2^62 + 8) * 2 bytes is 2^63 + 16. Unlike the wrapping rows this still fits in 64
        // unsigned bits, so only a limit at the signed maximum catches it.
        return api::gelu<float16>(p.ctx(), b, b, k2p62 + 8, nullptr, nullptr);
      });
  row("api", "swiglu", "odd_extent", CPU,
      {.status = 1, .kind = "compare_fail", .file = kActivation, .line = 62}, [](Probe& p) {
        // Axis 1 is cut into two halves, one gating the other, and an extent of 3 has no equal
        // halves.
        return api::swiglu<float>(p.ctx(), p.buf<float>(6), p.buf<float>(6), {2, 3}, 1, true,
                                  nullptr, nullptr, nullptr);
      });
  row("api", "fast_swiglu", "axis_past_rank", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kActivation,
       .line = 61,
       .texts = {"2", "<", "2"}},
      [](Probe& p) {
        // With rank 2 the last axis is 1, so 2 is the first value past the upper bound.
        return api::fast_swiglu<float>(p.ctx(), p.buf<float>(8), p.buf<float>(8), {2, 4}, 2, true,
                                       nullptr, nullptr);
      });
  row("api", "softmax", "axis_below_rank", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kActivation,
       .line = 81,
       .texts = {"-3", ">=", "-2"}},
      [](Probe& p) {
        float* b = p.buf<float>(8);
        // Negative axes count from the end: for rank 2, -1 is axis 1 and -2 is axis 0, so -3 is
        // the first value below the range.
        return api::softmax<float>(p.ctx(), b, b, {2, 4}, -3);
      });
  // Reductions and norms.
  row("api", "reduce_sum", "axis_twice", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kReduce,
       .line = 22,
       .texts = {"-2", "appears once in", "rdims"}},
      [](Probe& p) {
        // For rank 2, -2 is axis 0 again. The duplicate shows only after negative axes are
        // normalised, yet the expected text gives the axis as the caller wrote it.
        return api::reduce_sum<float>(p.ctx(), p.buf<float>(8), p.buf<float>(8), {2, 4}, {0, -2});
      });
  row("api", "layer_norm", "eps_nan", CPU,
      {.status = 1, .kind = "compare_fail", .file = kNorm, .line = 21}, [](Probe& p) {
        float* b = p.buf<float>(8);
        // The 2 by 4 shape matches the 8 elements, so the NaN epsilon is what must be refused.
        return api::layer_norm<float, float>(p.ctx(), b, b, 2, 4, kNaN, nullptr, nullptr, nullptr,
                                             nullptr, false);
      });
  row("api", "group_norm", "more_groups_than_channels", CPU,
      {.status = 1, .kind = "compare_fail", .file = kNorm, .line = 42}, [](Probe& p) {
        float* b = p.buf<float>(16);
        // The shape 1 * 4 * 2 * 2 fills the 16 elements, but 4 channels in 8 groups would leave
        // less than one channel for each group.
        return api::group_norm<float, float>(p.ctx(), b, b, 1, 4, 2, 2, 8, 1e-5f, nullptr, nullptr,
                                             nullptr, nullptr, true);
      });
  // The report is expected from the conversion source, not from the reduction or norm one,
  // although the row stands among those.
  row("api", "findmax", "negative_count", CPU,
      {.status = 1, .kind = "invalid_shape", .file = kConvert, .line = 30, .texts = {"-1"}},
      [](Probe& p) { return api::findmax<float>(p.ctx(), p.buf<float>(8), p.buf<float>(1), -1); });
  // Conversions and quantisation.
  row("api", "cast", "output_partly_over_x", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kConvert,
       .line = 23,
       .texts = {"y", "does not overlap", "x"}},
      [](Probe& p) {
        float* b = p.buf<float>(16);
        // x covers bytes 0 to 32 of b and y covers bytes 4 to 20. The element sizes differ, so
        // writing y[0] and y[1] already destroys x[1].
        return api::cast<float, float16>(p.ctx(), b, reinterpret_cast<float16*>(b + 1), 8);
      });
  row("api", "quantization", "bytes_wrap", CPU,
      {.status = 1, .kind = "invalid_shape", .file = kConvert, .line = 40}, [](Probe& p) {
        // (2^63 - 1) * 2 is 2^64 - 2 bytes on the float16 side, which reads as -2 when signed. The
        // int8_t side is one byte an element and still fits, so both sides need their own size
        // check.
        return api::quantization<float16, int8_t>(p.ctx(), p.buf<float16>(8), p.buf<int8_t>(8),
                                                  std::numeric_limits<int64_t>::max(), nullptr);
      });
  row("api", "dequantization", "row_width_0", CPU,
      {.status = 1, .kind = "invalid_shape", .file = kConvert, .line = 53, .texts = {"8", "0"}},
      [](Probe& p) {
        // The row count would be 8 / 0, and an integer division by zero is undefined in C++, so
        // the width has to be tested before anything is divided by it.
        return api::dequantization<int8_t, float>(p.ctx(), p.buf<int8_t>(8), p.buf<float>(8), 8,
                                                  p.buf<float>(2), 0);
      });
  row("api", "cast_te", "negative_count", CPU,
      {.status = 1, .kind = "invalid_shape", .file = kConvert, .line = 60, .texts = {"-8"}},
      [](Probe& p) {
        // The braces in p.buf<float>({4.0f}) give the contents of a one-element buffer, while
        // p.buf<float>(1) gives only a size.
        return api::cast_te(p.ctx(), p.buf<bfloat16>(8), p.buf<float>({4.0f}), p.buf<float16>(8),
                            p.buf<float>(1), -8);
      });
  // Layout.
  row("api", "split", "negative_piece", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kLayout,
       .line = 13,
       .texts = {"-2", ">=", "0"}},
      [](Probe& p) {
        float* y0 = p.buf<float>(8);
        float* y1 = p.buf<float>(8);
        // The pieces -2 and 6 add up to 4, the extent of axis 1, so a check of the sum alone would
        // accept them. Each piece has to be tested for its sign.
        return api::split<float>(p.ctx(), p.buf<float>(8), {y0, y1}, {2, 4}, {-2, 6}, 1);
      });
  row("api", "concat", "ranks_differ", CPU,
      {.status = 1, .kind = "compare_fail", .file = kLayout, .line = 24}, [](Probe& p) {
        // Both shapes hold 8 elements and the output holds 16, so the element counts agree and
        // only the ranks, 2 and 1, tell the inputs apart.
        return api::concat<float>(p.ctx(), {p.buf<float>(8), p.buf<float>(8)}, p.buf<float>(16),
                                  {{2, 4}, {8}}, 0);
      });
  row("api", "slice", "start_past_end", CPU,
      {.status = 1, .kind = "compare_fail", .file = kLayout, .line = 34, .texts = {"3", "<=", "1"}},
      [](Probe& p) {
        // Axis 0 takes the valid range [0, 2). Axis 1 runs from 3 to 1, which would be an extent
        // of -2.
        return api::slice<float16>(p.ctx(), p.buf<float16>(8), p.buf<float16>(8), {2, 4}, {0, 3},
                                   {2, 1});
      });
  row("api", "pad", "negative_amount", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kLayout,
       .line = 43,
       .texts = {"-1", ">=", "0"}},
      [](Probe& p) {
        // The -1 would shrink axis 1 from 4 to 3 rather than pad it. The result would still have a
        // positive extent, so testing the output shape alone does not reveal it.
        return api::pad<float16>(p.ctx(), p.buf<float16>(8), p.buf<float16>(8), {2, 4}, {0, -1},
                                 {0, 0}, float16{});
      });
  row("api", "tile", "count_overflows", CPU,
      {.status = 1, .kind = "invalid_shape", .file = kLayout, .line = 53}, [](Probe& p) {
        // The output extents 2 * 2^32 = 2^33 and 4 * 2^32 = 2^34 each fit. Their product, 2^67,
        // does not, and wraps to 0.
        return api::tile<float16>(p.ctx(), p.buf<float16>(8), p.buf<float16>(8), {2, 4},
                                  {k2p32, k2p32});
      });
  row("api", "broadcast", "not_a_multiple", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kLayout,
       .line = 63,
       .texts = {"6", "is a multiple of", "4"}},
      [](Probe& p) {
        // {4} lines up with the last extent, 6, and 6 / 4 leaves a remainder of 2. The buffer does
        // hold the 2 * 6 = 12 output elements.
        return api::broadcast<float16>(p.ctx(), p.buf<float16>(4), p.buf<float16>(12), {4}, {2, 6});
      });
  row("api", "transpose", "axis_twice", CPU,
      {.status = 1, .kind = "invalid_shape", .file = kLayout, .line = 73, .texts = {"0", "0"}},
      [](Probe& p) {
        // Axis 0 is named twice and axis 1 never, so this is no permutation. The two expected
        // texts are the whole axis list, not one bad entry.
        return api::transpose<float>(p.ctx(), p.buf<float>(8), p.buf<float>(8), {2, 4}, {0, 0});
      });
  row("api", "copy2d", "rows_overflow", CPU,
      {.status = 1, .kind = "invalid_shape", .file = kLayout, .line = 80}, [](Probe& p) {
        // 2^62 rows of 4 elements are 2^64 elements, so the product wraps to 0 even before the
        // element size comes in.
        return api::copy2d<float>(p.ctx(), p.buf<float>(8), p.buf<float>(8), k2p62, 4, 4, 4);
      });
  // Copies between the host and the device.
  row("api", "do_host2device", "into_host_memory", RYX3, {.status = RYX_ERROR_INVALID_POINTER},
      [](Probe& p) {
        // Both pointers are host memory and 32 bytes is exactly 8 floats, so only the destination
        // is wrong. The expectation is a bare runtime status, with no report kind or source.
        return api::do_host2device(p.ctx(), p.host<float>(8), p.host<float>(8), 32);
      });
  row("api", "do_device2host", "negative_bytes", RYX3, {.status = RYX_ERROR_INVALID_VALUE},
      [](Probe& p) {
        // Converted to size_t, -32 would become 2^64 - 32, so the sign has to be tested while the
        // count is still signed.
        return api::do_device2host(p.ctx(), p.buf<float>(8), p.host<float>(8), -32);
      });
  // Cache re-orderings.
  row("api", "vsl_cache_transpose", "lod_falls", CPU,
      {.status = 1, .kind = "compare_fail", .file = kCache, .line = 14, .texts = {"1", ">=", "3"}},
      [](Probe& p) {
        // Three offsets bound two sequences: [0, 3) has length 3, and the next, from 3 to 1, would
        // have length -2. Offsets may never fall.
        static const std::vector<int> lod = {0, 3, 1};
        return api::vsl_cache_transpose<float16, int>(
            p.ctx(), p.buf<float16>(64), p.buf<float16>(64), {lod.data(), 3, nullptr}, 2, 4, 2, 4);
      });
  row("api", "reshape_cached_kv_v2", "negative_block", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kCache,
       .line = 48,
       .texts = {"block_table[0]", ">=", "0"}},
      [](Probe& p) {
        // The local named row hides the function row() inside this lambda. These vectors are host
        // data, while the block table goes through p.buf; its first entry, -1, is the bad one, and
        // the expected text names it by index.
        static const std::vector<int> lod = {0, 2}, start = {0}, row = {0};
        return api::reshape_cached_kv_v2<float16, float16, int>(
            p.ctx(), p.buf<float16>(16), p.buf<float16>(16), p.buf<float16>(64), p.buf<float16>(64),
            p.buf<int>({-1, 0}), {lod.data(), 2, nullptr}, {start.data(), 1, nullptr},
            {row.data(), 1, nullptr}, 1, 2, 4, 1, 4, 2, "BLHD", "HLD", nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr);
      });
}

// No row here sets an expected line, so only the file, the kind, the status and any texts identify
// the check.
PROBE_ROWS(blas) {
  // Two output matrices in one place.
  row("blas", "fc_batched", "outputs_overlap", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = "blas/check.cpp",
       .texts = {"y stride 2", ">=", "m * n 4"}},
      [](Probe& p) {
        // Each output is 2 * 2 = 4 elements, but the stride of 2 starts the second at y[2], on top
        // of the first one's second row. The input strides of 4 are just large enough.
        return ryblas::fc_batched<float, float, float, float, float, 0>(
            p.ctx(), 2, false, false, 2, 2, 2, 1.0f, p.buf<float>(8), 4, p.buf<float>(8), 4, 0.0f,
            p.buf<float>(8), 2, nullptr, nullptr);
      });
  row("blas", "fc_fusion", "k_disagrees", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = "blas/check.cpp",
       .texts = {"k of x 4", "==", "k of w 3"}},
      [](Probe& p) {
        // x is 2 by 4 and w is 3 by 2, neither transposed. The inner extents are x's 4 columns and
        // w's 3 rows, which must be equal. The output, 2 by 2, matches the outer extents.
        ryblas::FcFusionTensor<const float> x{p.buf<float>(8), nullptr, 2, 4, 4, false};
        ryblas::FcFusionTensor<const float> w{p.buf<float>(6), nullptr, 3, 2, 2, false};
        ryblas::FcFusionTensor<const float> r{};
        ryblas::FcFusionTensor<float> y{p.buf<float>(4), nullptr, 2, 2, 2, false};
        return ryblas::fc_fusion<float, float, float, float, float, float, float, float, float>(
            p.ctx(), x, w, r, y, {}, {}, {});
      });
  row("blas", "fc_fusion_stable", "ld_below_row", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = "blas/check.cpp",
       .texts = {"x.ld 2", ">=", "x.cols 4"}},
      [](Probe& p) {
        // x is 2 by 4 with a leading dimension of 2, so its second row would begin at element 2,
        // inside the first. The leading dimensions of the other two matrices equal their 2
        // columns.
        return ryblas::fc_fusion_stable<float, float, float, float, float>(
            p.ctx(), p.buf<float>(8), p.buf<float>(8), p.buf<float>(4), 2, 2, 4, false, false,
            nullptr, nullptr, nullptr, 2, 2, 2, 1.0f, 0.0f, nullptr, api::Activation_t(), nullptr,
            nullptr, 0, 0, 0);
      });
  // A row count whose product with the rows' stride leaves 64 bits.
  row("blas", "moe_fc_fusion", "rows_overflow", CPU,
      {.status = 1, .kind = "compare_fail", .file = "blas/moe.cpp"}, [](Probe& p) {
        // The row count 2^62 times the leading dimension 4 is 2^64, which wraps to 0 and would
        // make a huge matrix look empty.
        ryblas::FcFusionTensor<const float> x{p.buf<float>(8), nullptr, k2p62, 4, 4, false};
        ryblas::FcFusionBatchTensor<const float, 0> w{
            p.buf<float>(16), nullptr, 1, 4, 4, 16, 4, false};
        ryblas::FcFusionBatchTensor<const float, 0> c{};
        // The output repeats x's row count, so the two shapes agree and the overflow is not hidden
        // behind a mismatch.
        ryblas::FcFusionBatchTensor<float, 0> d{p.buf<float>(8), nullptr, 1, k2p62, 4, 0, 4, false};
        ryblas::MoeDesc<float, float, float, float, int> desc;
        desc.tokens = 2;
        desc.topk = 1;
        // The offsets {0, 2} give one range of two ids, 0 and 1, in agreement with tokens = 2 and
        // topk = 1.
        desc.sorted_tokens_num_lod = p.buf<int>({0, 2});
        desc.sorted_tokens_ids = p.buf<int>({0, 1});
        return ryblas::moe_fc_fusion<float, float, float, float, float, float, float, float, int,
                                     float, float>(p.ctx(), x, w, c, d, desc, {});
      });
}

PROBE_ROWS(flash_attention) {
  // Query heads that no key/value head count divides.
  row("flash_attention", "flash_attention_context_qelm", "heads_not_grouped", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kPrefill,
       .texts = {"head_num % kv_head_num=1", "==", "0"}},
      [](Probe& p) {
        static const std::vector<int> lod = {0, 2};
        // The same offsets serve the queries and the keys and values: one sequence of 2 tokens.
        const api::VectorParam<int> l{lod.data(), 2, nullptr};
        // 3 query heads over 2 key/value heads leave a remainder of 1, so the heads cannot be
        // shared out evenly. The buffers agree with these counts: 2 * 3 * 8 = 48 for the queries
        // and 2 * 2 * 8 = 32 for the keys and values.
        return ryfa::flash_attention_context_qelm<float, float, float, float, float, float, float,
                                                  float, int, 0>(
            p.ctx(), p.buf<float>(48), p.buf<float>(32), p.buf<float>(32), nullptr,
            p.buf<float>(48), 1, 2, 2, 3, 8, 2, nullptr, l, l, {}, {}, false, false, ATTN_BLHD,
            ATTN_LVSL, nullptr, nullptr, nullptr, nullptr, 8, nullptr, nullptr, nullptr, nullptr, 0,
            0, 0, nullptr, 1.0f, 0, 0);
      });
  // A host length past what the block table can hold.
  row("flash_attention", "paged_attention_dmt", "length_past_table", CPU,
      {.status = 1, .kind = "compare_fail", .file = kDecode}, [](Probe& p) {
        // The table lists two blocks of 4 tokens, room for 8, so 9 is the smallest length that
        // does not fit.
        static const std::vector<int> lens = {9};
        return ryfa::paged_attention_dmt<float16, float16, float16, float16, float16, float16,
                                         float, int, false, 0>(
            p.ctx(), p.buf<float16>(8), p.buf<float16>(8), nullptr, nullptr, p.buf<float16>(64),
            p.buf<float16>(64), 1, 1.0f, p.buf<int>({0, 1}), {lens.data(), 1, nullptr}, {}, 4, 16,
            nullptr, 1, 1, 8, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, -1);
      });
  row("flash_attention", "multihead_attention_trt_llm", "slot_negative", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kDecode,
       .texts = {"slot_mapping[0]=-1", ">=", "0"}},
      [](Probe& p) {
        // A slot is a position in the cache, so -1 would address memory ahead of its start. The
        // expected text gives both the index and the value.
        static const std::vector<int> lens = {2}, slots = {-1};
        return ryfa::multihead_attention_trt_llm<float16, float16, float16, float16, float16,
                                                 float16, float, int, 0, false>(
            p.ctx(), p.buf<float16>(8), p.buf<float16>(8), p.buf<float16>(32), p.buf<float16>(32),
            {lens.data(), 1, nullptr}, {slots.data(), 1, nullptr}, 1, 4, 1, 8, 1, nullptr, 1.0f,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1, 0);
      });
  // The arguments agree with each other: two blocks of 4 tokens easily hold a length of 2. The
  // expected status is therefore 4 with kind "unimplement", not the 1 of a failed argument check.
  row("flash_attention", "paged_attention", "has_no_path", CPU,
      {.status = 4, .kind = "unimplement", .file = kDecode}, [](Probe& p) {
        return ryfa::paged_attention<float16, float16, float16, float16, float16, float16, float,
                                     int, 0>(
            p.ctx(), p.buf<float16>(8), p.buf<float16>(8), p.buf<float16>(64), p.buf<float16>(64),
            1, 1.0f, p.buf<int>({0, 1}), p.buf<int>({2}), 4, 8, nullptr, 1, 1, 8, 2, nullptr,
            nullptr, nullptr, nullptr, nullptr, -1);
      });
  row("flash_attention", "multi_latent_attention", "length_negative", CPU,
      {.status = 1,
       .kind = "compare_fail",
       .file = kDecode,
       .texts = {"seq_lens[0]=-3", "has", "negative length"}},
      [](Probe& p) {
        // -3 passes any test that only compares a length with an upper limit, so the sign needs a
        // check of its own.
        static const std::vector<int> lens = {-3};
        return ryfa::multi_latent_attention<float16, float16, float16, float16, float, int, 0>(
            p.ctx(), p.buf<float16>(16), p.buf<float16>(24), p.buf<float16>(96), p.buf<int>({0, 1}),
            {lens.data(), 1, nullptr}, {}, 1, 8, 2, 8, 4, nullptr, 1.0f, 4, 2, 0, nullptr, nullptr,
            nullptr);
      });
}

PROBE_ROWS(dnn) {
  // A filter wider than the padded input leaves no output position.
  row("dnn", "conv2d_fusion", "filter_past_input", CPU,
      {.status = 1, .kind = "compare_fail", .file = "dnn/conv.cpp"}, [](Probe& p) {
        // Without padding the output extent is (2 - 3) / 1 + 1 = 0. With a stride of 2, -1 / 2
        // would truncate to 0 and give 1, so a positive result of this formula does not prove that
        // the filter fits.
        return ryxnn::conv2d_fusion<float, float, float, float>(
            p.ctx(), p.buf<float>(4), p.buf<float>(9), p.buf<float>(4), 1, 1, 2, 2, 1, {3, 3},
            {1, 1}, {0, 0}, {1, 1}, 1, nullptr, nullptr, nullptr, true, nullptr, nullptr,
            api::Activation_t(), nullptr, nullptr, 0, 0);
      });
}
