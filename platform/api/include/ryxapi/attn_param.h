// Attention-parameter records: how many sequences, how long, how many heads of
// which size, the mask shape and the score scale of one attention call.
// The operator library and the block library define and export the int
// instances (the classes have default visibility for that); selfcheck and
// attn_lens_info are this library's.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ryxapi/activation.h"
#include "ryxapi/context.h"
#include "ryxapi/records.h"

// Declared at global scope and left incomplete; that is enough because this header only stores
// pointers to it.
struct float16;

namespace quarn::ryx::api {

// Plain values, not bit flags, despite the powers of two: CROSS_ATTENTION is 9 = 8 + 1, so a test
// with & DECODE_ATTENTION would match it too. Compare with ==.
enum AttnType_t {
  BASE_ATTENTION = 1,
  QKV_ATTENTION = 2,
  DIF_SEQ_ATTENTION = 4,
  DECODE_ATTENTION = 8,
  CROSS_ATTENTION = 9,
  USER_DEF_ATTENTION = 16,
};

// Starts at 1, so a zero-filled value equals neither enumerator.
enum AttnMacMaxPtrType_t { ATTN_WHOLE_BATCH = 1, ATTN_PER_BATCH = 2 };

// Zero means QUANT_INT8 here, not the absence of quantisation.
enum QuantType { QUANT_INT8 = 0, QUANT_INT16 = 1, NOT_QUANT = 2 };

// Abstract base of the four attention records that follow. The constructors fill the shared
// fields, and the pure virtual getters let a caller read lengths, type and mask size without
// knowing the concrete class. The const fields allow copying an object but rule out assigning to
// one.
template <typename TID>
class RYXAPI_EXPORT NewBaseAttnParam {
 public:
  // Offset-array ("lod") forms: variable sequence lengths.
  NewBaseAttnParam(bool _do_fc_qkv_fusion, int64_t _batch, int64_t _head_num, int64_t _head_dim,
                   VectorParam<TID> _lod, const std::vector<int64_t>& _zshape, float _alpha,
                   int64_t _ldkv);
  // A braced shape such as {2, 1, 8, 8} selects this overload, because an initializer_list ranks
  // above a conversion to vector. This form takes neither a scale nor _ldkv, so the definition has
  // to supply them.
  NewBaseAttnParam(bool _do_fc_qkv_fusion, int64_t _batch, int64_t _head_num, int64_t _head_dim,
                   VectorParam<TID> _lod, const std::initializer_list<int64_t>& _zshape);
  NewBaseAttnParam(bool _do_fc_qkv_fusion, int64_t _batch, int64_t _head_num, int64_t _head_dim,
                   VectorParam<TID> _lod, const std::vector<int>& _zshape);
  // max_seqlen sits between _batch and _head_num, which moves the head arguments one place to the
  // right of the other lod forms. All are int64_t, so a swapped pair compiles silently.
  NewBaseAttnParam(bool _do_fc_qkv_fusion, int64_t _batch, int64_t max_seqlen, int64_t _head_num,
                   int64_t _head_dim, VectorParam<TID> _lod, const std::vector<int>& _zshape);
  // Batch forms: one length for every sequence.
  NewBaseAttnParam(bool _do_fc_qkv_fusion, int64_t _batch, int64_t _seqlen, int64_t _head_num,
                   int64_t _head_dim, const std::vector<int64_t>& _zshape, float _alpha);
  // This form and the next differ only in the type of the shape, and neither takes the scale.
  NewBaseAttnParam(bool _do_fc_qkv_fusion, int64_t _batch, int64_t _seqlen, int64_t _head_num,
                   int64_t _head_dim, const std::initializer_list<int64_t>& _zshape);
  NewBaseAttnParam(bool _do_fc_qkv_fusion, int64_t _batch, int64_t _seqlen, int64_t _head_num,
                   int64_t _head_dim, const std::vector<int>& _zshape);
  // Virtual, so a concrete record can be deleted through a pointer to this base.
  virtual ~NewBaseAttnParam();

