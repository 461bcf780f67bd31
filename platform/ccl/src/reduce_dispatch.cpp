#include "reduce.h"

namespace ryxcl {
namespace {

struct Chosen {
  const ReduceTable* table;
  const char* name;
};

const Chosen& chosen() {
  static const Chosen c = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return Chosen{&isa_v4::reduce_table(), "v4"};
    if (__builtin_cpu_supports("x86-64-v3")) return Chosen{&isa_v3::reduce_table(), "v3"};
    return Chosen{&isa_base::reduce_table(), "base"};
  }();
  return c;
}

}  // namespace

ReduceFn reduction(RYXCLDataType type) { return chosen().table->by_type[type]; }
const char* reduction_isa() { return chosen().name; }

}  // namespace ryxcl
