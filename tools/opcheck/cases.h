// The shared table of operator cases. Each operator family registers its cases
// once, from its own directory; the device-versus-host tests and the opcheck
// report both run them: the same seeded inputs go through a CPU context (with
// the device's numerics) and a simulated RYX3 context, and the outputs must
// agree bit for bit or within the case's stated tolerance.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace opcheck {

using quarn::ryx::api::Context;

enum class Elem { F32, F16, BF16, F64, I8, I16, I32, I64, U8, Bool };

template <class T>
constexpr Elem elem_of() {
  if constexpr (std::is_same_v<T, float>) return Elem::F32;
  else if constexpr (std::is_same_v<T, float16>) return Elem::F16;
  else if constexpr (std::is_same_v<T, bfloat16>) return Elem::BF16;
  else if constexpr (std::is_same_v<T, double>) return Elem::F64;
  else if constexpr (std::is_same_v<T, signed char>) return Elem::I8;
  else if constexpr (std::is_same_v<T, short>) return Elem::I16;
  else if constexpr (std::is_same_v<T, int>) return Elem::I32;
  else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) return Elem::I64;
  else if constexpr (std::is_same_v<T, unsigned char>) return Elem::U8;
  else if constexpr (std::is_same_v<T, bool>) return Elem::Bool;
  else static_assert(sizeof(T) == 0, "no element kind for this type");
}

size_t elem_size(Elem e);

struct Buffer {
  Elem elem;
  size_t count;
  std::vector<unsigned char> bytes;  // inputs: the data; outputs: the contents before the call
};

// The buffers of one case. Outputs start filled with a marker pattern, so a
// path that writes where it should not disagrees with one that does not.
struct CaseData {
  std::vector<Buffer> in;
  std::vector<Buffer> out;

  template <class T>
  std::span<T> add_in(size_t n) {
    in.push_back({elem_of<T>(), n, std::vector<unsigned char>(n * sizeof(T))});
    return {reinterpret_cast<T*>(in.back().bytes.data()), n};
  }
  template <class T>
  std::span<T> add_out(size_t n, unsigned char marker = 0xA5) {
    out.push_back({elem_of<T>(), n, std::vector<unsigned char>(n * sizeof(T), marker)});
    return {reinterpret_cast<T*>(out.back().bytes.data()), n};
  }
};

// How far a device output may lie from the host's; all zero means bit for bit.
// A floating element agrees when both are NaN (under any bound, or with
// nan_payloads alone: their signs and payloads are free), or both are finite
// and either |d - h| <= atol + rtol * |h| or they are at most `ulps`
// representable values of their type apart; an infinity must match exactly.
// An integer element agrees when |d - h| <= steps.
struct Tolerance {
  double atol = 0;
  double rtol = 0;
  int ulps = 0;
  long steps = 0;
  bool nan_payloads = false;
  bool exact() const {
    return atol == 0 && rtol == 0 && ulps == 0 && steps == 0 && !nan_payloads;
  }
};

using Pointers = std::vector<void*>;

struct Case {
  std::string op{};     // operator name, e.g. "cast"
  std::string types{};  // e.g. "float->float16"
  std::string size{};   // e.g. "n=4096"
  bool perf = false;    // a large size, run by opcheck --perf only
  Tolerance tol{};                // every output's bound, unless out_tol gives one
  std::vector<Tolerance> out_tol{};  // per output, in the order make adds them
  std::function<void(std::mt19937_64&, CaseData&)> make{};
  // Runs the operator on the context; `in` and `out` hold the buffers' addresses
  // in that context's memory.
  std::function<int(Context*, const Pointers& in, const Pointers& out)> run{};
  // Optional: adjusts both contexts before the run (cluster counts and such).
  std::function<void(Context*)> configure{};
  // Bytes moved by one call; negative: the sum of every buffer.
  double bytes = -1;
  // Only compared, never timed (cases whose outputs are not device throughput).
  bool untimed = false;
  // The operator family, from the folder of the source that registers the
  // case (set by add).
  std::string family{};
};

void add(Case c);
const std::vector<Case>& all();
std::string label(const Case& c);

