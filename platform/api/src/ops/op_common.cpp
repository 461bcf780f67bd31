/*
 * Turns raw operator arguments into checked values, passes work to the context's stream and splits
 * loops over threads. The checks log their own failure at the caller's file and line and return
 * false, so a caller only has to stop. The stream functions log the runtime's status but return
 * RUNTIME_ERROR in its place.
 */
#include "op_common.h"

#include <algorithm>
#include <string>

namespace quarn::ryx::api::ops {

bool read_shape(Context* ctx, const char* file, int line, const std::vector<int64_t>& v, Shape* s) {
  // The rank is tested before anything is copied, since dim holds only kMaxRank entries. An empty
  // list passes with numel 1, and {3,0,4} passes with numel 0.
  bool ok = v.size() <= size_t(kMaxRank);
  int64_t numel = 1;
  for (size_t i = 0; ok && i < v.size(); ++i)
    ok = v[i] >= 0 && !__builtin_mul_overflow(numel, v[i], &numel);
  if (!ok || !valid_count(numel)) {
    _log_invalid_shape(ctx, file, line, std::vector<long>(v.begin(), v.end()));
    return false;
  }
  // Written only once every check has passed, so a refused shape leaves *s as it was.
  s->rank = int(v.size());
  std::copy(v.begin(), v.end(), s->dim);
  s->numel = numel;
  return true;
}

bool count_of(Context* ctx, const char* file, int line, std::initializer_list<int64_t> sizes,
              int64_t* n) {
  bool ok = true;
  int64_t p = 1;
  // The && chain stops multiplying at the first bad size or overflow.
  for (int64_t v : sizes) ok = ok && v >= 0 && !__builtin_mul_overflow(p, v, &p);
  if (!ok || !valid_count(p)) {
    _log_invalid_shape(ctx, file, line, std::vector<long>(sizes.begin(), sizes.end()));
    return false;
  }
  *n = p;
  return true;
}

// With rank 4, -1 becomes 3 and -4 becomes 0, while 4 and -5 are refused. Rank 0 refuses every
// axis.
bool read_axis(Context* ctx, const char* file, int line, int64_t axis, int rank, int* out) {
  if (axis >= rank) {
    report_compare(ctx, file, line, axis, "<", rank);
    return false;
  }
  if (axis < -int64_t(rank)) {
    report_compare(ctx, file, line, axis, ">=", -int64_t(rank));
    return false;
  }
  *out = int(axis < 0 ? axis + rank : axis);
  return true;
}

bool present(Context* ctx, const char* file, int line, const void* p, const char* name) {
  if (p != nullptr) return true;
  _log_compare_fail(ctx, file, line, name, "!=", "nullptr");
  return false;
}

void report_compare(Context* ctx, const char* file, int line, int64_t lhs, const char* op,
                    int64_t rhs) {
  _log_compare_fail(ctx, file, line, std::to_string(lhs), op, std::to_string(rhs));
}

int drain_stream(Context* ctx, const char* file, int line) {
  // No stream means nothing to wait for, whereas queue_task treats it as an error.
  if (ctx->ryx_stream == nullptr) return 0;
  if (const int s = ryx_wait(ctx->ryx_stream)) {
    _log_kernel_fail(ctx, file, line, s);
    return RUNTIME_ERROR;
  }
  return 0;
}

int queue_task(Context* ctx, const char* file, int line, std::function<int()> task) {
  // The stream runs it under the default floating-point modes.
  const int s = ctx->ryx_stream == nullptr
                    ? int(RYX_ERROR_INVALID_VALUE)
                    : ::ryx::enqueue_any_thread(ctx->ryx_stream, std::move(task));
  if (s != 0) {
    _log_kernel_fail(ctx, file, line, s);
    return RUNTIME_ERROR;
  }
  return 0;
}

void parallel_blocks(int64_t total, int64_t grain, const std::function<void(int64_t, int64_t)>& fn,
                     int64_t align, bool long_blocks) {
  if (total <= 0) return;
  // A few blocks per thread even out uneven progress.
  const int64_t threads = std::max(1, ryx_hw_threads());
  // With total 100000, grain 1000, align 64 and 8 threads, 3125 rounds up to 3136, giving 32
  // blocks, the last of 2784.
  int64_t block = std::max<int64_t>(grain, (total + 4 * threads - 1) / (4 * threads));
  block = (block + align - 1) / align * align;
  const int64_t count = (total + block - 1) / block;
  if (count == 1) {
    fn(0, total);
    return;
  }
  if (long_blocks) {
    // Index 0 only holds the caller until the blocks are shared: run as the
    // first of them, a block would run alone while every other thread waits.
    ::ryx::parallel_for(count + 1, [&](int64_t i) {
      // Block numbers shift by one here, so index 1 runs block 0.
      if (i == 0) ::ryx::hold_alone_phase();
      else fn((i - 1) * block, std::min(total, i * block));
    });
    return;
  }
  ::ryx::parallel_for(count, [&](int64_t i) { fn(i * block, std::min(total, (i + 1) * block)); });
}

}  // namespace quarn::ryx::api::ops