  virtual const VectorParam<TID> get_qlod() const = 0;
  virtual const VectorParam<TID> get_kvlod() const = 0;
  virtual const VectorParam<TID> get_vbmap() const = 0;
  // A constructor has no status to return, so checking a record is a separate call that needs a
  // context.
  virtual Error_t selfcheck(Context* ctx) const = 0;
  // Results come back through the pointers. The parameter named batch hides the field of the same
  // name, so a definition that wants the field must write this->batch.
  virtual void attn_lens_info(Context* ctx, int64_t* batch, int64_t* max_q_len,
                              int64_t* max_kv_len, int64_t* q_tokens,
                              int64_t* kv_tokens) const = 0;
  virtual AttnType_t get_attn_type() const = 0;
  virtual int64_t get_mask_len() const = 0;
  virtual AttnMacMaxPtrType_t get_mac_max_ptr_type() const = 0;

  // No constructor takes this value and it is const, so each constructor has to set it in its
  // initialiser list and it cannot change later.
  const bool is_vsl;
  bool do_fc_qkv_fusion;
  // Not const, so a derived constructor can still adjust these after the base constructor has run,
  // which it cannot do with head_num and head_dim.
  int64_t batch;
  int64_t max_seqlen;
  const int64_t head_num;
  const int64_t head_dim;
  VectorParam<TID> lod;
  // Kept as int64_t whichever overload was called; a shape given as int has to be widened element
  // by element.
  std::vector<int64_t> zshape;
  // This and the two numbers after it have no default, so a new constructor that leaves one out
  // leaves it indeterminate.
  float alpha;
  int64_t key_value_head_num;
  int64_t m_config;
};

// Concrete record built either from offset arrays or from a batch of one common length. Much of
// its state has defaults below and no constructor parameter, so it is set by assignment after
// construction.
template <typename TID>
class RYXAPI_EXPORT NewQKVAttnParam : public NewBaseAttnParam<TID> {
 public:
  // No parameter has a default, so all of them must be given. bool, int and int64_t convert into
  // one another without an error, so an argument in the wrong place may still compile.
  NewQKVAttnParam(VectorParam<TID> _lod, int64_t _head_num, int64_t _head_dim,
                  const Activation_t& _act, int64_t _last_slice_seq, bool _do_fc_qkv_fusion,
                  int64_t _pad_seqlen, int64_t _hidden_dim, bool _is_pre_norm,
                  bool _is_perchannel, int64_t _qkv_shape, const std::vector<int64_t>& _zshape,
                  AttnMacMaxPtrType_t _max_ptr_type, int64_t _ldz, VectorParam<TID> _sqlod,
                  float _alpha, int _max_seqlen);
  // Without this overload a braced shape would be ambiguous between the vector<int64_t> and
  // vector<int> forms.
  NewQKVAttnParam(VectorParam<TID> _lod, int64_t _head_num, int64_t _head_dim,
                  const Activation_t& _act, int64_t _last_slice_seq, bool _do_fc_qkv_fusion,
                  int64_t _pad_seqlen, int64_t _hidden_dim, bool _is_pre_norm,
                  bool _is_perchannel, int64_t _qkv_shape,
                  const std::initializer_list<int64_t>& _zshape, AttnMacMaxPtrType_t _max_ptr_type,
                  int64_t _ldz, VectorParam<TID> _sqlod, float _alpha, int _max_seqlen);
  NewQKVAttnParam(VectorParam<TID> _lod, int64_t _head_num, int64_t _head_dim,
                  const Activation_t& _act, int64_t _last_slice_seq, bool _do_fc_qkv_fusion,
                  int64_t _pad_seqlen, int64_t _hidden_dim, bool _is_pre_norm,
                  bool _is_perchannel, int64_t _qkv_shape, const std::vector<int>& _zshape,
                  AttnMacMaxPtrType_t _max_ptr_type, int64_t _ldz, VectorParam<TID> _sqlod,
                  float _alpha, int _max_seqlen);
  // The mask shape comes fifth here, ahead of the activation, while the lod forms take their shape
  // after _qkv_shape. There is no _pad_seqlen or _sqlod parameter in the batch forms.
  NewQKVAttnParam(int64_t _batch, int64_t _max_seqlen, int64_t _head_num, int64_t _head_dim,
                  const std::vector<int64_t>& _mask_shape, const Activation_t& _act,
                  int64_t _last_slice_seq, bool _do_fc_qkv_fusion, int64_t _hidden_dim,
                  bool _is_pre_norm, bool _is_perchannel, int64_t _qkv_shape,
                  AttnMacMaxPtrType_t _max_ptr_type, int64_t _ldz, float _alpha);
  NewQKVAttnParam(int64_t _batch, int64_t _max_seqlen, int64_t _head_num, int64_t _head_dim,
                  const std::initializer_list<int64_t>& _mask_shape, const Activation_t& _act,
                  int64_t _last_slice_seq, bool _do_fc_qkv_fusion, int64_t _hidden_dim,
                  bool _is_pre_norm, bool _is_perchannel, int64_t _qkv_shape,
                  AttnMacMaxPtrType_t _max_ptr_type, int64_t _ldz, float _alpha);
  NewQKVAttnParam(int64_t _batch, int64_t _max_seqlen, int64_t _head_num, int64_t _head_dim,
                  const std::vector<int>& _mask_shape, const Activation_t& _act,
                  int64_t _last_slice_seq, bool _do_fc_qkv_fusion, int64_t _hidden_dim,
                  bool _is_pre_norm, bool _is_perchannel, int64_t _qkv_shape,
                  AttnMacMaxPtrType_t _max_ptr_type, int64_t _ldz, float _alpha);
  ~NewQKVAttnParam() override;

