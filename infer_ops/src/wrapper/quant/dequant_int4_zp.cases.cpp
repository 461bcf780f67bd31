// Cases of dequant2d_int4_zp for the device-versus-host comparison and
// opcheck: both packing layouts, groups of one row, of several and of all
// rows, the widest rows, outputs that bypass the caches, and scales with the
// awkward values (zero, NaN, infinities, half-precision subnormals, whose
// products the float16 mode flushes or keeps).
#include "cases.h"
#include "infer_ops/quant.h"

namespace {

using namespace opcheck;

struct Shape {
  int64_t k, n_packed, group;
};

template <int MODE>
void add_case(Shape s, bool perf = false) {
  Case c{.op = "dequant2d_int4_zp",
         .types = "mode" + std::to_string(MODE) + ",float16",
         .size = "k=" + std::to_string(s.k) + " n_packed=" + std::to_string(s.n_packed) +
                 " group=" + std::to_string(s.group),
         .perf = perf};
  const int64_t n = 8 * s.n_packed, groups = s.k / s.group;
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    for (int& v : d.add_in<int>(size_t(s.k * s.n_packed))) v = int(uint32_t(rng()));
    fill_random(d.add_in<float16>(size_t(groups * n)), rng, -2, 2, !perf);
    for (int& v : d.add_in<int>(size_t(groups * s.n_packed))) v = int(uint32_t(rng()));
    d.add_out<float16>(size_t(s.k * n));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::dequant2d_int4_zp<MODE, false, float16>(
        ctx, static_cast<const int*>(in[0]), static_cast<const float16*>(in[1]),
        static_cast<const int*>(in[2]), static_cast<float16*>(out[0]), s.k, s.n_packed, s.group);
  };
  add(std::move(c));
}

}  // namespace

OPCHECK_CASES(dequant2d_int4_zp) {
  for (Shape s : {Shape{1, 8, 1}, Shape{6, 16, 3}, Shape{256, 64, 128}, Shape{5, 8192, 5},
                  Shape{4, 24, 1}, Shape{1000, 40, 8}})
    add_case<1>(s);
  for (Shape s : {Shape{1, 1, 1}, Shape{6, 17, 2}, Shape{256, 64, 128}, Shape{3, 8192, 1},
                  Shape{1000, 41, 1000}, Shape{7, 3, 7}})
    add_case<0>(s);
  // Outputs large enough to bypass the caches: rows on line boundaries, and
  // rows off them.
  add_case<1>(Shape{1024, 512, 64});
  add_case<0>(Shape{1024, 516, 128});
  for (Shape s : {Shape{4096, 512, 128}, Shape{16384, 1024, 128}}) {
    add_case<0>(s, true);
    add_case<1>(s, true);
  }
}
