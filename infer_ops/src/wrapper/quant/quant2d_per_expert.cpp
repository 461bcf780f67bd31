#include "kernels/quant/quant2d_per_expert.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/quant.h"
#include "ryxapi/copy.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/quant/quant2d_per_expert";
constexpr int kLaunchLine = 299;
constexpr int kLodCopyLine = 336;
// The offsets' bounds: a first offset of 0 or more, none decreasing, no
// count above the capacity in a padded layout, compact input within m, and
// compact rows of padded input within the m rows of a compact output.
constexpr int kFirstOffsetLine = 384;
constexpr int kDecreasingLine = 385;
constexpr int kCapacityLine = 386;
constexpr int kCompactInputLine = 387;
constexpr int kCompactOutputLine = 388;

// The offsets a call works with: the given ones (host memory), or those its
// layout implies.
std::vector<int64_t> effective_offsets(const int32_t* lod, int64_t experts, int64_t m,
                                       bool in_padded, int64_t capacity) {
  std::vector<int64_t> off(size_t(experts) + 1);
  for (int64_t e = 0; e <= experts; ++e) {
    if (lod != nullptr) off[size_t(e)] = lod[e];
    else if (in_padded) off[size_t(e)] = e * capacity;
    else off[size_t(e)] = e == experts ? m : e * (m / experts);
  }
  return off;
}

// The offsets drive the host's gather and scatter: each must keep them
// inside the buffers the regions validated.
int check_offsets(fw::Call& call, const std::vector<int64_t>& off, int64_t m, bool in_padded,
                  bool out_padded, int64_t capacity) {
  const int64_t experts = int64_t(off.size()) - 1;
  if (off[0] < 0) return call.fail(kFirstOffsetLine, fw::text(off[0]), ">=", "0");
  for (int64_t e = 0; e < experts; ++e) {
    const int64_t a = off[size_t(e)], b = off[size_t(e) + 1];
    if (b < a) return call.fail(kDecreasingLine, fw::text(b), ">=", fw::text(a));
    if ((in_padded || out_padded) && b - a > capacity)
      return call.fail(kCapacityLine, fw::text(b - a), "<=", fw::text(capacity));
  }
  const int64_t last = off[size_t(experts)];
  if (!in_padded && last > m) return call.fail(kCompactInputLine, fw::text(last), "<=", fw::text(m));
  if (in_padded && !out_padded && last > m)
    return call.fail(kCompactOutputLine, fw::text(last), "<=", fw::text(m));
  return SUCCESS;
}

template <typename T>
int cpu_wrapper(Context*, const T* x, const float* ep_max, const int32_t* ep_max_lod, int8_t* y,
                float* token_max_out, int64_t expert_num, int64_t m, int64_t n, bool in_padded,
                bool out_padded, int64_t capacity) {
  const std::vector<int64_t> off = effective_offsets(ep_max_lod, expert_num, m, in_padded, capacity);
  const int64_t rows = in_padded ? off[size_t(expert_num)] : m;  // compact rows C
  auto count = [&](int64_t e) { return off[size_t(e) + 1] - off[size_t(e)]; };
  // Padded input: the valid rows gathered into a zero-filled compact buffer.
  std::vector<T> gathered;
  const T* src = x;
  if (in_padded) {
    gathered.assign(size_t(rows * n), T(0.0f));
    for (int64_t e = 0; e < expert_num; ++e)
      for (int64_t j = 0; j < count(e); ++j)
        std::copy_n(x + (e * capacity + j) * n, n, gathered.data() + (off[size_t(e)] + j) * n);
    src = gathered.data();
  }
  std::vector<int8_t> codes;
  std::vector<float> maxima;
  int8_t* code_out = y;
  float* max_out = token_max_out;
  if (out_padded) {
    codes.assign(size_t(rows * n), 0);
    code_out = codes.data();
    maxima.assign(size_t(token_max_out != nullptr && rows > 0 ? rows : 0), 0.0f);
    max_out = token_max_out != nullptr && rows > 0 ? maxima.data() : nullptr;
  }
  for (int64_t i = 0; i < rows; ++i) {
    // The first offset above i that opens a non-empty expert; rows before
    // the first offset or from the last on take expert 0.
    int64_t expert = 0;
    for (int64_t j = 0; j <= expert_num; ++j) {
      if ((j == 0 && i < off[0]) ||
          (j > 0 && off[size_t(j)] != off[size_t(j) - 1] && i < off[size_t(j)])) {
        expert = std::clamp<int64_t>(j - 1, 0, expert_num - 1);
        break;
      }
    }
    const float s = ep_max[expert];
    if (max_out != nullptr) max_out[i] = s;
    for (int64_t k = 0; k < n; ++k)
      code_out[i * n + k] = __fp32_to_intx<signed char, 127>(float(src[i * n + k]), s);
  }
  if (out_padded) {
    std::fill_n(y, expert_num * capacity * n, int8_t(0));
    std::vector<float> padded(token_max_out != nullptr ? size_t(expert_num * capacity) : 0, 0.0f);
    for (int64_t e = 0; e < expert_num; ++e) {
      std::copy_n(codes.data() + off[size_t(e)] * n, count(e) * n, y + e * capacity * n);
      if (token_max_out != nullptr && rows > 0)
        std::copy_n(maxima.data() + off[size_t(e)], count(e), padded.data() + e * capacity);
    }
    std::copy(padded.begin(), padded.end(), token_max_out);
  }
  return SUCCESS;
}

