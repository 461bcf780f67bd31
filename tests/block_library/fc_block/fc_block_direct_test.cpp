// dmt_fc_block's direct forms without a stable entry against the float64 reference on a CPU and an RYX3
// context (the table is fc_block_table.h).
#include "fc_block_table.h"

namespace fc_block_direct_test {

using namespace fc_test;

template <class I>
class FcBlockDirect : public ::testing::Test {};

using Insts = ::testing::Types<
    Inst<bfloat16, float, float, float>,
    Inst<bfloat16, bfloat16, bfloat16, tfloat32>,
    Inst<float16, int8_t, bfloat16, int8_wo_t>,
    Inst<float16, float16, bfloat16, float16>,
    Inst<bfloat16, bfloat16, bfloat16, float>,
    Inst<int8_t, int8_t, bfloat16, int8_t>,
    Inst<float16, int8_t, bfloat16, float16>>;

TYPED_TEST_SUITE(FcBlockDirect, Insts, InstNames);

TYPED_TEST(FcBlockDirect, OnCpu) {
  auto ctx = op_test::context(api::CPU);
  run_table<TypeParam>(*ctx);
}

TYPED_TEST(FcBlockDirect, OnDevice) {
  auto ctx = op_test::context(api::RYX3);
  run_table<TypeParam>(*ctx);
}

}  // namespace fc_block_direct_test
