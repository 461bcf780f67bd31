// dmt_fc_block's direct forms with a stable entry against the float64 reference on a CPU and an RYX3
// context (the table is fc_block_table.h).
#include "fc_block_table.h"

namespace {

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
TYPED_TEST_SUITE(FcBlockStable, Insts, Names);

TYPED_TEST(FcBlockStable, OnCpu) {
  auto ctx = op_test::context(api::CPU);
  run_table<TypeParam>(*ctx);
}

TYPED_TEST(FcBlockStable, OnDevice) {
  auto ctx = op_test::context(api::RYX3);
  run_table<TypeParam>(*ctx);
}

}  // namespace
