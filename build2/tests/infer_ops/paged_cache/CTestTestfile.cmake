# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/infer_ops/paged_cache
# Build directory: /work/wt/i16-quant/build2/tests/infer_ops/paged_cache
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/infer_ops/paged_cache/paged_cache_tests[1]_include.cmake")
add_test([=[paged_cache_fp16_ryx3]=] "/work/wt/i16-quant/build2/bin/paged_cache_tests" "--gtest_filter=*Modes*")
set_tests_properties([=[paged_cache_fp16_ryx3]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=ryx3" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/paged_cache/CMakeLists.txt;11;add_test;/work/wt/i16-quant/tests/infer_ops/paged_cache/CMakeLists.txt;0;")
add_test([=[paged_cache_device_vs_host_other_modes]=] "/work/wt/i16-quant/build2/bin/device_vs_host_tests" "--gtest_filter=*reshape_and_cache*:*store_paged*:*load_paged*:*cache_quant*")
set_tests_properties([=[paged_cache_device_vs_host_other_modes]=] PROPERTIES  ENVIRONMENT "RYXAPI_FP16_MODE=ryx3;RYXAPI_BF16_ROUND_MODE=rn" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/paged_cache/CMakeLists.txt;14;add_test;/work/wt/i16-quant/tests/infer_ops/paged_cache/CMakeLists.txt;0;")
