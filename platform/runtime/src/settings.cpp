/*
 * Turns environment variables into one process-wide Settings object, built by the first settings()
 * call and unchanged afterwards. Each field starts from a default, which a missing or rejected
 * variable leaves in place.
 */
#include "settings.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>

#include "ryx/runtime.h"

namespace ryx::rt {

size_t parse_bytes(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) return 0;
  unsigned long long scale = 1;
  switch (std::toupper(static_cast<unsigned char>(*end))) {
    case '\0': break;
    case 'K': scale = 1ull << 10; ++end; break;
    case 'M': scale = 1ull << 20; ++end; break;
    case 'G': scale = 1ull << 30; ++end; break;
    default: return 0;
  }
  // The tail of the unit is optional: "8G", "8GB" and "8GiB" all give 8589934592, while "512B" has
  // already returned 0 in the switch.
  if (*end == 'i' || *end == 'I') ++end;
  if (*end == 'B' || *end == 'b') ++end;
  if (*end != '\0') return 0;
  // Tested before the multiplication, which would wrap: with G, v may be at most 17179869183.
  if (v > (~0ull) / scale) return 0;
  return static_cast<size_t>(v * scale);
}

static Settings read_settings() {
  Settings s{};
  s.gm_arena_bytes = size_t(8) << 30;
  if (const char* v = std::getenv("RYX_GM_ARENA_SIZE")) {
    const size_t bytes = parse_bytes(v);
    if (bytes != 0) s.gm_arena_bytes = bytes;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  s.hw_threads = hw == 0 ? 1 : int(hw);
  if (const char* v = std::getenv("RYX_HW_THREADS")) {
    // atoi gives 0 for text without a leading number, so the detected count stays.
    const int n = std::atoi(v);
    if (n > 0) s.hw_threads = n;
  }
  if (const char* v = std::getenv("RYX_SYNC")) s.sync = std::string(v) == "1";
  if (const char* v = std::getenv("RYX_ASAN_ARENAS")) s.asan_arenas = std::string(v) == "1";
  return s;
}

const Settings& settings() {
  static const Settings s = read_settings();
  return s;
}

}  // namespace ryx::rt

extern "C" size_t ryx_parse_bytes(const char* text) { return ryx::rt::parse_bytes(text); }
