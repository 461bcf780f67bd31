// Collective communication of the simulated ryx accelerator (libryxcl.so).
//
// One rank per process, each with its own simulated device. A communicator
// spans the ranks of the MPI world or a split of another communicator; the
// ranks may sit on one host or many (started by mpirun). A process started
// without mpirun is a world of one. Ranks that all share one host reduce and
// gather through memory MPI maps into every rank; otherwise the collectives
// exchange MPI messages (RYXCL_TRANSPORT=p2p asks for messages on one host
// too). RYXCL_SEGMENT_BYTES (default 16M) is the pipeline segment of large
// collectives.
//
// Every collective except the barrier is enqueued on the stream it is given
// and runs in that stream's order on the ranks' buffers (device memory, or
// host memory). The call itself only checks its arguments: a non-zero result
// means nothing was enqueued; a failure while the collective runs is reported
// by the stream's next ryx_wait. The ranks must call the collectives of one
// communicator in the same order; the library runs them in that order on
// every rank, also when they are enqueued on different streams.
//
// Buffers: send and receive may be the same buffer (in place) or disjoint.
// Reductions combine the ranks' values in rank order, so every rank gets the
// same bits. float16 and bfloat16 are reduced in float and rounded once, to
// nearest even. Integers wrap on overflow; RYXCL_AVG of integers is the sum
// divided by the rank count, truncated toward zero. MIN and MAX of floats
// keep the first operand unless the second compares smaller (greater), so a
// NaN of a later rank is not taken over.
#pragma once

#include <stddef.h>

#include "ryx/runtime.h"

#define RYXCL_API __attribute__((visibility("default")))

typedef void* RYXCLContext_t;

enum RYXCLDataType : int {
  RYXCL_FLOAT = 0,
  RYXCL_FLOAT16 = 1,
  RYXCL_BFLOAT16 = 2,
  RYXCL_FLOAT64 = 3,
  RYXCL_INT32 = 4,
  RYXCL_INT64 = 5,
  RYXCL_UINT8 = 6,
};

enum RYXCLOp : int {
  RYXCL_ADD = 0,
  RYXCL_PRODUCT = 1,
  RYXCL_MIN = 2,
  RYXCL_MAX = 3,
  RYXCL_AVG = 4,
  RYXCL_NUM_OPS = 5,
};

enum RYXCLResult_t : int {
  RYXCL_SUCCESS = 0,
  RYXCL_RUNTIME_ERROR = 1,     // the stream or the runtime refused the work
  RYXCL_SYSTEM_ERROR = 2,      // MPI could not be started or refused a call
  RYXCL_INTERNAL_ERROR = 3,    // no host memory for the library's own buffers
  RYXCL_INVALID_ARGUMENT = 4,  // a bad handle, type, operation, root, size or buffer
};

extern "C" {

// Communicators. The first communicator starts MPI (with full thread support)
// unless the program did; a program that started MPI itself must have asked
// for MPI_THREAD_MULTIPLE, since collectives run on the streams' threads.
RYXCL_API RYXCLResult_t ryxcl_comm_init_world(RYXCLContext_t* comm);
// Ranks of `parent` that pass the same color form one new communicator,
// ordered by key, then by their rank in the parent; a negative color joins
// none (*comm becomes null). Collective over `parent`.
RYXCL_API RYXCLResult_t ryxcl_comm_split(RYXCLContext_t parent, int color, int key,
                                         RYXCLContext_t* comm);
// Waits for the collectives enqueued on the communicator, then frees it.
// Collective over the communicator.
RYXCL_API RYXCLResult_t ryxcl_comm_destroy(RYXCLContext_t comm);
RYXCL_API RYXCLResult_t ryxcl_comm_rank(RYXCLContext_t comm, int* rank);
RYXCL_API RYXCLResult_t ryxcl_comm_size(RYXCLContext_t comm, int* size);
// Frees the communicators still alive (in the order they were made) and,
// when the library started MPI, ends it. Collective over every rank; runs by
// itself at process exit when not called.
RYXCL_API RYXCLResult_t ryxcl_finalize(void);

// Every rank's `count` elements of sendbuf are combined by `op`; the result
// lands in recvbuf on every rank.
RYXCL_API RYXCLResult_t ryxcl_all_reduce(RYXCLContext_t comm, const void* sendbuf, void* recvbuf,
                                         size_t count, RYXCLDataType type, RYXCLOp op,
                                         RYXStream stream);
// sendbuf holds size x `count` elements; rank r receives the combination of
// every rank's part r. recvbuf may be sendbuf (the result at its start) or the
// start of this rank's part of it.
RYXCL_API RYXCLResult_t ryxcl_reduce_scatter(RYXCLContext_t comm, const void* sendbuf,
                                             void* recvbuf, size_t count, RYXCLDataType type,
                                             RYXCLOp op, RYXStream stream);
// The root's `count` elements of sendbuf land in recvbuf on every rank;
// sendbuf is read on the root only.
RYXCL_API RYXCLResult_t ryxcl_broadcast(RYXCLContext_t comm, const void* sendbuf, void* recvbuf,
                                        size_t count, RYXCLDataType type, int root,
                                        RYXStream stream);
// Each rank sends `count` elements; recvbuf receives size x `count`, the
// ranks' parts in rank order. sendbuf may lie anywhere inside recvbuf.
RYXCL_API RYXCLResult_t ryxcl_all_gather(RYXCLContext_t comm, const void* sendbuf, size_t count,
                                         void* recvbuf, RYXCLDataType type, RYXStream stream);
// Part p (`count` elements) of rank r's sendbuf lands as part r of rank p's
// recvbuf; both buffers hold size x `count` elements.
RYXCL_API RYXCLResult_t ryxcl_all_to_all(RYXCLContext_t comm, const void* sendbuf, size_t count,
                                         void* recvbuf, RYXCLDataType type, RYXStream stream);
// Returns when every rank has reached it, on the calling thread, after the
// collectives enqueued on the communicator before it have run.
RYXCL_API RYXCLResult_t ryxcl_barrier(RYXCLContext_t comm);

}  // extern "C"