  const VectorParam<TID> get_qlod() const override;
  const VectorParam<TID> get_kvlod() const override;
  // This class has no vb_map field, yet the base getter is pure virtual, so the override is needed
  // for the class to be instantiable.
  const VectorParam<TID> get_vbmap() const override;
  Error_t selfcheck(Context* ctx) const override;
  void attn_lens_info(Context* ctx, int64_t* batch, int64_t* max_q_len, int64_t* max_kv_len,
                      int64_t* q_tokens, int64_t* kv_tokens) const override;
  AttnType_t get_attn_type() const override;
  int64_t get_mask_len() const override;
  AttnMacMaxPtrType_t get_mac_max_ptr_type() const override;

  // -1 unless the mask rule sets it (a 4-entry shape matching the batch).
  int64_t mask_ld = -1;
  // Fixed at construction together with act; a different activation needs a new record.
  const bool is_pre_norm;
  const Activation_t act;
  int64_t last_slice_seq;
  // Only the lod forms take this as an argument, and it has no default, so the batch constructors
  // must choose a value themselves.
  int64_t pad_seqlen;
  int64_t hidden_dim;
  bool is_perchannel;
  // No constructor takes this, so it stays 4 unless it is assigned afterwards.
  int64_t scale_of_hidden_units = 4;
  // Starts empty. Growing it with resize(3) adds three QUANT_INT8 entries, because new elements
  // are zero; pass NOT_QUANT as the fill value where that is meant.
  std::vector<QuantType> quant_type_;
  int64_t qkv_shape;
  AttnMacMaxPtrType_t max_ptr_type;
  int64_t ldz;
  VectorParam<TID> sqlod;
  int64_t relative_type = 0;
  int64_t max_pos_len = 512;
  // Holds addresses only: copying the record copies the pointers and not the arrays behind them,
  // so both copies refer to the same data.
  std::vector<const float*> relative_pos;
  bool is_smooth_quant = false;
  bool force_pad_v = false;
  // The leading :: selects the type declared at global scope above, whatever this namespace may
  // declare under that name.
  std::vector<const ::float16*> smooth_scale;
  std::vector<float> ptq_max_value;
  // Null by default and not pointing to const, so data can be written through it. ptq_max_value,
  // by contrast, stores its numbers in the record.
  float* ptq_pre_softmax_max = nullptr;
  // NewCrossAttnParam has a field of the same name, but the base has none, so code holding a base
  // reference cannot read it without a cast.
  bool triangle_mask_autogen = false;
  bool is_mask_replace = false;

