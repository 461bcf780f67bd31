// Cases of the operator-API layout and copy operators for the
// device-versus-host comparison and opcheck. Pure data movement: every case
// must agree bit for bit.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "cases.h"
#include "framework/elem_types.h"
#include "ops_cases.h"
#include "ryxapi/tensor_ops.h"

namespace {

using namespace opcheck;
namespace api = quarn::ryx::api;
using ops_cases::Dims;
using ops_cases::numel;
using ops_cases::text;

template <class T>
std::string tname() {
  return infer_ops::fw::type_name<T>();
}

template <class T>
void split_case(const Dims& xs, const Dims& sizes, int64_t axis, bool perf = false) {
  Case c{.op = "api::split",
         .types = tname<T>(),
         .size = "x=" + text(xs) + " sizes=" + text(sizes) + " axis=" + std::to_string(axis),
         .perf = perf};
  const int64_t a = axis < 0 ? axis + int64_t(xs.size()) : axis;
  const int64_t rest = numel(xs) / std::max<int64_t>(1, xs[size_t(a)]);
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(numel(xs))), rng);
    for (int64_t s : sizes) d.add_out<T>(size_t(s * rest));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    std::vector<T*> y;
    for (void* p : out) y.push_back(static_cast<T*>(p));
    return api::split<T>(ctx, static_cast<const T*>(in[0]), y, xs, sizes, axis);
  };
  add(std::move(c));
}

template <class T>
void concat_case(const std::vector<Dims>& shapes, int64_t axis, bool perf = false) {
  std::string size;
  for (const Dims& s : shapes) size += text(s);
  Case c{.op = "api::concat",
         .types = tname<T>(),
         .size = size + " axis=" + std::to_string(axis),
         .perf = perf};
  int64_t total = 0;
  for (const Dims& s : shapes) total += numel(s);
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    for (const Dims& s : shapes) fill_random(d.add_in<T>(size_t(numel(s))), rng);
    d.add_out<T>(size_t(total));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    std::vector<const T*> x;
    for (void* p : in) x.push_back(static_cast<const T*>(p));
    return api::concat<T>(ctx, x, static_cast<T*>(out[0]), shapes, axis);
  };
  add(std::move(c));
}

template <class T>
void slice_case(const Dims& xs, const Dims& starts, const Dims& ends, bool perf = false) {
  Case c{.op = "api::slice",
         .types = tname<T>(),
         .size = "x=" + text(xs) + " [" + text(starts) + "," + text(ends) + ")",
         .perf = perf};
  int64_t yn = 1;
  for (size_t k = 0; k < xs.size(); ++k) yn *= ends[k] - starts[k];
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(numel(xs))), rng);
    d.add_out<T>(size_t(yn));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::slice<T>(ctx, static_cast<const T*>(in[0]), static_cast<T*>(out[0]), xs, starts,
                         ends);
  };
  c.bytes = 2.0 * double(yn) * sizeof(T);  // what is read and written
  add(std::move(c));
}

template <class T>
void pad_case(const Dims& xs, const Dims& before, const Dims& after, float value,
              bool perf = false) {
  Case c{.op = "api::pad",
         .types = tname<T>(),
         .size = "x=" + text(xs) + " before=" + text(before) + " after=" + text(after),
         .perf = perf};
  int64_t yn = 1;
  for (size_t k = 0; k < xs.size(); ++k) yn *= before[k] + xs[k] + after[k];
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(numel(xs))), rng);
    d.add_out<T>(size_t(yn));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::pad<T>(ctx, static_cast<const T*>(in[0]), static_cast<T*>(out[0]), xs, before,
                       after, T(value));
  };
  add(std::move(c));
}

template <class T>
void tile_case(const Dims& xs, const Dims& repeats, bool perf = false) {
  Case c{.op = "api::tile",
         .types = tname<T>(),
         .size = "x=" + text(xs) + " repeats=" + text(repeats),
         .perf = perf};
  const int64_t yn = numel(xs) * numel(repeats);
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(numel(xs))), rng);
    d.add_out<T>(size_t(yn));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::tile<T>(ctx, static_cast<const T*>(in[0]), static_cast<T*>(out[0]), xs, repeats);
  };
  add(std::move(c));
}

