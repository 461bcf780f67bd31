# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/infer_ops/cast
# Build directory: /work/wt/i16-quant/build2/tests/infer_ops/cast
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/infer_ops/cast/cast_frame_tests[1]_include.cmake")
add_test([=[cast_rules_ryx2_rne]=] "/work/wt/i16-quant/build2/bin/cast_rules_tests")
set_tests_properties([=[cast_rules_ryx2_rne]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=ryx2;RYXAPI_BF16_ROUND_MODE=rne" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/cast/CMakeLists.txt;8;add_test;/work/wt/i16-quant/tests/infer_ops/cast/CMakeLists.txt;0;")
add_test([=[cast_rules_ryx2_rn]=] "/work/wt/i16-quant/build2/bin/cast_rules_tests")
set_tests_properties([=[cast_rules_ryx2_rn]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=ryx2;RYXAPI_BF16_ROUND_MODE=rn" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/cast/CMakeLists.txt;8;add_test;/work/wt/i16-quant/tests/infer_ops/cast/CMakeLists.txt;0;")
add_test([=[cast_rules_ryx3_rne]=] "/work/wt/i16-quant/build2/bin/cast_rules_tests")
set_tests_properties([=[cast_rules_ryx3_rne]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=ryx3;RYXAPI_BF16_ROUND_MODE=rne" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/cast/CMakeLists.txt;8;add_test;/work/wt/i16-quant/tests/infer_ops/cast/CMakeLists.txt;0;")
add_test([=[cast_rules_ryx3_rn]=] "/work/wt/i16-quant/build2/bin/cast_rules_tests")
set_tests_properties([=[cast_rules_ryx3_rn]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=ryx3;RYXAPI_BF16_ROUND_MODE=rn" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/cast/CMakeLists.txt;8;add_test;/work/wt/i16-quant/tests/infer_ops/cast/CMakeLists.txt;0;")
add_test([=[cast_device_vs_host_fp16_ryx3]=] "/work/wt/i16-quant/build2/bin/device_vs_host_tests" "--gtest_filter=*cast*")
set_tests_properties([=[cast_device_vs_host_fp16_ryx3]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=ryx3" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/cast/CMakeLists.txt;20;add_test;/work/wt/i16-quant/tests/infer_ops/cast/CMakeLists.txt;0;")
