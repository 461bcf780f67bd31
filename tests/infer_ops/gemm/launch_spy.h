// Records every kernel start the operator library makes, so a test can tell
// which kernel an operator chose, with which geometry and arguments.
//
// launch_spy.cpp defines the three launch calls of the device runtime again,
// in the test executable; the dynamic linker binds the library's calls to
// those definitions first, and each forwards to the runtime's own. Link it
// into every test executable that includes this header.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ryx/kernel.h"
#include "ryx/runtime.h"

namespace spy {

struct Launch {
  const void* descriptor = nullptr;
  std::string name;
  uint32_t kind = 0;
  int clusters = 0;
  int cores = 0;
  std::vector<unsigned char> args;

  // The argument at byte offset `at` of the argument block.
  template <class T>
  T arg(size_t at) const {
    T v{};
    if (at + sizeof(T) <= args.size()) std::memcpy(&v, args.data() + at, sizeof(T));
    return v;
  }
};

inline std::vector<Launch>& started() {
  static std::vector<Launch> v;
  return v;
}
inline Launch& pending() {
  static Launch p;
  return p;
}
inline void clear() { started().clear(); }

}  // namespace spy
