// The operator-API layout and copy operators and the cache re-orderings:
// what each moves where (against references written in the test from the
// operators' meaning), the faults of device-only arrays, and every refusal
// with its status and report. That the device work equals the host path is
// the shared case table's test (device_vs_host).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "framework/float16.h"
#include "op_test.h"
#include "ryxapi/tensor_ops.h"

namespace layout_ops_test {

namespace api = quarn::ryx::api;
namespace diag = quarn::ryx::api::diag;
using op_test::Buf;
using Dims = std::vector<int64_t>;

// Expected values for the file field of a diagnostic report. The tests compare them for exact
// equality, so they must match the reported path character for character, with no extension.
constexpr const char* kLayout = "platform/api/src/ops/layout";
constexpr const char* kCache = "platform/api/src/ops/cache";

// Multiplies the extents. An empty shape gives 1, as for a scalar, and one zero extent makes the
// whole count 0, which is how the empty pieces below get empty buffers.
int64_t count(const Dims& d) {
  int64_t n = 1;
  for (int64_t v : d) n *= v;
  return n;
}

// The multi-index of flat position i of a row-major shape, and back.
Dims index_of(int64_t i, const Dims& shape) {
  // Peels coordinates off from the last dimension, which varies fastest. Position 17 in {2, 3, 4}
  // gives 17 % 4 = 1 and carries 4, then 4 % 3 = 1 and carries 1, so the index is {1, 1, 1}. A
  // zero extent would divide by zero, so callers loop only below count(shape), which is 0 in that
  // case.
  Dims idx(shape.size());
  for (size_t k = shape.size(); k-- > 0;) idx[k] = i % shape[k], i /= shape[k];
  return idx;
}
int64_t flat(const Dims& idx, const Dims& shape) {
  // Horner's scheme, the inverse of index_of: {1, 1, 1} in {2, 3, 4} gives (1 * 3 + 1) * 4 + 1 =
  // 17. Coordinates are not range-checked, so the caller must pass an index that lies inside the
  // shape.
  int64_t f = 0;
  for (size_t k = 0; k < shape.size(); ++k) f = f * shape[k] + idx[k];
  return f;
}

// Distinct float16 values: the element's position in its bits.
std::vector<float16> numbered(int64_t n, uint16_t salt = 0) {
  // The cast is spelled static_cast because v(size_t(n)) would declare a function named v instead
  // of a vector.
  std::vector<float16> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // The sum is cut to 16 bits. Since 7 is odd, no pattern repeats within 65536 consecutive
    // elements; longer arrays start the sequence again. Two arrays of a few elements with
    // different small salts, such as 1 and 2, share no value, so swapped inputs show up.
    const uint16_t bits = uint16_t(i * 7 + salt);
    // Copying the bits in, rather than converting a number, lets any pattern occur, including ones
    // that are NaN when read as a float16.
    std::memcpy(&v[size_t(i)], &bits, 2);
  }
  return v;
}
// Comparisons go through the raw bits because a floating-point compare would call a correctly
// moved NaN different and would call +0 and -0 equal.
std::vector<uint16_t> bits(const std::vector<float16>& v) {
  std::vector<uint16_t> b(v.size());
  std::memcpy(b.data(), v.data(), 2 * v.size());
  return b;
}

// Gives each test a host context and a device context. Device calls only queue work on
// dev.ryx_stream, so a test must call ryx_wait before it judges results, and that wait is also
// where a device fault is returned.
class LayoutOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests read the last report or count the reports, so both contexts have to start with none.
    diag::clear(&cpu);
    diag::clear(&dev);
  }
  // Drains the queue before the contexts are destroyed, even when a failed ASSERT left the test
  // body early. The status is dropped here, so a test that cares about a fault must wait for
  // itself.
  void TearDown() override { ryx_wait(dev.ryx_stream); }
  api::Context cpu{api::CPU};
  api::Context dev{api::RYX3};
};

// ---------------------------------------------------------------------------
// split and concat.

TEST_F(LayoutOps, SplitAndConcatRoundTripOnEveryAxis) {
  // The {H, N + V, R} weight of the latent layers cut on each axis.
  const Dims xs = {4, 24, 16};
  const std::vector<float16> x = numbered(count(xs));
  // Axis -1 names the same axis as 2 and is handed to the operators unchanged, so their own
  // handling of negative axes is exercised as well.
  for (int64_t axis : {0, 1, 2, -1}) {
    SCOPED_TRACE(axis);
    const size_t a = size_t(axis < 0 ? axis + 3 : axis);
    // The sizes add up to the extent of the chosen axis: 1 + 3 = 4, 16 + 8 = 24 and 5 + 0 + 11 =
    // 16. The zero in the last list puts an empty piece between two filled ones.
    const Dims sizes = a == 0 ? Dims{1, 3} : a == 1 ? Dims{16, 8} : Dims{5, 0, 11};
    std::vector<std::vector<float16>> pieces;
    std::vector<float16*> y;
    std::vector<Dims> shapes;
    for (int64_t s : sizes) {
      Dims ps = xs;
      ps[a] = s;
      shapes.push_back(ps);
      pieces.emplace_back(size_t(count(ps)));
    }
    // The empty piece is passed as a null pointer, so split must accept null for a piece without
    // elements, and concat must too when it gets the same pointers back. The pointers are taken
    // only after pieces has stopped growing.
    for (auto& p : pieces) y.push_back(p.empty() ? nullptr : p.data());
    ASSERT_EQ(api::split<float16>(&cpu, x.data(), y, xs, sizes, axis), 0);
    // Piece j element idx is x at idx shifted by the pieces before it.
    int64_t before = 0;
    for (size_t j = 0; j < sizes.size(); ++j) {
      for (int64_t i = 0; i < count(shapes[j]); ++i) {
        // With axis 1 and piece 1, before is 16, so the piece's element {0, 0, 0} must equal x at
        // {0, 16, 0}, which is flat position 16 * 16 = 256.
        Dims idx = index_of(i, shapes[j]);
        idx[a] += before;
        ASSERT_EQ(bits({pieces[j][size_t(i)]})[0], bits({x[size_t(flat(idx, xs))]})[0])
            << "piece " << j << " element " << i;
      }
      before += sizes[j];
    }
    // concat takes pointers to const, and a vector of float16* does not convert to a vector of
    // const float16*, so the list is rebuilt.
    std::vector<const float16*> in(y.begin(), y.end());
    std::vector<float16> back(x.size());
    ASSERT_EQ(api::concat<float16>(&cpu, in, back.data(), shapes, axis), 0);
    EXPECT_EQ(bits(back), bits(x));
  }
}

