#include "core.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "product_split.h"
#include "framework/float16.h"
#include "kernels.h"
#include "ryx/cpu_level.h"
#include "ryx/stream.h"

namespace quarn::ryx::ryblas::core {

const KernelTable& kernels() {
  static const KernelTable* t = [] {
    __builtin_cpu_init();
    if (::ryx::cpu::runs_v4()) return &isa_v4::kernel_table();
    if (::ryx::cpu::runs_v3()) return &isa_v3::kernel_table();
    return &isa_base::kernel_table();
  }();
  return *t;
}

const char* kernel_isa() {
  const KernelTable* t = &kernels();
  return t == &isa_v4::kernel_table() ? "v4" : t == &isa_v3::kernel_table() ? "v3" : "base";
}

float* Buffer::floats(size_t count) {
  const size_t bytes = count * sizeof(float);
  if (bytes > size_) {
    data_.reset(static_cast<char*>(::operator new[](bytes, std::align_val_t(64))));
    size_ = bytes;
  }
  return reinterpret_cast<float*>(data_.get());
}

void Buffer::Free::operator()(char* p) const { ::operator delete[](p, std::align_val_t(64)); }

namespace {

float load_f(Elem e, const void* p, int64_t i) {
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

const void* advance(const void* p, Elem e, int64_t elements) {
  return static_cast<const char*>(p) + elements * int64_t(elem_size(e));
}
void* advance(void* p, Elem e, int64_t elements) {
  return static_cast<char*>(p) + elements * int64_t(elem_size(e));
}

// The library's scratch, per thread that runs its work (stream workers and
// the callers of CPU contexts).
struct Scratch {
  Buffer x, w, acc;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Splits [0, n) into pieces of `grain` and runs them over the runtime's threads.
template <class F>
void for_chunks(int64_t n, int64_t grain, F&& f) {
  const int64_t pieces = (n + grain - 1) / grain;
  ::ryx::parallel_for(pieces, [&](int64_t p) { f(p * grain, std::min(n, (p + 1) * grain)); });
}

// Runs f(piece) for every piece over the runtime's threads (see
// for_each_held): run index 1 + i is piece i, as split_product expects.
template <class F>
void run_pieces(const std::vector<Piece>& pieces, double work, F&& f) {
  for_each_held(int64_t(pieces.size()), work, [&](int64_t i) { f(pieces[size_t(i)]); });
}

// Runs tile(i0, rows, j0, j1) over the runtime's threads in pieces of up to
// `rows` rows and max_cols columns of an m x n x k product, the columns of each
// row block dealt out by the thread count (split_product: each thread's
// share to within one block of `block` columns; the library's kernels take
// 4 columns at a time of a weight stored [n, k], 64 of one stored [k, n]).
// The pieces of one row block come one after another, so that threads
// working at once share its rows of x in cache.
template <class Tile>
void tiled(int64_t m, int64_t n, int64_t k, int64_t rows, int64_t block, Tile&& tile,
           int64_t max_cols = 64) {
  const SplitShape shape{block, std::max<int64_t>(1, max_cols / block), std::numeric_limits<int64_t>::max()};
  std::vector<Piece> pieces;
  for (int64_t i0 = 0; i0 < m; i0 += rows)
    for (Piece pc : split_product(std::min(rows, m - i0), n, ryx_hw_threads(), shape)) {
      pc.i0 += i0;
      pieces.push_back(pc);
    }
  run_pieces(pieces, double(m) * double(n) * double(k),
             [&](const Piece& pc) { tile(pc.i0, pc.rows, pc.j0, pc.j0 + pc.cols); });
}

// Columns of a block of the library's kernels on w (see tiled).
int64_t kernel_block(const Matrix& w) { return w.trans ? 16 : 64; }

// Rows of x packed per index of a run over the runtime's threads. Few rows
// go one per index: packed on the calling thread alone (16 x 14336 int8
// rows and their sums took some tens of microseconds) they gave the other
// threads time to fall asleep before the product's run, and in a run of more
// than four pieces per thread the caller then worked through a whole piece
// alone before it woke them. A run of short indices wakes them at its start,
// and the product's run finds them still watching for work. 13 threads,
// oneDNN's calls between, medians of 41-61 rounds at load 13-20: int8
// 16 x 4096 x 14336 9.7 -> 8.2 ms and 5.4 -> 4.8 ms, int8 SwiGLU
// 16 x 14336 x 4096 14.3 -> 13.3, float16 x int16 16 x 4096 x 14336
// 18.7 -> 16.6, bfloat16 SwiGLU 16 x 4096 x 14336 26.3 -> 25.7.
int64_t pack_grain(int64_t m) { return m <= kStreamRows ? 1 : 16; }

// x as float rows ldx apart, zero from k to ldx, over the runtime's threads.
void pack_x(const Matrix& x, int64_t m, int64_t k, float* xf, int64_t ldx) {
  for_chunks(m, pack_grain(m), [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      pack_rows_f32(x, i, 1, k, xf + i * ldx);
      std::memset(xf + i * ldx + k, 0, size_t(ldx - k) * sizeof(float));
    }
  });
}

// int8 x as int16 rows ldx apart, zero from k to ldx (few rows).
// The m rows of x as they are stored (T of x's element size), ldx apart and
// zero from k to ldx. Rows stored whole are copied whole: an element loop
// that picks between the two layouts does not vectorise, and with few rows
// and long k it ran on the calling thread for a sizeable part of the product.
template <class T>
void pack_rows_raw(const Matrix& x, int64_t m, int64_t k, T* dst, int64_t ldx) {
  const T* src = static_cast<const T*>(x.ptr);
  for (int64_t i = 0; i < m; ++i) {
    T* d = dst + i * ldx;
    if (!x.trans) {
      std::memcpy(d, src + i * x.ld, size_t(k) * sizeof(T));
    } else {
      for (int64_t kk = 0; kk < k; ++kk) d[kk] = src[kk * x.ld + i];
    }
    std::memset(d + k, 0, size_t(ldx - k) * sizeof(T));
  }
}

// The same over the runtime's threads (see pack_grain), then then(i0, i1)
// on each chunk of rows [i0, i1) where it was packed.
template <class T, class Then>
void pack_rows_raw_shared(const Matrix& x, int64_t m, int64_t k, T* dst, int64_t ldx, Then&& then) {
  for_chunks(m, pack_grain(m), [&](int64_t i0, int64_t i1) {
    Matrix rows = x;
    rows.ptr = static_cast<const T*>(x.ptr) + (x.trans ? i0 : i0 * x.ld);
    pack_rows_raw(rows, i1 - i0, k, dst + i0 * ldx, ldx);
    then(i0, i1);
  });
}

// int8 rows for the byte dot products, with each row's sum (exact in int32).
void pack_rows_i8(const Matrix& x, int64_t m, int64_t k, int8_t* x8, int64_t ldx, int32_t* xsum) {
  pack_rows_raw_shared(x, m, k, x8, ldx, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      int32_t sum = 0;
      for (int64_t kk = 0; kk < k; ++kk) sum += x8[i * ldx + kk];
      xsum[i] = sum;
    }
  });
}

void pack_rows_i16(const Matrix& x, int64_t m, int64_t k, int16_t* xq, int64_t ldx) {
  const int8_t* p = static_cast<const int8_t*>(x.ptr);
  for (int64_t i = 0; i < m; ++i)
    for (int64_t kk = 0; kk < ldx; ++kk)
      xq[i * ldx + kk] = kk < k ? p[x.trans ? kk * x.ld + i : i * x.ld + kk] : 0;
}

bool direct(const Problem& p) {
  return p.x.type == p.w.type && (p.x.type == Elem::F32 || p.x.type == Elem::BF16);
}

bool own_kernel(const Problem& p) {
  if (p.x.type == Elem::I8) return false;
  if (p.x.type == Elem::F32 && p.w.type == Elem::F32 && p.batch == 1 && !p.stable &&
      p.m > kFloatStreamRows)
    return false;
  return p.m <= kStreamRows || (!direct(p) && (p.m < kConvertRows || p.batch > 1));
}

// The stored rows x cols of src as dense float rows, over the runtime's threads.
Matrix to_float(const Matrix& src, int64_t rows, int64_t cols, Buffer& buf) {
  if (src.type == Elem::F32) return src;
  float* dst = buf.floats(size_t(rows * cols));
  const KernelTable& kt = kernels();
  const int64_t grain = std::max<int64_t>(1, 262144 / std::max<int64_t>(cols, 1));
  for_chunks(rows, grain, [&](int64_t r0, int64_t r1) {
    kt.convert_rows(src, r0, r1, cols, dst + r0 * cols, cols);
  });
  return {Elem::F32, dst, cols, src.trans};
}

// The same on the calling thread alone (a piece's weights).
Matrix to_float_here(const Matrix& src, int64_t rows, int64_t cols, Buffer& buf) {
  float* dst = buf.floats(size_t(rows * cols));
  kernels().convert_rows(src, 0, rows, cols, dst, cols);
  return {Elem::F32, dst, cols, src.trans};
}

// Rows of one batch entry's product: raw sums (float, or int32 for int8 x
// int8) into acc (m x n, ld n).
bool product(const Problem& p, int64_t b, void* acc, bool& acc_int) {
  Scratch& s = scratch();
  const int64_t m = p.m, n = p.n, k = p.k;
  Matrix x = p.x, w = p.w;
  x.ptr = advance(x.ptr, x.type, b * p.stride_x);
  w.ptr = advance(w.ptr, w.type, b * p.stride_w);
  acc_int = x.type == Elem::I8 && w.type == Elem::I8;
  if (k == 0) {
    std::memset(acc, 0, size_t(m * n) * 4);
    return true;
  }
  if (acc_int) {
    if (m <= kStreamRows && w.trans && kernels().stream_cols_vnni != nullptr) {
      const int64_t ldx = (k + 63) / 64 * 64;
      int8_t* x8 = reinterpret_cast<int8_t*>(s.x.floats(size_t(m * ldx + m * 4 + 3) / 4));
      int32_t* xsum = reinterpret_cast<int32_t*>(x8 + m * ldx);  // ldx is a multiple of 64
      pack_rows_i8(x, m, k, x8, ldx, xsum);
      const KernelTable& kt = kernels();
      tiled(m, n, k, m, kernel_block(w), [&](int64_t, int64_t, int64_t j0, int64_t j1) {
        kt.stream_cols_vnni(m, j0, j1, k, x8, ldx, xsum, w, static_cast<int32_t*>(acc), n);
      });
      return true;
    }
    if (m <= kStreamRows && w.trans) {
      const int64_t ldx = (k + 31) / 32 * 32;
      int16_t* xq = reinterpret_cast<int16_t*>(s.x.floats(size_t(m * ldx + 1) / 2));
      pack_rows_i16(x, m, k, xq, ldx);
      stream_product_i8(m, n, k, xq, ldx, w, static_cast<int32_t*>(acc));
      return true;
    }
    return onednn_product(1, m, n, k, x, 0, w, 0, acc, 0, n, p.stable);
  }
  // Few rows of bfloat16 x bfloat16 on the pair-product kernel where the
  // processor has it: twice the products per instruction of the float one.
  const KernelTable& kt = kernels();
  if (x.type == Elem::BF16 && w.type == Elem::BF16 && w.trans && m <= kStreamRows &&
      kt.stream_cols_bf16 != nullptr) {
    const int64_t ldx = (k + 31) / 32 * 32;
    uint16_t* xb = reinterpret_cast<uint16_t*>(s.x.floats(size_t(m * ldx + 1) / 2));
    pack_rows_raw_shared(x, m, k, xb, ldx, [](int64_t, int64_t) {});
    float* out = static_cast<float*>(acc);
    tiled(m, n, k, m, kernel_block(w), [&](int64_t, int64_t, int64_t j0, int64_t j1) {
      kt.stream_cols_bf16(m, j0, j1, k, xb, ldx, w, out, n);
    });
    return true;
  }
  // oneDNN multiplies float and bfloat16 pairs; the library's own kernel takes
  // every other pair, and few rows of any.
  if (own_kernel(p)) {
    const int64_t ldx = (k + 15) / 16 * 16;
    float* xf = s.x.floats(size_t(m * ldx));
    pack_x(x, m, k, xf, ldx);
    stream_product(m, n, k, xf, ldx, w, static_cast<float*>(acc));
    return true;
  }
  if (!direct(p)) {
    x = to_float(x, x.trans ? k : m, x.trans ? m : k, s.x);
    w = to_float(w, w.trans ? n : k, w.trans ? k : n, s.w);
  }
  return onednn_product(1, m, n, k, x, 0, w, 0, acc, 0, n, p.stable);
}

// Stage 1 for rows [i0, i1): the scaled product into float rows of `out`.
void scale_rows(const Problem& p, int64_t i0, int64_t i1, const void* acc, bool acc_int,
                float* out) {
  const KernelTable& kt = kernels();
  for (int64_t i = i0; i < i1; ++i)
    kt.scale_row(p.ep, i, p.n, static_cast<const char*>(acc) + i * p.n * 4, acc_int,
                 out + i * p.n);
}

// Stage 2 for rows [i0, i1) of batch entry b: v rows (scaled products, n wide)
// into y; returns max |y|.
float finish_rows(const Problem& p, int64_t b, int64_t i0, int64_t i1, float* v) {
  const KernelTable& kt = kernels();
  float mx = 0.0f;
  void* y = advance(p.y, p.ep.out_type, b * p.stride_y);
  const void* r = p.r == nullptr ? nullptr : advance(p.r, p.ep.res_type, b * p.stride_y);
  for (int64_t i = i0; i < i1; ++i) {
    const void* rr = r == nullptr ? nullptr : advance(r, p.ep.res_type, i * p.ldr);
    const float row_max = kt.finish_row(p.ep, p.n, v + (i - i0) * p.n,
                                        advance(y, p.ep.out_type, i * p.ldy), rr);
    mx = row_max > mx ? row_max : mx;
  }
  return mx;
}

// Rows of the epilogue per task: about 64K values.
int64_t row_grain(int64_t n) { return std::max<int64_t>(1, 65536 / std::max<int64_t>(n, 1)); }

// The same for the epilogue of m rows after the library's own kernels, cut
// into at least eight tasks where there are rows for them: 16 rows of 4096
// columns were one task, finished on one thread while the others waited.
// After a oneDNN product the runtime's threads have slept through it, and
// waking them costs a few-row epilogue more than they save (float 16 x 4096
// x 4096 on eight threads: 1.38-1.46 ms in one task, 1.53-1.68 ms in eight).
// Rows are independent, so the cut changes no value.
int64_t epilogue_grain(const Problem& p) {
  if (!own_kernel(p)) return row_grain(p.n);
  return std::max<int64_t>(1, std::min(row_grain(p.n), (p.m + 7) / 8));
}

// The product's scaled rows of batch entry b into `scaled` (m x n floats).
// The product is scaled where it lies: each value is read before its float
// takes its place.
bool scaled_product(const Problem& p, int64_t b, float* scaled) {
  bool acc_int = false;
  if (!product(p, b, scaled, acc_int)) return false;
  for_chunks(p.m, row_grain(p.n),
             [&](int64_t i0, int64_t i1) { scale_rows(p, i0, i1, scaled, acc_int, scaled); });
  return true;
}

// Stage 2 over every row of batch entry b from `scaled` (modified).
float finish_all(const Problem& p, int64_t b, float* scaled) {
  std::mutex mu;
  float mx = 0.0f;
  for_chunks(p.m, row_grain(p.n), [&](int64_t i0, int64_t i1) {
    const float t = finish_rows(p, b, i0, i1, scaled + i0 * p.n);
    std::lock_guard<std::mutex> lock(mu);
    mx = t > mx ? t : mx;
  });
  return mx;
}

// max |y| rounded as y's elements are, into each result maximum.
void store_max(const Problem& p, float mx) {
  float v = mx;
  if (p.ep.out_type == Elem::F16)
    v = infer_ops::fp::f16_to_f32(infer_ops::fp::f32_to_f16(mx, infer_ops::fp::fp16_keeps_subnormals()));
  else if (p.ep.out_type == Elem::BF16)
    v = infer_ops::fp::bf16_to_f32(infer_ops::fp::f32_to_bf16(mx, infer_ops::fp::bf16_ties_away()));
  for (float* out : p.max_out)
    if (out != nullptr) *out = v;
}

constexpr int kWorkFailed = RYX_ERROR_DEVICE_FAULT;

// The whole problem on the calling thread (and the runtime's threads).
// Many products on the library's own kernel at once: every entry's tiles in
// one pass over the threads, not one start of the threads per entry (the
// per-head products of latent attention).
float small_batches(const Problem& p) {
  const KernelTable& kt = kernels();
  Scratch& s = scratch();
  const int64_t m = p.m, n = p.n, k = p.k, ldx = (k + 15) / 16 * 16;
  float* xf = s.x.floats(size_t(p.batch * m * ldx));
  float* acc = s.acc.floats(size_t(p.batch * m * n));
  auto x_of = [&](int64_t b) {
    Matrix x = p.x;
    x.ptr = advance(x.ptr, x.type, b * p.stride_x);
    return x;
  };
  for_chunks(p.batch * m, 16, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      float* d = xf + r * ldx;
      if (k > 0) pack_rows_f32(x_of(r / m), r % m, 1, k, d);
      std::memset(d + k, 0, size_t(ldx - k) * sizeof(float));
    }
  });
  constexpr int64_t kCols = 64;
  const int64_t tn = (n + kCols - 1) / kCols;
  ::ryx::parallel_for(p.batch * tn, [&](int64_t t) {
    const int64_t b = t / tn, j0 = (t % tn) * kCols;
    Matrix w = p.w;
    w.ptr = advance(w.ptr, w.type, b * p.stride_w);
    kt.stream_cols(m, j0, std::min(n, j0 + kCols), k, xf + b * m * ldx, ldx, w, acc + b * m * n, n);
  });
  std::mutex mu;
  float mx = 0.0f;
  for_chunks(p.batch * m, row_grain(n), [&](int64_t r0, int64_t r1) {
    float t = 0.0f;
    for (int64_t r = r0; r < r1; ++r) {
      float* v = acc + r * n;
      kt.scale_row(p.ep, r % m, n, v, false, v);
      const float row = finish_rows(p, r / m, r % m, r % m + 1, v);
      t = row > t ? row : t;
    }
    std::lock_guard<std::mutex> lock(mu);
    mx = t > mx ? t : mx;
  });
  return mx;
}

