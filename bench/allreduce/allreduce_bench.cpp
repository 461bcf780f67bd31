// All-reduce throughput of the collective library across the ranks of
// mpirun, reported as bus bandwidth (the bytes each rank must move, 2(n-1)/n
// of the buffer, per second) beside this machine's copy bandwidth measured in
// the same run, and beside MPI's own all-reduce on the same buffers.
//
//   mpirun -np 4 build/bin/allreduce_bench [--max-mib 256] [--type float|float16|bfloat16]
//
// Every rank runs the same fixed number of iterations per size (a collective
// needs all ranks), so this is a plain program rather than a Google Benchmark
// one, whose iteration counts adapt per process.
#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ryx/runtime.h"
#include "ryxapi/context.h"
#include "ryxcl/ryxcl.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Read plus write bytes per second of a 256 MiB memcpy over all runtime
// threads, 1 MiB chunks taken in turn; the best of several passes.
double copy_bandwidth() {
  const size_t bytes = size_t(256) << 20, chunk = size_t(1) << 20;
  std::vector<unsigned char> a(bytes, 1), b(bytes, 2);
  const int threads = std::max(1, ryx_hw_threads());
  double best = 0;
  for (int rep = 0; rep < 6; ++rep) {
    std::atomic<size_t> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (size_t at; (at = next.fetch_add(chunk)) < bytes;)
          std::memcpy(b.data() + at, a.data() + at, std::min(chunk, bytes - at));
      });
    for (auto& th : pool) th.join();
    best = std::max(best, 2.0 * double(bytes) / seconds_since(start));
  }
  return best;
}

// The slowest rank's time.
double slowest(RYXCLContext_t comm, RYXStream s, double t) {
  double v = t;
  if (ryxcl_all_reduce(comm, &v, &v, 1, RYXCL_FLOAT64, RYXCL_MAX, s) != RYXCL_SUCCESS || ryx_wait(s) != 0) return -1;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_mib = 256;
  RYXCLDataType type = RYXCL_FLOAT;
  const char* type_label = "float";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--max-mib") && i + 1 < argc) max_mib = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--type") && i + 1 < argc) {
      type_label = argv[++i];
      if (!std::strcmp(type_label, "float16")) type = RYXCL_FLOAT16;
      else if (!std::strcmp(type_label, "bfloat16")) type = RYXCL_BFLOAT16;
      else type = RYXCL_FLOAT, type_label = "float";
    }
  }
  RYXCLContext_t comm;
  if (ryxcl_comm_init_world(&comm) != RYXCL_SUCCESS) return 1;
  int rank = 0, size = 1;
  ryxcl_comm_rank(comm, &rank);
  ryxcl_comm_size(comm, &size);
  quarn::ryx::api::Context ctx(quarn::ryx::api::RYX3, {int64_t(1) << 20, int64_t(1) << 20});
  RYXStream s = ctx.ryx_stream;

  // The copy bandwidth, measured by one rank while the others wait.
  double copy = 0;
  for (int r = 0; r < size; ++r) {
    if (r == rank && r == 0) copy = copy_bandwidth();
    ryxcl_barrier(comm);
  }
  const size_t es = type == RYXCL_FLOAT ? 4 : 2;
  const double bus_factor = size > 1 ? 2.0 * (size - 1) / size : 1.0;
  if (rank == 0) {
    std::printf("all-reduce (sum) of %s over %d ranks; copy bandwidth (all cores): %.2f GB/s\n", type_label, size,
                copy / 1e9);
    std::printf("%10s %6s %12s %12s %10s %14s\n", "size", "iters", "time (us)", "busbw GB/s", "of copy",
                "MPI busbw GB/s");
  }
  for (size_t mib = 1; mib <= max_mib; mib *= 2) {
    const size_t bytes = mib << 20, count = bytes / es;
    void* buf = nullptr;
    if (ryx_malloc(&buf, bytes, RYX_MEM_GM) != 0) {
      if (rank == 0) std::printf("%7zu MiB: no device memory\n", mib);
      break;
    }
    // Small values whose sums stay finite in every type.
    std::vector<unsigned char> host(bytes);
    for (size_t i = 0; i < count; ++i) {
      if (es == 4) {
        const float v = float((i + size_t(rank)) % 7);
        std::memcpy(host.data() + i * 4, &v, 4);
      } else {
        const uint16_t v = type == RYXCL_FLOAT16 ? 0x3C00 : 0x3F80;  // 1.0
        std::memcpy(host.data() + i * 2, &v, 2);
      }
    }
    ryx_memcpy(buf, host.data(), bytes, RYX_HOST_TO_DEVICE);
    const int iters = int(std::clamp<size_t>((size_t(2) << 30) / bytes, 4, 200));
    // Warm up (first touch of the pages, the library's scratch), then time.
    for (int i = 0; i < 2; ++i) ryxcl_all_reduce(comm, buf, buf, count, type, RYXCL_ADD, s);
    ryx_wait(s);
    ryxcl_barrier(comm);
    auto start = Clock::now();
    for (int i = 0; i < iters; ++i) ryxcl_all_reduce(comm, buf, buf, count, type, RYXCL_ADD, s);
    const int st = ryx_wait(s);
    const double t = slowest(comm, s, seconds_since(start) / iters);
    // MPI's own all-reduce of the same float buffer (MPI has no 2-byte float
    // type to compare the others with).
    double tm = 0;
    if (type == RYXCL_FLOAT) {
      MPI_Allreduce(MPI_IN_PLACE, buf, int(count), MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD);
      MPI_Barrier(MPI_COMM_WORLD);
      start = Clock::now();
      for (int i = 0; i < iters; ++i) MPI_Allreduce(MPI_IN_PLACE, buf, int(count), MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD);
      tm = slowest(comm, s, seconds_since(start) / iters);
    }
    if (rank == 0) {
      const double busbw = double(bytes) / t * bus_factor;
      char mpi[32] = "-";
      if (tm > 0) std::snprintf(mpi, sizeof mpi, "%.2f", double(bytes) / tm * bus_factor / 1e9);
      std::printf("%7zu MiB %6d %12.1f %12.2f %9.0f%% %14s%s\n", mib, iters, t * 1e6, busbw / 1e9,
                  100.0 * busbw / copy, mpi, st ? "  (stream failure)" : "");
    }
    ryx_free(buf);
  }
  ryxcl_finalize();
  return 0;
}
