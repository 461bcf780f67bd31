// Cases of transpose for the device-versus-host comparison and opcheck: the
// planner's example shapes, the kernel-choice thresholds, seeded random
// shapes and permutations of rank 1 to 6, and a few outputs large enough to
// take the streaming path.
#include <algorithm>
#include <numeric>

#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/transpose.h"

namespace {

using namespace opcheck;
using Dims = std::vector<int64_t>;

std::string text(const Dims& v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(v[i]);
  }
  s += '}';
  return s;
}

template <class T>
void add_case(const Dims& shape, const Dims& perm, bool perf) {
  size_t n = 1;
  for (int64_t e : shape) n *= size_t(e);
  Case c{.op = "transpose", .types = infer_ops::fw::type_name<T>(),
         .size = text(shape) + " perm" + text(perm), .perf = perf};
  c.make = [n](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(n), rng);
    d.add_out<T>(n);
  };
  c.run = [shape, perm](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::transpose<T>(ctx, static_cast<const T*>(in[0]), static_cast<T*>(out[0]), shape,
                                   perm);
  };
  add(std::move(c));
}

struct Shape {
  Dims shape, perm;
};

// Random shapes of rank 1 to 6 with at most about 6000 elements, extents of 1 included.
std::vector<Shape> random_shapes(int count) {
  std::mt19937_64 rng(20240611);
  const int64_t extents[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 16, 17, 31, 33};
  std::vector<Shape> v;
  while (int(v.size()) < count) {
    const int rank = 1 + int(rng() % 6);
    Shape s;
    int64_t n = 1;
    for (int i = 0; i < rank; ++i) {
      int64_t e = extents[rng() % std::size(extents)];
      while (n * e > 6000 && e > 1) e /= 2;
      s.shape.push_back(e);
      n *= e;
    }
    s.perm.resize(size_t(rank));
    std::iota(s.perm.begin(), s.perm.end(), 0);
    std::shuffle(s.perm.begin(), s.perm.end(), rng);
    v.push_back(s);
  }
  return v;
}

template <class T>
void add_type(const std::vector<Shape>& shapes) {
  for (const Shape& s : shapes) add_case<T>(s.shape, s.perm, false);
}

}  // namespace

