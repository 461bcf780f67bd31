# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/infer_ops/fusion
# Build directory: /work/wt/i16-quant/build2/tests/infer_ops/fusion
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/infer_ops/fusion/fusion_tests[1]_include.cmake")
add_test([=[fusion_device_vs_host_other_modes]=] "/work/wt/i16-quant/build2/bin/device_vs_host_tests" "--gtest_filter=*split_neox*:*split_norm*")
set_tests_properties([=[fusion_device_vs_host_other_modes]=] PROPERTIES  ENVIRONMENT "RYXAPI_FP16_MODE=ryx3;RYXAPI_BF16_ROUND_MODE=rn" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/fusion/CMakeLists.txt;9;add_test;/work/wt/i16-quant/tests/infer_ops/fusion/CMakeLists.txt;0;")
