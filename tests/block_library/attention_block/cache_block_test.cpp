// dmt_core_reshape_cache_block and dmt_reshape_and_cache: each cache form
// filled over a prefill and decoding steps on a CPU and an RYX3 context, the
// caches bit for bit as the layout places every position (the same on both
// contexts), then read by the decoding block against the float64 reference;
// the last prefill row of a prompt against the decoding block's output for
// that token over the same cache, both at the default scale.
#include <cmath>
#include <cstring>

#include "attn_test.h"
#include "blocks/attention_block/core_attention_block.h"
#include "blocks/attention_block/core_reshape_cache_block.h"
#include "blocks/reshape_and_cache.h"

namespace cache_block_test {

using namespace attn_test;

// Replays one seeded batch into a key/value cache as a prompt followed by one-token writes, then
// checks the cache bytes and the attention read back from them. The test runs fill once per
// context for each form; fill cuts its input rows from the Batch with rows_of and step_of and
// returns its results in a Filled. The expected caches come from the same Batch, whose shuffled
// block table repeats for a given seed, so writer and comparison agree on the placement. Inside
// fill the order matters: each read relies on the positions written before it.
enum class CacheForm { Slot, Table, Contiguous };

const char* name_of(CacheForm f) {
  return f == CacheForm::Slot ? "slot" : f == CacheForm::Table ? "block table" : "contiguous";
}

// Every kv_len in the Spec must be larger than this, or a prompt would be empty and have no last
// row to pick out in fill.
constexpr int64_t kSteps = 3;  // decoding steps after the prompt

// The prompt and step rows of every sequence, token-major [rows][KV][D].
template <class T>
std::vector<T> rows_of(const Batch<T, T>& b, const std::vector<T>& x, int64_t from, int64_t to_end) {
  // Takes positions from up to len - to_end of each sequence. slots_of in fill walks the same
  // range in the same order, so row i here belongs to slot i there; change both together.
  std::vector<T> r;
  for (int64_t s = 0; s < b.s.batch(); ++s) {
    const int64_t len = b.s.kv_len(size_t(s));
    for (int64_t j = from; j < len - to_end; ++j)
      for (int64_t h = 0; h < b.s.kv_heads; ++h)
        r.insert(r.end(), x.begin() + int64_t(b.at(s, h, j)), x.begin() + int64_t(b.at(s, h, j)) + b.s.dim);
  }
  return r;
}
// Position `pos` of every sequence, [seqs][KV][D].
template <class T>
std::vector<T> step_of(const Batch<T, T>& b, const std::vector<T>& x, int64_t back) {
  // The position counts back from each sequence's own end: back = 1 is its last token, so
  // sequences of different lengths step together.
  std::vector<T> r;
  for (int64_t s = 0; s < b.s.batch(); ++s) {
    const int64_t j = b.s.kv_len(size_t(s)) - back;
    for (int64_t h = 0; h < b.s.kv_heads; ++h)
      r.insert(r.end(), x.begin() + int64_t(b.at(s, h, j)), x.begin() + int64_t(b.at(s, h, j)) + b.s.dim);
  }
  return r;
}

// One layer's caches on one context, written step by step.
template <class T>
struct Filled {
  std::vector<uint8_t> k, v;  // the caches' bytes after every write
  std::vector<double> decoded;  // the decoding block's output for the last token
  // Both stay empty unless the form is Table.
  std::vector<double> prefill_last, decoded_after_prompt;  // the prompt's last token, two ways
};

template <class T>
Filled<T> fill(api::Context& ctx, const Batch<T, T>& b, CacheForm form, bool mp2) {
  const Spec& s = b.s;
  const int64_t seqs = s.batch();
  DMTContext dc(&ctx, nullptr);
  const auto pg = b.paged();
  const auto ct = b.contiguous();
  const bool paged = form != CacheForm::Contiguous;
  const std::vector<int64_t> shape =
      paged ? std::vector<int64_t>{pg.blocks, s.kv_heads, s.block_size, s.dim}
            : std::vector<int64_t>{ct.count, s.kv_heads, ct.max_seq_len, s.dim};
  // The caches start at zero, as do the layouts they are compared with, so a write to a spare
  // block, the spare slot or the padding shows up as a byte difference.
  const size_t n = size_t(shape[0] * shape[1] * shape[2] * shape[3]);
  Dev<T> kc(ctx, shape, std::vector<T>(n, T(0.0f))), vc(ctx, shape, std::vector<T>(n, T(0.0f)));
  Dev<int> table(ctx, {seqs, pg.max_blocks}, pg.table);
  TransformerParam p;
  p.batch_size = seqs;
  p.mp_size = mp2 ? 2 : 1;
  // The tensors hold one rank's heads while the parameters carry the totals: with mp2, 4 kv heads
  // in the tensor become kv_head_num 8 over mp_size 2.
  p.head_num = s.heads * p.mp_size;
  p.kv_head_num = s.kv_heads * p.mp_size;
  p.head_dim = s.dim;
  p.use_page_attn = paged;
  p.page_attn.block_size = s.block_size;
  p.page_attn.block_num = pg.blocks;
  p.page_attn.max_num_blocks_per_seq = pg.max_blocks;
  p.page_attn.block_table = table.get();
  p.page_attn.max_context_len = b.max_kv;
  p.max_batch_size = ct.count;
  p.max_seq_len = ct.max_seq_len;
  Filled<T> f;

  // The slots of the rows a write brings, for the slot form.
  auto slots_of = [&](int64_t from, int64_t to_end) {
    // A slot is the block id times block_size plus the offset in the block. With block_size 8,
    // position 19 takes table entry 2 of its sequence and offset 3; if that entry is block 5, the
    // slot is 43.
    std::vector<int> sl;
    for (int64_t q = 0; q < seqs; ++q)
      for (int64_t j = from; j < s.kv_len(size_t(q)) - to_end; ++j)
        sl.push_back(pg.table[size_t(q * pg.max_blocks + j / s.block_size)] * int(s.block_size) +
                     int(j % s.block_size));
    return sl;
  };
  auto write = [&](const std::vector<T>& kr, const std::vector<T>& vr, bool is_context,
                   const TransformerVsl& vsl, const std::vector<int>& slots) {
    const int64_t rows = int64_t(kr.size()) / (s.kv_heads * s.dim);
    Dev<T> k(ctx, {rows, s.kv_heads, s.dim}, kr), v(ctx, {rows, s.kv_heads, s.dim}, vr);
    Dev<int> sm(ctx, {int64_t(slots.size())}, slots);
    TransformerParam q = p;
    // p itself never gets a slot mapping, because sm lives just for this call; the copy q carries
    // it.
    if (form == CacheForm::Slot) q.page_attn.slot_mapping = sm->template data<int>();
    EXPECT_EQ((dmt_core_reshape_cache_block<T, T>(&dc, k.get(), v.get(), kc.get(), vc.get(),
                                                  is_context, q, vsl)),
              0);
    // Waits while k, v and sm are still in scope, since work queued on the stream may still use
    // their buffers.
    EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
  };

  // Prefill: every position but the last kSteps of each sequence.
  std::vector<int> prompt_off{0}, prompt_lens, zeros(size_t(ct.count), 0), entry_off{0};
  for (int64_t q = 0; q < seqs; ++q) {
    prompt_lens.push_back(s.kv_len(size_t(q)) - int(kSteps));
    prompt_off.push_back(prompt_off.back() + prompt_lens.back());
  }
  // Kv lengths 4, 20 and 37 give prompts of 1, 17 and 34 rows, so prompt_off is 0, 1, 18, 52 and
  // entry_off is 0, 0, 1, 18, 52: an empty range for slot 0, then one range per sequence.
  entry_off.insert(entry_off.end(), prompt_off.begin(), prompt_off.end());  // slot 0 is empty
  {
    TransformerVsl vsl;
    // host() keeps a pointer into the vector, so the vectors behind a vsl must outlive the calls
    // that use it.
    vsl.usual_lod_vp = host(prompt_off);
    vsl.slot_seq_lod_vp = host(entry_off);
    vsl.input_or_offset_vp = host(zeros);
    const std::vector<T> kr = rows_of(b, b.k, 0, kSteps), vr = rows_of(b, b.v, 0, kSteps);
    write(kr, vr, true, vsl, slots_of(0, kSteps));

    // The prompt's attention, then the decoding block over the cache for its
    // last token.
    if (form == CacheForm::Table) {
      const int64_t tokens = prompt_off.back();
      std::vector<T> qv;
      for (int64_t i = 0; i < tokens * s.heads * s.dim; ++i) qv.push_back(T(float(std::sin(double(i)))));
      Dev<T> q(ctx, {tokens, s.heads, s.dim}, qv), o(ctx, {tokens, s.heads, s.dim}, qv);
      Dev<T> k(ctx, {tokens, s.kv_heads, s.dim}, kr), v(ctx, {tokens, s.kv_heads, s.dim}, vr);
      TransformerParam pp = p;
      pp.max_valid_seqlen = *std::max_element(prompt_lens.begin(), prompt_lens.end());
      EXPECT_EQ((dmt_context_core_attenion_block<T, T, T>(&dc, q.get(), k.get(), v.get(), o.get(),
                                                          pp, vsl)),
                0);
      EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
      const std::vector<T> all = o.read();
      std::vector<T> last_q;
      for (int64_t qq = 0; qq < seqs; ++qq) {
        // The last row of a prompt may attend to the whole prompt, which is what the decoding
        // block sees for that token, so the two outputs are comparable.
        const int64_t row = prompt_off[size_t(qq) + 1] - 1;
        const auto from = all.begin() + row * s.heads * s.dim;
        for (auto it = from; it != from + s.heads * s.dim; ++it) f.prefill_last.push_back(double(float(*it)));
        last_q.insert(last_q.end(), qv.begin() + row * s.heads * s.dim,
                      qv.begin() + (row + 1) * s.heads * s.dim);
      }
      Dev<T> dq(ctx, {seqs, s.heads, s.dim}, last_q), dout(ctx, {seqs, s.heads, s.dim}, last_q);
      TransformerVsl dv;
      // Here usual_lod_vp holds plain lengths, whereas the prefill calls above take offsets.
      dv.usual_lod_vp = host(prompt_lens);
      EXPECT_EQ((dmt_decoder_core_attenion_block<T, T, T>(&dc, dq.get(), kc.get(), vc.get(),
                                                          dout.get(), p, dv, nullptr)),
                0);
      EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
      f.decoded_after_prompt = values_of(dout.read());
    }
  }
  // Decoding steps: one token per sequence.
  for (int64_t t = 0; t < kSteps; ++t) {
    std::vector<int> lens, rows{0, 0}, positions{0};
    for (int64_t q = 0; q < seqs; ++q) {
      // The length counts the token being written: for kv length 20 the three steps give 18, 19
      // and 20, at positions 17, 18 and 19. The leading entries of rows and positions stand for
      // the empty slot 0.
      lens.push_back(s.kv_len(size_t(q)) - int(kSteps - t) + 1);
      rows.push_back(int(q + 1));
      positions.push_back(lens.back() - 1);
    }
    TransformerVsl vsl;
    vsl.usual_lod_vp = host(lens);
    vsl.input_or_offset_vp = host(rows);
    vsl.slot_seq_lod_vp = host(positions);
    std::vector<int> step_slots;
    for (int64_t q = 0; q < seqs; ++q) {
      const int64_t j = positions[size_t(q) + 1];
      step_slots.push_back(pg.table[size_t(q * pg.max_blocks + j / s.block_size)] *
                               int(s.block_size) +
                           int(j % s.block_size));
    }
    write(step_of(b, b.k, kSteps - t), step_of(b, b.v, kSteps - t), false, vsl, step_slots);
  }
  f.k = kc.bytes();
  f.v = vc.bytes();

  // The decoding block over the filled caches.
  Dev<T> q(ctx, {seqs, s.heads, s.dim}, b.q);
  // Filled with NaN so that an element the block leaves unwritten fails the comparison, as NaN is
  // never within a bound.
  Dev<T> o(ctx, {seqs, s.heads, s.dim}, std::vector<T>(b.q.size(), T(NAN)));
  TransformerVsl vsl;
  const std::vector<int> lens = b.lens();
  vsl.usual_lod_vp = host(lens);
  // Sequence b lies in slot b + 1 of the contiguous cache, so the read needs this mapping.
  vsl.slot_mapping_vp = host(ct.slots);
  TransformerParam dp = p;
  dp.batch_size = seqs;
  EXPECT_EQ((dmt_decoder_core_attenion_block<T, T, T>(&dc, q.get(), kc.get(), vc.get(), o.get(),
                                                      dp, vsl, nullptr)),
            0);
  EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
  f.decoded = values_of(o.read());
  return f;
}

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  // Comparing bytes rather than values also tells 0 from -0 and lets equal NaN patterns match.
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  return std::vector<uint8_t>(p, p + v.size() * sizeof(T));
}