OPCHECK_CASES(transpose) {
  std::vector<Shape> shapes = {
      {{2, 3, 4, 5}, {3, 1, 0, 2}},  // two swaps through the scratch buffer
      {{2, 3, 4, 5}, {3, 2, 1, 0}},  // three swaps, y written twice
      {{2, 3, 4, 5}, {2, 3, 0, 1}},  // one exchange of adjacent groups
      {{2, 3, 4, 5}, {0, 2, 1, 3}},
      {{2, 3, 4}, {2, 0, 1}},
      {{4, 1, 6, 3}, {0, 3, 1, 2}},
      {{3, 1, 4}, {1, 0, 2}},        // identity once extent 1 is dropped
      {{1, 1}, {1, 0}},
      {{5, 6, 7}, {0, 1, 2}},        // identity
      {{7}, {0}},
      {{7, 15}, {1, 0}},             // the float short-row threshold
      {{7, 16}, {1, 0}},
      {{4, 6, 3}, {0, 2, 1}},        // the int8 three-byte rows
      {{4, 6, 4}, {0, 2, 1}},
      {{67, 1031}, {1, 0}},          // register blocks with ragged edges
      {{130, 600}, {1, 0}},
      {{3, 70, 530}, {0, 2, 1}},
      {{2, 40, 3, 24}, {0, 2, 1, 3}},
      {{6, 5, 4, 3, 2, 2}, {5, 4, 3, 2, 1, 0}},
      {{3, 1001}, {1, 0}},           // columns of three elements
      {{2, 4, 300, 5}, {0, 2, 1, 3}},  // runs of 5 elements
      {{3, 50, 40, 9}, {0, 2, 1, 3}},
      {{2, 20, 30, 37}, {0, 2, 1, 3}},
  };
  const std::vector<Shape> random = random_shapes(14);
  shapes.insert(shapes.end(), random.begin(), random.end());
  add_type<float>(shapes);
  add_type<float16>(shapes);
  add_type<bfloat16>(shapes);
  add_type<int>(shapes);
  add_type<signed char>(shapes);
  add_type<short>(shapes);
  add_type<long>(shapes);
  add_type<unsigned char>(shapes);
  add_type<bool>(shapes);

  // Outputs of 8 MiB take the streaming stores.
  add_case<float>({1024, 2048}, {1, 0}, false);
  add_case<signed char>({2048, 4096}, {1, 0}, false);
  add_case<long>({512, 2048}, {1, 0}, false);
  add_case<float>({4, 256, 64, 32}, {0, 2, 1, 3}, false);
  // Tiles of a line square with ragged edges on both sides, streamed and not.
  add_case<float>({1024, 2056}, {1, 0}, false);
  add_case<float16>({2048, 2056}, {1, 0}, false);
  add_case<signed char>({4096, 2056}, {1, 0}, false);
  add_case<float16>({2, 300, 515}, {0, 2, 1}, false);
  add_case<signed char>({3, 259, 577}, {0, 2, 1}, false);
  // Inner extents of 3: blocks of rows and columns with ragged edges (the
  // last block repeats part of the one before), units split by columns, and
  // units too small for a block.
  add_case<float16>({2, 300, 12, 3}, {0, 2, 1, 3}, false);
  add_case<bfloat16>({1, 200, 100, 3}, {0, 2, 1, 3}, false);
  add_case<float>({2, 150, 9, 3}, {0, 2, 1, 3}, false);
  add_case<signed char>({2, 300, 12, 3}, {0, 2, 1, 3}, false);
  add_case<float16>({3, 40, 7, 3}, {0, 2, 1, 3}, false);
  // 6-byte elements go by pairs of columns: two columns, whose pair cannot
  // read past them; a pair read from before its first element; units of the
  // last columns of a wide slice; rows short of a step.
  add_case<float16>({2, 50, 2, 3}, {0, 2, 1, 3}, false);
  add_case<bfloat16>({2, 41, 3, 3}, {0, 2, 1, 3}, false);
  add_case<float16>({2, 40, 87, 3}, {0, 2, 1, 3}, false);
  add_case<short>({3, 13, 12, 3}, {0, 2, 1, 3}, false);

  // Rows of four 4-byte elements and columns of two 2- or 4-byte elements
  // (the layouts short SwiGLU rows are turned through): row counts off a
  // step, slices taken several to a unit, and outputs of 8 MiB streamed,
  // among them slices that do not start on a line.
  add_case<float>({1001, 4}, {1, 0}, false);
  add_case<int>({7, 37, 4}, {0, 2, 1}, false);
  add_case<float>({524304, 4}, {1, 0}, false);
  add_case<float>({2, 1001}, {1, 0}, false);
  add_case<float16>({2, 1001}, {1, 0}, false);
  add_case<int>({5, 2, 999}, {0, 2, 1}, false);
  add_case<float>({9, 2, 116509}, {0, 2, 1}, false);
  add_case<bfloat16>({9, 2, 233017}, {0, 2, 1}, false);

  // Large sizes: a 2-D float transpose and the head-major reordering
  // {B, S, H, D} -> {B, H, S, D}, with the other element sizes beside them.
  add_case<float>({8192, 8192}, {1, 0}, true);
  add_case<float>({8, 2048, 32, 128}, {0, 2, 1, 3}, true);
  add_case<float16>({8192, 8192}, {1, 0}, true);
  add_case<float16>({8, 2048, 32, 128}, {0, 2, 1, 3}, true);
  add_case<signed char>({8192, 8192}, {1, 0}, true);
  add_case<long>({4096, 4096}, {1, 0}, true);
  add_case<float>({64, 64, 64, 64}, {3, 2, 1, 0}, true);
  add_case<float>({1 << 22, 3}, {1, 0}, true);          // short float rows
  add_case<float>({1 << 21, 15}, {1, 0}, true);
  add_case<float>({3, 1 << 22}, {1, 0}, true);          // short float columns
  add_case<signed char>({4, 2048 * 2048, 3}, {0, 2, 1}, true);  // three-byte rows
  add_case<float16>({8, 4096, 12, 3}, {0, 2, 1, 3}, true);      // 6-byte elements
  add_case<float16>({16, 1024, 16, 64}, {0, 2, 1, 3}, true);
}
