// The failure primitives of the block library: every broken precondition and
// every failed step of a block throws through check; failed collectives throw
// through check_vocl with the collective library's result name.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quarn::ryx::dmtblock {

// The text after the last '/', or the whole path when it has none.
inline std::string check_base_name(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Returns when `ret` is non-zero (the condition holds); throws otherwise.
// Call sites pass their own __FILE__ and __LINE__.
inline void check(int ret, const std::string& file, int line_num) {
  if (ret != 0) return;
  throw std::runtime_error("[dmt_block_ERROR] return non-zero in file: " + check_base_name(file) +
                           " line: " + std::to_string(line_num));
}
// The same for a file name given as __FILE__ gives it: the text is made only
// when the check fails (a block checks a dozen conditions per call, and a
// path made into a string each time cost a decoding step's small blocks
// about a microsecond).
inline void check(int ret, const char* file, int line_num) {
  if (ret != 0) return;
  check(ret, std::string(file), line_num);
}

inline std::string voclRetToString(int ret) {
  switch (ret) {
    case 1: return "RYXCL_RUNTIME_ERROR";
    case 2: return "RYXCL_SYSTEM_ERROR";
    case 3: return "RYXCL_INTERNAL_ERROR";
    case 4: return "RYXCL_INVALID_ARGUMENT";
    default: return "UNKNOWN VOCL ERROR";
  }
}

// Returns when the collective's result `ret` is 0; throws otherwise.
inline void check_vocl(int ret, const std::string& file, int32_t line_num) {
  if (ret == 0) return;
  throw std::runtime_error("[" + voclRetToString(ret) + "] return non-zero error in file: " +
                           check_base_name(file) + ": " + std::to_string(line_num));
}

}  // namespace quarn::ryx::dmtblock
