// Cases of constant and copy for the device-versus-host comparison and opcheck.
#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/basic.h"

namespace {

using namespace opcheck;

template <class T>
void add_type(size_t n, bool perf) {
  const std::string types = infer_ops::fw::type_name<T>();
  const std::string size = "n=" + std::to_string(n);
  {
    Case c{.op = "constant", .types = types, .size = size, .perf = perf};
    c.make = [n](std::mt19937_64&, CaseData& d) { d.add_out<T>(n); };
    c.run = [n](Context* ctx, const Pointers&, const Pointers& out) {
      T value;
      std::memset(&value, 0x3C, sizeof value);  // a pattern every type can hold
      if constexpr (std::is_same_v<T, bool>) value = true;
      return infer_ops::constant<T>(ctx, static_cast<T*>(out[0]), int64_t(n), value);
    };
    add(std::move(c));
  }
  {
    Case c{.op = "copy", .types = types, .size = size, .perf = perf};
    c.make = [n](std::mt19937_64& rng, CaseData& d) {
      fill_random(d.add_in<T>(n), rng);
      d.add_out<T>(n);
    };
    c.run = [n](Context* ctx, const Pointers& in, const Pointers& out) {
      return infer_ops::copy<T>(ctx, static_cast<const T*>(in[0]), static_cast<T*>(out[0]),
                                int64_t(n));
    };
    add(std::move(c));
  }
}

}  // namespace

OPCHECK_CASES(fill_copy) {
  // 1 and 7 leave most device cores without work; 100003 is not a multiple of any slice.
  for (size_t n : {size_t(1), size_t(7), size_t(100003)}) {
    add_type<float>(n, false);
    add_type<double>(n, false);
    add_type<float16>(n, false);
    add_type<bfloat16>(n, false);
    add_type<int>(n, false);
    add_type<short>(n, false);
    add_type<signed char>(n, false);
    add_type<unsigned char>(n, false);
    add_type<long>(n, false);
    add_type<bool>(n, false);
  }
  // Fills just past the size from which they are streamed, with a ragged end.
  add_type<float>((size_t(2) << 20) + 3, false);
  add_type<float16>((size_t(4) << 20) + 1, false);
  add_type<float>(size_t(64) << 20, true);
  add_type<float16>(size_t(64) << 20, true);
}