 private:
  // Takes no arguments and returns nothing, so it can only work on fields already filled; zshape
  // and batch need their final values before it runs. mask_ld is already -1 by then, as default
  // member values are set before a constructor's body.
  void apply_mask_rule();
};

// Record whose query and key-value lengths may differ. Member bodies are not in this header, so a
// TID other than int compiles here but links only if some library instantiates it.
template <typename TID>
class RYXAPI_EXPORT NewDifSeqAttnParam : public NewBaseAttnParam<TID> {
 public:
  // _is_train_grad is bool here and int in the other five forms; the field is bool, so any nonzero
  // int ends up as true.
  NewDifSeqAttnParam(VectorParam<TID> _lod, int64_t _head_num, int64_t _head_dim,
                     int64_t _do_softmax, int64_t _attn_probs_trans,
                     const std::vector<int64_t>& _zshape, bool _do_fc_qkv_fusion,
                     bool _is_train_grad);
  NewDifSeqAttnParam(VectorParam<TID> _lod, int64_t _head_num, int64_t _head_dim,
                     int64_t _do_softmax, int64_t _attn_probs_trans,
                     const std::initializer_list<int64_t>& _zshape, bool _do_fc_qkv_fusion,
                     int _is_train_grad);
  NewDifSeqAttnParam(VectorParam<TID> _lod, int64_t _head_num, int64_t _head_dim,
                     int64_t _do_softmax, int64_t _attn_probs_trans,
                     const std::vector<int>& _zshape, bool _do_fc_qkv_fusion, int _is_train_grad);
  // The shape comes before _do_softmax and _attn_probs_trans here, but after them in the lod
  // forms.
  NewDifSeqAttnParam(int64_t _batch, int64_t _max_q_seq, int64_t _max_kv_seq, int64_t _head_num,
                     int64_t _head_dim, const std::vector<int64_t>& _zshape, int64_t _do_softmax,
                     int64_t _attn_probs_trans, bool _do_fc_qkv_fusion, int _is_train_grad);
  NewDifSeqAttnParam(int64_t _batch, int64_t _max_q_seq, int64_t _max_kv_seq, int64_t _head_num,
                     int64_t _head_dim, const std::initializer_list<int64_t>& _zshape,
                     int64_t _do_softmax, int64_t _attn_probs_trans, bool _do_fc_qkv_fusion,
                     int _is_train_grad);
  NewDifSeqAttnParam(int64_t _batch, int64_t _max_q_seq, int64_t _max_kv_seq, int64_t _head_num,
                     int64_t _head_dim, const std::vector<int>& _zshape, int64_t _do_softmax,
                     int64_t _attn_probs_trans, bool _do_fc_qkv_fusion, int _is_train_grad);
  ~NewDifSeqAttnParam() override;

  const VectorParam<TID> get_qlod() const override;
  const VectorParam<TID> get_kvlod() const override;
  const VectorParam<TID> get_vbmap() const override;
  Error_t selfcheck(Context* ctx) const override;
  void attn_lens_info(Context* ctx, int64_t* batch, int64_t* max_q_len, int64_t* max_kv_len,
                      int64_t* q_tokens, int64_t* kv_tokens) const override;
  AttnType_t get_attn_type() const override;
  int64_t get_mask_len() const override;
  AttnMacMaxPtrType_t get_mac_max_ptr_type() const override;

  // A writable field, unlike in NewQKVAttnParam, which has none; the stored type is therefore not
  // fixed by the class.
  AttnType_t attn_type = DIF_SEQ_ATTENTION;
  // The lod forms have no parameter for these two lengths, so -1 stands until something sets them.
  int64_t max_q_seq = -1;
  int64_t max_kv_seq = -1;
  int64_t do_softmax;
  int64_t attn_probs_trans;
  bool is_train_grad;