// Each x value is its own flat position, so the expected value at row r and column j is simply r *
// 16 + j. These are small integers that float holds exactly, which makes plain equality enough.
TEST_F(LayoutOps, QkvSplitOnTheDevice) {
  // [rows, q + k + v] rows into three dense buffers, and copy2d's column form.
  const int64_t rows = 5, q = 8, kv = 4, w = q + 2 * kv;
  const std::vector<float> x = [&] {
    std::vector<float> v(size_t(rows * w));
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
  }();
  Buf<float> dx(dev, x.size()), dq(dev, size_t(rows * q)), dk(dev, size_t(rows * kv)),
      dv(dev, size_t(rows * kv)), c(dev, size_t(rows * kv));
  dx.put(x);
  ASSERT_EQ(api::split<float>(&dev, dx.get(), {dq.get(), dk.get(), dv.get()}, {rows, w}, {q, kv, kv},
                              1),
            0);
  // Starting at column q + kv = 12 with a source stride of 16 picks the last 4 columns of every
  // row, the same ones split wrote to its third output. The closing comparison of cv with vv rests
  // on this.
  ASSERT_EQ(api::copy2d<float>(&dev, dx.get() + q + kv, c.get(), rows, w, kv, kv), 0);
  // One wait covers both queued calls. The outputs are read only after it.
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  const auto col = [&](int64_t r, int64_t j) { return float(r * w + j); };
  const std::vector<float> qv = dq.read(), kvv = dk.read(), vv = dv.read(), cv = c.read();
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < q; ++j) EXPECT_EQ(qv[size_t(r * q + j)], col(r, j));
    for (int64_t j = 0; j < kv; ++j) {
      EXPECT_EQ(kvv[size_t(r * kv + j)], col(r, q + j));
      EXPECT_EQ(vv[size_t(r * kv + j)], col(r, q + kv + j));
    }
  }
  EXPECT_EQ(cv, vv);
}

// ---------------------------------------------------------------------------
// slice, pad, tile, broadcast.

TEST_F(LayoutOps, PadAndSliceBetweenWidths192And256) {
  const int64_t rows = 6;
  const std::vector<float16> x = numbered(rows * 192, 3);
  for (api::Context* ctx : {&cpu, &dev}) {
    SCOPED_TRACE(ctx == &cpu ? "CPU" : "device");
    Buf<float16> bx(*ctx, x.size()), padded(*ctx, size_t(rows * 256)), back(*ctx, x.size());
    bx.put(x);
    const float16 zero(0.0f);
    // Only the second dimension grows: 0 + 192 + 64 = 256. The slice that follows takes columns 0
    // to 191 again, so back must equal x.
    ASSERT_EQ(api::pad<float16>(ctx, bx.get(), padded.get(), {rows, 192}, {0, 0}, {0, 64}, zero),
              0);
    // Reads the buffer pad has just been asked to fill, with no wait in between, so on the device
    // the two calls must take effect in the order they were made.
    ASSERT_EQ(api::slice<float16>(ctx, padded.get(), back.get(), {rows, 256}, {0, 0}, {rows, 192}),
              0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    // The zero pad value is all-zero bits, so columns 192 to 255 are compared with the integer 0.
    const std::vector<uint16_t> p = bits(padded.read());
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t j = 0; j < 256; ++j)
        ASSERT_EQ(p[size_t(r * 256 + j)], j < 192 ? bits(x)[size_t(r * 192 + j)] : 0) << r << "," << j;
    EXPECT_EQ(bits(back.read()), bits(x));
  }
  // Padding on every side of a 3-D block, and a slice out of its middle.
  const Dims xs = {2, 3, 4}, before = {1, 0, 2}, after = {0, 2, 1}, ys = {3, 5, 7};
  // Each extent of ys is before + xs + after: 1 + 2 + 0 = 3, 0 + 3 + 2 = 5 and 2 + 4 + 1 = 7. A
  // change to one list means recomputing ys and the slice ends below.
  const std::vector<float16> s = numbered(count(xs), 11);
  std::vector<float16> y(size_t(count(ys)));
  // A value that does not occur in s, so padding cannot be mistaken for a copied element.
  const float16 fill(-2.5f);
  ASSERT_EQ(api::pad<float16>(&cpu, s.data(), y.data(), xs, before, after, fill), 0);
  for (int64_t i = 0; i < count(ys); ++i) {
    Dims idx = index_of(i, ys);
    bool inside = true;
    // Shifts the y index into x's coordinates while testing it. Index {1, 2, 3} becomes {0, 2, 1},
    // which is s[9]; {1, 4, 2} fails at k = 1 because 4 is not below 3, so fill is expected. Once
    // inside is false the later coordinates stay unshifted, which does no harm because idx is then
    // not used.
    for (size_t k = 0; k < 3; ++k) inside = inside && (idx[k] -= before[k]) >= 0 && idx[k] < xs[k];
    EXPECT_EQ(bits({y[size_t(i)]})[0], bits({inside ? s[size_t(flat(idx, xs))] : fill})[0]) << i;
  }
  std::vector<float16> mid(size_t(count(xs)));
  // The ends are before + xs = {3, 3, 6}, exclusive, so the slice cuts out exactly the block that
  // pad placed.
  ASSERT_EQ(api::slice<float16>(&cpu, y.data(), mid.data(), ys, before, {3, 3, 6}), 0);
  EXPECT_EQ(bits(mid), bits(s));
}

TEST_F(LayoutOps, TileRepeatsRowsAndBroadcastTilesThem) {
  // The rotary key {m, 64} repeated over H heads: row t * H + h is row t,
  // bit for bit in bfloat16 too (NaN payloads and all).
  const int64_t m = 3, p = 64, heads = 5;
  std::vector<bfloat16> k(size_t(m * p));
  for (size_t i = 0; i < k.size(); ++i) {
    // The first 127 elements, up to 0x7FFF, are NaNs; element 127 is 0x8000, negative zero, and
    // small negative values follow. A copy that went through arithmetic could change such bits,
    // which is why the rows are compared with memcmp.
    const uint16_t b = uint16_t(0x7F81 + i);  // NaNs with distinct payloads, then more
    std::memcpy(&k[i], &b, 2);
  }
  std::vector<bfloat16> t(size_t(m * heads * p));
  // The output {3, 5 * 64} is checked as 15 rows of 64. Row 7 comes from key row 7 / 5 = 1.
  ASSERT_EQ(api::tile<bfloat16>(&cpu, k.data(), t.data(), {m, p}, {1, heads}), 0);
  for (int64_t r = 0; r < m * heads; ++r)
    EXPECT_EQ(std::memcmp(&t[size_t(r * p)], &k[size_t(r / heads * p)], size_t(2 * p)), 0) << r;
  // Every dimension repeated: y[i] = x[i mod xdim].
  const Dims xs = {2, 3}, reps = {3, 2}, ys = {6, 6};
  const std::vector<float16> x = numbered(6);
  std::vector<float16> y(36);
  ASSERT_EQ(api::tile<float16>(&cpu, x.data(), y.data(), xs, reps), 0);
  for (int64_t i = 0; i < 36; ++i) {
    // Position 29 of the 6 x 6 output is index {4, 5}; taken modulo {2, 3} it is {0, 2}, so x[2]
    // is expected there.
    Dims idx = index_of(i, ys);
    for (size_t d = 0; d < 2; ++d) idx[d] %= xs[d];
    EXPECT_EQ(bits({y[size_t(i)]})[0], bits({x[size_t(flat(idx, xs))]})[0]) << i;
  }
  // broadcast {seq_sum, H} -> {seq_sum * topk, H}: rows [0, seq_sum) hold the
  // input and every later row r holds row r mod seq_sum; a missing leading
  // dimension counts as 1.
  const int64_t seq = 4, topk = 3, hd = 8;
  const std::vector<float16> in = numbered(seq * hd, 5);
  std::vector<float16> out(size_t(seq * topk * hd));
  // The first dimension grows from 4 to 12, so broadcast has to repeat any extent that divides the
  // target, not only an extent of 1. Output row 9 holds input row 9 % 4 = 1.
  ASSERT_EQ(api::broadcast<float16>(&cpu, in.data(), out.data(), {seq, hd}, {seq * topk, hd}), 0);
  for (int64_t r = 0; r < seq * topk; ++r)
    EXPECT_EQ(std::memcmp(&out[size_t(r * hd)], &in[size_t(r % seq * hd)], size_t(2 * hd)), 0) << r;
  std::vector<float16> col(size_t(2 * seq * hd));
  // Here the rank grows: {4, 8} is read as {1, 4, 8} and repeated twice. The check below looks at
  // the second copy, which begins at element 32.
  ASSERT_EQ(api::broadcast<float16>(&cpu, in.data(), col.data(), {seq, hd}, {2, seq, hd}), 0);
  EXPECT_EQ(bits(std::vector<float16>(col.begin() + seq * hd, col.end())), bits(in));
}