// Scale and finish rows of batch entry b in one pass, each row while it is in
// cache: acc rows ldacc apart (float or int32; each becomes its float).
float epilogue(const Problem& p, int64_t b, void* acc, int64_t ldacc, bool acc_int) {
  const KernelTable& kt = kernels();
  std::mutex mu;
  float mx = 0.0f;
  for_chunks(p.m, epilogue_grain(p), [&](int64_t i0, int64_t i1) {
    float t = 0.0f;
    for (int64_t i = i0; i < i1; ++i) {
      float* v = reinterpret_cast<float*>(static_cast<char*>(acc) + i * ldacc * 4);
      kt.scale_row(p.ep, i, p.n, v, acc_int, v);
      const float row = finish_rows(p, b, i, i + 1, v);
      t = row > t ? row : t;
    }
    std::lock_guard<std::mutex> lock(mu);
    mx = t > mx ? t : mx;
  });
  return mx;
}

// A product that runs on oneDNN (outside the stable entry and batches)
// is cut into pieces by the thread count (split_product), each
// multiplied by oneDNN on one runtime thread and finished there while the
// piece is in cache. oneDNN's own threading of such a product reaches less
// of the cores than its one-thread kernel does per core, and more so on a
// busy machine, where its threads meet at barriers; and the epilogue woke
// the runtime's threads, which slept through it, to read the product back
// from memory. Up to kTileRows rows the pieces take every row (or a share
// of them, for the blocks left over); more rows go in row blocks of
// kConvertRows, whose rows of x the threads working at once share in cache.
constexpr int64_t kTileRows = 256;

