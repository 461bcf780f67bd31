// Kernel image and launch convention of the simulated accelerator.
//
// A kernel is a type K with a static member `run(P...)`, the body that runs
// once per (cluster, core) of the launch geometry. RYX_KERNEL(kind, K) emits
// K's 64-byte descriptor into the writable section RYX_KERNEL, its code record
// into .lrodata, its name into read-only data, and registers the executor that
// unpacks the argument block and runs the body. Launch stubs place the
// arguments with ryx::kernel::set_arguments<K>, which uses the same offset rule
// (argument_offsets) as the executor's unpacking.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ryx/runtime.h"

// A kernel's runner: runs the invocations first, first + stride, ... (count
// of them) of a launch with one unpacking of its argument block. Launches of
// a kernel with a runner use it; its executor runs one invocation.
extern "C" {
typedef void (*ryx_kernel_runner)(const void* argument_block, int64_t first, int64_t count,
                                  int64_t stride);
RYX_RT_API int ryx_register_kernel_runner(const void* descriptor, ryx_kernel_runner runner);
}

namespace ryx {

// Place of the running invocation inside the launch geometry. The runtime
// keeps it in a thread-local record that kernel bodies read inline: an
// invocation reads it several times, and a launch runs hundreds of them.
struct Place {
  int cluster;
  int core;
  int clusters;
  int cores;
  void* launch;  // the runtime's record of the running launch
  // The first invocation (cluster * cores + core) from which on none has
  // work, as far as a kernel said so (idle_from_here); null outside a launch.
  std::atomic<int64_t>* idle_from;
  // Set when an invocation on this thread said so: the rest of the piece of
  // invocations this thread runs (higher ones only) is left out.
  bool idle;
  // Set by hold_alone_phase (stream.h) for the run that called it on this
  // thread: its other indices are long, shared at once, waking every sleeper.
  // A launch keeps it past the piece of invocations it was set in.
  bool held = false;
};
namespace detail {
extern RYX_RT_API thread_local constinit Place place __attribute__((tls_model("initial-exec")));
}  // namespace detail
inline int cluster_id() { return detail::place.cluster; }
inline int core_id() { return detail::place.core; }
inline int cluster_num() { return detail::place.clusters; }
inline int core_num() { return detail::place.cores; }

// Tells the runtime that this invocation and every one after it (in the
// order cluster_id() * core_num() + core_id()) have nothing to do, so that it
// starts none of them that it has not started yet: a kernel whose work fits
// in its first invocations (a decoding step's few rows) then costs only
// those. Invocations still see the whole geometry of the launch, and an
// invocation skipped this way must be one whose body would do nothing.
// A kernel that calls it declares
//   static constexpr bool may_idle_early = true;
// so that its runner also leaves out the rest of the piece it is running;
// the runners of other kernels never test for it.
//
// idle_from(first) says the same of the invocations from `first` on, which
// an early invocation may know (a decoding step's launch: one invocation per
// token): the runtime then weighs the work left by the invocations that have
// some, not by the whole geometry, before it hands any to a sleeping thread.
inline void idle_from(int64_t first) {
  std::atomic<int64_t>* at = detail::place.idle_from;
  if (at == nullptr) return;
  const int64_t me = int64_t(detail::place.cluster) * detail::place.cores + detail::place.core;
  if (first < 0) first = 0;
  if (me >= first) detail::place.idle = true;
  int64_t cur = at->load(std::memory_order_relaxed);
  while (first < cur && !at->compare_exchange_weak(cur, first, std::memory_order_relaxed)) {
  }
}
inline void idle_from_here() {
  idle_from(int64_t(detail::place.cluster) * detail::place.cores + detail::place.core);
}

// The share [begin, end) of n items that this invocation owns when the items are
// dealt out in whole granules over all cluster_num() * core_num() invocations.
struct Slice {
  int64_t begin;
  int64_t end;
};
inline Slice worker_slice(int64_t n, int64_t granule = 1) {
  const int64_t workers = int64_t(cluster_num()) * core_num();
  const int64_t me = int64_t(cluster_id()) * core_num() + core_id();
  if (n <= 0 || granule <= 0) return {0, 0};
  const int64_t granules = (n + granule - 1) / granule;
  const int64_t per = granules / workers;
  const int64_t extra = granules % workers;
  const int64_t first = me * per + (me < extra ? me : extra);
  const int64_t count = per + (me < extra ? 1 : 0);
  int64_t begin = first * granule;
  int64_t end = (first + count) * granule;
  if (begin > n) begin = n;
  if (end > n) end = n;
  return {begin, end};
}

namespace kernel {

// Descriptor layout of the kernel image (little-endian, 64 bytes).
struct alignas(64) Descriptor {
  uint32_t kind;        // 1 for tensor-engine kernels, 0 otherwise
  uint32_t zero0;
  const void* code;     // the kernel's code record
  uint64_t code_size;
  uint64_t zero1;
  uint32_t hash;        // equal for kernels that share one body
  uint32_t zero2;
  const char* name;     // NUL-terminated kernel name
  uint64_t zero3[2];
};
static_assert(sizeof(Descriptor) == 64);
static_assert(offsetof(Descriptor, code) == 8);
static_assert(offsetof(Descriptor, code_size) == 16);
static_assert(offsetof(Descriptor, hash) == 32);
static_assert(offsetof(Descriptor, name) == 40);

// What the descriptor's code address points at: on this simulated device the
// code is host code, so the record only identifies the body it stands for.
struct CodeRecord {
  uint32_t magic;
  uint32_t hash;
  uint32_t version;
  uint32_t zero;
};
inline constexpr uint32_t kCodeMagic = 0x4b585952u;  // "RYXK"
static_assert(sizeof(CodeRecord) == 16);

constexpr uint32_t fnv1a(const char* s) {
  uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ uint8_t(*s)) * 16777619u;
  return h;
}

// Kernels that share one body name it in `code_id`, so their code records and
// hashes agree; any other kernel is identified by its own name.
template <class K>
constexpr uint32_t code_hash(const char* name) {
  if constexpr (requires { K::code_id; }) {
    return fnv1a(K::code_id);
  } else {
    return fnv1a(name);
  }
}

// Launch argument block rule: arguments in declaration order, each of its
// type's size, each starting at the end of the previous one raised to a
// multiple of max(size, 4).
template <class... P>
constexpr std::array<size_t, sizeof...(P)> argument_offsets() {
  std::array<size_t, sizeof...(P)> off{};
  constexpr size_t sizes[] = {sizeof(P)..., 0};
  size_t end = 0;
  for (size_t i = 0; i < sizeof...(P); ++i) {
    const size_t align = sizes[i] > 4 ? sizes[i] : 4;
    const size_t at = (end + align - 1) / align * align;
    off[i] = at;
    end = at + sizes[i];
  }
  return off;
}

template <class... P>
constexpr size_t argument_block_size() {
  constexpr auto off = argument_offsets<P...>();
  constexpr size_t sizes[] = {sizeof(P)..., 0};
  return sizeof...(P) == 0 ? 0 : off[sizeof...(P) - 1] + sizes[sizeof...(P) - 1];
}

template <class F>
struct signature;
template <class... P>
struct signature<void (*)(P...)> {
  using params = std::tuple<std::remove_cv_t<P>...>;
};

template <class K>
using params_of = typename signature<decltype(&K::run)>::params;

template <class Tuple>
struct layout;
template <class... P>
struct layout<std::tuple<P...>> {
  static_assert((std::is_trivially_copyable_v<P> && ...),
                "kernel arguments are copied as bytes");
  static constexpr auto offsets = argument_offsets<P...>();
  static constexpr size_t size = argument_block_size<P...>();
  static_assert(size <= RYX_MAX_ARG_BLOCK, "argument block too large");

