// Kernel starts: the launch stub convention and the device-path launch step.
//
// A kernel K (a type with a static `run`, declared with RYX_KERNEL) gets an
// exported launch stub written as
//
//   template <class T> int __device_stub__infer_constant(T* x, long len, T v) {
//     return infer_ops::fw::kernel_stub<infer_constant<T>>(x, len, v);
//   }
//
// which sets each argument by the launch argument block rule, stops at the
// first failure, and otherwise starts the kernel through its entry.
#pragma once

#include <utility>

#include "ryx/kernel.h"
#include "ryx/runtime.h"
#include "ryxapi/context.h"
#include "ryxapi/report.h"

// The status of this thread's last kernel start (one per library).
inline thread_local int g_ryx_launch_error = 0;

#define INFER_OPS_EXPORT __attribute__((visibility("default")))

// Hot kernel bodies are compiled for a baseline and for AVX2 and AVX-512
// machines and chosen when the library is loaded.
#define INFER_OPS_MULTIVERSION \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

namespace infer_ops::fw {

// The kernel entry: starts K with the pending geometry and arguments.
template <class K>
int kernel_entry() {
  g_ryx_launch_error = ryx_launch_async(ryx::kernel::descriptor_of<K>());
  return g_ryx_launch_error;
}

template <class K, class... A>
int kernel_stub(A&&... args) {
  if (const int st = ryx::kernel::set_arguments<K>(std::forward<A>(args)...)) return st;
  return kernel_entry<K>();
}

// Configures (clusters, cores) on the context's stream and calls the stub; a
// failure of either is reported at `line` and gives RUNTIME_ERROR. The stub
// is not called when the configuration failed.
template <class Stub>
int launch(quarn::ryx::api::Context* ctx, const char* file, int line, int clusters, int cores,
           Stub&& stub) {
  int st = ryx_launch_config(clusters, cores, ctx->ryx_stream);
  if (st == 0) st = stub();
  if (st != 0) {
    quarn::ryx::api::_log_kernel_fail(ctx, file, line, st);
    return quarn::ryx::api::RUNTIME_ERROR;
  }
  return quarn::ryx::api::SUCCESS;
}

}  // namespace infer_ops::fw
