// A oneDNN product before any benchmark is timed. Without it, the benchmark
// that makes the process's first oneDNN product, whichever side of the table
// it is on, runs several times slower than the same product timed later (the
// first 16 x 4096 x 4096 float row: 37-51 ms against 5-7 ms on six cores), and
// its share in the table says nothing about either side.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include "ryx_onednn/onednn.h"

namespace gemm_bench_support {

inline void warm_up_onednn() {
  using dnnl::memory;
  namespace onednn = quarn::ryx::onednn;
  onednn::use_threads(onednn::default_threads());
  const int64_t m = 64, n = 256, k = 256;
  std::vector<float> x(size_t(m * k), 0.5f), w(size_t(n * k), 0.25f), y(size_t(m * n));
  const auto f32 = memory::data_type::f32;
  const memory::desc xd({m, k}, f32, {k, 1}), wd({k, n}, f32, {1, k}), yd({m, n}, f32, {n, 1});
  dnnl::matmul mm(dnnl::matmul::primitive_desc(dnnl::matmul::desc(xd, wd, yd), onednn::engine()));
  dnnl::stream& s = onednn::stream();
  mm.execute(s, {{DNNL_ARG_SRC, onednn::wrap(xd, x.data())},
                 {DNNL_ARG_WEIGHTS, onednn::wrap(wd, w.data())},
                 {DNNL_ARG_DST, onednn::wrap(yd, y.data())}});
  s.wait();
  // Its OpenMP threads spin for a while after the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace gemm_bench_support
