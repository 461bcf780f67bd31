// Cases of sequence_pad and sequence_unpad for the device-versus-host
// comparison and opcheck: seeded lengths with empty and full sequences, with
// and without the padding fill, and broken offset arrays (lengths above
// max_seq_len, decreasing offsets, a first offset above 0) that both paths
// must clamp alike without touching anything outside the buffers.
#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/sequence.h"

namespace {

using namespace opcheck;

// Selects whether offsets() returns its running sums as they are or damages them afterwards.
enum class Offsets { Valid, Broken };

// Lengths in [0, max_seq_len], a quarter of them empty, and one full one.
template <class TID>
std::vector<TID> offsets(std::mt19937_64& rng, int64_t batch, int64_t max_seq_len, Offsets kind) {
  // Sequence b spans lod[b] to lod[b + 1], so batch sequences need batch + 1 entries and the last
  // entry is the total row count.
  std::vector<TID> lod(size_t(batch) + 1, 0);
  for (int64_t b = 0; b < batch; ++b) {
    int64_t len = rng() % 4 == 0 ? 0 : int64_t(rng() % uint64_t(max_seq_len + 1));
    // Forcing one full sequence keeps a valid total at max_seq_len or more, so the packed buffer
    // is not empty even if the other lengths are 0. With batch 1 the only sequence is the full
    // one.
    if (b == batch / 2) len = max_seq_len;
    lod[size_t(b) + 1] = TID(int64_t(lod[size_t(b)]) + len);
  }
  if (kind == Offsets::Broken) {
    // A first offset above 0, one length above max_seq_len, one decreasing pair.
    for (TID& v : lod) v = TID(int64_t(v) + 2);
    lod[0] = 1;
    // Entries 2 and 3 exist only from batch 3 on; smaller batches get just the raised first
    // offset.
    if (batch >= 3) {
      // With max_seq_len 4 and valid offsets 0 2 2 5 9 10 14, adding 2 and setting the first to 1
      // gives 1 4 4 7 11 12 16. This line makes entry 2 equal 4 + 9 = 13, the loop moves the tail
      // up by 9, and entry 3 drops to 10: 1 4 13 10 20 21 25.
      lod[2] = TID(int64_t(lod[1]) + 2 * max_seq_len + 1);
      for (size_t b = 3; b < lod.size(); ++b) lod[b] = TID(int64_t(lod[b]) + 2 * max_seq_len + 1);
      // Must follow the loop, which also shifts entry 3. With batch above 3 the last offset stays
      // the largest, and the callers size the packed buffer from it.
      lod[3] = TID(int64_t(lod[2]) - 3);
    }
  }
  return lod;
}

// Registers a case that takes packed rows and writes a batch * max_seq_len * dim block.
template <class T, class TID>
void add_pad(int64_t batch, int64_t max_seq_len, int64_t dim, bool fill, Offsets kind, bool perf) {
  Case c{.op = "sequence_pad",
         .types = std::string(infer_ops::fw::type_name<T>()) + "," + infer_ops::fw::type_name<TID>(),
         .size = "b=" + std::to_string(batch) + " s=" + std::to_string(max_seq_len) +
                 " d=" + std::to_string(dim) + (fill ? " fill" : "") +
                 (kind == Offsets::Broken ? " broken" : ""),
         .perf = perf};
  // Captured by value because the lambdas are stored in the case and can outlive this call's
  // parameters.
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    const std::vector<TID> lod = offsets<TID>(rng, batch, max_seq_len, kind);
    // The packed data is added first and the offsets second; run relies on that order when it
    // reads in[0] and in[1].
    fill_random(d.add_in<T>(size_t(std::max<int64_t>(int64_t(lod.back()), 0) * dim)), rng);
    auto l = d.add_in<TID>(lod.size());
    std::copy(lod.begin(), lod.end(), l.begin());
    d.add_out<T>(size_t(batch * max_seq_len * dim));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::sequence_pad<T, TID>(ctx, static_cast<const T*>(in[0]), static_cast<T*>(out[0]),
                                           static_cast<const TID*>(in[1]), batch, max_seq_len, dim,
                                           fill, -1.5f);
  };
  add(std::move(c));
}

