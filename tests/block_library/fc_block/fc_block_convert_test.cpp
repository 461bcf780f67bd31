// dmt_fc_block's converting forms against the float64 reference on a CPU and an RYX3
// context (the table is fc_block_table.h).
#include "fc_block_table.h"

namespace {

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

struct Names {
  template <class I>
  static std::string GetName(int) {
    return std::string(infer_ops::fw::type_name<typename I::TX>()) + "_" +
           infer_ops::fw::type_name<typename I::TW>() + "_" + infer_ops::fw::type_name<typename I::TY>() +
           "_" + gemm_name<typename I::TGEMM>();
  }
  template <class T>
  static std::string gemm_name() {
    if constexpr (std::is_same_v<T, tfloat32>) return "tfloat32";
    else if constexpr (std::is_same_v<T, int8_wo_t>) return "int8_wo_t";
    else return infer_ops::fw::type_name<T>();
  }
};
TYPED_TEST_SUITE(FcBlockConverting, Insts, Names);

TYPED_TEST(FcBlockConverting, OnCpu) {
  auto ctx = op_test::context(api::CPU);
  run_table<TypeParam>(*ctx);
}

TYPED_TEST(FcBlockConverting, OnDevice) {
  auto ctx = op_test::context(api::RYX3);
  run_table<TypeParam>(*ctx);
}

}  // namespace