void broadcast_case(const Dims& xs, const Dims& ys, bool perf = false) {
  Case c{.op = "api::broadcast",
         .types = tname<float16>(),
         .size = "x=" + text(xs) + " y=" + text(ys),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<float16>(size_t(numel(xs))), rng);
    d.add_out<float16>(size_t(numel(ys)));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::broadcast<float16>(ctx, static_cast<const float16*>(in[0]),
                                   static_cast<float16*>(out[0]), xs, ys);
  };
  add(std::move(c));
}

template <class T>
void transpose_case(const Dims& xs, const Dims& perm, bool perf = false) {
  Case c{.op = "api::transpose",
         .types = tname<T>(),
         .size = "x=" + text(xs) + " perm=" + text(perm),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(numel(xs))), rng);
    d.add_out<T>(size_t(numel(xs)));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::transpose<T>(ctx, static_cast<const T*>(in[0]), static_cast<T*>(out[0]), xs, perm);
  };
  add(std::move(c));
}

// y receives `cols` columns of x from column `offset` on.
template <class T>
void copy2d_case(int64_t rows, int64_t ldx, int64_t offset, int64_t ldy, int64_t cols,
                 bool perf = false) {
  Case c{.op = "api::copy2d",
         .types = tname<T>(),
         .size = "rows=" + std::to_string(rows) + " ldx=" + std::to_string(ldx) + " x+" +
                 std::to_string(offset) + " ldy=" + std::to_string(ldy) +
                 " cols=" + std::to_string(cols),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(rows * ldx)), rng);
    d.add_out<T>(size_t(rows * ldy));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::copy2d<T>(ctx, static_cast<const T*>(in[0]) + offset, static_cast<T*>(out[0]), rows,
                          ldx, ldy, cols);
  };
  c.bytes = 2.0 * double(rows * cols) * sizeof(T);
  add(std::move(c));
}

// A seeded permutation of each rank from 1 to 6 over small uneven extents.
std::vector<std::pair<Dims, Dims>> random_perms() {
  std::mt19937_64 rng(29);
  std::vector<std::pair<Dims, Dims>> r;
  for (int rank = 1; rank <= 6; ++rank) {
    for (int rep = 0; rep < 2; ++rep) {
      Dims xs, perm(static_cast<size_t>(rank));
      for (int k = 0; k < rank; ++k) xs.push_back(int64_t(1 + rng() % (rank <= 3 ? 40 : 7)));
      std::iota(perm.begin(), perm.end(), 0);
      std::shuffle(perm.begin(), perm.end(), rng);
      r.emplace_back(xs, perm);
    }
  }
  return r;
}

template <class T>
void table_all() {
  // split / concat round trips of the 3-D {H, N + V, R} weight on every axis,
  // the [rows, q + k + v] split, an empty piece and a negative axis.
  split_case<T>({4, 24, 16}, {1, 3}, 0);
  split_case<T>({4, 24, 16}, {16, 8}, 1);
  split_case<T>({4, 24, 16}, {5, 11}, 2);
  split_case<T>({37, 96}, {64, 16, 16}, 1);
  split_case<T>({37, 96}, {0, 96, 0}, -1);
  split_case<T>({3, 5, 2, 9}, {4, 4, 1}, 3);
  concat_case<T>({{1, 24, 16}, {3, 24, 16}}, 0);
  concat_case<T>({{4, 16, 16}, {4, 8, 16}}, 1);
  concat_case<T>({{4, 24, 5}, {4, 24, 11}}, 2);
  concat_case<T>({{37, 64}, {37, 16}, {37, 0}, {37, 16}}, -1);
  concat_case<T>({{64, 1, 512}, {64, 1, 64}}, 2);
  // transpose: the NCHW <-> NHWC pair, {1, 0, 2} of the latent layers, the
  // head swap of a [tokens, heads, head_dim] tensor, and random permutations.
  transpose_case<T>({2, 16, 9, 7}, {0, 2, 3, 1});
  transpose_case<T>({2, 9, 7, 16}, {0, 3, 1, 2});
  transpose_case<T>({5, 33, 40}, {1, 0, 2});
  transpose_case<T>({3, 70, 130}, {0, 2, 1});
  transpose_case<T>({1, 64, 4, 128}, {0, 2, 1, 3});
  transpose_case<T>({2, 100, 90}, {0, 2, 1});  // tiles with strips short of a line tile
  // Rows whose source lies pages apart, moved in tiles of rows (ragged at
  // both ends).
  transpose_case<T>({2, 50, 130, 24}, {0, 2, 1, 3});
  transpose_case<T>({70, 3, 1100}, {1, 0, 2});
  for (const auto& [xs, perm] : random_perms()) transpose_case<T>(xs, perm);
  // copy2d: the q, k, v columns of packed rows, and a single row.
  copy2d_case<T>(37, 96, 0, 64, 64);
  copy2d_case<T>(37, 96, 64, 16, 16);
  copy2d_case<T>(37, 96, 80, 20, 16);
  copy2d_case<T>(1, 5, 2, 3, 3);
}