// The mirror of add_pad: the padded block is the input, and the output is sized by the last
// offset, so its length depends on the lengths drawn from rng.
template <class T, class TID>
void add_unpad(int64_t batch, int64_t max_seq_len, int64_t dim, Offsets kind, bool perf) {
  Case c{.op = "sequence_unpad",
         .types = std::string(infer_ops::fw::type_name<T>()) + "," + infer_ops::fw::type_name<TID>(),
         .size = "b=" + std::to_string(batch) + " s=" + std::to_string(max_seq_len) +
                 " d=" + std::to_string(dim) + (kind == Offsets::Broken ? " broken" : ""),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    const std::vector<TID> lod = offsets<TID>(rng, batch, max_seq_len, kind);
    fill_random(d.add_in<T>(size_t(batch * max_seq_len * dim)), rng);
    auto l = d.add_in<TID>(lod.size());
    std::copy(lod.begin(), lod.end(), l.begin());
    d.add_out<T>(size_t(std::max<int64_t>(int64_t(lod.back()), 0) * dim));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::sequence_unpad<T, TID>(ctx, static_cast<const T*>(in[0]),
                                             static_cast<T*>(out[0]), static_cast<const TID*>(in[1]),
                                             batch, max_seq_len, dim, false);
  };
  add(std::move(c));
}

// Small shapes with odd row widths, repeated for each type pair. The unpad with batch 1 has one
// full sequence, so all 300 rows of 5 are copied.
template <class T, class TID>
void add_types() {
  add_pad<T, TID>(9, 13, 7, true, Offsets::Valid, false);
  add_pad<T, TID>(5, 40, 33, false, Offsets::Valid, false);
  add_unpad<T, TID>(9, 13, 7, Offsets::Valid, false);
  add_unpad<T, TID>(1, 300, 5, Offsets::Valid, false);
}

}  // namespace

OPCHECK_CASES(sequence) {
  add_types<float, int>();
  add_types<float, long>();
  add_types<bfloat16, int>();
  add_types<bfloat16, long>();
  add_types<float16, int>();
  add_types<float16, long>();
  add_types<long, int>();
  add_types<long, long>();
  add_types<int, int>();
  add_types<int, long>();
  add_types<short, int>();
  add_types<short, long>();
  add_types<signed char, int>();
  add_types<signed char, long>();
  // Many short sequences of one-byte rows, and rows that span many slices.
  add_pad<signed char, int>(3000, 3, 1, true, Offsets::Valid, false);
  add_unpad<signed char, long>(3000, 3, 1, Offsets::Valid, false);
  add_pad<float, int>(3, 50, 1000, true, Offsets::Valid, false);
  add_unpad<float, int>(3, 50, 1000, Offsets::Valid, false);
  // Broken offset arrays are clamped alike by both paths.
  add_pad<float, int>(6, 4, 3, true, Offsets::Broken, false);
  // Without the fill, and with 2-byte elements and 64-bit offsets, unlike the case before it.
  add_pad<short, long>(6, 4, 3, false, Offsets::Broken, false);
  add_unpad<float, int>(6, 4, 3, Offsets::Broken, false);
  add_unpad<signed char, long>(6, 4, 3, Offsets::Broken, false);

  // Both perf shapes hold 2^25 padded elements, once as 64 long sequences of wide rows and once as
  // 4096 short ones; the first pad runs with and without the fill.
  add_pad<float, int>(64, 1024, 512, true, Offsets::Valid, true);
  add_pad<float, int>(64, 1024, 512, false, Offsets::Valid, true);
  add_unpad<float, int>(64, 1024, 512, Offsets::Valid, true);
  add_pad<float16, long>(4096, 64, 128, true, Offsets::Valid, true);
  add_unpad<float16, long>(4096, 64, 128, Offsets::Valid, true);
}
