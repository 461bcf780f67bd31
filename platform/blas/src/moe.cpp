// The grouped expert GEMM: checks of the call, then one work item that walks
// the routing arrays, gathers each expert's rows into a packed tile, runs it
// through the dense core and scatters the epilogue's rows back.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "framework/float16.h"
#include "kernels.h"
#include "moe.h"
#include "ryx/stream.h"
#include "ryxapi/report.h"

namespace quarn::ryx::ryblas::moe {
namespace {

constexpr const char* kFile = "blas/moe.cpp";
constexpr int64_t kNoBound = std::numeric_limits<int64_t>::max();

std::string text(int64_t v) { return std::to_string(v); }

int refuse(api::Context* ctx, int line, const std::string& lhs, const char* op,
           const std::string& rhs) {
  api::_log_compare_fail(ctx, kFile, line, lhs, op, rhs);
  return api::INVALID_PARAM;
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Byte offset of element offset `o` of a view (int4 rows padded to bytes).
int64_t byte_offset(const View& v, int64_t o) {
  if (!v.int4) return o * int64_t(core::elem_size(v.type));
  const int64_t ld = std::max<int64_t>(v.stride1, 1), rb = (ld + 1) / 2;
  return (o / ld) * rb + (o % ld) / 2;
}
const char* at(const View& v, int64_t o) { return static_cast<const char*>(v.ptr) + byte_offset(v, o); }

float load(Elem e, const void* p, int64_t i) {
  switch (e) {
    case Elem::F32: return static_cast<const float*>(p)[i];
    case Elem::F16: return infer_ops::fp::f16_to_f32(static_cast<const uint16_t*>(p)[i]);
    case Elem::BF16: return infer_ops::fp::bf16_to_f32(static_cast<const uint16_t*>(p)[i]);
    case Elem::I8: return float(static_cast<const int8_t*>(p)[i]);
    case Elem::I16: return float(static_cast<const int16_t*>(p)[i]);
    case Elem::I32: return float(static_cast<const int32_t*>(p)[i]);
  }
  return 0.0f;
}

// The codes of one stored int4 row into int8.
void unpack_int4(const char* src, int64_t codes, int8_t* dst) { core::kernels().unpack_int4(src, codes, dst); }

// Sizes, strides and extent of a view, and data behind it when non-empty.
int check_view(api::Context* ctx, const char* name, const View& v) {
  const std::string n(name);
  for (int d = 0; d < 3; ++d)
    if (v.shape[d] < 0)
      return refuse(ctx, __LINE__, n + ".shape[" + text(d) + "] " + text(v.shape[d]), ">=", "0");
  if (!v.dense_rows) return refuse(ctx, __LINE__, n + " innermost stride", "==", "1");
  if (v.stride0 < 0 || v.stride1 < 0) return refuse(ctx, __LINE__, n + " strides", ">=", "0");
  if (v.shape[0] == 0 || v.shape[1] == 0 || v.shape[2] == 0) return 0;
  if (v.stride1 < v.shape[2] && v.shape[1] > 1)
    return refuse(ctx, __LINE__, n + " row stride " + text(v.stride1), ">=",
                  n + " row " + text(v.shape[2]));
  if (v.int4 && v.shape[0] > 1 && v.stride1 > 0 && v.stride0 % v.stride1 != 0)
    return refuse(ctx, __LINE__, n + " int4 batch stride " + text(v.stride0), "%",
                  "row stride " + text(v.stride1) + " == 0");
  int64_t last = 0, t = 0;
  if (__builtin_mul_overflow(v.shape[0] - 1, v.stride0, &last) ||
      __builtin_mul_overflow(v.shape[1] - 1, v.stride1, &t) || __builtin_add_overflow(last, t, &last) ||
      __builtin_add_overflow(last, v.shape[2], &last) || __builtin_mul_overflow(last, int64_t(4), &t))
    return refuse(ctx, __LINE__, n + " extent", "<=", text(INT64_MAX / 4));
  if (v.ptr == nullptr) return refuse(ctx, __LINE__, n + ".ptr", "!=", "null");
  return 0;
}

// Block scales of a view: positive blocks and ceil(shape / block) entries.
int check_scales(api::Context* ctx, const char* name, const View& v) {
  if (v.scale == nullptr) return 0;
  const std::string n(name);
  for (int d = 0; d < 3; ++d) {
    if (v.block[d] <= 0)
      return refuse(ctx, __LINE__, n + " scale block[" + text(d) + "] " + text(v.block[d]), ">", "0");
    const int64_t want = ceil_div(v.shape[d], v.block[d]);
    if (v.sshape[d] != want)
      return refuse(ctx, __LINE__, n + " scale shape[" + text(d) + "] " + text(v.sshape[d]), "==",
                    "ceil(shape / block) " + text(want));
    if (v.sstride[d] < 0) return refuse(ctx, __LINE__, n + " scale stride", ">=", "0");
  }
  return 0;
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

float qmax_of(const View& v) { return v.int4 ? 7.0f : v.type == Elem::I8 ? 127.0f : 1.0f; }

// One routed row: where it is read, written, its residual and routing weight.
struct Row {
  int64_t a, d, c, w;
};

// The checked call as the work item runs it.
struct Work {
  Call c;
  int64_t E = 0, N = 0, K = 0, nout = 0;
  bool swiglu = false, residual = false, weights = false;
  bool normal = false;  // some operand reads its row through ids
  bool need_lod = false, any_padding = false;
  int64_t lod_bound = kNoBound, slots = 0;
  float qa = 1.0f, qb = 1.0f;
};

// Routes every expert's rows; returns whether a fault was met. first[e] is
// the first of expert e's rows in `rows`.
bool route(const Work& w, std::vector<Row>& rows, std::vector<int64_t>& first) {
  const Call& c = w.c;
  bool fault = false;
  first.assign(size_t(w.E + 1), 0);
  rows.clear();
  auto pick = [&](SortMode m, int64_t slot, int64_t s, int64_t padded, bool is_a) {
    return m == Normal ? (is_a ? slot / c.topk : slot) : m == SortedByExpert ? s : padded;
  };
  for (int64_t e = 0; e < w.E; ++e) {
    first[size_t(e)] = int64_t(rows.size());
    int64_t lo = 0, count = 0;
    if (w.need_lod) {
      lo = c.lod[e];
      const int64_t hi = c.lod[e + 1];
      if (lo < 0 || hi < lo) {
        fault = true;
        continue;
      }
      count = hi - lo;
    }
    if (w.any_padding) {
      if (c.counts != nullptr) count = c.counts[e];
      int64_t bound = kNoBound;
      for (const auto& [mode, v, used] : {std::tuple{c.a_mode, &c.a, true}, std::tuple{c.d_mode, &c.d, true},
                                          std::tuple{c.c_mode, &c.c, w.residual}})
        if (used && mode == SortedByExpertPadding)
          bound = std::min(bound, e < v->shape[0] ? v->shape[1] : int64_t(0));
      if (count < 0 || count > bound) {
        fault = true;
        continue;
      }
    }
    if (lo + count > w.lod_bound) {
      fault = true;
      continue;
    }
    for (int64_t i = 0; i < count; ++i) {
      const int64_t s = lo + i;
      int64_t slot = 0;
      if (w.normal) {
        slot = c.ids[s];
        if (slot < 0 || slot >= w.slots) {
          fault = true;
          continue;
        }
      }
      Row r;
      r.a = pick(c.a_mode, slot, s, e * c.a.shape[1] + i, true);
      r.d = pick(c.d_mode, slot, s, e * c.d.shape[1] + i, false);
      r.c = w.residual ? pick(c.c_mode, slot, s, e * c.c.shape[1] + i, false) : 0;
      r.w = pick(c.w_mode, slot, s, e * c.d.shape[1] + i, false);
      if (r.a >= c.a.rows() || r.d >= c.d.rows() || (w.residual && r.c >= c.c.rows())) {
        fault = true;
        continue;
      }
      rows.push_back(r);
    }
  }
  first[size_t(w.E)] = int64_t(rows.size());
  return fault;
}

struct Scratch {
  core::Buffer tile, weights, acc;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

template <class F>
void for_chunks(int64_t n, int64_t grain, F&& f) {
  const int64_t pieces = (n + grain - 1) / grain;
  ::ryx::parallel_for(pieces, [&](int64_t p) { f(p * grain, std::min(n, (p + 1) * grain)); });
}

// Block scales one block deep along k are factors of whole rows of A and
// of whole weight rows (output channels, w stored [N, K]), which the
// epilogue applies to the raw product; deeper ones are applied to the
// operands (one expert at a time).
bool rows_scaled(const Work& w) {
  const View &a = w.c.a, &b = w.c.b;
  return (a.scale == nullptr || a.sshape[2] == 1) && (b.scale == nullptr || (b.sshape[2] == 1 && w.c.trans_b));
}

// Scale of element (f, col) of view v with block scales, f its flat row.
inline const float* scale_row_base(const View& v, int64_t f) {
  const int64_t i0 = f / v.shape[1], i1 = f % v.shape[1];
  return v.scale + (i0 / v.block[0]) * v.sstride[0] + (i1 / v.block[1]) * v.sstride[1];
}

// Expert e's weights as the core multiplies them.
core::Matrix expert_weights(const Work& w, int64_t e, Scratch& s) {
  const View& b = w.c.b;
  const int64_t base = e * b.stride0;
  const int64_t r = b.shape[1], cols = b.shape[2];
  if (w.c.block_scaled && b.scale != nullptr && !rows_scaled(w)) {
    // Dequantised into float, stored as the caller stored them.
    float* dst = s.weights.floats(size_t(r * cols));
    const float inv = 1.0f / w.qb;
    for_chunks(r, std::max<int64_t>(1, 16384 / std::max<int64_t>(cols, 1)), [&](int64_t r0, int64_t r1) {
      std::vector<int8_t> codes(b.int4 ? size_t(cols) : 0);
      for (int64_t i = r0; i < r1; ++i) {
        const char* src = at(b, base + i * b.stride1);
        const float* sc = scale_row_base(b, e * b.shape[1] + i);
        float* d = dst + i * cols;
        if (b.int4) {
          unpack_int4(src, cols, codes.data());
          for (int64_t j = 0; j < cols; ++j) d[j] = float(codes[size_t(j)]) * (sc[(j / b.block[2]) * b.sstride[2]] * inv);
        } else {
          for (int64_t j = 0; j < cols; ++j) d[j] = load(b.type, src, j) * (sc[(j / b.block[2]) * b.sstride[2]] * inv);
        }
      }
    });
    return {Elem::F32, dst, cols, w.c.trans_b};
  }
  if (b.int4) {
    int8_t* dst = reinterpret_cast<int8_t*>(s.weights.floats(size_t(r * cols + 3) / 4));
    for_chunks(r, std::max<int64_t>(1, 65536 / std::max<int64_t>(cols, 1)), [&](int64_t r0, int64_t r1) {
      for (int64_t i = r0; i < r1; ++i) unpack_int4(at(b, base + i * b.stride1), cols, dst + i * cols);
    });
    return {Elem::I8, dst, cols, true};
  }
  return {b.type, at(b, base), b.stride1, w.c.trans_b};
}

// Expert e's rows of A packed into a dense tile (in A's type, or float with
// block scales applied).
core::Matrix expert_rows(const Work& w, const Row* rows, int64_t m, Scratch& s) {
  const View& a = w.c.a;
  const int64_t K = w.K;
  if (w.c.block_scaled && a.scale != nullptr && !rows_scaled(w)) {
    float* dst = s.tile.floats(size_t(m * K));
    const float inv = 1.0f / w.qa;
    for_chunks(m, std::max<int64_t>(1, 16384 / std::max<int64_t>(K, 1)), [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) {
        const int64_t f = rows[i].a;
        const char* src = at(a, a.row_offset(f));
        const float* sc = scale_row_base(a, f);
        float* d = dst + i * K;
        for (int64_t j = 0; j < K; ++j) d[j] = load(a.type, src, j) * (sc[(j / a.block[2]) * a.sstride[2]] * inv);
      }
    });
    return {Elem::F32, dst, K, false};
  }
  const size_t es = core::elem_size(a.type), row_bytes = size_t(K) * es;
  char* dst = reinterpret_cast<char*>(s.tile.floats((size_t(m) * row_bytes + 3) / 4));
  for_chunks(m, std::max<int64_t>(1, 65536 / std::max<int64_t>(K, 1)), [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i)
      std::memcpy(dst + size_t(i) * row_bytes, at(a, a.row_offset(rows[i].a)), row_bytes);
  });
  return {a.type, dst, K, false};
}

float round_like(Elem out, float v) {
  if (out == Elem::F16)
    return infer_ops::fp::f16_to_f32(infer_ops::fp::f32_to_f16(v, infer_ops::fp::fp16_keeps_subnormals()));
  if (out == Elem::BF16)
    return infer_ops::fp::bf16_to_f32(infer_ops::fp::f32_to_bf16(v, infer_ops::fp::bf16_ties_away()));
  return v;
}

// The epilogue of expert e's m rows from acc (m x N, float or int32) into D.
float finish_expert(const Work& w, int64_t e, const Row* rows, int64_t m, void* acc, bool acc_int) {
  const Call& c = w.c;
  core::Epilogue ep;
  ep.alpha = c.alpha;
  ep.beta = w.residual ? c.beta : 0.0f;
  ep.bias = c.bias == nullptr ? nullptr : c.bias_mode == 1 ? c.bias + e * w.N : c.bias;
  ep.act = c.act.type;
  ep.swiglu = w.swiglu;
  ep.out_type = c.d.type;
  ep.res_type = c.c.type;
  if (!c.block_scaled && c.scale_b != nullptr)
    ep.sw = c.scale_b_mode == 0 ? core::Scale{c.scale_b, false, w.qb}
                                : core::Scale{c.scale_b + e * w.N, true, w.qb};
  // Block scales one block deep along k were left out of the operands.
  const bool row_factors = c.block_scaled && rows_scaled(w);
  std::vector<float> channel(row_factors && c.b.scale != nullptr ? size_t(w.N) : 0);
  for (int64_t j = 0; j < int64_t(channel.size()); ++j) channel[size_t(j)] = scale_row_base(c.b, e * c.b.shape[1] + j)[0];
  if (!channel.empty()) ep.sw = core::Scale{channel.data(), true, w.qb};
  const size_t ds = core::elem_size(c.d.type), cs = core::elem_size(c.c.type);
  std::mutex mu;
  float mx = 0.0f;
  for_chunks(m, std::max<int64_t>(1, 65536 / std::max<int64_t>(w.N, 1)), [&](int64_t i0, int64_t i1) {
    float t = 0.0f;
    core::Epilogue row_ep = ep;
    for (int64_t i = i0; i < i1; ++i) {
      const Row& r = rows[i];
      float fa = 1.0f;
      if (!c.block_scaled && c.scale_a != nullptr) fa = c.scale_a[c.scale_a_mode == 0 ? 0 : r.a] / w.qa;
      if (row_factors && c.a.scale != nullptr) fa = scale_row_base(c.a, r.a)[0] / w.qa;
      row_ep.sx = {&fa, false, 1.0f};
      float* v = reinterpret_cast<float*>(static_cast<char*>(acc) + i * w.N * 4);
      core::scale_row(row_ep, 0, w.N, v, acc_int, v);
      void* y = static_cast<char*>(const_cast<void*>(c.d.ptr)) + int64_t(ds) * c.d.row_offset(r.d);
      const void* res = w.residual ? static_cast<const char*>(c.c.ptr) + int64_t(cs) * c.c.row_offset(r.c)
                                   : nullptr;
      float row_max;
      if (!w.weights) {
        row_max = core::finish_row(row_ep, w.N, v, y, res);
      } else {
        // The routing weight scales the activated row before the residual.
        core::Epilogue first = row_ep;
        first.beta = 0.0f;
        first.out_type = Elem::F32;
        core::finish_row(first, w.N, v, v, nullptr);
        const float rw = load(c.topk_w_type, c.topk_w, r.w);
        for (int64_t j = 0; j < w.nout; ++j) v[j] *= rw;
        core::Epilogue second;
        second.beta = row_ep.beta;
        second.out_type = row_ep.out_type;
        second.res_type = row_ep.res_type;
        row_max = core::finish_row(second, w.nout, v, y, res);
      }
      t = row_max > t ? row_max : t;
    }
    std::lock_guard<std::mutex> lock(mu);
    mx = t > mx ? t : mx;
  });
  return mx;
}

// ---- experts side by side ---------------------------------------------------
// Many experts with few rows each (a wide top-k over many experts): one expert
// at a time over all cores would start the threads for every expert's
// gather, product and epilogue, each a small piece of work, and each
// product's threads would meet at oneDNN's barriers. Instead every expert's
// rows are packed in one pass, then tasks of (expert, block of rows, block of
// columns) run side by side on the runtime's threads: each multiplies on its
// own thread and finishes its part of the rows while the product is in cache.
// Experts of many rows whose products go to oneDNN run so too: as for a dense
// product of a few hundred rows, oneDNN's one-thread kernel per task reaches
// more of the cores than its own threading of one expert at a time, and the
// epilogue no longer reads a whole expert's product back from memory. The
// tasks of one block of columns come one after another, so that those
// running at once share its weights in cache.

// Mean routed rows per expert up to which experts run side by side whatever
// their form, and the rows of one task.
constexpr int64_t kSideRows = 256;
constexpr int64_t kTaskRows = 256;

// How an expert's rows are packed and multiplied: oneDNN on rows in A's
// type, the streaming kernel on float rows, int8 byte dot products, or
// oneDNN on float rows and each task's weights converted to float (the pairs
// oneDNN has no kernel for, in groups of kConvertRows rows or more, as the
// dense core runs them).
enum class Form : uint8_t { Dnn, Float, Vnni, Converted };

struct Packed {
  Form form = Form::Float;
  int64_t ld = 0;     // elements per packed row
  size_t offset = 0;  // bytes into the packed buffer
};

// The form the dense core would choose for m rows of these operands.
Form form_of(const Work& w, int64_t m) {
  const Elem ta = w.c.a.type, tb = w.c.b.int4 ? Elem::I8 : w.c.b.type;
  if (ta == Elem::I8 && tb == Elem::I8) {
    const bool trans = w.c.b.int4 || w.c.trans_b;
    return m <= core::kStreamRows && trans && core::kernels().stream_cols_vnni != nullptr ? Form::Vnni
                                                                                            : Form::Dnn;
  }
  const bool direct = ta == tb && (ta == Elem::F32 || ta == Elem::BF16);
  if (!direct) return m >= core::kConvertRows ? Form::Converted : Form::Float;
  return m > (ta == Elem::F32 ? core::kFloatStreamRows : core::kStreamRows) ? Form::Dnn : Form::Float;
}

// Rows of a task of an expert in form f: a converted expert's weights are
// converted once per task, so its tasks take more rows.
int64_t task_rows(Form f) { return f == Form::Converted ? core::kConvertRows : kTaskRows; }

bool side_by_side(const Work& w, const std::vector<int64_t>& first) {
  if (w.K == 0 || (w.c.block_scaled && !rows_scaled(w))) return false;
  int64_t active = 0;
  for (int64_t e = 0; e < w.E; ++e) active += first[size_t(e) + 1] > first[size_t(e)] ? 1 : 0;
  if (active > 1 && first[size_t(w.E)] <= kSideRows * active) return true;
  // Groups of many rows on oneDNN. With int4 weights each task unpacks its
  // columns' codes where it multiplies them, once per block of rows: one
  // expert at a time unpacked each expert's codes once, but into memory, for
  // oneDNN's team to read back (E 8, 4096 tokens, top 2: 0.6-0.8 of the time).
  // Likewise a group whose weights oneDNN needs converted: one at a time,
  // every expert's weights went to memory as floats (235 MB at 4096 x 14336)
  // for oneDNN to read back; here each task converts its columns' weights.
  if (active == 0) return false;
  if (form_of(w, kTaskRows) == Form::Dnn) return true;
  for (int64_t e = 0; e < w.E; ++e)
    if (form_of(w, first[size_t(e) + 1] - first[size_t(e)]) == Form::Converted) return true;
  return false;
}

// Expert e's weights for output columns [j0, j0 + cols) as the core
// multiplies them (int4 codes unpacked into buf).
core::Matrix weight_cols(const Work& w, int64_t e, int64_t j0, int64_t cols, core::Buffer& buf) {
  const View& b = w.c.b;
  const int64_t base = e * b.stride0;
  if (b.int4) {
    int8_t* dst = reinterpret_cast<int8_t*>(buf.floats(size_t(cols * w.K + 3) / 4));
    for (int64_t r = 0; r < cols; ++r) unpack_int4(at(b, base + (j0 + r) * b.stride1), w.K, dst + r * w.K);
    return {Elem::I8, dst, w.K, true};
  }
  return {b.type, at(b, base + (w.c.trans_b ? j0 * b.stride1 : j0)), b.stride1, w.c.trans_b};
}

// The same weights as float, for oneDNN.
core::Matrix converted(const core::Matrix& wt, int64_t K, int64_t cols, core::Buffer& buf) {
  const int64_t rows = wt.trans ? cols : K, width = wt.trans ? K : cols;
  float* dst = buf.floats(size_t(rows * width));
  core::kernels().convert_rows(wt, 0, rows, width, dst, width);
  return {Elem::F32, dst, width, wt.trans};
}

struct TaskScratch {
  core::Buffer weights, as_float, acc, bias, scale;
};
TaskScratch& task_scratch() {
  thread_local TaskScratch s;
  return s;
}

int execute_side_by_side(const Work& w, const std::vector<Row>& rows, const std::vector<int64_t>& first,
                         bool fault) {
  const Call& c = w.c;
  const int64_t K = w.K, total = first[size_t(w.E)];
  const core::KernelTable& kt = core::kernels();
  // Pack every expert's rows in the form its product takes.
  std::vector<Packed> packed(size_t(w.E));
  std::vector<int32_t> expert_of(static_cast<size_t>(total));
  size_t bytes = 0;
  for (int64_t e = 0; e < w.E; ++e) {
    const int64_t m = first[size_t(e) + 1] - first[size_t(e)];
    Packed& pk = packed[size_t(e)];
    pk.form = form_of(w, m);
    const bool floats = pk.form == Form::Float || pk.form == Form::Converted;
    pk.ld = pk.form == Form::Vnni ? (K + 63) / 64 * 64 : floats ? (K + 15) / 16 * 16 : K;
    pk.offset = bytes;
    const size_t es = pk.form == Form::Vnni ? 1 : floats ? 4 : core::elem_size(c.a.type);
    bytes += (size_t(m * pk.ld) * es + 63) / 64 * 64;
    for (int64_t g = first[size_t(e)]; g < first[size_t(e) + 1]; ++g) expert_of[size_t(g)] = int32_t(e);
  }
  Scratch& s = scratch();
  char* base = reinterpret_cast<char*>(s.tile.floats(bytes / 4 + 1));
  int32_t* xsum = reinterpret_cast<int32_t*>(s.acc.floats(size_t(total) + 1));
  for_chunks(total, std::max<int64_t>(1, 32768 / std::max<int64_t>(K, 1)), [&](int64_t g0, int64_t g1) {
    for (int64_t g = g0; g < g1; ++g) {
      const int64_t e = expert_of[size_t(g)], i = g - first[size_t(e)];
      const Packed& pk = packed[size_t(e)];
      const char* src = at(c.a, c.a.row_offset(rows[size_t(g)].a));
      if (pk.form == Form::Dnn) {
        const size_t row_bytes = size_t(K) * core::elem_size(c.a.type);
        std::memcpy(base + pk.offset + size_t(i) * row_bytes, src, row_bytes);
      } else if (pk.form == Form::Float || pk.form == Form::Converted) {
        float* d = reinterpret_cast<float*>(base + pk.offset) + i * pk.ld;
        kt.convert_rows(core::Matrix{c.a.type, src, K, false}, 0, 1, K, d, K);
        std::memset(d + K, 0, size_t(pk.ld - K) * sizeof(float));
      } else {
        int8_t* d = reinterpret_cast<int8_t*>(base + pk.offset) + i * pk.ld;
        const int8_t* q = reinterpret_cast<const int8_t*>(src);
        int32_t sum = 0;
        for (int64_t kk = 0; kk < K; ++kk) {
          d[kk] = q[kk];
          sum += q[kk];
        }
        std::memset(d + K, 0, size_t(pk.ld - K));
        xsum[g] = sum;
      }
    }
  });
  // Tasks: (expert, block of rows, block of output columns), the blocks of
  // one expert next to each other so that threads working at once share its
  // rows in cache, and the row blocks of one block of columns next to each
  // other so that they share its weights. SwiGLU tasks multiply their columns of both halves. The
  // library's kernels take blocks of columns whose weights stay in the core's
  // cache; oneDNN wider ones (unpacked int4 codes narrower, weights
  // converted to float narrower still).
  struct Task {
    int64_t e, i0, i1, j0, tc;
  };
  std::vector<Task> tasks;
  for (int64_t e = 0; e < w.E; ++e) {
    const int64_t m = first[size_t(e) + 1] - first[size_t(e)];
    const Form f = packed[size_t(e)].form;
    const int64_t cols = f != Form::Dnn ? 64 : w.c.b.int4 ? 128 : 256;
    const int64_t rows = task_rows(f);
    for (int64_t j0 = 0; j0 < w.nout; j0 += cols)
      for (int64_t i0 = 0; i0 < m; i0 += rows)
        tasks.push_back({e, i0, std::min(m, i0 + rows), j0, std::min(cols, w.nout - j0)});
  }
  const size_t ds = core::elem_size(c.d.type), cs = core::elem_size(c.c.type);
  const bool acc_int = c.a.type == Elem::I8 && (c.b.int4 || c.b.type == Elem::I8);
  std::mutex mu;
  float mx = 0.0f;
  std::atomic<bool> failed{false};
  auto run_task = [&](const Task& task) {
    const int64_t e = task.e, m = task.i1 - task.i0, j0 = task.j0, tc = task.tc;
    const int64_t halves = w.swiglu ? 2 : 1, pw = halves * tc;  // product columns of the task
    const Packed& pk = packed[size_t(e)];
    const Row* r = rows.data() + first[size_t(e)] + task.i0;
    TaskScratch& ts = task_scratch();
    float* acc = ts.acc.floats(size_t(m * pw));
    for (int64_t h = 0; h < halves; ++h) {
      const int64_t jw = j0 + h * w.nout;  // first product column of this half
      const core::Matrix wt = weight_cols(w, e, jw, tc, ts.weights);
      float* a = acc + h * tc;
      if (pk.form == Form::Dnn) {
        const core::Matrix xt{c.a.type, base + pk.offset + size_t(task.i0 * K) * core::elem_size(c.a.type), K,
                              false};
        if (!core::onednn_product_here(m, tc, K, xt, wt, a, pw)) {
          failed = true;
          return;
        }
      } else if (pk.form == Form::Converted) {
        const core::Matrix xt{Elem::F32, reinterpret_cast<const float*>(base + pk.offset) + task.i0 * pk.ld,
                              pk.ld, false};
        if (!core::onednn_product_here(m, tc, K, xt, converted(wt, K, tc, ts.as_float), a, pw)) {
          failed = true;
          return;
        }
      } else if (pk.form == Form::Float) {
        const float* xf = reinterpret_cast<const float*>(base + pk.offset) + task.i0 * pk.ld;
        kt.stream_cols(m, 0, tc, K, xf, pk.ld, wt, a, pw);
      } else {
        const int8_t* x8 = reinterpret_cast<const int8_t*>(base + pk.offset) + task.i0 * pk.ld;
        kt.stream_cols_vnni(m, 0, tc, K, x8, pk.ld, xsum + first[size_t(e)] + task.i0, wt,
                            reinterpret_cast<int32_t*>(a), pw);
      }
    }
    // The epilogue of the task's columns: bias and channel scales of its
    // columns (of both halves with SwiGLU, side by side as the product).
    core::Epilogue ep;
    ep.alpha = c.alpha;
    ep.beta = w.residual ? c.beta : 0.0f;
    ep.act = c.act.type;
    ep.swiglu = w.swiglu;
    ep.out_type = c.d.type;
    ep.res_type = c.c.type;
    const float* bias = c.bias == nullptr ? nullptr : c.bias_mode == 1 ? c.bias + e * w.N : c.bias;
    const bool per_channel = !c.block_scaled && c.scale_b != nullptr && c.scale_b_mode != 0;
    const float* sw = per_channel ? c.scale_b + e * w.N : nullptr;
    if (!c.block_scaled && c.scale_b != nullptr && !per_channel) ep.sw = core::Scale{c.scale_b, false, w.qb};
    if (halves == 1) {
      ep.bias = bias == nullptr ? nullptr : bias + j0;
      if (per_channel) ep.sw = core::Scale{sw + j0, true, w.qb};
    } else {
      if (bias != nullptr) {
        float* b2 = ts.bias.floats(size_t(pw));
        for (int64_t h = 0; h < 2; ++h) std::memcpy(b2 + h * tc, bias + j0 + h * w.nout, size_t(tc) * 4);
        ep.bias = b2;
      }
      if (per_channel) {
        float* s2 = ts.scale.floats(size_t(pw));
        for (int64_t h = 0; h < 2; ++h) std::memcpy(s2 + h * tc, sw + j0 + h * w.nout, size_t(tc) * 4);
        ep.sw = core::Scale{s2, true, w.qb};
      }
    }
    if (c.block_scaled && c.b.scale != nullptr) {
      float* s2 = ts.scale.floats(size_t(pw));
      for (int64_t h = 0; h < halves; ++h)
        for (int64_t j = 0; j < tc; ++j) s2[h * tc + j] = scale_row_base(c.b, e * c.b.shape[1] + j0 + h * w.nout + j)[0];
      ep.sw = core::Scale{s2, true, w.qb};
    }
    float t_max = 0.0f;
    for (int64_t i = 0; i < m; ++i) {
      const Row& row = r[i];
      float fa = 1.0f;
      if (!c.block_scaled && c.scale_a != nullptr) fa = c.scale_a[c.scale_a_mode == 0 ? 0 : row.a] / w.qa;
      if (c.block_scaled && c.a.scale != nullptr) fa = scale_row_base(c.a, row.a)[0] / w.qa;
      ep.sx = {&fa, false, 1.0f};
      float* v = acc + i * pw;
      kt.scale_row(ep, 0, pw, v, acc_int, v);
      void* y = static_cast<char*>(const_cast<void*>(c.d.ptr)) + int64_t(ds) * (c.d.row_offset(row.d) + j0);
      const void* res =
          w.residual ? static_cast<const char*>(c.c.ptr) + int64_t(cs) * (c.c.row_offset(row.c) + j0) : nullptr;
      float row_max;
      if (!w.weights) {
        row_max = kt.finish_row(ep, pw, v, y, res);
      } else {
        // The routing weight scales the activated row before the residual.
        core::Epilogue first_ep = ep;
        first_ep.beta = 0.0f;
        first_ep.out_type = Elem::F32;
        kt.finish_row(first_ep, pw, v, v, nullptr);
        const float rw = load(c.topk_w_type, c.topk_w, row.w);
        for (int64_t j = 0; j < tc; ++j) v[j] *= rw;
        core::Epilogue second;
        second.beta = ep.beta;
        second.out_type = ep.out_type;
        second.res_type = ep.res_type;
        row_max = kt.finish_row(second, tc, v, y, res);
      }
      t_max = row_max > t_max ? row_max : t_max;
    }
    std::lock_guard<std::mutex> lock(mu);
    mx = t_max > mx ? t_max : mx;
  };
  core::for_each_held(int64_t(tasks.size()), double(total) * double(w.N) * double(K), [&](int64_t t) {
    try {
      run_task(tasks[size_t(t)]);
    } catch (const std::exception&) {
      failed = true;  // oneDNN refused, or no host memory for scratch
    }
  });
  if (failed) return RYX_ERROR_DEVICE_FAULT;
  const float stored = round_like(c.d.type, mx);
  if (c.d.maxptr != nullptr) *c.d.maxptr = stored;
  if (c.res_max != nullptr) *c.res_max = stored;
  return fault ? RYX_ERROR_DEVICE_FAULT : 0;
}

int execute(const Work& w) {
  try {
    std::vector<Row> rows;
    std::vector<int64_t> first;
    const bool fault = route(w, rows, first);
    if (side_by_side(w, first)) return execute_side_by_side(w, rows, first, fault);
    Scratch& s = scratch();
    float mx = 0.0f;
    for (int64_t e = 0; e < w.E; ++e) {
      const int64_t m = first[size_t(e) + 1] - first[size_t(e)];
      if (m == 0) continue;
      const Row* r = rows.data() + first[size_t(e)];
      core::Problem p;
      p.m = m;
      p.n = w.N;
      p.k = w.K;
      p.w = expert_weights(w, e, s);
      p.x = expert_rows(w, r, m, s);
      float* acc = s.acc.floats(size_t(m * w.N));
      bool acc_int = false;
      if (!core::raw_product(p, acc, acc_int)) return RYX_ERROR_DEVICE_FAULT;
      mx = std::max(mx, finish_expert(w, e, r, m, acc, acc_int));
    }
    const float stored = round_like(w.c.d.type, mx);
    if (w.c.d.maxptr != nullptr) *w.c.d.maxptr = stored;
    if (w.c.res_max != nullptr) *w.c.res_max = stored;
    return fault ? RYX_ERROR_DEVICE_FAULT : 0;
  } catch (const std::exception&) {
    return RYX_ERROR_DEVICE_FAULT;  // oneDNN refused, or no host memory for scratch
  }
}

}  // namespace

int run(api::Context* ctx, const Call& call) {
  if (ctx == nullptr) return api::INVALID_PARAM;
  const Call& c = call;
  if (c.trans_a || c.unsupported || (c.b.int4 && !c.trans_b) || c.a.int4 || c.d.int4 ||
      (c.beta != 0.0f && c.c.ptr != nullptr && c.c.int4)) {
    api::_log_unimplement(ctx, kFile, __LINE__);
    return api::NOT_IMPLEMENT;
  }
  if (!supported(c.act.type)) {
    api::_log_unimplement(ctx, kFile, __LINE__);
    return api::NOT_IMPLEMENT;
  }
  Work w;
  w.c = call;
  w.residual = c.beta != 0.0f && c.c.ptr != nullptr;
  w.weights = c.topk_w != nullptr;
  for (const auto& [name, v] : {std::pair{"a", &c.a}, std::pair{"b", &c.b}, std::pair{"d", &c.d}})
    if (int st = check_view(ctx, name, *v)) return st;
  if (w.residual)
    if (int st = check_view(ctx, "c", c.c)) return st;
  w.E = c.b.shape[0];
  w.N = c.trans_b ? c.b.shape[1] : c.b.shape[2];
  w.K = c.trans_b ? c.b.shape[2] : c.b.shape[1];
  w.swiglu = c.act.type == api::SWISH_GLU;
  w.nout = w.swiglu ? w.N / 2 : w.N;
  if (c.a.shape[2] != w.K)
    return refuse(ctx, __LINE__, "k of a " + text(c.a.shape[2]), "==", "k of b " + text(w.K));
  if ((w.swiglu ? 2 * c.d.shape[2] : c.d.shape[2]) != w.N)
    return refuse(ctx, __LINE__, w.swiglu ? "2 * d.cols " + text(2 * c.d.shape[2]) : "d.cols " + text(c.d.shape[2]),
                  "==", "n of b " + text(w.N));
  if (w.residual && c.c.shape[2] != c.d.shape[2])
    return refuse(ctx, __LINE__, "c.cols " + text(c.c.shape[2]), "==", "d.cols " + text(c.d.shape[2]));
  for (SortMode m : {c.a_mode, c.c_mode, c.d_mode, c.w_mode})
    if (m != Normal && m != SortedByExpert && m != SortedByExpertPadding)
      return refuse(ctx, __LINE__, "sort mode " + text(m), "<=", "2");
  if (c.bias_mode != 0 && c.bias_mode != 1)
    return refuse(ctx, __LINE__, "bias_mode " + text(c.bias_mode), "<=", "1");
  if (c.block_scaled) {
    if (int st = check_scales(ctx, "a", c.a)) return st;
    if (int st = check_scales(ctx, "b", c.b)) return st;
  } else {
    for (int mode : {c.scale_a_mode, c.scale_b_mode})
      if (mode < 0 || mode > 2) return refuse(ctx, __LINE__, "scale mode " + text(mode), "in", "[0, 2]");
  }
  w.qa = qmax_of(c.a);
  w.qb = qmax_of(c.b);
  // Which routing arrays the sort modes read, and the bound of the offsets.
  bool sorted = false;
  bool& normal = w.normal;
  for (const auto& [mode, v, used] : {std::tuple{c.a_mode, &c.a, true}, std::tuple{c.d_mode, &c.d, true},
                                      std::tuple{c.c_mode, &c.c, w.residual},
                                      std::tuple{c.w_mode, static_cast<const View*>(nullptr), w.weights}}) {
    if (!used) continue;
    normal |= mode == Normal;
    sorted |= mode == SortedByExpert;
    w.any_padding |= mode == SortedByExpertPadding;
    if (mode == SortedByExpert && v != nullptr) w.lod_bound = std::min(w.lod_bound, v->rows());
  }
  if (c.tokens < 0) return refuse(ctx, __LINE__, "tokens " + text(c.tokens), ">=", "0");
  if (normal) {
    if (c.topk <= 0) return refuse(ctx, __LINE__, "topk " + text(c.topk), ">", "0");
    if (__builtin_mul_overflow(c.tokens, c.topk, &w.slots))
      return refuse(ctx, __LINE__, "tokens * topk", "<=", text(INT64_MAX));
    if (c.ids == nullptr) return refuse(ctx, __LINE__, "sorted_tokens_ids", "!=", "null");
    w.lod_bound = std::min(w.lod_bound, w.slots);
  }
  w.need_lod = normal || sorted || (w.any_padding && c.counts == nullptr);
  if (w.need_lod && c.lod == nullptr) return refuse(ctx, __LINE__, "sorted_tokens_num_lod", "!=", "null");
  if (w.weights && c.topk_w_type != Elem::F32 && c.topk_w_type != Elem::F16 && c.topk_w_type != Elem::BF16) {
    api::_log_unimplement(ctx, kFile, __LINE__);
    return api::NOT_IMPLEMENT;
  }
  if (w.E == 0 || w.N == 0 || c.d.rows() == 0) return api::SUCCESS;

  void* stream = ctx->get_stream();
  if (ctx->_dev.type_ == api::CPU) {
    if (ryx_wait(stream) != 0) return api::RUNTIME_ERROR;
    return execute(w) == 0 ? 0 : int(api::RUNTIME_ERROR);
  }
  // Like the dense GEMM's work, a thread waiting for the stream may run it.
  return ::ryx::enqueue_any_thread(stream, [w] { return execute(w); }) == 0 ? 0 : int(api::RUNTIME_ERROR);
}

}  // namespace quarn::ryx::ryblas::moe
