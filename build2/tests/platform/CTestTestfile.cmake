# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/platform
# Build directory: /work/wt/i16-quant/build2/tests/platform
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/platform/runtime_tests[1]_include.cmake")
include("/work/wt/i16-quant/build2/tests/platform/api_tests[1]_include.cmake")
include("/work/wt/i16-quant/build2/tests/platform/api_tensor_ops_tests[1]_include.cmake")
add_test([=[runtime_tests_synchronous]=] "/work/wt/i16-quant/build2/bin/runtime_tests")
set_tests_properties([=[runtime_tests_synchronous]=] PROPERTIES  ENVIRONMENT "RYX_SYNC=1" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/platform/CMakeLists.txt;10;add_test;/work/wt/i16-quant/tests/platform/CMakeLists.txt;0;")
add_test([=[api_debug_level_0x11]=] "/work/wt/i16-quant/build2/bin/api_tests" "--gtest_filter=Context.DebugLevelOfNewContextsComesFromTheSetting")
set_tests_properties([=[api_debug_level_0x11]=] PROPERTIES  ENVIRONMENT "RYXAPI_DEBUG_LEVEL=0x11;API_TEST_EXPECTED_DEBUG_LEVEL=17" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/platform/CMakeLists.txt;22;add_test;/work/wt/i16-quant/tests/platform/CMakeLists.txt;0;")
add_test([=[api_debug_level_trace]=] "/work/wt/i16-quant/build2/bin/api_tests" "--gtest_filter=Context.DebugLevelOfNewContextsComesFromTheSetting")
set_tests_properties([=[api_debug_level_trace]=] PROPERTIES  ENVIRONMENT "RYXAPI_DEBUG_LEVEL=trace;API_TEST_EXPECTED_DEBUG_LEVEL=0" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/platform/CMakeLists.txt;22;add_test;/work/wt/i16-quant/tests/platform/CMakeLists.txt;0;")
add_test([=[api_tensor_ops_device_vs_host_ryx3_rn]=] "/work/wt/i16-quant/build2/bin/device_vs_host_tests" "--gtest_filter=*api*")
set_tests_properties([=[api_tensor_ops_device_vs_host_ryx3_rn]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=ryx3;RYXAPI_BF16_ROUND_MODE=rn" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/platform/CMakeLists.txt;36;add_test;/work/wt/i16-quant/tests/platform/CMakeLists.txt;0;")
subdirs("blas")
subdirs("dnn")
subdirs("flash_attention")