  // Sets every argument in order; stops at and returns the first failure.
  template <size_t I = 0>
  static int set(const std::tuple<P...>& slots) {
    if constexpr (I == sizeof...(P)) {
      return 0;
    } else {
      const int st = ryx_launch_argument_set(&std::get<I>(slots),
                                             sizeof(std::tuple_element_t<I, std::tuple<P...>>),
                                             offsets[I]);
      if (st != 0) return st;
      return set<I + 1>(slots);
    }
  }

  template <size_t... I>
  static std::tuple<P...> unpack(const unsigned char* block, std::index_sequence<I...>) {
    std::tuple<P...> t;
    (std::memcpy(static_cast<void*>(&std::get<I>(t)), block + offsets[I], sizeof(P)), ...);
    return t;
  }
};

// The descriptor of kernel K; defined by RYX_KERNEL(kind, K).
template <class K>
Descriptor* descriptor_of();

// Copies the stub's arguments into slots of the kernel's own parameter types
// and sets them into the pending launch.
template <class K, class... A>
int set_arguments(A&&... args) {
  using P = params_of<K>;
  const P slots{std::forward<A>(args)...};
  return layout<P>::set(slots);
}

template <class K>
void execute(const void* block) {
  using P = params_of<K>;
  auto args = layout<P>::unpack(static_cast<const unsigned char*>(block),
                                std::make_index_sequence<std::tuple_size_v<P>>{});
  std::apply(K::run, args);
}

// Whether kernel K declares that it may call idle_from_here.
template <class K>
constexpr bool may_idle_early() {
  if constexpr (requires { K::may_idle_early; })
    return K::may_idle_early;
  else
    return false;
}

// Runs the invocations first, first + stride, ... (count of them) of a launch
// of K whose geometry the runtime has set in the place record: the arguments
// are unpacked once, and each invocation's place follows from the one before
// without a division.
template <class K>
void run_invocations(const void* block, int64_t first, int64_t count, int64_t stride) {
  using P = params_of<K>;
  const P args = layout<P>::unpack(static_cast<const unsigned char*>(block),
                                   std::make_index_sequence<std::tuple_size_v<P>>{});
  Place& at = ::ryx::detail::place;
  const int64_t cores = at.cores;
  int64_t cluster = first / cores, core = first % cores;
  const int64_t step_cluster = stride / cores, step_core = stride % cores;
  for (int64_t k = 0; k < count; ++k) {
    at.cluster = int(cluster);
    at.core = int(core);
    std::apply(K::run, args);
    // The piece's invocations rise: after one that said that it and all
    // after it have nothing to do, the rest are left out. (Those that other
    // threads said so of are left out by the runtime as it deals pieces.)
    if constexpr (may_idle_early<K>())
      if (at.idle) break;
    cluster += step_cluster;
    core += step_core;
    if (core >= cores) {
      core -= cores;
      ++cluster;
    }
  }
}

// Registers K's executor and its runner for the descriptor.
template <class K>
int register_kernel(const void* descriptor) {
  const int st = ryx_register_kernel(descriptor, &execute<K>);
  return st != 0 ? st : ryx_register_kernel_runner(descriptor, &run_invocations<K>);
}

// Each library registers its own section bounds once.
struct SectionRegistrar {
  SectionRegistrar(const void* begin, const void* end) { ryx_register_kernel_section(begin, end); }
};

}  // namespace kernel
}  // namespace ryx