 private:
  // Private, so only this class's own members can call it, and it works on the fields they have
  // already set.
  void apply_two_array_rule();
};

template <typename TID>
class RYXAPI_EXPORT NewDecodeAttnParam : public NewBaseAttnParam<TID> {
 public:
  // No constructor of this class takes _do_fc_qkv_fusion, although every base constructor requires
  // it, so the definitions pick the value. This form also takes no shape.
  NewDecodeAttnParam(VectorParam<TID> _lod, int64_t _max_seqlen, int64_t _head_num,
                     int64_t _head_dim, int64_t _step, int64_t _qkv_shape, int64_t _vbatch,
                     VectorParam<TID> _vb_map);
  NewDecodeAttnParam(int64_t _batch, int64_t _max_seqlen, int64_t _head_num, int64_t _head_dim,
                     int64_t _step, int64_t _qkv_shape, int64_t _vbatch, VectorParam<TID> _vb_map,
                     const std::vector<int64_t>& _rel_pos_bias_shape);
  NewDecodeAttnParam(int64_t _batch, int64_t _max_seqlen, int64_t _head_num, int64_t _head_dim,
                     int64_t _step, int64_t _qkv_shape, int64_t _vbatch, VectorParam<TID> _vb_map,
                     const std::initializer_list<int64_t>& _rel_pos_bias_shape);
  NewDecodeAttnParam(int64_t _batch, int64_t _max_seqlen, int64_t _head_num, int64_t _head_dim,
                     int64_t _step, int64_t _qkv_shape, int64_t _vbatch, VectorParam<TID> _vb_map,
                     const std::vector<int>& _rel_pos_bias_shape);
  ~NewDecodeAttnParam() override;

  const VectorParam<TID> get_qlod() const override;
  const VectorParam<TID> get_kvlod() const override;
  const VectorParam<TID> get_vbmap() const override;
  Error_t selfcheck(Context* ctx) const override;
  void attn_lens_info(Context* ctx, int64_t* batch, int64_t* max_q_len, int64_t* max_kv_len,
                      int64_t* q_tokens, int64_t* kv_tokens) const override;
  AttnType_t get_attn_type() const override;
  int64_t get_mask_len() const override;
  AttnMacMaxPtrType_t get_mac_max_ptr_type() const override;

  AttnType_t attn_type = DECODE_ATTENTION;
  // Writable, so one record can be moved on to another step, while qkv_shape is fixed for its
  // lifetime.
  int64_t step;
  const int64_t qkv_shape;
  // Separate from the batch field of the base; the two may hold different counts.
  int64_t vbatch;
  VectorParam<TID> vb_map;
};

// Has two sets of constructors like the others, and carries the fields of both the
// different-length and the decode records, repeated here because they are not in the base.
template <typename TID>
class RYXAPI_EXPORT NewCrossAttnParam : public NewBaseAttnParam<TID> {
 public:
  // Takes _batch beside _lod, unlike the lod forms of the other concrete records, so the caller
  // states the batch as well as the offsets.
  NewCrossAttnParam(int64_t _batch, VectorParam<TID> _lod, int64_t _head_num, int64_t _head_dim,
                    bool _do_fc_qkv_fusion, const std::vector<int64_t>& _zshape,
                    int64_t _slice_conf, int64_t _qkv_shape, int64_t _do_softmax,
                    int64_t _attn_probs_trans, int64_t _step, int64_t _vbatch,
                    VectorParam<TID> _vb_map, float _alpha);
  NewCrossAttnParam(int64_t _batch, VectorParam<TID> _lod, int64_t _head_num, int64_t _head_dim,
                    bool _do_fc_qkv_fusion, const std::initializer_list<int64_t>& _zshape,
                    int64_t _slice_conf, int64_t _qkv_shape, int64_t _do_softmax,
                    int64_t _attn_probs_trans, int64_t _step, int64_t _vbatch,
                    VectorParam<TID> _vb_map, float _alpha);
  NewCrossAttnParam(int64_t _batch, VectorParam<TID> _lod, int64_t _head_num, int64_t _head_dim,
                    bool _do_fc_qkv_fusion, const std::vector<int>& _zshape, int64_t _slice_conf,
                    int64_t _qkv_shape, int64_t _do_softmax, int64_t _attn_probs_trans,
                    int64_t _step, int64_t _vbatch, VectorParam<TID> _vb_map, float _alpha);
  // _max_seqlen is passed in addition to separate query and key-value lengths, with the bool
  // between the two groups.
  NewCrossAttnParam(int64_t _batch, int64_t _max_seqlen, int64_t _head_num, int64_t _head_dim,
                    bool _do_fc_qkv_fusion, int64_t _max_q_seq, int64_t _max_kv_seq,
                    const std::vector<int64_t>& _zshape, int64_t _slice_conf, int64_t _qkv_shape,
                    int64_t _do_softmax, int64_t _attn_probs_trans, int64_t _step,
                    int64_t _vbatch, VectorParam<TID> _vb_map, float _alpha);
  NewCrossAttnParam(int64_t _batch, int64_t _max_seqlen, int64_t _head_num, int64_t _head_dim,
                    bool _do_fc_qkv_fusion, int64_t _max_q_seq, int64_t _max_kv_seq,
                    const std::initializer_list<int64_t>& _zshape, int64_t _slice_conf,
                    int64_t _qkv_shape, int64_t _do_softmax, int64_t _attn_probs_trans,
                    int64_t _step, int64_t _vbatch, VectorParam<TID> _vb_map, float _alpha);
  NewCrossAttnParam(int64_t _batch, int64_t _max_seqlen, int64_t _head_num, int64_t _head_dim,
                    bool _do_fc_qkv_fusion, int64_t _max_q_seq, int64_t _max_kv_seq,
                    const std::vector<int>& _zshape, int64_t _slice_conf, int64_t _qkv_shape,
                    int64_t _do_softmax, int64_t _attn_probs_trans, int64_t _step,
                    int64_t _vbatch, VectorParam<TID> _vb_map, float _alpha);
  ~NewCrossAttnParam() override;

