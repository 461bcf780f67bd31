// dmt_fc_block's converting forms against the float64 reference on a CPU and an RYX3
// context (the table is fc_block_table.h).
#include "fc_block_table.h"

namespace fc_block_convert_test {

using namespace fc_test;

template <class I>
class FcBlockConverting : public ::testing::Test {};

using Insts = ::testing::Types<
    Inst<bfloat16, float16, bfloat16, float>,
    Inst<bfloat16, float16, bfloat16, float16>,
    Inst<bfloat16, float16, bfloat16, bfloat16>,
    Inst<bfloat16, bfloat16, bfloat16, float16>,
    Inst<bfloat16, int8_t, bfloat16, int8_t>,
    Inst<bfloat16, int8_t, bfloat16, float16>,
    Inst<bfloat16, int8_t, bfloat16, int8_wo_t>>;

TYPED_TEST_SUITE(FcBlockConverting, Insts, InstNames);

TYPED_TEST(FcBlockConverting, OnCpu) {
  auto ctx = op_test::context(api::CPU);
  run_table<TypeParam>(*ctx);
}

TYPED_TEST(FcBlockConverting, OnDevice) {
  auto ctx = op_test::context(api::RYX3);
  run_table<TypeParam>(*ctx);
}

}  // namespace fc_block_convert_test
