// The prefill entry: its checks, the copy of its host-side arguments, and
// the work item that resolves each sequence's rows and runs the tiles.
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "elem_of.h"
#include "problem.h"
#include "ryfa/ryfa.h"
#include "ryx/runtime.h"
#include "ryx/stream.h"
#include "ryxapi/report.h"

namespace quarn::ryx::ryfa {
namespace {

using namespace detail;
using api::Context;
using api::VectorParam;

// Turns a typed prefill call into one self-contained work item, then runs or queues it. The
// template entry reduces its element types to tags in an Args, and prefill() validates that and
// builds a Work holding the Problem, offsets and limits. On a CPU context the work runs inside the
// call once the stream has drained; otherwise it is moved onto the stream. The same sequence()
// rules apply at both stages: a broken host offset rejects the call before any work starts, while
// a broken device offset is found when the work runs and costs only that sequence its output.
constexpr const char* kFile = "platform/flash_attention/src/prefill";

// The call's arguments without their template types.
struct Args {
  // Field order matters: the template entry fills this struct by position, so a reordering here
  // must be repeated there. Neighbours of one type, such as the int64_t sizes, would swap without
  // a compile error.
  Context* ctx;
  const void *q, *k, *v, *mask;
  void* o;
  Elem q_type, kv_type, mask_type, o_type;
  int64_t batch, max_q_len, max_kv_len, heads, head_dim, kv_heads;
  const float* slopes;
  // Both offset parameters and both shapes are borrowed pointers to the entry's reference
  // arguments, valid only during the call. Whatever the work item needs from them has to be copied
  // or reduced to strides first.
  const VectorParam<int>* q_lod;
  const VectorParam<int>* kv_lod;
  const std::vector<int64_t>* mask_shape;
  const std::vector<int64_t>* slopes_shape;
  bool causal, qkv_fusion;
  int64_t layout, vsl_type;
  float* o_max;
  // -1 means the values have the same head size as the keys.
  int64_t vo_head_dim;
  const void *k_cache, *v_cache;
  const float *k_scale, *v_scale;
  // prefill_len acts only as a switch: above zero, keys and values come from k_cache and v_cache
  // through block_table instead of from k and v.
  int64_t block_size, max_blocks, prefill_len;
  const int* block_table;
  // 1.0 is replaced by 1/sqrt(head_dim), for example 0.125 at head_dim 64; any other value is used
  // as given.
  float scale;
  Quant quant;
  // Set when the values are bfloat16 and TGEMM1 is float16, which holds for just one of the
  // instantiations at the end.
  bool low_precision_values;
};

std::string named(const std::string& name, int64_t value) {
  return name + "=" + std::to_string(value);
}

// Logs the broken comparison and returns INVALID_PARAM whatever the operands, so a check can log
// and leave in one return statement.
int fail(Context* ctx, int line, const std::string& lhs, const char* op, const std::string& rhs) {
  api::_log_compare_fail(ctx, kFile, line, lhs, op, rhs);
  return api::INVALID_PARAM;
}

// One offset array: the host values, copied at the call, or the device
// array, read when the work item runs.
struct Offsets {
  std::vector<int> host;
  const int* device = nullptr;