template <class T>
class CacheForms : public ::testing::Test {};
using Types = ::testing::Types<float16, bfloat16>;
TYPED_TEST_SUITE(CacheForms, Types);

TYPED_TEST(CacheForms, WriteThenReadOnBothContexts) {
  using T = TypeParam;
  auto cpu = make_context(api::CPU);
  auto dev = make_context(api::RYX3);
  for (CacheForm form : {CacheForm::Slot, CacheForm::Table, CacheForm::Contiguous})
    for (bool mp2 : {false, true}) {
      SCOPED_TRACE(::testing::Message() << name_of(form) << (mp2 ? ", kv 8 on mp 2" : ""));
      Spec s;
      s.q_lens = {1, 1, 1};
      // The prompts cover a single token, 17 tokens (two full blocks and one row) and 34 tokens
      // (four full blocks and two rows).
      s.kv_lens = {kSteps + 1, 20, 37};
      // Without mp2 two query heads share each kv head; with it every query head has its own.
      s.heads = mp2 ? 4 : 8;
      s.kv_heads = 4;
      s.dim = 32;
      s.block_size = 8;
      const Batch<T, T> b(s);
      const auto pg = b.paged();
      const auto ct = b.contiguous();
      const Filled<T> on_cpu = fill<T>(*cpu, b, form, mp2), on_dev = fill<T>(*dev, b, form, mp2);
      const bool paged = form != CacheForm::Contiguous;
      EXPECT_EQ(on_cpu.k, bytes_of(paged ? pg.k : ct.k));
      EXPECT_EQ(on_cpu.v, bytes_of(paged ? pg.v : ct.v));
      EXPECT_EQ(on_dev.k, on_cpu.k);
      EXPECT_EQ(on_dev.v, on_cpu.v);
      // With one query per sequence, aligned to the end, the causal rule hides no key: the query
      // attends to all kv_len positions.
      const std::vector<double> ref = b.reference(1.0 / std::sqrt(double(s.dim)), true, false);
      expect_rows_near<T>(on_cpu.decoded, ref, s.dim, "CPU");
      expect_rows_near<T>(on_dev.decoded, ref, s.dim, "RYX3");
      expect_rows_near<T>(on_dev.decoded, on_cpu.decoded, s.dim, "RYX3 against CPU");
      // The other forms leave these vectors empty, so there is nothing to compare for them.
      if (form == CacheForm::Table) {
        expect_rows_near<T>(on_cpu.decoded_after_prompt, on_cpu.prefill_last, s.dim, "CPU prompt");
        expect_rows_near<T>(on_dev.decoded_after_prompt, on_dev.prefill_last, s.dim, "RYX3 prompt");
      }
    }
}

}  // namespace cache_block_test
