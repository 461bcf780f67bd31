// Cases of the operator-API element-wise arithmetic for the device-versus-host
// comparison and opcheck.
#include <string>
#include <vector>

#include "cases.h"
#include "framework/elem_types.h"
#include "ops_cases.h"
#include "ryxapi/tensor_ops.h"

namespace {

using namespace opcheck;
namespace api = quarn::ryx::api;
using ops_cases::Dims;
using ops_cases::numel;
using ops_cases::text;

// Builds one case of add or mul over two equal-length random arrays. The lambdas leave inside the
// case handed to add(), so they capture n and mul by value rather than refer to this call's
// parameters.
template <class T>
void flat_case(bool mul, int64_t n, bool perf) {
  Case c{.op = mul ? "api::mul" : "api::add",
         .types = infer_ops::fw::type_name<T>(),
         .size = "n=" + std::to_string(n),
         .perf = perf};
  c.make = [n](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(n)), rng);
    fill_random(d.add_in<T>(size_t(n)), rng);
    d.add_out<T>(size_t(n));
  };
  // The indices follow the order of the add_in and add_out calls in make: first operand, second
  // operand, result.
  c.run = [n, mul](Context* ctx, const Pointers& in, const Pointers& out) {
    const auto* x = static_cast<const T*>(in[0]);
    const auto* y = static_cast<const T*>(in[1]);
    auto* z = static_cast<T*>(out[0]);
    return mul ? api::mul<T>(ctx, x, y, z, n) : api::add<T>(ctx, x, y, z, n);
  };
  add(std::move(c));
}

enum class Bop { kMul, kAdd, kDiv };

// As a non-template, this overload wins over the template below when the tag is a float. Whatever
// is not kMul goes to broadcast_add, so float cases may use only kMul and kAdd.
int broadcast_call(Bop op, Context* ctx, const void* x, const void* y, void* z, const Dims& xs,
                   const Dims& ys, float) {
  if (op == Bop::kMul)
    return api::broadcast_mul<float>(ctx, static_cast<const float*>(x),
                                     static_cast<const float*>(y), static_cast<float*>(z), xs, ys);
  return api::broadcast_add<float>(ctx, static_cast<const float*>(x), static_cast<const float*>(y),
                                   static_cast<float*>(z), xs, ys);
}
// Here whatever is not kMul divides, so the 2-byte types are given only kMul and kDiv. The unnamed
// last argument only selects T.
template <class T>
int broadcast_call(Bop op, Context* ctx, const void* x, const void* y, void* z, const Dims& xs,
                   const Dims& ys, T) {
  if (op == Bop::kMul)
    return api::broadcast_mul<T>(ctx, static_cast<const T*>(x), static_cast<const T*>(y),
                                 static_cast<T*>(z), xs, ys);
  return api::broadcast_div<T>(ctx, static_cast<const T*>(x), static_cast<const T*>(y),
                               static_cast<T*>(z), xs, ys);
}

// In-place forms: 'x' writes over x, 'y' over y (the full-shape operand).
template <class T>
void broadcast_case(Bop op, const Dims& xs, const Dims& ys, char in_place = 0, bool perf = false) {
  const char* name = op == Bop::kMul   ? "api::broadcast_mul"
                     : op == Bop::kAdd ? "api::broadcast_add"
                                       : "api::broadcast_div";
  Case c{.op = name,
         .types = infer_ops::fw::type_name<T>(),
         .size = "x=" + text(xs) + " y=" + text(ys) +
                 (in_place ? std::string(" z=") + in_place : std::string()),
         .perf = perf};
  // An in-place operand lives in the output buffer of nz elements, so its own count must equal nz:
  // {64, 300} with {1, 300} gives 19200 for both x and z.
  const int64_t nx = numel(xs), ny = numel(ys), nz = ops_cases::broadcast_numel(xs, ys);
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    // The operand overwritten in place is an output that starts with data.
    if (in_place != 'x') fill_random(d.add_in<T>(size_t(nx)), rng);
    if (in_place != 'y') fill_random(d.add_in<T>(size_t(ny)), rng);
    if (in_place)
      fill_random(d.add_out<T>(size_t(nz)), rng);
    else
      d.add_out<T>(size_t(nz));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const void* x = in_place == 'x' ? out[0] : in[0];
    // With x in place only y was added as an input, so y moves from in[1] to in[0].
    const void* y = in_place == 'y' ? out[0] : in[in_place == 'x' ? 0 : 1];
    return broadcast_call(op, ctx, x, y, out[0], xs, ys, T());
  };
  // In place, the full operand is read and written.
  if (in_place) c.bytes = double((in_place == 'x' ? ny : nx) + 2 * nz) * sizeof(T);
  add(std::move(c));
}