  // The device pointer decides which array is read, so it must stay null when host is filled.
  int64_t at(int64_t i) const { return device ? device[i] : host[size_t(i)]; }
};

// What one sequence is, or why it is not: shared by the call's checks of
// host arrays and the work item's checks of device arrays.
struct SequenceCheck {
  Sequence seq;
  const char* fault = nullptr;  // the broken rule
};

struct Limits {
  int64_t max_q_len, max_kv_len;
  int64_t cached_keys;  // prefix mode: keys a block-table row reaches; else -1
};

// Finds the rows of sequence b. Without offsets each sequence has the full padded length, so with
// max_q_len 10 sequence 2 starts at row 20. With offsets, entries b and b + 1 bound it, so the
// arrays need batch + 1 entries. q and kv must be both null or both set, since only q is tested.
SequenceCheck sequence(int64_t b, const Offsets* q, const Offsets* kv, const Limits& lim) {
  SequenceCheck c;
  c.seq.index = b;
  if (q == nullptr) {
    c.seq.q_row0 = b * lim.max_q_len;
    c.seq.q_len = lim.max_q_len;
    c.seq.kv_row0 = b * lim.max_kv_len;
    c.seq.kv_len = lim.max_kv_len;
  } else {
    c.seq.q_row0 = q->at(b);
    c.seq.q_len = q->at(b + 1) - c.seq.q_row0;
    c.seq.kv_row0 = kv->at(b);
    c.seq.kv_len = kv->at(b + 1) - c.seq.kv_row0;
  }
  // The negative test comes first because a negative length would pass every upper bound below.
  // Offsets {0, 5, 3} give sequence 1 a length of -2.
  if (c.seq.q_len < 0 || c.seq.kv_len < 0)
    c.fault = "offsets decrease";
  else if (c.seq.q_len > lim.max_q_len)
    c.fault = "more queries than max_q_len";
  else if (c.seq.kv_len > lim.max_kv_len)
    c.fault = "more keys than max_kv_len";
  else if (lim.cached_keys >= 0 && c.seq.kv_len > lim.cached_keys)
    c.fault = "more keys than a block-table row holds";
  return c;
}

// The work item: everything it needs, copied.
struct Work {
  Problem p;
  int64_t batch;
  bool vsl;
  Offsets q, kv;
  Limits lim;
  float* o_max;

