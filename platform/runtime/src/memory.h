// Queries of the device arenas used by copies and launches.
#pragma once

#include <cstddef>

namespace ryx::rt {

// True when [p, p + bytes) lies inside one reserved device arena.
bool is_device_range(const void* p, size_t bytes);

}  // namespace ryx::rt
