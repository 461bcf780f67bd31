// Prints the instruction-set copy of the *.isa.cpp kernels this processor
// runs, by the same reading of CPUID as the libraries' own choice.
#include <cstdio>

#include "ryx/cpu_level.h"

int main() {
  std::puts(ryx::cpu::runs_v4() ? "v4" : ryx::cpu::runs_v3() ? "v3" : "base");
  return 0;
}
