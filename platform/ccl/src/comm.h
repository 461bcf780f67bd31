// Communicators of the collective library and the order in which their
// collectives run.
#pragma once

#include <mpi.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ryxcl/ryxcl.h"

namespace ryxcl {

// One communicator. Its collectives take a ticket when they are enqueued and
// run strictly in ticket order, whichever stream they are on: MPI requires
// the collectives of one communicator to be issued in the same order on every
// rank, and the ranks enqueue them in the same order.
struct Comm {
  MPI_Comm mpi = MPI_COMM_NULL;
  int rank = 0;
  int size = 1;
  int local_size = 1;  // ranks of this communicator on this host
  int threads = 1;     // host threads one rank's reductions may use
  // Bytes a collective moves per step of its pipeline; the same on every
  // rank (agreed when the communicator is made), since it shapes the messages.
  size_t segment_bytes = size_t(16) << 20;

  std::mutex order_mu;  // held while a collective takes its ticket
  uint64_t next_ticket = 0;

  std::mutex turn_mu;
  std::condition_variable turn_cv;
  uint64_t serving = 0;

  // Host memory of the running collective (one at a time, by ticket).
  std::vector<unsigned char> scratch;

  // Shared-memory collectives (shm.h): allowed when every rank is on this
  // host and the transport is not forced to messages (agreed by all ranks).
  bool shm_allowed = false;
  bool shm_failed = false;
  struct Shm* shm = nullptr;
  uint64_t shm_steps = 0;  // segments run through the window so far
  uint64_t serial = 0;     // creation order, the same on every rank

  void wait_turn(uint64_t ticket);
  void finish_turn();
  void wait_idle();
};

// The live communicator behind a handle, or null.
Comm* find_comm(RYXCLContext_t handle);

// Enqueues `body` on `stream` as the communicator's next collective. The
// body's non-zero result becomes the stream's failure.
RYXCLResult_t submit(Comm* comm, RYXStream stream, std::function<int(Comm&)> body);

// Status a collective reports to its stream when MPI fails while it runs.
int mpi_failure(const char* what, int mpi_code);

}  // namespace ryxcl
