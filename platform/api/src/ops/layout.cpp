// Layout operators: split, concat, slice, pad, tile, broadcast (tiling),
// transpose and copy2d. Each describes its data movement as walks of the
// strided-copy engine; the host path moves one element at a time, the device
// path through the engine (copy2d's short rows with gaps between them by a
// loop of their own, below). Nothing is computed, so both give the input's
// bits.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "op_common.h"
#include "ryxapi/tensor_ops.h"
#include "strided.h"

namespace quarn::ryx::api {
namespace {

using namespace ops;

// Reports pair this name with a small fixed number that marks the check. Numbers run by operator
// (the 30s are slice, the 40s pad, the 50s tile), so a new check should take a number from its
// operator's range.
constexpr const char* kFile = "platform/api/src/ops/layout";

// An output that shares bytes with an input would be read after another
// thread wrote it.
bool apart(Context* ctx, int line, const void* y, int64_t yn, const void* x, int64_t xn,
           int64_t esize, const std::string& yname, const std::string& xname) {
  // The counts yn and xn are in elements and are turned into bytes here, so callers pass the span
  // each side can touch, gaps included, and not just the number of elements moved.
  if (!overlaps(y, size_t(yn * esize), x, size_t(xn * esize))) return true;
  _log_compare_fail(ctx, kFile, line, yname, "does not overlap", xname);
  return false;
}

// A list of per-dimension values that must have one entry per dimension.
bool one_per_dim(Context* ctx, int line, const std::vector<int64_t>& v, int rank) {
  // The size is cast to a signed type so that it compares with rank without a signed/unsigned mix.
  if (int64_t(v.size()) == rank) return true;
  report_compare(ctx, kFile, line, int64_t(v.size()), "==", rank);
  return false;
}

// Runs one walk (or several, moved one after another) on the context's path.
struct Move {
  // Both pointers already point at the first element of the walk, with any offset applied, and the
  // walk's strides count elements. A Move owns no memory.
  const void* src;
  void* dst;
  Walk walk;
};
// The device closure holds its own copy of the moves, while the host closure refers to this
// frame's and so has to run before this function returns.
int run_moves(Context* ctx, int line, std::vector<Move> moves, int esize) {
  return run(
      ctx, kFile, line,
      [&] {
        for (const Move& m : moves) move_host(m.src, m.dst, m.walk, esize);
        return 0;
      },
      [moves, esize] {
        // Streaming is decided on the bytes of all moves together, so several moves that are each
        // below kStreamBytes still stream when their sum reaches it.
        int64_t bytes = 0;
        for (const Move& m : moves) bytes += m.walk.numel() * esize;
        for (const Move& m : moves)
          move_device(m.src, m.dst, m.walk, esize, bytes >= kStreamBytes);
        return 0;
      });
}

// ---------------------------------------------------------------------------
// split and concat: piece j of the axis is a block of the shape with that
// axis of piece j's extent, dense on its own side, at the axis offset of the
// pieces before it on the whole tensor's side.

struct Pieces {
  Shape whole;
  int axis = 0;
  // One entry per piece, in order. The entries add up to whole's extent on the axis: split_impl
  // checks this, and concat_impl builds whole from their sum.
  std::vector<int64_t> extent;  // along the axis
};

// The walks of the pieces; Into writes the pieces into the whole (concat),
// otherwise they are read out of it (split).
template <bool Into, class P, class W>
std::vector<Move> piece_moves(const Pieces& p, const std::vector<P>& piece, W whole,
                              int64_t esize) {
  // Example: whole [2,5,3] cut on axis 1 into extents 2 and 3. The whole's strides are 15,3,1;
  // piece 0 has strides 6,3,1 and piece 1 has 9,3,1. Piece 1 starts 2 * 3 = 6 elements into the
  // whole, 24 bytes for float.
  int64_t stride[kMaxRank];
  dense_strides(p.whole, stride);
  std::vector<Move> moves;
  int64_t at = 0;
  for (size_t j = 0; j < piece.size(); ++j) {
    const int64_t e = p.extent[j];
    Shape s = p.whole;
    s.dim[p.axis] = e;
    int64_t pstride[kMaxRank];
    dense_strides(s, pstride);
    Walk w;
    // push takes the extent, then the source stride, then the destination stride. Concat reads
    // with the piece's strides and split reads with the whole's, hence the swap.
    for (int k = 0; k < s.rank; ++k)
      Into ? w.push(s.dim[k], pstride[k], stride[k]) : w.push(s.dim[k], stride[k], pstride[k]);
    // The offset is in bytes because it is added to a char pointer below.
    const int64_t off = at * stride[p.axis] * esize;
    at += e;
    // Both callers return early when the whole tensor is empty, so a zero count here means a piece
    // of extent 0. Its pointer was never checked for null, and skipping it keeps that pointer out
    // of the moves.
    if (w.numel() == 0) continue;
    if constexpr (Into)
      moves.push_back({piece[j], reinterpret_cast<char*>(whole) + off, w});
    else
      moves.push_back({reinterpret_cast<const char*>(whole) + off, piece[j], w});
  }
  return moves;
}

// The device work of split and concat: the whole tensor is [outer][extent *
// inner] and piece j is [outer][extent_j * inner], both contiguous per outer
// row, so each row is one pass over the whole side with every piece's run in
// turn (several passes, one per piece, would stream the whole side's memory
// once per piece).
template <bool Into>
int pieces_device(const Pieces& p, std::vector<const char*> src, std::vector<char*> dst,
                  int64_t esize) {
  // For whole [2,5,3] of floats on axis 1, outer is 2 and inner is 3, so a row is 5 * 3 * 4 = 60
  // bytes. With extents 2 and 3, the pieces start at bytes 0 and 24 of each row.
  int64_t outer = 1, inner = 1;
  for (int k = 0; k < p.axis; ++k) outer *= p.whole[k];
  for (int k = p.axis + 1; k < p.whole.rank; ++k) inner *= p.whole[k];
  const int64_t row = p.whole[p.axis] * inner * esize;
  const bool stream = outer * row >= kStreamBytes;
  std::vector<int64_t> at(p.extent.size());
  // at[0] stays 0 from the vector's value initialization; each later entry adds the byte width of
  // the piece before it.
  for (size_t j = 1; j < at.size(); ++j) at[j] = at[j - 1] + p.extent[j - 1] * inner * esize;
  // The grain is the number of rows that fit in 64 KiB, for instance 1092 rows of 60 bytes. The
  // inner max keeps the division defined, and the outer one keeps at least one row per block when
  // a row is longer than 64 KiB.
  parallel_blocks(
      outer, std::max<int64_t>(1, (int64_t(64) << 10) / std::max<int64_t>(1, row)),
      [&](int64_t b, int64_t e) {
        for (int64_t o = b; o < e; ++o)
          for (size_t j = 0; j < at.size(); ++j) {
            // n is the piece's run in one row and also its row stride, since a piece is dense on
            // its own side. The whole side steps by row instead.
            const int64_t n = p.extent[j] * inner * esize;
            // An empty piece may have a null pointer, so no address is formed from it.
            if (n == 0) continue;
            if constexpr (Into)
              copy_bytes(dst[0] + o * row + at[j], src[j] + o * n, n, stream);
            else
              copy_bytes(dst[j] + o * n, src[0] + o * row + at[j], n, stream);
          }
        // The fence sits inside the block body so that the thread that made the streamed copies is
        // the one that fences them, before its block counts as finished.
        if (stream) stream_fence();
      },
      1);
  return 0;
}

// Arguments are checked before any pointer is looked at, so an empty x succeeds even with null
// pointers. The host path then runs the walks of piece_moves and the device path runs
// pieces_device; both have to place the pieces alike.
template <class T>
int split_impl(Context* ctx, const T* x, const std::vector<T*>& y,
               const std::vector<int64_t>& xshape, const std::vector<int64_t>& sizes,
               int64_t axis) {
  if (ctx == nullptr) return INVALID_PARAM;
  Pieces p;
  if (!read_shape(ctx, kFile, 10, xshape, &p.whole)) return INVALID_PARAM;
  if (!read_axis(ctx, kFile, 11, axis, p.whole.rank, &p.axis)) return INVALID_PARAM;
  if (y.size() != sizes.size()) {
    report_compare(ctx, kFile, 12, int64_t(sizes.size()), "==", int64_t(y.size()));
    return INVALID_PARAM;
  }
  const int64_t extent = p.whole[p.axis];
  int64_t sum = 0;
  for (int64_t s : sizes) {
    if (s < 0) {
      report_compare(ctx, kFile, 13, s, ">=", 0);
      return INVALID_PARAM;
    }
    // On overflow the sum is pinned at INT64_MAX, and adding further positive sizes overflows
    // again and pins it again. The wrapped value is therefore never compared with the extent.
    if (__builtin_add_overflow(sum, s, &sum)) sum = INT64_MAX;
  }
  if (sum != extent) {
    report_compare(ctx, kFile, 14, sum, "==", extent);
    return INVALID_PARAM;
  }
  p.extent = sizes;
  const int64_t numel = p.whole.numel;
  // Past this point numel is nonzero, so extent is nonzero too and the division below is defined.
  if (numel == 0) return SUCCESS;
  if (!present(ctx, kFile, 15, x, "x")) return INVALID_PARAM;
  // Elements per unit of the axis: for [2,5,3] on axis 1 this is 30 / 5 = 6, so a piece of extent
  // 2 holds 12 elements.
  const int64_t rest = numel / extent;
  for (size_t j = 0; j < y.size(); ++j) {
    const std::string name = "y[" + std::to_string(j) + "]";
    // An output of size 0 receives nothing, so it may be null.
    if (sizes[j] == 0) continue;
    if (!present(ctx, kFile, 16, y[j], name.c_str())) return INVALID_PARAM;
    if (!apart(ctx, 17, y[j], sizes[j] * rest, x, numel, sizeof(T), name, "x"))
      return INVALID_PARAM;
  }
  const std::vector<Move> moves = piece_moves<false>(p, y, x, sizeof(T));
  // The outputs become char pointers because pieces_device works in bytes and knows the element
  // type only by its size.
  std::vector<char*> dst;
  for (T* q : y) dst.push_back(reinterpret_cast<char*>(q));
  return run(
      ctx, kFile, 18,
      [&] {
        for (const Move& m : moves) move_host(m.src, m.dst, m.walk, sizeof(T));
        return 0;
      },
      [p, dst, src = reinterpret_cast<const char*>(x)] {
        // The whole side is passed as a list of one, which pieces_device reads at index 0.
        return pieces_device<false>(p, {src}, dst, sizeof(T));
      });
}

// The first input's shape is the reference: the others must match its rank and its extents except
// on the axis. The output's shape is not an argument but is derived from the inputs, and y must
// have room for it.
template <class T>
int concat_impl(Context* ctx, const std::vector<const T*>& x, T* y,
                const std::vector<std::vector<int64_t>>& shapes, int64_t axis) {
  if (ctx == nullptr) return INVALID_PARAM;
  if (x.size() != shapes.size()) {
    report_compare(ctx, kFile, 20, int64_t(shapes.size()), "==", int64_t(x.size()));
    return INVALID_PARAM;
  }
  // s[0] is used below as the reference shape, so there has to be at least one input.
  if (x.empty()) {
    report_compare(ctx, kFile, 21, 0, ">", 0);
    return INVALID_PARAM;
  }
  std::vector<Shape> s(shapes.size());
  for (size_t j = 0; j < shapes.size(); ++j)
    if (!read_shape(ctx, kFile, 22, shapes[j], &s[j])) return INVALID_PARAM;
  Pieces p;
  if (!read_axis(ctx, kFile, 23, axis, s[0].rank, &p.axis)) return INVALID_PARAM;
  int64_t total = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    // The rank is compared first because the next loop indexes both shapes up to s[0].rank.
    if (s[j].rank != s[0].rank) {
      report_compare(ctx, kFile, 24, s[j].rank, "==", s[0].rank);
      return INVALID_PARAM;
    }
    for (int k = 0; k < s[0].rank; ++k)
      if (k != p.axis && s[j][k] != s[0][k]) {
        report_compare(ctx, kFile, 25, s[j][k], "==", s[0][k]);
        return INVALID_PARAM;
      }
    // -1 marks an overflowed total, and the test on total >= 0 stops further adding, so the mark
    // sticks. The loop still runs on, so that the report below can list every extent.
    if (total >= 0 && __builtin_add_overflow(total, s[j][p.axis], &total)) total = -1;
    p.extent.push_back(s[j][p.axis]);
  }
  if (total < 0) {
    _log_invalid_shape(ctx, kFile, 26, std::vector<long>(p.extent.begin(), p.extent.end()));
    return INVALID_PARAM;
  }
  // Inputs [2,2,3] and [2,3,3] on axis 1 give [2,5,3]. The result goes through read_shape again
  // because inputs that each pass can still add up to a shape that does not.
  std::vector<int64_t> whole(s[0].dim, s[0].dim + s[0].rank);
  whole[size_t(p.axis)] = total;
  if (!read_shape(ctx, kFile, 26, whole, &p.whole)) return INVALID_PARAM;
  if (p.whole.numel == 0) return SUCCESS;
  // Only inputs that hold elements need a pointer; an empty one among them may be null.
  for (size_t j = 0; j < x.size(); ++j)
    if (s[j].numel > 0 && !present(ctx, kFile, 27, x[j], ("x[" + std::to_string(j) + "]").c_str()))
      return INVALID_PARAM;
  if (!present(ctx, kFile, 28, y, "y")) return INVALID_PARAM;
  // y is written while the inputs are read, so its full span is tested against each input in turn.
  for (size_t j = 0; j < x.size(); ++j)
    if (!apart(ctx, 29, y, p.whole.numel, x[j], s[j].numel, sizeof(T), "y",
               "x[" + std::to_string(j) + "]"))
      return INVALID_PARAM;
  const std::vector<Move> moves = piece_moves<true>(p, x, y, sizeof(T));
  // The order of the inputs is kept, since pieces_device pairs src[j] with extent[j].
  std::vector<const char*> src;
  for (const T* q : x) src.push_back(reinterpret_cast<const char*>(q));
  return run(
      ctx, kFile, 19,
      [&] {
        for (const Move& m : moves) move_host(m.src, m.dst, m.walk, sizeof(T));
        return 0;
      },
      [p, src, dst = reinterpret_cast<char*>(y)] {
        return pieces_device<true>(p, src, {dst}, sizeof(T));
      });
}

// ---------------------------------------------------------------------------
// slice and pad.

template <class T>
int slice_impl(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
               const std::vector<int64_t>& starts, const std::vector<int64_t>& ends) {
  // Example: x [4,5], starts {1,2}, ends {3,5}. The strides are 5,1, so base is 1 * 5 + 2 = 7 and
  // the walk has extents 2,3 with source strides 5,1 and destination strides 3,1. It reads
  // elements 7, 8, 9, 12, 13 and 14.
  if (ctx == nullptr) return INVALID_PARAM;
  Shape xs;
  if (!read_shape(ctx, kFile, 30, xshape, &xs) || !one_per_dim(ctx, 31, starts, xs.rank) ||
      !one_per_dim(ctx, 32, ends, xs.rank))
    return INVALID_PARAM;
  int64_t stride[kMaxRank];
  dense_strides(xs, stride);
  Walk w;
  int64_t base = 0;
  for (int k = 0; k < xs.rank; ++k) {
    // The three checks below keep 0 <= b <= e <= extent. Negative indices are refused rather than
    // counted from the end, and b == e is allowed and makes an empty slice.
    const int64_t b = starts[size_t(k)], e = ends[size_t(k)];
    if (b < 0) {
      report_compare(ctx, kFile, 33, b, ">=", 0);
      return INVALID_PARAM;
    }
    if (b > e) {
      report_compare(ctx, kFile, 34, b, "<=", e);
      return INVALID_PARAM;
    }
    if (e > xs[k]) {
      report_compare(ctx, kFile, 35, e, "<=", xs[k]);
      return INVALID_PARAM;
    }
    base += b * stride[k];
    // The destination stride is a placeholder: it depends on the extents of the later dimensions,
    // which are not known yet, and is filled in after the loop.
    w.push(e - b, stride[k], 0);
  }
  // y is dense.
  for (int64_t k = w.rank - 1, st = 1; k >= 0; --k) w.dst[k] = st, st *= w.dim[k];
  const int64_t yn = w.numel();
  if (yn == 0) return SUCCESS;
  // The overlap test takes all of x, so a y lying in a part of x that the slice does not read is
  // refused as well.
  if (!present(ctx, kFile, 36, x, "x") || !present(ctx, kFile, 37, y, "y") ||
      !apart(ctx, 38, y, yn, x, xs.numel, sizeof(T), "y", "x"))
    return INVALID_PARAM;
  return run_moves(ctx, 39, {{x + base, y, w}}, sizeof(T));
}

template <class T>
int pad_impl(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
             const std::vector<int64_t>& before, const std::vector<int64_t>& after, T value) {
  if (ctx == nullptr) return INVALID_PARAM;
  Shape xs;
  if (!read_shape(ctx, kFile, 40, xshape, &xs) || !one_per_dim(ctx, 41, before, xs.rank) ||
      !one_per_dim(ctx, 42, after, xs.rank))
    return INVALID_PARAM;
  // The plan carries the extents of both sides, the leading padding and the fill value. The
  // trailing padding is not stored, as it follows from ydim - before - xdim.
  PadPlan p;
  p.rank = xs.rank;
  std::vector<int64_t> ydims(size_t(xs.rank));
  for (int k = 0; k < xs.rank; ++k) {
    const int64_t b = before[size_t(k)], a = after[size_t(k)];
    if (b < 0 || a < 0) {
      report_compare(ctx, kFile, 43, b < 0 ? b : a, ">=", 0);
      return INVALID_PARAM;
    }
    p.xdim[k] = xs[k];
    p.before[k] = b;
    // The two additions are checked one at a time: extent 3 with 2 before and 1 after goes 3, 5,
    // 6. The second is skipped if the first overflows.
    if (__builtin_add_overflow(xs[k], b, &p.ydim[k]) ||
        __builtin_add_overflow(p.ydim[k], a, &p.ydim[k]))
      p.ydim[k] = -1;  // refused as a shape below
    ydims[size_t(k)] = p.ydim[k];
  }
  Shape ys;
  if (!read_shape(ctx, kFile, 44, ydims, &ys)) return INVALID_PARAM;
  if (ys.numel == 0) return SUCCESS;
  // x may be null when it has no elements. The output can still be non-empty then, made up of
  // padding alone.
  if ((xs.numel > 0 && !present(ctx, kFile, 45, x, "x")) || !present(ctx, kFile, 46, y, "y") ||
      !apart(ctx, 47, y, ys.numel, x, xs.numel, sizeof(T), "y", "x"))
    return INVALID_PARAM;
  // The fill value is kept as raw bytes, so the padding routines need only the element size and
  // its bits are preserved.
  std::memcpy(p.value, &value, sizeof(T));
  return run(
      ctx, kFile, 48,
      [&] {
        pad_host(x, y, p, sizeof(T));
        return 0;
      },
      [=] {
        pad_device(x, y, p, sizeof(T));
        return 0;
      });
}

// ---------------------------------------------------------------------------
// tile and broadcast: y dimension k of extent r_k * x_k is walked as the
// pair (r_k, x_k), the repeat with source stride 0.

int64_t tiled_walk(const Shape& xs, const Shape& ys, Walk* w) {
  // Example: x [2,3] into y [4,3]. Dimension 0 gives (2 repeats, source 0, destination 6) and (2,
  // 3, 3); dimension 1 gives (1, 0, 3) and (3, 1, 1). Both shapes must have the same rank and each
  // extent of y must be a multiple of x's, which the callers ensure. The walk gets two entries per
  // dimension.
  int64_t xstride[kMaxRank], ystride[kMaxRank];
  dense_strides(xs, xstride);
  dense_strides(ys, ystride);
  for (int k = 0; k < ys.rank; ++k) {
    const int64_t xd = xs[k];
    // Source stride 0 reads the same block of x again for each repeat, while the destination moves
    // on by one whole block, xd * ystride[k]. The test on xd avoids a division by zero.
    w->push(xd == 0 ? 0 : ys[k] / xd, 0, xd * ystride[k]);
    w->push(xd, xstride[k], ystride[k]);
  }
  return w->numel();
}

template <class T>
int tile_impl(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
              const std::vector<int64_t>& repeats) {
  if (ctx == nullptr) return INVALID_PARAM;
  Shape xs;
  if (!read_shape(ctx, kFile, 50, xshape, &xs) || !one_per_dim(ctx, 51, repeats, xs.rank))
    return INVALID_PARAM;
  std::vector<int64_t> ydims(size_t(xs.rank));
  for (int k = 0; k < xs.rank; ++k) {
    const int64_t r = repeats[size_t(k)];
    // With repeats of at least 1, y is empty only if x is. That is why x can be required below
    // without a test of its own count.
    if (r < 1) {
      report_compare(ctx, kFile, 52, r, ">=", 1);
      return INVALID_PARAM;
    }
    // An overflowed extent becomes -1, so that read_shape refuses it instead of taking the wrapped
    // product.
    if (__builtin_mul_overflow(xs[k], r, &ydims[size_t(k)])) ydims[size_t(k)] = -1;
  }
  Shape ys;
  if (!read_shape(ctx, kFile, 53, ydims, &ys)) return INVALID_PARAM;
  if (ys.numel == 0) return SUCCESS;
  if (!present(ctx, kFile, 54, x, "x") || !present(ctx, kFile, 55, y, "y") ||
      !apart(ctx, 56, y, ys.numel, x, xs.numel, sizeof(T), "y", "x"))
    return INVALID_PARAM;
  Walk w;
  tiled_walk(xs, ys, &w);
  return run_moves(ctx, 57, {{x, y, w}}, sizeof(T));
}

template <class T>
int broadcast_impl(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
                   const std::vector<int64_t>& yshape) {
  if (ctx == nullptr) return INVALID_PARAM;
  Shape xs, ys;
  if (!read_shape(ctx, kFile, 60, xshape, &xs) || !read_shape(ctx, kFile, 61, yshape, &ys))
    return INVALID_PARAM;
  // This has to hold before the alignment below, which gives x's missing leading dimensions extent
  // 1.
  if (xs.rank > ys.rank) {
    report_compare(ctx, kFile, 62, xs.rank, "<=", ys.rank);
    return INVALID_PARAM;
  }
  // x aligned with y at the last dimension, missing dimensions of extent 1.
  Shape xa;
  xa.rank = ys.rank;
  // The added dimensions have extent 1, so the element count does not change.
  xa.numel = xs.numel;
  for (int k = 0; k < ys.rank; ++k) {
    // With x [3] and y [2,3], k = 0 gives kx = -1 and extent 1, and k = 1 gives kx = 0 and extent
    // 3.
    const int kx = k - (ys.rank - xs.rank);
    xa.dim[k] = kx >= 0 ? xs[kx] : 1;
    // Any multiple is accepted, not only extent 1: an x extent of 2 fills a y extent of 6 by three
    // repeats. An x extent of 0 matches only 0, and is tested apart because the remainder by 0 is
    // undefined.
    const bool whole = xa.dim[k] == 0 ? ys[k] == 0 : ys[k] % xa.dim[k] == 0;
    if (!whole) {
      _log_compare_fail(ctx, kFile, 63, std::to_string(ys[k]), "is a multiple of",
                        std::to_string(xa.dim[k]));
      return INVALID_PARAM;
    }
  }
  // A non-empty y means that no extent of x is 0, so x has elements to read from here on.
  if (ys.numel == 0) return SUCCESS;
  if (!present(ctx, kFile, 64, x, "x") || !present(ctx, kFile, 65, y, "y") ||
      !apart(ctx, 66, y, ys.numel, x, xs.numel, sizeof(T), "y", "x"))
    return INVALID_PARAM;
  Walk w;
  tiled_walk(xa, ys, &w);
  return run_moves(ctx, 67, {{x, y, w}}, sizeof(T));
}

// ---------------------------------------------------------------------------
// transpose and copy2d.

constexpr int kMaxTransposeRank = 6;

template <class T>
int transpose_impl(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
                   const std::vector<int64_t>& perm) {
  if (ctx == nullptr) return INVALID_PARAM;
  Shape xs;
  if (!read_shape(ctx, kFile, 70, xshape, &xs)) return INVALID_PARAM;
  if (xs.rank < 1 || xs.rank > kMaxTransposeRank) {
    report_compare(ctx, kFile, 71, xs.rank, xs.rank < 1 ? ">=" : "<=",
                   xs.rank < 1 ? 1 : kMaxTransposeRank);
    return INVALID_PARAM;
  }
  if (!one_per_dim(ctx, 72, perm, xs.rank)) return INVALID_PARAM;
  // perm has rank entries, so if each is in range and none repeats, every dimension appears
  // exactly once. The range tests come first in the condition because seen is indexed by the
  // value.
  bool seen[kMaxRank] = {};
  for (int64_t a : perm) {
    if (a < 0 || a >= xs.rank || seen[a]) {
      _log_invalid_shape(ctx, kFile, 73, std::vector<long>(perm.begin(), perm.end()));
      return INVALID_PARAM;
    }
    seen[a] = true;
  }
  if (xs.numel == 0) return SUCCESS;
  if (!present(ctx, kFile, 74, x, "x") || !present(ctx, kFile, 75, y, "y") ||
      !apart(ctx, 76, y, xs.numel, x, xs.numel, sizeof(T), "y", "x"))
    return INVALID_PARAM;
  int64_t xstride[kMaxRank];
  dense_strides(xs, xstride);
  Walk w;
  // Dimension k of y is dimension perm[k] of x. For x [2,3] and perm {1,0} the walk has extents
  // 3,2 and source strides 1,3; the next loop fills in the dense destination strides 2,1.
  for (int k = 0; k < xs.rank; ++k) w.push(xs[int(perm[size_t(k)])], xstride[perm[size_t(k)]], 0);
  for (int64_t k = w.rank - 1, st = 1; k >= 0; --k) w.dst[k] = st, st *= w.dim[k];
  return run_moves(ctx, 77, {{x, y, w}}, sizeof(T));
}

// Short rows of x with gaps between them (ldx > cols) are a strided read
// that the processor's own prefetching follows poorly: a float16 copy of
// 128 columns out of rows of 192 took twice as long on one core as out of
// dense rows. So each row first asks for the row about kAheadBytes later
// into the second-level cache (which brought the one-core time to about
// 1.4 times the dense one's), then is copied whole as the engine copies a
// run, in blocks of about 64 KiB of rows.
constexpr int64_t kAheadBytes = 4096;

// The strides and row are in bytes. row must be above 0, as it is a divisor here, and copy2d_impl
// sends only rows shorter than kAheadBytes, so ahead is at least 1.
void gapped_rows_device(const char* x, char* y, int64_t rows, int64_t xstride, int64_t ystride,
                        int64_t row, bool stream) {
  // For rows of 256 bytes this looks 4096 / 256 = 16 rows ahead, and the grain is 65536 / 256 =
  // 256 rows.
  const int64_t ahead = kAheadBytes / row;
  const int64_t grain = std::max<int64_t>(1, (int64_t(64) << 10) / row);
  // Blocks of 128 KiB or more are far longer than the runtime's alone
  // phase: shared from the start.
  const bool long_blocks =
      std::max(grain, rows / (4 * std::max(1, ryx_hw_threads()))) * row >= (int64_t(128) << 10);
  // long_blocks rests on an estimate of four blocks per thread, or the grain if that is larger.
  // With 100000 rows of 256 bytes and 8 threads, that is 3125 rows or 800000 bytes, so the work is
  // shared from the start.
  parallel_blocks(
      rows, grain,
      [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
          if (r + ahead < e) {  // this block's rows only: the next may run on another core
            const char* next = x + (r + ahead) * xstride;
            // The address is rounded down to a 64-byte line so that the loop reaches each line the
            // row touches. A row of 256 bytes starting 32 bytes into a line touches five lines,
            // not four.
            const uintptr_t first = reinterpret_cast<uintptr_t>(next) & ~uintptr_t(63);
            for (uintptr_t a = first; a < reinterpret_cast<uintptr_t>(next + row); a += 64)
              __builtin_prefetch(reinterpret_cast<const void*>(a), 0, 2);
          }
          copy_bytes(y + r * ystride, x + r * xstride, row, stream);
        }
        // As in pieces_device, each block fences its own streamed copies.
        if (stream) stream_fence();
      },
      1, long_blocks);
}

