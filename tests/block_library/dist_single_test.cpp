// The collectives of the blocks in a world of one process (no mpirun): the
// first-call rule of the instance, counts, and how failures are reported.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/dist/distribution.h"
#include "ryx/runtime.h"

namespace {

using namespace quarn::ryx::dmtblock;
using quarn::ryx::api::Context;

// One communicator and one context for the process; the instance is made
// from them before any test runs.
struct World : ::testing::Environment {
  // The order is fixed: the instance needs both the communicator and the context's stream. Making
  // it here also settles which handles it keeps, since later getDistInstance calls return this
  // same object whatever they pass.
  void SetUp() override {
    ASSERT_EQ(ryxcl_comm_init_world(&comm), RYXCL_SUCCESS);
    ctx = new Context(quarn::ryx::api::RYX3);
    instance = getDistInstance(comm, ctx->ryx_stream);
  }
  // The context is deleted while the communicator runtime is still up. The instance keeps the
  // deleted context's stream, so no collective may run after this point.
  void TearDown() override {
    delete ctx;
    ryxcl_finalize();
  }
  static inline RYXCLContext_t comm = nullptr;
  static inline Context* ctx = nullptr;
  static inline Distribution* instance = nullptr;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const auto* const world = ::testing::AddGlobalTestEnvironment(new World);

// Returns the message so that a test can compare the whole text. Only std::runtime_error is
// caught: another exception type escapes and fails the test, and a call that does not throw yields
// a marker no real message equals.
std::string thrown_by(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// A device buffer of 32-bit values with host-side access.
struct DeviceInts {
  // The values stay in host after the upload, so a later comparison of read() with host tells
  // whether the device copy changed.
  explicit DeviceInts(std::vector<int32_t> v) : host(std::move(v)) {
    EXPECT_EQ(ryx_malloc(&dev, host.size() * 4, RYX_MEM_GM), 0);
    ryx_memcpy(dev, host.data(), host.size() * 4, RYX_HOST_TO_DEVICE);
  }
  ~DeviceInts() { ryx_free(dev); }
  // Waits for the world's stream first, since a collective may still be queued there when the test
  // asks for the result. host is left as it was.
  std::vector<int32_t> read() {
    EXPECT_EQ(ryx_wait(World::ctx->ryx_stream), 0);
    std::vector<int32_t> out(host.size());
    ryx_memcpy(out.data(), dev, out.size() * 4, RYX_DEVICE_TO_HOST);
    return out;
  }
  std::vector<int32_t> host;
  void* dev = nullptr;
};

TEST(DistInstance, FirstCallWins) {
  // Two addresses that differ from the real handles. They are never dereferenced here; the call
  // must ignore both and return the existing instance.
  int other_comm, other_stream;
  Distribution* d = getDistInstance(&other_comm, &other_stream);
  EXPECT_EQ(d, World::instance);
  EXPECT_EQ(d->ctx, World::comm);
  EXPECT_EQ(d->stream, World::ctx->ryx_stream);
  int size = 0;
  EXPECT_EQ(ryxcl_comm_size(World::comm, &size), RYXCL_SUCCESS);
  EXPECT_EQ(size, 1);
}

TEST(DistWorldOfOne, CollectivesKeepOrCopyTheData) {
  // With one rank, a sum, a maximum, a gather and a scatter all leave the data as it is, so the
  // five in-place calls must end with the original ten values.
  DeviceInts a({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Tensor t(a.dev, DT_INT32, {10});
  Distribution* d = World::instance;
  d->all_reduce(&t, RYXCL_ADD);
  d->all_gather(&t);
  d->broadcast(&t, 0);
  d->reduce_scatter(&t, RYXCL_MAX);
  d->barrier();
  EXPECT_EQ(a.read(), a.host);

  // 10 elements over the world's one rank: all of them move.
  DeviceInts b(std::vector<int32_t>(10, -1));
  Tensor r(b.dev, DT_INT32, {10});
  d->all_to_all(&t, &r, 1);
  EXPECT_EQ(b.read(), a.host);
}

TEST(DistWorldOfOne, EmptyShapeIsOneElementZeroExtentIsNone) {
  DeviceInts a({5, 6});
  DeviceInts b({-1, -1});
  // An empty shape multiplies out to 1 element, so only the 5 moves and the second slot of b keeps
  // its -1.
  Tensor scalar(a.dev, DT_INT32, {});
  Tensor out(b.dev, DT_INT32, {});
  World::instance->all_to_all(&scalar, &out, 1);
  EXPECT_EQ(b.read(), (std::vector<int32_t>{5, -1}));
  Tensor none(nullptr, DT_INT32, {3, 0});  // a count of 0: nothing to do, no buffer needed
  EXPECT_NO_THROW(World::instance->all_reduce(&none, RYXCL_ADD));
}

TEST(DistWorldOfOne, RefusedCollectivesThrowWithTheirLine) {
  Distribution* d = World::instance;
  // Plain host memory is enough, because the calls using it must be refused before any data moves.
  int8_t bytes[8] = {};
  Tensor i4(bytes, DT_INT4, {8});
  // This prefix marks a status returned by the communicator library, while the dmt_block_ERROR
  // texts below come from the block's own checks. Both end in a source line of distribution.cpp,
  // so moving code there means updating these numbers.
  const std::string invalid = "[RYXCL_INVALID_ARGUMENT] return non-zero error in file: distribution.cpp: ";
  EXPECT_EQ(thrown_by([&] { d->all_reduce(&i4, RYXCL_ADD); }), invalid + "18");
  EXPECT_EQ(thrown_by([&] { d->all_gather(&i4); }), invalid + "33");
  EXPECT_EQ(thrown_by([&] { d->broadcast(&i4, 0); }), invalid + "48");
  EXPECT_EQ(thrown_by([&] { d->reduce_scatter(&i4, RYXCL_ADD); }), invalid + "63");
  EXPECT_EQ(thrown_by([&] { d->all_to_all(&i4, &i4, 1); }), invalid + "78");
  Tensor inv(bytes, DT_INVALID, {8});
  EXPECT_EQ(thrown_by([&] { d->broadcast(&inv, 0); }), invalid + "48");
  DeviceInts a({1});
  Tensor one(a.dev, DT_INT32, {1});
  EXPECT_EQ(thrown_by([&] { d->broadcast(&one, 1); }), invalid + "48");  // no rank 1
  EXPECT_EQ(thrown_by([&] { d->all_reduce(&one, RYXCL_NUM_OPS); }), invalid + "18");
  // The extents multiply to 2^80, which would wrap to 0 in 64 bits and pass for an empty tensor
  // with nothing to do. The refusal shows that the overflow is noticed.
  Tensor huge(a.dev, DT_INT32, {int64_t(1) << 40, int64_t(1) << 40});
  EXPECT_EQ(thrown_by([&] { d->all_reduce(&huge, RYXCL_ADD); }), invalid + "18");
  // The rank count divides the element count: it must be at least 1.
  EXPECT_EQ(thrown_by([&] { d->all_to_all(&one, &one, 0); }),
            "[dmt_block_ERROR] return non-zero in file: distribution.cpp line: 70");
  EXPECT_EQ(thrown_by([&] { d->all_to_all(&one, &one, -2); }),
            "[dmt_block_ERROR] return non-zero in file: distribution.cpp line: 70");
  // The rank count is the world's; the receive tensor has the send tensor's
  // type and room for every rank's part; both exist and have no negative extent.
  DeviceInts c({1, 2, 3, 4});
  // The extents -1 and -4 multiply to +4, the same count as the valid tensor, so looking at the
  // product alone would not catch them. halves has the right count too but a different element
  // type.
  Tensor four(c.dev, DT_INT32, {4}), halves(c.dev, DT_FLOAT16, {4}), negative(c.dev, DT_INT32, {-1, -4});
  const std::string at71 = "[dmt_block_ERROR] return non-zero in file: distribution.cpp line: 71";
  // Two ranks in a world of one. The next call sends 4 elements into room for 1.
  EXPECT_EQ(thrown_by([&] { d->all_to_all(&one, &one, 2); }), at71);
  EXPECT_EQ(thrown_by([&] { d->all_to_all(&four, &one, 1); }), at71);
  EXPECT_EQ(thrown_by([&] { d->all_to_all(&four, &halves, 1); }), at71);
  EXPECT_EQ(thrown_by([&] { d->all_to_all(&four, nullptr, 1); }), at71);
  EXPECT_EQ(thrown_by([&] { d->all_to_all(&negative, &four, 1); }), at71);
  EXPECT_EQ(thrown_by([&] { d->all_reduce(nullptr, RYXCL_ADD); }),
            "[dmt_block_ERROR] return non-zero in file: distribution.cpp line: 12");
  EXPECT_EQ(thrown_by([&] { d->broadcast(&negative, 0); }),
            "[dmt_block_ERROR] return non-zero in file: distribution.cpp line: 40");
  // Built directly rather than through getDistInstance, so it can hold a null communicator without
  // disturbing the shared instance.
  Distribution bad(nullptr, World::ctx->ryx_stream);
  EXPECT_EQ(thrown_by([&] { bad.barrier(); }), invalid + "83");
}

TEST(DistWrappers, InPlaceOrIntoTheOutput) {
  BufManager mgr(World::ctx);
  auto guard = mgr.create_guard();
  DeviceInts a({1, 2, 3, 4});
  DeviceInts b({0, 0, 0, 0});
  Tensor in(a.dev, DT_FLOAT16, {4});  // 8 bytes: a[0..1]
  Tensor out(b.dev, DT_FLOAT16, {4});
  // In place, the output may be null; with the flag false the result goes to out and the input
  // must stay unchanged.
  EXPECT_EQ(dmt_all_reduce<float16>(guard.get(), World::comm, &in, nullptr, true), 0);
  EXPECT_EQ(dmt_all_reduce<float16>(guard.get(), World::comm, &in, &out, false), 0);
  // Four float16 values take 8 bytes, which is two of the 32-bit values: 1 and 2 arrive and the
  // last two slots stay 0.
  EXPECT_EQ(b.read(), (std::vector<int32_t>{1, 2, 0, 0}));
  EXPECT_EQ(a.read(), a.host);
  EXPECT_EQ(dmt_all_gather<float16>(guard.get(), World::comm, &in, nullptr, true), 0);
  Tensor bytes(a.dev, DT_INT8, {3});
  Tensor bytes_out(b.dev, DT_INT8, {3});
  EXPECT_EQ(dmt_ryxcl_broadcast<int8_t>(guard.get(), World::comm, &bytes, &bytes_out, false, 0), 0);
  EXPECT_EQ(b.read()[2], 0);  // 3 bytes moved, not 3 wider elements
  std::vector<int32_t> got = b.read();
  EXPECT_EQ(std::memcmp(got.data(), a.host.data(), 3), 0);
  // The fourth byte of b lies just past the 3-byte broadcast. On a little-endian host it is the
  // top byte of the first value.
  EXPECT_EQ((got[0] >> 24) & 0xFF, 0);

  const std::string invalid = "[RYXCL_INVALID_ARGUMENT] return non-zero error in file: ";
  // Not in place and without an output. The message names the wrapper's own source file, not
  // distribution.cpp, so the wrapper reports the failure itself.
  EXPECT_EQ(thrown_by([&] { dmt_all_reduce<float16>(guard.get(), World::comm, &in, nullptr, false); }),
            invalid + "dmt_all_reduce.cpp: 30");
  EXPECT_EQ(thrown_by([&] { dmt_all_gather<float16>(guard.get(), World::comm, &in, nullptr, false); }),
            invalid + "dmt_all_gather.cpp: 28");
  EXPECT_EQ(thrown_by([&] { dmt_ryxcl_broadcast<float>(guard.get(), World::comm, &in, &out, false, 3); }),
            invalid + "dmt_ryxcl_broadcast.cpp: 29");
}

}  // namespace
