// The collectives: argument checks, then the work enqueued on the stream.
// Ranks that share one host reduce and gather through shared memory
// (shm.cpp). Otherwise each collective is built from one exchange schedule
// over MPI point-to-point messages: in every step each rank swaps data with
// at most one peer, and peer(peer(r)) = r, so all pairs of a step run at
// once. Building every collective on it gives one place for 64-bit sizes
// (messages are split below MPI's int counts), for in-place buffers, and for
// reductions that combine the ranks' values in rank order, on the library's
// vectorised kernels and on several host threads for large buffers, so every
// rank ends with the same bits on either road.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "comm.h"
#include "local.h"
#include "shm.h"

namespace ryxcl {
namespace {

// Byte count of `parts` x `count` elements; false on overflow.
bool span(size_t count, int type, size_t parts, size_t* bytes) {
  size_t per;
  return !__builtin_mul_overflow(count, type_size(type), &per) &&
         !__builtin_mul_overflow(per, parts, bytes) && *bytes <= size_t(PTRDIFF_MAX);
}

// A buffer that starts in a device arena must end in it.
bool usable(const void* p, size_t bytes) {
  if (p == nullptr) return false;
  if (ryx_is_device_range(p, 1)) return ryx_is_device_range(p, bytes) == 1;
  return true;
}

bool overlap(const void* a, size_t an, const void* b, size_t bn) {
  const uintptr_t x = uintptr_t(a), y = uintptr_t(b);
  return x < y + bn && y < x + an;
}

// Largest message; MPI counts are int.
constexpr size_t kMaxMessage = size_t(1) << 30;

int peer_of(int step, int rank, int size) { return ((step - rank) % size + size) % size; }

// Sends [s, s + sb) to `peer` and receives [r, r + rb) from it, in messages
// of at most kMaxMessage bytes; the peer makes the mirrored call.
int exchange(Comm& c, int peer, const void* s, size_t sb, void* r, size_t rb) {
  const char* sp = static_cast<const char*>(s);
  char* rp = static_cast<char*>(r);
  const size_t total = sb > rb ? sb : rb;
  size_t off = 0;
  do {
    const int sn = int(off < sb ? (sb - off < kMaxMessage ? sb - off : kMaxMessage) : 0);
    const int rn = int(off < rb ? (rb - off < kMaxMessage ? rb - off : kMaxMessage) : 0);
    const int rc = MPI_Sendrecv(sp + (sn ? off : 0), sn, MPI_BYTE, peer, 0, rp + (rn ? off : 0), rn,
                                MPI_BYTE, peer, 0, c.mpi, MPI_STATUS_IGNORE);
    if (rc != MPI_SUCCESS) return mpi_failure("exchange", rc);
    off += kMaxMessage;
  } while (off < total);
  return 0;
}

unsigned char* scratch(Comm& c, size_t bytes) {
  if (c.scratch.size() < bytes) c.scratch.resize(bytes);
  return c.scratch.data();
}

int all_reduce(Comm& c, const char* send, char* recv, size_t count, RYXCLDataType type, RYXCLOp op) {
  const int n = c.size, r = c.rank;
  const size_t es = type_size(type);
  if (n == 1) {
    if (send != recv) std::memmove(recv, send, count * es);
    return 0;
  }
  if (shm_ready(c)) return shm_all_reduce(c, send, recv, count, type, op);
  // Segments of the buffer are reduced one after the other; within one, rank
  // j owns elements [L*j/n, L*(j+1)/n): it receives every rank's piece of
  // them, reduces and sends the result back to all.
  size_t seg = c.segment_bytes / es;
  if (seg < size_t(n)) seg = n;
  if (seg > count) seg = count;
  const size_t max_chunk = (seg + n - 1) / n;
  char* temp = reinterpret_cast<char*>(scratch(c, size_t(n) * max_chunk * es));
  std::vector<const char*> pieces(n);
  for (size_t a = 0; a < count; a += seg) {
    const size_t L = count - a < seg ? count - a : seg;
    auto off = [&](int j) { return a + L * size_t(j) / size_t(n); };
    const size_t mine = off(r), mine_len = off(r + 1) - mine;
    for (int step = 0; step < n; ++step) {
      const int p = peer_of(step, r, n);
      if (p == r) continue;
      if (int st = exchange(c, p, send + off(p) * es, (off(p + 1) - off(p)) * es,
                            temp + size_t(p) * max_chunk * es, mine_len * es))
        return st;
    }
    for (int j = 0; j < n; ++j) pieces[j] = j == r ? send + mine * es : temp + size_t(j) * max_chunk * es;
    reduce(c, type, op, pieces, recv + mine * es, mine_len);
    for (int step = 0; step < n; ++step) {
      const int p = peer_of(step, r, n);
      if (p == r) continue;
      if (int st = exchange(c, p, recv + mine * es, mine_len * es, recv + off(p) * es,
                            (off(p + 1) - off(p)) * es))
        return st;
    }
  }
  return 0;
}

int reduce_scatter(Comm& c, const char* send, char* recv, size_t count, RYXCLDataType type, RYXCLOp op) {
  const int n = c.size, r = c.rank;
  const size_t es = type_size(type);
  if (n == 1) {
    if (send != recv) std::memmove(recv, send, count * es);
    return 0;
  }
  if (shm_ready(c)) return shm_reduce_scatter(c, send, recv, count, type, op);
  // Segments of the parts: rank r receives segment s of every rank's part r.
  size_t seg = c.segment_bytes / (es * size_t(n));
  if (seg == 0) seg = 1;
  if (seg > count) seg = count;
  char* temp = reinterpret_cast<char*>(scratch(c, size_t(n) * seg * es));
  std::vector<const char*> pieces(n);
  for (size_t s = 0; s < count; s += seg) {
    const size_t L = count - s < seg ? count - s : seg;
    for (int step = 0; step < n; ++step) {
      const int p = peer_of(step, r, n);
      if (p == r) continue;
      if (int st = exchange(c, p, send + (size_t(p) * count + s) * es, L * es, temp + size_t(p) * seg * es,
                            L * es))
        return st;
    }
    for (int j = 0; j < n; ++j)
      pieces[j] = j == r ? send + (size_t(r) * count + s) * es : temp + size_t(j) * seg * es;
    reduce(c, type, op, pieces, recv + s * es, L);
  }
  return 0;
}

int all_gather(Comm& c, const char* send, size_t count, char* recv, RYXCLDataType type) {
  const int n = c.size, r = c.rank;
  const size_t bytes = count * type_size(type);
  if (shm_ready(c)) return shm_all_gather(c, send, count, recv, type);
  // The own part goes to its place first, so the send buffer may lie
  // anywhere inside the receive buffer.
  char* own = recv + size_t(r) * bytes;
  if (own != send) std::memmove(own, send, bytes);
  for (int step = 0; step < n; ++step) {
    const int p = peer_of(step, r, n);
    if (p == r) continue;
    if (int st = exchange(c, p, own, bytes, recv + size_t(p) * bytes, bytes)) return st;
  }
  return 0;
}

int all_to_all(Comm& c, const char* send, size_t count, char* recv, RYXCLDataType type) {
  const int n = c.size, r = c.rank;
  const size_t bytes = count * type_size(type);
  if (send != recv) std::memmove(recv + size_t(r) * bytes, send + size_t(r) * bytes, bytes);
  // In place, part p is sent and replaced by the peer's part in one step;
  // the outgoing bytes are staged in scratch, a segment at a time.
  const size_t seg = bytes < c.segment_bytes ? bytes : c.segment_bytes;
  char* temp = send == recv ? reinterpret_cast<char*>(scratch(c, seg)) : nullptr;
  for (int step = 0; step < n; ++step) {
    const int p = peer_of(step, r, n);
    if (p == r) continue;
    const size_t at = size_t(p) * bytes;
    if (temp == nullptr) {
      if (int st = exchange(c, p, send + at, bytes, recv + at, bytes)) return st;
      continue;
    }
    for (size_t off = 0; off < bytes; off += seg) {
      const size_t len = bytes - off < seg ? bytes - off : seg;
      std::memcpy(temp, recv + at + off, len);
      if (int st = exchange(c, p, temp, len, recv + at + off, len)) return st;
    }
  }
  return 0;
}

int broadcast(Comm& c, const char* send, char* recv, size_t count, RYXCLDataType type, int root) {
  const size_t bytes = count * type_size(type);
  if (c.rank == root && send != recv) std::memmove(recv, send, bytes);
  for (size_t off = 0; off < bytes; off += kMaxMessage) {
    const int len = int(bytes - off < kMaxMessage ? bytes - off : kMaxMessage);
    const int rc = MPI_Bcast(recv + off, len, MPI_BYTE, root, c.mpi);
    if (rc != MPI_SUCCESS) return mpi_failure("broadcast", rc);
  }
  return 0;
}

bool valid_type(int type) { return type_size(type) != 0; }
bool valid_op(int op) { return op >= RYXCL_ADD && op < RYXCL_NUM_OPS; }

}  // namespace
}  // namespace ryxcl

