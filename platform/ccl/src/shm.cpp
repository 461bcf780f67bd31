// Every collective here runs in segments through two halves of each rank's
// part of the window, used in turn (a counter of the communicator, so the
// turn carries over from one collective to the next). A segment writes its
// half, synchronises, and reads; since every segment synchronises at least
// once, no rank writes a half again before every rank has finished reading
// it two segments earlier.
#include "shm.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "local.h"

namespace ryxcl {

struct Shm {
  MPI_Win win = MPI_WIN_NULL;
  std::vector<char*> base;  // each rank's part, as mapped here
  size_t half_bytes = 0;
};

namespace {

// Writes before it are seen by every rank after it.
int sync(Comm& c) {
  MPI_Win_sync(c.shm->win);
  const int rc = MPI_Barrier(c.mpi);
  MPI_Win_sync(c.shm->win);
  return rc == MPI_SUCCESS ? 0 : mpi_failure("shared-memory barrier", rc);
}

// The half of rank j's part that the next segment uses.
struct Turn {
  Comm& c;
  size_t h;
  char* slot(int j) const { return c.shm->base[j] + h * c.shm->half_bytes; }
};
Turn next_turn(Comm& c) { return Turn{c, size_t(c.shm_steps++ & 1)}; }

bool make_window(Comm& c) {
  Shm* w = new Shm();
  // A segment of a reduction carries at least one element from every rank,
  // so a half holds that many of the widest type even below the setting.
  w->half_bytes = std::max(c.segment_bytes, size_t(c.size) * sizeof(double));
  MPI_Info info;
  MPI_Info_create(&info);
  MPI_Info_set(info, "alloc_shared_noncontig", "true");
  char* mine = nullptr;
  int ok = MPI_Win_allocate_shared(MPI_Aint(2 * w->half_bytes), 1, info, c.mpi, &mine, &w->win) == MPI_SUCCESS;
  MPI_Info_free(&info);
  if (ok) {
    MPI_Win_set_errhandler(w->win, MPI_ERRORS_RETURN);
    w->base.resize(c.size);
    for (int j = 0; j < c.size && ok; ++j) {
      MPI_Aint size;
      int unit;
      ok = MPI_Win_shared_query(w->win, j, &size, &unit, &w->base[j]) == MPI_SUCCESS &&
           size_t(size) >= 2 * w->half_bytes;
    }
  }
  // Every rank takes the same road.
  int all = ok;
  if (MPI_Allreduce(MPI_IN_PLACE, &all, 1, MPI_INT, MPI_MIN, c.mpi) != MPI_SUCCESS) all = 0;
  if (!all) {
    if (w->win != MPI_WIN_NULL) MPI_Win_free(&w->win);
    delete w;
    return false;
  }
  MPI_Win_lock_all(MPI_MODE_NOCHECK, w->win);
  c.shm = w;
  return true;
}

}  // namespace

bool shm_ready(Comm& c) {
  if (!c.shm_allowed || c.size < 2) return false;
  if (c.shm == nullptr && !c.shm_failed) c.shm_failed = !make_window(c);
  return c.shm != nullptr;
}

void shm_release(Comm& c) {
  if (c.shm == nullptr) return;
  MPI_Win_unlock_all(c.shm->win);
  MPI_Win_free(&c.shm->win);
  delete c.shm;
  c.shm = nullptr;
}

int shm_all_reduce(Comm& c, const char* send, char* recv, size_t count, RYXCLDataType type, RYXCLOp op) {
  const int n = c.size, r = c.rank;
  const size_t es = type_size(type);
  size_t seg = c.shm->half_bytes / es;
  if (seg < size_t(n)) seg = n;
  std::vector<const char*> pieces(n);
  std::vector<Copy> copies;
  for (size_t a = 0; a < count; a += seg) {
    const size_t L = count - a < seg ? count - a : seg;
    auto off = [&](int j) { return L * size_t(j) / size_t(n); };
    const Turn t = next_turn(c);
    // Rank j reduces chunk j: it finds this rank's piece of it in this
    // rank's slot, at the chunk's place.
    copies.clear();
    for (int j = 0; j < n; ++j)
      if (j != r) copies.push_back({t.slot(r) + off(j) * es, send + (a + off(j)) * es, (off(j + 1) - off(j)) * es});
    copy_all(c, copies);
    if (int st = sync(c)) return st;
    for (int j = 0; j < n; ++j) pieces[j] = j == r ? send + (a + off(r)) * es : t.slot(j) + off(r) * es;
    reduce(c, type, op, pieces, t.slot(r) + off(r) * es, off(r + 1) - off(r));
    if (int st = sync(c)) return st;
    copies.clear();
    for (int j = 0; j < n; ++j) copies.push_back({recv + (a + off(j)) * es, t.slot(j) + off(j) * es, (off(j + 1) - off(j)) * es});
    copy_all(c, copies);
  }
  return 0;
}

int shm_reduce_scatter(Comm& c, const char* send, char* recv, size_t count, RYXCLDataType type,
                       RYXCLOp op) {
  const int n = c.size, r = c.rank;
  const size_t es = type_size(type);
  size_t seg = c.shm->half_bytes / (es * size_t(n));
  if (seg == 0) seg = 1;
  std::vector<const char*> pieces(n);
  std::vector<Copy> copies;
  for (size_t s = 0; s < count; s += seg) {
    const size_t L = count - s < seg ? count - s : seg;
    const Turn t = next_turn(c);
    // Segment s of part j goes to place j of this rank's slot, for rank j.
    copies.clear();
    for (int j = 0; j < n; ++j)
      if (j != r) copies.push_back({t.slot(r) + size_t(j) * L * es, send + (size_t(j) * count + s) * es, L * es});
    copy_all(c, copies);
    if (int st = sync(c)) return st;
    for (int j = 0; j < n; ++j)
      pieces[j] = j == r ? send + (size_t(r) * count + s) * es : t.slot(j) + size_t(r) * L * es;
    reduce(c, type, op, pieces, recv + s * es, L);
  }
  return 0;
}

int shm_all_gather(Comm& c, const char* send, size_t count, char* recv, RYXCLDataType type) {
  const int n = c.size, r = c.rank;
  const size_t es = type_size(type), part = count * es;
  // A send buffer inside the receive buffer but not at a part's start is
  // first moved to this rank's part, so that writing part j's segment s
  // never overwrites send data of a later segment.
  const uintptr_t sp = uintptr_t(send), rp = uintptr_t(recv);
  if (sp + part > rp && sp < rp + size_t(n) * part && (sp - rp) % part != 0) {
    std::memmove(recv + size_t(r) * part, send, part);
    send = recv + size_t(r) * part;
  }
  size_t seg = c.shm->half_bytes / es;
  if (seg == 0) seg = 1;
  std::vector<Copy> copies;
  for (size_t s = 0; s < count; s += seg) {
    const size_t L = count - s < seg ? count - s : seg;
    const Turn t = next_turn(c);
    copy_all(c, {{t.slot(r), send + s * es, L * es}});
    if (int st = sync(c)) return st;
    copies.clear();
    for (int j = 0; j < n; ++j) {
      char* dst = recv + (size_t(j) * count + s) * es;
      if (j != r || dst != send + s * es) copies.push_back({dst, t.slot(j), L * es});
    }
    copy_all(c, copies);
  }
  return 0;
}

}  // namespace ryxcl
