// Collectives of ranks that share one host, through a window of shared
// memory that MPI maps into every rank (MPI_Win_allocate_shared): each rank
// copies what the others need into its part of the window, and reads theirs
// directly, with its share of the host's threads. Across hosts the
// collectives exchange messages instead (collectives.cpp).
#pragma once

#include <cstddef>

#include "comm.h"

namespace ryxcl {

// True when the communicator's ranks run the shared-memory collectives: they
// share one host, the transport is not forced to messages, and the window
// could be made on every rank. Makes the window on first use, collectively,
// so every rank must reach the same call.
bool shm_ready(Comm& c);
// Frees the window (collective over the communicator).
void shm_release(Comm& c);

int shm_all_reduce(Comm& c, const char* send, char* recv, size_t count, RYXCLDataType type, RYXCLOp op);
int shm_reduce_scatter(Comm& c, const char* send, char* recv, size_t count, RYXCLDataType type,
                       RYXCLOp op);
int shm_all_gather(Comm& c, const char* send, size_t count, char* recv, RYXCLDataType type);

}  // namespace ryxcl
