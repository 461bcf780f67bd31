// Cases of add for the device-versus-host comparison and opcheck.
#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/add.h"

namespace {

using namespace opcheck;

template <class T>
void add_case(int64_t m, int64_t n, bool perf, int nqtu = 0) {
  Case c{.op = "add",
         .types = infer_ops::fw::type_name<T>(),
         .size = "m=" + std::to_string(m) + " n=" + std::to_string(n) +
                 (nqtu ? " nqtu=" + std::to_string(nqtu) : std::string()),
         .perf = perf};
  if (nqtu) c.configure = [nqtu](Context* ctx) { ctx->_nqtu = nqtu; };
  const size_t len = size_t(m * n);
  c.make = [len](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(len), rng);
    fill_random(d.add_in<T>(len), rng);
    d.add_out<T>(len);
  };
  c.run = [m, n](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::add<T>(ctx, static_cast<const T*>(in[0]), static_cast<const T*>(in[1]),
                             static_cast<T*>(out[0]), m, n, false);
  };
  add(std::move(c));
}

}  // namespace

OPCHECK_CASES(add) {
  // One element; a block that leaves most engines idle; single rows at and
  // across the reshape threshold and for each reshape width; several rows.
  const std::pair<int64_t, int64_t> sizes[] = {
      {1, 1},    {3, 7},    {1, 1024}, {1, 1025}, {1, 1040},  {1, 1056},
      {1, 1536}, {1, 4096}, {2, 4096}, {1, 3072}, {257, 129}, {1, 100000}};
  for (auto [m, n] : sizes) {
    add_case<float>(m, n, false);
    add_case<bfloat16>(m, n, false);
  }
  // One tensor engine takes every row.
  add_case<float>(257, 129, false, 1);
  add_case<bfloat16>(1, 4096, false, 1);
  // Outputs just past the size from which they are streamed, with a ragged end.
  add_case<float>(1, (int64_t(2) << 20) + 37, false);
  add_case<bfloat16>(3, (int64_t(4) << 20) / 3 + 1, false);
  add_case<float>(8192, 8192, true);
  add_case<bfloat16>(8192, 8192, true);
  add_case<float>(1, int64_t(64) << 20, true);
}