extern "C" {
extern char __start_RYX_KERNEL[] __attribute__((weak, visibility("hidden")));
extern char __stop_RYX_KERNEL[] __attribute__((weak, visibility("hidden")));
}

namespace ryx::kernel::detail {
// One registration of this library's section, shared by every kernel of it.
__attribute__((visibility("hidden"))) inline const SectionRegistrar section_registrar{__start_RYX_KERNEL, __stop_RYX_KERNEL};
}  // namespace ryx::kernel::detail

#define RYX_KERNEL_CAT2(a, b) a##b
#define RYX_KERNEL_CAT(a, b) RYX_KERNEL_CAT2(a, b)

// RYX_KERNEL(kind, K): declares kernel K (a type with a static `run`). Use at
// global namespace scope, once per kernel, in the library that launches it.
#define RYX_KERNEL(KIND, ...)                                                     \
  RYX_KERNEL_IMPL(RYX_KERNEL_CAT(ryx_k_, __COUNTER__), KIND, RYX_KERNEL_STR(__VA_ARGS__), \
                  __VA_ARGS__)
#define RYX_KERNEL_STR(...) #__VA_ARGS__

// RYX_KERNEL_NAMED(kind, "name", K): the same, for a kernel whose name is not
// the type's own spelling: two kernel families may share a name and differ in
// their template parameter lists, which one C++ class template cannot.
#define RYX_KERNEL_NAMED(KIND, NAME, ...) \
  RYX_KERNEL_IMPL(RYX_KERNEL_CAT(ryx_k_, __COUNTER__), KIND, NAME, __VA_ARGS__)

#define RYX_KERNEL_IMPL(ID, KIND, NAME, ...)                                                  \
  namespace {                                                                                  \
  __attribute__((section(".lrodata"), used, aligned(16)))                                     \
  const ::ryx::kernel::CodeRecord RYX_KERNEL_CAT(ID, _code) = {                               \
      ::ryx::kernel::kCodeMagic, ::ryx::kernel::code_hash<__VA_ARGS__>(NAME), 1u, 0u};         \
  __attribute__((section("RYX_KERNEL"), used))                                                \
  ::ryx::kernel::Descriptor RYX_KERNEL_CAT(ID, _desc) = {                                     \
      (KIND), 0u, &RYX_KERNEL_CAT(ID, _code), sizeof(::ryx::kernel::CodeRecord), 0u,           \
      ::ryx::kernel::code_hash<__VA_ARGS__>(NAME), 0u, NAME, {0u, 0u}};                       \
  [[maybe_unused]] const int RYX_KERNEL_CAT(ID, _reg) =                                       \
      ::ryx::kernel::register_kernel<__VA_ARGS__>(&RYX_KERNEL_CAT(ID, _desc));                 \
  }                                                                                            \
  template <>                                                                                  \
  ::ryx::kernel::Descriptor* ryx::kernel::descriptor_of<__VA_ARGS__>() {                       \
    (void)&::ryx::kernel::detail::section_registrar;                                           \
    return &RYX_KERNEL_CAT(ID, _desc);                                                         \
  }
