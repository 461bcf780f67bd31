# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/infer_ops/seq_cache
# Build directory: /work/wt/i16-quant/build2/tests/infer_ops/seq_cache
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/infer_ops/seq_cache/seq_cache_tests[1]_include.cmake")
add_test([=[seq_cache_device_vs_host_other_modes]=] "/work/wt/i16-quant/build2/bin/device_vs_host_tests" "--gtest_filter=*load_kv_cache*:*store_kv_cache*")
set_tests_properties([=[seq_cache_device_vs_host_other_modes]=] PROPERTIES  ENVIRONMENT "RYXAPI_FP16_MODE=ryx3;RYXAPI_BF16_ROUND_MODE=rn" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/seq_cache/CMakeLists.txt;9;add_test;/work/wt/i16-quant/tests/infer_ops/seq_cache/CMakeLists.txt;0;")
