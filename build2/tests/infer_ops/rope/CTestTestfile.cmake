# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/infer_ops/rope
# Build directory: /work/wt/i16-quant/build2/tests/infer_ops/rope
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/infer_ops/rope/rope_tests[1]_include.cmake")
add_test([=[rope_device_vs_host_other_modes]=] "/work/wt/i16-quant/build2/bin/device_vs_host_tests" "--gtest_filter=*rotary*:*vsl*-*32769*")
set_tests_properties([=[rope_device_vs_host_other_modes]=] PROPERTIES  ENVIRONMENT "RYXAPI_FP16_MODE=ryx3;RYXAPI_BF16_ROUND_MODE=rn" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/rope/CMakeLists.txt;12;add_test;/work/wt/i16-quant/tests/infer_ops/rope/CMakeLists.txt;0;")
