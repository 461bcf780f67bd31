// Cases of eval_simd. It has no host path, so on the CPU context a case
// checks that the operator refuses (status 4) and then stands in for the
// device's result; the output is a canary that neither side may touch.
#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/evaluation.h"

namespace {

using namespace opcheck;

template <class T>
void add_eval(int64_t m, int64_t n, int64_t op, int64_t loops, bool perf = false) {
  Case c{.op = "eval_simd",
         .types = infer_ops::fw::type_name<T>(),
         .size = "m=" + std::to_string(m) + " n=" + std::to_string(n) + " op=" +
                 std::to_string(op) + " loops=" + std::to_string(loops),
         .perf = perf};
  c.make = [m, n](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(m * n)), rng);
    d.add_out<unsigned char>(64);
  };
  c.run = [m, n, op, loops](Context* ctx, const Pointers& in, const Pointers&) {
    const int st = infer_ops::eval_simd<T>(ctx, static_cast<const T*>(in[0]), m, n, op, loops);
    if (ctx->_dev.type_ == quarn::ryx::api::CPU) return st == quarn::ryx::api::NOT_IMPLEMENT ? 0 : -1;
    return st;
  };
  c.bytes = double(m * n) * double(sizeof(T)) * double(loops);  // bytes read
  add(std::move(c));
}

}  // namespace

OPCHECK_CASES(eval_simd) {
  for (int64_t op : {0, 1, 2}) {
    add_eval<float>(3, 1000, op, 2);
    add_eval<float16>(1, 7, op, 1);
  }
  add_eval<float>(64, 4096, 0, 0);
  add_eval<float>(4096, 4096, 1, 4, true);
  add_eval<float16>(4096, 4096, 2, 4, true);
}
