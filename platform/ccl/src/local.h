// Work a rank does on its own memory: the rank-order reduction of pieces and
// copies, split over the rank's share of the host's threads when large.
#pragma once

#include <cstddef>
#include <vector>

#include "comm.h"

namespace ryxcl {

size_t type_size(int type);

// out = pieces[0] op ... op pieces[n-1] over len elements; out may be one of
// the pieces.
void reduce(Comm& c, RYXCLDataType type, RYXCLOp op, const std::vector<const char*>& pieces, char* out,
            size_t len);

struct Copy {
  char* dst;
  const char* src;
  size_t bytes;
};
// Runs the copies (regions of one copy must not overlap those of another).
void copy_all(Comm& c, const std::vector<Copy>& copies);

}  // namespace ryxcl
