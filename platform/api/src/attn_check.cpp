// The attention records' own checks: sizes, offset arrays and derived lengths.
#include <cstdint>
#include <string>

#include "ryxapi/attn_param.h"
#include "ryxapi/report.h"

namespace quarn::ryx::api {
namespace {

// The line values logged with this label are fixed check numbers, not positions in this source: 10
// to 13 are shared by the records, and each record has its own range starting at 20, 30, 40 or 50.
constexpr const char* kFile = "ryxapi/attn_param";

bool expect(Context* ctx, bool ok, int line, int64_t lhs, const char* op, int64_t rhs) {
  if (!ok) _log_compare_fail(ctx, kFile, line, std::to_string(lhs), op, std::to_string(rhs));
  return ok;
}

// `arrays` offset arrays of batch + 1 entries each, back to back (queries
// first, then keys and values): at least that many entries, and each array
// on its own starts at 0 and never falls.
template <typename TID>
bool valid_offsets(Context* ctx, const VectorParam<TID>& lod, int64_t batch, int64_t arrays,
                   int line) {
  // A null pointer is logged as 0 != 0, because expect takes only integers.
  if (!expect(ctx, lod.cpu != nullptr, line, 0, "!=", 0)) return false;
  int64_t each = 0, need = 0;
  if (__builtin_add_overflow(batch, int64_t(1), &each) ||
      __builtin_mul_overflow(each, arrays, &need))
    need = INT64_MAX;  // more entries than any array holds
  // For batch 3 and 2 arrays, each is 4 and need is 8; entries beyond need are accepted but not
  // examined. This test has to precede the loop, since it also turns away sizes that overflowed
  // above.
  if (!expect(ctx, lod.len >= need, line + 1, lod.len, ">=", need)) return false;
  // With batch 2 and two arrays, {0, 3, 5, 0, 4, 9} passes: the drop from 5 to 0 lies between the
  // arrays, and the inner loop does not compare across that border.
  for (int64_t first = 0; first < need; first += each) {
    if (!expect(ctx, lod.cpu[first] == 0, line + 2, lod.cpu[first], "==", 0)) return false;
    for (int64_t i = first + 1; i < first + each; ++i)
      if (!expect(ctx, lod.cpu[i] >= lod.cpu[i - 1], line + 3, lod.cpu[i], ">=", lod.cpu[i - 1]))
        return false;
  }
  return true;
}

// a * b, or -1 (no count) when the product leaves 64 bits.
int64_t tokens_of(int64_t a, int64_t b) {
  int64_t n;
  return __builtin_mul_overflow(a, b, &n) ? -1 : n;
}

// Runs first in each selfcheck: a positive batch makes an array at least 2 entries long in
// valid_offsets, so the loop there moves forward.
template <typename TID>
Error_t check_base(Context* ctx, const NewBaseAttnParam<TID>& p) {
  if (!expect(ctx, p.batch > 0, 10, p.batch, ">", 0)) return INVALID_PARAM;
  if (!expect(ctx, p.head_num > 0, 11, p.head_num, ">", 0)) return INVALID_PARAM;
  if (!expect(ctx, p.head_dim > 0, 12, p.head_dim, ">", 0)) return INVALID_PARAM;
  if (!expect(ctx, p.max_seqlen > 0, 13, p.max_seqlen, ">", 0)) return INVALID_PARAM;
  return SUCCESS;
}

// Offsets {0, 3, 5} describe sequences of 3 and 2 tokens, so the last entry, 5, is the total. A
// null or empty array gives 0.
template <typename TID>
int64_t last_offset(const VectorParam<TID>& lod) {
  return lod.cpu && lod.len > 0 ? int64_t(lod.cpu[lod.len - 1]) : 0;
}

// A null output pointer means the caller does not want that value.
void put(int64_t* out, int64_t v) {
  if (out) *out = v;
}

// The records with a query length and a key/value length of their own.
template <class Record>
bool positive_lengths(Context* ctx, const Record& p, int line) {
  return expect(ctx, p.max_q_seq > 0, line, p.max_q_seq, ">", 0) &&
         expect(ctx, p.max_kv_seq > 0, line + 1, p.max_kv_seq, ">", 0);
}

// With is_vsl the totals come from the offsets; otherwise each sequence counts at full length, so
// batch 2 and max_q_seq 8 give 16. A product that overflows reaches the caller as -1, as there is
// no error return.
template <class Record>
void two_length_info(const Record& p, int64_t* b, int64_t* q, int64_t* kv, int64_t* qt,
                     int64_t* kvt) {
  put(b, p.batch);
  put(q, p.max_q_seq);
  put(kv, p.max_kv_seq);
  put(qt, p.is_vsl ? last_offset(p.get_qlod()) : tokens_of(p.batch, p.max_q_seq));
  put(kvt, p.is_vsl ? last_offset(p.get_kvlod()) : tokens_of(p.batch, p.max_kv_seq));
}

}  // namespace

template <typename TID>
Error_t NewQKVAttnParam<TID>::selfcheck(Context* ctx) const {
  if (Error_t e = check_base(ctx, *this)) return e;
  if (this->is_vsl && !valid_offsets(ctx, this->lod, this->batch, 1, 20)) return INVALID_PARAM;
  return SUCCESS;
}

// Queries and keys share one length and one offset array here, so both pairs of outputs get the
// same values.
template <typename TID>
void NewQKVAttnParam<TID>::attn_lens_info(Context*, int64_t* b, int64_t* q, int64_t* kv,
                                          int64_t* qt, int64_t* kvt) const {
  const int64_t tokens =
      this->is_vsl ? last_offset(this->lod) : tokens_of(this->batch, this->max_seqlen);
  put(b, this->batch);
  put(q, this->max_seqlen);
  put(kv, this->max_seqlen);
  put(qt, tokens);
  put(kvt, tokens);
}

// valid_offsets takes four check numbers, here 30 to 33, so the length checks continue at 34.
template <typename TID>
Error_t NewDifSeqAttnParam<TID>::selfcheck(Context* ctx) const {
  if (Error_t e = check_base(ctx, *this)) return e;
  if (this->is_vsl && !valid_offsets(ctx, this->lod, this->batch, 2, 30)) return INVALID_PARAM;
  return positive_lengths(ctx, *this, 34) ? SUCCESS : INVALID_PARAM;
}

template <typename TID>
void NewDifSeqAttnParam<TID>::attn_lens_info(Context*, int64_t* b, int64_t* q, int64_t* kv,
                                             int64_t* qt, int64_t* kvt) const {
  two_length_info(*this, b, q, kv, qt, kvt);
}

template <typename TID>
Error_t NewDecodeAttnParam<TID>::selfcheck(Context* ctx) const {
  if (Error_t e = check_base(ctx, *this)) return e;
  if (this->is_vsl && !valid_offsets(ctx, this->lod, this->batch, 2, 40)) return INVALID_PARAM;
  if (!expect(ctx, vbatch > 0, 44, vbatch, ">", 0)) return INVALID_PARAM;
  return SUCCESS;
}

template <typename TID>
void NewDecodeAttnParam<TID>::attn_lens_info(Context*, int64_t* b, int64_t* q, int64_t* kv,
                                             int64_t* qt, int64_t* kvt) const {
  put(b, this->batch);
  put(q, 1);  // one new token per sequence
  put(kv, this->max_seqlen);
  put(qt, this->batch);
  put(kvt, this->is_vsl ? last_offset(get_kvlod()) : tokens_of(this->batch, this->max_seqlen));
}

template <typename TID>
Error_t NewCrossAttnParam<TID>::selfcheck(Context* ctx) const {
  if (Error_t e = check_base(ctx, *this)) return e;
  // For batch 3, 8 entries mean two arrays; another length is checked as one array of at least 4.
  // The bound on batch is tested first so that 2 * batch + 2 cannot overflow.
  const bool two_arrays = this->batch < INT64_MAX / 2 && this->lod.len == 2 * this->batch + 2;
  if (this->is_vsl && !valid_offsets(ctx, this->lod, this->batch, two_arrays ? 2 : 1, 50))
    return INVALID_PARAM;
  return positive_lengths(ctx, *this, 54) ? SUCCESS : INVALID_PARAM;
}

template <typename TID>
void NewCrossAttnParam<TID>::attn_lens_info(Context*, int64_t* b, int64_t* q, int64_t* kv,
                                            int64_t* qt, int64_t* kvt) const {
  two_length_info(*this, b, q, kv, qt, kvt);
}

// The member templates are defined in this source, so other sources link against the int versions
// instantiated here. A new record needs its own line below.
#define RYXAPI_ATTN_CHECKS(Record)                                                          \
  template RYXAPI_EXPORT Error_t Record<int>::selfcheck(Context*) const;                    \
  template RYXAPI_EXPORT void Record<int>::attn_lens_info(Context*, int64_t*, int64_t*,     \
                                                          int64_t*, int64_t*, int64_t*) const;
RYXAPI_ATTN_CHECKS(NewQKVAttnParam)
RYXAPI_ATTN_CHECKS(NewDifSeqAttnParam)
RYXAPI_ATTN_CHECKS(NewDecodeAttnParam)
RYXAPI_ATTN_CHECKS(NewCrossAttnParam)

}  // namespace quarn::ryx::api