  // Resolves the sequences again even if the call already checked them, since device offsets and
  // block ids are read only here. A bad sequence is left out and the others still run; the fault
  // is reported after the attention is done.
  int operator()() const {
    std::vector<Sequence> seqs;
    seqs.reserve(size_t(batch));
    const char* fault = nullptr;
    int64_t fault_seq = -1;
    // Host offsets had this test in take_offsets; here it covers device arrays. On failure no
    // sequence is collected at all, because every row position derives from the offsets.
    if (vsl && (q.at(0) != 0 || kv.at(0) != 0)) {
      fault = "offsets do not start at 0";
    } else {
      for (int64_t b = 0; b < batch; ++b) {
        SequenceCheck c = sequence(b, vsl ? &q : nullptr, vsl ? &kv : nullptr, lim);
        if (c.fault == nullptr && p.k.block_table != nullptr) {
          // Only the blocks the sequence uses are checked: 33 keys in blocks of 16 read entries 0,
          // 1 and 2. sequence() has already bounded kv_len by the row's capacity, so the scan
          // stays inside the row, which is why it must follow that check.
          const int* row = p.k.block_table + b * p.k.max_blocks;
          for (int64_t blk = 0; blk * p.k.block_size < c.seq.kv_len; ++blk)
            if (row[blk] < 0) c.fault = "negative block id";
        }
        if (c.fault != nullptr) {
          // Only the first fault is kept for the message; later ones are skipped without being
          // named.
          if (fault == nullptr) fault = c.fault, fault_seq = b;
          continue;
        }
        // Sequences without queries have no output rows. One with queries but no keys is kept,
        // since its output rows still have to be written, as zeros.
        if (c.seq.q_len > 0) seqs.push_back(c.seq);
      }
    }
    const int st = attend(p, seqs, choose_kernels(p), o_max);
    if (fault != nullptr) {
      std::fprintf(stderr, "[ryfa] flash_attention_context_qelm: sequence %lld skipped: %s\n",
                   static_cast<long long>(fault_seq), fault);
      return RYX_ERROR_DEVICE_FAULT;
    }
    // Any failure of attend is reported as lack of memory; the tile task returns non-zero only
    // when a scratch buffer could not be had.
    return st != 0 ? RYX_ERROR_OUT_OF_MEMORY : RYX_SUCCESS;
  }
};

// Whether the product of non-negative sizes fits in 64 bits.
bool product_fits(std::initializer_list<int64_t> sizes) {
  // Stops at the first overflow, so a zero later in the list does not rescue a product that has
  // already overflowed.
  int64_t r = 1;
  for (int64_t s : sizes)
    if (__builtin_mul_overflow(r, s, &r)) return false;
  return true;
}

// The offset array `name` for the work item, checked when it is on the host.
int take_offsets(Context* ctx, const char* name, const VectorParam<int>& vp, int64_t batch,
                 Offsets& out) {
  // Sequence b ends at entry b + 1, so the array holds one entry more than there are sequences.
  if (vp.len < batch + 1)
    return fail(ctx, __LINE__, named(std::string(name) + ".len", vp.len),
                ">=", named("batch + 1", batch + 1));
  // The host array wins when both are present. It is copied, so the caller may reuse it after the
  // call; a device array is kept by pointer and must stay valid until the work has run.
  if (vp.cpu != nullptr)
    out.host.assign(vp.cpu, vp.cpu + batch + 1);
  else if (vp.ryx != nullptr)
    out.device = vp.ryx;
  else
    return fail(ctx, __LINE__, std::string(name) + " arrays", "!=", "nullptr");
  if (out.device == nullptr && out.host[0] != 0)
    return fail(ctx, __LINE__, named(std::string(name) + "[0]", out.host[0]), "==", "0");
  return 0;
}

// The order of checks matters: sizes are known to be positive or non-negative before they are
// divided or multiplied, and products are known to fit before limits and strides are computed from
// them.
int prefill(const Args& a) {
  Context* ctx = a.ctx;
  if (ctx == nullptr) return api::INVALID_PARAM;
  if (a.layout != ATTN_BLHD || a.qkv_fusion) {
    api::_log_unimplement(ctx, kFile, __LINE__);
    return api::NOT_IMPLEMENT;
  }
  // Both head counts must be positive before the remainder below is taken. Query heads are shared
  // out evenly: 32 heads over 8 kv heads give groups of 4.
  if (a.heads <= 0) return fail(ctx, __LINE__, named("head_num", a.heads), ">", "0");
  if (a.kv_heads <= 0) return fail(ctx, __LINE__, named("kv_head_num", a.kv_heads), ">", "0");
  if (a.head_dim <= 0) return fail(ctx, __LINE__, named("head_dim", a.head_dim), ">", "0");
  if (a.heads % a.kv_heads != 0)
    return fail(ctx, __LINE__, named("head_num % kv_head_num", a.heads % a.kv_heads), "==", "0");
  const int64_t v_dim = a.vo_head_dim == -1 ? a.head_dim : a.vo_head_dim;
  if (v_dim <= 0) return fail(ctx, __LINE__, named("vo_head_dim", a.vo_head_dim), ">", "0");
  if (a.batch < 0) return fail(ctx, __LINE__, named("batch", a.batch), ">=", "0");
  if (a.max_q_len < 0) return fail(ctx, __LINE__, named("max_q_len", a.max_q_len), ">=", "0");
  if (a.max_kv_len < 0) return fail(ctx, __LINE__, named("max_kv_len", a.max_kv_len), ">=", "0");
  // The bytes of the longest operand every sequence could address.
  if (!product_fits({a.batch + 1, std::max(a.max_q_len, a.max_kv_len), a.heads,
                     std::max(a.head_dim, v_dim), 4}))
    return fail(ctx, __LINE__, "sizes", "fit", "64 bits");
  if (a.q == nullptr) return fail(ctx, __LINE__, "q", "!=", "nullptr");
  if (a.o == nullptr) return fail(ctx, __LINE__, "o", "!=", "nullptr");
  // o may overwrite q only row for row.
  if (a.o == a.q && (v_dim != a.head_dim || elem_bytes(a.o_type) != elem_bytes(a.q_type)))
    return fail(ctx, __LINE__, "o", "!=", "q");

  const bool prefix = a.prefill_len > 0;
  if (prefix) {
    if (a.k_cache == nullptr) return fail(ctx, __LINE__, "k_cache", "!=", "nullptr");
    if (a.v_cache == nullptr) return fail(ctx, __LINE__, "v_cache", "!=", "nullptr");
    if (a.block_table == nullptr) return fail(ctx, __LINE__, "block_table", "!=", "nullptr");
    if (a.block_size <= 0) return fail(ctx, __LINE__, named("block_size", a.block_size), ">", "0");
    if (a.max_blocks <= 0)
      return fail(ctx, __LINE__, named("max_blocks_per_seq", a.max_blocks), ">", "0");
    // The capacity max_blocks * block_size computed further down relies on this check.
    if (!product_fits({a.max_blocks, a.block_size, a.kv_heads, std::max(a.head_dim, v_dim), 4}) ||
        !product_fits({a.batch, a.max_blocks}))
      return fail(ctx, __LINE__, "block table sizes", "fit", "64 bits");
  } else {
    if (a.k == nullptr) return fail(ctx, __LINE__, "k", "!=", "nullptr");
    if (a.v == nullptr) return fail(ctx, __LINE__, "v", "!=", "nullptr");
  }
  if (a.quant != Quant::None) {
    if (a.k_scale == nullptr) return fail(ctx, __LINE__, "k_cache_scale", "!=", "nullptr");
    if (a.v_scale == nullptr) return fail(ctx, __LINE__, "v_cache_scale", "!=", "nullptr");
  }

  Work w;
  w.batch = a.batch;
  w.o_max = a.o_max;
  // The third limit is the number of keys one block-table row can reach: 8 blocks of 16 give 128.
  // Outside prefix mode, -1 turns that test off.
  w.lim = {a.max_q_len, a.max_kv_len, prefix ? a.max_blocks * a.block_size : -1};
  if (a.vsl_type != ATTN_NOVSL && a.vsl_type != ATTN_DVSL && a.vsl_type != ATTN_LVSL)
    return fail(ctx, __LINE__, named("vsl_type", a.vsl_type), "in", "{0, 1, 16}");
  // Without sequences there are no offsets to read.
  w.vsl = a.vsl_type != ATTN_NOVSL && a.batch > 0;
  if (w.vsl) {
    if (int st = take_offsets(ctx, "q_lod", *a.q_lod, a.batch, w.q)) return st;
    if (int st = take_offsets(ctx, "kv_lod", *a.kv_lod, a.batch, w.kv)) return st;
  }
  // Host offsets are checked now; device offsets when the work runs.
  if (!w.vsl || (w.q.device == nullptr && w.kv.device == nullptr)) {
    // Runs without offsets too, where a max_kv_len beyond the block-table capacity can still fail.
    // If either offset array is on the device, both are left to the work item.
    for (int64_t b = 0; b < a.batch; ++b) {
      const SequenceCheck c = sequence(b, w.vsl ? &w.q : nullptr, w.vsl ? &w.kv : nullptr, w.lim);
      if (c.fault != nullptr)
        return fail(ctx, __LINE__, "sequence " + std::to_string(b), "has", c.fault);
    }
  }

  Problem& p = w.p;
  p.heads = a.heads;
  p.kv_heads = a.kv_heads;
  p.head_dim = a.head_dim;
  p.v_dim = v_dim;
  p.causal = a.causal;
  // 1.0 is what every prefill caller passes when no scale is configured.
  p.scale = a.scale == 1.0f ? 1.0f / std::sqrt(float(a.head_dim)) : a.scale;
  p.q = a.q;
  p.q_type = a.q_type;
  p.o = a.o;
  p.o_type = a.o_type;
  for (int which = 0; which < 2; ++which) {
    KvSource& src = which == 0 ? p.k : p.v;
    src.base = prefix ? (which == 0 ? a.k_cache : a.v_cache) : (which == 0 ? a.k : a.v);
    src.type = a.kv_type;
    src.heads = a.kv_heads;
    src.dim = which == 0 ? a.head_dim : v_dim;
    // A non-null block_table is also what makes the work item check block ids, so it is set in
    // prefix mode only.
    if (prefix) {
      src.block_table = a.block_table;
      src.block_size = a.block_size;
      src.max_blocks = a.max_blocks;
    }
    src.quant = a.quant;
    src.scale = which == 0 ? a.k_scale : a.v_scale;
  }
  p.low_precision_values = a.low_precision_values;

  if (a.mask != nullptr) {
    const std::vector<int64_t>& ms = *a.mask_shape;
    const size_t rank = ms.size();
    if (rank > 4) return fail(ctx, __LINE__, named("mask rank", int64_t(rank)), "<=", "4");
    const int64_t full[4] = {a.batch, a.heads, a.max_q_len, a.max_kv_len};
    int64_t dims[4] = {1, 1, 1, 1};
    // Shapes align at the right, as in broadcasting: {8, 8} becomes {1, 1, 8, 8}.
    for (size_t i = 0; i < rank; ++i) dims[4 - rank + i] = ms[i];
    int64_t step = 1;
    for (int axis = 3; axis >= 0; --axis) {
      // The message counts axes in the caller's shape. Axes added by the alignment are 1 and
      // cannot fail, so the printed index is never negative.
      if (dims[axis] != 1 && dims[axis] != full[axis])
        return fail(ctx, __LINE__,
                    named("mask_shape[" + std::to_string(axis + int(rank) - 4) + "]", dims[axis]),
                    "in", "{1, " + std::to_string(full[axis]) + "}");
      // Stride 0 repeats the single entry along that axis. Shape {2, 1, 8, 8} gives strides {64,
      // 0, 8, 1}, in elements rather than bytes.
      p.mask_stride[axis] = dims[axis] == 1 ? 0 : step;
      step *= dims[axis];
    }
    p.mask = a.mask;
    p.mask_type = a.mask_type;
  }
  if (a.slopes != nullptr) {
    const std::vector<int64_t>& ss = *a.slopes_shape;
    // An empty shape is taken as one slope per head.
    const bool per_head = ss.empty() || (ss.size() == 1 && ss[0] == a.heads);
    const bool per_seq = ss.size() == 2 && ss[1] == a.heads && (ss[0] == a.batch || ss[0] == 1);
    if (!per_head && !per_seq)
      return fail(ctx, __LINE__, "alibi_slopes_shape", "in", "{[head_num], [batch, head_num]}");
    p.slopes = a.slopes;
    // The tile code reads slope index * stride + head. With 8 heads and a row per sequence,
    // sequence 2 head 1 reads entry 17; stride 0 gives all sequences the same slopes.
    p.slope_batch_stride = per_seq && ss[0] != 1 ? a.heads : 0;
  }

  void* stream = ctx->get_stream();
  if (ctx->_dev.type_ == api::CPU) {
    // The host paths that call this run at once and read the result. A
    // failure of earlier work on the stream is this call's to report: there
    // is no later wait that would.
    if (const int before = ryx_wait(stream)) {
      api::_log_kernel_fail(ctx, kFile, __LINE__, before);
      return api::RUNTIME_ERROR;
    }
    // Runs on the calling thread, so faults in device-side offsets or block ids reach the caller
    // as RUNTIME_ERROR.
    if (const int st = w()) {
      api::_log_kernel_fail(ctx, kFile, __LINE__, st);
      return api::RUNTIME_ERROR;
    }
    return api::SUCCESS;
  }
  // The work owns its host offsets and refers to nothing in Args, so it can outlive this call. The
  // tensors, mask, slopes and block table are held by pointer and must live until it has run.
  if (const int st = ::ryx::enqueue(stream, std::move(w))) {
    api::_log_kernel_fail(ctx, kFile, __LINE__, st);
    return api::RUNTIME_ERROR;
  }
  return api::SUCCESS;
}

}  // namespace

template <typename TQ, typename TK, typename TV, typename TBIAS, typename TO, typename TGEMM0,
          typename TGEMM1, typename TEW, typename TID, int MODE>
int flash_attention_context_qelm(
    api::Context* ctx, const TQ* q, const TK* k, const TV* v, const TBIAS* mask, TO* o,
    int64_t batch, int64_t max_q_len, int64_t max_kv_len, int64_t head_num, int64_t head_dim,
    int64_t kv_head_num, const float* alibi_slopes, const api::VectorParam<TID>& q_lod,
    const api::VectorParam<TID>& kv_lod, const std::vector<int64_t>& mask_shape,
    const std::vector<int64_t>& alibi_slopes_shape, bool is_causal, bool is_qkv_fusion,
    int64_t qkv_layout, int64_t vsl_type, const float* /*q_max*/, const float* /*k_max*/,
    const float* /*v_max*/, float* o_max, int64_t vo_head_dim, const TK* k_cache, const TV* v_cache,
    const float* k_cache_scale, const float* v_cache_scale, int64_t block_size,
    int64_t max_blocks_per_seq, int64_t prefill_len, const int* block_table, float scale,
    int64_t /*reserved0*/, int64_t /*reserved1*/) {
  // One kv_type describes both keys and values, hence TK and TV must match, and Args takes its
  // offsets as int.
  static_assert(std::is_same_v<TID, int> && std::is_same_v<TK, TV>);
  // Holds when exactly one side is true: int8 needs a non-zero MODE, and every other type needs
  // MODE 0.
  static_assert((MODE == 0) != std::is_same_v<TK, int8_t>, "int8 keys and values are quantised");
  const Args a{ctx,
               q,
               k,
               v,
               mask,
               o,
               elem_of<TQ>(),
               elem_of<TK>(),
               elem_of<TBIAS>(),
               elem_of<TO>(),
               batch,
               max_q_len,
               max_kv_len,
               head_num,
               head_dim,
               kv_head_num,
               alibi_slopes,
               &q_lod,
               &kv_lod,
               &mask_shape,
               &alibi_slopes_shape,
               is_causal,
               is_qkv_fusion,
               qkv_layout,
               vsl_type,
               o_max,
               vo_head_dim,
               k_cache,
               v_cache,
               k_cache_scale,
               v_cache_scale,
               block_size,
               max_blocks_per_seq,
               prefill_len,
               block_table,
               scale,
               MODE == 1   ? Quant::PerTensor
               : MODE == 3 ? Quant::PerChannel
                           : Quant::None,
               std::is_same_v<TV, bfloat16> && std::is_same_v<TGEMM1, float16>};
  return prefill(a);
}

// TK is passed for both keys and values and int for TID, matching the entry's assertions. The
// parameter list has to mirror the template's exactly, or the instantiation does not match it.
#define RYFA_PREFILL(TQ, TK, TBIAS, TO, G0, G1, EW, MODE)                                      \
  template RYFA_EXPORT int                                                                     \
  flash_attention_context_qelm<TQ, TK, TK, TBIAS, TO, G0, G1, EW, int, MODE>(                  \
      api::Context*, const TQ*, const TK*, const TK*, const TBIAS*, TO*, int64_t, int64_t,     \
      int64_t, int64_t, int64_t, int64_t, const float*, const api::VectorParam<int>&,          \
      const api::VectorParam<int>&, const std::vector<int64_t>&, const std::vector<int64_t>&,  \
      bool, bool, int64_t, int64_t, const float*, const float*, const float*, float*, int64_t, \
      const TK*, const TK*, const float*, const float*, int64_t, int64_t, int64_t, const int*, \
      float, int64_t, int64_t)

// int8 keys and values come in two modes: 1 takes the scales per tensor, 3 per channel.
RYFA_PREFILL(bfloat16, int8_t, bfloat16, bfloat16, tfloat32, tfloat32, float, 1);
RYFA_PREFILL(bfloat16, int8_t, bfloat16, bfloat16, tfloat32, tfloat32, float, 3);
RYFA_PREFILL(float16, int8_t, float16, float16, float16, float16, float16, 1);
RYFA_PREFILL(float16, int8_t, float16, float16, float16, float16, float16, 3);
RYFA_PREFILL(float16, float16, float16, float16, float16, float16, float16, 0);
RYFA_PREFILL(float16, float16, float, float16, float16, float, float, 0);
RYFA_PREFILL(bfloat16, bfloat16, float, bfloat16, tfloat32, tfloat32, float, 0);
// The bfloat16 instantiation that sets low_precision_values; the one above differs in its TGEMM1
// and leaves it false.
RYFA_PREFILL(bfloat16, bfloat16, bfloat16, bfloat16, float16, float16, float16, 0);
RYFA_PREFILL(float, float, float, float, float, float, float, 0);

}  // namespace quarn::ryx::ryfa
