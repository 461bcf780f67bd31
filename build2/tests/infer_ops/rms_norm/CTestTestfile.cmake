# CMake generated Testfile for 
# Source directory: /work/wt/i16-quant/tests/infer_ops/rms_norm
# Build directory: /work/wt/i16-quant/build2/tests/infer_ops/rms_norm
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/i16-quant/build2/tests/infer_ops/rms_norm/rms_norm_tests[1]_include.cmake")
add_test([=[rms_norm_pool_1]=] "/work/wt/i16-quant/build2/bin/rms_norm_tests" "--gtest_filter=RmsLayerNormPool.*:RmsInt8Pool.*")
set_tests_properties([=[rms_norm_pool_1]=] PROPERTIES  ENVIRONMENT "RYX_HW_THREADS=1" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;9;add_test;/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;0;")
add_test([=[rms_norm_pool_3]=] "/work/wt/i16-quant/build2/bin/rms_norm_tests" "--gtest_filter=RmsLayerNormPool.*:RmsInt8Pool.*")
set_tests_properties([=[rms_norm_pool_3]=] PROPERTIES  ENVIRONMENT "RYX_HW_THREADS=3" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;9;add_test;/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;0;")
add_test([=[rms_norm_switch_0]=] "/work/wt/i16-quant/build2/bin/rms_norm_tests" "--gtest_filter=RmsNormSwitch.*")
set_tests_properties([=[rms_norm_switch_0]=] PROPERTIES  ENVIRONMENT "KOVIR_RMSNORM_QTU=1" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;17;add_test;/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;0;")
add_test([=[rms_norm_switch_1]=] "/work/wt/i16-quant/build2/bin/rms_norm_tests" "--gtest_filter=RmsNormSwitch.*")
set_tests_properties([=[rms_norm_switch_1]=] PROPERTIES  ENVIRONMENT "KOVIR_RMSNORM_QTU=0" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;17;add_test;/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;0;")
add_test([=[rms_norm_switch_2]=] "/work/wt/i16-quant/build2/bin/rms_norm_tests" "--gtest_filter=RmsNormSwitch.*")
set_tests_properties([=[rms_norm_switch_2]=] PROPERTIES  ENVIRONMENT "KOVIR_RMSNORM_QTU=true" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;17;add_test;/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;0;")
add_test([=[rms_norm_switch_unset]=] "/work/wt/i16-quant/build2/bin/rms_norm_tests" "--gtest_filter=RmsNormSwitch.*")
set_tests_properties([=[rms_norm_switch_unset]=] PROPERTIES  ENVIRONMENT_MODIFICATION "KOVIR_RMSNORM_QTU=unset:" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;21;add_test;/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;0;")
add_test([=[rms_norm_device_vs_host_other_modes]=] "/work/wt/i16-quant/build2/bin/device_vs_host_tests" "--gtest_filter=*rms*")
set_tests_properties([=[rms_norm_device_vs_host_other_modes]=] PROPERTIES  ENVIRONMENT "RYXAPI_BF16_FP16_MODE=ryx3;RYXAPI_BF16_ROUND_MODE=rn" _BACKTRACE_TRIPLES "/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;26;add_test;/work/wt/i16-quant/tests/infer_ops/rms_norm/CMakeLists.txt;0;")
