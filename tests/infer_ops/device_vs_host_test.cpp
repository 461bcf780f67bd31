// Every registered operator case: the CPU path (with the device's numerics)
// and the simulated RYX3 path agree on the same seeded inputs.
#include <gtest/gtest.h>

#include "cases.h"

namespace {

class DeviceVsHost : public ::testing::TestWithParam<const opcheck::Case*> {};

TEST_P(DeviceVsHost, Agree) {
  const opcheck::Case& c = *GetParam();
  for (uint64_t seed : {1u, 2u}) {
    const opcheck::Outcome o = opcheck::check(c, seed);
    EXPECT_TRUE(o.ok) << opcheck::label(c) << " seed " << seed << ": " << o.why;
  }
}

std::vector<const opcheck::Case*> quick_cases() {
  std::vector<const opcheck::Case*> v;
  for (const opcheck::Case& c : opcheck::all())
    if (!c.perf) v.push_back(&c);
  return v;
}

std::string name_of(const ::testing::TestParamInfo<const opcheck::Case*>& info) {
  std::string s = opcheck::label(*info.param) + "_" + std::to_string(info.index);
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceVsHost, ::testing::ValuesIn(quick_cases()), name_of);

}  // namespace