using namespace ryxcl;

extern "C" {

RYXCLResult_t ryxcl_all_reduce(RYXCLContext_t comm, const void* sendbuf, void* recvbuf, size_t count,
                               RYXCLDataType type, RYXCLOp op, RYXStream stream) {
  Comm* c = find_comm(comm);
  size_t bytes;
  if (c == nullptr || !valid_type(type) || !valid_op(op) || !span(count, type, 1, &bytes))
    return RYXCL_INVALID_ARGUMENT;
  if (count == 0) return RYXCL_SUCCESS;
  if (!usable(sendbuf, bytes) || !usable(recvbuf, bytes)) return RYXCL_INVALID_ARGUMENT;
  if (sendbuf != recvbuf && overlap(sendbuf, bytes, recvbuf, bytes)) return RYXCL_INVALID_ARGUMENT;
  const char* s = static_cast<const char*>(sendbuf);
  char* r = static_cast<char*>(recvbuf);
  return submit(c, stream, [=](Comm& cm) { return all_reduce(cm, s, r, count, type, op); });
}

RYXCLResult_t ryxcl_reduce_scatter(RYXCLContext_t comm, const void* sendbuf, void* recvbuf, size_t count,
                                   RYXCLDataType type, RYXCLOp op, RYXStream stream) {
  Comm* c = find_comm(comm);
  size_t part, whole;
  if (c == nullptr || !valid_type(type) || !valid_op(op) || !span(count, type, 1, &part) ||
      !span(count, type, size_t(c->size), &whole))
    return RYXCL_INVALID_ARGUMENT;
  if (count == 0) return RYXCL_SUCCESS;
  if (!usable(sendbuf, whole) || !usable(recvbuf, part)) return RYXCL_INVALID_ARGUMENT;
  // The result may overwrite the start of any part (each is read before).
  const uintptr_t s = uintptr_t(sendbuf), r = uintptr_t(recvbuf);
  const bool at_part = r >= s && r < s + whole && (r - s) % part == 0;
  if (!at_part && overlap(sendbuf, whole, recvbuf, part)) return RYXCL_INVALID_ARGUMENT;
  const char* sp = static_cast<const char*>(sendbuf);
  char* rp = static_cast<char*>(recvbuf);
  return submit(c, stream, [=](Comm& cm) { return reduce_scatter(cm, sp, rp, count, type, op); });
}

RYXCLResult_t ryxcl_broadcast(RYXCLContext_t comm, const void* sendbuf, void* recvbuf, size_t count,
                              RYXCLDataType type, int root, RYXStream stream) {
  Comm* c = find_comm(comm);
  size_t bytes;
  if (c == nullptr || !valid_type(type) || root < 0 || root >= c->size || !span(count, type, 1, &bytes))
    return RYXCL_INVALID_ARGUMENT;
  if (count == 0) return RYXCL_SUCCESS;
  if (!usable(recvbuf, bytes)) return RYXCL_INVALID_ARGUMENT;
  if (c->rank == root && (!usable(sendbuf, bytes) ||
                          (sendbuf != recvbuf && overlap(sendbuf, bytes, recvbuf, bytes))))
    return RYXCL_INVALID_ARGUMENT;
  const char* s = static_cast<const char*>(sendbuf);
  char* r = static_cast<char*>(recvbuf);
  return submit(c, stream, [=](Comm& cm) { return broadcast(cm, s, r, count, type, root); });
}

RYXCLResult_t ryxcl_all_gather(RYXCLContext_t comm, const void* sendbuf, size_t count, void* recvbuf,
                               RYXCLDataType type, RYXStream stream) {
  Comm* c = find_comm(comm);
  size_t part, whole;
  if (c == nullptr || !valid_type(type) || !span(count, type, 1, &part) ||
      !span(count, type, size_t(c->size), &whole))
    return RYXCL_INVALID_ARGUMENT;
  if (count == 0) return RYXCL_SUCCESS;
  if (!usable(sendbuf, part) || !usable(recvbuf, whole)) return RYXCL_INVALID_ARGUMENT;
  const char* s = static_cast<const char*>(sendbuf);
  char* r = static_cast<char*>(recvbuf);
  return submit(c, stream, [=](Comm& cm) { return all_gather(cm, s, count, r, type); });
}

RYXCLResult_t ryxcl_all_to_all(RYXCLContext_t comm, const void* sendbuf, size_t count, void* recvbuf,
                               RYXCLDataType type, RYXStream stream) {
  Comm* c = find_comm(comm);
  size_t whole;
  if (c == nullptr || !valid_type(type) || !span(count, type, size_t(c->size), &whole))
    return RYXCL_INVALID_ARGUMENT;
  if (count == 0) return RYXCL_SUCCESS;
  if (!usable(sendbuf, whole) || !usable(recvbuf, whole)) return RYXCL_INVALID_ARGUMENT;
  if (sendbuf != recvbuf && overlap(sendbuf, whole, recvbuf, whole)) return RYXCL_INVALID_ARGUMENT;
  const char* s = static_cast<const char*>(sendbuf);
  char* r = static_cast<char*>(recvbuf);
  return submit(c, stream, [=](Comm& cm) { return all_to_all(cm, s, count, r, type); });
}

}  // extern "C"