template <class T>
void table_half() {
  // slice and pad between [rows, 192] and [rows, 256], and a 3-D pair.
  slice_case<T>({40, 256}, {0, 0}, {40, 192});
  slice_case<T>({5, 7, 9}, {1, 0, 3}, {4, 7, 8});
  slice_case<T>({6, 8}, {2, 2}, {2, 8});  // empty
  pad_case<T>({40, 192}, {0, 0}, {0, 64}, 0.0f);
  pad_case<T>({3, 4, 5}, {1, 0, 2}, {2, 3, 0}, -1.5f);
  pad_case<T>({0, 7}, {2, 1}, {1, 0}, 3.0f);  // x empty: y all padding
  // tile: the rotary key repeated over heads, and every dimension repeated.
  tile_case<T>({33, 64}, {1, 16});
  tile_case<T>({2, 3, 5}, {3, 1, 2});
  tile_case<T>({7}, {5});
}

}  // namespace

OPCHECK_CASES(api_layout) {
  table_all<float>();
  table_all<float16>();
  table_all<bfloat16>();
  table_half<float16>();
  table_half<bfloat16>();
  // broadcast: a step's rows once per routing slot, a row over all rows, a
  // column over all columns, and a missing leading dimension.
  broadcast_case({37, 96}, {37 * 6, 96});
  broadcast_case({1, 96}, {37, 96});
  broadcast_case({37, 1}, {37, 96});
  broadcast_case({5, 8}, {3, 10, 16});
  // The head swap just past the size from which outputs are streamed.
  transpose_case<float16>({1, 2100, 16, 128}, {0, 2, 1, 3});
  // Streamed float and 2-byte tiles, with strips short of a line tile.
  transpose_case<float>({2, 1030, 1030}, {0, 2, 1});
  transpose_case<bfloat16>({2, 1030, 2070}, {0, 2, 1});
  // A tiled last dimension with more copies than one pattern holds, streamed.
  tile_case<float16>({900, 100}, {1, 50});
  // copy2d's short rows over many blocks, off their lines on both sides:
  // through the cache, and streamed.
  copy2d_case<float16>(3000, 100, 3, 40, 37);
  copy2d_case<bfloat16>(70001, 96, 17, 70, 64);

  // Sizes of the layers' calls.
  split_case<float16>({16384, 6144}, {4096, 1024, 1024}, 1, true);
  concat_case<float16>({{16384, 4096}, {16384, 1024}, {16384, 1024}}, 1, true);
  slice_case<float16>({16384 * 32, 256}, {0, 0}, {16384 * 32, 192}, true);
  pad_case<float16>({16384 * 32, 192}, {0, 0}, {0, 64}, 0.0f, true);
  copy2d_case<float16>(16384 * 32, 192, 64, 128, 128, true);
  tile_case<float16>({16384, 64}, {1, 64}, true);
  broadcast_case({4096, 4096}, {4096 * 4, 4096}, true);
  transpose_case<float16>({1, 4096, 32, 128}, {0, 2, 1, 3}, true);
  transpose_case<float16>({2, 512, 64, 64}, {0, 2, 3, 1}, true);
  transpose_case<float>({16, 4096, 512}, {0, 2, 1}, true);
}