// One output row is 67 * 61 = 4087 elements, or 8174 bytes. With 64-byte lines each row starts 46
// bytes further along than the one before, and because 46 and 64 share only the factor 2, 32 rows
// pass through all 32 even offsets. The whole output is about 8.5 MB. Changing p or reps can lose
// either property.
TEST_F(LayoutOps, StreamedTileRowsLandWhateverTheLineOffset) {
  // An output past the caches' size is written around the caches: rows of
  // 8174 bytes start at every 2-byte offset within a line in turn, and y
  // itself starts at several. Each row is its source row repeated, and
  // the elements just before and after y keep their bits.
  const int64_t m = 1040, p = 67, reps = 61, n = m * p * reps, guard = 64;
  const std::vector<float16> x = numbered(m * p, 9);
  // Room for a guard band of 64 elements on each side. The largest offset used is guard + 31,
  // which still leaves 33 elements behind y.
  Buf<float16> bx(dev, x.size()), by(dev, size_t(n + 2 * guard));
  bx.put(x);
  // A known pattern across the whole buffer, put back for every offset, so that a stray write on
  // either side of y, or an element left unwritten by this pass, is not hidden by the previous
  // pass.
  const std::vector<float16> fill = numbered(n + 2 * guard, 40000);
  for (int64_t off : {guard, guard + 1, guard + 17, guard + 31}) {
    SCOPED_TRACE(off - guard);
    by.put(fill);
    ASSERT_EQ(api::tile<float16>(&dev, bx.get(), by.get() + off, {m, p}, {1, reps}), 0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    const std::vector<uint16_t> got = bits(by.read()), was = bits(fill), src = bits(x);
    for (int64_t i = 0; i < off; ++i) ASSERT_EQ(got[size_t(i)], was[size_t(i)]) << i;
    for (int64_t i = off + n; i < n + 2 * guard; ++i) ASSERT_EQ(got[size_t(i)], was[size_t(i)]) << i;
    // The row length is a multiple of p, so i % p is the column in x even across repeats. Position
    // 4090 gives r = 1 and j = 4090 - 61 * 67 = 3, so it must hold x[67 + 3].
    for (int64_t i = 0; i < n; ++i) {
      const int64_t r = i / (p * reps), j = i % p;
      ASSERT_EQ(got[size_t(off + i)], src[size_t(r * p + j)]) << i;
    }
  }
}

// ---------------------------------------------------------------------------
// transpose and copy2d.

TEST_F(LayoutOps, TransposeMovesEveryAxisWhereThePermutationSays) {
  struct Row {
    Dims xs, perm;
  };
  // Fixed cases first: the two channel-order permutations, which undo each other, then a swap of
  // the outer two axes and a swap of the inner two. Random ones are appended below.
  std::vector<Row> rows = {{{2, 16, 9, 7}, {0, 2, 3, 1}},  // NCHW -> NHWC
                           {{2, 9, 7, 16}, {0, 3, 1, 2}},  // and back
                           {{5, 33, 40}, {1, 0, 2}},
                           {{3, 17, 70}, {0, 2, 1}}};
  // A fixed seed keeps the extents the same from run to run.
  std::mt19937_64 rng(7);
  // Rank 6 is the largest that transpose accepts; rank 7 is among the refusals further down.
  for (int rank = 1; rank <= 6; ++rank) {
    Dims xs, perm(static_cast<size_t>(rank));
    // Extents run from 1 to 20 up to rank 3 and from 1 to 5 above it, which bounds an array at 20
    // * 20 * 20 = 8000 or 5^6 = 15625 elements. Extents of 1 are wanted as an edge case.
    for (int k = 0; k < rank; ++k) xs.push_back(int64_t(1 + rng() % (rank <= 3 ? 20 : 5)));
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    rows.push_back({xs, perm});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "rank " << r.xs.size());
    const int64_t n = count(r.xs);
    // Each x value is its flat position, and -1 is not among them, so an element transpose leaves
    // unwritten is caught.
    std::vector<float> x(static_cast<size_t>(n)), y(size_t(n), -1.0f);
    std::iota(x.begin(), x.end(), 0.0f);
    ASSERT_EQ(api::transpose<float>(&cpu, x.data(), y.data(), r.xs, r.perm), 0);
    Dims ys(r.xs.size());
    // Output axis i is input axis perm[i]: {2, 16, 9, 7} with {0, 2, 3, 1} becomes {2, 9, 7, 16}.
    for (size_t i = 0; i < ys.size(); ++i) ys[i] = r.xs[size_t(r.perm[i])];
    for (int64_t i = 0; i < n; ++i) {
      const Dims yi = index_of(i, ys);
      Dims xi(yi.size());
      // Runs the permutation backwards to find the source. With {0, 2, 3, 1}, y index {1, 4, 5, 6}
      // comes from x index {1, 6, 4, 5}.
      for (size_t k = 0; k < yi.size(); ++k) xi[size_t(r.perm[k])] = yi[k];
      ASSERT_EQ(y[size_t(i)], x[size_t(flat(xi, r.xs))]) << i;
    }
  }
  // The NCHW round trip on the device.
  const Dims nchw = {2, 16, 9, 7};
  const std::vector<float16> x = numbered(count(nchw));
  Buf<float16> a(dev, x.size()), b(dev, x.size()), c(dev, x.size());
  a.put(x);
  ASSERT_EQ(api::transpose<float16>(&dev, a.get(), b.get(), nchw, {0, 2, 3, 1}), 0);
  // {0, 3, 1, 2} is the inverse of {0, 2, 3, 1}, and the shape passed is the permuted one, b's
  // own. The call is queued behind the first without a wait and depends on its output.
  ASSERT_EQ(api::transpose<float16>(&dev, b.get(), c.get(), {2, 9, 7, 16}, {0, 3, 1, 2}), 0);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_EQ(bits(c.read()), bits(x));
}

// Columns 5 to 7 of each 10-wide source row go to columns 0 to 2 of each 6-wide output row. For r
// = 1 and j = 2, y[8] must be x[17], which is 117.
TEST_F(LayoutOps, Copy2dFromAColumnOffsetLeavesTheGaps) {
  const int64_t rows = 4, ldx = 10, ldy = 6, cols = 3, off = 5;
  std::vector<float> x(size_t(rows * ldx));
  std::iota(x.begin(), x.end(), 100.0f);
  for (api::Context* ctx : {&cpu, &dev}) {
    // by is deliberately not filled by the test: the gap check relies on a new Buf holding 0xA5 in
    // every byte.
    Buf<float> bx(*ctx, x.size()), by(*ctx, size_t(rows * ldy));
    bx.put(x);
    ASSERT_EQ(api::copy2d<float>(ctx, bx.get() + off, by.get(), rows, ldx, ldy, cols), 0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    const std::vector<float> y = by.read();
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t j = 0; j < ldy; ++j) {
        // Columns 3 to 5 belong to the gap between rows and must still hold the fill. They are
        // compared as bytes because the pattern stands for untouched memory, not for a number.
        if (j < cols) EXPECT_EQ(y[size_t(r * ldy + j)], x[size_t(r * ldx + off + j)]);
        else EXPECT_EQ(std::memcmp(&y[size_t(r * ldy + j)], "\xA5\xA5\xA5\xA5", 4), 0);
      }
  }
  // x itself with its own stride: nothing moves.
  std::vector<float> same = x;
  // Copying onto itself is accepted when pointer and stride are both the same, unlike the
  // overlapping y = x + 2 in the refusal table.
  ASSERT_EQ(api::copy2d<float>(&cpu, same.data(), same.data(), rows, ldx, ldx, cols), 0);
  EXPECT_EQ(same, x);
}

