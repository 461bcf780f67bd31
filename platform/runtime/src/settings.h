// Process-wide settings of the runtime, read once from the environment.
#pragma once

#include <cstddef>

namespace ryx::rt {

struct Settings {
  size_t gm_arena_bytes;  // RYX_GM_ARENA_SIZE
  int hw_threads;         // RYX_HW_THREADS
  bool sync;              // RYX_SYNC
  bool asan_arenas;       // RYX_ASAN_ARENAS
};

const Settings& settings();

// Parses a byte count such as "4096", "512M" or "8G"; 0 when malformed.
size_t parse_bytes(const char* text);

}  // namespace ryx::rt
