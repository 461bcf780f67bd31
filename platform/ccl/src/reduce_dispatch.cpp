/*
 * Picks the widest kernel table the processor runs and serves both the kernels and their name from
 * that choice.
 */
#include "reduce.h"
#include "ryx/cpu_level.h"

namespace ryxcl {
namespace {

struct Chosen {
  const ReduceTable* table;
  const char* name;
};

const Chosen& chosen() {
  // Initialised once, on the first call, even if several threads arrive together.
  static const Chosen c = [] {
    __builtin_cpu_init();
    if (::ryx::cpu::runs_v4()) return Chosen{&isa_v4::reduce_table(), "v4"};
    if (::ryx::cpu::runs_v3()) return Chosen{&isa_v3::reduce_table(), "v3"};
    return Chosen{&isa_base::reduce_table(), "base"};
  }();
  return c;
}

}  // namespace

ReduceFn reduction(RYXCLDataType type) { return chosen().table->by_type[type]; }
const char* reduction_isa() { return chosen().name; }

}  // namespace ryxcl