  const VectorParam<TID> get_qlod() const override;
  const VectorParam<TID> get_kvlod() const override;
  const VectorParam<TID> get_vbmap() const override;
  Error_t selfcheck(Context* ctx) const override;
  void attn_lens_info(Context* ctx, int64_t* batch, int64_t* max_q_len, int64_t* max_kv_len,
                      int64_t* q_tokens, int64_t* kv_tokens) const override;
  AttnType_t get_attn_type() const override;
  int64_t get_mask_len() const override;
  AttnMacMaxPtrType_t get_mac_max_ptr_type() const override;

  AttnType_t attn_type = CROSS_ATTENTION;
  // As in NewDifSeqAttnParam, -1 stands for a length not set; the lod forms do not take these.
  int64_t max_q_seq = -1;
  int64_t max_kv_seq = -1;
  int64_t slice_conf;
  int64_t qkv_shape;
  int64_t do_softmax;
  int64_t attn_probs_trans;
  int64_t step;
  int64_t vbatch;
  VectorParam<TID> vb_map;
  bool triangle_mask_autogen = false;

 private:
  // Const, and the class has no mutable fields, so it cannot store its answer in the record.
  bool split() const;
  // Not const, unlike split(), so it may change the fields; they must be filled before it is
  // called.
  void apply_cross_rule();
};

// Stands apart from the attention records: it has no base and no virtual functions, so it cannot
// be passed where a NewBaseAttnParam is expected. With no const fields of its own it does not
// share their ban on assignment.
template <typename TID>
class RYXAPI_EXPORT PageAttnParam {
 public:
  // The layout arrives as a string but is stored as an int, so the constructor has to translate it
  // and later code compares numbers.
  PageAttnParam(int64_t block_size_, int64_t max_batch_size_, int64_t max_num_blocks_per_seq_,
                VectorParam<TID> real_batch_, int quant_type_, const std::string& page_layout_);

  int64_t block_size;
  int64_t max_batch_size;
  int64_t max_num_blocks_per_seq;
  VectorParam<TID> real_batch;
  // A plain int and not a QuantType, so the compiler does not check that it holds one of that
  // enum's values.
  int quant_type;
  int page_layout;
};

}  // namespace quarn::ryx::api