// ldx and ldy are the distances between row starts, in elements. Dense sources, single rows and
// long rows go to the engine; short rows with gaps in x go to gapped_rows_device on the device
// path.
template <class T>
int copy2d_impl(Context* ctx, const T* x, T* y, int64_t rows, int64_t ldx, int64_t ldy,
                int64_t cols) {
  if (ctx == nullptr) return INVALID_PARAM;
  int64_t n;
  if (!count_of(ctx, kFile, 80, {rows, cols}, &n)) return INVALID_PARAM;
  // A row distance below cols would make neighbouring rows share elements. The same holds for ldy,
  // where the rows written would overlap each other.
  if (ldx < cols) {
    report_compare(ctx, kFile, 81, ldx, ">=", cols);
    return INVALID_PARAM;
  }
  if (ldy < cols) {
    report_compare(ctx, kFile, 82, ldy, ">=", cols);
    return INVALID_PARAM;
  }
  // After this rows and cols are nonzero, so rows - 1 below does not go negative.
  if (n == 0) return SUCCESS;
  // The elements each side spans: (rows - 1) strides and one row.
  int64_t xspan, yspan;
  // Three rows of 128 with ldx 192 span 2 * 192 + 128 = 512 elements; the gap after the last row
  // is not counted. The last two products only test that the spans fit in bytes, and n merely
  // receives them.
  if (__builtin_mul_overflow(rows - 1, ldx, &xspan) || __builtin_add_overflow(xspan, cols, &xspan) ||
      __builtin_mul_overflow(rows - 1, ldy, &yspan) || __builtin_add_overflow(yspan, cols, &yspan) ||
      __builtin_mul_overflow(xspan, int64_t(sizeof(T)), &n) ||
      __builtin_mul_overflow(yspan, int64_t(sizeof(T)), &n)) {
    _log_invalid_shape(ctx, kFile, 83, {long(rows), long(ldx), long(ldy), long(cols)});
    return INVALID_PARAM;
  }
  if (!present(ctx, kFile, 84, x, "x") || !present(ctx, kFile, 85, y, "y"))
    return INVALID_PARAM;
  // y may be x row for row (nothing moves); otherwise apart from it.
  if (x == y && ldx == ldy) return run(ctx, kFile, 87, [] { return 0; }, [] { return 0; });
  // Whole spans are compared, so a y whose rows lie in the gaps between x's rows is refused too.
  if (!apart(ctx, 86, y, yspan, x, xspan, sizeof(T), "y", "x")) return INVALID_PARAM;
  Walk w;
  w.push(rows, ldx, ldy);
  w.push(cols, 1, 1);
  const int64_t row = cols * int64_t(sizeof(T));
  // Only a gap on the source side matters here: gaps in y alone stay with the engine. For float16,
  // 128 columns are 256 bytes, below kAheadBytes, so with ldx 192 and several rows the loop with
  // prefetching is used.
  if (rows == 1 || ldx == cols || row >= kAheadBytes)
    return run_moves(ctx, 87, {{x, y, w}}, sizeof(T));
  return run(
      ctx, kFile, 87,
      [&] {
        move_host(x, y, w, sizeof(T));
        return 0;
      },
      [=] {
        // The row distances change from elements to bytes here, as gapped_rows_device works on
        // char pointers.
        gapped_rows_device(reinterpret_cast<const char*>(x), reinterpret_cast<char*>(y), rows,
                           ldx * int64_t(sizeof(T)), ldy * int64_t(sizeof(T)), row,
                           rows * row >= kStreamBytes);
        return 0;
      });
}

}  // namespace

