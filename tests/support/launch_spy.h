// Records every kernel start the library makes, for tests that check what an
// operator hands to its kernel: the kernel's name, the geometry and the
// argument block. The test executable defines the runtime's three launch
// calls itself, records them and forwards to the runtime; the dynamic linker
// binds the library's calls to the executable's definitions first, so they
// pass through here. Link the target valtra_launch_spy into the test.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace launch_spy {

struct Launch {
  const void* descriptor = nullptr;
  std::string kernel;  // the descriptor's name, e.g. "ryx3::infer_add_qtu<float>"
  uint32_t kind = 0;   // the descriptor's kind word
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

// A kernel of a library's image: its name and kind word.
struct ImageKernel {
  std::string name;
  uint32_t kind = 0;
};
// Every named kernel of the image that holds `descriptor` (a started
// launch's, for instance), in the image's order.
std::vector<ImageKernel> image_of(const void* descriptor);

// Launches started (ryx_launch_async returned 0) since the last clear().
const std::vector<Launch>& launches();
// Argument and start attempts, started or not.
int attempts();
void clear();

}  // namespace launch_spy
