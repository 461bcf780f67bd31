// libFuzzer target: the operators that take index arrays from the caller
// (sequence offsets, expert row counts), on a CPU context, with sizes and
// index values from the fuzzer. Every buffer has exactly the size the
// operator's contract gives it, so a read or write outside one is an
// AddressSanitizer report; a status is all the target asks of a call.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "infer_ops/act.h"
#include "infer_ops/sequence.h"
#include "ryxapi/context.h"

namespace {

using quarn::ryx::api::Context;

// Reads the fuzzer's bytes front to back; past the end everything is 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  // A size in [0, limit].
  int64_t size(int64_t limit) { return int64_t(byte()) % (limit + 1); }
  // An index: small values mostly, with the extremes and -1 reachable.
  template <class T>
  T index() {
    const uint8_t b = byte();
    switch (b) {
      case 0xFF: return std::numeric_limits<T>::max();
      case 0xFE: return std::numeric_limits<T>::min();
      case 0xFD: return T(-1);
      case 0xFC: return T(std::numeric_limits<int32_t>::max());
      default: return T(int8_t(b));
    }
  }
  template <class T>
  std::vector<T> indices(int64_t n) {
    std::vector<T> v(static_cast<size_t>(n));
    for (T& e : v) e = index<T>();
    return v;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// More rows than this in an offset array's last entry are not allocated: the
// case is skipped, as no caller could have passed such a buffer here.
constexpr int64_t kMaxRows = 4096;

std::vector<float> values(int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i % 7) - 3.0f;
  return v;
}

template <class TID>
void pad(Context& ctx, Input& in) {
  const int64_t batch = in.size(8), max_seq_len = in.size(8), dim = 1 + in.size(7);
  const std::vector<TID> lod = in.indices<TID>(batch + 1);
  const int64_t x_rows = int64_t(lod[size_t(batch)]);
  if (x_rows > kMaxRows) return;
  const std::vector<float> x = values(std::max<int64_t>(x_rows, 0) * dim);
  std::vector<float> y(size_t(batch * max_seq_len * dim));
  (void)infer_ops::sequence_pad<float, TID>(&ctx, x.data(), y.data(), lod.data(), batch,
                                            max_seq_len, dim, in.byte() & 1, 0.5f);
}

template <class TID>
void unpad(Context& ctx, Input& in) {
  const int64_t batch = in.size(8), max_seq_len = in.size(8), dim = 1 + in.size(7);
  const std::vector<TID> lod = in.indices<TID>(batch + 1);
  // The packed rows run from lod[0] (at least 0) to lod[batch].
  int64_t y_rows = 0;
  if (__builtin_sub_overflow(int64_t(lod[size_t(batch)]), std::max<int64_t>(lod[0], 0), &y_rows))
    return;
  if (y_rows > kMaxRows) return;
  const std::vector<float> x = values(batch * max_seq_len * dim);
  std::vector<float> y(size_t(std::max<int64_t>(y_rows, 0) * dim));
  (void)infer_ops::sequence_unpad<float, TID>(&ctx, x.data(), y.data(), lod.data(), batch,
                                              max_seq_len, dim, false);
}

void swiglu_ep(Context& ctx, Input& in) {
  const int64_t experts = in.size(8), m = in.size(16), n = 2 * in.size(8);
  const std::vector<int> lod = in.indices<int>(experts + 1);
  const std::vector<float> x = values(m * n);
  std::vector<float> z(size_t(m * n / 2));
  (void)infer_ops::swiglu_ep<float, int>(&ctx, x.data(), z.data(), lod.data(), experts, m, n);
}

void swiglu_unt2(Context& ctx, Input& in) {
  const int64_t experts = in.size(8), m = in.size(16), n = 2 * in.size(8);
  std::vector<int> counts = in.indices<int>(experts);
  const std::vector<float> x = values(m * n);
  std::vector<float> z(size_t(m * n / 2));
  (void)infer_ops::swiglu_unt2<float>(&ctx, x.data(), z.data(), m, n, experts, counts.data(),
                                      false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Context ctx(quarn::ryx::api::CPU);
  Input in(data, size);
  switch (in.byte() % 6) {
    case 0: pad<int>(ctx, in); break;
    case 1: pad<int64_t>(ctx, in); break;
    case 2: unpad<int>(ctx, in); break;
    case 3: unpad<int64_t>(ctx, in); break;
    case 4: swiglu_ep(ctx, in); break;
    default: swiglu_unt2(ctx, in); break;
  }
  return 0;
}
