// MPI start and end, communicators and the ticket order of their collectives.
#include "comm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ryx/stream.h"
#include "shm.h"

namespace ryxcl {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<Comm*> comms;  // in creation order
  uint64_t created = 0;
  bool started_mpi = false;  // this library called MPI_Init_thread
  bool exit_hook = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static destructor
  return *r;
}

void finalize_at_exit() { ryxcl_finalize(); }

// Starts MPI unless it runs; refuses an MPI without full thread support,
// since collectives are issued from the streams' worker threads.
RYXCLResult_t ensure_mpi() {
  Registry& r = registry();
  int up = 0, down = 0;
  MPI_Initialized(&up);
  MPI_Finalized(&down);
  if (down) return RYXCL_SYSTEM_ERROR;
  int provided = 0;
  if (!up) {
    if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided) != MPI_SUCCESS)
      return RYXCL_SYSTEM_ERROR;
    r.started_mpi = true;
    if (!r.exit_hook) {
      std::atexit(finalize_at_exit);
      r.exit_hook = true;
    }
  } else {
    MPI_Query_thread(&provided);
  }
  if (provided < MPI_THREAD_MULTIPLE) {
    std::fprintf(stderr, "[ryxcl] MPI runs without MPI_THREAD_MULTIPLE; collectives need it\n");
    return RYXCL_SYSTEM_ERROR;
  }
  return RYXCL_SUCCESS;
}

// RYXCL_SEGMENT_BYTES, read once: the pipeline segment of large collectives.
size_t segment_setting() {
  static const size_t bytes = [] {
    const char* v = std::getenv("RYXCL_SEGMENT_BYTES");
    const size_t n = v ? ryx_parse_bytes(v) : 0;
    return n >= 64 ? n : size_t(16) << 20;
  }();
  return bytes;
}

// RYXCL_TRANSPORT, read once: "p2p" makes ranks on one host exchange
// messages as ranks on different hosts do, instead of sharing memory.
bool shared_memory_setting() {
  static const bool allowed = [] {
    const char* v = std::getenv("RYXCL_TRANSPORT");
    return v == nullptr || std::strcmp(v, "p2p") != 0;
  }();
  return allowed;
}

// Takes ownership of `mpi` (a communicator private to this library).
RYXCLResult_t adopt(MPI_Comm mpi, RYXCLContext_t* out) {
  MPI_Comm_set_errhandler(mpi, MPI_ERRORS_RETURN);
  Comm* c = new Comm();
  c->mpi = mpi;
  MPI_Comm_rank(mpi, &c->rank);
  MPI_Comm_size(mpi, &c->size);
  MPI_Comm local;
  if (MPI_Comm_split_type(mpi, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local) == MPI_SUCCESS) {
    MPI_Comm_size(local, &c->local_size);
    MPI_Comm_free(&local);
  }
  int shared = c->local_size == c->size && shared_memory_setting();
  if (MPI_Allreduce(MPI_IN_PLACE, &shared, 1, MPI_INT, MPI_MIN, mpi) != MPI_SUCCESS) shared = 0;
  c->shm_allowed = shared;
  unsigned long long seg = segment_setting();
  if (MPI_Allreduce(MPI_IN_PLACE, &seg, 1, MPI_UNSIGNED_LONG_LONG, MPI_MIN, mpi) == MPI_SUCCESS)
    c->segment_bytes = size_t(seg);
  // Ranks on one host share its cores.
  const int hw = ryx_hw_threads() > 0 ? ryx_hw_threads() : 1;
  c->threads = hw / c->local_size > 0 ? hw / c->local_size : 1;
  std::lock_guard<std::mutex> lock(registry().mu);
  c->serial = registry().created++;
  registry().comms.push_back(c);
  *out = c;
  return RYXCL_SUCCESS;
}

void release(Comm* c) {
  c->wait_idle();
  {
    std::lock_guard<std::mutex> lock(registry().mu);
    auto& v = registry().comms;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (*it == c) {
        v.erase(it);
        break;
      }
    }
  }
  int down = 0;
  MPI_Finalized(&down);
  if (!down) {
    shm_release(*c);
    MPI_Comm_free(&c->mpi);
  }
  delete c;
}

}  // namespace

void Comm::wait_turn(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(turn_mu);
  turn_cv.wait(lock, [&] { return serving == ticket; });
}

void Comm::finish_turn() {
  {
    std::lock_guard<std::mutex> lock(turn_mu);
    ++serving;
  }
  turn_cv.notify_all();
}

void Comm::wait_idle() {
  std::lock_guard<std::mutex> order(order_mu);
  std::unique_lock<std::mutex> lock(turn_mu);
  turn_cv.wait(lock, [&] { return serving == next_ticket; });
}