// The public functions only forward to the implementations above. Their bodies are in this source
// file, so callers elsewhere can link only against the element types instantiated at the end.
template <typename T>
int split(Context* ctx, const T* x, const std::vector<T*>& y, const std::vector<int64_t>& xshape,
          const std::vector<int64_t>& sizes, int64_t axis) {
  return split_impl(ctx, x, y, xshape, sizes, axis);
}
template <typename T>
int concat(Context* ctx, const std::vector<const T*>& x, T* y,
           const std::vector<std::vector<int64_t>>& xshapes, int64_t axis) {
  return concat_impl(ctx, x, y, xshapes, axis);
}
template <typename T>
int slice(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
          const std::vector<int64_t>& starts, const std::vector<int64_t>& ends) {
  return slice_impl(ctx, x, y, xshape, starts, ends);
}
template <typename T>
int pad(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
        const std::vector<int64_t>& before, const std::vector<int64_t>& after, T value) {
  return pad_impl(ctx, x, y, xshape, before, after, value);
}
template <typename T>
int tile(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
         const std::vector<int64_t>& repeats) {
  return tile_impl(ctx, x, y, xshape, repeats);
}
template <typename T>
int broadcast(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
              const std::vector<int64_t>& yshape) {
  return broadcast_impl(ctx, x, y, xshape, yshape);
}
template <typename T>
int transpose(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
              const std::vector<int64_t>& perm) {
  return transpose_impl(ctx, x, y, xshape, perm);
}
template <typename T>
int copy2d(Context* ctx, const T* x, T* y, int64_t rows, int64_t ldx, int64_t ldy, int64_t cols) {
  return copy2d_impl(ctx, x, y, rows, ldx, ldy, cols);
}