// Float pairs from kFloatStreamRows rows on too: at 16 rows oneDNN's team
// on the whole product was about 15% slower than the pieces under load.
// Fewer rows of bfloat16 and int8 pairs run on the library's kernels.
bool column_tiles(const Problem& p) {
  const bool dnn_pair = direct(p) || (p.x.type == Elem::I8 && p.w.type == Elem::I8);
  const int64_t kernel_rows = p.x.type == Elem::F32 ? kFloatStreamRows : kStreamRows;
  return dnn_pair && p.batch == 1 && !p.stable && p.k > 0 && p.m > kernel_rows && !own_kernel(p);
}

// Pairs oneDNN has no kernel for, in products of kConvertRows rows or more:
// x goes to float once, and the product runs in pieces of up to
// kConvertRows rows and 64 columns (as above), each converting its columns'
// weights to float in the thread's scratch. Converting all of w first wrote
// it to memory as floats (64 MB at 4096 x 4096) for oneDNN's team to read
// back, and the epilogue read the whole product back again.
bool converted_pieces(const Problem& p) {
  return !direct(p) && !(p.x.type == Elem::I8 && p.w.type == Elem::I8) && p.batch == 1 && !p.stable &&
         p.k > 0 && !own_kernel(p);
}

// Whether a piece of `rows` rows multiplies with the operands' roles swapped:
// the weight's columns as oneDNN's rows and x as its weight, into the
// product's transpose. With a weight stored [n, k], oneDNN otherwise copies
// the piece's whole weight slice into its own layout on every call (about a
// sixth of an int8 piece at 128 x 256 x 4096, a tenth of a bfloat16 one);
// swapped, it reads the slice where it lies and copies x instead, which is
// smaller for such pieces. One core, 56 oneDNN calls of 128 x 256 x 4096:
// int8 50.4 -> 45.4 ms, bfloat16 93.8 -> 86.3 ms (best of 12), 64 rows
// likewise; the whole 128 x 14336 x 4096 call with its epilogue gains 2-5%,
// 13 threads on a loaded machine read even. Not for fewer rows (x as a weight
// of 32 columns gains nothing), nor for x that does not stay in the core's
// second-level cache (k of 14336: even). Float pieces gain from their fewest
// rows on: the float weight slice is the largest to copy, and at 9-32 rows
// the product is bound by reading the weight (one core, 16 x 14336 x 4096 in
// 256-column calls 51.9 -> 31.7 ms, 16 x 4096 x 14336 58.5 -> 33.6 ms). int8
// sums are exact either way; the bfloat16 and float outputs came out bit for
// bit the same in every shape tried.
constexpr int64_t kSwapMinRows = 64, kSwapMaxRows = 128, kSwapXBytes = int64_t(1) << 20;
bool swapped_piece(const Problem& p, int64_t rows) {
  const bool float_pair = p.x.type == Elem::F32;
  return (float_pair || p.x.type == Elem::I8 || p.x.type == Elem::BF16) && p.w.type == p.x.type &&
         p.w.trans && rows >= (float_pair ? kFloatStreamRows + 1 : kSwapMinRows) &&
         rows <= kSwapMaxRows && rows * p.k * int64_t(elem_size(p.x.type)) <= kSwapXBytes;
}

