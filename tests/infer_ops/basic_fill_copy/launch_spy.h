// Records every kernel start the library makes, for tests that check what an
// operator hands to its kernel: the kernel's name, the geometry and the
// argument block. The test executable defines the runtime's three launch
// calls itself (exported with ENABLE_EXPORTS), records them and forwards to
// the runtime, so the library's own calls pass through here.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace launch_spy {

struct Launch {
  std::string kernel;  // the descriptor's name, e.g. "ryx3::infer_add_qtu<float>"
  int clusters = 0;
  int cores = 0;
  std::vector<unsigned char> block;  // the argument block as set

  template <class V>
  V at(size_t offset) const {
    V v{};
    if (offset + sizeof(V) <= block.size()) std::memcpy(&v, block.data() + offset, sizeof(V));
    return v;
  }
};

// Launches started (ryx_launch_async returned 0) since the last clear().
std::vector<Launch> launches();
// Argument and start attempts, started or not.
int attempts();
void clear();

}  // namespace launch_spy
