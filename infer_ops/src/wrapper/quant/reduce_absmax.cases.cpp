// Cases of reduce_absmax for the device-versus-host comparison and opcheck:
// every kernel at and across its bounds, axis lists that need a
// transposition, leading and trailing extent-1 axes, one element, and every
// float16 bit pattern.
#include <cstring>

#include "cases.h"
#include "infer_ops/quant.h"

namespace {

using namespace opcheck;

std::string text(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(v[i]);
  }
  s += ']';
  return s;
}

void add_case(std::vector<int64_t> xshape, std::vector<int64_t> axes, bool perf = false,
              bool every_pattern = false) {
  int64_t numel = 1, out = 1;
  for (size_t i = 0; i < xshape.size(); ++i) {
    numel *= xshape[i];
    if (std::find(axes.begin(), axes.end(), int64_t(i)) == axes.end()) out *= xshape[i];
  }
  Case c{.op = "reduce_absmax",
         .types = "float16",
         .size = "x=" + text(xshape) + " axes=" + text(axes) + (every_pattern ? " every bit pattern" : ""),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto x = d.add_in<float16>(size_t(numel));
    if (every_pattern) {
      for (size_t i = 0; i < x.size(); ++i) std::memcpy(&x[i], &i, 2);  // little-endian
    } else {
      fill_random(x, rng, -4, 4, !perf);
    }
    d.add_out<float>(size_t(out));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& o) {
    return infer_ops::reduce_absmax<float16>(ctx, static_cast<const float16*>(in[0]),
                                             static_cast<float*>(o[0]), xshape, axes);
  };
  c.untimed = every_pattern;
  add(std::move(c));
}

}  // namespace

OPCHECK_CASES(reduce_absmax) {
  add_case({4, 8}, {1});
  add_case({1, 1}, {0});
  add_case({1}, {0});
  add_case({2, 3, 4}, {0, 2});  // transposed to [3, 2, 4]
  add_case({3, 5, 7, 2}, {1, 3});
  add_case({1, 6, 1, 9, 1}, {3, 4});
  add_case({5, 4, 1}, {0, 1});
  add_case({7, 512}, {1});  // short rows
  add_case({7, 513}, {1});
  add_case({256, 2049}, {1});  // few long rows
  add_case({257, 2048}, {1});
  add_case({257, 2049}, {1});  // many long rows
  add_case({3, 1000, 70}, {1, 2});
  add_case({2, 100000}, {1});
  add_case({256, 256}, {1}, false, true);  // every float16 bit pattern, one row per 256
  add_case({65536}, {0}, false, true);
  for (std::vector<int64_t> s : {std::vector<int64_t>{4096, 4096}, {4096, 8192}, {16384, 4096},
                                 {16384, 8192}})
    add_case(s, {1}, true);
}
