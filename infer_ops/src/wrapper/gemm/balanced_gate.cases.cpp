// Cases of balanced_gate and infer_generate_sqrt_distance for the
// device-versus-host comparison and opcheck.
#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/gemm.h"

namespace {

using namespace opcheck;

// Cases fill this positionally, so the field order matters. Gate{2, 4, 2, 2} has groups of two
// experts: token 0 chooses experts 0 and 2, token 1 chooses 1 and 3.
struct Gate {
  int64_t tokens, experts, topk, groups;
};

template <class T>
void add_gate(Gate g, bool perf = false) {
  Case c{.op = "balanced_gate",
         .types = infer_ops::fw::type_name<T>(),
         .size = "tokens=" + std::to_string(g.tokens) + " experts=" + std::to_string(g.experts) +
                 " topk=" + std::to_string(g.topk) + " groups=" + std::to_string(g.groups),
         .perf = perf};
  // The operator reads no input buffer, so nothing is filled and the generator goes unused.
  c.make = [g](std::mt19937_64&, CaseData& d) { d.add_out<T>(size_t(g.tokens * g.experts)); };
  // g is captured by value because the case outlives this call.
  c.run = [g](Context* ctx, const Pointers&, const Pointers& out) {
    return infer_ops::balanced_gate<T>(ctx, static_cast<T*>(out[0]), g.tokens, g.experts, g.topk,
                                       g.groups);
  };
  add(std::move(c));
}

// Only float is covered, the one type the operator is instantiated for.
void add_distance(int64_t n, bool perf = false) {
  Case c{.op = "infer_generate_sqrt_distance",
         .types = "float",
         .size = "n=" + std::to_string(n),
         .perf = perf};
  c.make = [n](std::mt19937_64&, CaseData& d) { d.add_out<float>(size_t(n)); };
  c.run = [n](Context* ctx, const Pointers&, const Pointers& out) {
    return infer_ops::infer_generate_sqrt_distance<float>(ctx, static_cast<float*>(out[0]), n);
  };
  add(std::move(c));
}

}  // namespace

OPCHECK_CASES(balanced_gate) {
  // Uneven groups (expert 4 of 5 never chosen), one group, more slots than
  // experts, no slots, and more tokens than device invocations.
  for (Gate g : {Gate{2, 4, 2, 2}, Gate{3, 6, 2, 3}, Gate{17, 5, 3, 2}, Gate{7, 2, 3, 1},
                 Gate{5, 8, 20, 4}, Gate{4, 6, 0, 2}, Gate{1000, 64, 8, 8}}) {
    add_gate<float>(g);
    add_gate<float16>(g);
    add_gate<bfloat16>(g);
  }
  // Timed cases, marked by the last argument: 65536 tokens by 256 experts give 16777216 output
  // entries.
  add_gate<float>(Gate{65536, 256, 8, 4}, true);
  add_gate<bfloat16>(Gate{65536, 256, 8, 4}, true);

  // n = 1 is the smallest case, whose single element is zero.
  for (int64_t n : {1, 4, 1000, 100003}) add_distance(n);
  add_distance(int64_t(16) << 20, true);
}
