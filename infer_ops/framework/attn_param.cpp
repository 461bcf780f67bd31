// Constructors and getters of the attention-parameter records. Both the
// operator library and the block library compile this file and export the
// int instances.
#include "ryxapi/attn_param.h"

#include <algorithm>
#include <cmath>

#include "launch.h"

namespace quarn::ryx::api {
namespace {

// An alpha of exactly 0 means "not given" and becomes 1 / sqrt(head_dim): head_dim 64 gives 0.125.
// A record therefore cannot be built with a scale of 0 this way, and head_dim must be positive
// here, since 0 would give infinity and a negative value NaN.
float default_alpha(float alpha, int64_t head_dim) {
  return alpha == 0.0f ? 1.0f / std::sqrt(float(head_dim)) : alpha;
}

// The constructors that take int shapes convert here, so zshape is stored as int64_t alone.
std::vector<int64_t> widen(const std::vector<int>& v) { return std::vector<int64_t>(v.begin(), v.end()); }

// Whether the first `count` host offsets may be read: the records read an
// offset array only within the length it was given.
template <typename TID>
bool readable(const VectorParam<TID>& lod, int64_t count) {
  // The null test is needed besides the length: an array may come with a length but no host
  // pointer, and then its offsets cannot be read here.
  return lod.cpu != nullptr && lod.len >= count;
}

// The longest sequence of an offset array of batch + 1 entries, or -1 when it
// does not start at 0 or holds a length of 0 or less. Lengths are formed in
// 32-bit arithmetic.
template <typename TID>
int64_t lod_maximum(const VectorParam<TID>& lod, int64_t batch) {
  // Entry 0 is checked first, then the length for batch + 1 entries. batch <= 0 also catches a
  // batch derived from an empty offset array, where len - 1 is -1.
  if (!readable(lod, 1) || lod.cpu[0] != 0 || batch <= 0) return -1;
  if (!readable(lod, batch + 1)) return -1;
  int32_t longest = INT32_MIN, shortest = INT32_MAX;
  for (int64_t i = 0; i < batch; ++i) {
    // Subtracting as uint32_t wraps, where a signed overflow would be undefined. Offsets that
    // fall, such as 8 then 5, come out as -3 and lead to the -1 below.
    const int32_t len = int32_t(uint32_t(lod.cpu[i + 1]) - uint32_t(lod.cpu[i]));
    longest = std::max(longest, len);
    shortest = std::min(shortest, len);
  }
  // Offsets {0, 3, 8} with batch 2 have lengths 3 and 5 and give 5; {0, 3, 3} holds an empty
  // sequence and gives -1.
  return shortest <= 0 ? -1 : longest;
}

// Largest of the lengths, or -1 when the smallest is 0 or less.
int64_t max_positive(const std::vector<int64_t>& lens) {
  // On an empty range minmax_element returns end iterators, which must not be dereferenced below.
  if (lens.empty()) return -1;
  const auto [lo, hi] = std::minmax_element(lens.begin(), lens.end());
  return *lo <= 0 ? -1 : *hi;
}

// Views one half of an array that holds two blocks of offsets back to back. Nothing is copied: the
// result points into the same arrays and is valid only as long as they are. With len 6 the first
// half is entries 0 to 2 and the second 3 to 5; with len 7 the last entry belongs to neither.
template <typename TID>
VectorParam<TID> half(const VectorParam<TID>& lod, bool second) {
  const int64_t h = lod.len / 2;
  if (lod.len <= 0) return {};
  if (!second) return {lod.cpu, h, lod.ryx};
  // An absent pointer has to stay null; adding h to it would make it look present to a later null
  // test.
  return {lod.cpu ? lod.cpu + h : nullptr, h, lod.ryx ? lod.ryx + h : nullptr};
}

// Element count of a rank-4 shape, so {2, 1, 16, 16} gives 512. Another rank, the empty shape
// included, gives -1.
int64_t mask_len4(const std::vector<int64_t>& z) {
  return z.size() == 4 ? z[0] * z[1] * z[2] * z[3] : -1;
}

}  // namespace

// ---- base ----

template <typename TID>
NewBaseAttnParam<TID>::NewBaseAttnParam(bool _do_fc_qkv_fusion, int64_t _batch, int64_t _head_num,
                                        int64_t _head_dim, VectorParam<TID> _lod,
                                        const std::vector<int64_t>& _zshape, float _alpha,
                                        int64_t _ldkv)
    : is_vsl(true),
      do_fc_qkv_fusion(_do_fc_qkv_fusion),
      batch(_batch),
      max_seqlen(-1),
      head_num(_head_num),
      head_dim(_head_dim),
      lod(_lod),
      zshape(_zshape),
      alpha(default_alpha(_alpha, _head_dim)),
      key_value_head_num(_head_num),
      m_config(-1) {
  // _ldkv acts as a floor: a longest sequence of 5 with a floor of 8 gives 8. When the offsets are
  // refused the floor alone decides, and with no floor either (-1) max_seqlen stays -1, meaning
  // that no length is known.
  max_seqlen = std::max(lod_maximum(_lod, _batch), _ldkv);
}

// The short overloads fill in the defaults: alpha 0 asks for 1 / sqrt(head_dim), and -1 sets no
// floor.
template <typename TID>
NewBaseAttnParam<TID>::NewBaseAttnParam(bool f, int64_t b, int64_t h, int64_t d,
                                        VectorParam<TID> l,
                                        const std::initializer_list<int64_t>& z)
    : NewBaseAttnParam(f, b, h, d, l, std::vector<int64_t>(z), 0.0f, -1) {}

template <typename TID>
NewBaseAttnParam<TID>::NewBaseAttnParam(bool f, int64_t b, int64_t h, int64_t d,
                                        VectorParam<TID> l, const std::vector<int>& z)
    : NewBaseAttnParam(f, b, h, d, l, widen(z), 0.0f, -1) {}

// The third argument is the floor, not the head count. Only the extra int64_t ahead of the offsets
// tells this overload from the previous one, so a dropped argument can still compile and shift the
// meaning of the others.
template <typename TID>
NewBaseAttnParam<TID>::NewBaseAttnParam(bool f, int64_t b, int64_t max_seqlen_floor, int64_t h,
                                        int64_t d, VectorParam<TID> l, const std::vector<int>& z)
    : NewBaseAttnParam(f, b, h, d, l, widen(z), 0.0f, max_seqlen_floor) {}

// Form for padded batches: there are no offsets to scan, so _seqlen becomes max_seqlen unchecked
// and lod stays default-constructed. is_vsl = false records this; NewCrossAttnParam::split()
// chooses its test by it.
template <typename TID>
NewBaseAttnParam<TID>::NewBaseAttnParam(bool _do_fc_qkv_fusion, int64_t _batch, int64_t _seqlen,
                                        int64_t _head_num, int64_t _head_dim,
                                        const std::vector<int64_t>& _zshape, float _alpha)
    : is_vsl(false),
      do_fc_qkv_fusion(_do_fc_qkv_fusion),
      batch(_batch),
      max_seqlen(_seqlen),
      head_num(_head_num),
      head_dim(_head_dim),
      lod(),
      zshape(_zshape),
      alpha(default_alpha(_alpha, _head_dim)),
      key_value_head_num(_head_num),
      m_config(-1) {}

template <typename TID>
NewBaseAttnParam<TID>::NewBaseAttnParam(bool f, int64_t b, int64_t s, int64_t h, int64_t d,
                                        const std::initializer_list<int64_t>& z)
    : NewBaseAttnParam(f, b, s, h, d, std::vector<int64_t>(z), 0.0f) {}

template <typename TID>
NewBaseAttnParam<TID>::NewBaseAttnParam(bool f, int64_t b, int64_t s, int64_t h, int64_t d,
                                        const std::vector<int>& z)
    : NewBaseAttnParam(f, b, s, h, d, widen(z), 0.0f) {}

// Defaulted here and not in the class, so that the instantiations at the end of the file emit it.
template <typename TID>
NewBaseAttnParam<TID>::~NewBaseAttnParam() = default;

// ---- self-attention over packed QKV ----

template <typename TID>
NewQKVAttnParam<TID>::NewQKVAttnParam(VectorParam<TID> _lod, int64_t _head_num, int64_t _head_dim,
                                      const Activation_t& _act, int64_t _last_slice_seq,
                                      bool _do_fc_qkv_fusion, int64_t _pad_seqlen,
                                      int64_t _hidden_dim, bool _is_pre_norm, bool _is_perchannel,
                                      int64_t _qkv_shape, const std::vector<int64_t>& _zshape,
                                      AttnMacMaxPtrType_t _max_ptr_type, int64_t _ldz,
                                      VectorParam<TID> _sqlod, float _alpha, int _max_seqlen)
    : NewBaseAttnParam<TID>(_do_fc_qkv_fusion, _lod.len - 1, _head_num, _head_dim, _lod, _zshape,
                            _alpha, _max_seqlen),
      is_pre_norm(_is_pre_norm),
      act(_act),
      last_slice_seq(_last_slice_seq),
      pad_seqlen(_pad_seqlen),
      hidden_dim(_hidden_dim == -1 ? _head_num * _head_dim : _hidden_dim),
      is_perchannel(_is_perchannel),
      qkv_shape(_qkv_shape),
      max_ptr_type(_max_ptr_type),
      ldz(_ldz),
      sqlod(_sqlod) {
  // Has to run after the base is complete, because it compares zshape with batch, head_num and
  // max_seqlen, and after ldz is set, because it may replace it. batch was derived from the
  // offsets (3 offsets are 2 sequences), and _max_seqlen went to the base as the floor.
  apply_mask_rule();
}

// Converts the shape and delegates; the mask rule then runs once, in the target constructor.
template <typename TID>
NewQKVAttnParam<TID>::NewQKVAttnParam(VectorParam<TID> l, int64_t h, int64_t d,
                                      const Activation_t& a, int64_t lss, bool f, int64_t pad,
                                      int64_t hid, bool pre, bool pc, int64_t qs,
                                      const std::initializer_list<int64_t>& z,
                                      AttnMacMaxPtrType_t mp, int64_t ldz_, VectorParam<TID> sq,
                                      float al, int ms)
    : NewQKVAttnParam(l, h, d, a, lss, f, pad, hid, pre, pc, qs, std::vector<int64_t>(z), mp, ldz_,
                      sq, al, ms) {}

template <typename TID>
NewQKVAttnParam<TID>::NewQKVAttnParam(VectorParam<TID> l, int64_t h, int64_t d,
                                      const Activation_t& a, int64_t lss, bool f, int64_t pad,
                                      int64_t hid, bool pre, bool pc, int64_t qs,
                                      const std::vector<int>& z, AttnMacMaxPtrType_t mp,
                                      int64_t ldz_, VectorParam<TID> sq, float al, int ms)
    : NewQKVAttnParam(l, h, d, a, lss, f, pad, hid, pre, pc, qs, widen(z), mp, ldz_, sq, al, ms) {}

// Padded form: batch and length come from the caller. pad_seqlen and sqlod have no parameter here
// and get -1 and a default value. A _hidden_dim of -1 becomes head_num * head_dim, for example 8 *
// 64 = 512.
template <typename TID>
NewQKVAttnParam<TID>::NewQKVAttnParam(int64_t _batch, int64_t _max_seqlen, int64_t _head_num,
                                      int64_t _head_dim, const std::vector<int64_t>& _mask_shape,
                                      const Activation_t& _act, int64_t _last_slice_seq,
                                      bool _do_fc_qkv_fusion, int64_t _hidden_dim,
                                      bool _is_pre_norm, bool _is_perchannel, int64_t _qkv_shape,
                                      AttnMacMaxPtrType_t _max_ptr_type, int64_t _ldz,
                                      float _alpha)
    : NewBaseAttnParam<TID>(_do_fc_qkv_fusion, _batch, _max_seqlen, _head_num, _head_dim,
                            _mask_shape, _alpha),
      is_pre_norm(_is_pre_norm),
      act(_act),
      last_slice_seq(_last_slice_seq),
      pad_seqlen(-1),
      hidden_dim(_hidden_dim == -1 ? _head_num * _head_dim : _hidden_dim),
      is_perchannel(_is_perchannel),
      qkv_shape(_qkv_shape),
      max_ptr_type(_max_ptr_type),
      ldz(_ldz),
      sqlod() {
  // max_seqlen is the caller's value here, so the mask's last axis has to equal that and not the
  // longest real sequence.
  apply_mask_rule();
}

// The mask shape comes before the activation in the padded overloads, while the offset overloads
// take it much later.
template <typename TID>
NewQKVAttnParam<TID>::NewQKVAttnParam(int64_t b, int64_t s, int64_t h, int64_t d,
                                      const std::initializer_list<int64_t>& z,
                                      const Activation_t& a, int64_t lss, bool f, int64_t hid,
                                      bool pre, bool pc, int64_t qs, AttnMacMaxPtrType_t mp,
                                      int64_t ldz_, float al)
    : NewQKVAttnParam(b, s, h, d, std::vector<int64_t>(z), a, lss, f, hid, pre, pc, qs, mp, ldz_,
                      al) {}

template <typename TID>
NewQKVAttnParam<TID>::NewQKVAttnParam(int64_t b, int64_t s, int64_t h, int64_t d,
                                      const std::vector<int>& z, const Activation_t& a,
                                      int64_t lss, bool f, int64_t hid, bool pre, bool pc,
                                      int64_t qs, AttnMacMaxPtrType_t mp, int64_t ldz_, float al)
    : NewQKVAttnParam(b, s, h, d, widen(z), a, lss, f, hid, pre, pc, qs, mp, ldz_, al) {}

template <typename TID>
NewQKVAttnParam<TID>::~NewQKVAttnParam() = default;

// Derives ldz and mask_ld from zshape, and is called at the end of both full constructors. A shape
// that is not rank 4 leaves the two as they were, so ldz can still be -1 afterwards.
template <typename TID>
void NewQKVAttnParam<TID>::apply_mask_rule() {
  const std::vector<int64_t>& z = this->zshape;
  if (z.size() != 4) return;
  // Only -1 is replaced. A row length given by the caller, such as 20 for rows of 16 elements, is
  // kept.
  if (ldz == -1) ldz = z[3];
  const int64_t s = this->max_seqlen;
  // Each of the first three axes may be 1 or the full size; the last must be max_seqlen itself.
  // This uses the final max_seqlen: with a longest sequence of 5 and a floor of 8, the shape has
  // to end in 8.
  const bool matches = (z[0] == 1 || z[0] == this->batch) && (z[1] == 1 || z[1] == this->head_num) &&
                       (z[2] == 1 || z[2] == s) && z[3] == s;
  // Distance in elements between the masks of neighbouring batch entries. With batch 2, 8 heads
  // and max_seqlen 16, {2, 1, 16, 16} gives 1 * 16 * 16 = 256 and {2, 8, 1, 16} gives 8 * 1 * 16 =
  // 128. A batch axis of 1 gives 0, so stepping through the batch stays on the one mask. A shape
  // that does not match leaves mask_ld unchanged.
  if (matches) mask_ld = z[0] == 1 ? 0 : z[1] * z[2] * s;
}

// In self-attention the queries and the keys/values come from the same sequences, so get_kvlod
// returns this same array.
template <typename TID>
const VectorParam<TID> NewQKVAttnParam<TID>::get_qlod() const { return this->lod; }
template <typename TID>
const VectorParam<TID> NewQKVAttnParam<TID>::get_kvlod() const { return this->lod; }
template <typename TID>
const VectorParam<TID> NewQKVAttnParam<TID>::get_vbmap() const { return {}; }
template <typename TID>
AttnType_t NewQKVAttnParam<TID>::get_attn_type() const { return QKV_ATTENTION; }
// Counts rows of ldz elements instead of z[3], so padding at the row ends is included: {2, 1, 16,
// 16} with ldz 20 gives 2 * 1 * 16 * 20 = 640. For a rank-4 shape apply_mask_rule has already
// replaced an ldz of -1.
template <typename TID>
int64_t NewQKVAttnParam<TID>::get_mask_len() const {
  const std::vector<int64_t>& z = this->zshape;
  return z.size() == 4 ? z[0] * z[1] * z[2] * ldz : -1;
}
template <typename TID>
AttnMacMaxPtrType_t NewQKVAttnParam<TID>::get_mac_max_ptr_type() const { return max_ptr_type; }

// ---- query and key/value of different lengths ----

template <typename TID>
NewDifSeqAttnParam<TID>::NewDifSeqAttnParam(VectorParam<TID> _lod, int64_t _head_num,
                                            int64_t _head_dim, int64_t _do_softmax,
                                            int64_t _attn_probs_trans,
                                            const std::vector<int64_t>& _zshape,
                                            bool _do_fc_qkv_fusion, bool _is_train_grad)
    : NewBaseAttnParam<TID>(_do_fc_qkv_fusion, _lod.len / 2 - 1, _head_num, _head_dim, _lod,
                            _zshape, 0.0f, -1),
      do_softmax(_do_softmax),
      attn_probs_trans(_attn_probs_trans),
      is_train_grad(_is_train_grad) {
  // The base scanned only the first batch + 1 offsets, those of the queries, so its max_seqlen is
  // replaced here. batch came from len / 2 - 1: 6 offsets are two arrays of 3, hence 2 sequences.
  apply_two_array_rule();
}

// g is an int here but a bool in the target constructor; a non-zero value sets is_train_grad.
template <typename TID>
NewDifSeqAttnParam<TID>::NewDifSeqAttnParam(VectorParam<TID> l, int64_t h, int64_t d, int64_t sm,
                                            int64_t tr, const std::initializer_list<int64_t>& z,
                                            bool f, int g)
    : NewDifSeqAttnParam(l, h, d, sm, tr, std::vector<int64_t>(z), f, g != 0) {}

template <typename TID>
NewDifSeqAttnParam<TID>::NewDifSeqAttnParam(VectorParam<TID> l, int64_t h, int64_t d, int64_t sm,
                                            int64_t tr, const std::vector<int>& z, bool f, int g)
    : NewDifSeqAttnParam(l, h, d, sm, tr, widen(z), f, g != 0) {}

// Padded form: both lengths are stored as given and max_seqlen is the larger, so 16 for the
// queries and 128 for the keys/values gives 128. With no offsets to read, apply_two_array_rule is
// not called; it would reset the lengths to -1.
template <typename TID>
NewDifSeqAttnParam<TID>::NewDifSeqAttnParam(int64_t _batch, int64_t _max_q_seq,
                                            int64_t _max_kv_seq, int64_t _head_num,
                                            int64_t _head_dim, const std::vector<int64_t>& _zshape,
                                            int64_t _do_softmax, int64_t _attn_probs_trans,
                                            bool _do_fc_qkv_fusion, int _is_train_grad)
    : NewBaseAttnParam<TID>(_do_fc_qkv_fusion, _batch, std::max(_max_q_seq, _max_kv_seq),
                            _head_num, _head_dim, _zshape, 0.0f),
      max_q_seq(_max_q_seq),
      max_kv_seq(_max_kv_seq),
      do_softmax(_do_softmax),
      attn_probs_trans(_attn_probs_trans),
      is_train_grad(_is_train_grad != 0) {}

template <typename TID>
NewDifSeqAttnParam<TID>::NewDifSeqAttnParam(int64_t b, int64_t mq, int64_t mk, int64_t h,
                                            int64_t d, const std::initializer_list<int64_t>& z,
                                            int64_t sm, int64_t tr, bool f, int g)
    : NewDifSeqAttnParam(b, mq, mk, h, d, std::vector<int64_t>(z), sm, tr, f, g) {}

template <typename TID>
NewDifSeqAttnParam<TID>::NewDifSeqAttnParam(int64_t b, int64_t mq, int64_t mk, int64_t h,
                                            int64_t d, const std::vector<int>& z, int64_t sm,
                                            int64_t tr, bool f, int g)
    : NewDifSeqAttnParam(b, mq, mk, h, d, widen(z), sm, tr, f, g) {}

template <typename TID>
NewDifSeqAttnParam<TID>::~NewDifSeqAttnParam() = default;

// The offsets hold the query offsets, then the key/value offsets, each batch + 1
// long; the key/value offsets are taken to start at 0.
template <typename TID>
void NewDifSeqAttnParam<TID>::apply_two_array_rule() {
  // Reset first, so that the early return leaves both lengths at -1 along with max_seqlen.
  max_q_seq = max_kv_seq = -1;
  const VectorParam<TID>& l = this->lod;
  const int64_t b = this->batch;
  // 2 * b + 2 entries are two arrays of b + 1. Shorter input has to be refused before the loops
  // below index into the second array.
  if (!readable(l, 1) || l.cpu[0] != 0 || b <= 0 || !readable(l, 2 * b + 2)) {
    this->max_seqlen = -1;
    return;
  }
  const TID* o = l.cpu;
  // With b = 2 and offsets {0, 3, 8, 0, 4, 10}, q becomes {3, 5} and kv {4, 6}; max_q_seq is then
  // 5, max_kv_seq 6 and max_seqlen 6.
  std::vector<int64_t> q, kv;
  // The offsets are widened before the subtraction, so unlike in lod_maximum a difference of two
  // int offsets cannot wrap.
  for (int64_t i = 0; i < b; ++i) q.push_back(int64_t(o[i + 1]) - int64_t(o[i]));
  kv.push_back(int64_t(o[b + 2]));
  // Offset j of the second array is o[b + 1 + j], so length j is o[b + 2 + j] minus that. The loop
  // starts at 1 because length 0 was pushed above.
  for (int64_t j = 1; j < b; ++j) kv.push_back(int64_t(o[b + 2 + j]) - int64_t(o[b + 1 + j]));
  // Each side is judged alone: an empty or falling sequence among the queries turns only max_q_seq
  // into -1, and max_seqlen then follows the key/value side. It is -1 only when both sides are.
  max_q_seq = max_positive(q);
  max_kv_seq = max_positive(kv);
  this->max_seqlen = std::max(max_q_seq, max_kv_seq);
}

// The two getters split the array in the middle, which matches the batch of len / 2 - 1: each half
// holds batch + 1 offsets.
template <typename TID>
const VectorParam<TID> NewDifSeqAttnParam<TID>::get_qlod() const { return half(this->lod, false); }
template <typename TID>
const VectorParam<TID> NewDifSeqAttnParam<TID>::get_kvlod() const { return half(this->lod, true); }
template <typename TID>
const VectorParam<TID> NewDifSeqAttnParam<TID>::get_vbmap() const { return {}; }
template <typename TID>
AttnType_t NewDifSeqAttnParam<TID>::get_attn_type() const { return DIF_SEQ_ATTENTION; }
// There is no ldz in this record, so rows count as z[3] elements; the result is -1 unless zshape
// is rank 4.
template <typename TID>
int64_t NewDifSeqAttnParam<TID>::get_mask_len() const { return mask_len4(this->zshape); }
template <typename TID>
AttnMacMaxPtrType_t NewDifSeqAttnParam<TID>::get_mac_max_ptr_type() const { return ATTN_WHOLE_BATCH; }

// ---- one decoding step against a cache ----

template <typename TID>
NewDecodeAttnParam<TID>::NewDecodeAttnParam(VectorParam<TID> _lod, int64_t _max_seqlen,
                                            int64_t _head_num, int64_t _head_dim, int64_t _step,
                                            int64_t _qkv_shape, int64_t _vbatch,
                                            VectorParam<TID> _vb_map)
    : NewBaseAttnParam<TID>(false, _lod.len / 2 - 1, _head_num, _head_dim, _lod,
                            std::vector<int64_t>{}, 0.0f, _max_seqlen),
      step(_step),
      qkv_shape(_qkv_shape),
      vbatch(_vbatch == -1 ? this->batch : _vbatch),
      vb_map(_vb_map) {}

// Padded form. _rel_pos_bias_shape is stored as the base's zshape, so get_mask_len returns the
// element count of that shape. A _vbatch of -1 takes batch, which can be read here because the
// base is constructed before the members.
template <typename TID>
NewDecodeAttnParam<TID>::NewDecodeAttnParam(int64_t _batch, int64_t _max_seqlen, int64_t _head_num,
                                            int64_t _head_dim, int64_t _step, int64_t _qkv_shape,
                                            int64_t _vbatch, VectorParam<TID> _vb_map,
                                            const std::vector<int64_t>& _rel_pos_bias_shape)
    : NewBaseAttnParam<TID>(false, _batch, _max_seqlen, _head_num, _head_dim, _rel_pos_bias_shape,
                            0.0f),
      step(_step),
      qkv_shape(_qkv_shape),
      vbatch(_vbatch == -1 ? this->batch : _vbatch),
      vb_map(_vb_map) {}

template <typename TID>
NewDecodeAttnParam<TID>::NewDecodeAttnParam(int64_t b, int64_t s, int64_t h, int64_t d,
                                            int64_t st, int64_t qs, int64_t vb, VectorParam<TID> m,
                                            const std::initializer_list<int64_t>& z)
    : NewDecodeAttnParam(b, s, h, d, st, qs, vb, m, std::vector<int64_t>(z)) {}

template <typename TID>
NewDecodeAttnParam<TID>::NewDecodeAttnParam(int64_t b, int64_t s, int64_t h, int64_t d,
                                            int64_t st, int64_t qs, int64_t vb, VectorParam<TID> m,
                                            const std::vector<int>& z)
    : NewDecodeAttnParam(b, s, h, d, st, qs, vb, m, widen(z)) {}

template <typename TID>
NewDecodeAttnParam<TID>::~NewDecodeAttnParam() = default;

// Returns the whole array and not its first half, so len counts both blocks of offsets here,
// unlike in get_kvlod.
template <typename TID>
const VectorParam<TID> NewDecodeAttnParam<TID>::get_qlod() const { return this->lod; }
// The second block starts at entry len / 2, in line with the offset constructor, which takes len /
// 2 - 1 as the batch.
template <typename TID>
const VectorParam<TID> NewDecodeAttnParam<TID>::get_kvlod() const { return half(this->lod, true); }
template <typename TID>
const VectorParam<TID> NewDecodeAttnParam<TID>::get_vbmap() const { return vb_map; }
template <typename TID>
AttnType_t NewDecodeAttnParam<TID>::get_attn_type() const { return DECODE_ATTENTION; }
// The offset constructor passes an empty shape, so this gives -1 for such a record; the padded
// form gives a count when its shape is rank 4.
template <typename TID>
int64_t NewDecodeAttnParam<TID>::get_mask_len() const { return mask_len4(this->zshape); }
template <typename TID>
AttnMacMaxPtrType_t NewDecodeAttnParam<TID>::get_mac_max_ptr_type() const { return ATTN_WHOLE_BATCH; }

// ---- cross attention ----

template <typename TID>
NewCrossAttnParam<TID>::NewCrossAttnParam(int64_t _batch, VectorParam<TID> _lod, int64_t _head_num,
                                          int64_t _head_dim, bool _do_fc_qkv_fusion,
                                          const std::vector<int64_t>& _zshape, int64_t _slice_conf,
                                          int64_t _qkv_shape, int64_t _do_softmax,
                                          int64_t _attn_probs_trans, int64_t _step,
                                          int64_t _vbatch, VectorParam<TID> _vb_map, float _alpha)
    : NewBaseAttnParam<TID>(_do_fc_qkv_fusion, _batch, _head_num, _head_dim, _lod, _zshape, _alpha,
                            -1),
      slice_conf(_slice_conf),
      qkv_shape(_qkv_shape),
      do_softmax(_do_softmax),
      attn_probs_trans(_attn_probs_trans),
      step(_step),
      vbatch(_vbatch == -1 ? _batch : _vbatch),
      vb_map(_vb_map) {
  // Replaces the max_seqlen found by the base, which reads a single array of batch + 1 offsets and
  // refuses empty sequences. The batch is a parameter in this class because the length alone
  // cannot tell one array from two: 6 offsets are 5 sequences in one shared array, or 2 sequences
  // in two arrays.
  apply_cross_rule();
}

template <typename TID>
NewCrossAttnParam<TID>::NewCrossAttnParam(int64_t b, VectorParam<TID> l, int64_t h, int64_t d,
                                          bool f, const std::initializer_list<int64_t>& z,
                                          int64_t sc, int64_t qs, int64_t sm, int64_t tr,
                                          int64_t st, int64_t vb, VectorParam<TID> m, float al)
    : NewCrossAttnParam(b, l, h, d, f, std::vector<int64_t>(z), sc, qs, sm, tr, st, vb, m, al) {}

template <typename TID>
NewCrossAttnParam<TID>::NewCrossAttnParam(int64_t b, VectorParam<TID> l, int64_t h, int64_t d,
                                          bool f, const std::vector<int>& z, int64_t sc, int64_t qs,
                                          int64_t sm, int64_t tr, int64_t st, int64_t vb,
                                          VectorParam<TID> m, float al)
    : NewCrossAttnParam(b, l, h, d, f, widen(z), sc, qs, sm, tr, st, vb, m, al) {}

// Padded form with fallbacks: a _max_q_seq or _max_kv_seq of -1 takes _max_seqlen, and a _step of
// -1 takes max_kv_seq. With _max_seqlen 128, _max_q_seq 16 and the other two at -1, the record
// holds 16, 128 and a step of 128. step is set from the member max_kv_seq, so the class has to
// declare max_kv_seq before step; members are initialized in declaration order.
template <typename TID>
NewCrossAttnParam<TID>::NewCrossAttnParam(int64_t _batch, int64_t _max_seqlen, int64_t _head_num,
                                          int64_t _head_dim, bool _do_fc_qkv_fusion,
                                          int64_t _max_q_seq, int64_t _max_kv_seq,
                                          const std::vector<int64_t>& _zshape, int64_t _slice_conf,
                                          int64_t _qkv_shape, int64_t _do_softmax,
                                          int64_t _attn_probs_trans, int64_t _step,
                                          int64_t _vbatch, VectorParam<TID> _vb_map, float _alpha)
    : NewBaseAttnParam<TID>(_do_fc_qkv_fusion, _batch, std::max(_max_q_seq, _max_kv_seq),
                            _head_num, _head_dim, _zshape, _alpha),
      max_q_seq(_max_q_seq == -1 ? _max_seqlen : _max_q_seq),
      max_kv_seq(_max_kv_seq == -1 ? _max_seqlen : _max_kv_seq),
      slice_conf(_slice_conf),
      qkv_shape(_qkv_shape),
      do_softmax(_do_softmax),
      attn_probs_trans(_attn_probs_trans),
      step(_step == -1 ? max_kv_seq : _step),
      vbatch(_vbatch == -1 ? _batch : _vbatch),
      vb_map(_vb_map) {
  // The base was given the larger of the raw arguments, before the fallbacks. For 16 and -1 it
  // holds 16; with _max_seqlen 128 this line raises it to 128.
  this->max_seqlen = std::max(max_q_seq, max_kv_seq);
}

template <typename TID>
NewCrossAttnParam<TID>::NewCrossAttnParam(int64_t b, int64_t s, int64_t h, int64_t d, bool f,
                                          int64_t mq, int64_t mk,
                                          const std::initializer_list<int64_t>& z, int64_t sc,
                                          int64_t qs, int64_t sm, int64_t tr, int64_t st,
                                          int64_t vb, VectorParam<TID> m, float al)
    : NewCrossAttnParam(b, s, h, d, f, mq, mk, std::vector<int64_t>(z), sc, qs, sm, tr, st, vb, m,
                        al) {}

template <typename TID>
NewCrossAttnParam<TID>::NewCrossAttnParam(int64_t b, int64_t s, int64_t h, int64_t d, bool f,
                                          int64_t mq, int64_t mk, const std::vector<int>& z,
                                          int64_t sc, int64_t qs, int64_t sm, int64_t tr,
                                          int64_t st, int64_t vb, VectorParam<TID> m, float al)
    : NewCrossAttnParam(b, s, h, d, f, mq, mk, widen(z), sc, qs, sm, tr, st, vb, m, al) {}

template <typename TID>
NewCrossAttnParam<TID>::~NewCrossAttnParam() = default;

// Tells whether queries and keys/values are described separately. With offsets the array length
// decides: for batch 2, 6 entries are two arrays and 3 are a shared one. In the padded form the
// two lengths are compared instead.
template <typename TID>
bool NewCrossAttnParam<TID>::split() const {
  return this->is_vsl ? this->lod.len == 2 * this->batch + 2 : max_q_seq != max_kv_seq;
}

// The key/value offsets follow the query offsets when the array holds both,
// else the two share one array; neither first length subtracts its start.
template <typename TID>
void NewCrossAttnParam<TID>::apply_cross_rule() {
  // Both stay at -1 on the early returns below; they are filled only at the end, once the offsets
  // have been accepted.
  max_q_seq = max_kv_seq = -1;
  const VectorParam<TID>& l = this->lod;
  const int64_t b = this->batch;
  // Needs an exact match, the same test as in split(), so that the lengths found here and the
  // arrays handed out by the getters agree. Another length is read as one shared array, of which b
  // + 1 entries are required.
  const bool two = l.len == 2 * b + 2;
  if (!readable(l, 1) || l.cpu[0] != 0 || b <= 0 || !readable(l, two ? 2 * b + 2 : b + 1)) {
    this->max_seqlen = -1;
    return;
  }
  const TID* o = l.cpu;
  // Index of the first key/value offset. For b = 2, {0, 3, 8, 0, 4, 10} gives k = 3, query lengths
  // 3 and 5 and key/value lengths 4 and 6. The shared {0, 3, 8} gives k = 0, so both sides get 3
  // and 5.
  const int64_t k = two ? b + 1 : 0;
  int64_t shortest = int64_t(o[k + 1]);
  // Sequence 0 is taken before the loop, which therefore starts at 1; with b = 1 the loop does not
  // run and these two values are the result.
  int64_t mq = int64_t(o[1]), mk = int64_t(o[k + 1]);
  for (int64_t i = 1; i < b; ++i) {
    const int64_t q = int64_t(o[i + 1]) - int64_t(o[i]);
    const int64_t kv = int64_t(o[k + i + 1]) - int64_t(o[k + i]);
    mq = std::max(mq, q);
    mk = std::max(mk, kv);
    shortest = std::min({shortest, q, kv});
  }
  // A length of 0 passes here, unlike in lod_maximum and max_positive: a shared {0, 3, 3} gives 3
  // for both sides. On a refusal max_seqlen has to be set to -1, or the value computed by the base
  // would remain.
  if (shortest < 0) {
    this->max_seqlen = -1;
    return;
  }
  max_q_seq = mq;
  max_kv_seq = mk;
  this->max_seqlen = std::max(mq, mk);
}

// With two arrays each getter returns its own half of batch + 1 offsets; with a shared one both
// return the same whole array.
template <typename TID>
const VectorParam<TID> NewCrossAttnParam<TID>::get_qlod() const {
  return split() ? half(this->lod, false) : this->lod;
}
template <typename TID>
const VectorParam<TID> NewCrossAttnParam<TID>::get_kvlod() const {
  return split() ? half(this->lod, true) : this->lod;
}
template <typename TID>
const VectorParam<TID> NewCrossAttnParam<TID>::get_vbmap() const { return vb_map; }
template <typename TID>
AttnType_t NewCrossAttnParam<TID>::get_attn_type() const { return CROSS_ATTENTION; }
// Depends on zshape alone, so the result is the same whether or not the offsets were accepted.
template <typename TID>
int64_t NewCrossAttnParam<TID>::get_mask_len() const { return mask_len4(this->zshape); }
template <typename TID>
AttnMacMaxPtrType_t NewCrossAttnParam<TID>::get_mac_max_ptr_type() const { return ATTN_WHOLE_BATCH; }

// ---- paged cache ----

template <typename TID>
PageAttnParam<TID>::PageAttnParam(int64_t block_size_, int64_t max_batch_size_,
                                  int64_t max_num_blocks_per_seq_, VectorParam<TID> real_batch_,
                                  int quant_type_, const std::string&)
    : block_size(block_size_),
      max_batch_size(max_batch_size_),
      max_num_blocks_per_seq(max_num_blocks_per_seq_),
      real_batch(real_batch_),
      quant_type(quant_type_),
      page_layout(0) {}

// The member bodies are in this file, so another TID fails to link unless it gets its own lines
// here. They have to stay below the definitions, since an explicit instantiation emits only the
// members defined before it.
template class NewBaseAttnParam<int>;
template class NewQKVAttnParam<int>;
template class NewDifSeqAttnParam<int>;
template class NewDecodeAttnParam<int>;
template class NewCrossAttnParam<int>;
template class PageAttnParam<int>;

}  // namespace quarn::ryx::api
