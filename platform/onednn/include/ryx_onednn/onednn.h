// oneDNN as the platform libraries use it: one CPU engine, a stream per
// calling thread, OpenMP teams of RYX_HW_THREADS threads, and a cache of
// primitives keyed by what they were built for. Private to the platform's
// GEMM and convolution stand-ins (a static library each of them links).
#pragma once

#include <functional>
#include <oneapi/dnnl/dnnl.hpp>
#include <string>
#include <unordered_map>

namespace quarn::ryx::onednn {

dnnl::engine& engine();

// A stream of the engine for the calling thread.
dnnl::stream& stream();

// Threads oneDNN may use on the calling thread: RYX_HW_THREADS normally, 1 for
// work that must run on the calling thread alone. Call before building or
// running a primitive on this thread: a primitive keeps the thread count it
// was built with, so it belongs in its cache key (threads() gives it).
void use_threads(int n);
int threads();            // what use_threads last set on this thread
int default_threads();    // RYX_HW_THREADS

// use_threads(n) for a scope, then this thread's OpenMP thread count as it
// was: work that may run on a caller's thread must leave that thread's
// OpenMP setting as it found it (each library has its own copy of this code
// and of what use_threads last set, so one cannot rely on another's).
class ScopedThreads {
 public:
  explicit ScopedThreads(int n);
  ~ScopedThreads();
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;

 private:
  int saved_;
};

// A primitive and the scratchpad it needs. Primitives are built with
// attr() (user scratchpads): oneDNN's own scratchpad is shared between
// primitives, so two running at once on different threads would overwrite
// each other's.
struct Primitive {
  dnnl::primitive prim;
  dnnl::memory::desc scratchpad;
};
dnnl::primitive_attr attr();

// The cached primitive for `key`, built by `make` on first use. Built
// primitives are kept until the cache holds kCacheCapacity of them, then the
// cache starts afresh.
inline constexpr size_t kCacheCapacity = 1024;
Primitive cached(const std::string& key, const std::function<Primitive()>& make);

// Runs p on the calling thread's stream with a scratchpad of that thread, and
// waits for it.
void execute(const Primitive& p, std::unordered_map<int, dnnl::memory> args);

// Whether oneDNN builds bfloat16 matmuls on this processor: it has them only
// for instruction sets with bfloat16 support (AVX-512 and newer), and
// refuses them elsewhere.
bool bf16_matmul();

// Wraps a caller's buffer for a primitive argument.
inline dnnl::memory wrap(const dnnl::memory::desc& md, const void* ptr) {
  return dnnl::memory(md, engine(), const_cast<void*>(ptr));
}

}  // namespace quarn::ryx::onednn
