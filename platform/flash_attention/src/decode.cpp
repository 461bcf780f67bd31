// The decoding entries: paged and slot caches, latent attention. Their
// checks, the copy of their host-side arguments, and the work item that
// checks what it reads on the device and runs the tiles.
#include "decode.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "elem_of.h"
#include "ryfa/ryfa.h"
#include "ryx/runtime.h"
#include "ryx/stream.h"
#include "ryxapi/report.h"

namespace quarn::ryx::ryfa {
namespace {

using namespace detail;
using api::Context;
using api::VectorParam;

// Turns the exported decoding calls into one DecodeProblem and runs it, at once on a CPU context
// or queued on the stream. Each working entry packs its arguments into GqaArgs or LatentArgs; gqa
// or latent checks them and fills a Work, and submit copies or borrows the per-sequence arrays and
// starts it. Argument errors are logged and returned from the call. What sits in device arrays or
// the block table is checked when the Work runs, where a bad sequence is skipped and the rest are
// still decoded. The explicit instantiations at the end fix which type combinations are exported.
constexpr const char* kFile = "platform/flash_attention/src/decode";

std::string named(const std::string& name, int64_t value) {
  return name + "=" + std::to_string(value);
}

// Callers pass their own __LINE__, so the log points at the check that failed and not at this
// helper. The return value lets a check log and leave in one statement.
int fail(Context* ctx, int line, const std::string& lhs, const char* op, const std::string& rhs) {
  api::_log_compare_fail(ctx, kFile, line, lhs, op, rhs);
  return api::INVALID_PARAM;
}

// Multiplies from left to right and stops at the first overflow, so the order counts: {2^62, 4, 0}
// is refused though its product is 0, while {0, 2^62, 4} passes.
bool product_fits(std::initializer_list<int64_t> sizes) {
  int64_t r = 1;
  for (int64_t s : sizes)
    if (__builtin_mul_overflow(r, s, &r)) return false;
  return true;
}

// A per-sequence array: the host values, copied at the call, or the device
// array, read when the work item runs.
struct PerSeq {
  // Stays empty when device is set, and also when there are no sequences, in which case at() must
  // not be called.
  std::vector<int> host;
  const int* device = nullptr;

  // A non-null device pointer wins over host. The index is not checked; take makes sure that the
  // array holds at least as many entries as there are sequences.
  int64_t at(int64_t i) const { return device ? device[i] : host[size_t(i)]; }
};

// Where a sequence's rows are: the caches are read through one block-table
// row per sequence (paged), or through one slot per sequence, a slot being
// one block of max_seq_len positions (contiguous).
struct Layout {
  // For slot caches gqa sets block_size to max_len and max_blocks to 1, so the code after it can
  // treat both kinds alike.
  bool paged = true;
  // Stays null for slot caches until the work runs, when the slot array takes its place.
  const int* block_table = nullptr;
  int64_t max_blocks = 0;
  int64_t block_size = 0;
  int64_t max_len = 0;  // the longest length a sequence may have
};

// Why sequence s cannot be read, or null.
const char* length_fault(int64_t len, const Layout& l) {
  // Zero is a valid length, and so is max_len itself. With 4 blocks of 16 positions and a
  // max_context_len of 100, max_len is 64: a length of 64 passes and 65 is refused.
  if (len < 0) return "negative length";
  if (len > l.max_len)
    return l.paged ? "length above what its block-table row and max_context_len allow"
                   : "length above max_seq_len";
  return nullptr;
}

// Holds by value what must outlast the call, since the work may run after the entry has returned:
// the problem, the layout and the host copies. Caches, queries, outputs, scales and the block
// table are kept as pointers, so their memory must stay valid until the work is done.
struct Work {
  // Kept as a bare pointer for the error message; both callers give it a string literal, which
  // outlives the work.
  const char* entry;
  DecodeProblem p;
  int64_t seqs = 0;
  PerSeq lens, slots;
  Layout layout;