Comm* find_comm(RYXCLContext_t handle) {
  if (handle == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(registry().mu);
  for (Comm* c : registry().comms)
    if (c == handle) return c;
  return nullptr;
}

RYXCLResult_t submit(Comm* comm, RYXStream stream, std::function<int(Comm&)> body) {
  std::lock_guard<std::mutex> order(comm->order_mu);
  const uint64_t ticket = comm->next_ticket;
  auto work = [comm, ticket, body = std::move(body)]() -> int {
    comm->wait_turn(ticket);
    int status;
    try {
      status = body(*comm);
    } catch (...) {  // no host memory for the scratch buffers
      std::fprintf(stderr, "[ryxcl] collective failed: out of host memory\n");
      status = RYX_ERROR_OUT_OF_MEMORY;
    }
    comm->finish_turn();
    return status;
  };
  // A synchronous stream runs the work inside enqueue, with its ticket due.
  if (::ryx::enqueue(stream, std::move(work)) != 0) return RYXCL_RUNTIME_ERROR;
  ++comm->next_ticket;
  return RYXCL_SUCCESS;
}

int mpi_failure(const char* what, int mpi_code) {
  char text[MPI_MAX_ERROR_STRING];
  int len = 0;
  if (MPI_Error_string(mpi_code, text, &len) != MPI_SUCCESS) len = 0;
  text[len] = '\0';
  std::fprintf(stderr, "[ryxcl] %s failed: %s\n", what, text);
  return RYX_ERROR_DEVICE_FAULT;
}

}  // namespace ryxcl

using namespace ryxcl;

extern "C" {

RYXCLResult_t ryxcl_comm_init_world(RYXCLContext_t* comm) {
  if (comm == nullptr) return RYXCL_INVALID_ARGUMENT;
  static std::mutex start_mu;  // MPI may be started once, by one thread
  std::lock_guard<std::mutex> lock(start_mu);
  if (RYXCLResult_t st = ensure_mpi(); st != RYXCL_SUCCESS) return st;
  MPI_Comm mpi;
  if (MPI_Comm_dup(MPI_COMM_WORLD, &mpi) != MPI_SUCCESS) return RYXCL_SYSTEM_ERROR;
  return adopt(mpi, comm);
}

RYXCLResult_t ryxcl_comm_split(RYXCLContext_t parent, int color, int key, RYXCLContext_t* comm) {
  Comm* p = find_comm(parent);
  if (p == nullptr || comm == nullptr) return RYXCL_INVALID_ARGUMENT;
  // The split is a collective of the parent: it waits for the parent's
  // enqueued collectives and takes its place in their order.
  std::lock_guard<std::mutex> order(p->order_mu);
  const uint64_t ticket = p->next_ticket++;
  p->wait_turn(ticket);
  MPI_Comm mpi;
  const int rc = MPI_Comm_split(p->mpi, color < 0 ? MPI_UNDEFINED : color, key, &mpi);
  p->finish_turn();
  if (rc != MPI_SUCCESS) return RYXCL_SYSTEM_ERROR;
  if (mpi == MPI_COMM_NULL) {  // a negative color joins no communicator
    *comm = nullptr;
    return RYXCL_SUCCESS;
  }
  return adopt(mpi, comm);
}

RYXCLResult_t ryxcl_comm_destroy(RYXCLContext_t comm) {
  Comm* c = find_comm(comm);
  if (c == nullptr) return RYXCL_INVALID_ARGUMENT;
  release(c);
  return RYXCL_SUCCESS;
}

RYXCLResult_t ryxcl_comm_rank(RYXCLContext_t comm, int* rank) {
  Comm* c = find_comm(comm);
  if (c == nullptr || rank == nullptr) return RYXCL_INVALID_ARGUMENT;
  *rank = c->rank;
  return RYXCL_SUCCESS;
}

RYXCLResult_t ryxcl_comm_size(RYXCLContext_t comm, int* size) {
  Comm* c = find_comm(comm);
  if (c == nullptr || size == nullptr) return RYXCL_INVALID_ARGUMENT;
  *size = c->size;
  return RYXCL_SUCCESS;
}

RYXCLResult_t ryxcl_finalize(void) {
  Registry& r = registry();
  for (;;) {
    Comm* c = nullptr;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      if (r.comms.empty()) break;
      c = r.comms.front();  // every rank frees them in the same order
    }
    release(c);
  }
  int down = 0;
  MPI_Finalized(&down);
  if (r.started_mpi && !down) {
    r.started_mpi = false;
    if (MPI_Finalize() != MPI_SUCCESS) return RYXCL_SYSTEM_ERROR;
  }
  return RYXCL_SUCCESS;
}

RYXCLResult_t ryxcl_barrier(RYXCLContext_t comm) {
  Comm* c = find_comm(comm);
  if (c == nullptr) return RYXCL_INVALID_ARGUMENT;
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> order(c->order_mu);
    ticket = c->next_ticket++;
  }
  c->wait_turn(ticket);
  const int rc = MPI_Barrier(c->mpi);
  c->finish_turn();
  return rc == MPI_SUCCESS ? RYXCL_SUCCESS : RYXCL_SYSTEM_ERROR;
}

}  // extern "C"