// The product and epilogue of batch entry 0 in pieces; returns max |y|.
// The pieces cut y's columns. With SwiGLU a piece of columns [j0, j0 + c)
// multiplies both the gate's columns j0 + [0, c) and the up projection's
// n / 2 + j0 + [0, c), each into a dense block of its scratch (oneDNN takes
// a slower kernel for an output whose rows are further apart than its
// width: 16 x 256 x 4096 float products at two thirds of the speed), and
// scales each row of the two into one line, gate then up, that it gates in
// cache.
float tiled_product(const Problem& p) {
  const KernelTable& kt = kernels();
  const bool acc_int = p.x.type == Elem::I8;
  const bool convert = !direct(p) && !acc_int;
  const int64_t halves = p.ep.swiglu ? 2 : 1, nout = p.n / halves;
  std::mutex mu;
  float mx = 0.0f;
  std::atomic<bool> failed{false};
  std::vector<Piece> pieces;
  Matrix xs = p.x;
  if (p.m <= kTileRows) {
    pieces = split_product(p.m, nout, ryx_hw_threads());
  } else {
    if (convert) xs = to_float(p.x, p.x.trans ? p.k : p.m, p.x.trans ? p.m : p.k, scratch().x);
    const SplitShape shape{64, convert ? 1 : 4, std::numeric_limits<int64_t>::max()};
    for (int64_t i0 = 0; i0 < p.m; i0 += kConvertRows)
      for (Piece pc : split_product(std::min(kConvertRows, p.m - i0), nout, ryx_hw_threads(), shape)) {
        pc.i0 += i0;
        pieces.push_back(pc);
      }
  }
  run_pieces(pieces, double(p.m) * double(p.n) * double(p.k), [&](const Piece& pc) {
    const int64_t i0 = pc.i0, rows = pc.rows, j0 = pc.j0, tc = pc.cols;
    Matrix x = xs;
    x.ptr = advance(x.ptr, x.type, x.trans ? i0 : i0 * x.ld);
    float* acc = nullptr;
    float* line = nullptr;  // with SwiGLU: a row's gate and up values, then the piece's bias
    Scratch& s = scratch();
    try {
      const bool swap = swapped_piece(p, rows);
      const int64_t line_size = halves > 1 ? 2 * halves * tc : 0;
      acc = s.acc.floats(size_t(halves * rows * tc + line_size + (swap ? rows * tc : 0)));
      line = acc + halves * rows * tc;
      for (int64_t h = 0; h < halves; ++h) {
        const int64_t jw = j0 + h * nout;
        Matrix w = p.w;
        w.ptr = advance(w.ptr, w.type, w.trans ? jw * w.ld : jw);
        if (convert) w = to_float_here(w, w.trans ? tc : p.k, w.trans ? p.k : tc, s.w);
        float* out = acc + h * rows * tc;
        bool ok;
        if (swap) {
          // The same matrices read the other way: w's columns as rows, x's
          // rows as columns.
          float* t = line + line_size;
          Matrix wt = w, xt = x;
          wt.trans = !w.trans;
          xt.trans = !x.trans;
          ok = onednn_product_here(tc, rows, p.k, wt, xt, t, rows);
          if (ok)
            kt.transpose4(t, rows, rows, tc, out, tc);
        } else {
          ok = onednn_product_here(rows, tc, p.k, x, w, out, tc);
        }
        if (!ok) {
          failed = true;
          return;
        }
      }
    } catch (const std::exception&) {
      failed = true;  // no host memory for scratch
      return;
    }
    // The piece's part of the epilogue: each value's arithmetic is the same
    // as over whole rows.
    Epilogue ep = p.ep, half[2] = {p.ep, p.ep};
    for (int64_t h = 0; h < halves; ++h)
      if (half[h].sw.ptr != nullptr && half[h].sw.per_index) half[h].sw.ptr += j0 + h * nout;
    if (ep.bias != nullptr && halves > 1) {
      float* bias = line + 2 * tc;
      std::memcpy(bias, p.ep.bias + j0, size_t(tc) * sizeof(float));
      std::memcpy(bias + tc, p.ep.bias + nout + j0, size_t(tc) * sizeof(float));
      ep.bias = bias;
    } else if (ep.bias != nullptr) {
      ep.bias += j0;
    }
    float t = 0.0f;
    for (int64_t i = i0; i < i0 + rows; ++i) {
      float* v = halves > 1 ? line : acc + (i - i0) * tc;
      for (int64_t h = 0; h < halves; ++h)
        kt.scale_row(half[h], i, tc, acc + (h * rows + i - i0) * tc, acc_int, v + h * tc);
      const void* r = p.r == nullptr ? nullptr : advance(p.r, p.ep.res_type, i * p.ldr + j0);
      const float row = kt.finish_row(ep, halves * tc, v, advance(p.y, p.ep.out_type, i * p.ldy + j0), r);
      t = row > t ? row : t;
    }
    std::lock_guard<std::mutex> lock(mu);
    mx = t > mx ? t : mx;
  });
  if (failed) throw std::runtime_error("oneDNN refused a piece");
  return mx;
}