template <typename T>
using Stub = int (*)(const T*, int8_t*, const float*, const int*, float*, long, long, long, bool,
                     bool, long);

// The kernel for the compact rows and the row length.
template <typename T>
Stub<T> choose(const Context* ctx, int64_t m, int64_t n) {
  using namespace ryx3;
  constexpr bool f32 = std::is_same_v<T, float>;
  constexpr int K1 = f32 ? 4 : 1, K2 = f32 ? 8 : 4, K3 = f32 ? 16 : 8, K4 = f32 ? 32 : 16;
  if (ctx->_ncluster > m) return __device_stub__infer_quant2d_smallm_per_ep<T>;
  if (n <= 1536 && m <= 1536) return __device_stub__infer_quant2d_midm_per_ep<T, 1536, K1>;
  if (n <= 1536) return __device_stub__infer_quant2d_bigm_per_ep<T, 1536, K1>;
  if (n <= 6144) return __device_stub__infer_quant2d_bigm_per_ep<T, 6144, K2>;
  if (n <= 12288) return __device_stub__infer_quant2d_bigm_per_ep<T, 12288, K3>;
  if (n <= 24576) return __device_stub__infer_quant2d_bigm_per_ep<T, 24576, K4>;
  return __device_stub__infer_quant2d_per_ep<T>;
}

// One launch for every output row: the kernels find each row's expert and
// position from the offsets themselves.
template <typename T>
int ryx3_wrapper(Context* ctx, const T* x, const float* ep_max, const int32_t* ep_max_lod,
                 int8_t* y, float* token_max_out, int64_t expert_num, int64_t m, int64_t n,
                 bool in_padded, bool out_padded, int64_t capacity) {
  const int64_t out_rows = out_padded ? expert_num * capacity : m;
  if (out_rows <= 0) return SUCCESS;
  const Stub<T> stub = choose<T>(ctx, m, n);
  return fw::launch(ctx, kFile, kLaunchLine, ctx->_ncluster, 64, [&] {
    return stub(x, y, ep_max, ep_max_lod, token_max_out, expert_num, m, n, in_padded, out_padded,
                capacity);
  });
}

}  // namespace