// ---------------------------------------------------------------------------
// vsl_cache_transpose.

// The reference: sequence b's rows regrouped head-major at row lod[b].
std::vector<uint16_t> head_major(const std::vector<float16>& x, const std::vector<int>& lod,
                                 int64_t heads, int64_t d, std::vector<uint16_t> y) {
  // y is taken by value and returned, so elements outside the given sequences keep the caller's
  // bits, and calls can be chained one sequence at a time.
  const std::vector<uint16_t> xb = bits(x);
  for (size_t b = 0; b + 1 < lod.size(); ++b) {
    // A sequence keeps its place, starting at row at * heads, and only the order inside it
    // changes. With at = 0, len = 3 and 3 heads, head 1 of token 2 moves from row 2 * 3 + 1 = 7 to
    // row 1 * 3 + 2 = 5. An empty sequence runs no inner iteration.
    const int64_t at = lod[b], len = lod[b + 1] - lod[b];
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t t = 0; t < len; ++t)
        for (int64_t e = 0; e < d; ++e)
          y[size_t((at * heads + h * len + t) * d + e)] = xb[size_t(((at + t) * heads + h) * d + e)];
  }
  return y;
}

TEST_F(LayoutOps, CacheTransposeRegroupsEachSequenceAndSkipsEmptyOnes) {
  const int batch = 4, max_seq = 5, heads = 3, d = 4;
  // The lengths are 3, 0, 5 and 1. The third equals max_seq, the longest that is allowed. The
  // offsets end at 9 of the 20 tokens the buffers have room for, so more than half of y must stay
  // untouched.
  const std::vector<int> lod = {0, 3, 3, 8, 9};  // sequence 1 empty
  const int64_t n = int64_t(batch) * max_seq * heads * d;
  const std::vector<float16> x = numbered(n, 1);
  // The same 0xA5 bytes that a new Buf holds, so want also describes the part of y that is not
  // written.
  const std::vector<uint16_t> marker(size_t(n), 0xA5A5);
  const std::vector<uint16_t> want = head_major(x, lod, heads, d, marker);
  for (api::Context* ctx : {&cpu, &dev}) {
    for (bool device_lod : {false, true}) {
      // Offsets held only in device memory are meaningful only for the device context.
      if (device_lod && ctx == &cpu) continue;
      SCOPED_TRACE(ctx == &cpu ? "CPU" : device_lod ? "device lod" : "device, host lod");
      Buf<float16> bx(*ctx, size_t(n)), by(*ctx, size_t(n));
      Buf<int> bl(*ctx, lod.size());
      bx.put(x);
      bl.put(lod);
      // The first member is the host pointer, the last the device pointer, and the length between
      // them is batch + 1 = 5. Exactly one pointer is set, which decides where the offsets are
      // read.
      const api::VectorParam<int> vp =
          device_lod ? api::VectorParam<int>{nullptr, 5, bl.get()} : api::VectorParam<int>{lod.data(), 5, nullptr};
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's arguments.
      ASSERT_EQ((api::vsl_cache_transpose<float16, int>(ctx, bx.get(), by.get(), vp, batch, max_seq,
                                                        heads, d)),
                0);
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      EXPECT_EQ(bits(by.read()), want);  // rows past lod[batch] untouched
    }
  }
}

