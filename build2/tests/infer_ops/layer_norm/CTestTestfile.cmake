# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/infer_ops/layer_norm
# Build directory: /work/wt/i16-quant/build2/tests/infer_ops/layer_norm
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/infer_ops/layer_norm/layer_norm_tests[1]_include.cmake")
add_test([=[layer_norm_other_modes]=] "/work/wt/i16-quant/build2/bin/layer_norm_tests" "--gtest_filter=*Modes*")
set_tests_properties([=[layer_norm_other_modes]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=ryx3;RYXAPI_BF16_ROUND_MODE=rn" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/layer_norm/CMakeLists.txt;9;add_test;/work/wt/i16-quant/tests/infer_ops/layer_norm/CMakeLists.txt;0;")
add_test([=[layer_norm_device_vs_host_other_modes]=] "/work/wt/i16-quant/build2/bin/device_vs_host_tests" "--gtest_filter=*layer_norm*")
set_tests_properties([=[layer_norm_device_vs_host_other_modes]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=ryx3;RYXAPI_BF16_ROUND_MODE=rn" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/layer_norm/CMakeLists.txt;12;add_test;/work/wt/i16-quant/tests/infer_ops/layer_norm/CMakeLists.txt;0;")
