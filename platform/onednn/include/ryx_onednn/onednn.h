// oneDNN as the platform libraries use it: one CPU engine, a stream per
// calling thread, OpenMP teams of RYX_HW_THREADS threads, and a cache of
// primitives keyed by what they were built for. Private to the platform's
// GEMM and convolution stand-ins (a static library each of them links).
#pragma once

#include <functional>
#include <oneapi/dnnl/dnnl.hpp>
#include <string>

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

// The cached primitive for `key`, built by `make` on first use. Built
// primitives are kept until the cache holds kCacheCapacity of them, then the
// cache starts afresh.
inline constexpr size_t kCacheCapacity = 1024;
dnnl::primitive cached(const std::string& key, const std::function<dnnl::primitive()>& make);

// Wraps a caller's buffer for a primitive argument.
inline dnnl::memory wrap(const dnnl::memory::desc& md, const void* ptr) {
  return dnnl::memory(md, engine(), const_cast<void*>(ptr));
}

}  // namespace quarn::ryx::onednn