// Offsets given only as a device array are not judged at the call, which returns 0. The bad
// sequence is skipped while the work runs, the other sequences are still moved, and the error
// comes out of the wait.
TEST_F(LayoutOps, CacheTransposeSkipsBadDeviceOffsetsWithAFault) {
  const int batch = 3, max_seq = 4, heads = 2, d = 8;
  const int64_t n = int64_t(batch) * max_seq * heads * d;
  const std::vector<float16> x = numbered(n, 9);
  const std::vector<uint16_t> marker(size_t(n), 0xA5A5);
  struct Row {
    const char* name;
    std::vector<int> lod;
    // For each sequence, whether its rows are expected to move in spite of the fault.
    std::vector<bool> moved;
  };
  // Each list spoils one sequence. {0, 3, 2, 6} gives sequence 1 the length -1; {0, 2, 7, 9} gives
  // it 5, above max_seq = 4; {1, 3, 5, 6} starts at 1, which costs only sequence 0. The remaining
  // lengths are within range.
  const std::vector<Row> rows = {
      {"decreasing", {0, 3, 2, 6}, {true, false, true}},
      {"too long", {0, 2, 7, 9}, {true, false, true}},
      {"not starting at 0", {1, 3, 5, 6}, {false, true, true}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Buf<float16> bx(dev, size_t(n)), by(dev, size_t(n));
    Buf<int> bl(dev, r.lod.size());
    bx.put(x);
    bl.put(r.lod);
    ASSERT_EQ((api::vsl_cache_transpose<float16, int>(
                  &dev, bx.get(), by.get(), {nullptr, int64_t(r.lod.size()), bl.get()}, batch,
                  max_seq, heads, d)),
              0);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
    // Builds the expectation from the marker by applying the reference to one moved sequence at a
    // time, so a skipped sequence keeps the fill in want.
    std::vector<uint16_t> want = marker;
    for (int b = 0; b < batch; ++b)
      if (r.moved[size_t(b)])
        want = head_major(x, {r.lod[size_t(b)], r.lod[size_t(b) + 1]}, heads, d, want);
    EXPECT_EQ(bits(by.read()), want);
    // The same offsets as a host array are refused at the call.
    diag::clear(&dev);
    // With a host pointer the values can be checked before anything is queued, so the same mistake
    // is returned as a status instead of a fault.
    EXPECT_EQ((api::vsl_cache_transpose<float16, int>(
                  &dev, bx.get(), by.get(), {r.lod.data(), int64_t(r.lod.size()), nullptr}, batch,
                  max_seq, heads, d)),
              api::INVALID_PARAM);
    EXPECT_EQ(op_test::last_report(&dev).file, kCache);
  }
}

// ---------------------------------------------------------------------------
// reshape_cached_kv_v2.

struct Paged {
  // The table has mbps entries per row, so one row can hold mbps * block_size positions. blocks is
  // the number of blocks in the cache and serves to size the buffers.
  int64_t heads, d, block_size, mbps, blocks;
  // Element of (block, head, offset) in a cache.
  int64_t at(int64_t blk, int64_t h, int64_t off) const {
    // Inside a block the order is head, then offset, then element. With 2 heads, blocks of 16 and
    // d = 4, block 2, head 1, offset 15 starts at ((2 * 2 + 1) * 16 + 15) * 4 = 380.
    return ((blk * heads + h) * block_size + off) * d;
  }
};

// Shortens the calls of the two tests below. The offsets, starts and rows go in as host arrays,
// while the table, inputs and caches must be in memory that the given context works on. The cache
// layout is fixed to "HLD", and kmax is the only optional pointer a caller can set.
int reshape(api::Context* ctx, const float16* k, const float16* v, float16* kc, float16* vc,
            const int* table, const std::vector<int>& lod, const std::vector<int>& start,
            const std::vector<int>& row, const Paged& g, int64_t max_batch, const char* layout,
            float* kmax = nullptr) {
  // The batch follows from start, so this helper cannot produce a wrong start length; the refusal
  // table builds its own calls for that.
  const int64_t batch = int64_t(start.size());
  return api::reshape_cached_kv_v2<float16, float16, int>(
      ctx, k, v, kc, vc, table, {lod.data(), int64_t(lod.size()), nullptr},
      {start.data(), batch, nullptr}, {row.data(), int64_t(row.size()), nullptr}, batch, g.heads,
      g.d, max_batch, g.block_size, g.mbps, layout, "HLD", nullptr, nullptr, nullptr, nullptr,
      kmax, nullptr);
}

TEST_F(LayoutOps, ReshapeCachedKvWritesThroughTheBlockTable) {
  // Two sequences: three tokens from position 15 of row 1 (block size 16:
  // position 15 ends the row's first block, 16 and 17 open its second), and
  // an empty one.
  const Paged g{2, 4, 16, 3, 6};
  // Position p of row r goes to block table[r * 3 + p / 16] at offset p % 16. The block numbers
  // are out of order, so code that used the table index itself as the block would fail.
  const std::vector<int> table = {5, 0, 1, 2, 4, 3};  // row 0: 5 0 1; row 1: 2 4 3
  // Sequence 0 has 3 tokens and goes to row 1, sequence 1 has none and names row 0. Position 15
  // finds table[3] = 2 at offset 15; positions 16 and 17 find table[4] = 4 at offsets 0 and 1.
  const std::vector<int> lod = {0, 3, 3}, start = {15, 0}, row = {1, 0};
  const int64_t cache_n = g.blocks * g.heads * g.block_size * g.d;
  // The salts differ so that keys and values have no bits in common, and an exchange of the two
  // caches would be noticed.
  const std::vector<float16> k = numbered(3 * g.heads * g.d, 1), v = numbered(3 * g.heads * g.d, 2);
  // The same tokens head-major for the "BHLD" form.
  std::vector<float16> kh(k.size()), vh(v.size());
  for (int64_t t = 0; t < 3; ++t)
    for (int64_t h = 0; h < g.heads; ++h)
      for (int64_t e = 0; e < g.d; ++e) {
        // Token and head trade places: token 0 of head 1 is row 1 of k and row 3 of kh.
        kh[size_t((h * 3 + t) * g.d + e)] = k[size_t((t * g.heads + h) * g.d + e)];
        vh[size_t((h * 3 + t) * g.d + e)] = v[size_t((t * g.heads + h) * g.d + e)];
      }
  // Every cache element starts out expected as untouched fill, so the comparison also proves that
  // the blocks not named here receive nothing.
  std::vector<uint16_t> want_k(size_t(cache_n), 0xA5A5), want_v = want_k;
  // Written out by hand from the table rather than computed, so that the expectation does not
  // repeat the operator's own arithmetic.
  const int64_t blk_of[3] = {2, 4, 4}, off_of[3] = {15, 0, 1};
  for (int64_t t = 0; t < 3; ++t)
    for (int64_t h = 0; h < g.heads; ++h)
      for (int64_t e = 0; e < g.d; ++e) {
        want_k[size_t(g.at(blk_of[t], h, off_of[t]) + e)] = bits(k)[size_t((t * g.heads + h) * g.d + e)];
        want_v[size_t(g.at(blk_of[t], h, off_of[t]) + e)] = bits(v)[size_t((t * g.heads + h) * g.d + e)];
      }
  for (api::Context* ctx : {&cpu, &dev}) {
    for (const char* layout : {"BLHD", "BHLD"}) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU " : "device ") + layout);
      // The second letter is enough to tell "BLHD" from "BHLD".
      const bool blhd = layout[1] == 'L';
      Buf<float16> bk(*ctx, k.size()), bv(*ctx, v.size()), kc(*ctx, size_t(cache_n)),
          vc(*ctx, size_t(cache_n));
      Buf<int> bt(*ctx, table.size());
      bk.put(blhd ? k : kh);
      bv.put(blhd ? v : vh);
      bt.put(table);
      // The last number is max_batch, here the 2 rows of the table. The expected caches are the
      // same for both layouts, since only the order of the input differs.
      ASSERT_EQ(reshape(ctx, bk.get(), bv.get(), kc.get(), vc.get(), bt.get(), lod, start, row, g, 2,
                        layout),
                0);
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      EXPECT_EQ(bits(kc.read()), want_k);
      EXPECT_EQ(bits(vc.read()), want_v);
    }
  }
  // Maxima have no path here; the scales are accepted and not read.
  float kmax[4] = {};
  // static_cast is needed here as well: kc(size_t(cache_n)) would be read as a function
  // declaration.
  std::vector<float16> kc(static_cast<size_t>(cache_n)), vc(static_cast<size_t>(cache_n));
  EXPECT_EQ(reshape(&cpu, k.data(), v.data(), kc.data(), vc.data(), table.data(), lod, start, row, g,
                    2, "BLHD", kmax),
            api::NOT_IMPLEMENT);
  op_test::expect_report(&cpu, "unimplement", kCache, 36);
}

TEST_F(LayoutOps, ReshapeCachedKvSkipsASequenceWithANegativeDeviceBlockId) {
  const Paged g{1, 8, 4, 2, 4};
  // With blocks of 4, sequence 0 fills positions 0 to 5 of row 0 and so needs both of its entries,
  // 0 and -1. Sequence 1 writes 2 tokens from position 1 of row 1 and needs only block 2.
  const std::vector<int> table = {0, -1, 2, 3};  // row 0 names block -1 second
  const std::vector<int> lod = {0, 6, 8}, start = {0, 1}, row = {0, 1};
  const int64_t cache_n = g.blocks * g.heads * g.block_size * g.d;
  const std::vector<float16> k = numbered(8 * g.d, 1), v = numbered(8 * g.d, 2);
  Buf<float16> bk(dev, k.size()), bv(dev, v.size()), kc(dev, size_t(cache_n)),
      vc(dev, size_t(cache_n));
  Buf<int> bt(dev, table.size());
  bk.put(k);
  bv.put(v);
  bt.put(table);
  ASSERT_EQ(reshape(&dev, bk.get(), bv.get(), kc.get(), vc.get(), bt.get(), lod, start, row, g, 2,
                    "BLHD"),
            0);
  // A sequence is written whole or not at all: block 0 is valid, yet it must stay untouched
  // because the same sequence also needs block -1.
  EXPECT_EQ(ryx_wait(dev.ryx_stream), RYX_ERROR_DEVICE_FAULT);
  // Sequence 0 (blocks 0 and -1) wrote nothing; sequence 1 wrote positions 1
  // and 2 of row 1, block 2.
  std::vector<uint16_t> want(size_t(cache_n), 0xA5A5);
  // The source tokens start at 6 because lod[1] = 6: tokens 6 and 7 land at offsets 1 and 2 of
  // block 2.
  for (int64_t t = 0; t < 2; ++t)
    for (int64_t e = 0; e < g.d; ++e)
      want[size_t(g.at(2, 0, 1 + t) + e)] = bits(k)[size_t((6 + t) * g.d + e)];
  EXPECT_EQ(bits(kc.read()), want);
  // The same table in host memory is refused on a CPU context.
  std::vector<float16> hk(static_cast<size_t>(cache_n)), hv(static_cast<size_t>(cache_n));
  // On a CPU context the table can be read during the call, so the negative entry is refused there
  // instead of becoming a fault at the wait.
  EXPECT_EQ(reshape(&cpu, k.data(), v.data(), hk.data(), hv.data(), table.data(), lod, start, row, g,
                    2, "BLHD"),
            api::INVALID_PARAM);
  op_test::expect_report(&cpu, "compare_fail", kCache, 48, {"block_table[0]", ">=", "0"});
}

