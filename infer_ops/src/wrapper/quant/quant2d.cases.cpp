// Cases of quant2d for the device-versus-host comparison and opcheck: every
// kernel of the ladder at and across its thresholds (two clusters make "more
// rows than clusters" start at three rows), row strides, the tensor-engine
// forms, several launches with one unit, and every 16-bit pattern.
#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/quant.h"

namespace {

using namespace opcheck;

struct Shape {
  int64_t m, n;
  int64_t ldx = -1;    // as passed: -1 means n
  int nclusters = 12;  // the context's _ncluster
  int nqtu = 12;       // the context's _nqtu
};

// Rows 0, 4, 8, ... carry the awkward values (NaN, infinities, signed zeros,
// subnormals, extremes); the others are plain, so most rows have a finite
// scale and codes that exercise the rounding.
template <class T>
void fill_rows(std::span<T> x, int64_t m, int64_t stride, std::mt19937_64& rng) {
  for (int64_t i = 0; i < m; ++i)
    fill_random(x.subspan(size_t(i * stride), size_t(stride)), rng, -4, 4, i % 4 == 0);
}

template <class T>
void add_case(Shape s, bool use_qtu, bool perf = false) {
  const int64_t stride = s.ldx < 0 ? s.n : s.ldx;
  Case c{.op = "quant2d",
         .types = std::string(infer_ops::fw::type_name<T>()) + (use_qtu ? ",qtu" : ""),
         .size = "m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) +
                 (s.ldx >= 0 ? " ldx=" + std::to_string(s.ldx) : "") +
                 (s.nclusters != 12 ? " ncluster=" + std::to_string(s.nclusters) : "") +
                 (s.nqtu != 12 ? " nqtu=" + std::to_string(s.nqtu) : ""),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_rows(d.add_in<T>(size_t(s.m * stride)), s.m, stride, rng);
    d.add_out<signed char>(size_t(s.m * s.n));
    d.add_out<float>(size_t(s.m));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::quant2d<T>(ctx, static_cast<const T*>(in[0]),
                                 static_cast<signed char*>(out[0]), static_cast<float*>(out[1]),
                                 s.m, s.n, s.ldx, use_qtu);
  };
  c.configure = [s](Context* ctx) {
    ctx->_ncluster = s.nclusters;
    ctx->_nqtu = s.nqtu;
  };
  add(std::move(c));
}

// Every 16-bit pattern as its own one-column row, and as one row with the
// pattern's neighbours: each value's widening, its scale and its code.
template <class T>
void add_every_pattern(bool use_qtu) {
  for (int64_t n : {1, 64}) {
    Case c{.op = "quant2d",
           .types = std::string(infer_ops::fw::type_name<T>()) + (use_qtu ? ",qtu" : ""),
           .size = "every bit pattern n=" + std::to_string(n)};
    const int64_t m = 65536 / n;
    c.make = [](std::mt19937_64&, CaseData& d) {
      auto x = d.add_in<T>(65536);
      for (size_t i = 0; i < x.size(); ++i) std::memcpy(&x[i], &i, sizeof(T));  // little-endian
      d.add_out<signed char>(65536);
      d.add_out<float>(size_t(65536));
    };
    c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
      return infer_ops::quant2d<T>(ctx, static_cast<const T*>(in[0]),
                                   static_cast<signed char*>(out[0]), static_cast<float*>(out[1]),
                                   m, n, -1, use_qtu);
    };
    c.untimed = true;
    add(std::move(c));
  }
}

template <class T>
void add_type() {
  for (Shape s : {Shape{2, 1536, -1, 2},
                  Shape{2, 30000, -1, 2},
                  Shape{1, 5000, -1, 2},  // smallm
                  Shape{3, 1536, -1, 2},
                  Shape{1536, 40, -1, 2},  // midm
                  Shape{1537, 40, -1, 2},
                  Shape{1537, 1536, -1, 2},  // bigm 1536
                  Shape{3, 1537, -1, 2},
                  Shape{5, 6144, -1, 2},  // bigm 6144
                  Shape{3, 6145, -1, 2},
                  Shape{3, 12288, -1, 2},  // bigm 12288
                  Shape{3, 12289, -1, 2},
                  Shape{3, 24576, -1, 2},  // bigm 24576
                  Shape{3, 24577, -1, 2},
                  Shape{1, 70000, -1, 1},  // general
                  Shape{100, 4096},
                  Shape{33, 1000, 1000, 2},
                  Shape{17, 300, 317, 2},  // strides
                  Shape{5, 24600, 24700, 2},
                  Shape{16385, 8, -1, 1},          // two launches
                  Shape{2 * 16384 + 5, 3, 4, 1}})  // three
    add_case<T>(s, false);
  // Tensor engines: whole 32-column tiles up to 8192, anything else.
  for (Shape s : {Shape{3, 8192, -1, 12, 1}, Shape{3, 8224, -1, 12, 1}, Shape{3, 8200, -1, 12, 1},
                  Shape{200, 64}, Shape{7, 1000, 1010, 12, 2}, Shape{16385, 32, -1, 12, 1},
                  Shape{1, 70000, -1, 12, 1}})
    add_case<T>(s, true);
}

}  // namespace

OPCHECK_CASES(quant2d) {
  add_type<float16>();
  add_type<float>();
  add_type<bfloat16>();
  for (bool qtu : {false, true}) {
    add_every_pattern<float16>(qtu);
    add_every_pattern<bfloat16>(qtu);
  }
  for (bool qtu : {false, true}) {
    add_case<float16>(Shape{4096, 4096}, qtu, true);
    add_case<bfloat16>(Shape{4096, 4096}, qtu, true);
    add_case<float16>(Shape{16384, 8192}, qtu, true);
    add_case<bfloat16>(Shape{16384, 8192}, qtu, true);
  }
  add_case<float>(Shape{4096, 4096}, false, true);
}
