// dmt_fc_block's direct forms with a stable entry against the float64 reference on a CPU and an RYX3
// context (the table is fc_block_table.h).
#include "fc_block_table.h"

namespace fc_block_stable_test {

using namespace fc_test;

template <class I>
class FcBlockStable : public ::testing::Test {};

using Insts = ::testing::Types<
    Inst<float16, int8_t, float16, int8_wo_t>,
    Inst<float16, int8_t, float16, int8_t>,
    Inst<int8_t, int8_t, float16, int8_t>,
    Inst<float16, int16_t, float16, int16_t>,
    Inst<float16, int8_t, float16, float16>,
    Inst<int8_t, int8_t, float16, float16>,
    Inst<float16, float16, float16, float16>,
    Inst<float16, float16, float16, int16_t>,
    Inst<float, float, float, tfloat32>,
    Inst<float16, float, float, float>,
    Inst<float, float, float, float>>;

TYPED_TEST_SUITE(FcBlockStable, Insts, InstNames);

TYPED_TEST(FcBlockStable, OnCpu) {
  auto ctx = op_test::context(api::CPU);
  run_table<TypeParam>(*ctx);
}

TYPED_TEST(FcBlockStable, OnDevice) {
  auto ctx = op_test::context(api::RYX3);
  run_table<TypeParam>(*ctx);
}

}  // namespace fc_block_stable_test