// oneDNN may write a float product straight into a float y that nothing else
// is read from: no residual, no gate halving the width.
bool product_into_y(const Problem& p) {
  return direct(p) && !own_kernel(p) && p.ep.out_type == Elem::F32 &&
         p.ep.beta == 0.0f && !p.ep.swiglu && p.k > 0;
}

int execute(const Problem& p) {
  try {
    if (p.batch > 1 && own_kernel(p)) {
      store_max(p, small_batches(p));
      return 0;
    }
    if (column_tiles(p) || converted_pieces(p)) {
      store_max(p, tiled_product(p));
      return 0;
    }
    float mx = 0.0f;
    for (int64_t b = 0; b < p.batch; ++b) {
      float t;
      if (product_into_y(p)) {
        void* y = advance(p.y, p.ep.out_type, b * p.stride_y);
        Matrix x = p.x, w = p.w;
        x.ptr = advance(x.ptr, x.type, b * p.stride_x);
        w.ptr = advance(w.ptr, w.type, b * p.stride_w);
        if (!onednn_product(1, p.m, p.n, p.k, x, 0, w, 0, y, 0, p.ldy, p.stable)) return kWorkFailed;
        t = epilogue(p, b, y, p.ldy, false);
      } else {
        float* acc = scratch().acc.floats(size_t(p.m * p.n));
        bool acc_int = false;
        if (!product(p, b, acc, acc_int)) return kWorkFailed;
        t = epilogue(p, b, acc, p.n, acc_int);
      }
      mx = t > mx ? t : mx;
    }
    store_max(p, mx);
    return 0;
  } catch (const std::exception&) {
    return kWorkFailed;  // oneDNN refused, or no host memory for scratch
  }
}

}  // namespace

