// Device runtime of the simulated ryx accelerator (libryxrt.so.2).
//
// Device memory lives at the device's own addresses: the runtime reserves
// host address space there and hands it out, so device pointers can be
// dereferenced by simulated kernels and validated by the operators' address
// maps alike. Streams are in-order queues, each drained by a worker thread.
// Every call returns a status: 0 on success, one of ryx_status otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(RYX_RUNTIME_BUILD)
#define RYX_RT_API __attribute__((visibility("default")))
#else
#define RYX_RT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* RYXStream;
typedef void* RYXEvent;

enum ryx_status {
  RYX_SUCCESS = 0,
  RYX_ERROR_INVALID_VALUE = 1,      // a bad size, geometry, offset or handle
  RYX_ERROR_OUT_OF_MEMORY = 2,      // the arena has no block of that size
  RYX_ERROR_INVALID_POINTER = 3,    // not a device pointer, or not a live block
  RYX_ERROR_NOT_CONFIGURED = 4,     // argument or launch without ryx_launch_config
  RYX_ERROR_INVALID_KERNEL = 5,     // descriptor not in a loaded kernel image
  RYX_ERROR_DEVICE_FAULT = 6,       // a kernel reported a fault while running
  RYX_ERROR_RESERVE_FAILED = 7,     // the device address range is taken on this host
  RYX_ERROR_INVALID_DEVICE = 8,     // a device type without memory of that kind
};

// Memory kinds of ryx_malloc.
enum ryx_memory_kind { RYX_MEM_GM = 0, RYX_MEM_L3 = 1 };

// Directions of ryx_memcpy.
enum ryx_memcpy_kind {
  RYX_HOST_TO_DEVICE = 0,
  RYX_DEVICE_TO_HOST = 1,
  RYX_DEVICE_TO_DEVICE = 2,
};

// Device types, numbered as the operator-API library numbers them.
enum ryx_device_type { RYX_DEVICE_RYX2 = 2, RYX_DEVICE_RYX3 = 3 };

// Allocates on the RYX3 device: kind RYX_MEM_GM from global memory, RYX_MEM_L3
// from the on-chip window. Blocks are aligned to RYX_MEM_ALIGN bytes and not
// initialised. A zero-byte request gives a valid minimal block.
#define RYX_MEM_ALIGN 64
RYX_RT_API int ryx_malloc(void** ptr, size_t bytes, int kind);
// The same on a chosen device type (RYX_DEVICE_RYX2 or RYX_DEVICE_RYX3).
RYX_RT_API int ryx_malloc_on(int device_type, void** ptr, size_t bytes, int kind);
// Frees a block from ryx_malloc; null is a no-op, anything else that is not the
// start of a live block gives RYX_ERROR_INVALID_POINTER.
RYX_RT_API int ryx_free(void* ptr);
// Bytes still free in an arena (tests and diagnostics).
RYX_RT_API size_t ryx_arena_free_bytes(int device_type, int kind);
// The reserved address range of an arena; reserves it when not yet done.
RYX_RT_API int ryx_arena_range(int device_type, int kind, uintptr_t* base, size_t* size);
// 1 when [ptr, ptr + bytes) lies inside one reserved arena.
RYX_RT_API int ryx_is_device_range(const void* ptr, size_t bytes);

// Streams. A null stream names the process's default stream.
RYX_RT_API int ryx_stream_create(RYXStream* stream);
RYX_RT_API int ryx_stream_destroy(RYXStream stream);
// Blocks until everything queued on the stream has run; returns the first
// failure recorded on the stream since the last wait (and clears it).
RYX_RT_API int ryx_wait(RYXStream stream);
// Waits for every stream of the process.
RYX_RT_API int ryx_device_synchronize(void);

// Events mark a point in a stream; another stream (or the host) can wait for it.
RYX_RT_API int ryx_event_create(RYXEvent* event);
RYX_RT_API int ryx_event_record(RYXEvent event, RYXStream stream);
RYX_RT_API int ryx_stream_wait_event(RYXStream stream, RYXEvent event);
RYX_RT_API int ryx_event_synchronize(RYXEvent event);
RYX_RT_API int ryx_event_destroy(RYXEvent event);

// Synchronous copy: waits for all streams, then copies.
RYX_RT_API int ryx_memcpy(void* dst, const void* src, size_t bytes, int kind);
// Stream-ordered copy. A host-to-device copy takes a snapshot of the host bytes
// before it returns, so the caller may reuse its buffer at once; a device-to-host
// copy writes the host buffer when the stream reaches it.
RYX_RT_API int ryx_memcpy_async(void* dst, const void* src, size_t bytes, int kind,
                                RYXStream stream);
// Stream-ordered fill of device memory with a byte value.
RYX_RT_API int ryx_memset_async(void* dst, int value, size_t bytes, RYXStream stream);

// Kernel launch, in three steps made on one thread: configure the geometry and
// stream, set each argument at its offset of the argument block, start.
#define RYX_MAX_ARG_BLOCK 4096
RYX_RT_API int ryx_launch_config(int clusters, int cores_per_cluster, void* stream);
RYX_RT_API int ryx_launch_argument_set(const void* value, size_t size, size_t offset);
RYX_RT_API int ryx_launch_async(const void* descriptor);

// Kernel images. A library registers the bounds of its RYX_KERNEL section and
// each kernel's executor when it is loaded.
typedef void (*ryx_kernel_executor)(const void* argument_block);
RYX_RT_API int ryx_register_kernel_section(const void* begin, const void* end);
RYX_RT_API int ryx_register_kernel(const void* descriptor, ryx_kernel_executor executor);
// Calls fn for every registered descriptor of the section that holds `anchor`
// (any descriptor of that image); returns the number of descriptors visited.
RYX_RT_API size_t ryx_kernel_section_walk(const void* anchor,
                                          void (*fn)(const void* descriptor, void* user),
                                          void* user);

// Called from inside a kernel body: records a fault on the running launch (the
// first one wins); the stream's next ryx_wait returns RYX_ERROR_DEVICE_FAULT.
RYX_RT_API void ryx_device_fault(const char* what);

// Fault injection for tests: the call at `point` made after `skip` further
// successful calls fails once with `status`. status 0 disarms the point.
enum ryx_fault_point {
  RYX_FAULT_CONFIG = 0,
  RYX_FAULT_ARGUMENT = 1,
  RYX_FAULT_LAUNCH = 2,
  RYX_FAULT_MALLOC = 3,
  RYX_FAULT_MEMCPY = 4,
  RYX_FAULT_POINTS = 5,
};
RYX_RT_API void ryx_inject_fault(int point, int status, int skip);

// Number of host threads that run kernel invocations.
RYX_RT_API int ryx_hw_threads(void);

// Parses a byte count such as "4096", "512M", "8G" or "8GiB"; 0 when malformed.
// The platform libraries read their size settings with it.
RYX_RT_API size_t ryx_parse_bytes(const char* text);

#ifdef __cplusplus
}
#endif