template <class T>
void broadcast_table(Bop op) {
  // Row, column, scalar, rank-1 y, both broadcast, a middle dimension, a
  // broadcast x, an empty one, and the two in-place forms.
  broadcast_case<T>(op, {37, 129}, {1, 129});
  broadcast_case<T>(op, {37, 129}, {37, 1});
  broadcast_case<T>(op, {37, 129}, {1});
  broadcast_case<T>(op, {37, 129}, {129});
  // Neither operand has the result's shape: 37 and 129 elements give 4773.
  broadcast_case<T>(op, {37, 1}, {1, 129});
  broadcast_case<T>(op, {5, 7, 33}, {5, 1, 33});
  broadcast_case<T>(op, {1, 7, 1}, {4, 7, 65});
  // x and z hold no elements while y still has 5, which checks that a zero dimension passes
  // through.
  broadcast_case<T>(op, {3, 0, 5}, {1, 5});
  broadcast_case<T>(op, {64, 300}, {1, 300}, 'x');
  broadcast_case<T>(op, {1, 300}, {64, 300}, 'y');
  // Shapes align from the last dimension, so y counts as {1, 3, 1, 5, 1}. Kept and repeated
  // dimensions alternate, and 15 elements of y serve 720 results.
  broadcast_case<T>(op, {2, 3, 4, 5, 6}, {3, 1, 5, 1});
}

// 2-byte outputs of 8 MiB or more are written past the caches: rows of 1027
// elements start off a line, a row broadcast and a column broadcast in
// place, and a flat count ending in a partial vector.
template <class T>
void streamed_cases() {
  // 4099 * 1027 elements of 2 bytes are 8419346 bytes, just above 8 MiB (8388608). A row takes
  // 2054 bytes, so each one starts 6 bytes further into a 64-byte line than the row before.
  broadcast_case<T>(Bop::kMul, {1, 1027}, {4099, 1027});
  broadcast_case<T>(Bop::kDiv, {4099, 1027}, {4099, 1}, 'x');
  // 2^22 elements fill exactly 8 MiB, and the extra 13 are fewer than one 16-lane vector.
  flat_case<T>(false, (int64_t(1) << 22) + 13, false);
}

}  // namespace

OPCHECK_CASES(api_elementwise) {
  // Divided by 16 or 32 these counts leave 1, 4, 1 and 3, so each ends in a partial vector.
  for (int64_t n : {1, 100, 16385, 100003}) {
    for (bool mul : {false, true}) {
      flat_case<float>(mul, n, false);
      flat_case<float16>(mul, n, false);
      flat_case<bfloat16>(mul, n, false);
    }
  }
  broadcast_table<float>(Bop::kMul);
  broadcast_table<float16>(Bop::kMul);
  broadcast_table<bfloat16>(Bop::kMul);
  broadcast_table<float>(Bop::kAdd);
  broadcast_table<float16>(Bop::kDiv);
  broadcast_table<bfloat16>(Bop::kDiv);
  streamed_cases<float16>();
  streamed_cases<bfloat16>();

  for (bool mul : {false, true}) {
    // The timed flat sizes give 128 MiB per array for each type: 2^25 floats or 2^26 2-byte
    // elements.
    flat_case<float>(mul, 4096 * 8192, true);
    flat_case<float16>(mul, 16384 * 4096, true);
    flat_case<bfloat16>(mul, 16384 * 4096, true);
  }
  broadcast_case<float>(Bop::kMul, {4096, 8192}, {1, 8192}, 'x', true);
  broadcast_case<float16>(Bop::kMul, {1, 4096}, {16384, 4096}, 'y', true);
  broadcast_case<bfloat16>(Bop::kMul, {1, 4096}, {16384, 4096}, 'y', true);
  broadcast_case<float>(Bop::kAdd, {4096, 8192}, {8192}, 'x', true);
  // The column divisor supplies one value for each row of 4096, whereas the row operands above are
  // reread for every row.
  broadcast_case<float16>(Bop::kDiv, {16384, 4096}, {16384, 1}, 'x', true);
  broadcast_case<bfloat16>(Bop::kDiv, {16384, 4096}, {16384, 1}, 'x', true);
}
