// Bad calls of the block library's runtime core (tensors, scratch guards,
// the collectives in a world of one process) and of the attention records.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/buffer.h"
#include "core/dist/distribution.h"
#include "core/tensor.h"
#include "probe.h"
#include "ryxapi/attn_param.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define PROBE_LEAK_CHECK 1
#endif
#endif

namespace {

using namespace quarn::ryx::dmtblock;
using probe::CPU;
using probe::Probe;
using probe::RYX3;
namespace api = quarn::ryx::api;

// The MPI library keeps blocks it allocates while it starts and finalizes
// past the end of the process, in components it has unloaded by then (their
// frames cannot be named in a suppression): the leak check leaves what it
// allocates then alone.
struct MpiAllocations {
  MpiAllocations() {
#ifdef PROBE_LEAK_CHECK
    __lsan_disable();
#endif
  }
  ~MpiAllocations() {
#ifdef PROBE_LEAK_CHECK
    __lsan_enable();
#endif
  }
};

// One communicator of one rank per process, made at its first use.
RYXCLContext_t world() {
  static RYXCLContext_t comm = [] {
    RYXCLContext_t c = nullptr;
    const MpiAllocations mpi;
    if (ryxcl_comm_init_world(&c) != RYXCL_SUCCESS) return RYXCLContext_t(nullptr);
    std::atexit([] {
      const MpiAllocations mpi;
      ryxcl_finalize();
    });
    return c;
  }();
  return comm;
}

std::string failed_at(const char* file, int line) {
  return std::string("return non-zero in file: ") + file + " line: " + std::to_string(line);
}

// all_to_all in a world of one with the given receive tensor and rank count.
int all_to_all(Probe& p, DataType recv_type, int64_t recv_n, int64_t ranks, bool null_recv = false) {
  Distribution d(world(), p.ctx()->ryx_stream);
  Tensor send(p.buf<int32_t>(8), DT_INT32, {8});
  Tensor recv(p.buf<int32_t>(size_t(recv_n)), recv_type, {recv_n});
  d.all_to_all(&send, null_recv ? nullptr : &recv, ranks);
  return 0;
}

}  // namespace

PROBE_ROWS(block_core) {
  using probe::add;
  const std::string a2a = failed_at("distribution.cpp", 71);
  add({"block_core", "all_to_all_receive_too_small", RYX3, {.thrown = a2a},
       [](Probe& p) { return all_to_all(p, DT_INT32, 4, 1); }});
  add({"block_core", "all_to_all_other_element_type", RYX3, {.thrown = a2a},
       [](Probe& p) { return all_to_all(p, DT_FLOAT16, 16, 1); }});
  add({"block_core", "all_to_all_ranks_not_the_world", RYX3, {.thrown = a2a},
       [](Probe& p) { return all_to_all(p, DT_INT32, 8, 2); }});
  add({"block_core", "all_to_all_null_receive", RYX3, {.thrown = a2a},
       [](Probe& p) { return all_to_all(p, DT_INT32, 8, 1, true); }});
  add({"block_core", "all_reduce_null_tensor", RYX3, {.thrown = failed_at("distribution.cpp", 12)},
       [](Probe& p) {
         Distribution(world(), p.ctx()->ryx_stream).all_reduce(nullptr, RYXCL_ADD);
         return 0;
       }});
  // Two negative extents whose product is a plausible count.
  add({"block_core", "broadcast_negative_dims", RYX3, {.thrown = failed_at("distribution.cpp", 40)},
       [](Probe& p) {
         Tensor t(p.buf<int32_t>(8), DT_INT32, {-2, -4});
         Distribution(world(), p.ctx()->ryx_stream).broadcast(&t, 0);
         return 0;
       }});
  add({"block_core", "wrapper_null_input", RYX3, {.thrown = failed_at("dmt_all_reduce.cpp", 17)},
       [](Probe& p) {
         BufManager mgr(p.ctx());
         auto guard = mgr.create_guard();
         Tensor out(p.buf<int16_t>(8), DT_FLOAT16, {8});
         return dmt_all_reduce<float16>(guard.get(), world(), nullptr, &out, false);
       }});
  add({"block_core", "wrapper_negative_dims", RYX3, {.thrown = failed_at("dmt_all_gather.cpp", 17)},
       [](Probe& p) {
         BufManager mgr(p.ctx());
         auto guard = mgr.create_guard();
         Tensor in(p.buf<int16_t>(8), DT_FLOAT16, {-1, -8});
         return dmt_all_gather<float16>(guard.get(), world(), &in, nullptr, true);
       }});
  add({"block_core", "reshape_negative_dims", CPU, {.thrown = failed_at("tensor.h", 307)},
       [](Probe& p) {
         Tensor t(p.buf<int32_t>(12), DT_INT32, {3, 4});
         t.reshape({-3, -4});
         return 0;
       }});
  // A caller that does not ask where the block went.
  for (probe::Where w : {CPU, RYX3}) {
    add({"block_core", "guard_alloc_without_is_l3", w, {.status = 0}, [](Probe& p) {
           BufManager mgr(p.ctx());
           auto guard = mgr.create_guard();
           return guard->alloc(DT_FLOAT, 16, L3, nullptr) != nullptr ? 0 : 1;
         }});
  }
}

PROBE_ROWS(attn_param) {
  using probe::add;
  // Two offset arrays back to back, each valid on its own: accepted.
  add({"attn_param", "two_arrays_each_valid", CPU, {.status = 0}, [](Probe& p) {
         static const std::vector<int> o = {0, 2, 5, 0, 4, 10};
         api::NewDifSeqAttnParam<int> r({o.data(), int64_t(o.size()), nullptr}, 8, 64, 1, 0,
                                        std::vector<int64_t>{}, false, 0);
         return int(r.selfcheck(p.ctx()));
       }});
  add({"attn_param", "second_array_falls", CPU,
       {.status = 1, .kind = "compare_fail", .file = "ryxapi/attn_param", .line = 33,
        .texts = {"3", ">=", "4"}},
       [](Probe& p) {
         static const std::vector<int> o = {0, 2, 5, 0, 4, 3};
         api::NewDifSeqAttnParam<int> r({o.data(), int64_t(o.size()), nullptr}, 8, 64, 1, 0,
                                        std::vector<int64_t>{}, false, 0);
         return int(r.selfcheck(p.ctx()));
       }});
  // Token counts whose product leaves 64 bits come back as -1, never wrapped.
  add({"attn_param", "token_count_overflow", CPU, {.status = 0}, [](Probe&) {
         api::NewDifSeqAttnParam<int> r(int64_t(1) << 40, int64_t(1) << 40, 4, 8, 64,
                                        std::vector<int64_t>{}, 1, 0, false, 0);
         int64_t qt = 0, kvt = 0;
         r.attn_lens_info(nullptr, nullptr, nullptr, nullptr, &qt, &kvt);
         return qt == -1 && kvt == (int64_t(1) << 42) ? 0 : 1;
       }});
}