// While it lives, the cases added belong to the family of the source file
// `file`: the folder under src/wrapper/ for valtra's operators, "ryxapi" for
// the operator-API library's tensor operators, else the folder's own name.
class Registering {
 public:
  explicit Registering(const char* file);
  ~Registering();
  Registering(const Registering&) = delete;
  Registering& operator=(const Registering&) = delete;
};

// Registers a family's cases at load time: OPCHECK_CASES(cast) { opcheck::add(...); }
#define OPCHECK_CASES(name)                                              \
  static void opcheck_cases_##name();                                    \
  [[maybe_unused]] static const bool opcheck_registered_##name =         \
      (opcheck::Registering(__FILE__), opcheck_cases_##name(), true);    \
  static void opcheck_cases_##name()

// The largest difference seen in one output, over the elements that differ.
struct Difference {
  Elem elem = Elem::U8;
  long elements = 0;   // elements whose bytes differ
  long nans = 0;       // of which NaN on both paths
  double largest = 0;  // largest |d - h| of those with finite values on both paths
  long ulps = 0;       // floating outputs: the largest distance in values of the type
};

struct Outcome {
  bool ok = false;
  std::string why;
  int host_status = -1;
  int device_status = -1;
  std::vector<Difference> diffs;  // one per output compared
  bool identical() const;         // every output bit for bit
};

// The outputs' largest differences as one line ("out1 1 ulp (0.00098), out2
// NaN payloads, ..."), empty when every output agreed bit for bit.
std::string largest_differences(const Outcome& o);

// Runs the case on both paths and compares.
Outcome check(const Case& c, uint64_t seed);

// The bytes one call of the case reads and writes: c.bytes, or the sum of its
// buffers.
double traffic_bytes(const Case& c, uint64_t seed);

// A device call's time beside the device copy that moves as many bytes.
struct Timing {
  double seconds = -1;  // per call in the better of two passes of at least min_seconds each;
                        // negative: not measured
  double copy_rate = 0;  // read + write bytes per second of the better of two copy passes
};

// Times the case's device calls, with a device copy of half of `bytes` (so
// that it reads and writes `bytes` in all) on the same context: copy, case,
// copy, case, each side keeping its better pass.
Timing time_device(const Case& c, uint64_t seed, double min_seconds, double bytes);

// Seeded values of T with the awkward ones mixed in: NaN, infinities, signed
// zeros, subnormals and the extremes of the type.
template <class T>
void fill_random(std::span<T> v, std::mt19937_64& rng, double lo = -4, double hi = 4,
                 bool awkward = true) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::uniform_int_distribution<int> pick(0, 63);
  for (T& x : v) {
    const int k = awkward ? pick(rng) : 63;
    if constexpr (std::is_same_v<T, bool>) {
      x = (rng() & 1) != 0;
    } else if constexpr (std::is_integral_v<T>) {
      // Bounds beyond T's range take T's limits (converting such a double back
      // to an integer would be undefined).
      constexpr long long tmin = std::numeric_limits<T>::min();
      constexpr long long tmax = (long long)std::numeric_limits<T>::max();
      const long long a = lo <= double(tmin) ? tmin : (long long)lo;
      const long long b = hi >= double(tmax) ? tmax : (long long)hi;
      std::uniform_int_distribution<long long> ui(std::min(a, b), std::max(a, b));
      if (k == 0) x = std::numeric_limits<T>::min();
      else if (k == 1) x = std::numeric_limits<T>::max();
      else if (k == 2) x = 0;
      else x = T(ui(rng));
    } else {
      double d = u(rng);
      switch (k) {
        case 0: d = std::numeric_limits<double>::quiet_NaN(); break;
        case 1: d = std::numeric_limits<double>::infinity(); break;
        case 2: d = -std::numeric_limits<double>::infinity(); break;
        case 3: d = 0.0; break;
        case 4: d = -0.0; break;
        case 5: d = 1e-40; break;   // a float subnormal
        case 6: d = -3e-6; break;   // a half subnormal
        case 7: d = 1e30; break;
        default: break;
      }
      if constexpr (std::is_same_v<T, double>) x = d;
      else x = T(float(d));
    }
  }
}

}  // namespace opcheck
