#include "ryx_onednn/onednn.h"

#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ryx/runtime.h"

namespace quarn::ryx::onednn {

namespace {

// OpenMP threads wait for their next parallel region by spinning for
// milliseconds, unless the process has more OpenMP threads than processors:
// then they spin about a hundred times and sleep. The runtime's own threads
// run the kernels between two GEMMs, so a spinning team would take their
// processors. One team of more threads than processors, held for good inside
// its parallel region on a thread of its own, puts the OpenMP runtime in that
// mode for the process. The team must stay inside the region: the threads of
// a team that has left its region no longer count towards that test.
void park_spare_team() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  std::promise<void> parked;
  std::thread([&parked, cpus] {
#pragma omp parallel num_threads(cpus + 1)
    {
      if (omp_get_thread_num() == 0) parked.set_value();
      for (;;) pause();  // every thread of the team sleeps here to process exit
    }
  }).detach();
  parked.get_future().wait();
}

}  // namespace

dnnl::engine& engine() {
  static dnnl::engine* e = [] {
    park_spare_team();
    return new dnnl::engine(dnnl::engine::kind::cpu, 0);  // lives to exit
  }();
  return *e;
}

dnnl::stream& stream() {
  thread_local dnnl::stream s(engine());
  return s;
}

namespace {
thread_local int t_threads = 0;
}

int default_threads() {
  static const int n = ryx_hw_threads() > 0 ? ryx_hw_threads() : 1;
  return n;
}

void use_threads(int n) {
  if (n < 1) n = 1;
  if (t_threads != n) {
    // The OpenMP team size is a per-thread setting: it follows this thread's
    // oneDNN calls only.
    omp_set_num_threads(n);
    t_threads = n;
  }
}

int threads() { return t_threads > 0 ? t_threads : default_threads(); }

// Set directly rather than through use_threads: another library's copy may
// have changed the thread's setting since this copy last did.
ScopedThreads::ScopedThreads(int n) : saved_(omp_get_max_threads()) {
  if (n < 1) n = 1;
  omp_set_num_threads(n);
  t_threads = n;
}

ScopedThreads::~ScopedThreads() {
  omp_set_num_threads(saved_);
  t_threads = saved_;
}

bool bf16_matmul() {
  static const bool ok = [] {
    try {
      const dnnl::memory::desc a({2, 2}, dnnl::memory::data_type::bf16, {2, 1});
      const dnnl::memory::desc c({2, 2}, dnnl::memory::data_type::f32, {2, 1});
      const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, a, c), attr(), engine());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return ok;
}

dnnl::primitive_attr attr() {
  dnnl::primitive_attr a;
  a.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return a;
}

void execute(const Primitive& p, std::unordered_map<int, dnnl::memory> args) {
  thread_local std::vector<char> scratch;
  const size_t bytes = p.scratchpad.get_size();
  if (bytes > 0) {
    if (scratch.size() < bytes) scratch.resize(bytes);
    args[DNNL_ARG_SCRATCHPAD] = wrap(p.scratchpad, scratch.data());
  }
  dnnl::stream& s = stream();
  p.prim.execute(s, args);
  s.wait();
}

Primitive cached(const std::string& key, const std::function<Primitive()>& make) {
  static std::mutex mu;
  static auto* cache = new std::unordered_map<std::string, Primitive>();
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
  }
  // Built outside the lock: building can take milliseconds, and two threads
  // building one key at once both get a working primitive.
  Primitive p = make();
  std::lock_guard<std::mutex> lock(mu);
  if (cache->size() >= kCacheCapacity) cache->clear();
  return cache->emplace(key, p).first->second;
}

}  // namespace quarn::ryx::onednn
