// Helpers of the paged-cache tests: both contexts, the reports and the
// kernels a call started.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/float16.h"
#include "infer_ops/paged_cache.h"
#include "launch_spy.h"
#include "op_test.h"
#include "ryx/runtime.h"

namespace paged_test {

namespace api = quarn::ryx::api;
namespace diag = quarn::ryx::api::diag;
using op_test::Buf;

using Fixture = op_test::CpuAndDevice;

inline std::vector<std::string> kernels_started() {
  std::vector<std::string> k;
  for (const launch_spy::Launch& l : launch_spy::launches()) k.push_back(l.kernel);
  return k;
}

// Element type from its 16-bit pattern.
template <class T>
T of_bits(uint16_t b) {
  return T(b, T::from_bits());
}

// A global-memory address that `type`'s address map accepts: RYX1 has no
// simulated memory (a call must write nothing there), RYX2 its own arena,
// RYX3 to RYX5 RYX3's.
inline void* gm_for(api::DeviceType type, void* ryx2, void* ryx3) {
  if (type == api::RYX1) return reinterpret_cast<void*>(uintptr_t(0x200000000));
  return type == api::RYX2 ? ryx2 : ryx3;
}

// Runs call(ctx, p) on a context of every device type without a path (p a
// global-memory address of at least 4 KiB it accepts) and expects status 4
// with an unimplement report at `line` of `file`.
template <class Call>
void expect_unimplemented(const char* file, int line, Call call,
                          std::initializer_list<api::DeviceType> types = {api::RYX1, api::RYX2,
                                                                          api::RYX4, api::RYX5}) {
  op_test::DeviceArray<unsigned char> ryx2(4096, RYX_DEVICE_RYX2), ryx3(4096);
  for (api::DeviceType type : types) {
    SCOPED_TRACE(int(type));
    api::Context ctx(type);
    diag::set_check_precision(&ctx, true);
    EXPECT_EQ(call(&ctx, gm_for(type, ryx2.p, ryx3.p)), 4);
    op_test::expect_report(op_test::last_report(&ctx), "unimplement", file, line);
  }
  EXPECT_TRUE(ryx2.all_zero() && ryx3.all_zero());
}

}  // namespace paged_test