template <typename T>
int quant2d_per_expert(Context* ctx, const T* x, const float* ep_max, const int32_t* ep_max_lod,
                       signed char* y, float* token_max_out, int64_t expert_num, int64_t m,
                       int64_t n, bool in_padded, bool out_padded, int64_t capacity) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("quant2d_per_expert", x, ep_max, y, token_max_out, ep_max_lod, expert_num, n,
                in_padded, out_padded, capacity, fw::l3_size);
  if (expert_num <= 0) return call.fail(325, fw::text(expert_num), ">", "0");
  if (n <= 0) return call.fail(326, fw::text(n), ">", "0");
  int64_t lod_entries;
  if (__builtin_add_overflow(expert_num, 1, &lod_entries)) return call.invalid_shape(335, {expert_num});
  if (capacity == 0 && (in_padded || out_padded)) {
    // The capacity is the largest expert's row count (1 when all are empty),
    // read from the offsets on the host; on a device once the stream is idle.
    if (int s = call.in<int32_t>("ep_max_lod", ep_max_lod, lod_entries, 335)) return s;
    // A host copy the process cannot hold ends the call with a report.
    if (int s = fw::guarded(ctx, kFile, 335, [&] {
          std::vector<int32_t> lod(static_cast<size_t>(lod_entries));
          if (ctx->_dev.type_ == CPU) {
            std::copy_n(ep_max_lod, lod_entries, lod.data());
          } else if (const int st = do_device2host(ctx, ep_max_lod, lod.data(),
                                                   lod_entries * int64_t(sizeof(int32_t)))) {
            call.fail(kLodCopyLine, fw::text(st), "==", "SUCCESS");
            return st;
          }
          int64_t largest = 0;
          for (int64_t e = 0; e < expert_num; ++e)
            largest = std::max(largest, int64_t(lod[size_t(e) + 1]) - lod[size_t(e)]);
          capacity = largest == 0 ? 1 : largest;
          return 0;
        }))
      return s;
  }
  if (in_padded && capacity <= 0) return call.fail(349, fw::text(capacity), ">", "0");
  int64_t padded_rows = 0;
  if ((in_padded || out_padded) && __builtin_mul_overflow(expert_num, capacity, &padded_rows))
    return call.invalid_shape(366, {expert_num, capacity, n});
  // A row count of 0 is validated as one row.
  auto validated = [](int64_t rows) { return rows == 0 ? int64_t(1) : rows; };
  const int64_t in_rows = validated(in_padded ? padded_rows : m);
  const int64_t out_rows = validated(out_padded ? padded_rows : m);
  if (int s = call.in<T>("x", x, fw::region_count({in_rows, n}), 366)) return s;
  if (int s = call.in<float>("ep_max", ep_max, expert_num, 370)) return s;
  if (int s = call.out<signed char>("y", y, fw::region_count({out_rows, n}), 371)) return s;
  if (ep_max_lod != nullptr)
    if (int s = call.in<int32_t>("ep_max_lod", ep_max_lod, lod_entries, 373)) return s;
  if (token_max_out != nullptr)
    if (int s = call.out<float>("token_max_out", token_max_out, out_rows, 381)) return s;
  // Offsets the layout implies are known here; given ones are checked where
  // they are read: by the host path before it writes, by the kernels on the
  // device.
  if (ep_max_lod == nullptr)
    if (int s = fw::guarded(ctx, kFile, 391, [&] {
          return check_offsets(call, effective_offsets(nullptr, expert_num, m, in_padded, capacity),
                               m, in_padded, out_padded, capacity);
        }))
      return s;
  return call.dispatch(
      391,
      [&] {
        if (ep_max_lod != nullptr)
          if (int s = check_offsets(call, effective_offsets(ep_max_lod, expert_num, m, in_padded, capacity),
                                    m, in_padded, out_padded, capacity))
            return s;
        return cpu_wrapper(ctx, x, ep_max, ep_max_lod, y, token_max_out, expert_num, m, n,
                           in_padded, out_padded, capacity);
      },
      [&] {
        return ryx3_wrapper(ctx, x, ep_max, ep_max_lod, y, token_max_out, expert_num, m, n,
                            in_padded, out_padded, capacity);
      });
}

#define INFER_OPS_QUANT2D_PER_EXPERT(T)                                                       \
  template INFER_OPS_EXPORT int quant2d_per_expert<T>(Context*, const T*, const float*,       \
                                                      const int32_t*, signed char*, float*,   \
                                                      int64_t, int64_t, int64_t, bool, bool, \
                                                      int64_t);
INFER_OPS_QUANT2D_PER_EXPERT(float16)
INFER_OPS_QUANT2D_PER_EXPERT(float)
INFER_OPS_QUANT2D_PER_EXPERT(bfloat16)

}  // namespace infer_ops
