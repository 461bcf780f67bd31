// Cases of cast_te_per_token for the device-versus-host comparison and
// opcheck: the ladder at and across its thresholds with two clusters, the
// tensor-engine forms, several launches with one cluster, rows of every
// magnitude (results down in the half-precision subnormals), and the
// partial maxima, compared as their largest entry: the host path writes 12
// entries, the device path one per cluster and launch.
#include "cases.h"
#include "infer_ops/quant.h"
#include "ryx/runtime.h"

namespace {

using namespace opcheck;

struct Shape {
  int64_t m, n;
  int nclusters = 12;
  int nqtu = 12;
};

// Rows scaled by powers of two from 2^-40 to 2^40; one row in four holds the
// awkward values and one in eight a wide spread of magnitudes, whose small
// elements land among the half-precision subnormals.
void fill_rows(std::span<bfloat16> x, int64_t m, int64_t n, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> power(-40, 40), spread(0, 30);
  for (int64_t i = 0; i < m; ++i) {
    auto row = x.subspan(size_t(i * n), size_t(n));
    fill_random(row, rng, -4, 4, i % 4 == 0);
    const float f = std::ldexp(1.0f, power(rng));
    for (bfloat16& v : row) {
      const float w = float(v) * f * (i % 8 == 1 ? std::ldexp(1.0f, -spread(rng)) : 1.0f);
      v = bfloat16(w);
    }
  }
}

// The largest of the first `count` entries of y_max, into out[0].
int largest(Context* ctx, const float* y_max, int64_t count, float* out) {
  std::vector<float> v(static_cast<size_t>(count));
  const bool device = ctx->_dev.type_ != quarn::ryx::api::CPU;
  if (device) {
    if (const int st = ryx_wait(ctx->ryx_stream)) return st;
    if (const int st = ryx_memcpy(v.data(), y_max, v.size() * 4, RYX_DEVICE_TO_HOST)) return st;
  } else {
    std::memcpy(v.data(), y_max, v.size() * 4);
  }
  float top = *std::max_element(v.begin(), v.end());
  if (device) return ryx_memcpy(out, &top, 4, RYX_HOST_TO_DEVICE);
  *out = top;
  return 0;
}

void add_case(Shape s, bool with_max, bool use_qtu, bool perf = false) {
  Case c{.op = "cast_te_per_token",
         .types = std::string("bfloat16->float16") + (with_max ? ",y_max" : "") +
                  (use_qtu ? ",qtu" : ""),
         .size = "m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) +
                 (s.nclusters != 12 ? " ncluster=" + std::to_string(s.nclusters) : "") +
                 (s.nqtu != 12 ? " nqtu=" + std::to_string(s.nqtu) : ""),
         .perf = perf};
  // Room for max(12, L * G) partial maxima.
  const int64_t chunk = int64_t(s.nclusters) * 16384;
  const int64_t slots = std::max<int64_t>(12, (s.m + chunk - 1) / chunk * s.nclusters);
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_rows(d.add_in<bfloat16>(size_t(s.m * s.n)), s.m, s.n, rng);
    if (with_max) d.add_in<float>(size_t(slots));  // y_max itself, not compared entry by entry
    d.add_out<float16>(size_t(s.m * s.n));
    d.add_out<float>(size_t(s.m));
    if (with_max) d.add_out<float>(1);
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    float* y_max = with_max ? static_cast<float*>(in[1]) : nullptr;
    const int st = infer_ops::cast_te_per_token(
        ctx, static_cast<const bfloat16*>(in[0]), static_cast<float16*>(out[0]),
        static_cast<float*>(out[1]), y_max, s.m, s.n, use_qtu);
    if (st != 0 || !with_max) return st;
    return largest(ctx, y_max, slots, static_cast<float*>(out[2]));
  };
  c.configure = [s](Context* ctx) {
    ctx->_ncluster = s.nclusters;
    ctx->_nqtu = s.nqtu;
  };
  add(std::move(c));
}

}  // namespace

OPCHECK_CASES(cast_te_per_token) {
  for (bool with_max : {false, true}) {
    for (Shape s : {Shape{1, 5000, 2}, Shape{2, 24577, 4},                     // smallm
                    Shape{3, 1536, 2}, Shape{1536, 40, 2},                     // midm
                    Shape{1537, 40, 2}, Shape{3, 1537, 2}, Shape{3, 6144, 2},  // bigm
                    Shape{3, 6145, 2}, Shape{3, 12289, 2}, Shape{3, 24576, 2}, Shape{3, 24577, 2},
                    Shape{1, 70000, 1}, Shape{100, 4096},             // general
                    Shape{16385, 5, 1}, Shape{2 * 16384 + 1, 3, 1}})  // chunks
      add_case(s, with_max, false);
  }
  for (Shape s : {Shape{3, 8160, 12, 2}, Shape{3, 8192, 12, 2}, Shape{200, 64, 12, 3},
                  Shape{16385, 32, 12, 1}, Shape{5, 1000}})
    add_case(s, false, true);
  // An output large enough to bypass the caches, its rows off the line
  // boundaries.
  add_case(Shape{1031, 4099}, true, false);
  for (Shape s : {Shape{4096, 4096}, Shape{16384, 8192}}) {
    add_case(s, true, false, true);
    add_case(s, false, false, true);
    add_case(s, false, true, true);
  }
}