  int operator()() const {
    // The call operator is const, so the slot table is filled into a copy of the problem.
    DecodeProblem q = p;
    const int* table = layout.block_table;
    if (!layout.paged) {
      // The pointer is taken now, from the Work object that is running, because the Work may have
      // been moved since submit filled its host vector.
      table = slots.device ? slots.device : slots.host.data();
      for (int i = 0; i < q.parts; ++i) q.k[i].block_table = table;
      q.v.block_table = table;
    }
    std::vector<DecodeSeq> list;
    list.reserve(size_t(seqs));
    const char* fault = nullptr;
    // Remembers the first bad sequence for the message; later ones are skipped too but not named.
    int64_t fault_seq = -1;
    for (int64_t s = 0; s < seqs; ++s) {
      const int64_t len = lens.at(s);
      const char* why = length_fault(len, layout);
      if (why == nullptr && layout.paged) {
        const int* row = table + s * layout.max_blocks;
        // Checks just the table entries that the length reaches. With blocks of 16, a length of 33
        // looks at entries 0, 1 and 2, and a length of 0 at none, so unused entries may hold
        // negative ids. The length check before it keeps b below max_blocks, so the scan stays
        // inside the row.
        for (int64_t b = 0; b * layout.block_size < len; ++b)
          if (row[b] < 0) why = "negative block id";
      } else if (why == nullptr && table[s] < 0) {
        // A slot is checked even for a length of 0, unlike block ids, because there is one slot
        // per sequence whatever its length.
        why = "negative slot";
      }
      if (why != nullptr) {
        if (fault == nullptr) fault = why, fault_seq = s;
        // A skipped sequence never reaches the kernels, so its bad ids are not turned into
        // addresses.
        continue;
      }
      // The original index s goes along with the length, so a sequence keeps its place in the
      // queries and outputs when an earlier one was skipped.
      list.push_back(DecodeSeq{s, len});
    }
    // Runs before the fault is reported, so the good sequences get their results even though the
    // call ends in an error.
    const int st = decode(q, list, choose_decode_kernels(q));
    if (fault != nullptr) {
      std::fprintf(stderr, "[ryfa] %s: sequence %lld skipped: %s\n", entry,
                   static_cast<long long>(fault_seq), fault);
      // A bad sequence takes precedence over a failure of decode: if both happen, the status in st
      // is not passed on.
      return RYX_ERROR_DEVICE_FAULT;
    }
    return st != 0 ? RYX_ERROR_OUT_OF_MEMORY : RYX_SUCCESS;
  }
};

// The per-sequence array `name` for the work item, checked when on the host.
int take(Context* ctx, const char* name, const VectorParam<int>& vp, int64_t seqs, PerSeq& out) {
  // With no sequences the array is not looked at, so a null or empty one is accepted.
  if (seqs == 0) return 0;
  // A longer array is allowed; the entries past the first seqs are ignored.
  if (vp.len < seqs)
    return fail(ctx, __LINE__, named(std::string(name) + ".len", vp.len),
                ">=", named("sequences", seqs));
  // The host copy is preferred when both pointers are set. It is copied so that the caller may
  // reuse its array after the call, while a device array is just pointed to and must stay
  // unchanged until the work has read it.
  if (vp.cpu != nullptr)
    out.host.assign(vp.cpu, vp.cpu + seqs);
  else if (vp.ryx != nullptr)
    out.device = vp.ryx;
  else
    return fail(ctx, __LINE__, std::string(name) + " arrays", "!=", "nullptr");
  return 0;
}

// Checks the host-side per-sequence arrays and runs the work: at once on a
// CPU context, else enqueued on the context's stream.
int submit(Context* ctx, Work&& w, const VectorParam<int>& lens, const VectorParam<int>* slots) {
  // take gives 0 on success, so a nonzero st is an error that has already been logged and goes
  // straight back to the caller.
  if (int st = take(ctx, "seq_lens", lens, w.seqs, w.lens)) return st;
  if (slots != nullptr)
    if (int st = take(ctx, "slot_mapping", *slots, w.seqs, w.slots)) return st;
  // Host values are checked here so that a bad one fails the call before anything runs. Arrays on
  // the device are left to the work item, because earlier work on the stream may still be writing
  // them.
  for (int64_t s = 0; s < w.seqs; ++s) {
    if (w.lens.device == nullptr)
      if (const char* why = length_fault(w.lens.at(s), w.layout))
        return fail(ctx, __LINE__, named("seq_lens[" + std::to_string(s) + "]", w.lens.at(s)),
                    "has", why);
    if (slots != nullptr && w.slots.device == nullptr && w.slots.at(s) < 0)
      return fail(ctx, __LINE__, named("slot_mapping[" + std::to_string(s) + "]", w.slots.at(s)),
                  ">=", "0");
  }
  // Both branches need the stream: the CPU branch to wait for it, the other to queue on it.
  void* stream = ctx->get_stream();
  if (ctx->_dev.type_ == api::CPU) {
    // The host paths that call this read the result at once; a failure of
    // earlier work on the stream is this call's to report.
    if (const int before = ryx_wait(stream)) {
      api::_log_kernel_fail(ctx, kFile, __LINE__, before);
      return api::RUNTIME_ERROR;
    }
    // Runs in the calling thread after the wait, so results are complete on return and a bad block
    // id comes back as RUNTIME_ERROR.
    if (const int st = w()) {
      api::_log_kernel_fail(ctx, kFile, __LINE__, st);
      return api::RUNTIME_ERROR;
    }
    return api::SUCCESS;
  }
  // The work and its host copies are handed over here, so w must not be used afterwards. The
  // status tested is that of enqueue.
  if (const int st = ::ryx::enqueue(stream, std::move(w))) {
    api::_log_kernel_fail(ctx, kFile, __LINE__, st);
    return api::RUNTIME_ERROR;
  }
  return api::SUCCESS;
}

// What the grouped-query entries share.
struct GqaArgs {
  // The entries fill this struct by position, and many neighbours share a type, such as the five
  // int64_t sizes. Reordering fields without changing both initialisers would compile and mix up
  // the values.
  const char* entry;
  Context* ctx;
  void* o;
  const void* q;
  Elem t, kv_type;
  const void *k_cache, *v_cache;
  int64_t seqs, heads, kv_heads, head_dim, v_dim;
  float scale;
  const float* slopes;
  const VectorParam<int>* lens;
  const VectorParam<int>* slots;  // contiguous caches only
  // The entries fill in what they know; gqa checks it and completes max_len, block_size and
  // max_blocks.
  Layout layout;
  Quant quant;
  const float *k_scale, *v_scale;
  int64_t v_tile;  // -1: none
  const void* smooth;
};

// Takes its arguments by value because it completes the layout in place. Signs are checked first,
// then products, then pointers, since the later steps divide and multiply by values that the
// earlier ones have found positive.
int gqa(GqaArgs a) {
  Context* ctx = a.ctx;
  if (ctx == nullptr) return api::INVALID_PARAM;
  if (a.seqs < 0) return fail(ctx, __LINE__, named("sequences", a.seqs), ">=", "0");
  if (a.heads <= 0) return fail(ctx, __LINE__, named("head_num", a.heads), ">", "0");
  if (a.kv_heads <= 0) return fail(ctx, __LINE__, named("kv_head_num", a.kv_heads), ">", "0");
  // The query heads must divide evenly among the key/value heads: 32 over 8 gives groups of 4,
  // while 32 over 6 leaves 2 and is refused.
  if (a.heads % a.kv_heads != 0)
    return fail(ctx, __LINE__, named("head_num % kv_head_num", a.heads % a.kv_heads), "==", "0");
  if (a.head_dim <= 0) return fail(ctx, __LINE__, named("head_dim", a.head_dim), ">", "0");
  if (a.v_dim <= 0) return fail(ctx, __LINE__, named("vo_head_dim", a.v_dim), ">", "0");
  Layout& l = a.layout;
  if (l.paged) {
    if (l.block_size <= 0) return fail(ctx, __LINE__, named("block_size", l.block_size), ">", "0");
    if (l.max_blocks <= 0)
      return fail(ctx, __LINE__, named("max_blocks_per_seq", l.max_blocks), ">", "0");
    if (l.max_len <= 0) return fail(ctx, __LINE__, named("max_context_len", l.max_len), ">", "0");
    // The 4 leaves room for elements of up to four bytes; the cache types instantiated below take
    // one or two. The second product covers the index into the block table.
    if (!product_fits({l.max_blocks, l.block_size, a.kv_heads, std::max(a.head_dim, a.v_dim), 4}) ||
        !product_fits({a.seqs, l.max_blocks}))
      return fail(ctx, __LINE__, "block table sizes", "fit", "64 bits");
    // This cannot overflow: the check above has passed a product that starts with the same two
    // factors and goes on with positive ones.
    l.max_len = std::min(l.max_len, l.max_blocks * l.block_size);
  } else {
    if (l.max_len <= 0) return fail(ctx, __LINE__, named("max_seq_len", l.max_len), ">", "0");
    if (!product_fits({l.max_len, a.kv_heads, std::max(a.head_dim, a.v_dim), 4}))
      return fail(ctx, __LINE__, "slot sizes", "fit", "64 bits");
    // Makes a slot one block. With a max_seq_len of 128 each sequence has a single block of 128
    // rows, and its slot number stands where a block id would.
    l.block_size = l.max_len;
    l.max_blocks = 1;
  }
  // With seqs + 1 the leading factor is at least 1, so the row sizes are still checked when there
  // are no sequences; a leading 0 would let any sizes through.
  if (!product_fits({a.seqs + 1, a.heads, std::max(a.head_dim, a.v_dim), 4}))
    return fail(ctx, __LINE__, "sizes", "fit", "64 bits");
  // The pointers are required even when there are no sequences, unlike the per-sequence arrays.
  if (a.q == nullptr) return fail(ctx, __LINE__, "q", "!=", "nullptr");
  if (a.o == nullptr) return fail(ctx, __LINE__, "o", "!=", "nullptr");
  if (a.k_cache == nullptr) return fail(ctx, __LINE__, "k_cache", "!=", "nullptr");
  if (a.v_cache == nullptr) return fail(ctx, __LINE__, "v_cache", "!=", "nullptr");
  // Slot caches have no table yet at this point, so a null one is an error for paged caches alone.
  if (l.paged && l.block_table == nullptr)
    return fail(ctx, __LINE__, "block_table", "!=", "nullptr");
  // Scales are needed just for int8 caches; the other types may pass null.
  if (a.quant != Quant::None) {
    if (a.k_scale == nullptr) return fail(ctx, __LINE__, "key scales", "!=", "nullptr");
    if (a.v_scale == nullptr) return fail(ctx, __LINE__, "value scales", "!=", "nullptr");
  }
  // -1 means no tiling and passes, as does any positive tile; 0 and anything below -1 are refused.
  if (a.v_tile == 0 || a.v_tile < -1)
    return fail(ctx, __LINE__, named("v_trans_threshold", a.v_tile), ">", "0");

  Work w;
  w.entry = a.entry;
  w.seqs = a.seqs;
  w.layout = l;
  // p refers into w, so it has to be filled completely before w is moved into submit.
  DecodeProblem& p = w.p;
  p.heads = a.heads;
  p.kv_heads = a.kv_heads;
  p.scale = a.scale;
  p.parts = 1;
  // The last two values are distances in elements, from one sequence to the next and from one head
  // to the next: 512 and 64 for 8 heads of 64.
  p.q[0] = QueryPart{a.q, a.t, a.head_dim, a.heads * a.head_dim, a.head_dim};
  // Keys and values differ here in base address and row width; type, head count and block layout
  // are shared.
  for (int which = 0; which < 2; ++which) {
    KvSource& src = which == 0 ? p.k[0] : p.v;
    src.base = which == 0 ? a.k_cache : a.v_cache;
    src.type = a.kv_type;
    src.heads = a.kv_heads;
    src.dim = which == 0 ? a.head_dim : a.v_dim;
    src.block_table = l.block_table;  // the slots, for slot caches, when the work runs
    src.block_size = l.block_size;
    src.max_blocks = l.max_blocks;
  }
  // The entries' -1 becomes 0, which is how the problem says that values are not tiled; the choice
  // of bfloat16 value kernels tests for that 0.
  p.v_tile = a.v_tile > 0 ? a.v_tile : 0;
  p.k_quant = p.v_quant = a.quant;
  p.k_scale = a.k_scale;
  p.v_scale = a.v_scale;
  p.slopes = a.slopes;
  p.o = a.o;
  // One element type serves queries and output, which the entries assert at compile time.
  p.o_type = a.t;
  p.smooth = a.smooth;
  return submit(ctx, std::move(w), *a.lens, l.paged ? nullptr : a.slots);
}

// Only int8_t caches are quantized, so MODE has no effect on the others. For int8_t, MODE 3 gives
// one scale per channel, and 0 and 1 give one per tensor.
template <class TKV, int MODE>
constexpr Quant quant_of() {
  static_assert(MODE == 0 || MODE == 1 || MODE == 3, "no such mode");
  if constexpr (!std::is_same_v<TKV, int8_t>)
    return Quant::None;
  else
    return MODE == 3 ? Quant::PerChannel : Quant::PerTensor;
}

// Latent attention: every head over the same cache rows, each row a latent
// part (also the value) and a rotary part. `joined`: both parts in one query
// row and one cache row, latent first.
struct LatentArgs {
  // Also filled by position: both multi_latent_attention overloads must follow this order when it
  // changes.
  Context* ctx;
  void* o;
  const void *q_c, *q_r;  // q_r: null when joined
  Elem t, kv_type;
  const void *kv_cache, *pe_cache;
  bool joined;
  const int* block_table;
  const VectorParam<int>* lens;
  int64_t seqs, max_context_len, heads, rank, rope_dim;
  float scale;
  int64_t block_size, max_blocks;
};

// Works like gqa but describes queries and keys as two parts each, latent and rotary, with the
// latent cache rows used again as the values. The caches are paged here, so there is no slot case.
int latent(const LatentArgs& a) {
  Context* ctx = a.ctx;
  if (ctx == nullptr) return api::INVALID_PARAM;
  if (a.seqs < 0) return fail(ctx, __LINE__, named("seq_num", a.seqs), ">=", "0");
  if (a.heads <= 0) return fail(ctx, __LINE__, named("head_num", a.heads), ">", "0");
  if (a.rank <= 0) return fail(ctx, __LINE__, named("kv_lora_rank", a.rank), ">", "0");
  if (a.rope_dim <= 0) return fail(ctx, __LINE__, named("qk_rope_head_dim", a.rope_dim), ">", "0");
  if (a.block_size <= 0) return fail(ctx, __LINE__, named("block_size", a.block_size), ">", "0");
  if (a.max_blocks <= 0)
    return fail(ctx, __LINE__, named("max_blocks_per_seq", a.max_blocks), ">", "0");
  if (a.max_context_len <= 0)
    return fail(ctx, __LINE__, named("max_context_len", a.max_context_len), ">", "0");
  // Width of a joined row: a rank of 512 and a rotary part of 64 give 576. Separate arrays are
  // checked against the same sum, which is more than either needs.
  const int64_t width = a.rank + a.rope_dim;
  if (!product_fits({a.seqs + 1, a.heads, width, 4}) ||
      !product_fits({a.max_blocks, a.block_size, width, 4}) ||
      !product_fits({a.seqs, a.max_blocks}))
    return fail(ctx, __LINE__, "sizes", "fit", "64 bits");
  if (a.q_c == nullptr) return fail(ctx, __LINE__, a.joined ? "q" : "q_c", "!=", "nullptr");
  // The joined entry passes null for q_r and pe_cache on purpose, so these are required only when
  // the parts are separate.
  if (!a.joined && a.q_r == nullptr) return fail(ctx, __LINE__, "q_r", "!=", "nullptr");
  if (a.o == nullptr) return fail(ctx, __LINE__, "o", "!=", "nullptr");
  if (a.kv_cache == nullptr) return fail(ctx, __LINE__, "kv_cache", "!=", "nullptr");
  if (!a.joined && a.pe_cache == nullptr) return fail(ctx, __LINE__, "pe_cache", "!=", "nullptr");
  if (a.block_table == nullptr) return fail(ctx, __LINE__, "block_table", "!=", "nullptr");

  Work w;
  w.entry = "multi_latent_attention";
  w.seqs = a.seqs;
  w.layout.paged = true;
  w.layout.block_table = a.block_table;
  w.layout.max_blocks = a.max_blocks;
  w.layout.block_size = a.block_size;
  // The product was checked above. A sequence is limited by whichever is shorter, the context
  // length or its block-table row.
  w.layout.max_len = std::min(a.max_context_len, a.max_blocks * a.block_size);
  DecodeProblem& p = w.p;
  p.heads = a.heads;
  // One key/value head, because the query heads all read the same cache rows.
  p.kv_heads = 1;
  p.scale = a.scale;
  p.parts = 2;
  const int64_t qe = elem_bytes(a.t), ke = elem_bytes(a.kv_type);
  if (a.joined) {
    // Both parts step by the full joined width, since the other part lies between two rows of the
    // same part.
    p.q[0] = QueryPart{a.q_c, a.t, a.rank, a.heads * width, width};
    // The offset is in bytes because the pointer is cast to char: a rank of 512 with two-byte
    // elements starts the rotary part 1024 bytes in. The distances after it are in elements.
    p.q[1] = QueryPart{static_cast<const char*>(a.q_c) + a.rank * qe, a.t, a.rope_dim,
                       a.heads * width, width};
  } else {
    p.q[0] = QueryPart{a.q_c, a.t, a.rank, a.heads * a.rank, a.rank};
    p.q[1] = QueryPart{a.q_r, a.t, a.rope_dim, a.heads * a.rope_dim, a.rope_dim};
  }
  for (int i = 0; i < 2; ++i) {
    KvSource& src = p.k[i];
    src.type = a.kv_type;
    src.heads = 1;
    src.dim = i == 0 ? a.rank : a.rope_dim;
    src.block_table = a.block_table;
    src.block_size = a.block_size;
    src.max_blocks = a.max_blocks;
    if (a.joined) {
      src.base = static_cast<const char*>(a.kv_cache) + (i == 0 ? 0 : a.rank * ke);
      // Rows of one part lie a full joined row apart. Separate caches are packed, so their stride
      // keeps its default.
      src.stride = width;
    } else {
      src.base = i == 0 ? a.kv_cache : a.pe_cache;
    }
  }
  // Has to follow the loop, which fills p.k[0]; the copy takes its base, stride and block layout
  // along.
  p.v = p.k[0];
  p.o = a.o;
  p.o_type = a.t;
  // Latent attention is bound by its products: with bfloat16 data they
  // all take the bfloat16 dot products.
  p.low_precision_values = a.t == Elem::BF16;
  return submit(ctx, std::move(w), *a.lens, nullptr);
}

}  // namespace

// TACC, TGEMM0, TGEMM1 and TEW do not change the computation; they are part of the exported
// function's name. Parameters with commented-out names are accepted and not read.
template <typename T, typename TKV, typename TO, typename TACC, typename TGEMM0, typename TGEMM1,
          typename TEW, typename TID, bool V_TRANS, int MODE>
int paged_attention_dmt(api::Context* ctx, TO* o, const T* q, const T* /*k*/, const T* /*v*/,
                        const TKV* k_cache, const TKV* v_cache, int64_t kv_head_num, float scale,
                        const int* block_table, const api::VectorParam<TID>& seq_lens,
                        const api::VectorParam<TID>& /*slot_mapping*/, int64_t block_size,
                        int64_t max_context_len, const float* alibi_slopes, int64_t seq_num,
                        int64_t head_num, int64_t head_dim, int64_t max_blocks_per_seq,
                        const T* /*reserved0*/, const T* /*reserved1*/, const float* /*q_max*/,
                        const float* k_aux, const float* v_aux, const T* /*reserved2*/,
                        const T* /*reserved3*/, const T* /*reserved4*/, const T* /*reserved5*/,
                        float* /*o_max*/, int64_t vo_head_dim) {
  // gqa takes the per-sequence arrays as int and one type for queries and output, so other
  // combinations must fail to compile.
  static_assert(std::is_same_v<TID, int> && std::is_same_v<T, TO>);
  Layout l;
  l.paged = true;
  l.block_table = block_table;
  l.max_blocks = max_blocks_per_seq;
  l.block_size = block_size;
  l.max_len = max_context_len;
  // A vo_head_dim of -1 means that values are as wide as keys. With V_TRANS the value tile is a
  // whole block, and gqa refuses a block_size of 0 or less before it looks at the tile.
  return gqa(GqaArgs{"paged_attention_dmt",
                     ctx,
                     o,
                     q,
                     elem_of<T>(),
                     elem_of<TKV>(),
                     k_cache,
                     v_cache,
                     seq_num,
                     head_num,
                     kv_head_num,
                     head_dim,
                     vo_head_dim == -1 ? head_dim : vo_head_dim,
                     scale,
                     alibi_slopes,
                     &seq_lens,
                     nullptr,
                     l,
                     quant_of<TKV, MODE>(),
                     k_aux,
                     v_aux,
                     V_TRANS ? block_size : int64_t(-1),
                     nullptr});
}

// MODE comes before V_TRANS here, the reverse of paged_attention_dmt, so explicit arguments cannot
// be copied between the two.
template <typename T, typename TKV, typename TO, typename TACC, typename TGEMM0, typename TGEMM1,
          typename TEW, typename TID, int MODE, bool V_TRANS>
int multihead_attention_trt_llm(api::Context* ctx, TO* o, const T* q, const TKV* k_cache,
                                const TKV* v_cache, const api::VectorParam<TID>& seq_lens,
                                const api::VectorParam<TID>& slot_mapping, int64_t batch,
                                int64_t max_seq_len, int64_t head_num, int64_t head_dim,
                                int64_t kv_head_num, const float* alibi_slopes, float scale,
                                const T* /*reserved0*/, const T* smooth, const float* /*reserved1*/,
                                float* k_aux, float* v_aux, float* /*reserved2*/,
                                int64_t /*reserved3*/, int64_t v_trans_threshold) {
  static_assert(std::is_same_v<TID, int> && std::is_same_v<T, TO>);
  Layout l;
  // Switches the layout to slots: slot_mapping is then required, and block_size and max_blocks are
  // worked out by gqa.
  l.paged = false;
  l.max_len = max_seq_len;
  // head_dim is passed twice because values are as wide as keys here. v_trans_threshold is used
  // only with V_TRANS.
  return gqa(GqaArgs{"multihead_attention_trt_llm",
                     ctx,
                     o,
                     q,
                     elem_of<T>(),
                     elem_of<TKV>(),
                     k_cache,
                     v_cache,
                     batch,
                     head_num,
                     kv_head_num,
                     head_dim,
                     head_dim,
                     scale,
                     alibi_slopes,
                     &seq_lens,
                     &slot_mapping,
                     l,
                     quant_of<TKV, MODE>(),
                     k_aux,
                     v_aux,
                     V_TRANS ? v_trans_threshold : int64_t(-1),
                     smooth});
}

template <typename T, typename TKV, typename TO, typename TACC, typename TGEMM0, typename TGEMM1,
          typename TEW, typename TID, int MODE>
int paged_attention(api::Context* ctx, TO*, const T*, const TKV*, const TKV*, int64_t, float,
                    const int*, const int*, int64_t, int64_t, const float*, int64_t, int64_t,
                    int64_t, int64_t, const float*, const float*, const float*, float*,
                    const float*, int64_t) {
  // Has to come first, since the log call uses ctx.
  if (ctx == nullptr) return api::INVALID_PARAM;
  api::_log_unimplement(ctx, kFile, __LINE__);
  return api::NOT_IMPLEMENT;
}

template <typename TQ, typename TKV, typename TPE, typename TO, typename TGEMM0, typename TGEMM1,
          typename TEW, typename TID, int MODE>
int multi_latent_attention(api::Context* ctx, TO* o, const TQ* q_c, const TQ* q_r,
                           const TKV* kv_cache, const TPE* pe_cache, const int* block_table,
                           const api::VectorParam<TID>& seq_lens,
                           const api::VectorParam<TID>& /*reserved_lens*/, int64_t seq_num,
                           int64_t max_context_len, int64_t head_num, int64_t kv_lora_rank,
                           int64_t rope_dim, const float* /*reserved0*/, float scale,
                           int64_t block_size, int64_t max_blocks_per_seq, int64_t /*reserved1*/,
                           const float* /*reserved2*/, const float* /*reserved3*/,
                           const float* /*reserved4*/, float* /*reserved5*/) {
  // LatentArgs has a single type for both caches and latent sets no quantization, so mixed types
  // or another MODE could not be expressed.
  static_assert(std::is_same_v<TID, int> && std::is_same_v<TQ, TO> && std::is_same_v<TKV, TPE> &&
                    std::is_same_v<TQ, TKV> && MODE == 0,
                "latent caches hold the query's type");
  // The false marks separate parts, which makes latent require q_r and pe_cache.
  return latent(LatentArgs{ctx, o, q_c, q_r, elem_of<TQ>(), elem_of<TKV>(), kv_cache, pe_cache,
                           false, block_table, &seq_lens, seq_num, max_context_len, head_num,
                           kv_lora_rank, rope_dim, scale, block_size, max_blocks_per_seq});
}

template <typename TQ, typename TKV, typename TO, typename TGEMM, typename TEW, typename TID,
          int MODE>
int multi_latent_attention(api::Context* ctx, TO* o, const TQ* q, const TKV* kv_cache,
                           const int* block_table, const api::VectorParam<TID>& seq_lens,
                           const api::VectorParam<TID>& /*reserved_lens*/, int64_t seq_num,
                           int64_t max_context_len, int64_t head_num, int64_t kv_lora_rank,
                           int64_t rope_dim, const float* /*reserved0*/, float scale,
                           int64_t block_size, int64_t max_blocks_per_seq, int64_t /*reserved1*/,
                           const float* /*reserved2*/, const float* /*reserved3*/,
                           float* /*reserved4*/) {
  static_assert(
      std::is_same_v<TID, int> && std::is_same_v<TQ, TO> && std::is_same_v<TQ, TKV> && MODE == 0,
      "latent caches hold the query's type");
  // The two nulls stand for q_r and pe_cache, and the true tells latent to find both parts inside
  // q and kv_cache.
  return latent(LatentArgs{ctx, o, q, nullptr, elem_of<TQ>(), elem_of<TKV>(), kv_cache, nullptr,
                           true, block_table, &seq_lens, seq_num, max_context_len, head_num,
                           kv_lora_rank, rope_dim, scale, block_size, max_blocks_per_seq});
}

// The parameter list repeats the template's signature and must be changed together with it, or the
// instantiation matches no template. The semicolon is left to the place of use.
#define RYFA_PAGED_DMT(T, TKV, TACC, G0, G1, EW, VT, MODE)                                      \
  template RYFA_EXPORT int paged_attention_dmt<T, TKV, T, TACC, G0, G1, EW, int, VT, MODE>(     \
      api::Context*, T*, const T*, const T*, const T*, const TKV*, const TKV*, int64_t, float,  \
      const int*, const api::VectorParam<int>&, const api::VectorParam<int>&, int64_t, int64_t, \
      const float*, int64_t, int64_t, int64_t, int64_t, const T*, const T*, const float*,       \
      const float*, const float*, const T*, const T*, const T*, const T*, float*, int64_t)

// The template bodies are in this source file, so other files can link only to combinations
// instantiated here; a new one needs its own line.
RYFA_PAGED_DMT(bfloat16, bfloat16, float, tfloat32, tfloat32, float, false, 0);
RYFA_PAGED_DMT(float16, float16, float16, float16, float16, float, false, 0);
RYFA_PAGED_DMT(float16, int8_t, float16, float16, float16, float, false, 0);
// MODE 3 makes this per-channel int8, with values tiled by block_size.
RYFA_PAGED_DMT(bfloat16, int8_t, float, int8_wo_t, int8_wo_t, float, true, 3);
RYFA_PAGED_DMT(bfloat16, int8_t, bfloat16, int8_wo_t, int8_wo_t, float, false, 3);
// The same types with MODE 0 use per-tensor scales.
RYFA_PAGED_DMT(bfloat16, int8_t, float, int8_wo_t, int8_wo_t, float, true, 0);
RYFA_PAGED_DMT(bfloat16, int8_t, float, int8_wo_t, int8_wo_t, float, false, 0);

// Takes MODE before VT, as its template does and unlike RYFA_PAGED_DMT.
#define RYFA_CONTIGUOUS(T, TKV, TACC, G0, G1, EW, MODE, VT)                                    \
  template RYFA_EXPORT int                                                                     \
  multihead_attention_trt_llm<T, TKV, T, TACC, G0, G1, EW, int, MODE, VT>(                     \
      api::Context*, T*, const T*, const TKV*, const TKV*, const api::VectorParam<int>&,       \
      const api::VectorParam<int>&, int64_t, int64_t, int64_t, int64_t, int64_t, const float*, \
      float, const T*, const T*, const float*, float*, float*, float*, int64_t, int64_t)

RYFA_CONTIGUOUS(bfloat16, bfloat16, float, tfloat32, tfloat32, float, 0, false);
// Differs from the next line in EW alone. Both run the same code but are separate symbols, so both
// are needed.
RYFA_CONTIGUOUS(float16, float16, float16, float16, float16, float16, 0, false);
RYFA_CONTIGUOUS(float16, float16, float16, float16, float16, float, 0, false);
RYFA_CONTIGUOUS(bfloat16, int8_t, float, int8_wo_t, int8_wo_t, float, 3, true);
RYFA_CONTIGUOUS(bfloat16, int8_t, bfloat16, int8_wo_t, int8_wo_t, float, 3, false);
RYFA_CONTIGUOUS(float16, int8_t, float16, int8_wo_t, int8_wo_t, float16, 3, true);
RYFA_CONTIGUOUS(float16, int8_t, float16, int8_wo_t, int8_wo_t, float16, 3, false);
RYFA_CONTIGUOUS(float16, int8_t, float16, float16, float16, float16, 0, false);

#define RYFA_PAGED(T, TKV, TACC, G0, G1, EW)                                                       \
  template RYFA_EXPORT int paged_attention<T, TKV, T, TACC, G0, G1, EW, int, 0>(                   \
      api::Context*, T*, const T*, const TKV*, const TKV*, int64_t, float, const int*, const int*, \
      int64_t, int64_t, const float*, int64_t, int64_t, int64_t, int64_t, const float*,            \
      const float*, const float*, float*, const float*, int64_t)

RYFA_PAGED(bfloat16, bfloat16, float, tfloat32, tfloat32, float);
RYFA_PAGED(float16, float16, float16, float16, float16, float);
RYFA_PAGED(float16, int8_t, float16, float16, float16, float);

// One T fills the query, cache, rotary cache and output types, which keeps the static_assert in
// the template satisfied.
#define RYFA_LATENT4(T, G)                                                                   \
  template RYFA_EXPORT int multi_latent_attention<T, T, T, T, G, G, float, int, 0>(          \
      api::Context*, T*, const T*, const T*, const T*, const T*, const int*,                 \
      const api::VectorParam<int>&, const api::VectorParam<int>&, int64_t, int64_t, int64_t, \
      int64_t, int64_t, const float*, float, int64_t, int64_t, int64_t, const float*,        \
      const float*, const float*, float*)
#define RYFA_LATENT2(T, G)                                                                     \
  template RYFA_EXPORT int multi_latent_attention<T, T, T, G, float, int, 0>(                  \
      api::Context*, T*, const T*, const T*, const int*, const api::VectorParam<int>&,         \
      const api::VectorParam<int>&, int64_t, int64_t, int64_t, int64_t, int64_t, const float*, \
      float, int64_t, int64_t, int64_t, const float*, const float*, float*)

RYFA_LATENT4(bfloat16, tfloat32);
RYFA_LATENT4(float16, float16);
RYFA_LATENT2(bfloat16, tfloat32);
RYFA_LATENT2(float16, float16);

}  // namespace quarn::ryx::ryfa
