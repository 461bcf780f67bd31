#include "op_common.h"

#include <xmmintrin.h>

#include <algorithm>
#include <string>

namespace quarn::ryx::api::ops {

bool read_shape(Context* ctx, const char* file, int line, const std::vector<int64_t>& v, Shape* s) {
  bool ok = v.size() <= size_t(kMaxRank);
  int64_t numel = 1;
  for (size_t i = 0; ok && i < v.size(); ++i)
    ok = v[i] >= 0 && !__builtin_mul_overflow(numel, v[i], &numel);
  if (!ok || !valid_count(numel)) {
    _log_invalid_shape(ctx, file, line, std::vector<long>(v.begin(), v.end()));
    return false;
  }
  s->rank = int(v.size());
  std::copy(v.begin(), v.end(), s->dim);
  s->numel = numel;
  return true;
}

bool count_of(Context* ctx, const char* file, int line, std::initializer_list<int64_t> sizes,
              int64_t* n) {
  bool ok = true;
  int64_t p = 1;
  for (int64_t v : sizes) ok = ok && v >= 0 && !__builtin_mul_overflow(p, v, &p);
  if (!ok || !valid_count(p)) {
    _log_invalid_shape(ctx, file, line, std::vector<long>(sizes.begin(), sizes.end()));
    return false;
  }
  *n = p;
  return true;
}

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
  if (ctx->ryx_stream == nullptr) return 0;
  if (const int s = ryx_wait(ctx->ryx_stream)) {
    _log_kernel_fail(ctx, file, line, s);
    return RUNTIME_ERROR;
  }
  return 0;
}

namespace {

// The control bits of MXCSR (rounding, flush to zero, denormals are zero,
// exception masks) and their default: round to nearest, subnormals kept,
// every exception masked.
constexpr unsigned kMxcsrControl = 0xFFC0u;
constexpr unsigned kMxcsrDefault = 0x1F80u;

// Holds the default floating-point environment on this thread for its scope
// and gives the thread back its own after. Nearly always the thread has the
// default already, and that costs one read of the register.
class DefaultFpEnv {
 public:
  DefaultFpEnv() : saved_(_mm_getcsr()) {
    if ((saved_ & kMxcsrControl) != kMxcsrDefault)
      _mm_setcsr((saved_ & ~kMxcsrControl) | kMxcsrDefault);
  }
  ~DefaultFpEnv() {
    if ((saved_ & kMxcsrControl) != kMxcsrDefault) _mm_setcsr(saved_);
  }
  DefaultFpEnv(const DefaultFpEnv&) = delete;
  DefaultFpEnv& operator=(const DefaultFpEnv&) = delete;

 private:
  unsigned saved_;
};

}  // namespace

int queue(Context* ctx, const char* file, int line, std::function<int()> work) {
  // noexcept: device work that throws ends the process on whichever thread
  // runs it, as on the worker, rather than unwinding into a waiter's wait
  // and leaving the stream marked as running a task.
  auto task = [work = std::move(work)]() noexcept {
    const DefaultFpEnv env;
    return work();
  };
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
                     int64_t align) {
  if (total <= 0) return;
  // A few blocks per thread even out uneven progress.
  const int64_t threads = std::max(1, ryx_hw_threads());
  int64_t block = std::max<int64_t>(grain, (total + 4 * threads - 1) / (4 * threads));
  block = (block + align - 1) / align * align;
  const int64_t count = (total + block - 1) / block;
  if (count == 1) {
    fn(0, total);
    return;
  }
  ::ryx::parallel_for(count, [&](int64_t i) {
    const DefaultFpEnv env;  // a kernel thread keeps the modes it was started with
    fn(i * block, std::min(total, (i + 1) * block));
  });
}

}  // namespace quarn::ryx::api::ops