void pack_rows_f32(const Matrix& src, int64_t row0, int64_t rows, int64_t cols, float* dst,
                   const int64_t* row_ids) {
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t r = row_ids != nullptr ? row_ids[i] : row0 + i;
    float* d = dst + i * cols;
    if (!src.trans) {
      kernels().convert_rows(src, r, r + 1, cols, d, cols);
    } else {
      for (int64_t c = 0; c < cols; ++c) d[c] = load_f(src.type, src.ptr, c * src.ld + r);
    }
  }
}

void stream_product(int64_t m, int64_t n, int64_t k, const float* xf, int64_t ldx, const Matrix& w,
                    float* acc) {
  const KernelTable& kt = kernels();
  // How the pieces fall on threads changes no sum, nor does their shape:
  // each output is summed alike in any piece. Pieces of one row block come
  // one after another, so the threads working at one time share their rows
  // of x in cache; the block holds at most kXBlock bytes of
  // x, so that with long rows they stay in the last-level cache instead of
  // coming from memory once per column tile (a weight tile is read once per
  // row block).
  constexpr int64_t kMaxRows = 240, kXBlock = int64_t(4) << 20;
  const int64_t rows =
      std::clamp<int64_t>(kXBlock / (std::max<int64_t>(ldx, 1) * int64_t(sizeof(float))) / 6 * 6, 6, kMaxRows);
  // Few rows whose x does not stay in a core's cache (the kernel takes them
  // slice by slice) read x again for every piece: pieces of up to 256
  // columns read it about twice per thread at 4096 columns, against five
  // times in pieces of 64, each time from memory once the weights streaming
  // through the shared cache have pushed it out.
  const bool x_streams = m <= kStreamRows && w.trans && w.type != Elem::F32 && !few_rows_x_cached(m, ldx);
  tiled(m, n, k, rows, kernel_block(w), [&](int64_t i0, int64_t r, int64_t j0, int64_t j1) {
    kt.stream_cols(r, j0, j1, k, xf + i0 * ldx, ldx, w, acc + i0 * n, n);
  }, x_streams ? 256 : 64);
}