// ---------------------------------------------------------------------------
// Refusals: status 1 with the report of the failed check, and nothing queued.

struct Refusal {
  // Shown in the trace, so a failing row can be found by name.
  const char* name;
  // Takes the context as an argument so that one row can run on both the CPU and the device.
  std::function<int(api::Context*)> call;
  // The kind, file and line of the one report that the call must leave behind. They identify which
  // check refused it, as many rows share the same status and kind.
  const char* kind;
  const char* file;
  int line;
};

// Plain host arrays, handed to the device context too. That works because a refused call must
// return before it queues anything that would touch them. At namespace scope they can be used by
// lambdas that capture nothing.
float a[64], b[64];
float16 h[64], o[64];
// Zero-initialized, so every entry names the valid block 0. Its 8 entries are 4 rows of 2,
// matching the default max_batch and g.mbps.
int table[8];
// A well-formed set: three sequences of 2 tokens, each starting at position 0 of its own row. Rows
// of the table replace one of the three to make one check fail.
const std::vector<int> lod3 = {0, 2, 4, 6}, st3 = {0, 0, 0}, rw3 = {0, 1, 2};

// A call must fail at its first broken rule and leave exactly one report, so each row has to
// satisfy the checks that come before the one it targets. Whoever adds a row should break a single
// rule and keep the other arguments valid.
TEST_F(LayoutOps, EveryRefusalHasItsStatusAndReport) {
  const Paged g{2, 4, 4, 2, 8};
  // Builds a call from valid defaults, so that a row states only what it breaks. A table row of g
  // holds 2 * 4 = 8 positions; start 6 with 3 tokens needs 9, which gives the case past the row's
  // blocks.
  const auto kv = [=](std::vector<int> lod, std::vector<int> start, std::vector<int> row,
                      const char* layout = "BLHD", const char* cl = "HLD", int64_t max_batch = 4,
                      int64_t block_size = 4, const int* t = table, int64_t batch = -1) {
    // By default the batch is the length of start. The start length case passes 3 explicitly with
    // only 2 starts, because lod3 has to match the batch for the earlier length check to pass.
    if (batch < 0) batch = int64_t(start.size());
    // The inner lambda holds its own copies of the vectors, so the data pointers it passes stay
    // valid for as long as the stored function lives.
    return [=](api::Context* x) {
      return api::reshape_cached_kv_v2<float16, float16, int>(
          x, h, h, o, o, t, {lod.data(), int64_t(lod.size()), nullptr},
          {start.data(), int64_t(start.size()), nullptr}, {row.data(), int64_t(row.size()), nullptr},
          batch, g.heads, g.d, max_batch, block_size, g.mbps, layout, cl, nullptr, nullptr, nullptr,
          nullptr, nullptr, nullptr);
    };
  };
  // The same idea for vsl_cache_transpose, with 1 head and 2 elements per row fixed. The pointers
  // can be replaced to test null and in-place use.
  const auto vsl = [=](std::vector<int> lod, int batch, int max_seq, const float16* x = h,
                       float16* y = o) {
    return [=](api::Context* c) {
      return api::vsl_cache_transpose<float16, int>(c, x, y, {lod.data(), int64_t(lod.size()), nullptr},
                                                    batch, max_seq, 1, 2);
    };
  };
  const std::vector<Refusal> rows = {
      // split
      {"split shape", [](api::Context* x) { return api::split<float>(x, a, {b}, {2, -4}, {2}, 1); },
       "invalid_shape", kLayout, 10},
      {"split axis", [](api::Context* x) { return api::split<float>(x, a, {b}, {2, 4}, {4}, 2); },
       "compare_fail", kLayout, 11},
      {"split lists", [](api::Context* x) { return api::split<float>(x, a, {b}, {2, 4}, {2, 2}, 1); },
       "compare_fail", kLayout, 12},
      {"negative size",
       [](api::Context* x) { return api::split<float>(x, a, {b, b + 32}, {2, 4}, {6, -2}, 1); },
       "compare_fail", kLayout, 13},
      {"odd head split",  // a head of 7 cut into halves of 3
       [](api::Context* x) { return api::split<float>(x, a, {b, b + 32}, {4, 7}, {3, 3}, 1); },
       "compare_fail", kLayout, 14},
      {"split x", [](api::Context* x) { return api::split<float>(x, nullptr, {b}, {2, 4}, {4}, 1); },
       "compare_fail", kLayout, 15},
      {"split y",
       [](api::Context* x) { return api::split<float>(x, a, {b, nullptr}, {2, 4}, {2, 2}, 1); },
       "compare_fail", kLayout, 16},
      {"split over x",
       [](api::Context* x) { return api::split<float>(x, a, {a + 4}, {2, 4}, {4}, 1); },
       "compare_fail", kLayout, 17},
      // concat
      {"concat lists",
       [](api::Context* x) { return api::concat<float>(x, {a}, b, {{2}, {2}}, 0); },
       "compare_fail", kLayout, 20},
      {"concat nothing", [](api::Context* x) { return api::concat<float>(x, {}, b, {}, 0); },
       "compare_fail", kLayout, 21},
      {"concat shape",
       [](api::Context* x) { return api::concat<float>(x, {a}, b, {{-2}}, 0); },
       "invalid_shape", kLayout, 22},
      {"concat axis",
       [](api::Context* x) { return api::concat<float>(x, {a, a}, b, {{2, 3}, {2, 3}}, -3); },
       "compare_fail", kLayout, 23},
      {"concat ranks",
       [](api::Context* x) { return api::concat<float>(x, {a, a}, b, {{2, 3}, {2, 3, 1}}, 0); },
       "compare_fail", kLayout, 24},
      {"concat other dims",
       [](api::Context* x) { return api::concat<float>(x, {a, a}, b, {{2, 3}, {2, 4}}, 0); },
       "compare_fail", kLayout, 25},
      {"concat extent overflow",
       [](api::Context* x) {
         // The first shape alone is accepted; it is the joined extent, 2^60 + 1, that must be
         // refused, and by a later check than the one for a malformed shape.
         return api::concat<float>(x, {a, a}, b, {{int64_t(1) << 60}, {1}}, 0);
       },
       "invalid_shape", kLayout, 26},
      {"concat x",
       [](api::Context* x) { return api::concat<float>(x, {a, nullptr}, b, {{2}, {3}}, 0); },
       "compare_fail", kLayout, 27},
      {"concat y",
       [](api::Context* x) { return api::concat<float>(x, {a}, nullptr, {{2}}, 0); },
       "compare_fail", kLayout, 28},
      {"concat over an input",
       [](api::Context* x) { return api::concat<float>(x, {a, b}, b + 1, {{2}, {3}}, 0); },
       "compare_fail", kLayout, 29},
      // slice
      {"slice shape",
       [](api::Context* x) { return api::slice<float16>(x, h, o, {1 << 30, 1 << 30, 1 << 30}, {0, 0, 0}, {1, 1, 1}); },
       "invalid_shape", kLayout, 30},
      {"slice starts",
       [](api::Context* x) { return api::slice<float16>(x, h, o, {4, 4}, {0}, {2, 2}); },
       "compare_fail", kLayout, 31},
      {"slice ends",
       [](api::Context* x) { return api::slice<float16>(x, h, o, {4, 4}, {0, 0}, {2}); },
       "compare_fail", kLayout, 32},
      {"negative start",
       [](api::Context* x) { return api::slice<float16>(x, h, o, {4, 4}, {0, -1}, {2, 2}); },
       "compare_fail", kLayout, 33},
      {"start past end",
       [](api::Context* x) { return api::slice<float16>(x, h, o, {4, 4}, {3, 0}, {2, 2}); },
       "compare_fail", kLayout, 34},
      {"end past the dim",
       [](api::Context* x) { return api::slice<float16>(x, h, o, {4, 4}, {0, 0}, {2, 5}); },
       "compare_fail", kLayout, 35},
      {"slice x",
       [](api::Context* x) { return api::slice<float16>(x, nullptr, o, {4, 4}, {0, 0}, {2, 2}); },
       "compare_fail", kLayout, 36},
      {"slice y",
       [](api::Context* x) { return api::slice<float16>(x, h, nullptr, {4, 4}, {0, 0}, {2, 2}); },
       "compare_fail", kLayout, 37},
      {"slice over x",
       [](api::Context* x) { return api::slice<float16>(x, h, h + 8, {4, 4}, {0, 0}, {2, 2}); },
       "compare_fail", kLayout, 38},
      // pad
      {"pad shape",
       [](api::Context* x) { return api::pad<float16>(x, h, o, {-1}, {0}, {0}, float16(0.0f)); },
       "invalid_shape", kLayout, 40},
      {"pad before",
       [](api::Context* x) { return api::pad<float16>(x, h, o, {2, 2}, {0}, {0, 0}, float16(0.0f)); },
       "compare_fail", kLayout, 41},
      {"pad after",
       [](api::Context* x) { return api::pad<float16>(x, h, o, {2, 2}, {0, 0}, {}, float16(0.0f)); },
       "compare_fail", kLayout, 42},
      {"negative pad",
       [](api::Context* x) { return api::pad<float16>(x, h, o, {2, 2}, {0, 0}, {0, -1}, float16(0.0f)); },
       "compare_fail", kLayout, 43},
      {"padded extent overflow",
       [](api::Context* x) {
         // Both pad amounts are non-negative and pass on their own, but 2 + (INT64_MAX - 1) is one
         // more than int64_t can hold.
         return api::pad<float16>(x, h, o, {2}, {0}, {INT64_MAX - 1}, float16(0.0f));
       },
       "invalid_shape", kLayout, 44},
      {"pad x",
       [](api::Context* x) { return api::pad<float16>(x, nullptr, o, {2}, {1}, {1}, float16(0.0f)); },
       "compare_fail", kLayout, 45},
      {"pad y",
       [](api::Context* x) { return api::pad<float16>(x, h, nullptr, {2}, {1}, {1}, float16(0.0f)); },
       "compare_fail", kLayout, 46},
      {"pad over x",
       [](api::Context* x) { return api::pad<float16>(x, h, h + 1, {2}, {1}, {1}, float16(0.0f)); },
       "compare_fail", kLayout, 47},
      // tile
      {"tile shape",
       [](api::Context* x) { return api::tile<float16>(x, h, o, {2, -2}, {1, 1}); },
       "invalid_shape", kLayout, 50},
      {"tile repeats",
       [](api::Context* x) { return api::tile<float16>(x, h, o, {2, 2}, {1}); },
       "compare_fail", kLayout, 51},
      {"repeat below 1",
       [](api::Context* x) { return api::tile<float16>(x, h, o, {2, 2}, {1, 0}); },
       "compare_fail", kLayout, 52},
      {"tiled extent overflow",
       [](api::Context* x) { return api::tile<float16>(x, h, o, {1 << 20, 4}, {1 << 22, 1 << 22}); },
       "invalid_shape", kLayout, 53},
      {"tile x",
       [](api::Context* x) { return api::tile<float16>(x, nullptr, o, {2}, {2}); },
       "compare_fail", kLayout, 54},
      {"tile y",
       [](api::Context* x) { return api::tile<float16>(x, h, nullptr, {2}, {2}); },
       "compare_fail", kLayout, 55},
      {"tile over x",
       [](api::Context* x) { return api::tile<float16>(x, h, h + 1, {2}, {2}); },
       "compare_fail", kLayout, 56},
      // broadcast
      {"broadcast x shape",
       [](api::Context* x) { return api::broadcast<float16>(x, h, o, {-2}, {4}); },
       "invalid_shape", kLayout, 60},
      {"broadcast y shape",
       [](api::Context* x) { return api::broadcast<float16>(x, h, o, {2}, {4, -4}); },
       "invalid_shape", kLayout, 61},
      {"broadcast ranks",
       [](api::Context* x) { return api::broadcast<float16>(x, h, o, {1, 2, 2}, {2, 2}); },
       "compare_fail", kLayout, 62},
      {"not a multiple",
       [](api::Context* x) { return api::broadcast<float16>(x, h, o, {3, 2}, {4, 2}); },
       "compare_fail", kLayout, 63},
      {"broadcast x",
       [](api::Context* x) { return api::broadcast<float16>(x, nullptr, o, {2}, {4}); },
       "compare_fail", kLayout, 64},
      {"broadcast y",
       [](api::Context* x) { return api::broadcast<float16>(x, h, nullptr, {2}, {4}); },
       "compare_fail", kLayout, 65},
      {"broadcast over x",
       [](api::Context* x) { return api::broadcast<float16>(x, h, h, {2}, {4}); },
       "compare_fail", kLayout, 66},
      // transpose
      {"transpose shape",
       [](api::Context* x) { return api::transpose<float>(x, a, b, {2, -3}, {1, 0}); },
       "invalid_shape", kLayout, 70},
      {"rank 0", [](api::Context* x) { return api::transpose<float>(x, a, b, {}, {}); },
       "compare_fail", kLayout, 71},
      {"rank 7",
       [](api::Context* x) {
         // The shape has only 2 elements and the permutation is the identity, so the rank is the
         // only thing left to refuse.
         return api::transpose<float>(x, a, b, {1, 1, 1, 1, 1, 1, 2}, {0, 1, 2, 3, 4, 5, 6});
       },
       "compare_fail", kLayout, 71},
      {"perm length",
       [](api::Context* x) { return api::transpose<float>(x, a, b, {2, 3}, {1}); },
       "compare_fail", kLayout, 72},
      {"repeated axis",
       [](api::Context* x) { return api::transpose<float>(x, a, b, {2, 3}, {1, 1}); },
       "invalid_shape", kLayout, 73},
      {"axis out of range",
       [](api::Context* x) { return api::transpose<float>(x, a, b, {2, 3}, {0, 2}); },
       "invalid_shape", kLayout, 73},
      {"transpose x",
       [](api::Context* x) { return api::transpose<float>(x, nullptr, b, {2, 3}, {1, 0}); },
       "compare_fail", kLayout, 74},
      {"transpose y",
       [](api::Context* x) { return api::transpose<float>(x, a, nullptr, {2, 3}, {1, 0}); },
       "compare_fail", kLayout, 75},
      {"x == y",
       [](api::Context* x) { return api::transpose<float>(x, a, a, {2, 3}, {1, 0}); },
       "compare_fail", kLayout, 76},
      // copy2d
      {"negative rows",
       [](api::Context* x) { return api::copy2d<float>(x, a, b, -1, 4, 4, 4); },
       "invalid_shape", kLayout, 80},
      {"ldx < cols",
       [](api::Context* x) { return api::copy2d<float>(x, a, b, 2, 3, 4, 4); },
       "compare_fail", kLayout, 81},
      {"ldy < cols",
       [](api::Context* x) { return api::copy2d<float>(x, a, b, 2, 4, 3, 4); },
       "compare_fail", kLayout, 82},
      {"span overflow",
       [](api::Context* x) { return api::copy2d<float>(x, a, b, 1 << 20, INT64_MAX / 4, 4, 4); },
       "invalid_shape", kLayout, 83},
      {"copy2d x",
       [](api::Context* x) { return api::copy2d<float>(x, nullptr, b, 2, 4, 4, 4); },
       "compare_fail", kLayout, 84},
      {"copy2d y",
       [](api::Context* x) { return api::copy2d<float>(x, a, nullptr, 2, 4, 4, 4); },
       "compare_fail", kLayout, 85},
      {"copy2d over x",
       [](api::Context* x) { return api::copy2d<float>(x, a, a + 2, 2, 4, 4, 4); },
       "compare_fail", kLayout, 86},
      // vsl_cache_transpose
      {"vsl sizes", vsl({0, 1}, 1, -1), "invalid_shape", kCache, 10},
      {"vsl lod length", vsl({0, 1}, 2, 4), "compare_fail", kCache, 11},
      {"vsl no lod",
       [](api::Context* c) {
         // The length 2 fits a batch of 1, which gets the call past the length check to the one
         // for missing pointers.
         return api::vsl_cache_transpose<float16, int>(c, h, o, {nullptr, 2, nullptr}, 1, 4, 1, 2);
       },
       "compare_fail", kCache, 12},
      {"vsl lod start", vsl({1, 2}, 1, 4), "compare_fail", kCache, 13},
      {"vsl decreasing lod", vsl({0, 3, 2}, 2, 4), "compare_fail", kCache, 14},
      {"vsl sequence too long", vsl({0, 5}, 1, 4), "compare_fail", kCache, 15},
      {"vsl x", vsl({0, 2}, 1, 4, nullptr), "compare_fail", kCache, 16},
      {"vsl y", vsl({0, 2}, 1, 4, h, nullptr), "compare_fail", kCache, 17},
      {"vsl in place", vsl({0, 2}, 1, 4, h, h), "compare_fail", kCache, 18},
      // reshape_cached_kv_v2
      {"kv lod length", kv({0, 2, 4}, st3, rw3), "compare_fail", kCache, 30},
      {"start length", kv(lod3, {0, 0}, rw3, "BLHD", "HLD", 4, 4, table, 3), "compare_fail", kCache, 31},
      {"row length", kv(lod3, st3, {0}), "compare_fail", kCache, 32},
      {"kv sizes", kv(lod3, st3, rw3, "BLHD", "HLD", -4), "invalid_shape", kCache, 33},
      {"input layout", kv(lod3, st3, rw3, "bhld"), "compare_fail", kCache, 34},
      {"cache layout", kv(lod3, st3, rw3, "BLHD", "BLHD"), "compare_fail", kCache, 35},
      {"no host array",
       [](api::Context* x) {
         // Only the offsets lack a pointer. Giving st3 and rw3 the length 1 uses just their first
         // element, so the lengths agree with a batch of 1.
         return api::reshape_cached_kv_v2<float16, float16, int>(
             x, h, h, o, o, table, {nullptr, 2, nullptr}, {st3.data(), 1, nullptr},
             {rw3.data(), 1, nullptr}, 1, 2, 4, 4, 4, 2, "BLHD", "HLD", nullptr, nullptr, nullptr,
             nullptr, nullptr, nullptr);
       },
       "compare_fail", kCache, 37},
      {"negative first offset", kv({-1, 2}, {0}, {0}), "compare_fail", kCache, 38},
      {"decreasing offsets", kv({0, 3, 2}, {0, 0}, {0, 1}), "compare_fail", kCache, 39},
      {"block size 0", kv({0, 2}, {0}, {0}, "BLHD", "HLD", 4, 0), "compare_fail", kCache, 40},
      {"negative start", kv({0, 2}, {-1}, {0}), "compare_fail", kCache, 41},
      {"past the row's blocks", kv({0, 3}, {6}, {0}), "compare_fail", kCache, 42},
      {"row below 0", kv({0, 2}, {0}, {-1}), "compare_fail", kCache, 43},
      {"row past max_batch", kv({0, 2}, {0}, {4}), "compare_fail", kCache, 43},
      {"kv null k",
       [](api::Context* x) {
         // Static storage lets the lambda point at the vectors without capturing them. They
         // describe one token at position 0 of row 0, so there is something to write and the null
         // input matters.
         static const std::vector<int> l = {0, 1}, s = {0}, r = {0};
         return api::reshape_cached_kv_v2<float16, float16, int>(
             x, nullptr, h, o, o, table, {l.data(), 2, nullptr}, {s.data(), 1, nullptr},
             {r.data(), 1, nullptr}, 1, 2, 4, 4, 4, 2, "BLHD", "HLD", nullptr, nullptr, nullptr,
             nullptr, nullptr, nullptr);
       },
       "compare_fail", kCache, 45},
      {"kv null cache",
       [](api::Context* x) {
         static const std::vector<int> l = {0, 1}, s = {0}, r = {0};
         // The key cache is present and the value cache is null, so both pointers have to be
         // checked.
         return api::reshape_cached_kv_v2<float16, float16, int>(
             x, h, h, o, nullptr, table, {l.data(), 2, nullptr}, {s.data(), 1, nullptr},
             {r.data(), 1, nullptr}, 1, 2, 4, 4, 4, 2, "BLHD", "HLD", nullptr, nullptr, nullptr,
             nullptr, nullptr, nullptr);
       },
       "compare_fail", kCache, 46},
      {"kv null table", kv({0, 2}, {0}, {0}, "BLHD", "HLD", 4, 4, nullptr), "compare_fail", kCache,
       47},
  };
  for (api::Context* ctx : {&cpu, &dev}) {
    for (const Refusal& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (ctx == &cpu ? " on the CPU" : " on the device"));
      // Clears what the previous row reported; otherwise the count below would grow with each row.
      diag::clear(ctx);
      EXPECT_EQ(r.call(ctx), api::INVALID_PARAM);
      const auto rep = diag::reports(ctx);
      // An ASSERT, because the lines below index the first report and must not run on an empty
      // list.
      ASSERT_EQ(rep.size(), 1u);
      EXPECT_EQ(rep[0].kind, r.kind);
      EXPECT_EQ(rep[0].file, r.file);
      EXPECT_EQ(rep[0].line, r.line);
    }
  }
  // Without a context there is nowhere to look for a report, so only the status is checked.
  EXPECT_EQ(api::transpose<float>(nullptr, a, b, {2}, {0}), api::INVALID_PARAM);
  // After all the refusals the device stream must drain without a fault.
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  // Nothing to move: success before any pointer is looked at.
  EXPECT_EQ(api::split<float>(&cpu, nullptr, {nullptr, nullptr}, {0, 4}, {2, 2}, 1), 0);
  // Zero rows make the null pointers acceptable; with 2 rows the same nulls are refused in the
  // table above.
  EXPECT_EQ(api::copy2d<float>(&cpu, nullptr, nullptr, 0, 4, 4, 4), 0);
  // {0, 3} tiled by {2, 2} is {0, 6}, which has no elements either.
  EXPECT_EQ(api::tile<float16>(&cpu, nullptr, nullptr, {0, 3}, {2, 2}), 0);
}

}  // namespace layout_ops_test
