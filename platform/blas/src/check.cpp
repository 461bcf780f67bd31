// The records' checks. Nothing ties the caller's records together, so the
// library does: sizes and strides, the shared k, m and n, data behind every
// non-empty operand, a communicator for the fused all-reduce.
#include <string>

#include "entry.h"
#include "ryblas/ryblas.h"
#include "ryxapi/report.h"

namespace quarn::ryx::ryblas::detail {
namespace {

constexpr const char* kFile = "blas/check.cpp";

std::string text(int64_t v) { return std::to_string(v); }

// Logs the failed comparison and returns false. Callers pass their own __LINE__, so the log points
// at the check and not at this helper.
bool refuse(api::Context* ctx, int line, const std::string& lhs, const char* op,
            const std::string& rhs) {
  api::_log_compare_fail(ctx, kFile, line, lhs, op, rhs);
  return false;
}

// Sizes, stride and byte extent of a stored operand, and data when non-empty.
bool check_operand(api::Context* ctx, const char* name, const Operand& t) {
  const std::string n(name);
  if (t.rows < 0) return refuse(ctx, __LINE__, n + ".rows " + text(t.rows), ">=", "0");
  if (t.cols < 0) return refuse(ctx, __LINE__, n + ".cols " + text(t.cols), ">=", "0");
  // A lone row still needs ld >= cols; with no rows at all, ld is not looked at.
  if (t.rows > 0 && t.ld < t.cols)
    return refuse(ctx, __LINE__, n + ".ld " + text(t.ld), ">=", n + ".cols " + text(t.cols));
  // Empty operands leave here, before the pointer test, so null data is accepted for them.
  if (t.rows == 0 || t.cols == 0) return true;
  int64_t extent = 0;
  // The last row counts cols and not ld: 3 x 4 with ld 10 spans 2 * 10 + 4 = 24 elements, 96 bytes
  // at four bytes each. The builtins return true on overflow, which ends the chain.
  if (__builtin_mul_overflow(t.rows - 1, t.ld, &extent) ||
      __builtin_add_overflow(extent, t.cols, &extent) ||
      __builtin_mul_overflow(extent, int64_t(core::elem_size(t.type)), &extent))
    return refuse(ctx, __LINE__, n + " bytes", "<=", text(INT64_MAX));
  if (t.ptr == nullptr) return refuse(ctx, __LINE__, n + ".ptr", "!=", "null");
  return true;
}

bool supported(api::act_enum a) {
  switch (a) {
    case api::LINEAR: case api::RELU: case api::SIGMOID: case api::TANH: case api::GELU:
    case api::APPROXIMATE_GELU: case api::SWISH: case api::SWISH_GLU:
      return true;
    default:
      return false;
  }
}

// Largest magnitude of the quantized integer types; other types get 1.
float qmax(Elem e) { return e == Elem::I8 ? 127.0f : e == Elem::I16 ? 32767.0f : 1.0f; }

// Only mode 1 sets the flag; any other mode value counts as not set.
core::Scale scale(const float* p, int mode, Elem e) { return {p, mode == 1, qmax(e)}; }

}  // namespace

// Arguments are checked before the empty-product return, so a bad call is refused even when there
// is nothing to compute.
int fused(api::Context* ctx, const Fused& f) {
  if (ctx == nullptr) return api::INVALID_PARAM;
  if (!check_operand(ctx, "x", f.x) || !check_operand(ctx, "w", f.w) ||
      !check_operand(ctx, "y", f.y))
    return api::INVALID_PARAM;
  // The comma operator drops refuse's false after logging, and INVALID_PARAM is what gets
  // returned.
  if (f.y.trans) return refuse(ctx, __LINE__, "y.trans", "==", "false"), api::INVALID_PARAM;
  // Turns stored shapes into product shapes: x stored 8 x 3 with trans set gives m = 3, k = 8.
  const int64_t m = f.x.trans ? f.x.cols : f.x.rows, k = f.x.trans ? f.x.rows : f.x.cols;
  const int64_t kw = f.w.trans ? f.w.cols : f.w.rows, n = f.w.trans ? f.w.rows : f.w.cols;
  if (k != kw)
    return refuse(ctx, __LINE__, "k of x " + text(k), "==", "k of w " + text(kw)), api::INVALID_PARAM;
  if (f.y.rows != m)
    return refuse(ctx, __LINE__, "y.rows " + text(f.y.rows), "==", "m of x " + text(m)), api::INVALID_PARAM;
  const bool swiglu = f.act.type == api::SWISH_GLU;
  // The gate and its input are the two halves of the product.
  const int64_t width = swiglu ? 2 * f.y.cols : f.y.cols;
  if (width != n)
    return refuse(ctx, __LINE__, swiglu ? "2 * y.cols " + text(width) : "y.cols " + text(width), "==",
                  "n of w " + text(n)), api::INVALID_PARAM;
  // With beta 0 the residual is neither checked nor passed on, so the caller may leave it unset.
  if (f.beta != 0.0f) {
    if (!check_operand(ctx, "residual", f.r)) return api::INVALID_PARAM;
    if (f.r.trans) return refuse(ctx, __LINE__, "residual.trans", "==", "false"), api::INVALID_PARAM;
    if (f.r.rows != f.y.rows || f.r.cols != f.y.cols)
      return refuse(ctx, __LINE__, "residual " + text(f.r.rows) + "x" + text(f.r.cols), "==",
                    "y " + text(f.y.rows) + "x" + text(f.y.cols)), api::INVALID_PARAM;
  }
  if (f.multi_stream != MULTISTREAM_T_NONE && f.multi_stream != MULTISTREAM_T_ALL_REDUCE)
    return refuse(ctx, __LINE__, "multi-stream type " + text(f.multi_stream), "<=", "1"), api::INVALID_PARAM;
  if (f.multi_stream == MULTISTREAM_T_ALL_REDUCE && f.comm == nullptr)
    return refuse(ctx, __LINE__, "ryxcl", "!=", "null"), api::INVALID_PARAM;
  if (!supported(f.act.type)) {
    api::_log_unimplement(ctx, kFile, __LINE__);
    return api::NOT_IMPLEMENT;
  }
  // k == 0 is not returned here: the product is then all zeros, but bias and residual still have
  // to reach y. An empty y returns without any maximum being written.
  if (m == 0 || n == 0) return api::SUCCESS;

  core::Problem p;
  p.m = m;
  p.n = n;
  p.k = k;
  p.x = {f.x.type, f.x.ptr, f.x.ld, f.x.trans};
  p.w = {f.w.type, f.w.ptr, f.w.ld, f.w.trans};
  p.y = const_cast<void*>(f.y.ptr);
  p.ldy = f.y.ld;
  if (f.beta != 0.0f) {
    p.r = f.r.ptr;
    p.ldr = f.r.ld;
  }
  p.ep.alpha = f.alpha;
  p.ep.beta = f.beta;
  p.ep.bias = f.bias;
  p.ep.sx = scale(f.scale_x, f.scale_x_mode, f.x.type);
  p.ep.sw = scale(f.scale_w, f.scale_w_mode, f.w.type);
  p.ep.act = f.act.type;
  p.ep.swiglu = swiglu;
  p.ep.out_type = f.y.type;
  p.ep.res_type = f.r.type;
  p.max_out[0] = f.y_max;
  // When both maxima share one address it is kept once, so store_max writes it a single time.
  p.max_out[1] = f.res_max == f.y_max ? nullptr : f.res_max;
  // A stable product stays out of core's piecewise oneDNN paths.
  p.stable = f.stable;
  // core::run picks its two-stage path by this pointer, so a communicator given without the
  // all-reduce type is ignored.
  if (f.multi_stream == MULTISTREAM_T_ALL_REDUCE) p.all_reduce = f.comm;
  // Outside a CPU context success means only that the work was queued. The Problem is copied into
  // the task but the buffers are not, so operands, bias, scales and maxima must outlive it.
  return core::run(ctx, p);
}

int batched(api::Context* ctx, const Batched& b) {
  if (ctx == nullptr) return api::INVALID_PARAM;
  if (b.x_trans) {
    api::_log_unimplement(ctx, kFile, __LINE__);
    return api::NOT_IMPLEMENT;
  }
  if (b.batch < 0) return refuse(ctx, __LINE__, "batch " + text(b.batch), ">=", "0"), api::INVALID_PARAM;
  if (b.stride_x < 0 || b.stride_w < 0 || b.stride_y < 0)
    return refuse(ctx, __LINE__, "strides", ">=", "0"), api::INVALID_PARAM;
  // Batch entries are dense, so ld equals the stored column count; w is stored n x k when
  // transposed, else k x n.
  const Operand x{b.tx, b.x, b.m, b.k, b.k, false};
  const Operand w{b.tw, b.w, b.w_trans ? b.n : b.k, b.w_trans ? b.k : b.n, b.w_trans ? b.k : b.n,
                  b.w_trans};
  const Operand y{b.ty, b.y, b.m, b.n, b.n, false};
  if (!check_operand(ctx, "x", x) || !check_operand(ctx, "w", w) || !check_operand(ctx, "y", y))
    return api::INVALID_PARAM;
  if (b.batch == 0 || b.m == 0 || b.n == 0) return api::SUCCESS;
  // Each batch entry must lie in the address space, and outputs must not meet.
  for (auto [name, stride, size] : {std::tuple{"x", b.stride_x, b.m * b.k},
                                    std::tuple{"w", b.stride_w, b.k * b.n},
                                    std::tuple{"y", b.stride_y, b.m * b.n}}) {
    // Strides count elements. Batch 3, stride 100 and size 50 reach 2 * 100 + 50 = 250 elements.
    // Four bytes is the widest element, so narrower types are bounded too. The m, n and k products
    // cannot overflow here, as check_operand has already bounded them.
    int64_t last = 0;
    if (__builtin_mul_overflow(b.batch - 1, stride, &last) || __builtin_add_overflow(last, size, &last) ||
        __builtin_mul_overflow(last, int64_t(4), &last))
      return refuse(ctx, __LINE__, std::string(name) + " bytes", "<=", text(INT64_MAX)), api::INVALID_PARAM;
  }
  // Only y needs separate entries, being written; x and w may use stride 0 to share one matrix
  // across the batch.
  if (b.batch > 1 && b.stride_y < b.m * b.n)
    return refuse(ctx, __LINE__, "y stride " + text(b.stride_y), ">=", "m * n " + text(b.m * b.n)),
           api::INVALID_PARAM;
  core::Problem p;
  p.m = b.m;
  p.n = b.n;
  p.k = b.k;
  p.x = {b.tx, b.x, b.k, false};
  p.w = {b.tw, b.w, w.ld, b.w_trans};
  p.y = b.y;
  p.ldy = b.n;
  // The residual is y's own previous content, and core steps it by stride_y, so each entry reads
  // back its own rows.
  if (b.beta != 0.0f) {
    p.r = b.y;
    p.ldr = b.n;
  }
  // Bias, scales, activation and maxima keep the defaults of Problem.
  p.ep.alpha = b.alpha;
  p.ep.beta = b.beta;
  p.ep.out_type = b.ty;
  p.ep.res_type = b.ty;
  p.batch = b.batch;
  p.stride_x = b.stride_x;
  p.stride_w = b.stride_w;
  p.stride_y = b.stride_y;
  return core::run(ctx, p);
}

}  // namespace quarn::ryx::ryblas::detail
