#include <gtest/gtest.h>

#include "framework/framework.h"
#include "ryx/runtime.h"

namespace api = quarn::ryx::api;

namespace {

struct RegionCase {
  int dev;
  uint64_t addr;
  int64_t n;
  int elem;  // element size: 1, 2, 4 or 8
  bool valid;
};

// The simulated devices' arenas, reserved, so that the ranges of the table
// that the address maps accept lie in memory the runtime owns.
void reserve_arenas() {
  for (int dev : {RYX_DEVICE_RYX2, RYX_DEVICE_RYX3})
    for (int kind : {RYX_MEM_GM, RYX_MEM_L3}) ASSERT_EQ(ryx_arena_range(dev, kind, nullptr, nullptr), 0);
}

bool valid(int dev, uint64_t addr, int64_t n, int elem) {
  api::Context ctx(api::DeviceType(dev), {.gm_workspace_bytes = 0, .l3_bytes = 0});
  api::memory_region r(true, reinterpret_cast<void*>(addr), n, 0);
  switch (elem) {
    case 1: return r.is_valid<signed char>(&ctx);
    case 2: return r.is_valid<float16>(&ctx);
    case 4: return r.is_valid<float>(&ctx);
    default: return r.is_valid<double>(&ctx);
  }
}

TEST(RegionValidity, AddressMapTable) {
  reserve_arenas();
  const RegionCase cases[] = {
      {api::CPU, 0x1234, 1, 4, true},
      {api::CPU, 0, 1, 4, false},
      {api::CPU, 0x1234, 0, 4, false},
      {api::RYX3, 0x1234, -3, 4, false},
      {api::RYX3, 0x90000000, 4, 4, true},
      {api::RYX3, 0x95FFFFFC, 1, 4, true},
      {api::RYX3, 0x95FFFFFC, 2, 4, false},   // the last element starts at 0x96000000
      {api::RYX3, 0x4000000000, 1024, 4, true},
      {api::RYX3, 0x3FFFFFFFFC, 2, 4, false},
      {api::RYX3, 0x40FFFFFFFC, 2, 4, true},  // high words 0x40 <= 0x41
      {api::RYX3, 0x4000000000, 1, 8, true},
      {api::RYX1, 0x2FFFFFFFC, 2, 4, false},  // GM at both ends, different 4 GiB blocks
      {api::RYX1, 0x200000000, 16, 4, true},
      {api::RYX1, 0x500000000, 1, 4, false},
      {api::RYX1, 0x4C0000010, 1, 4, true},
      {api::RYX2, 0xC3FFFFF0, 4, 4, true},
      {api::RYX2, 0xC3FFFFF0, 5, 4, false},
      {api::RYX2, 0x800000000, 8, 8, true},
      {api::RYX2, 0x4000000000, 8, 8, false},
      {api::RYX4, 0xDF00000000, 8, 4, true},
      {api::RYX5, 0xE000000000, 8, 4, false},
      {api::RYX5, 0x90000000, 8, 4, true},
      {6, 0x4000000000, 1, 4, false},
      {api::RYX3, 0x4000000000, int64_t(1) << 62, 2, false},      // span beyond 2^63 - 1 bytes
      {api::RYX3, 0x4000000000, (int64_t(1) << 62) - 1, 2, false},  // span fits, end is not GM
      // The simulated devices: by the map, but outside the memory the runtime owns.
      {api::RYX3, 0x6000000000, 1, 4, false},
      {api::RYX3, 0x4000000000 + (int64_t(64) << 30), 1, 4, false},
      {api::RYX2, 0xC4000000, 1, 4, false},
      // Every device, the CPU included: byte spans past 2^63 - 1, ranges that wrap.
      {api::CPU, 0x1234, int64_t(1) << 62, 2, false},
      {api::CPU, 0x1234, (int64_t(1) << 61) + 1, 4, false},
      {api::CPU, 0x1234, (int64_t(1) << 60) + 1, 8, false},
      {api::CPU, 0x1234, (int64_t(1) << 40), 4, true},
      {api::CPU, 0xFFFFFFFFFFFFF000, 0x2000, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(valid(c.dev, c.addr, c.n, c.elem), c.valid)
        << "device " << c.dev << " at 0x" << std::hex << c.addr << " n " << std::dec << c.n;
}

TEST(RegionValidity, StridesAndShapes) {
  reserve_arenas();
  api::Context ctx(api::RYX3, {.gm_workspace_bytes = 0, .l3_bytes = 0});
  api::memory_region r(true, reinterpret_cast<void*>(0x4000001000), 4, 0);
  r.shape = {4, 3};
  r.strides = {-3, 1};  // reaches 36 bytes below the pointer, still GM
  EXPECT_TRUE(r.is_valid<float>(&ctx));
  r.strides = {-0x1000, 1};  // the lowest element falls below the GM arena
  EXPECT_FALSE(r.is_valid<float>(&ctx));
  r.strides = {1};  // shape and strides differ in length
  EXPECT_FALSE(r.is_valid<float>(&ctx));
  r.shape = {};
  r.strides = {};  // rank 0: the single element at the pointer
  EXPECT_TRUE(r.is_valid<float>(&ctx));
  r.shape = {int64_t(1) << 40, int64_t(1) << 40};
  r.strides = {int64_t(1) << 40, 1};  // a product beyond 64 bits is refused, not wrapped
  EXPECT_FALSE(r.is_valid<float>(&ctx));
}

TEST(RegionDetail, FilledOnlyWhenEnabledAndCopiedDeep) {
  api::memory_region r(false, reinterpret_cast<void*>(0x10), 8, 3);
  r.init_detail<float>(false, 1, "infer_ops/src/wrapper/basic/x", 7, "x", false, nullptr);
  EXPECT_EQ(r.detail, nullptr);
  api::memory_region plain(r);
  EXPECT_EQ(plain.detail, nullptr);

  r.init_detail<long long>(true, 5, "infer_ops/src/wrapper/basic/x", 7, "x", true, nullptr);
  ASSERT_NE(r.detail, nullptr);
  EXPECT_EQ(r.detail->dtype, 0);  // long long is recorded as 0
  EXPECT_EQ(r.detail->name, "x");
  EXPECT_EQ(r.detail->op_count, 5);
  EXPECT_EQ(r.detail->file_path, "infer_ops/src/wrapper/basic/x:7");
  EXPECT_TRUE(r.detail->checksum_accelerate);
  r.detail->reserved0[3] = 9;
  api::memory_region copy(r);
  ASSERT_NE(copy.detail, nullptr);
  EXPECT_NE(copy.detail, r.detail);
  EXPECT_EQ(copy.detail->file_path, r.detail->file_path);
  EXPECT_EQ(copy.detail->reserved0[3], 9);
  EXPECT_EQ(copy.checksum_level, 3);
  EXPECT_FALSE(copy.is_input);

  api::memory_region q(true, nullptr, 1, 0);
  q.init_detail<int4_t>(true, 0, "f", 1, "q", false, nullptr);
  EXPECT_EQ(q.detail->dtype, 12);
  q.init_detail<bfloat16>(true, 0, "f", 1, "q", false, nullptr);
  EXPECT_EQ(q.detail->dtype, 8);
}

}  // namespace