using Dims = std::vector<int64_t>;

// These four operators are instantiated for float, float16 and bfloat16.
#define RYXAPI_LAYOUT_ALL(T)                                                                  \
  template RYXAPI_EXPORT int split<T>(Context*, const T*, const std::vector<T*>&, const Dims&, \
                                      const Dims&, int64_t);                                 \
  template RYXAPI_EXPORT int concat<T>(Context*, const std::vector<const T*>&, T*,            \
                                       const std::vector<Dims>&, int64_t);                    \
  template RYXAPI_EXPORT int transpose<T>(Context*, const T*, T*, const Dims&, const Dims&);  \
  template RYXAPI_EXPORT int copy2d<T>(Context*, const T*, T*, int64_t, int64_t, int64_t, int64_t);
// slice, pad and tile are instantiated for the two 16-bit types only. Offering them for float
// takes another use of this macro below.
#define RYXAPI_LAYOUT_HALF(T)                                                                    \
  template RYXAPI_EXPORT int slice<T>(Context*, const T*, T*, const Dims&, const Dims&,          \
                                      const Dims&);                                             \
  template RYXAPI_EXPORT int pad<T>(Context*, const T*, T*, const Dims&, const Dims&, const Dims&, \
                                    T);                                                         \
  template RYXAPI_EXPORT int tile<T>(Context*, const T*, T*, const Dims&, const Dims&);
// broadcast is in neither macro and is instantiated by hand for float16 alone.
RYXAPI_LAYOUT_ALL(float)
RYXAPI_LAYOUT_ALL(float16)
RYXAPI_LAYOUT_ALL(bfloat16)
RYXAPI_LAYOUT_HALF(float16)
RYXAPI_LAYOUT_HALF(bfloat16)
template RYXAPI_EXPORT int broadcast<float16>(Context*, const float16*, float16*, const Dims&,
                                              const Dims&);

}  // namespace quarn::ryx::api
