// Cases of smooth_quant2d for the device-versus-host comparison and opcheck:
// every kernel at and across the row-length and row-count thresholds that
// choose it, with small cluster and tensor-engine counts where they make a
// threshold reachable at a small size.
#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/gemm.h"

namespace {

using namespace opcheck;

struct Shape {
  int64_t m, n;
  int nclusters = 12;  // the context's _ncluster
  int nqtu = 12;       // the context's _nqtu
};

// Rows 0, 4, 8, ... carry the awkward values (NaN, infinities, signed zeros,
// subnormals, extremes); the others are plain, so most rows have a finite
// scale and codes that exercise the rounding.
template <class T>
void fill_rows(std::span<T> x, int64_t m, int64_t n, std::mt19937_64& rng) {
  for (int64_t i = 0; i < m; ++i)
    fill_random(x.subspan(size_t(i * n), size_t(n)), rng, -4, 4, i % 4 == 0);
}

template <class T>
void add_case(Shape s, bool with_shift, bool force_qtu, bool perf = false,
              bool awkward_factors = false) {
  Case c{.op = "smooth_quant2d",
         .types = std::string(infer_ops::fw::type_name<T>()) + (with_shift ? "" : ",no_shift") +
                  (force_qtu ? ",qtu" : ""),
         .size = "m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) +
                 (s.nclusters != 12 ? " ncluster=" + std::to_string(s.nclusters) : "") +
                 (s.nqtu != 12 ? " nqtu=" + std::to_string(s.nqtu) : "") +
                 (awkward_factors ? " awkward_factors" : ""),
         .perf = perf};
  const size_t m = size_t(s.m), n = size_t(s.n);
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_rows(d.add_in<T>(m * n), s.m, s.n, rng);
    // Factors of both signs. An awkward factor spoils a whole column (an
    // infinite one makes every row's scale infinite), so only the cases that
    // ask for them get them.
    fill_random(d.add_in<T>(n), rng, -2, 2, awkward_factors);
    if (with_shift) fill_random(d.add_in<T>(n), rng, -1, 1, awkward_factors);
    d.add_out<signed char>(m * n);
    d.add_out<float>(m);
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::smooth_quant2d<T>(
        ctx, static_cast<const T*>(in[0]), static_cast<const T*>(in[1]),
        with_shift ? static_cast<const T*>(in[2]) : nullptr, static_cast<int8_t*>(out[0]),
        static_cast<float*>(out[1]), s.m, s.n, force_qtu);
  };
  c.configure = [s](Context* ctx) {
    ctx->_ncluster = s.nclusters;
    ctx->_nqtu = s.nqtu;
  };
  add(std::move(c));
}

// Every 16-bit pattern as its own one-column row with a factor of 1: each
// row's scale is |x| itself, so the device's widening of every value (the
// subnormals, infinities and NaN included) is compared with the host's.
template <class T>
void add_every_pattern(bool force_qtu) {
  Case c{.op = "smooth_quant2d",
         .types = std::string(infer_ops::fw::type_name<T>()) + ",no_shift" +
                  (force_qtu ? ",qtu" : ""),
         .size = "every bit pattern"};
  c.make = [](std::mt19937_64&, CaseData& d) {
    auto x = d.add_in<T>(65536);
    for (size_t i = 0; i < x.size(); ++i) std::memcpy(&x[i], &i, sizeof(T));  // little-endian
    auto s = d.add_in<T>(1);
    s[0] = T(1.0f);
    d.add_out<signed char>(65536);
    d.add_out<float>(65536);
  };
  c.run = [force_qtu](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::smooth_quant2d<T>(ctx, static_cast<const T*>(in[0]),
                                        static_cast<const T*>(in[1]), nullptr,
                                        static_cast<int8_t*>(out[0]), static_cast<float*>(out[1]),
                                        65536, 1, force_qtu);
  };
  c.untimed = true;
  add(std::move(c));
}

template <class T>
void add_type() {
  for (bool with_shift : {true, false}) {
    // Cluster kernels with two clusters: m = 2 is "few rows", m = 3 "many".
    for (Shape s : {Shape{2, 1536, 2}, Shape{2, 24576, 2}, Shape{1, 5000, 2},  // smallm
                    Shape{3, 1536, 2}, Shape{40, 100, 2},                     // bigm 1536
                    Shape{3, 1537, 2}, Shape{5, 6144, 2},                     // bigm 6144
                    Shape{3, 6145, 2}, Shape{3, 12288, 2},                    // bigm 12288
                    Shape{3, 12289, 2}, Shape{3, 24576, 2},                   // bigm 24576
                    Shape{3, 24577, 2}, Shape{2, 24577, 2}, Shape{1, 30000, 2},  // general
                    Shape{3, 70000, 2}, Shape{1, 70000, 2},  // rows too long to keep whole
                    Shape{100, 4096}})                                        // default clusters
      add_case<T>(s, with_shift, false);
    add_case<T>(Shape{40, 100, 2}, with_shift, false, false, true);
    add_case<T>(Shape{9, 700}, with_shift, true, false, true);
    // Tensor-engine kernels with one engine: whole 32-column tiles up to 8192
    // columns, anything else; 16385 rows take two starts.
    for (Shape s : {Shape{16385, 32, 12, 1}, Shape{3, 8192, 12, 1}, Shape{3, 8224, 12, 1},
                    Shape{7, 1000, 12, 1}, Shape{2, 70000, 12, 1}, Shape{200, 64}})
      add_case<T>(s, with_shift, true);
  }
}

}  // namespace

OPCHECK_CASES(smooth_quant2d) {
  add_type<float16>();
  add_type<bfloat16>();
  for (bool qtu : {false, true}) {
    add_every_pattern<float16>(qtu);
    add_every_pattern<bfloat16>(qtu);
  }
  // An output large enough to bypass the caches, its rows off the line
  // boundaries.
  add_case<float16>(Shape{2053, 4099}, true, false);
  add_case<bfloat16>(Shape{2053, 4099}, false, false);
  add_case<float16>(Shape{16384, 4096}, true, false, true);
  add_case<bfloat16>(Shape{16384, 4096}, false, false, true);
  add_case<bfloat16>(Shape{16384, 4096}, true, true, true);
  add_case<float16>(Shape{2048, 32768}, false, false, true);
}