void stream_product_i8(int64_t m, int64_t n, int64_t k, const int16_t* xq, int64_t ldx,
                       const Matrix& w, int32_t* acc) {
  const KernelTable& kt = kernels();
  constexpr int64_t kCols = 64;
  for_chunks(n, kCols, [&](int64_t j0, int64_t j1) {
    kt.stream_cols_i8(m, j0, j1, k, xq, ldx, w, acc, n);
  });
}

bool raw_product(const Problem& p, void* acc, bool& acc_int) { return product(p, 0, acc, acc_int); }

void scale_row(const Epilogue& ep, int64_t i, int64_t n, const void* acc, bool acc_int, float* out) {
  kernels().scale_row(ep, i, n, acc, acc_int, out);
}

float finish_row(const Epilogue& ep, int64_t n, float* v, void* y_row, const void* res_row) {
  return kernels().finish_row(ep, n, v, y_row, res_row);
}

int run(api::Context* ctx, const Problem& p) {
  void* stream = ctx->get_stream();
  const bool cpu = ctx->_dev.type_ == api::CPU;
  if (p.all_reduce == nullptr) {
    if (cpu) {
      const int waited = ryx_wait(stream);
      if (waited != 0) return api::RUNTIME_ERROR;
      return execute(p) == 0 ? 0 : int(api::RUNTIME_ERROR);
    }
    // The product depends on no thread's state (scratch, oneDNN's stream and
    // its team size are per thread, set by whoever runs it), so a thread
    // waiting for the stream may run it as it runs a kernel launch. A call
    // followed by its wait then skips the hand-off to the stream's worker
    // and back, and oneDNN's team is the caller's own.
    return ::ryx::enqueue_any_thread(stream, [p] { return execute(p); }) == 0 ? 0
                                                                               : int(api::RUNTIME_ERROR);
  }
  // Fused all-reduce: the scaled products are summed in float over the ranks
  // between the two stages, so bias, activation and residual count once.
  auto sum = std::make_shared<std::vector<float>>(size_t(p.m * p.n));
  auto stage1 = [p, sum] {
    try {
      return scaled_product(p, 0, sum->data()) ? 0 : kWorkFailed;
    } catch (const std::exception&) {
      return kWorkFailed;
    }
  };
  auto stage2 = [p, sum] {
    try {
      store_max(p, finish_all(p, 0, sum->data()));
      return 0;
    } catch (const std::exception&) {
      return kWorkFailed;
    }
  };
  if (cpu) {
    if (ryx_wait(stream) != 0 || stage1() != 0) return api::RUNTIME_ERROR;
  } else if (::ryx::enqueue(stream, stage1) != 0) {
    return api::RUNTIME_ERROR;
  }
  if (ryxcl_all_reduce(p.all_reduce, sum->data(), sum->data(), sum->size(), RYXCL_FLOAT,
                       RYXCL_ADD, stream) != RYXCL_SUCCESS)
    return api::RUNTIME_ERROR;
  if (cpu) {
    if (ryx_wait(stream) != 0 || stage2() != 0) return api::RUNTIME_ERROR;
    return 0;
  }
  return ::ryx::enqueue(stream, stage2) == 0 ? 0 : int(api::RUNTIME_ERROR);
}

}  // namespace quarn::ryx::ryblas::core
