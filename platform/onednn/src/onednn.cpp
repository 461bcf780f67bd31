#include "ryx_onednn/onednn.h"

#include <omp.h>

#include <mutex>
#include <unordered_map>

#include "ryx/runtime.h"

namespace quarn::ryx::onednn {

dnnl::engine& engine() {
  static dnnl::engine* e = new dnnl::engine(dnnl::engine::kind::cpu, 0);  // lives to exit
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

dnnl::primitive cached(const std::string& key, const std::function<dnnl::primitive()>& make) {
  static std::mutex mu;
  static auto* cache = new std::unordered_map<std::string, dnnl::primitive>();
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
  }
  // Built outside the lock: building can take milliseconds, and two threads
  // building one key at once both get a working primitive.
  dnnl::primitive p = make();
  std::lock_guard<std::mutex> lock(mu);
  if (cache->size() >= kCacheCapacity) cache->clear();
  return cache->emplace(key, p).first->second;
}

}  // namespace quarn::ryx::onednn
