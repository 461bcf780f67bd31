// The library's side of the rows that torch_rows.py reads against PyTorch:
// sequence_unpad, constant, the float casts and add at sizes far beyond the
// caches, each on preallocated device buffers, timed as the best of several
// calls (each waited for). Prints one line per row: its name, the bytes it
// reads and writes, and the best seconds per call. With --lengths it prints
// the unpad row's sequence lengths instead, so both sides move the same rows.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "common/bench_support.h"
#include "infer_ops/add.h"
#include "infer_ops/basic.h"
#include "infer_ops/cast.h"
#include "infer_ops/sequence.h"

namespace {

using bench_support::device;
using bench_support::DeviceBuf;
using bench_support::seconds_of;
using bench_support::wait_ok;

constexpr int64_t kBatch = 64, kMaxLen = 1024, kDim = 512;
constexpr int64_t kN = int64_t(1) << 26;  // elements of the flat rows

// A quarter of the sequences empty, one full, the rest of seeded lengths.
std::vector<int> lengths() {
  std::vector<int> len(kBatch);
  uint64_t s = 88172645463325252ull;
  for (int64_t b = 0; b < kBatch; ++b) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    len[size_t(b)] = s % 4 == 0 ? 0 : int((s >> 8) % uint64_t(kMaxLen + 1));
  }
  len[kBatch / 2] = int(kMaxLen);
  return len;
}

double best_of(int calls, const std::function<void()>& f) {
  auto& ctx = device();
  f();
  wait_ok(ctx);
  double best = 1e30;
  for (int i = 0; i < calls; ++i)
    best = std::min(best, seconds_of([&] {
                      f();
                      wait_ok(ctx);
                    }));
  return best;
}

void row(const char* name, double bytes, double seconds) {
  std::printf("%s %.0f %.9f\n", name, bytes, seconds);
  std::fflush(stdout);
}

void check(int status) {
  if (status != 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> len = lengths();
  if (argc > 1 && std::strcmp(argv[1], "--lengths") == 0) {
    for (int l : len) std::printf("%d\n", l);
    return 0;
  }
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto& ctx = device();
  {
    std::vector<int> lod(size_t(kBatch) + 1, 0);
    for (int64_t b = 0; b < kBatch; ++b) lod[size_t(b) + 1] = lod[size_t(b)] + len[size_t(b)];
    const int64_t rows = lod.back();
    DeviceBuf<float> x(size_t(kBatch * kMaxLen * kDim), 1), y{size_t(rows * kDim)};
    DeviceBuf<int> dlod(lod.size());
    if (ryx_memcpy(dlod.get(), lod.data(), lod.size() * sizeof(int), RYX_HOST_TO_DEVICE) != 0)
      std::abort();
    row("sequence_unpad<float,int>", 2.0 * double(rows * kDim) * 4, best_of(calls, [&] {
          check(infer_ops::sequence_unpad<float, int>(&ctx, x.get(), y.get(), dlod.get(), kBatch,
                                                     kMaxLen, kDim, false));
        }));
  }
  {
    DeviceBuf<float> y{size_t(kN)};
    row("constant<float>", double(kN) * 4,
        best_of(calls, [&] { check(infer_ops::constant<float>(&ctx, y.get(), kN, 1.5f)); }));
  }
  {
    DeviceBuf<float> f(size_t(kN), 1);
    DeviceBuf<bfloat16> b(size_t(kN), 2);
    DeviceBuf<float16> h(size_t(kN), 3);
    row("cast<float,bfloat16>", double(kN) * 6, best_of(calls, [&] {
          check(infer_ops::cast<float, bfloat16>(&ctx, f.get(), b.get(), kN));
        }));
    row("cast<float,float16>", double(kN) * 6, best_of(calls, [&] {
          check(infer_ops::cast<float, float16>(&ctx, f.get(), h.get(), kN));
        }));
    row("cast<bfloat16,float>", double(kN) * 6, best_of(calls, [&] {
          check(infer_ops::cast<bfloat16, float>(&ctx, b.get(), f.get(), kN));
        }));
    row("cast<float16,float>", double(kN) * 6, best_of(calls, [&] {
          check(infer_ops::cast<float16, float>(&ctx, h.get(), f.get(), kN));
        }));
  }
  {
    DeviceBuf<float> x(size_t(kN), 1), y(size_t(kN), 2), z{size_t(kN)};
    row("add<float>", double(kN) * 12, best_of(calls, [&] {
          check(infer_ops::add<float>(&ctx, x.get(), y.get(), z.get(), 1, kN, false));
        }));
  }
  {
    DeviceBuf<bfloat16> x(size_t(kN), 1), y(size_t(kN), 2), z{size_t(kN)};
    row("add<bfloat16>", double(kN) * 6, best_of(calls, [&] {
          check(infer_ops::add<bfloat16>(&ctx, x.get(), y.get(), z.get(), 1, kN, false));
        }));
  }
  return 0;
}
